// Rows the ledger and vote-listing tests arrange directly in the consensus
// tables (contributions for the ledgers' foreign keys, stored votes).
#pragma once

#include <string>

#include "../keytrust/backend_fixture.hpp"

namespace orvan::testing {

// ConsensusRows adds raw-SQL row builders to BackendTest. t() passes table() both the schema/table
// pair and the prefixed SQLite name "diruvazez_" + name.
class ConsensusRows : public BackendTest {
protected:
    std::string t(std::string_view name) const {
        return table("diruvazez", name, "diruvazez_" + std::string(name));
    }

    // Inserts a contribution row with placeholder values for every column listed, in domain d and
    // language en. PostgreSQL uses NOW() and SQLite a fixed RFC 3339 text. The id is spliced into
    // the SQL as text.
    void insert_contribution(const std::string& id) const {
        const std::string now = pg() ? "NOW()" : "'2026-03-01T12:00:00.000000Z'";
        exec("INSERT INTO " + t("contributions") +
             " (contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, "
             "submitted_at, signature, signing_key_id, persist_row_hash) VALUES ('" +
             id + "', 'proposal', 'd', 'en', 'k', 'a', '{}', " + now + ", 's', 'k', 'h')");
    }

    // cast_at: RFC 3339 text (the SQLite stored form, six digits and "Z").
    void insert_vote(const std::string& id, const std::string& cast_at, const std::string& payload,
                     const std::string& voter = "voter-1", const std::string& contribution = "",
                     bool canonical = false, const std::string& domain = "d", const std::string& language = "en") const {
        // An empty contribution becomes SQL NULL. The canonical flag is written as TRUE/FALSE on
        // PostgreSQL and 1/0 on SQLite. The signature is "sig-" plus the id's first four
        // characters, so vid(4) gets "sig-0000".
        const std::string contrib = contribution.empty() ? "NULL" : "'" + contribution + "'";
        const std::string flag = pg() ? (canonical ? "TRUE" : "FALSE") : (canonical ? "1" : "0");
        exec("INSERT INTO " + t("votes") +
             " (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature, signing_key_id, "
             "persist_row_hash, is_canonical) VALUES ('" +
             id + "', " + contrib + ", '" + voter + "', '" + domain + "', '" + language + "', '" + payload +
             "', '" + cast_at + "', 'sig-" + id.substr(0, 4) + "', 'k', 'h', " + flag + ")");
    }
};

}  // namespace orvan::testing
