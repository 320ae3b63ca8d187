// The scrub step: null scrubber, scrub document, read-back invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/events.hpp"
#include "scrub/scrubber.hpp"

using namespace orvan;
using namespace orvan::ingest;
using namespace orvan::scrub;
using json::Value;

namespace {

BatchEnvelope sample(TraceLevel level = TraceLevel::Detailed) {
    const std::string comp = R"({"component_type":"observation","event_type":"THOUGHT_START",)"
                             R"("timestamp":"2024-01-01T10:00:00+01:00","data":{"b":1.50,"a":"x"}})";
    const std::string tr = R"({"trace_id":"t","thought_id":"h","agent_id_hash":"a","started_at":"2024-01-01T10:00:00Z",)"
                           R"("completed_at":"2024-01-01T10:00:00Z","trace_level":"detailed","components":[)" +
                           comp + "," + comp + R"(],"signature":"s","signature_key_id":"k"})";
    std::string level_text(trace_level_as_str(level));
    return parse_batch_envelope(R"({"events":[{"event_type":"complete_trace","trace":)" + tr +
                                R"(,"trace_level":"full_traces"}],"batch_timestamp":"2024-01-01T10:00:00.5+01:00",)"
                                R"("consent_timestamp":"2024-01-01T10:00:00Z","trace_level":")" +
                                level_text + R"(","trace_schema_version":"2.7.0","correlation_metadata":{"agent_role":"r"}})");
}

// A scrubber that applies `edit` to the parsed document and reports `count`.
TextScrubber editing(std::function<void(Value&)> edit, std::uint64_t count = 0) {
    return TextScrubber([edit, count](const std::string& doc) {
        Value v = json::parse(doc);
        edit(v);
        return std::make_pair(json::to_compact(v), count);
    });
}

Value& first_trace(Value& doc) { return *doc.as_object().find("events")->as_array()[0].as_object().find("trace"); }

}  // namespace

TEST(Scrubber, NullScrubberWarnsOnlyAboveGeneric) {
    events::CaptureSink sink;
    NullScrubber s;
    auto env = sample(TraceLevel::Generic);
    const auto before = env;
    EXPECT_EQ(s.scrub(env), 0u);
    EXPECT_TRUE(sink.events().empty());
    env = sample(TraceLevel::Detailed);
    EXPECT_EQ(s.scrub(env), 0u);
    auto ev = sink.find(
        "NullScrubber used at non-GENERIC trace level \xe2\x80\x94 content not scrubbed; wire a real Scrubber impl in "
        "production");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->target, "orvan_persist::scrub");
    EXPECT_EQ(ev->field("trace_level"), "Detailed");
    EXPECT_EQ(env, sample(TraceLevel::Detailed));
}

TEST(Scrubber, DocumentShape) {
    const std::string doc = json::to_compact(scrub_document(sample()));
    EXPECT_EQ(doc.rfind(R"({"batch_timestamp":"2024-01-01T09:00:00.500Z","consent_timestamp":"2024-01-01T10:00:00Z",)"
                        R"("correlation_metadata":{"agent_role":"r"},"events":[{"event_type":"complete_trace","trace":{)"
                        R"("agent_id_hash":"a","completed_at":"2024-01-01T10:00:00Z","components":[{"component_type":)"
                        R"("observation","data":{"a":"x","b":1.50},"event_type":"THOUGHT_START","timestamp":)"
                        R"("2024-01-01T10:00:00+01:00"})",
                        0),
              0u)
        << doc;
    EXPECT_NE(doc.find(R"("trace_level":"full_traces"}],"trace_level":"detailed","trace_schema_version":"2.7.0"})"),
              std::string::npos)
        << doc;
}

TEST(Scrubber, AnswerReplacesEnvelopeAndCounts) {
    auto s = editing(
        [](Value& doc) {
            auto& comps = first_trace(doc).as_object().find("components")->as_array();
            comps[0].as_object().find("data")->as_object().set("a", Value("[REDACTED]"));
            doc.as_object().find("events")->as_array()[0].as_object().set("trace_level", Value("generic"));
        },
        3);
    auto env = sample();
    EXPECT_EQ(s.scrub(env), 3u);
    EXPECT_EQ(env.events[0].trace.components[0].data["a"].as_string(), "[REDACTED]");
    EXPECT_EQ(env.events[0].trace.components[1].data["a"].as_string(), "x");
    EXPECT_EQ(env.events[0].trace_level, TraceLevel::Generic);  // an event's own level may change
}

TEST(Scrubber, InvariantsAndDecodeFailures) {
    struct Case {
        std::string name;
        std::function<void(Value&)> edit;
        ScrubError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"version and level",
         [](Value& d) {
             d.as_object().set("trace_schema_version", Value("2.7.9"));
             d.as_object().set("trace_level", Value("generic"));
         },
         ScrubError::Kind::External, std::string(kAlteredVersion)},
        {"level", [](Value& d) { d.as_object().set("trace_level", Value("full_traces")); }, ScrubError::Kind::External,
         std::string(kAlteredLevel)},
        {"drop event", [](Value& d) { d.as_object().find("events")->as_array().clear(); }, ScrubError::Kind::External,
         std::string(kAlteredEventCount)},
        {"drop component",
         [](Value& d) { first_trace(d).as_object().find("components")->as_array().pop_back(); },
         ScrubError::Kind::External, std::string(kAlteredComponentCount)},
        {"delete version of 2.7.0 batch", [](Value& d) { d.as_object().erase("trace_schema_version"); },
         ScrubError::Kind::External, std::string(kAlteredVersion)},
        {"no events", [](Value& d) { d.as_object().erase("events"); }, ScrubError::Kind::Internal,
         "missing field `events`"},
        {"bare string", [](Value& d) { d = Value("x"); }, ScrubError::Kind::Internal,
         R"(invalid type: string "x", expected struct BatchEnvelope)"},
    };
    for (const auto& c : cases) {
        auto env = sample();
        const auto before = env;
        try {
            editing(c.edit).scrub(env);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ScrubError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
        EXPECT_EQ(env, before) << c.name;
    }
    // Non-JSON text from the host is an internal failure too.
    auto env = sample();
    TextScrubber nan([](const std::string&) { return std::make_pair(std::string("{\"a\":NaN}"), std::uint64_t{0}); });
    try {
        nan.scrub(env);
        FAIL();
    } catch (const ScrubError& e) {
        EXPECT_EQ(e.kind(), ScrubError::Kind::Internal);
        EXPECT_EQ(e.display().rfind("internal: ", 0), 0u);
        EXPECT_EQ(e.token(), "scrub_internal");
    }
}

TEST(Scrubber, GenericBatchNeverReachesHost) {
    bool called = false;
    TextScrubber s([&](const std::string& d) {
        called = true;
        return std::make_pair(d, std::uint64_t{9});
    });
    auto env = sample(TraceLevel::Generic);
    EXPECT_EQ(s.scrub(env), 0u);
    EXPECT_FALSE(called);
}

namespace {

// An envelope of traces given as (trace id, number of components), all of
// agent "a" and each of thought "h".
BatchEnvelope shaped(const std::vector<std::pair<std::string, std::size_t>>& traces) {
    BatchEnvelope env;
    for (const auto& [id, n] : traces) {
        BatchEvent ev;
        ev.trace.agent_id_hash = "a";
        ev.trace.trace_id = id;
        ev.trace.thought_id = "h";
        ev.trace.components.resize(n);
        env.events.push_back(std::move(ev));
    }
    return env;
}

}  // namespace

// Traces are matched by their key, not their place; of several traces of one
// key, a returned one stands for the first sent one of its size not yet taken.
TEST(Scrubber, ScrubbedTracesAreMatchedByTheirKey) {
    const auto sent = trace_shapes(shaped({{"A", 1}, {"B", 2}, {"A", 3}}));
    EXPECT_EQ(match_scrubbed_traces(shaped({{"A", 1}, {"B", 2}, {"A", 3}}), sent), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(match_scrubbed_traces(shaped({{"B", 2}, {"A", 1}, {"A", 3}}), sent), (std::vector<std::size_t>{1, 0, 2}));
    // The two A traces swapped, with B in its place or not.
    EXPECT_EQ(match_scrubbed_traces(shaped({{"B", 2}, {"A", 3}, {"A", 1}}), sent), (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_EQ(match_scrubbed_traces(shaped({{"A", 3}, {"B", 2}, {"A", 1}}), sent), (std::vector<std::size_t>{2, 1, 0}));
    // Two deliveries of one trace, of one size: each stands for the sent one
    // carrying its signature, wherever it stands; one whose signature was
    // changed takes the one left.
    auto signed_as = [](BatchEnvelope env, const std::vector<std::string>& signatures) {
        for (std::size_t i = 0; i < signatures.size(); ++i) env.events[i].trace.signature = signatures[i];
        return env;
    };
    const auto twice = trace_shapes(signed_as(shaped({{"A", 2}, {"A", 2}, {"B", 1}}), {"s1", "s2", "s3"}));
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::size_t>>> deliveries = {
        {{"s1", "s2", "s3"}, {0, 1, 2}}, {{"s2", "s1", "s3"}, {1, 0, 2}}, {{"x", "s1", "s3"}, {1, 0, 2}},
        {{"s2", "x", "s3"}, {1, 0, 2}},  {{"x", "y", "s3"}, {0, 1, 2}},
    };
    for (const auto& [signatures, want] : deliveries)
        EXPECT_EQ(match_scrubbed_traces(signed_as(shaped({{"A", 2}, {"A", 2}, {"B", 1}}), signatures), twice), want)
            << signatures[0] << " " << signatures[1];
    const std::vector<std::pair<std::vector<std::pair<std::string, std::size_t>>, std::string_view>> refused = {
        {{{"A", 1}, {"B", 2}}, kAlteredEventCount},
        {{{"A", 1}, {"C", 2}, {"A", 3}}, kAlteredTraceIdentity},
        {{{"A", 1}, {"A", 3}, {"A", 1}}, kAlteredTraceIdentity},
        {{{"A", 3}, {"B", 2}, {"A", 2}}, kAlteredComponentCount},
        {{{"A", 1}, {"B", 1}, {"A", 3}}, kAlteredComponentCount},
    };
    for (const auto& [traces, message] : refused) {
        try {
            match_scrubbed_traces(shaped(traces), sent);
            ADD_FAILURE() << message << ": accepted";
        } catch (const ScrubError& e) {
            EXPECT_EQ(e.kind(), ScrubError::Kind::External);
            EXPECT_EQ(e.message(), message);
        }
    }

    // Through the host's answer: reversing two traces of different sizes is
    // taken, renaming one is not.
    auto two = sample();
    two.events.push_back(two.events[0]);
    two.events[1].trace.trace_id = "t2";
    two.events[1].trace.components.pop_back();
    auto reversed = editing([](Value& d) {
        auto& evs = d.as_object().find("events")->as_array();
        std::swap(evs[0], evs[1]);
    });
    auto env = two;
    reversed.scrub(env);
    EXPECT_EQ(env.events[0].trace.trace_id, "t2");
    EXPECT_EQ(env.events[1].trace.components.size(), 2u);
    env = two;
    try {
        editing([](Value& d) { first_trace(d).as_object().set("thought_id", Value("other")); }).scrub(env);
        ADD_FAILURE() << "renamed trace accepted";
    } catch (const ScrubError& e) {
        EXPECT_EQ(e.message(), kAlteredTraceIdentity);
    }
    EXPECT_EQ(env, two);
}

namespace {

// Matching as a plain walk would do it, the traces compared member by
// member. Sent traces equal in everything are one class. Degree by degree of
// likeness, most first (everything; everything but the order of the
// components; everything but the components; key, size and signature; key and
// size), each scrubbed trace not yet placed, in order, takes a place in the
// class of the first sent trace alike with it to that degree whose class has
// a place left before it (only signatures count where a sent trace's
// signature is its own); then each class's scrubbed traces take its traces in
// order. Refusals as match_scrubbed_traces names them.
std::vector<std::size_t> walk_match(const BatchEnvelope& scrubbed, const BatchEnvelope& sent_env) {
    const std::size_t n = sent_env.events.size();
    const auto trace = [&](std::size_t j) -> const CompleteTrace& { return sent_env.events[j].trace; };
    auto key = [](const CompleteTrace& t) { return std::tie(t.agent_id_hash, t.trace_id, t.thought_id); };
    std::map<std::tuple<std::string, std::string, std::string>, long> keys;
    for (std::size_t j = 0; j < n; ++j) ++keys[key(trace(j))];
    for (const auto& ev : scrubbed.events)
        if (--keys[key(ev.trace)] < 0) throw ScrubError::external(std::string(kAlteredTraceIdentity));
    auto headless = [](CompleteTrace t) {
        t.components.clear();
        return t;
    };
    // Degrees: 0 everything ... 4 key and size.
    auto alike = [&](const CompleteTrace& t, std::size_t j, int degree) {
        const CompleteTrace& s = trace(j);
        if (key(t) != key(s) || t.components.size() != s.components.size()) return false;
        if (degree == 4) return true;
        if (t.signature != s.signature) return false;
        std::size_t signed_alike = 0;
        for (std::size_t k = 0; k < n; ++k)
            signed_alike += key(trace(k)) == key(s) && trace(k).components.size() == s.components.size() &&
                            trace(k).signature == s.signature;
        if (degree == 3 || signed_alike == 1) return true;
        if (!(headless(t) == headless(s))) return false;
        if (degree == 2) return true;
        if (!std::is_permutation(t.components.begin(), t.components.end(), s.components.begin())) return false;
        return degree == 1 || t == s;
    };
    std::vector<std::size_t> class_of(n), rank(n, 0), taken(n, 0), placed(n, 0), landed(n, n), match(n);
    for (std::size_t j = 0; j < n; ++j) {
        class_of[j] = j;
        for (std::size_t k = 0; k < j; ++k) {
            if (alike(trace(j), k, 0)) {
                class_of[j] = class_of[k];
                ++rank[j];
            }
        }
    }
    for (int degree = 0; degree <= 4; ++degree) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n && landed[i] == n; ++j) {
                if (!alike(scrubbed.events[i].trace, j, degree) || rank[j] < taken[class_of[j]]) continue;
                landed[i] = class_of[j];
                ++taken[class_of[j]];
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (landed[i] == n) throw ScrubError::external(std::string(kAlteredComponentCount));
        for (std::size_t j = 0; j < n; ++j) {
            if (class_of[j] == landed[i] && rank[j] == placed[landed[i]]) {
                match[i] = j;
                break;
            }
        }
        ++placed[landed[i]];
    }
    return match;
}

}  // namespace

// Random batches of a few keys delivered several times, of a few sizes and
// signatures, deliveries of one signature differing in what a signature may
// leave out (the task, a component's data), given back shuffled, some with a
// signature, size, key, task or data changed or their components reversed:
// the matching agrees with the plain walk, refusals included.
TEST(Scrubber, MatchingAgreesWithAPlainWalk) {
    std::mt19937 rng(20240501);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto task = [&]() -> std::optional<std::string> {
        const std::size_t k = pick(3);
        if (k == 0) return std::nullopt;
        return "task" + std::to_string(k);
    };
    auto components = [&](std::size_t n) {
        std::vector<TraceComponent> out(n);
        for (auto& c : out) c.data = json::parse(pick(3) ? R"({"n":0})" : R"({"n":0,"x":null})");
        return out;
    };
    std::size_t refused = 0;
    for (int round = 0; round < 3000; ++round) {
        BatchEnvelope sent;
        const std::size_t n = 1 + pick(12);
        for (std::size_t i = 0; i < n; ++i) {
            BatchEvent ev;
            ev.trace.agent_id_hash = "a";
            ev.trace.trace_id = "t" + std::to_string(pick(2));
            ev.trace.thought_id = "h";
            ev.trace.task_id = task();
            ev.trace.components = components(pick(3));
            ev.trace.signature = "s" + std::to_string(pick(2));
            sent.events.push_back(std::move(ev));
        }
        BatchEnvelope scrubbed = sent;
        std::shuffle(scrubbed.events.begin(), scrubbed.events.end(), rng);
        for (auto& ev : scrubbed.events) {
            auto& comps = ev.trace.components;
            switch (pick(14)) {
                case 0: ev.trace.signature = "changed"; break;
                case 1: comps.resize(pick(3)); break;
                case 2: ev.trace.trace_id = "t" + std::to_string(pick(4)); break;
                case 3: ev.trace.task_id = task(); break;
                case 4:
                    if (!comps.empty()) comps[pick(comps.size())].data = json::parse(R"({"n":1})");
                    break;
                case 5: std::reverse(comps.begin(), comps.end()); break;
                default: break;
            }
        }
        const auto shapes = trace_shapes(sent, true);
        std::string want_error, got_error;
        std::vector<std::size_t> want, got;
        try {
            want = walk_match(scrubbed, sent);
        } catch (const ScrubError& e) {
            want_error = e.message();
        }
        try {
            got = match_scrubbed_traces(scrubbed, shapes);
        } catch (const ScrubError& e) {
            got_error = e.message();
        }
        ASSERT_EQ(got_error, want_error) << "round " << round;
        ASSERT_EQ(got, want) << "round " << round;
        refused += !want_error.empty();
    }
    EXPECT_GT(refused, 100u);
    EXPECT_LT(refused, 2900u);
}
