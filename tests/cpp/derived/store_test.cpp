/*
 * Tests the derived-record store functions against a fresh PostgreSQL database per fixture test,
 * and against an in-memory SQLite store. Every write first runs hybrid signature verification
 * through the test Directory. A verification rejection comes back as a VerifyRejected result,
 * while store-side refusals throw DerivedError carrying a token and a detail. The PostgreSQL tests
 * cover puts that are idempotent on canonical bytes, filtering, ordering and capping of event
 * reads, a single current calibration bundle, and rows the decoder cannot represent. The SQLite
 * test shows that writes still verify and then refuse, and that reads come back empty.
 */
#include <gtest/gtest.h>

#include "../store/pg_test_support.hpp"
#include "core/events.hpp"
#include "derived/store.hpp"
#include "store/pg.hpp"
#include "test_support.hpp"

namespace orvan::derived {
namespace {

using testing::Directory;
using testing::HybridKey;
using testing::make_bundle;
using testing::make_event;
using testing::text_bytes;

// Two fixed detection ids that differ only in their first digit.
constexpr const char* kId1 = "11111111-2222-4333-8444-555555555555";
constexpr const char* kId2 = "21111111-2222-4333-8444-555555555555";

// One signer shared by every test and built once on first use; each directory registers its keys
// under "k1".
const HybridKey& signer() {
    static const HybridKey k(1);
    return k;
}

// Runs fn and returns the DerivedError it throws; other exceptions propagate. If nothing is
// thrown, the test fails and a placeholder backend error is returned so the caller's checks can
// still run.
template <class F>
DerivedError derived_error(F&& fn) {
    try {
        fn();
    } catch (const DerivedError& e) {
        return e;
    }
    ADD_FAILURE() << "no DerivedError";
    return DerivedError::backend("none");
}

class DerivedPg : public ::testing::Test {
protected:
    // Each test gets its own database and store. backend_ refers to the same store through the
    // generic handle that the derived functions take.
    void SetUp() override {
        ORVAN_REQUIRE_PG();
        db_ = std::make_unique<store::testing::FreshPgDatabase>();
        store_ = store::open_postgres_store(db_->dsn());
        backend_ = store_;
        dir_.rows["k1"] = signer().keys();
    }
    // Runs raw SQL on a pooled connection, for steps that alter the schema or insert rows outside
    // the API.
    void sql(const std::string& text) {
        auto c = store::pg_pool_get(*store_);
        c.batch_execute(text);
    }
    // Parses the first column of the first row as an integer, so it suits single-value queries
    // such as count(*).
    std::int64_t count(const std::string& text) {
        auto c = store::pg_pool_get(*store_);
        return std::stoll(std::string(c.query(text)[0].raw(0)));
    }

    std::unique_ptr<store::testing::FreshPgDatabase> db_;
    std::shared_ptr<store::PgStore> store_;
    store::StoreBackend backend_;
    Directory dir_;
};

TEST_F(DerivedPg, EventPutIsIdempotentOnCanonicalBytesAndConflictsOtherwise) {
    // The nanosecond part 123456789 is used later to show how the store truncates ts.
    const Instant ts = Instant::from_unix(1700000000, 123456789);
    DetectionEvent e = make_event(signer(), "k1", kId1, R"({"e":1})", ts);
    EXPECT_EQ(put_detection_event(backend_, dir_.lookup(), e).kind, PutResult::Kind::Stored);

    // Same canonical bytes, other fields changed: succeeds, row unchanged.
    DetectionEvent replay = e;
    // Only trace_id changes and canonical_bytes stay the same, so the put reports Stored; the
    // later read still sees trace-1, which shows the row was not rewritten.
    replay.trace_id = "trace-other";
    EXPECT_EQ(put_detection_event(backend_, dir_.lookup(), replay).kind, PutResult::Kind::Stored);

    // Same detection_id with different canonical bytes is a conflict; it is thrown, not returned
    // as a result.
    DetectionEvent other = make_event(signer(), "k1", kId1, R"({"e":2})", ts);
    DerivedError err = derived_error([&] { put_detection_event(backend_, dir_.lookup(), other); });
    EXPECT_EQ(err.token(), "derived_conflict");
    EXPECT_EQ(err.detail(), std::string("detection_id ") + kId1 + " already exists with different canonical_bytes");

    auto got = get_detection_events(backend_, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].trace_id, "trace-1");
    EXPECT_EQ(got[0].canonical_bytes, e.canonical_bytes);
    // ts comes back truncated to microseconds: 123456789 ns reads as 123456000.
    EXPECT_EQ(got[0].ts, Instant::from_unix(1700000000, 123456000));
    // Apart from the truncated ts, the stored record encodes exactly like the original.
    EXPECT_EQ(encode_detection_event(got[0]), encode_detection_event([&] {
                  DetectionEvent x = e;
                  x.ts = x.ts.truncate_to_micros();
                  return x;
              }()));
}

TEST_F(DerivedPg, EventPutRefusals) {
    const Instant ts = Instant::from_unix(1700000000);
    // A directory entry that has an Ed25519 key but no ML-DSA-65 key.
    dir_.rows["classical-only"] = verify::DirectoryKeys{signer().keys().pubkey_ed25519_base64, std::nullopt};

    struct Case {
        std::string name;
        std::function<void(DetectionEvent&)> change;
        std::string host_message;
    };
    // Each change is applied after make_event has signed the record, so each case breaks
    // verification in exactly one way.
    const Case refused[] = {
        {"unknown key", [](DetectionEvent& e) { e.signing_key_id = "nobody"; }, "verify_unknown_key"},
        {"no pqc key", [](DetectionEvent& e) { e.signing_key_id = "classical-only"; },
         "verify_hybrid_pqc_fields_mismatch"},
        {"short ed25519", [](DetectionEvent& e) { e.ed25519_sig.pop_back(); }, "verify_hybrid_invalid_length"},
        {"tampered bytes", [](DetectionEvent& e) { e.canonical_bytes.push_back(' '); }, "verify_hybrid_crypto"},
    };
    // The sink captures emitted events while it lives; each of the four rejections in the loop
    // must log one event with this message.
    events::CaptureSink sink;
    for (const auto& c : refused) {
        DetectionEvent e = make_event(signer(), "k1", kId1, "{}", ts);
        c.change(e);
        PutResult r = put_detection_event(backend_, dir_.lookup(), e);
        EXPECT_EQ(r.kind, PutResult::Kind::VerifyRejected) << c.name;
        EXPECT_EQ(r.host_message(), c.host_message) << c.name;
    }
    auto ev = sink.with_message("put_detection_event: hybrid verify rejected");
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].field("kind"), "verify_hybrid_crypto");
    EXPECT_NE(ev[0].field("error")->find("verify_unknown_key"), std::string::npos);

    // Verified, refused by the store.
    DetectionEvent short_body = make_event(signer(), "k1", kId1, "{}", ts);
    // make_event signs only canonical_bytes, so a shortened body_sha256 still verifies; the
    // store's own length check then refuses it and reports the byte count.
    short_body.body_sha256.pop_back();
    DerivedError err = derived_error([&] { put_detection_event(backend_, dir_.lookup(), short_body); });
    EXPECT_EQ(err.token(), "derived_invalid_argument");
    EXPECT_EQ(err.detail(), "body_sha256 must be 32 bytes (got 31)");

    // Empty canonical bytes still sign and verify, but the insert itself fails and is reported as
    // derived_backend with an insert-context prefix. The count then shows that no case above left
    // a row.
    DetectionEvent empty = make_event(signer(), "k1", kId1, "", ts);
    err = derived_error([&] { put_detection_event(backend_, dir_.lookup(), empty); });
    EXPECT_EQ(err.token(), "derived_backend");
    EXPECT_EQ(err.detail().rfind("insert detection_events: ", 0), 0u) << err.detail();
    EXPECT_EQ(count("SELECT count(*) FROM rozerivir_derived.detection_events"), 0);
}

TEST_F(DerivedPg, EventQueryFiltersOrdersAndCaps) {
    const Instant t0 = Instant::from_unix(1700000000);
    put_detection_event(backend_, dir_.lookup(), make_event(signer(), "k1", kId1, "a", t0));
    DetectionEvent b = make_event(signer(), "k1", kId2, "b", *t0.plus_seconds(10));
    b.detector = "other";
    put_detection_event(backend_, dir_.lookup(), b);

    EventFilter f;
    f.since = t0;
    // since is inclusive: t0 matches the row stored at t0, while t0 plus 1000 ns leaves only b.
    EXPECT_EQ(get_detection_events(backend_, f).size(), 2u);  // inclusive
    f.since = *t0.plus_nanos(1000);
    EXPECT_EQ(get_detection_events(backend_, f).size(), 1u);
    f = {};
    // Both events carry trace-1, so it is the detector filter that narrows the result to b; the
    // filters combine.
    f.trace_id = "trace-1";
    f.detector = "other";
    auto only_b = get_detection_events(backend_, f);
    ASSERT_EQ(only_b.size(), 1u);
    EXPECT_EQ(only_b[0].detection_id.to_string(), kId2);
    f.trace_id = "trace-2";
    EXPECT_TRUE(get_detection_events(backend_, f).empty());

    // 1000 more rows, all older than both: the newest 1000 come back.
    sql("INSERT INTO rozerivir_derived.detection_events SELECT gen_random_uuid(), trace_id, body_sha256, detector, "
        "severity, cohort_cell, conformity_variant, conformity_payload, zive_core_version, "
        "vorlith_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, "
        "ts - make_interval(secs => g) FROM rozerivir_derived.detection_events, generate_series(1, 500) g");
    // At most 1000 rows come back, newest ts first, so b at t0 plus 10 s leads and the timestamps
    // never increase down the list.
    auto all = get_detection_events(backend_, {});
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all[0].detection_id.to_string(), kId2);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].ts, all[i].ts);
}

TEST_F(DerivedPg, RowsTheEnumerationsOrTypesCannotHold) {
    put_detection_event(backend_, dir_.lookup(), make_event(signer(), "k1", kId1, "a", Instant::from_unix(1)));
    // Dropping the check constraint lets a capitalized severity into the table, and reading it
    // fails with derived_backend naming the stored value.
    sql("ALTER TABLE rozerivir_derived.detection_events DROP CONSTRAINT detection_events_severity_known;"
        "UPDATE rozerivir_derived.detection_events SET severity = 'Info'");
    DerivedError err = derived_error([&] { get_detection_events(backend_, {}); });
    EXPECT_EQ(err.token(), "derived_backend");
    EXPECT_EQ(err.detail(), "unknown severity in DB: Info");

    put_calibration_bundle(backend_, dir_.lookup(), make_bundle(signer(), "k1", 1, true, "b1"));
    // After the column is widened to BIGINT, reading column 5 fails in the row reader with a
    // runtime_error, not with a DomainError.
    sql("ALTER TABLE rozerivir_derived.calibration_bundles ALTER COLUMN sample_size_gate TYPE BIGINT");
    try {
        get_current_calibration_bundle(backend_);
        ADD_FAILURE();
    } catch (const DomainError&) {
        ADD_FAILURE() << "a column fault is not a domain error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("error retrieving column 5: ", 0), 0u) << e.what();
    }
}

TEST_F(DerivedPg, BundlesKeepOneCurrent) {
    auto put = [&](const CalibrationBundle& b) { return put_calibration_bundle(backend_, dir_.lookup(), b); };
    // Returns the version of the bundle marked current, or nullopt when there is none.
    auto current_version = [&]() -> std::optional<int> {
        auto c = get_current_calibration_bundle(backend_);
        return c ? std::optional<int>(c->vorlith_calibration_version) : std::nullopt;
    };
    EXPECT_FALSE(current_version());

    const CalibrationBundle b1 = make_bundle(signer(), "k1", 1, true, "b1");
    EXPECT_EQ(put(b1).kind, PutResult::Kind::Stored);
    EXPECT_EQ(current_version(), 1);
    auto read = get_calibration_bundle_by_version(backend_, 1);
    ASSERT_TRUE(read);
    EXPECT_EQ(encode_calibration_bundle(*read), encode_calibration_bundle(b1));

    // A new current bundle clears is_current on the previous one.
    put(make_bundle(signer(), "k1", 2, true, "b2"));
    EXPECT_EQ(current_version(), 2);
    EXPECT_FALSE(get_calibration_bundle_by_version(backend_, 1)->is_current);

    // A non-current put leaves the current marker where it is.
    put(make_bundle(signer(), "k1", 3, false, "b3"));
    EXPECT_EQ(current_version(), 2);

    // Other evidence under version 2, claiming current: refused, nothing moves.
    DerivedError err = derived_error([&] { put(make_bundle(signer(), "k1", 2, true, "b2-other")); });
    EXPECT_EQ(err.token(), "derived_conflict");
    EXPECT_EQ(err.detail(), "vorlith_calibration_version 2 already exists with different canonical_bytes");
    EXPECT_EQ(current_version(), 2);

    // A repeat of the current bundle leaves it current; a repeat of an old
    // one does not make it current again.
    EXPECT_EQ(put(make_bundle(signer(), "k1", 2, true, "b2")).kind, PutResult::Kind::Stored);
    EXPECT_EQ(current_version(), 2);
    EXPECT_EQ(put(make_bundle(signer(), "k1", 1, true, "b1")).kind, PutResult::Kind::Stored);
    EXPECT_EQ(current_version(), 2);

    // Verified but refused by the table's checks.
    CalibrationBundle zero_gate = make_bundle(signer(), "k1", 4, true, "b4");
    zero_gate.sample_size_gate = 0;
    err = derived_error([&] { put(zero_gate); });
    EXPECT_EQ(err.token(), "derived_backend");
    EXPECT_EQ(err.detail().rfind("insert calibration_bundles: ", 0), 0u);
    EXPECT_EQ(current_version(), 2);

    CalibrationBundle short_pq = make_bundle(signer(), "k1", 5, false, "b5");
    // An unknown signing key is rejected at verification, before any store check runs.
    short_pq.signing_key_id = "nobody";
    EXPECT_EQ(put(short_pq).host_message(), "verify_unknown_key");

    // Missing versions, including a negative one and the int32 maximum, give an empty result
    // rather than an exception.
    EXPECT_FALSE(get_calibration_bundle_by_version(backend_, -1));
    EXPECT_FALSE(get_calibration_bundle_by_version(backend_, 2147483647));
}

TEST(DerivedSqlite, WritesVerifyThenRefuseAndReadsAreEmpty) {
    store::StoreBackend backend = store::open_sqlite_store("sqlite::memory:", true);
    Directory dir;
    dir.rows["k1"] = signer().keys();

    DetectionEvent e = make_event(signer(), "k1", kId1, "{}", Instant::from_unix(5));
    // With a valid signature, the SQLite backend refuses with derived_not_implemented, and
    // display() puts "not implemented: " before the detail.
    DerivedError err = derived_error([&] { put_detection_event(backend, dir.lookup(), e); });
    EXPECT_EQ(err.token(), "derived_not_implemented");
    EXPECT_EQ(err.display(),
              "not implemented: put_detection_event (sqlite backend; use postgres for federation evidence)");
    err = derived_error(
        [&] { put_calibration_bundle(backend, dir.lookup(), make_bundle(signer(), "k1", 1, true, "b")); });
    EXPECT_EQ(err.detail(), "put_calibration_bundle (sqlite backend; use postgres for federation evidence)");

    // With an unknown key, verification rejects the record first, so the result is VerifyRejected
    // instead of the not-implemented error.
    e.signing_key_id = "nobody";
    EXPECT_EQ(put_detection_event(backend, dir.lookup(), e).host_message(), "verify_unknown_key");

    EXPECT_TRUE(get_detection_events(backend, {}).empty());
    EXPECT_FALSE(get_current_calibration_bundle(backend));
    EXPECT_FALSE(get_calibration_bundle_by_version(backend, 1));
}

}  // namespace
}  // namespace orvan::derived
