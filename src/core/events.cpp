/*
 * Keeps one process-wide sink and its level threshold, and sends each emitted event to that sink.
 * The atomic g_max_level lets emit() drop unwanted events without locking, and the mutex covers
 * only reading or swapping the sink pointer. CaptureSink installs a Recorder through the same
 * swap. It keeps the old sink and level, and puts both back when it is destroyed.
 */
#include "core/events.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>

#include "core/locale_free.hpp"
#include "core/never_destroyed.hpp"
#include "core/per_process.hpp"

namespace orvan::events {

namespace {

// 0 = no sink.  Checked without a lock on every emit.
std::atomic<uint8_t> g_max_level{0};
std::mutex g_sink_mutex;
// Guarded by g_sink_mutex.
std::shared_ptr<Sink>& installed_sink() {
    // A function-local static, so it is built on first use by whichever call reaches it first.
    static NeverDestroyed<std::shared_ptr<Sink>> sink;
    return *sink;
}

// A forked child keeps the sink, and finds its lock free.
std::mutex& sink_mutex() { return g_sink_mutex; }
[[maybe_unused]] const bool g_sink_mutex_forks = (lock_across_forks<&sink_mutex>(), true);

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only for values outside the enum's cases, such as a raw uint8_t cast to Level.
    return "INFO";
}

std::string Field::value_text() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(int64_t v) const { return std::to_string(v); }
        std::string operator()(uint64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return shortest_text(v); }
        std::string operator()(const std::string& s) const { return s; }
    };
    return std::visit(Visitor{}, value);
}

// A linear scan where the first match wins, so a repeated name hides any later field with that
// name.
std::optional<std::string> Event::field(std::string_view name) const {
    for (const auto& f : fields)
        if (f.name == name) return f.value_text();
    return std::nullopt;
}

bool Event::has_field(std::string_view name) const {
    for (const auto& f : fields)
        if (f.name == name) return true;
    return false;
}

namespace {
// Swaps the sink and its level in one step; returns the previous pair.
std::shared_ptr<Sink> swap_sink(std::shared_ptr<Sink> sink, Level max_level, Level* previous_level) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    const uint8_t old = g_max_level.load(std::memory_order_relaxed);
    // A stored 0 means no sink was installed, and it is reported as Trace. Restoring that pair
    // calls set_sink(nullptr, Trace), which stores 0 again.
    if (previous_level) *previous_level = old == 0 ? Level::Trace : static_cast<Level>(old);
    std::shared_ptr<Sink> previous = std::move(installed_sink());
    // A null sink forces the threshold to 0, so enabled() turns false for every level, since
    // levels start at 1.
    g_max_level.store(sink ? static_cast<uint8_t>(max_level) : 0, std::memory_order_release);
    installed_sink() = std::move(sink);
    return previous;
}
}  // namespace

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink, Level max_level) {
    return swap_sink(std::move(sink), max_level, nullptr);
}

std::shared_ptr<Sink> current_sink() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return installed_sink();
}

bool enabled(Level level) {
    return static_cast<uint8_t>(level) <= g_max_level.load(std::memory_order_acquire);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    // Lock-free early exit: with no sink, or a threshold of 3 (Info), a Debug (4) event returns
    // here.
    if (!enabled(level)) return;
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        // Copying the shared_ptr keeps the sink alive through receive() even if another thread
        // swaps it out meanwhile.
        sink = installed_sink();
    }
    // The sink may have been removed between the unlocked level check and taking the lock.
    if (!sink) return;
    Event ev;
    ev.level = level;
    ev.target = std::string(target);
    ev.message = std::string(message);
    ev.fields = std::move(fields);
    // The sink runs outside the registry lock so that it may itself emit or
    // swap sinks without deadlocking.
    sink->receive(ev);
}

// ---- CaptureSink ------------------------------------------------------------

class CaptureSink::Recorder : public Sink {
public:
    // Its own mutex serializes concurrent receive() calls from several emitting threads.
    void receive(const Event& event) override {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(event);
    }
    mutable std::mutex mu;
    std::vector<Event> events;
};

CaptureSink::CaptureSink(Level max_level) : recorder_(std::make_shared<Recorder>()) {
    // Calls swap_sink rather than set_sink so that the previous level is also kept for the
    // destructor.
    previous_ = swap_sink(recorder_, max_level, &previous_level_);
}

CaptureSink::~CaptureSink() { set_sink(previous_, previous_level_); }

// Returns a copy taken under the lock, so the caller can read it while recording goes on.
std::vector<Event> CaptureSink::events() const {
    std::lock_guard<std::mutex> lock(recorder_->mu);
    return recorder_->events;
}

std::vector<Event> CaptureSink::with_message(std::string_view message) const {
    std::vector<Event> out;
    std::lock_guard<std::mutex> lock(recorder_->mu);
    for (const auto& e : recorder_->events)
        if (e.message == message) out.push_back(e);
    return out;
}

std::optional<Event> CaptureSink::find(std::string_view message) const {
    std::lock_guard<std::mutex> lock(recorder_->mu);
    for (const auto& e : recorder_->events)
        if (e.message == message) return e;
    return std::nullopt;
}

size_t CaptureSink::size() const {
    std::lock_guard<std::mutex> lock(recorder_->mu);
    return recorder_->events.size();
}

// Only the recorded events are dropped, and the recorder stays installed.
void CaptureSink::clear() {
    std::lock_guard<std::mutex> lock(recorder_->mu);
    recorder_->events.clear();
}

}  // namespace orvan::events
