// Helpers of the consensus vote and contribution tests: an Ed25519 signer,
// signed records and stores on both backends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/codec.hpp"
#include "crypto/ed25519.hpp"
#include "diruvazez/contributions.hpp"
#include "diruvazez/envelope.hpp"
#include "diruvazez/votes.hpp"
#include "store/backend.hpp"
#include "../store/pg_test_support.hpp"

namespace orvan::diruvazez::testing {

// A deterministic signer whose seed has every byte set to fill. Two Signers with the same fill
// give the same key and signatures; a different fill gives a different voter.
struct Signer {
    crypto::Ed25519Seed seed{};
    std::string public_b64;

    explicit Signer(std::uint8_t fill = 7) {
        seed.fill(fill);
        auto pk = crypto::ed25519_public_from_seed(seed);
        // The base64 public key also serves as the voter or author id on records this Signer
        // signs.
        public_b64 = base64_encode(std::span<const std::uint8_t>(pk.data(), pk.size()));
    }
    std::string sign(const json::Value& form) const {
        // Signs the same canonical bytes the verifiers recompute from the record. Any signed
        // member changed afterwards therefore breaks verification.
        const std::string bytes = signed_bytes(form);
        auto sig = crypto::ed25519_sign(seed, crypto::bytes_of(bytes));
        return base64_encode(std::span<const std::uint8_t>(sig.data(), sig.size()));
    }
};

// Parses an RFC 3339 literal into an Instant for test fixtures.
inline Instant at(std::string_view text) { return *parse_rfc3339(text); }

// Sets every signed member first and signs last. score_json is parsed as written, so a test
// controls the exact spelling of the number, such as 1 against 1.0.
inline VoteEnvelope signed_vote(const Signer& s, std::string vote_id, std::optional<std::string> contribution_id,
                                std::string_view score_json = "0.50") {
    VoteEnvelope v;
    v.vote_id = std::move(vote_id);
    v.voter_id = s.public_b64;
    v.contribution_id = std::move(contribution_id);
    v.cell = Cell{"medicine", "en", std::string("triage")};
    v.score = json::parse(score_json);
    v.signature.signed_at = at("2026-01-01T00:00:00Z");
    v.cast_at = at("2026-01-02T03:04:05.25Z");
    v.signature.ed25519 = s.sign(vote_signed_form(v));
    return v;
}

// The signature time equals submitted_at. The default payload has its keys out of order and a
// number written 0.50, so the canonical encoding is exercised.
inline ContributionEnvelope signed_contribution(const Signer& s, std::string id, Instant submitted_at,
                                                std::string_view payload_json = R"({"b":0.50,"a":[1,2]})") {
    ContributionEnvelope c;
    c.contribution_id = std::move(id);
    c.contribution_type = ContributionType::Proposal;
    c.author_id = s.public_b64;
    c.subject = Cell{"medicine", "en", std::string("guideline")};
    c.payload = json::parse(payload_json);
    c.signature.signed_at = submitted_at;
    c.submitted_at = submitted_at;
    c.signature.ed25519 = s.sign(contribution_signed_form(c));
    return c;
}

// Re-signs after a test changed the record.
inline void resign(const Signer& s, ContributionEnvelope& c) { c.signature.ed25519 = s.sign(contribution_signed_form(c)); }

// A fresh store of either backend; PostgreSQL tests skip without a cluster.
class BackendTest : public ::testing::TestWithParam<std::string> {
protected:
    // Each parameter value gets its own store. "postgres" opens a fresh database; any other value
    // opens an in-memory SQLite store. backend_ refers to whichever store was opened.
    void SetUp() override {
        if (GetParam() == "postgres") {
            if (!store::testing::admin_dsn()) GTEST_SKIP() << "ORVAN_TEST_PG_DSN not set";
            // The fresh database is created before the store that connects to it, and TearDown
            // releases it last.
            pgdb_ = std::make_unique<store::testing::FreshPgDatabase>();
            pg_ = store::open_postgres_store(pgdb_->dsn());
            backend_ = pg_;
        } else {
            sqlite_ = store::open_sqlite_store("sqlite::memory:", true);
            backend_ = sqlite_;
        }
    }
    // Releases backend_ first, then both stores, and the PostgreSQL database last, so no store
    // handle outlives the database it uses.
    void TearDown() override {
        backend_ = store::StoreBackend{};
        pg_.reset();
        sqlite_.reset();
        pgdb_.reset();
    }
    bool pg() const { return GetParam() == "postgres"; }

    // One text column of one row (NULL gives "<null>").
    std::string scalar(const std::string& pg_sql, const std::string& sqlite_sql) {
        // Takes one SQL text per backend because table names and casts differ. Only the active
        // backend's text runs, so the other may be left empty.
        if (pg()) {
            auto c = pg_->pool->get();
            auto r = c.query(pg_sql);
            // An empty result and a NULL first column both give "<null>". Rows after the first are
            // ignored.
            if (r.empty() || r[0].is_null(0)) return "<null>";
            return std::string(r[0].raw(0));
        }
        auto g = sqlite_->lock();
        auto st = g.prepare(sqlite_sql);
        // Same rule on SQLite: no row, or a NULL in the first column, gives "<null>".
        if (!st.step() || st.row().is_null(0)) return "<null>";
        return st.row().get<std::string>(0);
    }

    std::unique_ptr<store::testing::FreshPgDatabase> pgdb_;
    std::shared_ptr<store::PgStore> pg_;
    std::shared_ptr<store::SqliteStore> sqlite_;
    store::StoreBackend backend_;
};

// Runs fn and returns the consensus error it throws (fails the test if none).
template <class F>
NodeConsensusError expect_error(F&& fn) {
    try {
        fn();
    } catch (const NodeConsensusError& e) {
        return e;
    }
    // Returns a placeholder internal error, so callers can still call kind() or display() on the
    // result when nothing was thrown.
    ADD_FAILURE() << "no NodeConsensusError thrown";
    return NodeConsensusError::internal("none");
}

}  // namespace orvan::diruvazez::testing
