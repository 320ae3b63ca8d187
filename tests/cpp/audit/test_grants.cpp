// Trust grants on SQLite and (when ORVAN_TEST_PG_DSN is set) PostgreSQL:
// emission and projection, reads, tree head, proofs and the V020 backfill.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../store/pg_test_support.hpp"
#include "audit/grants.hpp"
#include "audit/merkle_store.hpp"
#include "core/codec.hpp"
#include "store/pg.hpp"
#include "store/sqlite.hpp"
#include "transparency/merkle.hpp"

using namespace orvan;
using namespace orvan::audit;

namespace {

// Writes two 32-byte seed files, named by process id and key name, and loads a signer "local" from
// the first with the "pqc" algorithm name and the second file as its extra key.
std::shared_ptr<LocalSigner> grant_signer() {
    auto write = [](const std::string& name, char fill) {
        auto p = std::filesystem::temp_directory_path() / ("orvan_grants_" + std::to_string(getpid()) + "_" + name);
        std::ofstream f(p, std::ios::binary);
        std::string seed(32, fill);
        f.write(seed.data(), seed.size());
        return p;
    };
    auto s = load_local_signer("local", write("ed", 21), std::string("pqc"), write("pq", 22));
    return std::const_pointer_cast<LocalSigner>(s);
}

// Catches any DomainError and formats it as "token|display". Some grant errors carry an empty
// token, giving strings that start with "|".
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const DomainError& e) {
        return std::string(e.token()) + "|" + e.display();
    }
    return "no error";
}

// Runs each grant test against SQLite or, with ORVAN_TEST_PG_DSN set, a fresh PostgreSQL database.
// Exactly one of gs_.sqlite and gs_.pg ends up set.
class Grants : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        signer_ = grant_signer();
        if (GetParam() == "sqlite") {
            auto sq = store::open_sqlite_store("sqlite::memory:", true);
            backend_ = sq;
            // The SQLite side gets its own audit store on the shared connection, and the Merkle
            // signer is attached to it. On PostgreSQL the signer goes on the store itself.
            gs_.sqlite = std::make_shared<SqliteAuditStore>(sq->connection());
            gs_.sqlite->merkle_signer.set(signer_);
        } else {
            if (!store::testing::admin_dsn()) GTEST_SKIP() << "ORVAN_TEST_PG_DSN not set";
            db_ = std::make_unique<store::testing::FreshPgDatabase>();
            auto pg = store::open_postgres_store(db_->dsn());
            backend_ = pg;
            gs_.pg = pg;
            pg->local_signer.set(signer_);
        }
        // The projector is process-wide, so TearDown clears it to keep it from leaking into other
        // tests.
        install_trust_grant_projector();
        me_ = signer_->public_key_b64();
        // The signer's own key id goes into the directory as a row, and the backfill test names it
        // as trusted_by.
        add_key(me_);
    }
    void TearDown() override { set_trust_grant_projector(nullptr); }

    // The argument order is SQLite first and PostgreSQL second, the reverse of AuditRead::exec.
    // The backend is chosen by whether gs_.pg is set.
    void exec(const std::string& sqlite_sql, const std::string& pg_sql) {
        if (gs_.pg) {
            gs_.pg->pool->get().execute(pg_sql);
        } else {
            store::SqliteGuard g(gs_.sqlite->connection);
            g.exec(sqlite_sql);
        }
    }
    // A directory row; trust columns as given (SQL literals).
    void add_key(const std::string& id, const std::string& trusted_by = "NULL", const std::string& rel = "'direct'",
                 const std::string& domains_sqlite = "NULL", const std::string& domains_pg = "NULL",
                 const std::string& expires = "NULL", const std::string& type = "'temporary'") {
        // Every directory insert fills the same columns. The id serves as key_id, pubkey text and
        // scrub_key_id.
        const std::string cols =
            "(key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, registration_envelope, "
            "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
            "trust_type, trust_relationship, trust_domains, trusted_by, expires_at)";
        const std::string common = "'" + id + "', '" + id + "', 'hybrid', 'agent', 'r', ";
        // The blob column is written as x'00' on SQLite and '\\x00' bytea text on PostgreSQL.
        // trust_domains comes as JSON text for SQLite and an array literal for PostgreSQL.
        exec("INSERT INTO federation_keys " + cols + " VALUES (" + common +
                 "'2024-01-01T00:00:00Z', '{}', x'00', 'sig', '" + id + "', '2024-01-01T00:00:00Z', 'h', " + type +
                 ", " + rel + ", " + domains_sqlite + ", " + trusted_by + ", " + expires + ")",
             "INSERT INTO rozerivir.federation_keys " + cols + " VALUES (" + common +
                 "'2024-01-01T00:00:00Z', '{}', '\\x00', 'sig', '" + id + "', '2024-01-01T00:00:00Z', 'h', " + type +
                 ", " + rel + ", " + domains_pg + ", " + trusted_by + ", " + expires + ")");
    }
    // Every grant is emitted by the fixture signer with rationale "because". An empty exp means no
    // expiry.
    TrustGrantReceipt grant(const std::string& tenant, const std::string& grantee, TrustPurpose p,
                            const std::string& scope, std::optional<Instant> exp = std::nullopt) {
        return emit_grant_trust(gs_, *signer_, tenant, grantee, p, scope, exp, "because");
    }
    // Flags a missing row as a test failure but returns a default row so the test can keep going.
    TrustGrantRow row(const Uuid& id) {
        auto r = get_trust_grant(gs_, id);
        EXPECT_TRUE(r);
        return r.value_or(TrustGrantRow{});
    }

    // Declared first, so the database outlives backend_ and gs_ during destruction.
    std::unique_ptr<store::testing::FreshPgDatabase> db_;
    store::StoreBackend backend_;
    GrantStore gs_;
    std::shared_ptr<LocalSigner> signer_;
    std::string me_;
};

TEST(GrantRecords, JsonFormsAndScopes) {
    TrustGrantRow r;
    // The input is upper-case. The JSON below shows the id written in lower case.
    r.grant_id = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value();
    r.grantee_key = "g";
    r.granter_key = "k";
    r.purpose = TrustPurpose::Service;
    r.scope = "*";
    r.granted_at = Instant::from_unix(1714564800, 250000000);
    r.chain_event_id = 3;
    r.chain_event_hash = Bytes{1, 2, 3};
    r.tenant_id = "t";
    // The 250000000 ns fraction prints as ".250". Hash bytes {1,2,3} print as base64 "AQID". Unset
    // expiry and revocation fields are omitted.
    EXPECT_EQ(trust_grant_rows_json({r}),
              R"([{"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantee_key":"g","granter_key":"k",)"
              R"("purpose":"service","scope":"*","granted_at":"2024-05-01T12:00:00.250Z","chain_event_id":3,)"
              R"("chain_event_hash":"AQID","tenant_id":"t"}])");
    EXPECT_EQ(trust_grant_rows_json({}), "[]");

    TrustGrantPayload p{"g", TrustPurpose::Deferral, "s", Instant::from_unix(1714564800, 7), "r"};
    std::string text;
    json::Writer(text).value(trust_grant_payload_value(p));
    // Keys come out in alphabetical order, and a 7 ns fraction keeps all nine digits so the round
    // trip below is exact.
    EXPECT_EQ(text, R"({"expires_at":"2024-05-01T12:00:00.000000007Z","grantee_key":"g","purpose":"deferral","rationale":"r","scope":"s"})");
    EXPECT_EQ(trust_grant_payload_from_value(trust_grant_payload_value(p)).expires_at, p.expires_at);

    // Unknown keys are ignored in the object form, and include_revoked defaults to false.
    auto f = decode_trust_grant_filter(R"({"purpose":"technical","unknown":1})");
    EXPECT_EQ(f.purpose, TrustPurpose::Technical);
    EXPECT_FALSE(f.include_revoked);
    // In the array form, position 0 is grantee_key and position 3 is scope_prefix.
    auto a = decode_trust_grant_filter(R"(["g",null,null,"p"])");
    EXPECT_EQ(a.grantee_key, "g");
    EXPECT_EQ(a.scope_prefix, "p");
    // Purpose names are case-sensitive. Duplicate keys and a non-string grantee are rejected.
    for (const char* bad : {R"({"purpose":"Technical"})", R"({"grantee_key":"a","grantee_key":"b"})", "[1]"})
        EXPECT_THROW(decode_trust_grant_filter(bad), json::DecodeError) << bad;

    using D = std::optional<std::vector<std::string>>;
    // A registry row yields its domains as given, and empty or absent domains yield no scopes. A
    // direct row yields "*" whatever its domains are. The relationship match is case-sensitive, so
    // "Direct" yields nothing.
    EXPECT_EQ(trust_row_scopes("registry", D({"a", "b"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(trust_row_scopes("registry", D(std::vector<std::string>{})).empty());
    EXPECT_TRUE(trust_row_scopes("registry", std::nullopt).empty());
    EXPECT_EQ(trust_row_scopes("direct", D({"a"})), (std::vector<std::string>{"*"}));
    EXPECT_TRUE(trust_row_scopes("Direct", std::nullopt).empty());
}

TEST_P(Grants, EmitProjectRevokeRegrant) {
    add_key("peer");
    // No Merkle tree head exists for a tenant before its first emission.
    EXPECT_FALSE(current_sth(gs_, "t1"));
    EXPECT_EQ(error_of([&] { current_sth(gs_, ""); }), "audit_invalid_argument|invalid argument: tenant_id must be non-empty");

    // The first emission in a tenant is chain event 1 and grows that tenant's tree to size 1. The
    // log id is "tenant:" followed by the tenant.
    auto r1 = grant("t1", "peer", TrustPurpose::Technical, "alpha");
    EXPECT_EQ(r1.chain_event_id, 1);
    EXPECT_EQ(r1.tree_size_at_emit, 1u);
    EXPECT_EQ(r1.sth.log_id, "tenant:t1");
    const std::string receipt = trust_grant_receipt_json(r1);
    // The receipt JSON opens with grant_id and chain_event_id, and embeds the tree head signed at
    // emit time.
    EXPECT_EQ(receipt.rfind("{\"grant_id\":\"" + r1.grant_id.to_string() + "\",\"chain_event_id\":1,", 0), 0u);
    EXPECT_NE(receipt.find(",\"sth\":{\"log_id\":\"tenant:t1\",\"tree_size\":1,"), std::string::npos);

    TrustGrantRow g = row(r1.grant_id);
    EXPECT_EQ(g.granter_key, me_);
    EXPECT_EQ(g.scope, "alpha");
    EXPECT_EQ(g.chain_event_hash, r1.chain_event_hash);
    EXPECT_FALSE(g.revoked_at);
    // A grant without expiry omits expires_at from the row JSON.
    EXPECT_EQ(trust_grant_row_json(g).find("expires_at"), std::string::npos);

    // Same quad again: same row, next event.
    auto r2 = grant("t1", "peer", TrustPurpose::Technical, "alpha");
    // Re-granting the same grantee, purpose and scope by the same granter reuses the grant id, and
    // the event counter moves to 2.
    EXPECT_EQ(r2.grant_id, r1.grant_id);
    EXPECT_EQ(r2.chain_event_id, 2);

    // Revocation is an emission whose expiry is now; the row reads revoked.
    auto rv = grant("t1", "peer", TrustPurpose::Technical, "alpha", Instant::now());
    // An expiry of now revokes. The grant id stays the same, the row records the revoker, and
    // lookups no longer return it.
    EXPECT_EQ(rv.grant_id, r1.grant_id);
    g = row(r1.grant_id);
    EXPECT_EQ(g.chain_event_id, 3);
    EXPECT_TRUE(g.revoked_at);
    EXPECT_EQ(g.revoked_by, me_);
    EXPECT_TRUE(lookup_trust_grant(gs_, "peer", TrustPurpose::Technical, "alpha").empty());

    // A later grant without expiry makes it live again, in another tenant.
    auto r4 = grant("t2", "peer", TrustPurpose::Technical, "alpha");
    // A grant in t2 revives the same row. It moves to t2, clears revocation, and takes t2's first
    // event id, because event ids count per tenant.
    g = row(r1.grant_id);
    EXPECT_FALSE(g.revoked_at);
    EXPECT_FALSE(g.revoked_by);
    EXPECT_EQ(g.tenant_id, "t2");
    EXPECT_EQ(g.chain_event_id, 1);
    EXPECT_EQ(r4.grant_id, r1.grant_id);

    // Argument and projection failures.
    EXPECT_EQ(error_of([&] { grant("", "peer", TrustPurpose::Technical, ""); }), "|invalid argument: tenant_id must be non-empty");
    EXPECT_EQ(error_of([&] { grant("t1", "peer", TrustPurpose::Technical, ""); }), "|invalid argument: scope must be non-empty");
    EXPECT_EQ(error_of([&] { grant("t1", me_, TrustPurpose::Technical, "s"); }),
              "|invalid argument: self-grant rejected (granter == grantee)");
    // A grantee outside the directory is refused before anything is appended.
    EXPECT_EQ(error_of([&] { grant("t1", "nobody", TrustPurpose::Technical, "s"); }),
              "|invalid argument: grantee_key nobody is not a key id of the federation directory");
    // t1 holds three events. None of the refused grants appended anything, and the t2 grant has
    // its own tree.
    EXPECT_EQ(current_sth(gs_, "t1")->tree_size, 3u);
}

TEST_P(Grants, ReadsFilterAndOrder) {
    add_key("a");
    add_key("b");
    // Six grants: grantee a holds wildcard, exact, other and service grants. Grantee b holds one
    // long-expired grant and one expiring in an hour.
    auto wild = grant("t", "a", TrustPurpose::Deferral, "*");
    auto exact = grant("t", "a", TrustPurpose::Deferral, "x.y");
    grant("t", "a", TrustPurpose::Deferral, "other");
    grant("t", "a", TrustPurpose::Service, "x.y");
    auto past = grant("t", "b", TrustPurpose::Deferral, "x_z", Instant::from_unix(1000));
    auto future = grant("t", "b", TrustPurpose::Deferral, "x.q", Instant::now().plus_seconds(3600));

    auto ids = [](const std::vector<TrustGrantRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.grant_id.to_string());
        return out;
    };
    // A lookup returns the exact-scope grant before the wildcard. A lookup for "*" matches only
    // the wildcard grant, not other scopes.
    EXPECT_EQ(ids(lookup_trust_grant(gs_, "a", TrustPurpose::Deferral, "x.y")),
              (std::vector<std::string>{exact.grant_id.to_string(), wild.grant_id.to_string()}));
    EXPECT_EQ(ids(lookup_trust_grant(gs_, "a", TrustPurpose::Deferral, "*")),
              (std::vector<std::string>{wild.grant_id.to_string()}));
    EXPECT_TRUE(lookup_trust_grant(gs_, "zz", TrustPurpose::Deferral, "x").empty());

    // Default listing excludes expired and revoked grants, so the six grants minus the expired one
    // gives 5.
    EXPECT_EQ(list_trust_grants(gs_, {}).size(), 5u);  // the expired grant is left out
    TrustGrantFilter all;
    all.include_expired = all.include_revoked = true;
    EXPECT_EQ(list_trust_grants(gs_, all).size(), 6u);
    TrustGrantFilter f;
    f.grantee_key = "b";
    // The prefix works like a LIKE pattern, so "x_" matches both "x_z" and "x.q". The default
    // flags then drop the expired "x_z".
    f.scope_prefix = "x_";  // '_' is a wildcard
    EXPECT_EQ(ids(list_trust_grants(gs_, f)), (std::vector<std::string>{future.grant_id.to_string()}));
    f.include_expired = f.include_revoked = true;
    EXPECT_EQ(list_trust_grants(gs_, f).size(), 2u);
    TrustGrantFilter p;
    p.purpose = TrustPurpose::Service;
    // Only one grant has the Service purpose, and the fixture signer granted it.
    p.granter_key = me_;
    EXPECT_EQ(list_trust_grants(gs_, p).size(), 1u);

    // A past expiry on a new row: SQLite marks it revoked, PostgreSQL does not.
    EXPECT_EQ(row(past.grant_id).revoked_at.has_value(), GetParam() == "sqlite");
    // An unknown id gives an empty optional, not an error.
    EXPECT_FALSE(get_trust_grant(gs_, Uuid::random_v4()));
}

TEST_P(Grants, InclusionAndConsistencyProofs) {
    add_key("a");
    auto r1 = grant("t", "a", TrustPurpose::Technical, "s1");
    // With one leaf, the proof sits at index 0 and has no siblings.
    const std::string one = trust_grant_inclusion_proof(gs_, r1.grant_id);
    EXPECT_EQ(one.rfind(R"({"leaf_canonical_bytes":")", 0), 0u);
    EXPECT_NE(one.find(R"("merkle_proof":{"entry_index":0,"leaf_hash":)"), std::string::npos);
    EXPECT_NE(one.find(R"("siblings":[]},"sth":{"log_id":"tenant:t","root_hash":[)"), std::string::npos);

    auto r2 = grant("t", "a", TrustPurpose::Technical, "s2");
    auto p0 = inclusion_proof(gs_, "t", r1.chain_event_id);
    auto p1 = inclusion_proof(gs_, "t", r2.chain_event_id);
    // With two leaves, each proof has one sibling. Leaf 0's sibling is on the right and leaf 1's
    // on the left. Both proofs lead to the root in the second receipt's tree head.
    ASSERT_EQ(p0.siblings.size(), 1u);
    EXPECT_TRUE(p0.siblings[0].is_right);
    EXPECT_FALSE(p1.siblings[0].is_right);
    EXPECT_EQ(p0.root, r2.sth.root_hash);
    auto bytes = leaf_canonical_bytes(gs_, "t", r2.chain_event_id);
    ASSERT_TRUE(bytes);
    // Hashing the stored canonical bytes as a leaf reproduces the proof's leaf hash.
    EXPECT_EQ(transparency::merkle_leaf_hash(*bytes), p1.leaf_hash);
    EXPECT_FALSE(leaf_canonical_bytes(gs_, "t", 99));
    EXPECT_EQ(error_of([&] { inclusion_proof(gs_, "t", 99); }),
              "audit_not_found|not found: no merkle_leaves row for tenant=t chain_event_id=99");

    // An unknown grant raises FederationReadError of class KeyError rather than the not-found
    // DomainError shown above. FAIL catches a call that returns normally.
    try {
        // The dashless 32-hex form parses, and the error text shows the dashed form.
        trust_grant_inclusion_proof(gs_, Uuid::parse("00000000000000000000000000000001").value());
        FAIL();
    } catch (const FederationReadError& e) {
        EXPECT_EQ(e.display(), "not found: grant 00000000-0000-0000-0000-000000000001");
        EXPECT_EQ(e.exception_class(), ExcClass::KeyError);
    }

    // Equal sizes need no proof hashes, and going from 1 to 2 leaves needs one.
    EXPECT_TRUE(consistency_proof(gs_, "t", 2, 2).proof_hashes.empty());
    EXPECT_EQ(consistency_proof(gs_, "t", 1, 2).proof_hashes.size(), 1u);
    EXPECT_EQ(transparency::consistency_proof_json(consistency_proof(gs_, "t", 1, 1)),
              R"({"old_tree_size":1,"new_tree_size":1,"proof_hashes":[]})");
    // The tree holds 2 leaves here. An old size of 0, an old size above the new one, and a new
    // size past the tree are each rejected.
    for (auto [o, n] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {2, 1}, {1, 3}})
        EXPECT_EQ(error_of([&] { consistency_proof(gs_, "t", o, n); }).rfind("audit_merkle|merkle: consistency_proof: invalid consistency-proof range", 0), 0u);
    EXPECT_EQ(error_of([&] { consistency_proof(gs_, "", 1, 1); }).rfind("audit_invalid_argument|", 0), 0u);
}

// Seeds directory rows of the V020 shape. d1 is directly trusted by the signer, r1 is trusted
// through a registry with domains a, b, a, and "other" is trusted by d1.
TEST_P(Grants, BackfillOfV020Rows) {
    const std::string me = "'" + me_ + "'";
    add_key("d1", me, "'direct'", "NULL", "NULL", "NULL", "'partnered'");
    add_key("r1", me, "'registry'", R"('["a","b","a"]')", "ARRAY['a','b','a']");
    add_key("other", "'d1'", "'direct'");  // granted by another key: ignored
    auto report = backfill_v020_trust_rows(gs_, *signer_, "bt");
    // Two rows are scanned, because the row trusted by d1 is skipped. Their four scopes (d1's "*"
    // and r1's a, b, a) split into 3 emitted and 1 already present.
    EXPECT_EQ(backfill_report_json(report), R"({"already_present":1,"events_emitted":3,"rows_scanned":2})");
    // The direct row becomes a single Deferral grant on "*", held by the signer's key.
    auto d = lookup_trust_grant(gs_, "d1", TrustPurpose::Deferral, "*");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].granter_key, me_);
    // A registry scope is not satisfied by the wildcard grant of another grantee,
    // and a second run finds everything live.
    EXPECT_EQ(backfill_report_json(backfill_v020_trust_rows(gs_, *signer_, "bt")),
              R"({"already_present":4,"events_emitted":0,"rows_scanned":2})");
    EXPECT_EQ(error_of([&] { backfill_v020_trust_rows(gs_, *signer_, ""); }), "|invalid argument: tenant_id must be non-empty");
    // Only SQLite stores trust_domains as text, so invalid JSON can be planted there alone. The
    // decode error names the column.
    if (GetParam() == "sqlite") {
        add_key("bad", me, "'registry'", "'not json'");
        EXPECT_EQ(error_of([&] { backfill_v020_trust_rows(gs_, *signer_, "bt"); }).rfind("audit_backend|backend: trust_domains decode: ", 0), 0u);
    }
}

// With no name generator, instances are named by parameter index.
INSTANTIATE_TEST_SUITE_P(Backends, Grants, ::testing::Values("sqlite", "postgres"));

}  // namespace
