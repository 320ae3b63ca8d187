// Helpers shared by the Engine methods of the read side: argument decoding
// failures become ValueError with the decode text, and arms run without the
// interpreter lock with a result-encoding failure raised as RuntimeError.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ffi/method.hpp"
#include "store/read/foundation.hpp"

namespace orvan::ffi::read_methods {

[[noreturn]] inline void raise(ExcClass exc, std::string text) {
    ExceptionPlan plan;
    plan.exc = exc;
    plan.argument = std::move(text);
    throw PlannedError(std::move(plan));
}

// Runs `decode`; a JSON decoding failure raises ValueError "<prefix><reader text>".
template <class F>
auto decode_or_value_error(std::string_view prefix, F&& decode) {
    try {
        return decode();
    } catch (const json::DecodeError& e) {
        raise(ExcClass::ValueError, std::string(prefix) + e.what());
    }
}

// Runs a read arm without the interpreter lock; a result that cannot be
// written raises RuntimeError with the encoder's own text.
template <class F>
auto run_arm(Call& call, F&& fn) {
    try {
        return call.blocking(std::forward<F>(fn));
    } catch (const read::ResultEncodeError& e) {
        raise(ExcClass::RuntimeError, e.what());
    }
}

}  // namespace orvan::ffi::read_methods
