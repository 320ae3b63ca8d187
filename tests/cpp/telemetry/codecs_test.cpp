// Telemetry records and codecs: decoding rules, the labels cap, the SQLite
// time reader and the outcome text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "telemetry/telemetry.hpp"

using namespace orvan;
using namespace orvan::telemetry;

namespace {

// Sets or clears the labels-cap environment variable for one scope. The destructor always unsets
// it, so later tests read the default cap whatever a case set.
struct EnvGuard {
    explicit EnvGuard(const char* value) {
        // A null value means the variable is absent, which is a different case from the empty
        // string below.
        if (value)
            setenv(kLabelsCapVar, value, 1);
        else
            unsetenv(kLabelsCapVar);
    }
    ~EnvGuard() { unsetenv(kLabelsCapVar); }
};

// Runs the callable and returns the message of the json::DecodeError it throws, or "(no error)"
// when decoding succeeds. Any other exception type propagates and fails the test.
std::string decode_error(auto decode) {
    try {
        decode();
    } catch (const json::DecodeError& e) {
        return e.message();
    }
    return "(no error)";
}

}  // namespace

// labels_cap accepts only decimal digits with an optional leading plus. Unset, empty, letters, a
// sign alone, a minus, a leading space and a value one past UINT64_MAX all fall back to 4096,
// while "0" and the exact maximum are taken as given.
TEST(TelemetryCodecs, LabelsCapFromEnvironment) {
    const struct {
        const char* env;
        std::uint64_t cap;
    } cases[] = {{nullptr, 4096},  {"", 4096},   {"abc", 4096}, {"-5", 4096}, {" 100", 4096},
                 {"18446744073709551616", 4096}, {"+", 4096},   {"+100", 100}, {"0", 0},
                 {"18446744073709551615", UINT64_MAX}};
    for (const auto& c : cases) {
        EnvGuard g(c.env);
        // The streamed text names the failing case, printing "(unset)" for the null entry.
        EXPECT_EQ(labels_cap(), c.cap) << (c.env ? c.env : "(unset)");
    }
}

// The cap bounds the compact encoded size of the labels, and the encoder sorts keys and drops
// whitespace.
TEST(TelemetryCodecs, LabelsCapBoundaryAndCompactForm) {
    EnvGuard g(nullptr);
    // {"k":"xxx..."} is 8 bytes of framing plus the value.
    const auto labels_of = [](std::size_t total) {
        // For total 4096 the value is 4088 x's, so the encoded object is exactly 4096 bytes.
        return json::Value::object({{"k", std::string(total - 8, 'x')}});
    };
    // Size equal to the cap passes; one byte more, below, is rejected.
    EXPECT_EQ(encode_metric_labels(labels_of(4096)).size(), 4096u);
    try {
        encode_metric_labels(labels_of(4097));
        FAIL();
    } catch (const TelemetryError& e) {
        EXPECT_EQ(e.token(), "telemetry_invalid_argument");
        // display() prefixes the detail with a readable form of the token, and the detail quotes
        // both the size and the cap.
        EXPECT_EQ(e.display(), "invalid argument: labels too large: 4097 bytes exceeds cap of 4096");
    }
    // The labels are given out of order and with spaces, so the encoder, not the input, decides
    // the output form.
    auto obs = json::decode<MetricObservation>(
        R"({"metric_name":"m","tenant_id":"t","value":1,"observed_at":"2024-01-15T10:00:00Z","labels":{"b": 1, "a": "é"}})");
    // Keys come out sorted, and the non-ASCII value is kept as its own characters rather than
    // escaped.
    EXPECT_EQ(encode_metric_labels(obs.labels), R"({"a":"é","b":1})");

    // This inner guard overrides the outer one. With a zero cap, even the empty object and a null
    // value exceed it.
    EnvGuard zero("0");
    EXPECT_THROW(encode_metric_labels(json::Value::object()), TelemetryError);
    EXPECT_THROW(encode_metric_labels(json::Value()), TelemetryError);
}

// The SQLite reader accepts the two stored forms, a space separator with no zone suffix or a T
// separator with Z, and rejects both mixes of them.
TEST(TelemetryCodecs, SqliteTimestampReader) {
    EXPECT_EQ(telemetry::parse_sqlite_timestamp("2024-01-15 10:00:00.123").to_rfc3339(), "2024-01-15T10:00:00.123Z");
    // Six zero fractional digits vanish in RFC 3339 output, while .123 above keeps its three
    // digits.
    EXPECT_EQ(telemetry::parse_sqlite_timestamp("2024-01-15T10:00:00.000000Z").to_rfc3339(), "2024-01-15T10:00:00Z");
    for (const char* bad : {"2024-01-15 10:00:00Z", "2024-01-15T10:00:00"}) {
        try {
            telemetry::parse_sqlite_timestamp(bad);
            ADD_FAILURE() << bad;
        } catch (const TelemetryError& e) {
            EXPECT_EQ(e.token(), "telemetry_backend");
            EXPECT_EQ(e.detail().rfind("datetime parse: ", 0), 0u) << e.detail();
            EXPECT_NE(e.detail().find(std::string("(raw=") + bad + ")"), std::string::npos) << e.detail();
        }
    }
    // The writer always gives six fractional digits in UTC, so .5 becomes .500000.
    EXPECT_EQ(telemetry_timestamp_text(*parse_rfc3339("2024-01-15T10:00:00.5Z")), "2024-01-15T10:00:00.500000Z");
    // The +02:00 offset moves 12:00 back to 10:00Z, and .123456789 is cut, not rounded, to
    // .123456.
    EXPECT_EQ(telemetry_timestamp_text(*parse_rfc3339("2024-01-15T12:00:00.123456789+02:00")),
              "2024-01-15T10:00:00.123456Z");
}

// Object decoding ignores unknown fields such as "extra" and leaves an absent metric_id empty and
// absent labels as null.
TEST(TelemetryCodecs, ObservationDecoding) {
    auto obs = json::decode<MetricObservation>(
        R"({"metric_name":"cpu","tenant_id":"t","value":2,"observed_at":"2024-01-15T11:00:00+01:00","extra":[1]})");
    EXPECT_FALSE(obs.metric_id);
    EXPECT_TRUE(obs.labels.is_null());
    // 11:00+01:00 is normalised to 10:00Z.
    EXPECT_EQ(obs.observed_at.to_rfc3339(), "2024-01-15T10:00:00Z");
    // With no expires_at, the expiry is one day after observed_at: 2024-01-15T10:00Z gives
    // 2024-01-16T10:00Z.
    EXPECT_EQ(effective_expiry(obs).to_rfc3339(), "2024-01-16T10:00:00Z");
    // The default expiry must stay within year 9999; a given one is used as is.
    obs.observed_at = *parse_rfc3339("9999-12-30T23:59:59.999999999Z");
    // 9999-12-30T23:59:59.999999999 plus one day still fits in year 9999.
    EXPECT_EQ(effective_expiry(obs).to_rfc3339(), "9999-12-31T23:59:59.999999999Z");
    obs.observed_at = *parse_rfc3339("9999-12-31T00:00:00Z");
    // 9999-12-31T00:00 plus one day would fall in year 10000, so the default expiry throws.
    EXPECT_THROW(effective_expiry(obs), TelemetryError);
    obs.expires_at = obs.observed_at;
    // A given expiry is returned unchanged, even when it equals observed_at.
    EXPECT_EQ(effective_expiry(obs), obs.observed_at);
    obs.expires_at.reset();
    obs.observed_at = *parse_rfc3339("2024-01-15T10:00:00Z");

    // The array form is positional: metric_id, metric_name, tenant_id, value, labels, observed_at.
    // A missing trailing expires_at stays empty.
    auto arr = json::decode<MetricObservation>(R"([null,"cpu","t",1.5,{"a":1},"2024-01-15T10:00:00Z"])");
    EXPECT_EQ(arr.value, 1.5);
    EXPECT_FALSE(arr.expires_at);

    EXPECT_EQ(decode_error([] {
                  json::decode<MetricObservation>(R"({"metric_name":"cpu","tenant_id":"t","value":1})");
              }),
              "missing field `observed_at`");
    // A repeated key is an error, not last-one-wins.
    EXPECT_EQ(decode_error([] {
                  json::decode<MetricObservation>(
                      R"({"metric_name":"cpu","tenant_id":"t","value":1,"value":2,"observed_at":"2024-01-15T10:00:00Z"})");
              }),
              "duplicate field `value`");
    // Trailing text after a complete object makes decoding fail.
    EXPECT_NE(decode_error([] {
                  json::decode<MetricObservation>(
                      R"({"metric_name":"cpu","tenant_id":"t","value":1,"observed_at":"2024-01-15T10:00:00Z"} {})");
              }),
              "(no error)");
}

// The array form holds tenant_id, period_start, period_end and locked_by, and an absent level
// defaults to Basic.
TEST(TelemetryCodecs, ConsolidationRequestDecoding) {
    auto r = json::decode<ConsolidationRequest>(
        R"(["t","2024-05-01T06:00:00Z","2024-05-01T12:00:00Z","w1"])");
    EXPECT_EQ(r.level, ConsolidationLevel::Basic);
    EXPECT_EQ(json::decode<ConsolidationRequest>(
                  R"({"level":"weekly","tenant_id":"t","period_start":"2024-05-01T06:00:00Z","period_end":"2024-05-01T12:00:00Z","locked_by":"w"})")
                  .level,
              ConsolidationLevel::Weekly);

    // Level names are lower case only. The error for "Daily" must list all four accepted names,
    // which the loop checks one by one.
    const std::string daily = decode_error([] {
        json::decode<ConsolidationRequest>(
            R"({"tenant_id":"t","period_start":"2024-05-01T06:00:00Z","period_end":"2024-05-01T12:00:00Z","locked_by":"w","level":"Daily"})");
    });
    for (const char* name : {"basic", "daily", "weekly", "monthly"})
        EXPECT_NE(daily.find(name), std::string::npos) << daily;
    // An explicit null level is rejected rather than taken as the default.
    EXPECT_NE(decode_error([] {
                  json::decode<ConsolidationRequest>(
                      R"({"tenant_id":"t","period_start":"2024-05-01T06:00:00Z","period_end":"2024-05-01T12:00:00Z","locked_by":"w","level":null})");
              }),
              "(no error)");
    // An array without locked_by fails, even though level may be left out.
    EXPECT_NE(decode_error([] {
                  json::decode<ConsolidationRequest>(R"(["t","2024-05-01T06:00:00Z","2024-05-01T12:00:00Z"])");
              }),
              "(no error)");
}

// The checks run in a fixed order and only the first failure is reported: tenant_id, then period
// order, then locked_by.
TEST(TelemetryCodecs, ConsolidationChecksInOrder) {
    const auto check = [](const char* text) -> std::string {
        try {
            check_consolidation_request(json::decode<ConsolidationRequest>(text));
        } catch (const TelemetryError& e) {
            return e.detail();
        }
        return "ok";
    };
    // This request breaks all three rules, and only the tenant message appears.
    EXPECT_EQ(check(R"(["","2024-05-01T06:00:00Z","2024-05-01T06:00:00Z",""])"), "tenant_id required");
    EXPECT_EQ(check(R"(["t","2024-05-01T06:00:00Z","2024-05-01T06:00:00Z","w"])"),
              "period_end must be > period_start");
    // With a valid one-microsecond period, the locked_by check is reached.
    EXPECT_EQ(check(R"(["t","2024-05-01T06:00:00Z","2024-05-01T06:00:00.000001Z",""])"), "locked_by required");
    EXPECT_EQ(check(R"(["t","2024-05-01T06:00:00Z","2024-05-01T06:00:00.000001Z","w"])"), "ok");
    // Below one microsecond a period is empty: the lock row could not hold it.
    for (const char* end : {"2024-05-01T06:00:00.000000001Z", "2024-05-01T06:00:00.000000999Z"})
        EXPECT_EQ(check((R"(["t","2024-05-01T06:00:00Z",")" + std::string(end) + R"(","w"])").c_str()),
                  "period_end must be > period_start")
            << end;
    // Bounds compare at microsecond precision: a start of .000000999 truncates to .000000, so an
    // end of .000001 is still greater.
    EXPECT_EQ(check(R"(["t","2024-05-01T06:00:00.000000999Z","2024-05-01T06:00:00.000001Z","w"])"), "ok");
}

// The outcome serialises its six fields in declaration order, with booleans as JSON literals.
TEST(TelemetryCodecs, OutcomeAndSummaryTexts) {
    EXPECT_EQ(serialize_consolidation_outcome({3, 2, 1, 3, true, false}),
              R"({"metrics_consolidated":3,"summaries_written":2,"edges_created":1,"raw_metrics_deleted":3,"ran":true,"broke_stale_lock":false})");
    const Instant start = *parse_rfc3339("2024-05-01T06:00:00Z");
    // Summary ids are "tsdb:<level>:<tenant>:<metric>:<start>", with the start written with an
    // explicit +00:00 offset rather than Z.
    EXPECT_EQ(summary_node_id(ConsolidationLevel::Basic, "t1", "a:b", start), "tsdb:basic:t1:a:b:2024-05-01T06:00:00+00:00");
    // Tenants with a colon are escaped, so ("a", "b:c") and ("a:b", "c") differ;
    // tenants without one keep their ids.
    const std::string t = ":2024-05-01T06:00:00+00:00";
    // The metric is never escaped, so a colon in it passes through.
    EXPECT_EQ(summary_node_id(ConsolidationLevel::Basic, "a", "b:c", start), "tsdb:basic:a:b:c" + t);
    // Tenant "a:b" has its colon escaped with a backslash.
    EXPECT_EQ(summary_node_id(ConsolidationLevel::Basic, "a:b", "c", start), "tsdb:basic:a\\:b:c" + t);
    // Tenant "a\" has no colon, so its backslash is kept raw. With metric "b:c" its id would equal
    // that of tenant "a:b" with metric "c"; SummaryIdChoice covers that collision.
    EXPECT_EQ(summary_node_id(ConsolidationLevel::Basic, "a\\", "b", start), "tsdb:basic:a\\:b" + t);
    // Once a tenant holds a colon, its backslashes are doubled as well, so "x\:" becomes "x\\\:".
    EXPECT_EQ(summary_node_id(ConsolidationLevel::Daily, "x\\:", "b", start), "tsdb:daily:x\\\\\\::b" + t);
    // The fields are metric name, sum, min, max, avg, count and unique label combinations,
    // matching the order of the attribute text.
    AggregateRow row{"cpu", 6.0, 1.0, 3.0, 2.0, 3, 2};
    // A period_end of .25 prints as .250, and the level name is written in lower case.
    EXPECT_EQ(summary_attributes_text(row, "t1", start, *parse_rfc3339("2024-05-01T12:00:00.25Z"),
                                      ConsolidationLevel::Daily),
              R"({"metric_name":"cpu","tenant_id":"t1","period_start":"2024-05-01T06:00:00Z","period_end":"2024-05-01T12:00:00.250Z","sum":6.0,"min":1.0,"max":3.0,"avg":2.0,"count":3,"unique_label_combinations":2,"consolidation_level":"daily"})");
}

// merge_stored_summary folds an existing summary's stored attributes into a fresh aggregate.
// Counts, sums and label combinations add, min and max combine, avg is recomputed, and the end
// argument moves to the later period_end.
TEST(TelemetryCodecs, StoredSummaryMerges) {
    const AggregateRow fresh{"cpu", 10.0, 4.0, 6.0, 5.0, 2, 1};
    const Instant nine = *parse_rfc3339("2024-05-01T09:00:00Z");
    Instant end = nine;
    const AggregateRow merged = merge_stored_summary(
        fresh,
        json::parse(R"({"period_end":"2024-05-01T12:00:00.000001Z","sum":6.0,"min":1.0,"max":3.0,"avg":2.0,)"
                    R"("count":3,"unique_label_combinations":2})"),
        end);
    // The merged summary covers both periods: it ends at the later end.
    EXPECT_EQ(end.to_rfc3339(), "2024-05-01T12:00:00.000001Z");
    // Count 2 + 3 = 5, sum 10 + 6 = 16, min of 4 and 1, max of 6 and 3, avg 16 / 5, and label
    // combinations 1 + 2 = 3.
    EXPECT_EQ(merged.count, 5);
    EXPECT_EQ(merged.sum, 16.0);
    EXPECT_EQ(merged.min, 1.0);
    EXPECT_EQ(merged.max, 6.0);
    EXPECT_EQ(merged.avg, 16.0 / 5);
    EXPECT_EQ(merged.unique_label_combinations, 3);
    // An earlier stored end leaves the run's end.
    end = nine;
    merge_stored_summary(fresh, json::parse(R"({"period_end":"2024-05-01T08:00:00Z","count":1,"sum":1})"), end);
    EXPECT_EQ(end, nine);
    // Sums that add up past the largest double, or a stored sum that had
    // overflowed (null), give an infinite sum: written as null.
    const AggregateRow huge{"cpu", 1.7e308, 1.7e308, 1.7e308, 1.7e308, 1, 1};
    for (const char* stored : {R"({"count":1,"sum":1.7e308,"min":1.7e308,"max":1.7e308})",
                               R"({"count":2,"sum":null,"min":1.0,"max":1.7e308})"}) {
        end = nine;
        const AggregateRow r = merge_stored_summary(huge, json::parse(stored), end);
        // An infinite sum makes avg infinite too, while max keeps the finite value.
        EXPECT_FALSE(std::isfinite(r.sum)) << stored;
        EXPECT_FALSE(std::isfinite(r.avg)) << stored;
        EXPECT_EQ(r.max, 1.7e308) << stored;
        // The attribute text writes the non-finite sum as JSON null.
        EXPECT_NE(summary_attributes_text(r, "t", nine, end, ConsolidationLevel::Basic).find(R"("sum":null)"),
                  std::string::npos);
    }
    // A count in any spelling, and figures held as strings, are read as the
    // higher tiers read them.
    for (const char* stored : {R"({"count":3.0,"sum":"6","min":1,"max":"3e0","unique_label_combinations":2})",
                               R"({"count":"3","sum":6,"min":"1.0","max":3,"unique_label_combinations":"2"})",
                               R"({"count":30e-1,"sum":6,"min":1,"max":3,"unique_label_combinations":2.0})"}) {
        end = nine;
        const AggregateRow r = merge_stored_summary(fresh, json::parse(stored), end);
        EXPECT_EQ(r.count, 5) << stored;
        EXPECT_EQ(r.sum, 16.0) << stored;
        EXPECT_EQ(r.min, 1.0) << stored;
        EXPECT_EQ(r.max, 6.0) << stored;
        EXPECT_EQ(r.unique_label_combinations, 3) << stored;
    }
    // Anything that is no stored summary is replaced.
    for (const char* stored : {"null", "5", "{}", R"({"count":0,"sum":1})", R"({"count":"three"})",
                               R"({"count":1.5,"sum":1})", R"({"count":1e30,"sum":1})"}) {
        end = nine;
        const AggregateRow r = merge_stored_summary(fresh, json::parse(stored), end);
        EXPECT_EQ(r.count, 2) << stored;
        EXPECT_EQ(r.sum, 10.0) << stored;
    }
}

// summary_id_candidates gives the base id and then the #2, #3 and #4 variants. choose_summary_id
// takes the first candidate holding this tenant's own summary of this metric, or else the first
// free one; its own wins even past an earlier free id.
TEST(TelemetryCodecs, SummaryIdChoice) {
    const Instant start = *parse_rfc3339("2024-05-01T06:00:00Z");
    const auto ids = summary_id_candidates(ConsolidationLevel::Basic, "a:b", "c", start);
    const std::string base = "tsdb:basic:a\\:b:c:2024-05-01T06:00:00+00:00";
    ASSERT_EQ(ids, (std::vector<std::string>{base, base + "#2", base + "#3", base + "#4"}));
    // Builds a stored node at candidate i with a count of 1, whose attributes carry tenant and
    // metric unless tenant is null.
    auto node = [&](int i, const char* tenant, const char* metric, const char* type = "tsdb_summary") {
        std::string text;
        json::Writer w(text);
        w.begin_object();
        if (tenant) w.member("tenant_id", std::string(tenant)).member("metric_name", std::string(metric));
        w.member("count", 1).end_object();
        return StoredNode{ids[i], type, 1, json::parse(text)};
    };
    struct Case {
        std::vector<StoredNode> stored;
        std::size_t chosen;
    };
    // Each case gives the nodes already stored and the candidate index expected.
    const Case cases[] = {
        {{}, 0},
        {{node(0, "a:b", "c")}, 0},
        {{node(0, "a\\", "b:c")}, 1},                        // another tenant's summary: the next id
        {{node(0, "a\\", "b:c"), node(2, "a:b", "c")}, 2},   // its own summary, past a free id
        {{node(0, "a:b", "d"), node(1, "x", "c")}, 2},        // another metric, another tenant
        {{node(0, "a:b", "c", "agent")}, 1},                  // not a summary
        {{node(0, nullptr, nullptr)}, 1},                     // attributes without tenant and metric
    };
    for (const auto& c : cases) EXPECT_EQ(choose_summary_id(ids, c.stored, "a:b", "c"), c.chosen);
    // All four candidates hold another tenant's summaries, so no id is left.
    const std::vector<StoredNode> full{node(0, "x", "c"), node(1, "x", "c"), node(2, "x", "c"), node(3, "x", "c")};
    try {
        choose_summary_id(ids, full, "a:b", "c");
        ADD_FAILURE() << "no error";
    } catch (const TelemetryError& e) {
        EXPECT_EQ(e.token(), "telemetry_invalid_argument");
        EXPECT_EQ(e.detail(), "no free summary id for tenant a:b, metric c: " + base + " and its alternatives hold other nodes");
    }
}

// join_split_sum rebuilds a sum kept in two parts as low + high * 2^64, where an absent part
// counts as zero.
TEST(TelemetryCodecs, SplitSumJoins) {
    EXPECT_EQ(join_split_sum(2.5, std::nullopt), 2.5);
    // 2^1000 times 2^64 gives 2^1064.
    EXPECT_EQ(join_split_sum(std::nullopt, std::ldexp(1.0, 1000)), std::ldexp(1.0, 1064));
    EXPECT_EQ(join_split_sum(1.0, std::ldexp(3.0, 900)), 1.0 + std::ldexp(3.0, 964));
    // 2 * 1.7e308 / 2^64, scaled back by 2^64, is 3.4e308, which is past the largest double, so
    // the result is infinite.
    EXPECT_TRUE(std::isinf(join_split_sum(1.0, 2 * 1.7e308 / 18446744073709551616.0)));
}

// A server error with a SQLSTATE keeps only its primary message after the operation name, dropping
// the "ERROR:" prefix and the key detail.
TEST(TelemetryCodecs, PgErrorKeepsPrimaryMessage) {
    store::PgError server("ERROR: duplicate key value violates unique constraint \"x\" (Key (metric_id)=(1) already exists.)",
                          "23505", "duplicate key value violates unique constraint \"x\"");
    EXPECT_EQ(map_telemetry_pg_error(server, "record_metric").detail(),
              "record_metric: duplicate key value violates unique constraint \"x\"");
    // A client-side error built from text alone keeps that whole text, and display() adds the
    // "backend: " prefix.
    store::PgError client("server closed the connection unexpectedly");
    EXPECT_EQ(map_telemetry_pg_error(client, "list_metrics").display(),
              "backend: list_metrics: server closed the connection unexpectedly");
}
