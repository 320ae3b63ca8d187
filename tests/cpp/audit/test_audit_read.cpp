// Listing and chain re-verification of stored audit entries, on SQLite and
// (when ORVAN_TEST_PG_DSN is set) PostgreSQL.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../store/pg_test_support.hpp"
#include "audit/audit_store.hpp"
#include "audit/listing.hpp"
#include "audit/rows.hpp"
#include "audit/verify_chain.hpp"
#include "core/codec.hpp"
#include "signing/local_signer.hpp"
#include "store/pg.hpp"
#include "store/sqlite.hpp"

using namespace orvan;
using namespace orvan::audit;

namespace {

// Writes a fixed 32-byte seed to a per-process temp file and loads the "actor" signer from it with
// both optional arguments empty. Every fixture in one run therefore signs with the same key. The
// cast drops the const of the returned pointer so the fixture can hold it as a plain shared_ptr.
std::shared_ptr<LocalSigner> actor_signer() {
    auto p = std::filesystem::temp_directory_path() / ("orvan_audit_read_" + std::to_string(getpid()));
    {
        // The inner block closes the stream, so the seed bytes are on disk before
        // load_local_signer reads the file.
        std::ofstream f(p, std::ios::binary);
        std::string seed(32, '\x2a');
        f.write(seed.data(), seed.size());
    }
    return std::const_pointer_cast<LocalSigner>(load_local_signer("actor", p, std::nullopt, std::nullopt));
}

// Call this after every field change. The hash is computed and stored first, and the canonical
// bytes are taken only afterwards, so they see the new entry_hash. The signature is stored as
// base64 text of the signer's raw output.
void rehash_and_sign(const LocalSigner& actor, AuditEntry& e) {
    auto h = compute_entry_hash(e);
    e.entry_hash.assign(h.begin(), h.end());
    const std::string pre = audit_entry_canonical_bytes(e);
    e.signature = base64_encode(actor.sign(std::span(reinterpret_cast<const std::uint8_t*>(pre.data()), pre.size())));
}

// Builds a filter with only the tenant set. Every other criterion stays unset, which differs from
// being set to an empty string (see the empty action_type case below).
AuditFilter tf(std::string tenant) {
    AuditFilter f;
    f.tenant_id = std::move(tenant);
    return f;
}

// Only AuditError is caught and formatted as "token|display". Any other exception type escapes and
// fails the test, and a call that returns normally yields "no error".
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const AuditError& e) {
        return std::string(e.token()) + "|" + e.display();
    }
    return "no error";
}

}  // namespace

// Runs each test against an in-memory SQLite store, or a fresh PostgreSQL database for the
// "postgres" parameter.
class AuditRead : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "sqlite") {
            backend_ = store::open_sqlite_store("sqlite::memory:", true);
        } else {
            // Skipping inside SetUp also skips the body, so actor_ and backend_ are never used on
            // a skipped run.
            if (!store::testing::admin_dsn()) GTEST_SKIP() << "ORVAN_TEST_PG_DSN not set";
            // db_ owns the database for the duration of the test. Because it is declared before
            // backend_, it is destroyed after backend_, so the store closes before its database
            // goes away.
            db_ = std::make_unique<store::testing::FreshPgDatabase>();
            backend_ = store::open_postgres_store(db_->dsn());
        }
        actor_ = actor_signer();
    }
    // The backend variant holds the PostgreSQL store at index 0 and the SQLite store at index 1.
    // append and exec pick the alternative with std::get according to this flag.
    bool pg() const { return store::is_postgres(backend_); }

    // Appends `n` chained entries for `tenant`; entry i is recorded at
    // base + step_s * i seconds.
    std::vector<AuditEntry> chain(const std::string& tenant, int n, std::int64_t step_s = 1,
                                  const std::string& action = "system_event") {
        // The link starts as 32 zero bytes, the genesis prev_hash that verify_chain demands of
        // sequence 1.
        std::vector<AuditEntry> out;
        Bytes prev(32, 0);
        // Sequence numbers start at 1, so entries[k] has sequence_number k + 1.
        for (int i = 1; i <= n; ++i) {
            AuditEntry e;
            e.entry_id = Uuid::random_v4().to_string();
            e.sequence_number = i;
            e.tenant_id = tenant;
            e.actor_id = actor_->public_key_b64();
            // Odd sequences get `action` and even ones get "config_change". With n = 5 that gives
            // sequences 2 and 4 as config_change, which is the count of 2 expected by the listing
            // test.
            e.action_type = i % 2 ? action : "config_change";
            e.subject_kind = "config";
            e.subject_id = "s-" + std::to_string(i);
            e.payload = json::Value::object({{"i", json::Value::from_i64(i)}});
            e.prev_hash = prev;
            // Entry i is recorded at base + step_s * i seconds with a fixed 250000000 ns fraction.
            // With step_s = 0, every entry shares one instant.
            e.recorded_at = Instant::from_unix(1714564800 + step_s * i, 250000000);
            rehash_and_sign(*actor_, e);
            append(e);
            // The next entry links to the hash just stored, which rebuilds a valid chain row by
            // row.
            prev = e.entry_hash;
            out.push_back(e);
        }
        return out;
    }
    // PostgreSQL records through its store directly. SQLite wraps the shared connection in a
    // temporary SqliteAuditStore for each call.
    void append(const AuditEntry& e) {
        if (pg()) record_entry(*std::get<0>(backend_), e);
        else record_entry(SqliteAuditStore(std::get<1>(backend_)->connection()), e);
    }
    // Runs raw SQL outside the audit store, which is how the tests corrupt stored rows behind the
    // verifier's back.
    void exec(const std::string& pg_sql, const std::string& sqlite_sql) {
        if (pg()) std::get<0>(backend_)->pool->get().execute(pg_sql);
        else store::SqliteGuard(std::get<1>(backend_)->connection()).exec(sqlite_sql);
    }
    // Only the first "TBL" is substituted. If the text has none, find returns npos and
    // std::string::replace throws std::out_of_range.
    void exec_both(const std::string& sql_with_table) {
        auto replace = [&](const std::string& table) {
            std::string s = sql_with_table;
            s.replace(s.find("TBL"), 3, table);
            return s;
        };
        // PostgreSQL uses the schema-qualified table, while SQLite uses the single prefixed table
        // name.
        exec(replace("rozerivir.audit_log"), replace("rozerivir_audit_log"));
    }
    AuditListPage list(AuditFilter f, std::optional<AuditCursor> c, std::int64_t limit) {
        return list_entries(backend_, f, c, limit);
    }
    // Returns the JSON text of the verification so tests can compare whole results as strings.
    std::string verify(const std::string& tenant, std::int64_t from, std::optional<std::int64_t> to) {
        return chain_verification_json(verify_chain(backend_, tenant, from, to));
    }

    std::unique_ptr<store::testing::FreshPgDatabase> db_;
    store::StoreBackend backend_;
    std::shared_ptr<LocalSigner> actor_;
};

// Exercises decoding and encoding of filters, cursors, pages and verification results, with no
// store involved.
TEST(AuditReadForms, FilterCursorAndPageJson) {
    AuditFilter f = decode_audit_filter(
        R"({"tenant_id":"t","limit":5,"action_type":null,"recorded_after":"2024-05-01T14:00:00+02:00"})");
    // Object form: a null action_type leaves the field unset, and the +02:00 offset is folded so
    // that the instant equals from_unix(1714564800, 0).
    EXPECT_EQ(f.tenant_id, "t");
    EXPECT_FALSE(f.action_type);
    EXPECT_EQ(*f.recorded_after, Instant::from_unix(1714564800, 0));
    // Array form is positional. Here "" sets action_type to an empty string, which is distinct
    // from unset, and null leaves actor_id unset.
    AuditFilter a = decode_audit_filter(R"(["t", "", null])");
    EXPECT_EQ(a.action_type, std::optional<std::string>(""));
    EXPECT_FALSE(a.actor_id);
    // Rejected forms are an empty array, an over-long positional array, an object without
    // tenant_id, a duplicate key, a non-string tenant and trailing text after the JSON.
    for (const char* bad : {"[]", R"(["t",null,null,null,null,null,null,null])", R"({"action_type":"x"})",
                            R"({"tenant_id":"t","tenant_id":"u"})", R"({"tenant_id":1})", R"({"tenant_id":"t"} x)"})
        EXPECT_THROW(decode_audit_filter(bad), json::DecodeError) << bad;
    // An object cursor missing last_id is rejected. The array form below supplies all three fields
    // and keeps millisecond precision.
    EXPECT_THROW(decode_audit_cursor(R"({"version":"v1","last_ts":"2024-05-01T12:00:00Z"})"), json::DecodeError);
    AuditCursor c = decode_audit_cursor(R"(["v1","2024-05-01T12:00:00.120Z","x"])");

    AuditListPage page;
    // With no cursor, the next_cursor key is omitted rather than written as null.
    EXPECT_EQ(audit_list_page_json(page), R"({"items":[]})");
    page.next_cursor = c;
    EXPECT_EQ(audit_list_page_json(page),
              R"({"items":[],"next_cursor":{"version":"v1","last_ts":"2024-05-01T12:00:00.120Z","last_id":"x"}})");

    // Aggregate order is tenant, from, to, entries_walked and then optional break. A present break
    // encodes as outcome "break" with its fields, and reset() turns it into outcome "ok".
    ChainVerification v{"t", 1, 5, 2, ChainBreak{2, ChainBreakReason::SequenceGap, "expected 2 got 3"}};
    EXPECT_EQ(chain_verification_json(v),
              R"({"tenant_id":"t","from_sequence":1,"to_sequence":5,"entries_walked":2,"outcome":{"outcome":"break","at_sequence":2,"reason":"sequence_gap","detail":"expected 2 got 3"}})");
    v.outcome.reset();
    EXPECT_EQ(chain_verification_json(v),
              R"({"tenant_id":"t","from_sequence":1,"to_sequence":5,"entries_walked":2,"outcome":{"outcome":"ok"}})");
}

TEST_P(AuditRead, ListingFiltersPagesAndErrors) {
    const auto entries = chain("a", 5);
    // Tenant "b" has entries only so the assertions below can show that none of them leak into
    // tenant "a" listings.
    chain("b", 2);

    // Argument errors, tenant first.
    EXPECT_EQ(error_text([&] { list(tf(""), std::nullopt, 0); }),
              "audit_invalid_argument|invalid argument: tenant_id is required (AV-51 \xE2\x80\x94 no cross-tenant reads)");
    // Limit must lie in [1, 10000]. Both bounds are checked, and the offending value is echoed in
    // the message.
    for (std::int64_t bad : {0, -1, 10001})
        EXPECT_EQ(error_text([&] { list(tf("a"), std::nullopt, bad); }),
                  "audit_invalid_argument|invalid argument: limit must be in [1, 10000], got " + std::to_string(bad));
    // The version comparison is case-sensitive, so "V1" is refused even with an otherwise valid
    // cursor.
    EXPECT_EQ(error_text([&] { list(tf("a"), AuditCursor{"V1", Instant::now(), entries[0].entry_id}, 1); }),
              "audit_invalid_argument|invalid argument: AuditCursor version V1 unsupported (expected v1)");
    // A cursor id that is no UUID is a position among the ids' texts.
    EXPECT_EQ(list(tf("a"), AuditCursor{"v1", Instant::now(), "not-a-uuid"}, 1).items.size(), 1u);

    // Newest first; stored rows read back equal to what was appended.
    auto all = list(tf("a"), std::nullopt, 10000);
    // Listing is newest first, so items[i] is entries[4 - i]. A whole-entry comparison proves the
    // round trip through the store is lossless.
    ASSERT_EQ(all.items.size(), 5u);
    // Five items under a 10000 limit leave the page unfilled, so no cursor is issued.
    EXPECT_FALSE(all.next_cursor);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(all.items[i], entries[4 - i]) << i;

    // A full page carries a cursor; the last page may be empty.
    auto p1 = list(tf("a"), std::nullopt, 5);
    // A page filled exactly to its limit always gets a cursor, even when nothing remains. The
    // cursor points at the last item returned, the oldest entry, entries[0].
    ASSERT_TRUE(p1.next_cursor);
    EXPECT_EQ(p1.next_cursor->last_id, entries[0].entry_id);
    EXPECT_EQ(p1.next_cursor->last_ts, entries[0].recorded_at);
    auto p2 = list(tf("a"), p1.next_cursor, 5);
    // Following that cursor yields an empty page, and because that page is not full it carries no
    // cursor.
    EXPECT_TRUE(p2.items.empty());
    EXPECT_FALSE(p2.next_cursor);

    // Filters: exact matches and inclusive time bounds.
    AuditFilter f = tf("a");
    f.action_type = "config_change";
    // Sequences 2 and 4 are the only config_change entries.
    EXPECT_EQ(list(f, std::nullopt, 100).items.size(), 2u);
    f.action_type = "";
    // An empty action_type is matched literally rather than treated as "no filter", so nothing is
    // returned.
    EXPECT_TRUE(list(f, std::nullopt, 100).items.empty());
    AuditFilter t = tf("a");
    t.actor_id = actor_->public_key_b64();
    t.subject_kind = "config";
    // Both time bounds are inclusive. Bounds at sequences 2 and 4 return sequences 4, 3 and 2,
    // newest first.
    t.recorded_after = entries[1].recorded_at;
    t.recorded_before = entries[3].recorded_at;
    auto mid = list(t, std::nullopt, 100);
    ASSERT_EQ(mid.items.size(), 3u);
    EXPECT_EQ(mid.items.front().sequence_number, 4);
    EXPECT_EQ(mid.items.back().sequence_number, 2);
    t.subject_id = "s-3";
    EXPECT_EQ(list(t, std::nullopt, 100).items.size(), 1u);
    // With after later than before, the result is simply empty, not an error.
    std::swap(t.recorded_after, t.recorded_before);
    EXPECT_TRUE(list(t, std::nullopt, 100).items.empty());
}

TEST_P(AuditRead, PagingAcrossEqualTimestampsVisitsEachOnce) {
    // With step 0 all four entries share recorded_at, so ordering and paging must fall back to
    // entry_id.
    const auto entries = chain("same", 4, 0);  // one recorded_at for all
    std::set<std::string> seen;
    std::optional<AuditCursor> cursor;
    std::string prev_id;
    // Six iterations exceed the four entries, so any extra or repeated page would be caught. The
    // loop ends on the first empty page.
    for (int i = 0; i < 6; ++i) {
        auto page = list(tf("same"), cursor, 1);
        if (page.items.empty()) break;
        const std::string id = page.items[0].entry_id;
        if (!prev_id.empty()) {
            EXPECT_LT(id, prev_id);  // entry_id descending
        }
        prev_id = id;
        // insert returns false on a repeat, which flags an entry visited twice across pages.
        EXPECT_TRUE(seen.insert(id).second);
        cursor = page.next_cursor;
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST_P(AuditRead, VerifyChainRangesAndSoundChains) {
    // Argument checks for verification: the tenant must be non-empty, from_sequence at least 1,
    // and to_sequence not below from_sequence.
    EXPECT_EQ(error_text([&] { verify("", 0, std::nullopt); }),
              "audit_invalid_argument|invalid argument: tenant_id must be non-empty");
    EXPECT_EQ(error_text([&] { verify("t", 0, std::nullopt); }),
              "audit_invalid_argument|invalid argument: from_sequence must be >= 1");
    EXPECT_EQ(error_text([&] { verify("t", 5, 3); }),
              "audit_invalid_argument|invalid argument: to_sequence (3) < from_sequence (5)");
    const std::string ok = R"("outcome":{"outcome":"ok"}})";
    // A tenant with no entries is not an error. It reports ok with to_sequence 0 and nothing
    // walked.
    EXPECT_EQ(verify("t", 1, std::nullopt),
              R"({"tenant_id":"t","from_sequence":1,"to_sequence":0,"entries_walked":0,)" + ok);
    chain("t", 10);
    // An explicit upper bound is echoed as given (20) even though only 10 entries exist and are
    // walked.
    EXPECT_EQ(verify("t", 1, 20), R"({"tenant_id":"t","from_sequence":1,"to_sequence":20,"entries_walked":10,)" + ok);
    // An open upper bound reports the last stored sequence. Walking from 3 to 10 counts 8 entries.
    EXPECT_EQ(verify("t", 3, std::nullopt),
              R"({"tenant_id":"t","from_sequence":3,"to_sequence":10,"entries_walked":8,)" + ok);
    // A start past the end walks nothing, keeps to_sequence at 10 and still reports ok.
    EXPECT_EQ(verify("t", 12, std::nullopt),
              R"({"tenant_id":"t","from_sequence":12,"to_sequence":10,"entries_walked":0,)" + ok);
    EXPECT_EQ(verify("t", 4, 4), R"({"tenant_id":"t","from_sequence":4,"to_sequence":4,"entries_walked":1,)" + ok);
}

TEST_P(AuditRead, VerifyChainReportsTheFirstBreak) {
    // Formats a result as "ok/walked" or "seq/reason/walked/detail". The walked count includes the
    // entry where the break is found.
    auto outcome = [&](const std::string& tenant, std::int64_t from) {
        auto v = verify_chain(backend_, tenant, from, std::nullopt);
        if (!v.outcome) return "ok/" + std::to_string(v.entries_walked);
        return std::to_string(v.outcome->at_sequence) + "/" + std::string(chain_break_reason_name(v.outcome->reason)) +
               "/" + std::to_string(v.entries_walked) + "/" + v.outcome->detail;
    };
    // Gap: entry 4 deleted.
    chain("gap", 10);
    // The walk from 1 reads sequences 1, 2, 3 and then 5, so the break is at 5 with 4 entries
    // walked.
    exec_both("DELETE FROM TBL WHERE tenant_id = 'gap' AND sequence_number = 4");
    EXPECT_EQ(outcome("gap", 1), "5/sequence_gap/4/expected 4 got 5");
    // Missing genesis: a walk from 1 reports the gap before the first stored
    // entry; a walk from a later number starts at the first stored entry.
    exec_both("DELETE FROM TBL WHERE tenant_id = 'gap' AND sequence_number IN (1, 2)");
    // With 1 and 2 also gone, a walk from 1 meets sequence 3 first and reports the gap there after
    // 1 entry. A walk from 2 instead starts at 3, accepts it, and stops at the 5 gap after 2
    // entries.
    EXPECT_EQ(outcome("gap", 1), "3/sequence_gap/1/expected 1 got 3");
    EXPECT_EQ(outcome("gap", 2), "5/sequence_gap/2/expected 4 got 5");

    // Altered payload: hash mismatch; with the hash recomputed too: signature.
    auto entries = chain("tamper", 8);
    // Editing the payload in place leaves the stored hash stale, so the recomputed hash differs at
    // sequence 6.
    exec("UPDATE rozerivir.audit_log SET payload = '{\"i\":99}' WHERE tenant_id = 'tamper' AND sequence_number = 6",
         "UPDATE rozerivir_audit_log SET payload = '{\"i\":99}' WHERE tenant_id = 'tamper' AND sequence_number = 6");
    EXPECT_EQ(outcome("tamper", 1), "6/entry_hash_mismatch/6/entry_hash at seq 6 does not match canonical-bytes derivation");
    // entries[5] is sequence 6. Its hash is recomputed over the altered payload and written back,
    // so the hash check passes but the signature, made over the old bytes, no longer verifies.
    AuditEntry altered = entries[5];
    altered.payload = json::Value::object({{"i", json::Value::from_i64(99)}});
    auto h = compute_entry_hash(altered);
    const std::string hex = hex_encode(Bytes(h.begin(), h.end()));
    // PostgreSQL takes a '\x' hex bytea literal, while SQLite takes an X'..' blob literal.
    exec("UPDATE rozerivir.audit_log SET entry_hash = '\\x" + hex + "' WHERE tenant_id = 'tamper' AND sequence_number = 6",
         "UPDATE rozerivir_audit_log SET entry_hash = X'" + hex + "' WHERE tenant_id = 'tamper' AND sequence_number = 6");
    // Only the prefix is compared, because the signature library's own error text follows it.
    EXPECT_EQ(outcome("tamper", 1).rfind("6/signature_failure/6/signature failed at seq 6: signature: ", 0), 0u);
    // From 7 on, the first walked entry is not linked to entry 6.
    EXPECT_EQ(outcome("tamper", 7), "ok/2");
    // A 31-byte prefix of the true hash still fails the hash check.
    auto good = chain("short", 3);
    // Drops the last byte of the correct 32-byte hash. The stored value is shorter than the
    // derived hash and fails the comparison.
    const std::string pre31 = hex_encode(Bytes(good[1].entry_hash.begin(), good[1].entry_hash.end() - 1));
    exec("UPDATE rozerivir.audit_log SET entry_hash = '\\x" + pre31 + "' WHERE tenant_id = 'short' AND sequence_number = 2",
         "UPDATE rozerivir_audit_log SET entry_hash = X'" + pre31 + "' WHERE tenant_id = 'short' AND sequence_number = 2");
    EXPECT_EQ(outcome("short", 1), "2/entry_hash_mismatch/2/entry_hash at seq 2 does not match canonical-bytes derivation");
    // Walking from 3 still passes, because the first walked entry is not checked against its
    // predecessor.
    EXPECT_EQ(outcome("short", 3), "ok/1");

    // Bridge genesis: non-zero prev_hash on entry 1.
    AuditEntry bridge;
    bridge.entry_id = Uuid::random_v4().to_string();
    bridge.sequence_number = 1;
    bridge.tenant_id = "bridge";
    bridge.actor_id = actor_->public_key_b64();
    bridge.action_type = "system_event";
    bridge.payload = json::Value::object({});
    // 32 bytes of 0xab, so the genesis entry carries a non-zero link. Subject fields are left at
    // their defaults.
    bridge.prev_hash = Bytes(32, 0xab);
    bridge.recorded_at = Instant::from_unix(1714564800, 0);
    rehash_and_sign(*actor_, bridge);
    append(bridge);
    // The copy keeps tenant, actor, payload and time, and changes only id, sequence and link. It
    // must be rehashed and re-signed.
    AuditEntry second = bridge;
    second.entry_id = Uuid::random_v4().to_string();
    second.sequence_number = 2;
    second.prev_hash = bridge.entry_hash;
    rehash_and_sign(*actor_, second);
    append(second);
    EXPECT_EQ(outcome("bridge", 1), "1/genesis_prev_hash_not_zero/1/genesis entry must have prev_hash = all zeros");
    // The genesis rule applies only when sequence 1 is walked. From 2, the single entry passes.
    EXPECT_EQ(outcome("bridge", 2), "ok/1");

    // Entry 3's prev_hash rewritten: link break at 3.
    auto linked = chain("link", 4);
    // Setting prev_hash to the row's own entry_hash breaks the link to sequence 2. The walk
    // reports this row as a prev_hash mismatch.
    exec_both("UPDATE TBL SET prev_hash = entry_hash WHERE tenant_id = 'link' AND sequence_number = 3");
    EXPECT_EQ(outcome("link", 1), "3/prev_hash_mismatch/3/prev_hash at seq 3 did not match prior entry's entry_hash");
}

// Feeds crafted SELECT rows straight into the SQLite row decoder. Each failure carries the
// audit_backend token and names the column that failed.
TEST(AuditReadRows, SqliteRowDecodeErrorsNameTheColumn) {
    auto backend = store::open_sqlite_store("sqlite::memory:", true);
    store::SqliteGuard g(backend->connection());
    auto run = [&](const std::string& select) {
        auto st = g.prepare(select);
        EXPECT_TRUE(st.step());
        return error_text([&] { sqlite_row_to_audit_entry(st.row()); });
    };
    // The shared middle columns. Each query puts an entry_id before them and varies payload,
    // prev_hash and recorded_at after them.
    const std::string cols =
        " AS entry_id, 1 AS sequence_number, 't' AS tenant_id, 'a' AS actor_id, 'x' AS action_type, 'k' AS "
        "subject_kind, 's' AS subject_id, ";
    // The payload text "{" is not valid JSON.
    EXPECT_EQ(run("SELECT 'e'" + cols + "'{' AS payload, X'00' AS prev_hash, X'00' AS entry_hash, "
                  "'2024-05-01T12:00:00Z' AS recorded_at, 'sig' AS signature")
                  .rfind("audit_backend|backend: payload JSON decode: ", 0),
              0u);
    // The recorded_at text lacks the trailing zone letter, so the datetime parse fails.
    EXPECT_EQ(run("SELECT 'e'" + cols + "'{}' AS payload, X'00' AS prev_hash, X'00' AS entry_hash, "
                  "'2024-05-01T12:00:00' AS recorded_at, 'sig' AS signature")
                  .rfind("audit_backend|backend: datetime parse: ", 0),
              0u);
    // prev_hash is given as text instead of a blob.
    EXPECT_EQ(run("SELECT 'e'" + cols + "'{}' AS payload, 'text' AS prev_hash, X'00' AS entry_hash, "
                  "'2024-05-01 12:00:00' AS recorded_at, 'sig' AS signature")
                  .rfind("audit_backend|backend: decode prev_hash: ", 0),
              0u);
}

// The name generator appends the parameter, so instances read as Both/AuditRead.<test>/sqlite and
// /postgres.
INSTANTIATE_TEST_SUITE_P(Both, AuditRead, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
