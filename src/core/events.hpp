// Structured diagnostic events.
//
// An event has a level, a target (the emitting module, e.g.
// "orvan_persist::ingest"), a message and named fields in the order given.
// By default there is no sink: emit() checks one atomic level filter and
// returns, so unobserved events cost next to nothing.  A sink can be
// installed process-wide (tests use CaptureSink); installing and emitting
// are thread-safe.
//
//   events::warn("orvan_persist::ingest", "orvan-persist: lookup miss",
//                {{"key_id", id}, {"count", n}});
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvan::events {

// Every message the engine itself logs starts with this text.
inline constexpr std::string_view kLogPrefix = "orvan-persist: ";

// Most severe first; a sink listening at level L receives L and everything
// more severe.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// Value of a named field.  std::monostate stands for "none".
using FieldValue = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

struct Field {
    std::string name;
    FieldValue value;

    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    Field(std::string_view n, int v) : name(n), value(int64_t{v}) {}
    Field(std::string_view n, long v) : name(n), value(int64_t{v}) {}
    Field(std::string_view n, long long v) : name(n), value(int64_t{v}) {}
    Field(std::string_view n, unsigned v) : name(n), value(uint64_t{v}) {}
    Field(std::string_view n, unsigned long v) : name(n), value(uint64_t{v}) {}
    Field(std::string_view n, unsigned long long v) : name(n), value(uint64_t{v}) {}
    Field(std::string_view n, double v) : name(n), value(v) {}
    Field(std::string_view n, std::monostate) : name(n), value(std::monostate{}) {}
    template <class T>
    Field(std::string_view n, const std::optional<T>& v) : name(n) {
        if (v) value = Field(n, *v).value; else value = std::monostate{};
    }

    // Text of the value: strings as they are, numbers in decimal, booleans
    // "true"/"false", none as "None".
    std::string value_text() const;
};

struct Event {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // Value text of the first field with this name, or nullopt.
    std::optional<std::string> field(std::string_view name) const;
    bool has_field(std::string_view name) const;
};

// A sink receives each event at or above its level.  It may be called from
// several threads at once.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void receive(const Event& event) = 0;
};

// Installs `sink` listening at `max_level` (nullptr removes it) and returns
// the previous sink.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink, Level max_level = Level::Trace);
// The installed sink, if any.
std::shared_ptr<Sink> current_sink();

// True when a sink listens at this level; callers may skip building costly
// fields otherwise.
bool enabled(Level level);

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Debug, target, message, std::move(fields));
}
inline void trace(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Trace, target, message, std::move(fields));
}

// Records every event while alive (installed on construction, the previous
// sink restored on destruction).  Thread-safe.
class CaptureSink {
public:
    explicit CaptureSink(Level max_level = Level::Trace);
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Event> events() const;
    // Events whose message equals `message`.
    std::vector<Event> with_message(std::string_view message) const;
    // First event whose message equals `message`.
    std::optional<Event> find(std::string_view message) const;
    size_t size() const;
    void clear();

private:
    class Recorder;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<Sink> previous_;
    Level previous_level_;
};

}  // namespace orvan::events
