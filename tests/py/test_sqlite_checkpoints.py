"""SQLite file stores move their write-ahead log into the database file on a
background thread: a commit does not wait for the checkpoint, the log stays
bounded, nothing is lost, and a forked child can drop its copy of the engine."""
import json
import os
import sqlite3
import threading

import orvan_persist

from test_directory import wait_for
from test_ingest import SIGNING_KEY_ID, Agent, batch

PAGE = 4096


def big_batch(agent, prefix, traces=4, components=10, text_bytes=150_000):
    """About traces * components * text_bytes bytes of event rows in one batch."""
    filler = "x" * text_bytes
    return batch([agent.trace(f"{prefix}-{t}", "2.7.0", [{"n": i, "text": filler} for i in range(components)])
                  for t in range(traces)])


def test_a_large_commit_reaches_the_database_file_without_another_write(tmp_path):
    path = tmp_path / "store.db"
    agent = Agent("ckpt-key")
    eng = orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
    eng.put_public_key(agent.key_record_json())
    before = os.path.getsize(path)
    # About 1,500 pages: more than the background threshold, far less than
    # the size at which a commit would checkpoint by itself.
    assert eng.receive_and_persist(big_batch(agent, "one"))["trace_events_inserted"] == 40
    # The file alone (as a reader that ignores the log would see it) comes to
    # hold the rows. Until the checkpoint has finished it is partly written
    # (such a reader may find it malformed), so it is read until it is whole.
    def rows_in_file():
        try:
            with sqlite3.connect(f"file:{path}?immutable=1", uri=True) as c:
                return c.execute("SELECT count(*) FROM trace_events").fetchone()[0]
        except sqlite3.DatabaseError:
            return None
    assert wait_for(lambda: rows_in_file() == 40, timeout=60), (before, os.path.getsize(path), rows_in_file())
    assert os.path.getsize(path) >= before + 1000 * PAGE
    del eng


def test_many_commits_keep_the_log_bounded_and_every_row(tmp_path):
    path = tmp_path / "store.db"
    agent = Agent("ckpt-key")
    eng = orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
    eng.put_public_key(agent.key_record_json())
    reader = sqlite3.connect(path, isolation_level=None)
    largest_wal = 0
    for n in range(12):  # about 70 MB in all, 6 MB a commit
        assert eng.receive_and_persist(big_batch(agent, f"b{n}"))["trace_events_inserted"] == 40
        assert reader.execute("SELECT count(*) FROM trace_events").fetchone()[0] == 40 * (n + 1)
        largest_wal = max(largest_wal, os.path.getsize(f"{path}-wal"))
    reader.close()
    # The log stays near the bound at which a commit checkpoints by itself
    # (10,000 pages), whether or not the background thread keeps up: a
    # checkpoint that a reader cut short can leave it a few commits more.
    assert largest_wal <= (10_000 + 4 * 1_600) * (PAGE + 24), largest_wal
    del eng
    with sqlite3.connect(path) as c:
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert c.execute("SELECT count(*) FROM trace_events").fetchone()[0] == 480
        assert c.execute("SELECT count(DISTINCT trace_id) FROM trace_events").fetchone()[0] == 48


def test_small_commits_from_several_threads_keep_the_log_bounded(tmp_path):
    # Commits that follow each other without pause keep waking the background
    # thread, so one of its checkpoints is nearly always running: the log
    # still stays near the bound at which a commit checkpoints by itself.
    path = tmp_path / "store.db"
    eng = orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
    largest_wal, errors = [0], []

    def write(t):
        try:
            for i in range(12_000):
                eng.task_upsert(json.dumps({"task_id": f"w{t}-{i % 200}", "channel_id": "c", "description": "d",
                                            "status": "pending", "created_at": "2024-05-01T12:00:00Z",
                                            "updated_at": "2024-05-01T12:00:00Z", "agent_occurrence_id": "occ"}))
                if i % 500 == 0:
                    largest_wal[0] = max(largest_wal[0], os.path.getsize(f"{path}-wal"))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=write, args=(t,)) for t in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and not any(t.is_alive() for t in threads), errors
    largest = max(largest_wal[0], os.path.getsize(f"{path}-wal"))
    assert largest <= (10_000 + 4 * 1_600) * (PAGE + 24), largest
    del eng
    with sqlite3.connect(path) as c:
        assert c.execute("SELECT count(*) FROM rozerivir_tasks").fetchone()[0] == 400


def test_a_forked_child_drops_its_engine_and_the_parent_goes_on(tmp_path):
    path = tmp_path / "store.db"
    agent = Agent("ckpt-key")
    eng = orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
    eng.put_public_key(agent.key_record_json())
    eng.receive_and_persist(big_batch(agent, "before"))
    pid = os.fork()
    if pid == 0:  # the child never touches the store: it only lets go of it
        try:
            del eng
            os._exit(0)
        except BaseException:  # pragma: no cover - reported through the exit code
            os._exit(1)
    reaped = []

    def child_ended():
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            reaped.append(status)
        return bool(done)

    if not wait_for(child_ended, timeout=60):
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        raise AssertionError("the child hung while dropping its engine")
    assert os.WIFEXITED(reaped[0]) and os.WEXITSTATUS(reaped[0]) == 0
    assert eng.receive_and_persist(big_batch(agent, "after"))["trace_events_inserted"] == 40
    del eng
    with sqlite3.connect(path) as c:
        assert c.execute("SELECT count(*) FROM trace_events").fetchone()[0] == 80
