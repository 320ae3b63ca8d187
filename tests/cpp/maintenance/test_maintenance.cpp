// Maintenance: report forms, the prune argument, and vacuum/archive/maintain
// against migrated stores on both backends.
#include <gtest/gtest.h>

#include <atomic>

#include "../keytrust/backend_fixture.hpp"
#include "maintenance/maintenance.hpp"

using namespace orvan;
using namespace orvan::maintenance;

namespace {

template <class T>
std::string to_json(const T& v) {
    // Serialises a report with the library's to_json so tests compare exact JSON text.
    return json::to_json(v);
}

// Adds the names of the tables archive_expired prunes, plus row builders that take times as signed
// second offsets from now, passed to time_expr.
class Maintenance : public orvan::testing::BackendTest {
protected:
    std::string telemetry() const { return table("rozoravidu", "telemetry_metrics", "rozoravidu_telemetry_metrics"); }
    std::string access_log() const { return table("rozerivir_secrets", "access_log", "rozerivir_secrets_access_log"); }
    std::string incidents() const { return table("rozerivir", "incident_records", "rozerivir_incident_records"); }

    // A static counter shared by all tests in the run gives each call a distinct UUID-shaped
    // literal, already quoted for splicing into SQL.
    std::string id() const {
        static std::atomic<int> n{0};
        char buf[40];
        // %012d zero-pads the counter to the twelve digits of the last UUID group, so 7 becomes
        // 000000000007.
        std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++n);
        return std::string("'") + buf + "'";
    }
    void telemetry_row(long long observed, long long expires) const {
        // observed_at and expires_at are set independently, so a row can be old yet unexpired, or
        // recent yet expired.
        exec("INSERT INTO " + telemetry() + " (metric_id, metric_name, tenant_id, value, observed_at, expires_at) " +
             "VALUES (" + id() + ", 'm', 't', 1, " + time_expr(observed) + ", " + time_expr(expires) + ")");
    }
    void access_row(long long created) const {
        // The success flag is written as TRUE on PostgreSQL and 1 on SQLite.
        exec("INSERT INTO " + access_log() + " (accessor, operation, success, created_at) VALUES ('a', 'store', " +
             (pg() ? "TRUE" : "1") + ", " + time_expr(created) + ")");
    }
    void incident_row(const std::string& state, long long last_seen) const {
        // first_seen_at and last_seen_at get the same offset, and state decides whether the
        // incident can be archived at all.
        exec("INSERT INTO " + incidents() +
             " (incident_id, tenant_id, severity, category, title, state, first_seen_at, last_seen_at, "
             "persist_row_hash) VALUES (" +
             id() + ", 't', 'info', 'c', 'x', '" + state + "', " + time_expr(last_seen) + ", " +
             time_expr(last_seen) + ", 'h')");
    }
    void detection_on(const std::string& key) const {
        // The detection row's subject_key_id points at the key, giving it a reference that
        // archiving must respect.
        exec("INSERT INTO " + table("rozerivir", "edge_detection_events") +
             " (detection_id, subject_key_id, detector, severity) VALUES (" + id() + ", '" + key +
             "', 'd', 'info')");
    }
    // True only when exactly one row has that key id.
    bool key_exists(const std::string& key) const { return count(keys_table(), "key_id = '" + key + "'") == 1; }
};

// Seconds in a day.
constexpr long long kDay = 86400;

}  // namespace

TEST(MaintenanceReports, JsonForms) {
    // Fields serialise in declaration order: dialect, then elapsed_ms.
    VacuumReport v{"sqlite", 37};
    EXPECT_EQ(to_json(v), R"({"dialect":"sqlite","elapsed_ms":37})");
    ArchiveReport a;
    // per_module keeps insertion order rather than alphabetical order, and a zero count is still
    // written.
    a.per_module = {{"telemetry", 12}, {"secrets_access_log", 0}, {"incidents", 2}, {"federation_keys_expired", 1}};
    a.total_removed = 15;
    EXPECT_EQ(to_json(a), R"({"per_module":{"telemetry":12,"secrets_access_log":0,"incidents":2,)"
                          R"("federation_keys_expired":1},"total_removed":15})");
    // A default PruneReport has zero removals and a null anchor.
    EXPECT_EQ(to_json(PruneReport{}), R"({"entries_removed":0,"new_anchor_id":null})");
    MaintenanceReport m{v, a, "2025-01-01T00:00:00.5Z", 40};
    // started_at is held as text, so the expected JSON shows exactly the text set here.
    m.started_at = "2025-01-01T00:00:00.500Z";
    // The nested archive object must be identical to its standalone form.
    EXPECT_EQ(to_json(m), R"({"vacuum":{"dialect":"sqlite","elapsed_ms":37},"archive":)" + to_json(a) +
                              R"(,"started_at":"2025-01-01T00:00:00.500Z","elapsed_ms":40})");
}

TEST(MaintenanceReports, ElapsedMillisecondsSaturate) {
    using namespace std::chrono;
    // Starting one hour past the clock's epoch lets the test step backwards without going below
    // it.
    const auto t0 = steady_clock::time_point{} + hours(1);
    // 2999 microseconds truncates to 2 milliseconds; it is not rounded to 3.
    EXPECT_EQ(elapsed_ms_between(t0, t0 + microseconds(2999)), 2u);
    // An end before the start saturates at 0 instead of wrapping.
    EXPECT_EQ(elapsed_ms_between(t0, t0 - milliseconds(5)), 0u);
    // 4294967295 is the largest 32-bit unsigned count and is returned exactly.
    EXPECT_EQ(elapsed_ms_between(t0, t0 + milliseconds(4294967295LL)), 4294967295u);
    // 400 days is 34,560,000,000 milliseconds, past the 32-bit range, so the result saturates at
    // the maximum.
    EXPECT_EQ(elapsed_ms_between(t0, t0 + hours(24 * 400)), 4294967295u);
}

TEST(MaintenancePrune, BeforeArgument) {
    // Midnight at +02:00 is 22:00 UTC on the previous day, and the result is written with Z.
    EXPECT_EQ(parse_prune_before("2025-01-01T00:00:00+02:00").to_rfc3339(), "2024-12-31T22:00:00Z");
    // A relative word, a date alone, a time without an offset and an empty string are all refused.
    for (const char* bad : {"yesterday", "2025-01-01", "2025-01-01T00:00:00", ""}) {
        try {
            parse_prune_before(bad);
            ADD_FAILURE() << bad;
        } catch (const PruneArgumentError& e) {
            // Each refusal carries the same prefix naming the operation and the argument.
            EXPECT_EQ(std::string(e.what()).rfind("maintenance_prune_audit_chain: `before` must be RFC 3339: ", 0), 0u)
                << e.what();
        }
    }
}

TEST_P(Maintenance, VacuumAndPrune) {
    // The dialect names the backend that ran the vacuum.
    const VacuumReport v = vacuum(backend());
    EXPECT_EQ(v.dialect, pg() ? "postgres" : "sqlite");
    insert_key("k");
    // With an empty first argument and a cutoff of now, the prune removes nothing and reports no
    // new anchor.
    EXPECT_EQ(to_json(prune_audit_chain(backend(), "", Instant::now())), R"({"entries_removed":0,"new_anchor_id":null})");
    // Pruning leaves directory keys alone.
    EXPECT_TRUE(key_exists("k"));
}

TEST_P(Maintenance, ArchiveDefaultCutoffs) {
    telemetry_row(-2 * kDay, -kDay);       // expired by its own expires_at
    telemetry_row(-2 * kDay, kDay);        // old but not expired: kept
    // By default the access log is cut at 30 days: the row 31 days old goes, and the one 29 days
    // old stays.
    access_row(-31 * kDay);
    access_row(-29 * kDay);
    // By default closed incidents are cut at 90 days: the one 91 days old goes, and the one 89
    // days old stays.
    incident_row("closed", -91 * kDay);
    incident_row("closed", -89 * kDay);
    incident_row("open", -365 * kDay);     // never deleted while not closed
    // Keys are aged by this second argument: 181 days goes, 10 days stays, and a key inserted
    // without a time is kept.
    insert_key("old", -181 * kDay);
    insert_key("recent", -10 * kDay);
    insert_key("forever");

    // Each module reports one removal, four in total.
    const ArchiveReport r = archive_expired(backend(), ArchiveWindow::substrate_default());
    EXPECT_EQ(to_json(r), R"({"per_module":{"telemetry":1,"secrets_access_log":1,"incidents":1,)"
                          R"("federation_keys_expired":1},"total_removed":4})");
    EXPECT_EQ(count(telemetry()), 1);
    EXPECT_EQ(count(access_log()), 1);
    EXPECT_EQ(count(incidents()), 2);
    EXPECT_FALSE(key_exists("old"));
    EXPECT_TRUE(key_exists("recent") && key_exists("forever"));

    // A second run removes nothing but still reports all four modules, each with a zero count.
    const ArchiveReport again = archive_expired(backend(), ArchiveWindow::substrate_default());
    EXPECT_EQ(again.total_removed, 0u);
    EXPECT_EQ(again.per_module.size(), 4u);
}

TEST_P(Maintenance, ArchiveCustomWindow) {
    telemetry_row(-60, -30);              // expired, but observed within the hour: kept
    telemetry_row(-2 * 3600, kDay);       // not expired, but observed before the hour
    // With a one-hour window the access log is cut by creation time: two hours goes, 60 seconds
    // stays.
    access_row(-2 * 3600);
    access_row(-60);
    incident_row("closed", -2 * 3600);
    // Only the closed state is archived; a resolved incident of the same age stays.
    incident_row("resolved", -2 * 3600);
    // Keys follow the same one-hour window: two hours goes, one minute stays.
    insert_key("hour-ago", -2 * 3600);
    insert_key("minute-ago", -60);

    // In a custom window, telemetry is cut by observed time alone. The row observed two hours ago
    // goes even though it has not expired, and the expired one observed a minute ago stays.
    ArchiveReport r = archive_expired(backend(), ArchiveWindow::custom(3600));
    EXPECT_EQ(r.count("telemetry"), 1u);
    EXPECT_EQ(r.count("secrets_access_log"), 1u);
    EXPECT_EQ(r.count("incidents"), 1u);
    EXPECT_EQ(r.count("federation_keys_expired"), 1u);
    EXPECT_TRUE(key_exists("minute-ago"));

    // Zero seconds: everything observed, created, last seen or valid before now.
    r = archive_expired(backend(), ArchiveWindow::custom(0));
    // A zero window removes the remaining telemetry, the access row and the minute-old key. The
    // resolved incident is never archived, so incidents count 0.
    EXPECT_EQ(to_json(r), R"({"per_module":{"telemetry":1,"secrets_access_log":1,"incidents":0,)"
                          R"("federation_keys_expired":1},"total_removed":3})");
    // Both tables are now empty.
    EXPECT_EQ(count(telemetry()) + count(access_log()), 0);
}

// An expired key that other rows still reference is kept, so the run (and
// every later `maintain`) does not fail on it; unreferenced expired keys,
// including one that names itself as its scrubber, still go.
TEST_P(Maintenance, ReferencedExpiredKeyDoesNotBlockLaterRuns) {
    insert_key("referenced", -200 * kDay);
    detection_on("referenced");
    insert_key("scrubber", -200 * kDay);
    // The third argument names scrubber as this key's scrubber, a reference from one key row to
    // another.
    insert_key("scrubbed-by-other", -200 * kDay, "scrubber");
    insert_key("lonely", -200 * kDay);
    access_row(-31 * kDay);

    // One maintain run vacuums and then archives with the default cutoffs.
    const MaintenanceReport first = maintain(backend());
    // lonely and scrubbed-by-other go. referenced is held by the detection row, and scrubber by
    // scrubbed-by-other, whose reference still stood when this run checked.
    EXPECT_EQ(first.archive.count("federation_keys_expired"), 2u);
    EXPECT_EQ(first.archive.count("secrets_access_log"), 1u);
    EXPECT_TRUE(key_exists("referenced"));
    EXPECT_TRUE(key_exists("scrubber")) << "still named by a row that went in the same run";
    EXPECT_FALSE(key_exists("lonely") || key_exists("scrubbed-by-other"));

    // On the next run nothing names scrubber any more, so it goes; referenced is still held.
    const MaintenanceReport second = maintain(backend());
    EXPECT_EQ(second.archive.count("federation_keys_expired"), 1u) << "the scrubber is free now";
    EXPECT_TRUE(key_exists("referenced"));
    // A third run has nothing left to remove and completes without error.
    EXPECT_EQ(maintain(backend()).archive.total_removed, 0u);
}

TEST_P(Maintenance, MaintainReport) {
    const MaintenanceReport m = maintain(backend());
    EXPECT_EQ(m.vacuum.dialect, pg() ? "postgres" : "sqlite");
    // The whole run's time includes the vacuum's time.
    EXPECT_GE(m.elapsed_ms, m.vacuum.elapsed_ms);
    // started_at is UTC with a Z suffix and parses as RFC 3339.
    EXPECT_EQ(m.started_at.back(), 'Z');
    EXPECT_TRUE(parse_rfc3339(m.started_at).ok());
    const std::string text = to_json(m);
    // The report serialises with vacuum first.
    EXPECT_EQ(text.rfind(R"({"vacuum":{"dialect":")", 0), 0u) << text;
    EXPECT_NE(text.find(R"("archive":{"per_module":{)"), std::string::npos);
}

TEST_P(Maintenance, FailureStopsTheRunAndKeepsEarlierDeletes) {
    // This access row is old enough to be archived before the incidents step runs.
    access_row(-31 * kDay);
    // Dropping the incidents table makes the incidents delete fail inside maintain.
    exec("DROP TABLE " + incidents());
    try {
        maintain(backend());
        FAIL() << "expected a failure";
    } catch (const MaintenanceError& e) {
        // The failure maps to the maintenance_backend token and is classed as transient.
        EXPECT_EQ(e.token(), "maintenance_backend");
        EXPECT_EQ(e.exception_class(), ExcClass::Transient);
        // The display text names the module's delete and then gives the engine's own message,
        // which differs by backend.
        const std::string want = pg() ? "backend: DELETE incidents: relation \"rozerivir.incident_records\" does not exist"
                                      : "backend: DELETE incidents: no such table: rozerivir_incident_records";
        EXPECT_EQ(e.display(), want);
    }
    // The access log delete that ran before the failure is kept, not rolled back.
    EXPECT_EQ(count(access_log()), 0);
}

// Every foreign key that names a directory key row is one the archive
// statement checks before deleting a key.
TEST_P(Maintenance, KeyReferencesCoverTheSchema) {
    std::vector<std::pair<std::string, std::string>> found;
    // On PostgreSQL the catalog lists each foreign key that targets the federation_keys table,
    // with its referencing column.
    if (pg()) {
        auto r = store::pg_pool_get(pg_store())
                     .query("SELECT c.conrelid::regclass::text, a.attname FROM pg_constraint c "
                            "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = ANY(c.conkey) "
                            "WHERE c.contype = 'f' AND c.confrelid = 'rozerivir.federation_keys'::regclass");
        for (auto row : r) {
            std::string t(row.raw(0));
            // regclass text may carry a schema prefix; it is cut off so names compare with the
            // kKeyReferences entries.
            if (auto dot = t.find('.'); dot != std::string::npos) t = t.substr(dot + 1);
            found.emplace_back(t, std::string(row.raw(1)));
        }
    } else {
        auto guard = sqlite_store().lock();
        auto st = guard.prepare(
            "SELECT m.name, f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
            "WHERE m.type = 'table' AND f.\"table\" = 'federation_keys'");
        while (st.step()) found.emplace_back(st.row().get<std::string>(0), st.row().get<std::string>(1));
    }
    // A floor on the count catches a catalog query that silently finds nothing.
    EXPECT_GE(found.size(), 10u);
    for (const auto& [t, c] : found) {
        bool listed = false;
        // Each reference found in the schema must appear in kKeyReferences; entries there that the
        // schema lacks are not checked.
        for (const auto& ref : kKeyReferences) listed |= (ref.table == t && ref.column == c);
        EXPECT_TRUE(listed) << t << "." << c;
    }
}

// Runs every Maintenance test once per backend.
ORVAN_BOTH_BACKENDS(Maintenance);
