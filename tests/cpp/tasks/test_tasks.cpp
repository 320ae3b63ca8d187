// Tasks: record forms, validation, the claim's JSON text, and the store
// operations against migrated stores on both backends.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "../keytrust/backend_fixture.hpp"
#include "tasks/task_store.hpp"

using namespace orvan;
using namespace orvan::tasks;

namespace {

// Base record text that every case below edits; created_at has no fraction while updated_at
// carries .250, so the first test shows both timestamp forms surviving the round trip.
const std::string kMinimal =
    R"({"task_id":"t1","channel_id":"c","description":"d","status":"pending","created_at":"2024-05-01T12:00:00Z",)"
    R"("updated_at":"2024-05-01T12:00:00.250Z","agent_occurrence_id":"occ"})";

// Returns the decoder's display text, or "" when decoding succeeds, which is why an empty expected
// text in the cases means the input must decode.
std::string decode_error(const std::string& text) {
    try {
        json::decode<Task>(text);
    } catch (const json::DecodeError& e) {
        return e.display();
    }
    return "";
}

// Removes one member and its value by cutting from the quoted name to the next ',' or '}' after
// its colon, so it suits only scalar values with no comma or brace inside, as every kMinimal value
// is, and the member must be present. Removing a middle member also takes its trailing comma.
// Removing the last one, e.g. agent_occurrence_id, leaves `"occ"` gone but `,}` behind, which the
// final check repairs by dropping the comma before the closing brace.
std::string without(std::string text, const std::string& member) {
    const auto at = text.find("\"" + member + "\":");
    const auto end = text.find_first_of(",}", text.find(':', at) + 1);
    text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
    if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
    return text;
}

// Inserts the members right after the opening brace, so they decode first; naming a member
// kMinimal already has yields a duplicate.
std::string with(std::string text, const std::string& members) { return text.insert(1, members + ","); }

// Builds depth nested empty arrays, e.g. nested(2) is "[[]]", to probe the decoder's recursion
// limit at its edge.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(TaskRecords, DecodeEncodeAndValidate) {
    Task t = json::decode<Task>(kMinimal);
    // Encoding writes the defaulted members (priority 0, retry_count 0, updated_info_available
    // false) in a fixed order and leaves out optional members that are absent, such as context.
    EXPECT_EQ(json::to_json(t),
              R"({"task_id":"t1","channel_id":"c","description":"d","status":"pending","priority":0,)"
              R"("created_at":"2024-05-01T12:00:00Z","updated_at":"2024-05-01T12:00:00.250Z","retry_count":0,)"
              R"("updated_info_available":false,"agent_occurrence_id":"occ"})");

    struct Case {
        std::string text;
        std::string expected;  // "" = decodes
    };
    // Notes on the cases: with both task_id and status removed only task_id is reported; an
    // unknown member is skipped even with an object value; variant names are case-sensitive;
    // 2147483648 is one past the largest 32-bit signed value; 126 nested arrays decode but 127 do
    // not; the array form is checked for an 18-element length.
    const Case cases[] = {
        {without(kMinimal, "agent_occurrence_id"), "missing field `agent_occurrence_id`"},
        {without(without(kMinimal, "task_id"), "status"), "missing field `task_id`"},
        {with(kMinimal, R"("task_id":"x")"), "duplicate field `task_id`"},
        {with(kMinimal, R"("future":{"a":1})"), ""},
        {with(without(kMinimal, "status"), R"("status":"Pending")"), "unknown variant `Pending`, expected one of "
                                                                    "`pending`, `active`, `completed`, `failed`, "
                                                                    "`cancelled`, `deferred`"},
        {with(without(kMinimal, "status"), R"("status":"deferred")"), ""},
        {with(kMinimal, R"("priority":2147483648)"), "invalid value"},
        {with(kMinimal, R"("context":)" + nested(126)), ""},
        {with(kMinimal, R"("context":)" + nested(127)), "recursion limit exceeded"},
        {R"(["t","c","d","pending",0,"2024-05-01T12:00:00Z","2024-05-01T12:00:00Z",null,null,null])",
         "invalid length 10, expected struct Task with 18 elements"},
        {kMinimal + " x", "trailing characters"},
        {with(kMinimal, R"("created_at":5)"), "expected an RFC 3339 formatted date and time string"},
    };
    // Expected errors are matched as substrings, so the decoder may add text around the expected
    // part.
    for (const auto& c : cases) {
        const std::string got = decode_error(c.text);
        if (c.expected.empty())
            EXPECT_EQ(got, "") << c.text;
        else
            EXPECT_NE(got.find(c.expected), std::string::npos) << got;
    }

    // null context is absent.
    EXPECT_FALSE(json::decode<Task>(with(kMinimal, R"("context":null)")).context);

    // Decodes kMinimal, applies the change, then runs validate_task; the result is the error's
    // display text or "ok".
    auto validation = [](std::function<void(Task&)> change) {
        Task x = json::decode<Task>(kMinimal);
        change(x);
        try {
            validate_task(x);
        } catch (const TaskError& e) {
            return e.display();
        }
        return std::string("ok");
    };
    // A task_id of one space passes validation.
    EXPECT_EQ(validation([](Task& x) { x.task_id = " "; }), "ok");
    // Both description and agent_occurrence_id are emptied, yet only description is reported.
    EXPECT_EQ(validation([](Task& x) { x.description = "", x.agent_occurrence_id = ""; }),
              "invalid argument: description required");
    EXPECT_EQ(validation([](Task& x) { x.retry_count = -1; }), "invalid argument: retry_count must be >= 0, got -1");
}

TEST(TaskRecords, ClaimTextSortsMembers) {
    // Context keys are out of order and hold a non-ASCII value, to show the claim text sorts
    // members at every level, the task's own members included, and keeps the character as written.
    Task t = json::decode<Task>(with(kMinimal, R"("context":{"b":1,"a":"é"})"));
    EXPECT_EQ(claim_result_json(ClaimResult{ClaimOutcome::Stored, t}),
              R"({"outcome":"stored","task":{"agent_occurrence_id":"occ","channel_id":"c","context":{"a":"é","b":1},)"
              R"("created_at":"2024-05-01T12:00:00Z","description":"d","priority":0,"retry_count":0,)"
              R"("status":"pending","task_id":"t1","updated_at":"2024-05-01T12:00:00.250Z",)"
              R"("updated_info_available":false}})");
}

TEST(TaskRecords, SqliteForms) {
    // The nanosecond fraction is cut to microseconds in the SQLite form: .123456789 becomes
    // .123456.
    const Instant t = parse_rfc3339("2024-05-01T12:00:00.123456789Z").value();
    EXPECT_EQ(format_sqlite_timestamp(t), "2024-05-01T12:00:00.123456Z");
    // The space-separated form without a zone is read as UTC and rendered with Z.
    EXPECT_EQ(tasks::parse_sqlite_timestamp("2024-05-01 12:00:00").to_rfc3339(), "2024-05-01T12:00:00Z");
    try {
        // The T-separated form without a zone is refused; the detail starts with the parse prefix
        // and quotes the raw text.
        tasks::parse_sqlite_timestamp("2024-05-01T12:00:00");
        ADD_FAILURE();
    } catch (const TaskError& e) {
        EXPECT_EQ(e.detail().rfind("datetime parse: ", 0), 0u);
        EXPECT_NE(e.detail().find("(raw=2024-05-01T12:00:00)"), std::string::npos);
    }
    // Stored text "null" decodes to a present JSON null, while a missing column gives nullopt.
    EXPECT_EQ(decode_task_json(std::string("null"))->is_null(), true);
    EXPECT_EQ(decode_task_json(std::nullopt), std::nullopt);
}

namespace {

// Runs each test against both backends through the fixture's backend(), pg(), count(), scalar()
// and table() helpers.
class TaskStore : public orvan::testing::BackendTest {
protected:
    // A kMinimal task with the given id and updated_at, so tests differ only where they set
    // fields.
    static Task make(std::string id, std::string updated = "2024-05-01T12:00:00Z") {
        Task t = json::decode<Task>(kMinimal);
        t.task_id = std::move(id);
        t.updated_at = parse_rfc3339(updated).value();
        return t;
    }
    // Returns "token|display" for a TaskError, or "ok", so one string checks both the error kind
    // and its text.
    static std::string outcome_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const TaskError& e) {
            return std::string(e.token()) + "|" + e.display();
        }
        return "ok";
    }
    std::string tasks_table() const { return table("rozerivir", "tasks", "rozerivir_tasks"); }
};

}  // namespace

TEST_P(TaskStore, UpsertAndClaim) {
    Task t = make("a");
    t.created_at = parse_rfc3339("2024-05-01T12:00:00.123456789Z").value();
    t.context = json::parse(R"({"b":1,"a":2})");
    // Upserting the same task twice leaves one row.
    upsert_task(backend(), t);
    upsert_task(backend(), t);
    EXPECT_EQ(count(tasks_table()), 1);

    // The second upsert keeps the first created_at but replaces description and status, and clears
    // context.
    Task changed = t;
    changed.created_at = parse_rfc3339("2030-01-01T00:00:00Z").value();
    changed.description = "new";
    changed.context.reset();
    changed.status = TaskStatus::Completed;
    upsert_task(backend(), changed);
    auto got = get_task(backend(), "a");
    ASSERT_TRUE(got);
    // The kept created_at reads back cut to microseconds on both backends.
    EXPECT_EQ(got->created_at.to_rfc3339(), "2024-05-01T12:00:00.123456Z");
    EXPECT_EQ(got->description, "new");
    EXPECT_FALSE(got->context);

    // Claim of an existing id: the stored task, unchanged.
    Task other = make("a");
    other.description = "mine";
    // A claim of an existing id returns the stored task, not the caller's copy.
    ClaimResult r = try_claim_shared_task(backend(), other);
    EXPECT_EQ(r.outcome, ClaimOutcome::AlreadyClaimed);
    EXPECT_EQ(r.task.description, "new");

    Task fresh = make("b");
    fresh.context = json::parse(R"({"b":1,"a":[1,{"d":null,"c":true}]})");
    r = try_claim_shared_task(backend(), fresh);
    EXPECT_EQ(r.outcome, ClaimOutcome::Stored);
    // A fresh claim returns the caller's task unchanged; SQLite stores its context with keys
    // sorted at every depth.
    EXPECT_EQ(json::to_json(r.task), json::to_json(fresh));
    if (!pg()) {
        EXPECT_EQ(*scalar("SELECT context_json FROM rozerivir_tasks WHERE task_id = 'b'"),
                  R"({"a":[1,{"c":true,"d":null}],"b":1})");
    }

    // Self parent is fine; a missing parent is refused and nothing is stored.
    Task self = make("self");
    // A task may name itself as parent, since its own row satisfies the link.
    self.parent_task_id = "self";
    upsert_task(backend(), self);
    Task orphan = make("orphan");
    orphan.parent_task_id = "nobody";
    const std::string up = outcome_of([&] { upsert_task(backend(), orphan); });
    const std::string claim = outcome_of([&] { try_claim_shared_task(backend(), orphan); });
    // On PostgreSQL the claim's parent check fails at commit, yet it is still reported as a
    // conflict.
    if (pg()) {
        EXPECT_EQ(up.rfind("tasks_conflict|conflict: upsert_task FK: ", 0), 0u) << up;
        // The parent link is checked at COMMIT; its failure is the input's, never transient.
        EXPECT_EQ(claim, "tasks_conflict|conflict: commit: insert or update on table \"tasks\" violates foreign key "
                         "constraint \"tasks_parent_fk\"");
    } else {
        EXPECT_EQ(up, "tasks_conflict|conflict: upsert_task insert: FOREIGN KEY constraint failed");
        EXPECT_EQ(claim, "tasks_conflict|conflict: try_claim_shared_task insert: FOREIGN KEY constraint failed");
    }
    // Neither failed write left a row.
    EXPECT_FALSE(get_task(backend(), "orphan"));

    // An empty description is refused with the invalid-argument token.
    Task empty = make("x");
    empty.description = "";
    EXPECT_EQ(outcome_of([&] { upsert_task(backend(), empty); }),
              "tasks_invalid_argument|invalid argument: description required");
}

// Only a taken task_id is a lost race: any other constraint failure of the
// claim's insert surfaces with the database's own text and stores nothing.
TEST_P(TaskStore, ClaimSurfacesOtherConstraintFailures) {
    Task bad = make("neg");
    // The backend functions are called directly so the negative retry_count reaches the database's
    // CHECK rather than validate_task.
    bad.retry_count = -1;  // past the argument checks, as another writer might send it
    const std::string claim = outcome_of([&] {
        if (pg())
            pg_try_claim_shared_task(pg_store(), bad);
        else
            sqlite_try_claim_shared_task(sqlite_store(), bad);
    });
    // A CHECK failure in the claim is reported as invalid argument, not conflict.
    if (pg())
        EXPECT_EQ(claim.rfind("tasks_invalid_argument|invalid argument: try_claim_shared_task insert CHECK: ", 0), 0u)
            << claim;
    else
        EXPECT_EQ(claim,
                  "tasks_invalid_argument|invalid argument: try_claim_shared_task insert: CHECK constraint failed: "
                  "retry_count >= 0")
            << claim;
    EXPECT_FALSE(get_task(backend(), "neg"));
    // After the failed claim the store still works: the first claim of "ok" stores, the second
    // finds it taken.
    EXPECT_EQ(try_claim_shared_task(backend(), make("ok")).outcome, ClaimOutcome::Stored);
    EXPECT_EQ(try_claim_shared_task(backend(), make("ok")).outcome, ClaimOutcome::AlreadyClaimed);
}

TEST_P(TaskStore, ConcurrentClaimsHaveOneWinner) {
    // Each thread claims through its own store handle on the same database
    // (PostgreSQL: the shared pool; SQLite: the one connection lock).
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            Task t = make("race");
            t.description = "claimer " + std::to_string(i);
            if (try_claim_shared_task(backend(), t).outcome == ClaimOutcome::Stored) ++stored;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(stored.load(), 1);
}

TEST_P(TaskStore, GetUpdateDelete) {
    EXPECT_FALSE(get_task(backend(), "none"));
    // An empty task_id is refused before any lookup.
    EXPECT_EQ(outcome_of([&] { get_task(backend(), ""); }), "tasks_invalid_argument|invalid argument: task_id required");
    Task parent = make("p");
    parent.outcome = json::parse(R"({"r":1})");
    upsert_task(backend(), parent);
    Task child = make("c");
    child.parent_task_id = "p";
    upsert_task(backend(), child);

    // Updating an unknown id returns false rather than throwing.
    EXPECT_FALSE(update_task_status(backend(), "none", TaskStatus::Active, std::nullopt));
    // A nullopt outcome leaves the stored outcome as is, while updated_at moves forward.
    EXPECT_TRUE(update_task_status(backend(), "p", TaskStatus::Completed, std::nullopt));
    auto p = get_task(backend(), "p");
    EXPECT_EQ(p->status, TaskStatus::Completed);
    EXPECT_EQ(json::to_compact(*p->outcome), R"({"r":1})");
    EXPECT_GT(p->updated_at, parent.updated_at);
    // A JSON null outcome, unlike nullopt, overwrites it, so the task encodes "outcome":null.
    EXPECT_TRUE(update_task_status(backend(), "p", TaskStatus::Pending, json::Value()));
    EXPECT_NE(json::to_json(*get_task(backend(), "p")).find(R"("outcome":null)"), std::string::npos);
    // SQLite keeps updated_at as 27 characters: date 10, 'T', time 8, '.', six fraction digits and
    // 'Z'.
    if (!pg()) {
        const std::string stored = *scalar("SELECT updated_at FROM rozerivir_tasks WHERE task_id = 'p'");
        EXPECT_EQ(stored.size(), 27u);
        EXPECT_EQ(stored.back(), 'Z');
    }

    // The parent cannot be deleted while child "c" points at it.
    const std::string refused = outcome_of([&] { delete_task(backend(), "p"); });
    EXPECT_EQ(refused.rfind(pg() ? "tasks_conflict|conflict: delete_task FK: "
                                 : "tasks_conflict|conflict: delete_task exec: FOREIGN KEY constraint failed",
                            0),
              0u)
        << refused;
    // Deleting returns true when a row was removed and false when none was; with the child gone
    // the parent can go.
    EXPECT_TRUE(delete_task(backend(), "c"));
    EXPECT_FALSE(delete_task(backend(), "c"));
    EXPECT_TRUE(delete_task(backend(), "p"));
}

TEST_P(TaskStore, ListPagesFiltersAndCursor) {
    // Five tasks; b and a share one updated_at.
    upsert_task(backend(), make("a", "2024-05-01T12:00:03Z"));
    upsert_task(backend(), make("b", "2024-05-01T12:00:03Z"));
    upsert_task(backend(), make("c", "2024-05-01T12:00:02Z"));
    Task d = make("d", "2024-05-01T12:00:01Z");
    d.status = TaskStatus::Cancelled;
    d.parent_task_id = "a";
    upsert_task(backend(), d);
    Task e = make("e", "2024-05-01T12:00:00.000001Z");
    e.channel_id = "other";
    upsert_task(backend(), e);

    std::vector<std::string> order;
    std::vector<std::size_t> sizes;
    std::optional<TaskCursor> cursor;
    // Pages of two over five tasks give sizes 2, 2, 1; the last page has no next_cursor, which
    // ends the loop.
    do {
        TaskListPage page = list_tasks(backend(), TaskFilter{}, cursor, 2);
        sizes.push_back(page.items.size());
        for (const auto& t : page.items) order.push_back(t.task_id);
        cursor = page.next_cursor;
    } while (cursor);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "d", "e"}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));

    TaskFilter f;
    // Status and parent filters combine: only d is both cancelled and a child of a.
    f.status = TaskStatus::Cancelled;
    f.parent_task_id = "a";
    auto page = list_tasks(backend(), f, std::nullopt, 10);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].task_id, "d");

    f = TaskFilter{};
    // Both bounds are inclusive: c at 12:00:02 and d at 12:00:01 are the two matches.
    f.updated_after = parse_rfc3339("2024-05-01T12:00:01Z").value();
    f.updated_before = parse_rfc3339("2024-05-01T12:00:02Z").value();
    EXPECT_EQ(list_tasks(backend(), f, std::nullopt, 10).items.size(), 2u);
    f = TaskFilter{};
    // The default filter includes every channel, as e showed in the walk; the channel filter keeps
    // only e.
    f.channel_id = "other";
    EXPECT_EQ(list_tasks(backend(), f, std::nullopt, 10).items.size(), 1u);

    // Limits must lie in [1, 10000]; 0, -1 and 10001 each fall just outside.
    for (std::int64_t bad : {0LL, -1LL, 10001LL})
        EXPECT_EQ(outcome_of([&] { list_tasks(backend(), TaskFilter{}, std::nullopt, bad); }),
                  "tasks_invalid_argument|invalid argument: limit must be in [1, 10000], got " + std::to_string(bad));
    // A cursor whose version the store does not support is refused as an invalid argument.
    EXPECT_EQ(outcome_of([&] { list_tasks(backend(), TaskFilter{}, TaskCursor{"v2", Instant(), "x"}, 5); }),
              "tasks_invalid_argument|invalid argument: TaskCursor version v2 unsupported");
}

// Instantiates every TaskStore test once per backend.
ORVAN_BOTH_BACKENDS(TaskStore);
