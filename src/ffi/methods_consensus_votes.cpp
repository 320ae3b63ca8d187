// Engine methods for consensus votes and contributions. JSON arguments are
// decoded with the interpreter lock held (a decode failure is a ValueError
// naming the record); store failures are NodeConsensusError values mapped to
// Transient / Conflict / NotFound / Permanent with the display text.
#include "ffi/method.hpp"

#include "diruvazez/contributions.hpp"
#include "diruvazez/votes.hpp"

namespace {

namespace dz = orvan::diruvazez;

// Packs the class and message into an ExceptionPlan and throws PlannedError. Marking it noreturn
// lets decode_arg end in a catch block that has no return statement.
[[noreturn]] void raise(orvan::ExcClass exc, std::string text) {
    orvan::ExceptionPlan plan;
    plan.exc = exc;
    plan.argument = std::move(text);
    throw orvan::ffi::PlannedError(std::move(plan));
}

// Only orvan::json::DecodeError is caught and turned into a ValueError reading "<record> decode:
// <display>". Any other exception passes through unchanged.
template <class T>
T decode_arg(const std::string& text, std::string_view record) {
    try {
        return orvan::json::decode<T>(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(orvan::ExcClass::ValueError, std::string(record) + " decode: " + e.display());
    }
}

}  // namespace

// The envelope is decoded before the blocking call, so a malformed argument fails with ValueError
// without touching the backend. The backend is copied into a local with auto, and the lambda uses
// that copy.
ORVAN_METHOD(diruvazez_cast_vote) {
    const std::string text = call.args().text("envelope_json");
    dz::VoteEnvelope envelope = decode_arg<dz::VoteEnvelope>(text, "VoteEnvelope");
    const auto backend = call.engine().backend;
    call.blocking(orvan::MapStyle::B, [&] { dz::cast_vote(backend, envelope); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(diruvazez_cast_vote, "v0.7.0 \xE2\x80\x94 Verify-and-insert a Vote envelope.");

ORVAN_METHOD(diruvazez_put_contribution) {
    const std::string text = call.args().text("envelope_json");
    dz::ContributionEnvelope envelope = decode_arg<dz::ContributionEnvelope>(text, "ContributionEnvelope");
    const auto backend = call.engine().backend;
    call.blocking(orvan::MapStyle::B, [&] { dz::put_contribution(backend, envelope); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(diruvazez_put_contribution, "v0.7.0 \xE2\x80\x94 Verify-and-insert a Contribution envelope.");

// The filter must be given. The cursor is optional, and leaving it out asks for the first page.
// The limit is read as int64 and handed to list_contributions without any check here.
ORVAN_METHOD(diruvazez_list_contributions) {
    const std::string filter_text = call.args().text("filter_json");
    const std::optional<std::string> cursor_text = call.args().opt_text("cursor_json");
    const std::int64_t limit = call.args().i64("limit");
    dz::ContributionsFilter filter = decode_arg<dz::ContributionsFilter>(filter_text, "ContributionsFilter");
    std::optional<dz::ListCursor> cursor;
    // The cursor is decoded only when cursor_json was passed, so a malformed cursor raises
    // ValueError naming ListCursor, while None gives an empty optional.
    if (cursor_text) cursor = decode_arg<dz::ListCursor>(*cursor_text, "ListCursor");
    const auto backend = call.engine().backend;
    // The page is turned into JSON text inside the blocking lambda, so serialisation also runs off
    // the interpreter lock, and only a std::string comes back.
    std::string page = call.blocking(orvan::MapStyle::B, [&] {
        return dz::list_contributions(backend, filter, cursor, limit).to_json();
    });
    return orvan::ffi::to_py(page);
}
ORVAN_METHOD_DOC(diruvazez_list_contributions,
                 "v0.7.0 \xE2\x80\x94 Page through `diruvazez.contributions`. Returns JSON\n"
                 "`ContributionListPage` (items + optional next_cursor).");
