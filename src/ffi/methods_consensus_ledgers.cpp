// Engine methods of the consensus ledgers, vote weight and vote listing.
// JSON arguments are decoded with the interpreter lock held (a failure is a
// ValueError naming the record); store failures are NodeConsensusError values
// raised as the module's Transient / Conflict / NotFound / Permanent with the
// display text; result texts are encoded before the lock is taken back.
#include "diruvazez/ledger.hpp"
#include "diruvazez/vote_list.hpp"
#include "diruvazez/weight.hpp"
#include "ffi/method.hpp"

namespace {

namespace dz = orvan::diruvazez;

// The plan has no second argument and no events, so set_planned_error calls the class with this
// single text. This local raise takes an ExcClass, unlike orvan::ffi::raise in the audit files.
[[noreturn]] void raise(orvan::ExcClass exc, std::string text) {
    orvan::ExceptionPlan plan;
    plan.exc = exc;
    plan.argument = std::move(text);
    throw orvan::ffi::PlannedError(std::move(plan));
}

// Example: a bad filter yields ValueError "VotesFilter decode: " followed by the decoder's display
// text. It is thrown as a PlannedError and raised once the body has unwound.
template <class T>
T decode_arg(const std::string& text, std::string_view record) {
    try {
        return orvan::json::decode<T>(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(orvan::ExcClass::ValueError, std::string(record) + " decode: " + e.display());
    }
}

// Runs the store operation without the interpreter lock and encodes its
// result there too; an encoding failure becomes RuntimeError "{record} encode: {}".
template <class R, class Op, class Enc>
R run_and_encode(orvan::ffi::Call& call, std::string_view record, Op&& op, Enc&& encode) {
    // The error is recorded here and raised only after the window closes, so no Python object is
    // touched while the lock is released.
    std::optional<std::string> encode_error;
    R out = call.blocking(orvan::MapStyle::B, [&]() -> R {
        // A failure of op is not caught here: it leaves the blocking call and is mapped in style
        // B. Only encoding errors derived from std::exception are caught.
        auto result = op();
        try {
            return encode(result);
        } catch (const std::exception& e) {
            encode_error = e.what();
            // A default R is returned only as a placeholder; it is discarded, because encode_error
            // is checked as soon as the blocking call returns.
            return R();
        }
    });
    // Example: record "VoteListPage" and what() "bad utf8" give RuntimeError "VoteListPage encode:
    // bad utf8".
    if (encode_error) raise(orvan::ExcClass::RuntimeError, std::string(record) + " encode: " + *encode_error);
    return out;
}

template <class T>
std::optional<std::string> json_or_none(const std::optional<T>& v) {
    // An absent row stays nullopt instead of being encoded, so the method can return None for it.
    if (!v) return std::nullopt;
    return orvan::json::to_json(*v);
}

}  // namespace

ORVAN_METHOD(diruvazez_list_votes) {
    const std::string filter_text = call.args().text("filter_json");
    const std::optional<std::string> cursor_text = call.args().opt_text("cursor_json");
    const std::int64_t limit = call.args().i64("limit");
    // The filter is decoded only after every argument has been converted.
    const dz::VotesFilter filter = decode_arg<dz::VotesFilter>(filter_text, "VotesFilter");
    std::optional<dz::ListCursor> cursor;
    if (cursor_text) {
        try {
            // The cursor goes through parse_list_cursor rather than decode_arg, so its error text
            // is built here, under the record name ListCursor.
            cursor = dz::parse_list_cursor(*cursor_text);
        } catch (const orvan::json::DecodeError& e) {
            raise(orvan::ExcClass::ValueError, "ListCursor decode: " + e.display());
        }
    }
    const auto backend = call.engine().backend;
    const std::string out = run_and_encode<std::string>(
        call, "VoteListPage", [&] { return dz::list_votes(backend, filter, cursor, limit); },
        [](const dz::VoteListPage& page) { return orvan::json::to_json(page); });
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(diruvazez_list_votes,
                 "v0.7.0 \xE2\x80\x94 Page through `diruvazez.votes`. Returns JSON\n"
                 "`VoteListPage`.");

// The four texts together name the cell being weighed. An empty optional from the store is encoded
// as nullopt, not as JSON.
ORVAN_METHOD(diruvazez_read_vote_weight) {
    const std::string contributor_id = call.args().text("contributor_id");
    const std::string domain = call.args().text("domain");
    const std::string language = call.args().text("language");
    const std::string subject = call.args().text("subject");
    const auto backend = call.engine().backend;
    const std::optional<std::string> out = run_and_encode<std::optional<std::string>>(
        call, "VoteWeight",
        [&] { return dz::read_vote_weight(backend, contributor_id, domain, language, subject); },
        [](const std::optional<dz::VoteWeight>& w) { return json_or_none(w); });
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(diruvazez_read_vote_weight,
                 "v0.7.0 \xE2\x80\x94 Compute credits \xC3\x97 expertise multiplier \xC3\x97 active-tier multiplier\n"
                 "for vote weighting. Returns the JSON-encoded `VoteWeight`, or `None`\n"
                 "when the contributor has no standing in the cell.");

ORVAN_METHOD(diruvazez_update_credits_ledger) {
    const std::string text = call.args().text("update_json");
    // The update is decoded with the lock held; a malformed one never reaches the store.
    const dz::CreditsUpdate update = decode_arg<dz::CreditsUpdate>(text, "CreditsUpdate");
    const auto backend = call.engine().backend;
    // There is no result to encode, so the plain style-B blocking call is used and the method
    // returns None.
    call.blocking(orvan::MapStyle::B, [&] { dz::update_credits_ledger(backend, update); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(diruvazez_update_credits_ledger, "v0.7.0 \xE2\x80\x94 Upsert one row in credits_ledger.");

ORVAN_METHOD(diruvazez_get_credits_ledger) {
    const std::string contributor_id = call.args().text("contributor_id");
    const std::string domain = call.args().text("domain");
    const std::string language = call.args().text("language");
    const std::string subject = call.args().text("subject");
    const auto backend = call.engine().backend;
    const std::optional<std::string> out = run_and_encode<std::optional<std::string>>(
        call, "CreditsLedgerEntry",
        [&] { return dz::get_credits_ledger(backend, contributor_id, domain, language, subject); },
        [](const std::optional<dz::CreditsLedgerEntry>& e) { return json_or_none(e); });
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(diruvazez_get_credits_ledger, "v0.7.0 \xE2\x80\x94 Point-lookup one Credits ledger row.");

ORVAN_METHOD(diruvazez_update_expertise_ledger) {
    const std::string text = call.args().text("update_json");
    const dz::ExpertiseUpdate update = decode_arg<dz::ExpertiseUpdate>(text, "ExpertiseUpdate");
    const auto backend = call.engine().backend;
    call.blocking(orvan::MapStyle::B, [&] { dz::update_expertise_ledger(backend, update); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(diruvazez_update_expertise_ledger, "v0.7.0 \xE2\x80\x94 Upsert one row in expertise_ledger.");

// This ledger is keyed by three texts, without the subject that the credits ledger lookup takes.
ORVAN_METHOD(diruvazez_get_expertise_ledger) {
    const std::string contributor_id = call.args().text("contributor_id");
    const std::string domain = call.args().text("domain");
    const std::string language = call.args().text("language");
    const auto backend = call.engine().backend;
    const std::optional<std::string> out = run_and_encode<std::optional<std::string>>(
        call, "ExpertiseLedgerEntry",
        [&] { return dz::get_expertise_ledger(backend, contributor_id, domain, language); },
        [](const std::optional<dz::ExpertiseLedgerEntry>& e) { return json_or_none(e); });
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(diruvazez_get_expertise_ledger, "v0.7.0 \xE2\x80\x94 Point-lookup one Expertise ledger row.");

ORVAN_METHOD(diruvazez_routable_contributors) {
    const std::string domain = call.args().text("domain");
    const std::string language = call.args().text("language");
    const auto backend = call.engine().backend;
    // The whole vector, including an empty one, is encoded in one call to
    // routable_contributors_json, and that encoding also runs without the lock.
    const std::string out = run_and_encode<std::string>(
        call, "RoutableContributor", [&] { return dz::routable_contributors(backend, domain, language); },
        [](const std::vector<dz::RoutableContributor>& list) { return dz::routable_contributors_json(list); });
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(diruvazez_routable_contributors,
                 "v0.7.0 \xE2\x80\x94 List active routable contributors for a (domain, language)\n"
                 "cell. Returns a JSON array of `RoutableContributor`.");
