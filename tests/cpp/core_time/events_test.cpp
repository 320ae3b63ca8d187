/*
 * Exercises the process-wide event sink that ev::info, warn, debug and error report to. With no
 * sink installed, enabled() is false for every level and emitting does nothing. A CaptureSink
 * installs itself for its lifetime and records level, target, message and the named fields in the
 * order given, with each value rendered as text. Sinks nest, so an inner capture replaces the
 * outer one until it is destroyed and then the outer capture and its level filter return. Emitting
 * from several threads at once loses no events.
 */
#include "core/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ev = orvan::events;

TEST(Events, NothingListensByDefault) {
    EXPECT_EQ(ev::current_sink(), nullptr);
    EXPECT_FALSE(ev::enabled(ev::Level::Error));
    ev::warn("orvan_persist::test", "orvan-persist: dropped");  // no sink: a no-op
}

TEST(Events, CaptureKeepsLevelTargetMessageAndOrderedFields) {
    {
        ev::CaptureSink capture;
        // A sink built without a level accepts everything down to Trace.
        EXPECT_TRUE(ev::enabled(ev::Level::Trace));
        ev::info("federation_canonical_match", "federation_canonical_match_total",
                 {{"wire", "2.7.0"}, {"trace_id", std::string("t-1")}});
        // Fields of mixed types are rendered as text: the size 5 as "5", the bool as "true", an
        // empty optional as "None", 0.5 as "0.5" and -3 as "-3".
        ev::warn("orvan_persist::ingest", "orvan-persist: lookup miss",
                 {{"looked_up_id_byte_len", size_t{5}},
                  {"suppressed", true},
                  {"blob_path", std::optional<std::string>{}},
                  {"ratio", 0.5},
                  {"delta", -3}});

        const auto events = capture.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].level, ev::Level::Info);
        EXPECT_EQ(events[0].target, "federation_canonical_match");
        ASSERT_EQ(events[0].fields.size(), 2u);
        EXPECT_EQ(events[0].fields[0].name, "wire");
        EXPECT_EQ(events[0].fields[1].name, "trace_id");
        EXPECT_EQ(events[0].field("trace_id"), "t-1");

        const auto miss = capture.find("orvan-persist: lookup miss");
        ASSERT_TRUE(miss.has_value());
        EXPECT_EQ(miss->level, ev::Level::Warn);
        EXPECT_EQ(miss->field("looked_up_id_byte_len"), "5");
        EXPECT_EQ(miss->field("suppressed"), "true");
        EXPECT_EQ(miss->field("blob_path"), "None");
        EXPECT_EQ(miss->field("ratio"), "0.5");
        EXPECT_EQ(miss->field("delta"), "-3");
        // field() is empty for a name the event does not carry, which differs from a field holding
        // "None".
        EXPECT_FALSE(miss->field("absent").has_value());
        EXPECT_EQ(capture.with_message("federation_canonical_match_total").size(), 1u);
        capture.clear();
        EXPECT_EQ(capture.size(), 0u);
    }
    // The capture is gone: back to no sink.
    EXPECT_EQ(ev::current_sink(), nullptr);
    EXPECT_FALSE(ev::enabled(ev::Level::Error));
}

TEST(Events, LevelFilterAndNesting) {
    // With an Info filter, Warn and Error pass and Debug is dropped.
    ev::CaptureSink outer(ev::Level::Info);
    EXPECT_TRUE(ev::enabled(ev::Level::Warn));
    EXPECT_FALSE(ev::enabled(ev::Level::Debug));
    ev::debug("t", "hidden");
    ev::error("t", "shown");
    {
        ev::CaptureSink inner;
        // The inner sink's own level applies, so it records the debug event that the outer sink
        // would filter. The outer sink never sees it, which is why it ends with two events.
        ev::debug("t", "inner only");
        EXPECT_EQ(inner.size(), 1u);
    }
    // The outer capture and its level are restored.
    EXPECT_FALSE(ev::enabled(ev::Level::Debug));
    ev::info("t", "outer again");
    const auto events = outer.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "shown");
    EXPECT_EQ(events[1].message, "outer again");
}

TEST(Events, ConcurrentEmittersAreAllRecorded) {
    ev::CaptureSink capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) ev::info("t", "tick", {{"thread", t}, {"i", i}});
        });
    for (auto& th : threads) th.join();
    // Eight threads each emit 200 events, and all 1600 must be recorded.
    EXPECT_EQ(capture.size(), 1600u);
}
