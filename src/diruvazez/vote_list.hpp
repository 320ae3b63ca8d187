// Vote listing: keyset pages over the stored votes, newest first (cast_at
// descending, then vote_id descending), narrowed by an optional filter.
// Throws NodeConsensusError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "diruvazez/common.hpp"
#include "store/backend.hpp"

namespace orvan::diruvazez {

struct VotesFilter {
    std::optional<std::string> contribution_id;
    std::optional<std::string> voter_id;
    std::optional<std::string> domain;
    std::optional<std::string> language;
    std::optional<bool> is_canonical;

    static constexpr std::string_view json_expecting = "struct VotesFilter";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            opt("contribution_id", &VotesFilter::contribution_id),
            opt("voter_id", &VotesFilter::voter_id),
            opt("domain", &VotesFilter::domain),
            opt("language", &VotesFilter::language),
            opt("is_canonical", &VotesFilter::is_canonical),
        };
    }
};

// One stored vote as the listing returns it.
struct ListedVote {
    std::string vote_id;  // lower-case hyphenated
    std::string voter_id;
    std::optional<std::string> contribution_id;
    std::string domain;
    std::string language;
    json::Value payload;  // the stored payload; score and rationale come from it
    std::string signature;
    Instant cast_at;

    void write_json(json::Writer& w) const;
};

struct VoteListPage {
    std::vector<ListedVote> items;
    std::optional<ListCursor> next_cursor;

    void write_json(json::Writer& w) const;
};

VoteListPage list_votes(const store::StoreBackend& backend, const VotesFilter& filter,
                        const std::optional<ListCursor>& cursor, std::int64_t limit);
VoteListPage pg_list_votes(const store::PgStore& store, const VotesFilter& filter,
                           const std::optional<ListCursor>& cursor, std::int64_t limit);
VoteListPage sqlite_list_votes(const store::SqliteStore& store, const VotesFilter& filter,
                               const std::optional<ListCursor>& cursor, std::int64_t limit);

// The WHERE clause (or "") and the limit's placeholder number of a listing;
// `sqlite` selects the "?N" placeholders and the two-branch keyset condition.
struct VoteListQuery {
    std::string where;
    std::size_t limit_index = 0;
};
std::string vote_list_sql(const VoteListQuery& q, bool sqlite);

}  // namespace orvan::diruvazez
