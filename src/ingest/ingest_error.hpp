// The failure of one receive_and_persist call, and how it reaches the host.
//
//   variant            token                                   detail   class
//   Schema             the schema kind's token                 yes*     ValueError
//   Verify             verify_* by kind                        no       ValueError
//   Scrub              scrub_external / scrub_internal         no**     ValueError
//   Store              schema token / store_* by kind          no       RuntimeError
//   Sign               sign_keyring                            no       RuntimeError
//   PipelineInvariant  its own kind text                       yes      ValueError
//
// (*) every schema kind carries a detail text. (**) but a value the host's
// json cannot carry (ScrubError::uncarried) does: its text names it. The
// exception's argument is the token alone, or the pair (token, detail) when
// there is a detail.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors.hpp"
#include "scrub/scrubber.hpp"
#include "verify/trace.hpp"

namespace orvan::ingest {

class IngestError : public std::exception {
public:
    enum class Kind : std::uint8_t { Schema, Verify, Scrub, Store, Sign, PipelineInvariant };

    IngestError(SchemaError e);                // NOLINT(implicit)
    IngestError(verify::VerifyError e);        // NOLINT(implicit)
    IngestError(scrub::ScrubError e);          // NOLINT(implicit)
    IngestError(StoreError e);                 // NOLINT(implicit)
    static IngestError sign(std::string signer_message);
    static IngestError pipeline_invariant(std::string kind, std::string detail);

    Kind kind() const noexcept { return kind_; }
    // "schema: {}", "verify: {}", "scrub: {}", "store: {}", "sign: {}",
    // "pipeline invariant {}: {}".
    const std::string& display() const noexcept { return display_; }
    const char* what() const noexcept override { return display_.c_str(); }
    const std::string& token() const noexcept { return token_; }
    const std::optional<std::string>& detail() const noexcept { return detail_; }
    ExcClass exception_class() const noexcept {
        return (kind_ == Kind::Store || kind_ == Kind::Sign) ? ExcClass::RuntimeError : ExcClass::ValueError;
    }

    // The carried errors (nullptr for other kinds).
    const SchemaError* schema_error() const noexcept { return std::get_if<SchemaError>(&inner_); }
    const verify::VerifyError* verify_error() const noexcept { return std::get_if<verify::VerifyError>(&inner_); }
    const scrub::ScrubError* scrub_error() const noexcept { return std::get_if<scrub::ScrubError>(&inner_); }
    const StoreError* store_error() const noexcept { return std::get_if<StoreError>(&inner_); }

    // The exception to raise, with the "ingest rejected" warning event
    // (fields error, kind, detail).
    ExceptionPlan plan() const;

private:
    IngestError(Kind k, std::string display, std::string token, std::optional<std::string> detail)
        : kind_(k), display_(std::move(display)), token_(std::move(token)), detail_(std::move(detail)) {}

    Kind kind_;
    std::string display_;
    std::string token_;
    std::optional<std::string> detail_;
    std::variant<std::monostate, SchemaError, verify::VerifyError, scrub::ScrubError, StoreError> inner_;
};

// Message of the rejection event.
inline constexpr std::string_view kIngestRejected = "ingest rejected";

}  // namespace orvan::ingest
