// Shared helpers of the libFuzzer targets.
//
// A target feeds the input to one parser family and checks what can be
// checked without an oracle: a reader fails only with its own documented
// error (anything else escapes LLVMFuzzerTestOneInput and ends the run as a
// crash), accepted input written back by the writers reads back the same,
// and canonical bytes are stable under re-canonicalisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line, std::string_view detail) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
    if (!detail.empty()) std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) ::fuzz::property_failed(#cond, __FILE__, __LINE__, {}); \
    } while (0)
#define FUZZ_CHECK_MSG(cond, detail) \
    do { \
        if (!(cond)) ::fuzz::property_failed(#cond, __FILE__, __LINE__, (detail)); \
    } while (0)

namespace fuzz {

template <class T>
concept Writable = requires(const T& v, orvan::json::Writer& w) { v.write_json(w); } ||
                   requires(const T& v, orvan::json::Writer& w) { write_json(w, v); };
template <class T>
concept Comparable = requires(const T& a, const T& b) {
    { a == b } -> std::convertible_to<bool>;
};

// Reads `text` as a T through the record decoder. json::DecodeError is the
// decoder's one failure and gives nullopt; any other exception propagates.
template <class T>
std::optional<T> decode(std::string_view text) {
    try {
        return orvan::json::decode<T>(text);
    } catch (const orvan::json::DecodeError&) {
        return std::nullopt;
    }
}

// The record's written form must read back as an equal record.
template <class T>
void check_written_form_reads_back(const T& record) {
    if constexpr (Writable<T> && Comparable<T>) {
        const std::string text = orvan::json::to_json(record);
        std::optional<T> back;
        try {
            back = orvan::json::decode<T>(text);
        } catch (const orvan::json::DecodeError& e) {
            property_failed("written form does not read back", __FILE__, __LINE__, text + " : " + e.display());
        }
        FUZZ_CHECK_MSG(*back == record, text);
    }
}

// decode + written-form check in one call; returns the record when accepted.
template <class T>
std::optional<T> decode_and_check(std::string_view text) {
    std::optional<T> record = decode<T>(text);
    if (record) check_written_form_reads_back(*record);
    return record;
}

// Runs f; an exception of one of the types E is a documented refusal and is
// swallowed, any other escapes (and ends the run as a finding).
template <class... E>
struct Refusals;
template <>
struct Refusals<> {
    template <class F>
    static void run(F&& f) {
        f();
    }
};
template <class E, class... Rest>
struct Refusals<E, Rest...> {
    template <class F>
    static void run(F&& f) {
        try {
            Refusals<Rest...>::run(f);
        } catch (const E&) {
        }
    }
};
template <class... E, class F>
void refused_only_as(F&& f) {
    Refusals<E...>::run(f);
}

// Canonical bytes of a parsed tree are themselves JSON whose canonical
// bytes are the same.
inline void check_canonical_stable(const orvan::json::Value& v) {
    const std::string once = orvan::json::canonical(v);
    orvan::json::Value again;
    try {
        again = orvan::json::parse(once);
    } catch (const orvan::json::DecodeError& e) {
        property_failed("canonical bytes do not parse", __FILE__, __LINE__, once + " : " + e.display());
    }
    FUZZ_CHECK_MSG(orvan::json::canonical(again) == once, once);
}

}  // namespace fuzz
