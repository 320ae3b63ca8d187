"""Task methods: upsert, shared claim, get, status update, delete, listing."""
import json
import threading

import pytest

import orvan_persist as o


@pytest.fixture
def engine(dsn):
    return o.Engine(dsn, "tasks-test-key", pqc_sweep_on_init=False)


def task(task_id="t1", **over):
    rec = {
        "task_id": task_id,
        "channel_id": "chan",
        "description": "do it",
        "status": "pending",
        "created_at": "2024-05-01T12:00:00.123456789Z",
        "updated_at": "2024-05-01T12:00:00Z",
        "agent_occurrence_id": "occ",
    }
    rec.update(over)
    return json.dumps(rec)


def test_upsert_get_claim(engine):
    assert engine.task_upsert(task(context={"b": 1, "a": 2})) is None
    assert engine.task_upsert(task(context={"b": 1, "a": 2})) is None
    got = engine.task_get("t1")
    assert got == (
        '{"task_id":"t1","channel_id":"chan","description":"do it","status":"pending","priority":0,'
        '"created_at":"2024-05-01T12:00:00.123456Z","updated_at":"2024-05-01T12:00:00Z",'
        '"context":{"a":2,"b":1},"retry_count":0,"updated_info_available":false,"agent_occurrence_id":"occ"}'
    )
    assert engine.task_get("missing") is None

    claim = engine.task_try_claim_shared(task(description="mine"))
    assert claim.startswith('{"outcome":"already_claimed","task":{"agent_occurrence_id":"occ"')
    assert json.loads(claim)["task"]["description"] == "do it"

    fresh = json.loads(engine.task_try_claim_shared(task_json=task("t2")))
    assert fresh["outcome"] == "stored"
    assert list(fresh["task"]) == sorted(fresh["task"])
    assert set(fresh["task"]) == {"agent_occurrence_id", "channel_id", "created_at", "description", "priority",
                                  "retry_count", "status", "task_id", "updated_at", "updated_info_available"}


def test_parent_links(engine, dsn):
    engine.task_upsert(task("parent"))
    engine.task_upsert(task("child", parent_task_id="parent"))
    with pytest.raises(o.Conflict, match="^conflict: delete_task"):
        engine.task_delete("parent")
    orphan = task("orphan", parent_task_id="nobody")
    with pytest.raises(o.Conflict, match="^conflict: upsert_task"):
        engine.task_upsert(orphan)
    with pytest.raises(o.Conflict):  # checked at COMMIT on PostgreSQL: never transient
        engine.task_try_claim_shared(orphan)
    assert engine.task_get("orphan") is None
    assert engine.task_delete("child") is True
    assert engine.task_delete("child") is False
    assert engine.task_delete("parent") is True


def test_update_status(engine):
    engine.task_upsert(task(outcome={"r": 1}))
    assert engine.task_update_status("t1", "completed", None) is True
    got = json.loads(engine.task_get("t1"))
    assert got["status"] == "completed" and got["outcome"] == {"r": 1}
    assert got["updated_at"] > "2024-05-01T12:00:00Z"
    assert engine.task_update_status("t1", "pending", "null") is True
    assert json.loads(engine.task_get("t1"))["outcome"] is None
    assert engine.task_update_status("nope", "active", "[1]") is False


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda e: e.task_upsert("{}"), ValueError, "^Task decode: missing field `task_id`"),
        (lambda e: e.task_upsert(task() + "x"), ValueError, "^Task decode: trailing characters"),
        (lambda e: e.task_upsert(task(description="")), o.Permanent, "^invalid argument: description required$"),
        (lambda e: e.task_upsert(task(retry_count=-1)), o.Permanent,
         r"^invalid argument: retry_count must be >= 0, got -1$"),
        (lambda e: e.task_get(""), o.Permanent, "^invalid argument: task_id required$"),
        (lambda e: e.task_update_status("", "Pending", "{"), ValueError, "^unknown TaskStatus: Pending$"),
        (lambda e: e.task_update_status("t1", "active", ""), ValueError, "^outcome_json decode: "),
        (lambda e: e.task_update_status("t1", "active", "[" * 128 + "]" * 128), ValueError, "^outcome_json decode: "),
        (lambda e: e.task_list("null", None, 0), ValueError, "^TaskFilter decode: "),
        (lambda e: e.task_list("{}", '{"version":"v1","last_ts":"2024-01-01T00:00:00Z"}', 5), ValueError,
         "^TaskCursor decode: missing field `last_id`"),
        (lambda e: e.task_list("{}", None, 0), o.Permanent, r"^invalid argument: limit must be in \[1, 10000\], got 0$"),
        (lambda e: e.task_list("{}", '{"version":"v0","last_ts":"2024-01-01T00:00:00Z","last_id":"a"}', 5),
         o.Permanent, "^invalid argument: TaskCursor version v0 unsupported$"),
        (lambda e: e.task_upsert(5), TypeError, "task_json"),
    ],
)
def test_refusals(engine, call, exc, message):
    with pytest.raises(exc, match=message):
        call(engine)


def test_list_pages(engine):
    for i, ts in enumerate(["2024-05-01T12:00:03Z", "2024-05-01T12:00:03Z", "2024-05-01T12:00:02Z",
                            "2024-05-01T12:00:01Z", "2024-05-01T12:00:00Z"]):
        engine.task_upsert(task("abcde"[i], updated_at=ts, status="cancelled" if i == 3 else "active"))
    seen, cursor, sizes = [], None, []
    while True:
        page = json.loads(engine.task_list('{"tenant_id":"ignored"}', cursor, 2))
        sizes.append(len(page["items"]))
        seen += [t["task_id"] for t in page["items"]]
        if "next_cursor" not in page:
            break
        cursor = json.dumps(page["next_cursor"])
    assert seen == ["b", "a", "c", "d", "e"] and sizes == [2, 2, 1]
    only = json.loads(engine.task_list(json.dumps({"status": "cancelled"}), None, 10))
    assert [t["task_id"] for t in only["items"]] == ["d"]
    bounded = json.loads(engine.task_list(
        json.dumps({"updated_after": "2024-05-01T12:00:01Z", "updated_before": "2024-05-01T12:00:02Z"}), None, 10))
    assert [t["task_id"] for t in bounded["items"]] == ["c", "d"]


def test_concurrent_claims_have_one_winner(engine):
    outcomes = []

    def claim(i):
        outcomes.append(json.loads(engine.task_try_claim_shared(task("race", description=f"c{i}")))["outcome"])

    threads = [threading.Thread(target=claim, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == ["already_claimed"] * 5 + ["stored"]
