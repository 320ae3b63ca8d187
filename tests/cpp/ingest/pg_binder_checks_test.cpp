// The event inserts ingest sends on PostgreSQL (the pipelined featured insert
// and the feature update) refuse, before anything is sent, what the binder
// refuses on every other statement: text holding U+0000 (libpq would end it
// there and store the rest) and JSON the server cannot hold, inside arrays of
// features as well. Nothing of the batch is stored.
#include <string>
#include <vector>

#include "../traces/trace_fixture.hpp"

namespace orvan::traces::testing {
namespace {

using RET = ReasoningEventType;

class PgBinderChecks : public TraceStoreTest {
protected:
    // Whether `fn` fails with the binder's refusal (which names the
    // parameter) rather than with anything the server said.
    template <class F>
    static std::string refusal_of(F&& fn) {
        try {
            fn();
        } catch (const StoreError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_P(PgBinderChecks, PipelinedInsertRefusesWhatTheBinderRefuses) {
    const std::string nul("2.7.0\0X", 7);
    struct Case {
        const char* name;
        std::string version;
        std::optional<std::string> features;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"text with U+0000", nul, R"({"k":"a"})", "holds U+0000"},
        {"features with a \\u0000 escape", "2.7.0", R"({"k":"a\u0000"})", "holds the JSON escape \\u0000"},
        {"features with a number beyond numeric", "2.7.0", R"({"k":1e200000})", "beyond PostgreSQL's numeric range"},
        {"features with a zero whose exponent the server refuses", "2.7.0", R"({"k":0e1073741823})",
         "beyond PostgreSQL's numeric range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first statement of a featured insert is prepared and sent
        // without waiting; the bad row is the second of two.
        std::vector<TraceEventRow> rows = {make_event("a", "th", "x"), make_event("a", "th", "x", RET::DmaResults)};
        rows[1].schema_version = c.version;
        const std::vector<TraceFeatureRows> traces = {{"a", "th", "x", 2, c.features}};
        const std::string what = refusal_of([&] { pg_insert_trace_events_with_features(*pg_, rows, traces); });
        EXPECT_NE(what.find("insert trace_events: parameter $"), std::string::npos) << what;
        EXPECT_NE(what.find(c.refusal), std::string::npos) << what;
        EXPECT_EQ(count("trace_events"), 0);
    }
    // The connection and its prepared statement are usable afterwards.
    const std::vector<TraceEventRow> rows = {make_event("a", "th", "x"), make_event("a", "th", "x", RET::DmaResults)};
    EXPECT_EQ(pg_insert_trace_events_with_features(*pg_, rows, {{"a", "th", "x", 2, R"({"k":"a"})"}}).counts.inserted,
              2u);
}

TEST_P(PgBinderChecks, FeatureUpdateRefusesFeaturesTheServerCannotHold) {
    insert_trace_events(backend_, {make_event("a", "th", "x")});
    const std::string what = refusal_of([&] {
        pg_update_features_batch(*pg_, {{"a", "th", "x", json::parse(R"({"ok":1})")},
                                        {"a", "th", "x", json::parse(R"({"k":"a\u0000"})")}});
    });
    EXPECT_NE(what.find("update_features_batch: parameter $4 holds the JSON escape"), std::string::npos) << what;
    EXPECT_EQ(*scalar("SELECT count(*) FROM rozerivir.trace_events WHERE extracted_features IS NOT NULL"), "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, PgBinderChecks, ::testing::Values(Backend::Postgres), backend_name);

}  // namespace
}  // namespace orvan::traces::testing
