// Telemetry store operations on both backends: recording, listing,
// consolidation with its lock, and the roll-up into graph summary nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "../store/pg_test_support.hpp"
#include "core/events.hpp"
#include "telemetry/telemetry.hpp"

using namespace orvan;
using namespace orvan::telemetry;

namespace {

// The backend each parameterised test runs on.
enum class Kind { Sqlite, Pg };

// Builds a version-4 UUID text with n zero-padded into the last group; id_n(7) ends in
// 000000000007. The fixed width makes text order follow n.
std::string id_n(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// Observation builder. An empty id lets the store generate one, and the default labels are JSON
// null.
MetricObservation obs(std::string name, std::string tenant, double value, std::string at,
                      std::optional<std::string> id = std::nullopt, json::Value labels = {}) {
    MetricObservation o;
    o.metric_id = std::move(id);
    o.metric_name = std::move(name);
    o.tenant_id = std::move(tenant);
    o.value = value;
    o.labels = std::move(labels);
    o.observed_at = *parse_rfc3339(at);
    return o;
}

// A consolidation request for tenant t1, locked by w1.
ConsolidationRequest request(std::string start, std::string end,
                             ConsolidationLevel level = ConsolidationLevel::Basic) {
    return ConsolidationRequest{"t1", *parse_rfc3339(start), *parse_rfc3339(end), "w1", level};
}

// Sets the labels cap for one scope and unsets it on exit.
struct EnvGuardCap {
    explicit EnvGuardCap(const char* v) { setenv(kLabelsCapVar, v, 1); }
    ~EnvGuardCap() { unsetenv(kLabelsCapVar); }
};

MetricFilter tf(std::string tenant) {
    MetricFilter f;
    f.tenant_id = std::move(tenant);
    return f;
}

// Runs fn and returns "<token> <detail>" of the TelemetryError it throws, or "(no error)".
std::string error_of(auto fn) {
    try {
        fn();
    } catch (const TelemetryError& e) {
        return std::string(e.token()) + " " + e.detail();
    }
    return "(no error)";
}

// Each test runs once on in-memory SQLite and once on a fresh PostgreSQL database, the latter
// behind ORVAN_REQUIRE_PG.
class TelemetryStore : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::Pg) {
            ORVAN_REQUIRE_PG();
            db_.emplace();
            // The store connects to the DSN of the database just created in db_.
            backend_ = store::open_postgres_store(db_->dsn());
        } else {
            backend_ = store::open_sqlite_store("sqlite::memory:", true);
        }
    }
    bool pg() const { return GetParam() == Kind::Pg; }

    // First column of the first row as text ("" when there is no row).
    std::string scalar(const std::string& pg_sql, const std::string& sqlite_sql) {
        // Index 0 of the backend variant is the PostgreSQL store and index 1 is SQLite.
        if (pg()) {
            auto client = std::get<0>(backend_)->pool->get();
            auto r = client.query(pg_sql);
            // PostgreSQL values are read as raw text, and NULL becomes "".
            return r.empty() || r[0].is_null(0) ? "" : std::string(r[0].raw(0));
        }
        auto guard = std::get<1>(backend_)->lock();
        auto st = guard.prepare(sqlite_sql);
        if (!st.step() || st.row().is_null(0)) return "";
        auto type = st.row().type_at(0);
        // SQLite integers become decimal text, so counts compare alike on both backends; other
        // types are read as text.
        if (type == store::SqliteType::Integer) return std::to_string(st.row().get<std::int64_t>(0));
        return st.row().get<std::string>(0);
    }
    // Runs one statement on both backends, with schema-qualified names rewritten for SQLite.
    std::string scalar(const std::string& table_sql) {
        return scalar(table_sql, rewrite(table_sql));
    }
    // "rozoravidu.x" -> "rozoravidu_x".
    static std::string rewrite(std::string sql) {
        // "rozoravidu." is 11 characters, so p + 10 is its dot: "rozoravidu.nodes" becomes
        // "rozoravidu_nodes". Each pass removes one match, so the loop ends.
        for (std::size_t p; (p = sql.find("rozoravidu.")) != std::string::npos;) sql[p + 10] = '_';
        return sql;
    }
    std::string count_raw() { return scalar("SELECT COUNT(*) FROM rozoravidu.telemetry_metrics"); }

    // The page in its JSON form, for whole-text comparison.
    std::string list_text(const MetricFilter& f, const std::optional<MetricCursor>& c, std::int64_t limit) {
        return json::to_json(list_metrics(backend_, f, c, limit));
    }

    // It is declared before backend_, so the database is destroyed after the store.
    std::optional<store::testing::FreshPgDatabase> db_;
    store::StoreBackend backend_;
};

}  // namespace

// Items are listed newest first: id 1 at 10:00:00.5 comes before id 2 at 10:00:00. The tenant
// filter leaves out t2's row.
TEST_P(TelemetryStore, RecordAndListRoundTrip) {
    auto a = obs("cpu", "t1", 1.5, "2024-01-15T10:00:00.5Z", id_n(1),
                 json::parse(R"({"b": 1, "a": "x"})"));
    auto b = obs("cpu", "t1", 2, "2024-01-15T10:00:00Z", id_n(2));
    // Listing does not filter on expiry.
    b.expires_at = *parse_rfc3339("2020-01-01T00:00:00Z");  // already expired: still listed
    record_metric(backend_, a);
    record_metric(backend_, b);
    record_metric(backend_, obs("cpu", "t2", 9, "2024-01-15T10:00:01Z"));

    MetricFilter f = tf("t1");
    // Labels come back with sorted keys, and id 1's default expiry is observed_at plus one day.
    EXPECT_EQ(list_text(f, std::nullopt, 10),
              R"({"items":[{"metric_id":")" + id_n(1) +
                  R"(","metric_name":"cpu","tenant_id":"t1","value":1.5,"labels":{"a":"x","b":1},"observed_at":"2024-01-15T10:00:00.500Z","expires_at":"2024-01-16T10:00:00.500Z"},)"
                  R"({"metric_id":")" + id_n(2) +
                  R"(","metric_name":"cpu","tenant_id":"t1","value":2.0,"labels":null,"observed_at":"2024-01-15T10:00:00Z","expires_at":"2020-01-01T00:00:00Z"}]})");
    if (!pg()) {
        // SQLite stores times as text with six fractional digits and Z, and labels as compact
        // JSON.
        EXPECT_EQ(scalar("", "SELECT observed_at || ' ' || expires_at || ' ' || labels FROM "
                             "rozoravidu_telemetry_metrics WHERE metric_id = '" + id_n(1) + "'"),
                  R"(2024-01-15T10:00:00.500000Z 2024-01-16T10:00:00.500000Z {"a":"x","b":1})");
        // JSON-null labels are stored as the text "null", not as SQL NULL.
        EXPECT_EQ(scalar("", "SELECT labels FROM rozoravidu_telemetry_metrics WHERE metric_id = '" + id_n(2) + "'"),
                  "null");
    }
}

TEST_P(TelemetryStore, RecordChecksAndIdentity) {
    EXPECT_EQ(error_of([&] { record_metric(backend_, obs("cpu", "", 1, "2024-01-15T10:00:00Z")); }),
              "telemetry_invalid_argument tenant_id required");
    EXPECT_EQ(error_of([&] { record_metric(backend_, obs("", "t1", 1, "2024-01-15T10:00:00Z")); }),
              "telemetry_invalid_argument metric_name required");
    const std::string not_uuid = error_of([&] { record_metric(backend_, obs("cpu", "t1", 1, "2024-01-15T10:00:00Z", "abc")); });
    // An id that is not a UUID fails as an argument error with a parse message.
    EXPECT_EQ(not_uuid.rfind("telemetry_invalid_argument metric_id parse: ", 0), 0u) << not_uuid;
    // A generated id is a lower-case version-4 UUID.
    record_metric(backend_, obs("gen", "t1", 1, "2024-01-15T10:00:00Z"));
    const std::string gen = scalar("SELECT metric_id::text FROM rozoravidu.telemetry_metrics WHERE metric_name = 'gen'",
                                   "SELECT metric_id FROM rozoravidu_telemetry_metrics WHERE metric_name = 'gen'");
    EXPECT_EQ(gen.size(), 36u);
    // Position 14 of a 36-character UUID is its version digit.
    EXPECT_EQ(gen[14], '4');
}

TEST_P(TelemetryStore, BatchIsAllOrNothing) {
    // An empty batch records nothing and returns 0.
    EXPECT_EQ(record_metrics_batch(backend_, {}), 0u);
    std::vector<MetricObservation> bad{obs("a", "t1", 1, "2024-01-15T10:00:00Z"),
                                       obs("b", "t1", 1, "2024-01-15T10:00:00Z"),
                                       obs("c", "", 1, "2024-01-15T10:00:00Z")};
    // The third observation's empty tenant fails the whole batch.
    EXPECT_EQ(error_of([&] { record_metrics_batch(backend_, bad); }), "telemetry_invalid_argument tenant_id required");

    // Check order: a batch checks tenant and name of every observation (the
    // PostgreSQL batch labels first) before it parses any metric_id; a single
    // observation is checked tenant first.
    {
        // A cap of 2 bytes is smaller than "[1]", so this observation breaks two rules, and the
        // one reported shows each backend's check order.
        EnvGuardCap cap("2");
        std::vector<MetricObservation> both{obs("a", "", 1, "2024-01-15T10:00:00Z", std::nullopt, json::parse("[1]"))};
        EXPECT_EQ(error_of([&] { record_metrics_batch(backend_, both); }),
                  pg() ? "telemetry_invalid_argument labels too large: 3 bytes exceeds cap of 2"
                       : "telemetry_invalid_argument tenant_id required");
        // A single record reports the tenant first on both backends.
        EXPECT_EQ(error_of([&] { record_metric(backend_, both[0]); }), "telemetry_invalid_argument tenant_id required");
    }
    std::vector<MetricObservation> id_then_name{obs("a", "t1", 1, "2024-01-15T10:00:00Z", "not-a-uuid"),
                                                obs("", "t1", 1, "2024-01-15T10:00:00Z")};
    // The bad id in the first observation goes unreported, because every name is checked before
    // any id is parsed.
    EXPECT_EQ(error_of([&] { record_metrics_batch(backend_, id_then_name); }),
              "telemetry_invalid_argument metric_name required");

    // Both observations carry id 7, so the second insert fails in the backend.
    std::vector<MetricObservation> dup{obs("a", "t1", 1, "2024-01-15T10:00:00Z", id_n(7)),
                                       obs("b", "t1", 1, "2024-01-15T10:00:00Z", id_n(7))};
    const std::string err = error_of([&] { record_metrics_batch(backend_, dup); });
    EXPECT_EQ(err.rfind(pg() ? "telemetry_backend record_metrics_batch: " : "telemetry_backend record_metrics_batch insert: ", 0),
              0u)
        << err;
    // The failed insert leaves no row of the batch behind.
    EXPECT_EQ(count_raw(), "0");

    std::vector<MetricObservation> good{obs("a", "t1", 1, "2024-01-15T10:00:00Z"),
                                        obs("b", "t1", 2, "2024-01-15T10:00:00Z", std::nullopt, json::parse(R"({"k":[1,2]})")),
                                        obs("c", "t1", 3, "2024-01-15T10:00:00Z")};
    EXPECT_EQ(record_metrics_batch(backend_, good), 3u);
    EXPECT_EQ(count_raw(), "3");
    // PostgreSQL returns jsonb text with spaces after separators, while SQLite keeps the compact
    // text.
    EXPECT_EQ(scalar("SELECT labels::text FROM rozoravidu.telemetry_metrics WHERE metric_name = 'b'",
                     "SELECT labels FROM rozoravidu_telemetry_metrics WHERE metric_name = 'b'"),
              pg() ? R"({"k": [1, 2]})" : R"({"k":[1,2]})");
}

TEST_P(TelemetryStore, ListPagingWindowAndFilters) {
    record_metrics_batch(backend_, {obs("cpu", "t1", 1, "2024-01-15T10:00:00Z", id_n(1), json::parse(R"({"host":"a","n":1})")),
                                    obs("cpu", "t1", 2, "2024-01-15T10:00:00Z", id_n(2), json::parse(R"({"host":"b","n":1.0})")),
                                    obs("cpu", "t1", 3, "2024-01-15T10:00:00Z", id_n(3)),
                                    obs("mem", "t1", 4, "2024-01-15T11:00:00Z", id_n(4), json::parse(R"({"host":"a"})")),
                                    obs("cpu", "t1", 5, "2024-01-15T09:00:00Z", id_n(5)),
                                    obs("cpu", "t2", 6, "2024-01-15T12:00:00Z", id_n(6))});
    // Paging through everything of t1, two at a time: newest first, ties by id descending.
    std::vector<std::string> seen;
    std::optional<MetricCursor> cursor;
    int pages = 0;
    do {
        auto page = list_metrics(backend_, tf("t1"), cursor, 2);
        for (const auto& item : page.items) seen.push_back(*item.metric_id);
        cursor = page.next_cursor;
        // Each cursor passes through its JSON form, as a caller would send it back.
        if (cursor) cursor = json::decode<MetricCursor>(json::to_json(*cursor));  // round trip as the host would
        ++pages;
    } while (cursor);
    // Newest first: id 4 at 11:00, then the 10:00 ties by id descending, then id 5 at 09:00.
    // Tenant t2's id 6 is excluded.
    EXPECT_EQ(seen, (std::vector<std::string>{id_n(4), id_n(3), id_n(2), id_n(1), id_n(5)}));
    // Pages hold 2, 2 and 1 items, and the short last page carries no cursor.
    EXPECT_EQ(pages, 3);

    auto ids = [&](const MetricFilter& f) {
        std::vector<std::string> out;
        for (const auto& i : list_metrics(backend_, f, std::nullopt, 100).items) out.push_back(*i.metric_id);
        return out;
    };
    MetricFilter window = tf("t1");
    window.metric_name = "cpu";
    window.observed_after = *parse_rfc3339("2024-01-15T10:00:00Z");
    window.observed_before = *parse_rfc3339("2024-01-15T11:00:00Z");
    // observed_after is inclusive and observed_before is exclusive, so the 10:00 rows count.
    // metric_name removes the mem row.
    EXPECT_EQ(ids(window), (std::vector<std::string>{id_n(3), id_n(2), id_n(1)}));
    window.observed_before = *parse_rfc3339("2024-01-15T10:00:00Z");
    // With both bounds at 10:00 the window is empty.
    EXPECT_TRUE(ids(window).empty());

    MetricFilter labels = tf("t1");
    labels.labels_contains = json::parse(R"({"host":"a"})");
    // Containment matches a subset of keys: id 4 and id 1 both have host a.
    EXPECT_EQ(ids(labels), (std::vector<std::string>{id_n(4), id_n(1)}));
    labels.labels_contains = json::parse(R"({"n":1})");
    // Numbers match by value, so 1 matches both 1 and 1.0.
    EXPECT_EQ(ids(labels), (std::vector<std::string>{id_n(2), id_n(1)}));
    labels.labels_contains = json::Value::object();
    // An empty object restricts nothing, labels recorded as JSON null included.
    EXPECT_EQ(ids(labels).size(), 5u);
    labels.labels_contains = json::parse("[1]");
    // A non-object filter matches nothing on PostgreSQL but is rejected on SQLite.
    if (pg())
        EXPECT_TRUE(ids(labels).empty());
    else
        EXPECT_EQ(error_of([&] { ids(labels); }), "telemetry_invalid_argument labels_contains must be a JSON object");

    // A page that exactly fills the limit carries a cursor; the one after is empty without one.
    auto last = list_metrics(backend_, tf("t2"), std::nullopt, 1);
    ASSERT_TRUE(last.next_cursor);
    auto after = list_metrics(backend_, tf("t2"), last.next_cursor, 1);
    EXPECT_TRUE(after.items.empty());
    EXPECT_FALSE(after.next_cursor);
    // An absent cursor is left out of the JSON rather than written as null.
    EXPECT_EQ(json::to_json(after), R"({"items":[]})");
}

TEST_P(TelemetryStore, ListArgumentChecks) {
    EXPECT_EQ(error_of([&] { list_metrics(backend_, tf(""), std::nullopt, 0); }),
              "telemetry_invalid_argument tenant_id is required (no cross-tenant reads)");
    // Limits outside [1, 10000] are rejected, and the message quotes the value given.
    for (std::int64_t bad : {0, -1, 10001})
        EXPECT_EQ(error_of([&] { list_metrics(backend_, tf("t"), std::nullopt, bad); }),
                  "telemetry_invalid_argument limit must be in [1, 10000], got " + std::to_string(bad));
    for (std::int64_t ok : {1, 10000}) EXPECT_NO_THROW(list_metrics(backend_, tf("t"), std::nullopt, ok));
    MetricCursor c{"V1", *parse_rfc3339("2024-01-15T10:00:00Z"), "not-a-uuid"};
    // The limit is checked before the cursor's version.
    EXPECT_EQ(error_of([&] { list_metrics(backend_, tf("t"), c, 0); }),
              "telemetry_invalid_argument limit must be in [1, 10000], got 0");
    // The version must match exactly, so "V1" is not "v1".
    EXPECT_EQ(error_of([&] { list_metrics(backend_, tf("t"), c, 5); }),
              "telemetry_invalid_argument MetricCursor version V1 unsupported");
    c.version = "v1";
    // A cursor id that is no UUID is a position among the ids' texts.
    EXPECT_EQ(error_of([&] { list_metrics(backend_, tf("t"), c, 5); }), "(no error)");
}

TEST_P(TelemetryStore, BasicRollupChainsAndDeletes) {
    record_metrics_batch(backend_, {obs("cpu", "t1", 1, "2024-05-01T06:00:00Z", std::nullopt, json::parse(R"({"h":"a"})")),
                                    obs("cpu", "t1", 2, "2024-05-01T07:00:00Z", std::nullopt, json::parse(R"({"h":"b"})")),
                                    obs("cpu", "t1", 3, "2024-05-01T11:59:59Z", std::nullopt, json::parse(R"({"h":"a"})")),
                                    obs("mem", "t1", 7, "2024-05-01T08:00:00Z"),
                                    obs("cpu", "t1", 10, "2024-05-01T12:00:00Z"),
                                    obs("cpu", "t2", 10, "2024-05-01T07:00:00Z")});
    // The window is [06:00, 12:00) for t1: cpu 1, 2, 3 and mem 7 give two summaries. There is no
    // edge because no earlier summary exists, and four rows are deleted.
    auto out = consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z"));
    EXPECT_EQ(out, (ConsolidationOutcome{4, 2, 0, 4, true, false}));
    // The 12:00 row lies at the excluded end of the window.
    EXPECT_EQ(count_raw(), "2");  // the 12:00 observation and the other tenant's remain

    const std::string cpu_id = "tsdb:basic:t1:cpu:2024-05-01T06:00:00+00:00";
    auto node = [&](const std::string& id, const char* col) {
        return scalar("SELECT " + std::string(col) + "::text FROM rozoravidu.nodes WHERE node_id = '" + id + "'",
                      "SELECT " + std::string(col) + " FROM rozoravidu_nodes WHERE node_id = '" + id + "'");
    };
    const auto attrs = json::parse(node(cpu_id, "attributes"));
    // Count 3, sum 6, min 1, max 3, avg 2. The labels {"h":"a"} and {"h":"b"} make two
    // combinations.
    EXPECT_EQ(attrs["count"].number_text(), "3");
    EXPECT_EQ(*attrs["sum"].to_f64(), 6.0);
    EXPECT_EQ(*attrs["min"].to_f64(), 1.0);
    EXPECT_EQ(*attrs["max"].to_f64(), 3.0);
    EXPECT_EQ(*attrs["avg"].to_f64(), 2.0);
    EXPECT_EQ(attrs["unique_label_combinations"].number_text(), "2");
    EXPECT_EQ(attrs["period_start"].as_string(), "2024-05-01T06:00:00Z");
    EXPECT_EQ(node(cpu_id, "version"), "1");
    EXPECT_EQ(node(cpu_id, "persist_row_hash"), pg() ? "tsdb_summary_v0.8.2" : "tsdb_summary_v0.8.6");
    EXPECT_EQ(node(cpu_id, "updated_by"), "w1");
    if (!pg()) {
        // SQLite stores the attributes in the same compact form that dump() produces.
        EXPECT_EQ(attrs.dump().size(), node(cpu_id, "attributes").size());
    }

    // The next period links from the first summary.
    out = consolidate_period(backend_, request("2024-05-01T12:00:00Z", "2024-05-01T18:00:00Z"));
    EXPECT_EQ(out, (ConsolidationOutcome{1, 1, 1, 1, true, false}));
    EXPECT_EQ(scalar("SELECT source_node_id || '>' || target_node_id FROM rozoravidu.edges WHERE relationship = "
                     "'TEMPORAL_NEXT'"),
              cpu_id + ">tsdb:basic:t1:cpu:2024-05-01T12:00:00+00:00");

    // An earlier period has no predecessor: no edge to the later summaries.
    record_metric(backend_, obs("cpu", "t1", 1, "2024-05-01T01:00:00Z"));
    // The 00:00 period gets a summary, but no edge is made to the summaries after it.
    out = consolidate_period(backend_, request("2024-05-01T00:00:00Z", "2024-05-01T06:00:00Z"));
    EXPECT_EQ(out, (ConsolidationOutcome{1, 1, 0, 1, true, false}));

    // Re-running a period with a late observation folds it into the stored
    // summary: the earlier observations are gone from the raw table.
    record_metric(backend_, obs("cpu", "t1", 40, "2024-05-01T09:00:00Z", std::nullopt, json::parse(R"({"h":"c"})")));
    out = consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z"));
    // The one edge created here ends at cpu_id, which had no incoming edge before; the count below
    // checks this.
    EXPECT_EQ(out, (ConsolidationOutcome{1, 1, 1, 1, true, false}));
    EXPECT_EQ(node(cpu_id, "version"), "2");
    const auto merged = json::parse(node(cpu_id, "attributes"));
    // Count 3 + 1 = 4, sum 6 + 40 = 46, max 40, avg 46 / 4 = 11.5 and label combinations 2 + 1 =
    // 3. The update raises the version to 2.
    EXPECT_EQ(merged["count"].number_text(), "4");
    EXPECT_EQ(*merged["sum"].to_f64(), 46.0);
    EXPECT_EQ(*merged["min"].to_f64(), 1.0);
    EXPECT_EQ(*merged["max"].to_f64(), 40.0);
    EXPECT_EQ(*merged["avg"].to_f64(), 11.5);
    EXPECT_EQ(merged["unique_label_combinations"].number_text(), "3");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rozoravidu.edges WHERE target_node_id = '" + cpu_id + "'"), "1");

    // Nothing left: all counts zero, still ran.
    out = consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z"));
    // With no rows left, the run still reports ran and writes nothing.
    EXPECT_EQ(out, (ConsolidationOutcome{0, 0, 0, 0, true, false}));
    // The lock row is removed when the run ends.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rozoravidu.consolidation_locks"), "0");
}

TEST_P(TelemetryStore, DailyRollupOverBasicSummaries) {
    const char* bounds[] = {"2024-05-01T00:00:00Z", "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z",
                            "2024-05-01T18:00:00Z", "2024-05-02T00:00:00Z"};
    // Four six-hour periods each get two observations a minute after their start, valued i+1 and
    // 10(i+1), and each is rolled up at the basic level.
    for (int i = 0; i < 4; ++i) {
        const Instant start = *parse_rfc3339(bounds[i]);
        const std::string at = start.plus_seconds(60)->to_rfc3339();
        record_metrics_batch(backend_, {obs("cpu", "t1", i + 1, at), obs("cpu", "t1", 10 * (i + 1), at)});
        consolidate_period(backend_, request(bounds[i], bounds[i + 1]));
    }
    // A day with no basic summaries still runs, with all counts zero.
    EXPECT_EQ(consolidate_period(backend_, request("2024-05-03T00:00:00Z", "2024-05-04T00:00:00Z",
                                                   ConsolidationLevel::Daily)),
              (ConsolidationOutcome{0, 0, 0, 0, true, false}));
    auto out = consolidate_period(backend_, request(bounds[0], bounds[4], ConsolidationLevel::Daily));
    // Daily counts the observations behind the basic summaries, 4 × 2 = 8. It writes one summary
    // and deletes no raw rows.
    EXPECT_EQ(out, (ConsolidationOutcome{8, 1, 0, 0, true, false}));
    const std::string id = "tsdb:daily:t1:cpu:2024-05-01T00:00:00+00:00";
    const auto attrs = json::parse(scalar("SELECT attributes::text FROM rozoravidu.nodes WHERE node_id = '" + id + "'",
                                          "SELECT attributes FROM rozoravidu_nodes WHERE node_id = '" + id + "'"));
    // Sum 11 + 22 + 33 + 44 = 110, min 1, max 40, avg 13.75. Each basic summary had one
    // combination of null labels, giving 4.
    EXPECT_EQ(*attrs["sum"].to_f64(), 110.0);
    EXPECT_EQ(*attrs["min"].to_f64(), 1.0);
    EXPECT_EQ(*attrs["max"].to_f64(), 40.0);
    EXPECT_EQ(*attrs["avg"].to_f64(), 110.0 / 8);
    EXPECT_EQ(attrs["count"].number_text(), "8");
    EXPECT_EQ(attrs["unique_label_combinations"].number_text(), "4");
    EXPECT_EQ(attrs["consolidation_level"].as_string(), "daily");
    // The basic summaries remain, so a rerun reads the same 8 and updates the daily node to
    // version 2.
    out = consolidate_period(backend_, request(bounds[0], bounds[4], ConsolidationLevel::Daily));
    EXPECT_EQ(out, (ConsolidationOutcome{8, 1, 0, 0, true, false}));
    EXPECT_EQ(scalar("SELECT version FROM rozoravidu.nodes WHERE node_id = '" + id + "'"), "2");
}

TEST_P(TelemetryStore, LockContentionAndStaleTakeover) {
    // Replaces any lock with one row for t1 from 06:00 to 07:00, held by "other", whose locked_at
    // is the given number of seconds ago.
    auto set_lock = [&](int age_seconds) {
        scalar("DELETE FROM rozoravidu.consolidation_locks", "DELETE FROM rozoravidu_consolidation_locks");
        scalar("INSERT INTO rozoravidu.consolidation_locks (period_start, period_end, tenant_id, locked_by, locked_at) "
               "VALUES ('2024-05-01T06:00:00Z', '2024-05-01T07:00:00Z', 't1', 'other', NOW() - INTERVAL '" +
                   std::to_string(age_seconds) + " seconds')",
               "INSERT INTO rozoravidu_consolidation_locks (period_start, period_end, tenant_id, locked_by, locked_at) "
               "VALUES ('2024-05-01T06:00:00.000000Z', '2024-05-01T07:00:00.000000Z', 't1', 'other', "
               "strftime('%Y-%m-%d %H:%M:%f', 'now', '-" +
                   std::to_string(age_seconds) + " seconds'))");
    };
    record_metric(backend_, obs("cpu", "t1", 1, "2024-05-01T06:30:00Z"));
    // Same tenant and start, another end and tier: still the same lock.
    set_lock(5);
    // The lock matches on tenant and start, so even a daily run with another end is refused. A
    // refused run returns the default outcome.
    EXPECT_EQ(consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-02T06:00:00Z",
                                                   ConsolidationLevel::Daily)),
              ConsolidationOutcome{});
    // 3599 seconds is under the 3600-second stale limit, so the lock still holds and the raw row
    // stays.
    set_lock(3599);
    EXPECT_EQ(consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z")),
              ConsolidationOutcome{});
    EXPECT_EQ(count_raw(), "1");

    // Past 3600 seconds the lock is broken and the run goes ahead, reporting broke_stale_lock.
    set_lock(3601);
    events::CaptureSink sink;
    auto out = consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z"));
    EXPECT_EQ(out, (ConsolidationOutcome{1, 1, 0, 1, true, true}));
    const auto ev = sink.events();
    // Breaking the stale lock emits exactly one warning, carrying the tenant as a field.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, events::Level::Warn);
    EXPECT_EQ(ev[0].message, pg() ? "consolidate_period: broke stale lock (>3600s); prior worker may have crashed"
                                  : "consolidate_period (sqlite): broke stale lock (>3600s)");
    EXPECT_EQ(ev[0].field("tenant_id"), "t1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rozoravidu.consolidation_locks"), "0");
}

// The statements an SQLite connection completes, with their VM step counts.
struct StatementLog {
    // Each completed statement's SQL text and its VM step count.
    std::vector<std::pair<std::string, int>> done;
    // Profile callback for sqlite3_trace_v2. It reads the statement's VM step counter and resets
    // it, because the last argument is 1.
    static int on_profile(unsigned, void* self, void* stmt, void*) {
        // The steps of this run alone (a statement kept for reuse counts on
        // across runs unless its counter is reset).
        auto* s = static_cast<sqlite3_stmt*>(stmt);
        static_cast<StatementLog*>(self)->done.emplace_back(sqlite3_sql(s),
                                                            sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1));
        return 0;
    }
};

TEST_P(TelemetryStore, ListingMergesMetricsInIndexOrder) {
    // 12000 observations of one tenant over 6 metrics, many sharing a time
    // (ties fall back to metric_id), and a second tenant.
    constexpr int kRows = 12000;
    std::vector<MetricObservation> batch;
    std::vector<std::pair<std::string, std::string>> expected;  // (observed_at, metric_id), listing order
    for (int i = 0; i < kRows; ++i) {
        char at[32];
        // Rows spread over hours, minutes and seconds derived from i.
        std::snprintf(at, sizeof at, "2024-05-01T%02d:%02d:%02dZ", i / 3600 % 24, i / 60 % 60, (i * 7) % 60);
        // Ids are spread by multiplication, so listing order differs from insertion order.
        const std::string id = id_n((i * 7919) % 100003);
        batch.push_back(obs("m" + std::to_string(i % 6), "t1", i, at, id));
        expected.emplace_back((*parse_rfc3339(at)).to_rfc3339(), id);
        // Every tenth row also goes to t2, which the listing must leave out.
        if (i % 10 == 0) batch.push_back(obs("m0", "t2", i, at));
    }
    record_metrics_batch(backend_, batch);
    // A descending sort on (time text, id) gives the listing order. All times are whole seconds in
    // one format, so text order is time order.
    std::sort(expected.begin(), expected.end(), std::greater<>());

    StatementLog log;
    // Statement profiling is hooked only on SQLite.
    if (!pg()) {
        auto g = std::get<1>(backend_)->lock();
        sqlite3_trace_v2(g.db(), SQLITE_TRACE_PROFILE, &StatementLog::on_profile, &log);
    }
    std::vector<std::pair<std::string, std::string>> listed;
    std::optional<MetricCursor> cursor;
    int pages = 0;
    do {
        const MetricListPage page = list_metrics(backend_, tf("t1"), cursor, 997);
        for (const auto& o : page.items) listed.emplace_back(o.observed_at.to_rfc3339(), *o.metric_id);
        cursor = page.next_cursor;
        ++pages;
    } while (cursor);
    // 12000 rows at 997 per page make 12 full pages and a thirteenth of 36 rows.
    EXPECT_EQ(pages, kRows / 997 + 1);
    EXPECT_EQ(listed, expected);

    if (pg()) return;
    // A page of 10 from the middle of the listing reads about 10 rows per
    // metric: compare with one sort of the tenant's rows.
    log.done.clear();
    // A cursor at the middle row: the page must start with the row after it.
    const MetricCursor mid{"v1", *parse_rfc3339(expected[kRows / 2].first), expected[kRows / 2].second};
    const MetricListPage page = list_metrics(backend_, tf("t1"), mid, 10);
    ASSERT_EQ(page.items.size(), 10u);
    EXPECT_EQ(*page.items[0].metric_id, expected[kRows / 2 + 1].second);
    auto g = std::get<1>(backend_)->lock();
    // Tracing is switched off before the comparison query, so only the listing's statements are
    // logged.
    sqlite3_trace_v2(g.db(), 0, nullptr, nullptr);
    // The page came from a single statement.
    ASSERT_EQ(log.done.size(), 1u);
    // The same page as one sorted query over the tenant's rows, used for its step count.
    auto sorted = g.prepare(
        "SELECT metric_id FROM rozoravidu_telemetry_metrics WHERE tenant_id = 't1' AND (observed_at, metric_id) < "
        "(?1, ?2) ORDER BY observed_at DESC, metric_id DESC LIMIT 10");
    sorted.bind_all(telemetry_timestamp_text(mid.last_ts), mid.last_id);
    while (sorted.step()) {
    }
    const int sort_steps = sqlite3_stmt_status(sorted.raw(), SQLITE_STMTSTATUS_VM_STEP, 0);
    // The listing must take under one twentieth of the sort's steps.
    EXPECT_LT(log.done[0].second * 20, sort_steps) << log.done[0].first;
    std::string plan;
    auto st = g.prepare("EXPLAIN QUERY PLAN " + log.done[0].first);
    while (st.step()) plan += st.row().get<std::string>(3) + "\n";
    // Column 3 of EXPLAIN QUERY PLAN is the detail text. The plan must not scan the table and must
    // seek per metric through telemetry_window.
    EXPECT_EQ(plan.find("SCAN rozoravidu_telemetry_metrics"), std::string::npos) << plan;
    EXPECT_NE(plan.find("USING INDEX telemetry_window (tenant_id=? AND metric_name=? AND observed_at<?)"),
              std::string::npos)
        << plan;
}

TEST_P(TelemetryStore, LostSummaryWriteLeavesTheRows) {
    record_metric(backend_, obs("cpu", "t1", 1, "2024-05-01T06:30:00Z"));
    const auto req = request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z");
    EXPECT_EQ(consolidate_period(backend_, req), (ConsolidationOutcome{1, 1, 0, 1, true, false}));
    // Every update of the summary is now lost, as to a writer that always wins.
    if (pg()) {
        // A BEFORE UPDATE trigger that returns NULL skips the row on PostgreSQL, and RAISE(IGNORE)
        // does the same on SQLite. Updates to nodes then change nothing, without any error.
        scalar("CREATE FUNCTION rozoravidu.skip_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$");
        scalar("CREATE TRIGGER skip_update BEFORE UPDATE ON rozoravidu.nodes FOR EACH ROW EXECUTE FUNCTION "
               "rozoravidu.skip_row()");
    } else {
        scalar("", "CREATE TRIGGER skip_update BEFORE UPDATE ON rozoravidu_nodes BEGIN SELECT RAISE(IGNORE); END");
    }
    record_metric(backend_, obs("cpu", "t1", 5, "2024-05-01T07:00:00Z"));
    record_metric(backend_, obs("mem", "t1", 7, "2024-05-01T07:00:00Z"));
    // mem has no summary yet and is written; cpu keeps its row for a later run.
    EXPECT_EQ(consolidate_period(backend_, req), (ConsolidationOutcome{1, 1, 0, 1, true, false}));
    EXPECT_EQ(count_raw(), "1");
    // PostgreSQL's DROP TRIGGER needs the table name.
    scalar("DROP TRIGGER skip_update" + std::string(pg() ? " ON rozoravidu.nodes" : ""));
    EXPECT_EQ(consolidate_period(backend_, req), (ConsolidationOutcome{1, 1, 0, 1, true, false}));
    const std::string cpu = scalar(
        "SELECT attributes::text FROM rozoravidu.nodes WHERE node_id = 'tsdb:basic:t1:cpu:2024-05-01T06:00:00+00:00'",
        "SELECT attributes FROM rozoravidu_nodes WHERE node_id = 'tsdb:basic:t1:cpu:2024-05-01T06:00:00+00:00'");
    // The 1 from the first run plus the kept 5 give count 2 and sum 6.
    EXPECT_EQ(json::parse(cpu)["count"].number_text(), "2");
    EXPECT_EQ(*json::parse(cpu)["sum"].to_f64(), 6.0);
    EXPECT_EQ(count_raw(), "0");
}

TEST_P(TelemetryStore, ReleaseLeavesAnotherWorkersLock) {
    // While the roll-up runs, another worker takes the lock over.
    if (pg()) {
        // After the summary insert, the trigger rewrites the lock's owner, as another worker
        // taking over mid-run would.
        scalar("CREATE FUNCTION rozoravidu.intrude() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN UPDATE "
               "rozoravidu.consolidation_locks SET locked_by = 'intruder'; RETURN NULL; END $$");
        scalar("CREATE TRIGGER intrude AFTER INSERT ON rozoravidu.nodes FOR EACH ROW EXECUTE FUNCTION "
               "rozoravidu.intrude()");
    } else {
        scalar("", "CREATE TRIGGER intrude AFTER INSERT ON rozoravidu_nodes BEGIN UPDATE "
                   "rozoravidu_consolidation_locks SET locked_by = 'intruder'; END");
    }
    record_metric(backend_, obs("cpu", "t1", 1, "2024-05-01T06:30:00Z"));
    const auto req = request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z");
    EXPECT_EQ(consolidate_period(backend_, req), (ConsolidationOutcome{1, 1, 0, 1, true, false}));
    // Release leaves a lock that is no longer the run's own.
    EXPECT_EQ(scalar("SELECT locked_by FROM rozoravidu.consolidation_locks"), "intruder");
    // The lock's locked_at is recent, so it is not stale and the next run is refused.
    EXPECT_EQ(consolidate_period(backend_, req), ConsolidationOutcome{});  // still held
}

// Tenant "a" with metric "b:c" and tenant "a:b" with metric "c" get different ids because the
// second tenant's colon is escaped. Both summaries are first versions.
TEST_P(TelemetryStore, SummaryIdsKeepTenantsApart) {
    record_metric(backend_, obs("b:c", "a", 1, "2024-05-01T06:30:00Z"));
    record_metric(backend_, obs("c", "a:b", 2, "2024-05-01T06:30:00Z"));
    for (const char* tenant : {"a", "a:b"}) {
        auto req = request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z");
        req.tenant_id = tenant;
        EXPECT_EQ(consolidate_period(backend_, req), (ConsolidationOutcome{1, 1, 0, 1, true, false})) << tenant;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rozoravidu.nodes WHERE node_type = 'tsdb_summary' AND version = 1"), "2");
    EXPECT_EQ(scalar("SELECT attributes->>'tenant_id' FROM rozoravidu.nodes WHERE node_id = "
                     "'tsdb:basic:a\\:b:c:2024-05-01T06:00:00+00:00'",
                     "SELECT json_extract(attributes, '$.tenant_id') FROM rozoravidu_nodes WHERE node_id = "
                     "'tsdb:basic:a\\:b:c:2024-05-01T06:00:00+00:00'"),
              "a:b");
}

TEST_P(TelemetryStore, CollidingSummaryIdsStayWithTheirTenants) {
    // Tenant "a\" with metric "b:c" and tenant "a:b" with metric "c" have the
    // same summary id text.
    const std::string t1 = "a\\", t2 = "a:b";
    const std::string base = "tsdb:basic:a\\:b:c:2024-05-01T06:00:00+00:00";
    // Basic runs cover 06:00 to 12:00, and daily runs cover the whole day.
    auto run = [&](const std::string& tenant, ConsolidationLevel level = ConsolidationLevel::Basic) {
        auto req = level == ConsolidationLevel::Basic ? request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z")
                                                      : request("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", level);
        req.tenant_id = tenant;
        return consolidate_period(backend_, req);
    };
    // (node_id, tenant, metric, count, sum) of every summary of a tier.
    auto summaries = [&](const char* level) {
        std::string out;
        if (pg()) {
            auto client = std::get<0>(backend_)->pool->get();
            for (const auto& r : client.query(
                     "SELECT node_id || ' ' || (attributes->>'tenant_id') || ' ' || (attributes->>'metric_name') || ' ' "
                     "|| (attributes->>'count') || ' ' || (attributes->>'sum') FROM rozoravidu.nodes WHERE "
                     "consolidation_level = $1 ORDER BY node_id",
                     {std::string(level)}))
                out += std::string(r.raw(0)) + "\n";
        } else {
            auto guard = std::get<1>(backend_)->lock();
            auto st = guard.prepare(
                "SELECT node_id || ' ' || json_extract(attributes, '$.tenant_id') || ' ' || json_extract(attributes, "
                "'$.metric_name') || ' ' || json_extract(attributes, '$.count') || ' ' || json_extract(attributes, "
                "'$.sum') FROM rozoravidu_nodes WHERE consolidation_level = ?1 ORDER BY node_id");
            st.bind(1, std::string(level));
            while (st.step()) out += st.row().get<std::string>(0) + "\n";
        }
        return out;
    };
    record_metric(backend_, obs("b:c", t1, 1, "2024-05-01T06:30:00Z"));
    record_metric(backend_, obs("c", t2, 2, "2024-05-01T06:30:00Z"));
    // The first run takes the base id; the second finds it held by another tenant and takes #2.
    EXPECT_EQ(run(t1), (ConsolidationOutcome{1, 1, 0, 1, true, false}));
    EXPECT_EQ(run(t2), (ConsolidationOutcome{1, 1, 0, 1, true, false}));
    EXPECT_EQ(summaries("basic"), base + " a\\ b:c 1 1.0\n" + base + "#2 a:b c 1 2.0\n");

    // Re-runs with late observations, in the other order, merge each into its own.
    record_metric(backend_, obs("b:c", t1, 10, "2024-05-01T07:00:00Z"));
    record_metric(backend_, obs("c", t2, 20, "2024-05-01T07:00:00Z"));
    // In reverse order, t2 skips the base id held by t1 and finds its own summary at #2.
    EXPECT_EQ(run(t2), (ConsolidationOutcome{1, 1, 0, 1, true, false}));
    EXPECT_EQ(run(t1), (ConsolidationOutcome{1, 1, 0, 1, true, false}));
    EXPECT_EQ(summaries("basic"), base + " a\\ b:c 2 11.0\n" + base + "#2 a:b c 2 22.0\n");

    // The daily tier: the second tenant first this time.
    EXPECT_EQ(run(t2, ConsolidationLevel::Daily), (ConsolidationOutcome{2, 1, 0, 0, true, false}));
    EXPECT_EQ(run(t1, ConsolidationLevel::Daily), (ConsolidationOutcome{2, 1, 0, 0, true, false}));
    const std::string daily = "tsdb:daily:a\\:b:c:2024-05-01T00:00:00+00:00";
    EXPECT_EQ(summaries("daily"), daily + " a:b c 2 22.0\n" + daily + "#2 a\\ b:c 2 11.0\n");
    EXPECT_EQ(count_raw(), "0");
}

TEST_P(TelemetryStore, MergedSummaryKeepsTheLaterEnd) {
    record_metric(backend_, obs("cpu", "t1", 4, "2024-05-01T10:00:00Z"));
    consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z"));
    record_metric(backend_, obs("cpu", "t1", 1, "2024-05-01T07:00:00Z"));
    // The 06:00 to 09:00 rerun merges into the summary with the same start, whose end stays at the
    // later 12:00.
    EXPECT_EQ(consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-01T09:00:00Z")),
              (ConsolidationOutcome{1, 1, 0, 1, true, false}));
    EXPECT_EQ(scalar("SELECT attributes->>'period_end' FROM rozoravidu.nodes",
                     "SELECT json_extract(attributes, '$.period_end') FROM rozoravidu_nodes"),
              "2024-05-01T12:00:00Z");
    // A window ending at 09:00 does not take in the 10:00 observation; one
    // ending at 12:00 takes both.
    EXPECT_EQ(consolidate_period(backend_, request("2024-05-01T00:00:00Z", "2024-05-01T09:00:00Z",
                                                   ConsolidationLevel::Daily)),
              (ConsolidationOutcome{0, 0, 0, 0, true, false}));
    EXPECT_EQ(consolidate_period(backend_, request("2024-05-01T00:00:00Z", "2024-05-01T12:00:00Z",
                                                   ConsolidationLevel::Daily)),
              (ConsolidationOutcome{2, 1, 0, 0, true, false}));
}

TEST_P(TelemetryStore, OverflowingSumIsStoredAsNull) {
    auto attrs = [&](const std::string& id) {
        return json::parse(scalar("SELECT attributes::text FROM rozoravidu.nodes WHERE node_id = '" + id + "'",
                                  "SELECT attributes FROM rozoravidu_nodes WHERE node_id = '" + id + "'"));
    };
    auto id = [](const char* level, const char* metric, const char* start) {
        return std::string("tsdb:") + level + ":t1:" + metric + ":" + start + "+00:00";
    };
    const char* six = "2024-05-01T06:00:00";
    record_metrics_batch(backend_, {obs("big", "t1", 1.7e308, "2024-05-01T06:10:00Z"),
                                    obs("big", "t1", 1.7e308, "2024-05-01T06:20:00Z"),
                                    obs("edge", "t1", 1.7e308, "2024-05-01T06:30:00Z"),
                                    obs("cpu", "t1", 1, "2024-05-01T06:40:00Z"),
                                    obs("cpu", "t1", 2, "2024-05-01T06:50:00Z")});
    // Five observations make three summaries: big, edge and cpu.
    EXPECT_EQ(consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z")),
              (ConsolidationOutcome{5, 3, 0, 5, true, false}));
    EXPECT_EQ(count_raw(), "0");
    auto big = attrs(id("basic", "big", six));
    // 1.7e308 twice overflows, so sum and avg are null while count, min and max stay.
    EXPECT_TRUE(big["sum"].is_null());
    EXPECT_TRUE(big["avg"].is_null());
    EXPECT_EQ(big["count"].number_text(), "2");
    EXPECT_EQ(*big["min"].to_f64(), 1.7e308);
    EXPECT_EQ(*big["max"].to_f64(), 1.7e308);
    // A single 1.7e308 stays finite.
    EXPECT_EQ(*attrs(id("basic", "edge", six))["sum"].to_f64(), 1.7e308);
    EXPECT_EQ(*attrs(id("basic", "cpu", six))["sum"].to_f64(), 3.0);
    EXPECT_EQ(*attrs(id("basic", "cpu", six))["avg"].to_f64(), 1.5);

    // Re-runs: a late observation that takes the stored sum past the largest
    // double, and one added to a sum that had overflowed.
    record_metrics_batch(backend_, {obs("edge", "t1", 1.7e308, "2024-05-01T07:00:00Z"),
                                    obs("big", "t1", 5, "2024-05-01T07:00:00Z")});
    // edge's stored 1.7e308 plus the new one overflows. big's null sum stays null after adding 5,
    // and its min drops to 5.
    EXPECT_EQ(consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z")),
              (ConsolidationOutcome{2, 2, 0, 2, true, false}));
    const auto edge = attrs(id("basic", "edge", six));
    EXPECT_TRUE(edge["sum"].is_null());
    EXPECT_EQ(edge["count"].number_text(), "2");
    big = attrs(id("basic", "big", six));
    EXPECT_TRUE(big["sum"].is_null());
    EXPECT_EQ(big["count"].number_text(), "3");
    EXPECT_EQ(*big["min"].to_f64(), 5.0);

    // A next period with one finite 1.7e308: the day's sum overflows, and a
    // day holding a summary without a sum has none either.
    record_metrics_batch(backend_, {obs("huge", "t1", 1.7e308, "2024-05-01T07:00:00Z"),
                                    obs("huge", "t1", 1.7e308, "2024-05-01T13:00:00Z"),
                                    obs("big", "t1", 1, "2024-05-01T13:00:00Z")});
    consolidate_period(backend_, request("2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z"));
    consolidate_period(backend_, request("2024-05-01T12:00:00Z", "2024-05-01T18:00:00Z"));
    // Observations behind the basic summaries: big 3 + 1, edge 2, huge 1 + 1 and cpu 2, 10 in all,
    // over four metrics.
    EXPECT_EQ(consolidate_period(backend_, request("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z",
                                                   ConsolidationLevel::Daily)),
              (ConsolidationOutcome{10, 4, 0, 0, true, false}));
    const char* day = "2024-05-01T00:00:00";
    // huge's two finite basic sums add past the largest double, and big and edge already had null
    // sums.
    for (const char* metric : {"big", "edge", "huge"}) {
        const auto d = attrs(id("daily", metric, day));
        EXPECT_TRUE(d["sum"].is_null()) << metric;
        EXPECT_TRUE(d["avg"].is_null()) << metric;
    }
    // 3 from the morning period and 1 from the afternoon.
    EXPECT_EQ(attrs(id("daily", "big", day))["count"].number_text(), "4");
    EXPECT_EQ(*attrs(id("daily", "huge", day))["max"].to_f64(), 1.7e308);
    EXPECT_EQ(*attrs(id("daily", "cpu", day))["sum"].to_f64(), 3.0);
}

// Instances are named Pg and Sqlite.
INSTANTIATE_TEST_SUITE_P(Backends, TelemetryStore, ::testing::Values(Kind::Sqlite, Kind::Pg),
                         [](const auto& info) { return info.param == Kind::Pg ? "Pg" : "Sqlite"; });
