"""An SQLite store is the file it was opened on.

Every fork closes the engine's connections, and the next call of the parent
and of each child opens the store again: always the file `Engine()` opened,
however it was named (a relative path or URI, "..", a symbolic link) and
wherever the process has moved since, with the URI's parameters; nothing is
made or read in another folder.
"""
import os
import sqlite3
import urllib.parse

import pytest

import orvan_persist as op
from test_pool_fork import HOST_RUNS, fork_child, task_json, wait_children

# Rounds of each child-process case here (the stress script raises HOST_RUNS).
ROUNDS = max(2, HOST_RUNS // 32)


def tasks_in(path):
    with sqlite3.connect(f"file:{urllib.parse.quote(str(path))}?mode=ro", uri=True) as c:
        return {row[0] for row in c.execute("SELECT task_id FROM rozerivir_tasks")}


def engine(dsn):
    return op.Engine(dsn, "file-key", pqc_sweep_on_init=False)


def calls_see_their_own_store(eng, who, tmp_path):
    """In the parent (`who` "parent") or in forked children: the next call
    opens the store again; it serves the store's rows, not another's, and
    writes there."""
    def work(name):
        assert eng.task_get("in-a") is not None
        assert eng.task_get("in-b") is None
        eng.task_upsert(task_json(name))

    if who == "parent":
        wait_children([fork_child(lambda: None, tmp_path / "idle.txt")], [tmp_path / "idle.txt"])
        work("parent")
        return {"parent"}
    names = [f"{who}{c}" for c in range(ROUNDS)]
    reports = [tmp_path / f"{name}.txt" for name in names]
    wait_children([fork_child(lambda n=name: work(n), r) for name, r in zip(names, reports)], reports)
    return set(names)


NAMES = [
    # (connection string in folder a, how the file is reached from the test's folder)
    ("sqlite:///file:store.db?mode=rwc", "a/store.db"),
    ("sqlite:///store.db", "a/store.db"),
    ("sqlite:///file:./sub/../store.db?mode=rwc&cache=private", "a/store.db"),
    ("sqlite:///file:st%20ore.db?mo%64e=rwc#fragment", "a/st ore.db"),
    ("sqlite:///file://localhost{tmp}/a/s%3F.db?mode=rwc", "a/s?.db"),
]


@pytest.mark.parametrize("dsn, file", NAMES, ids=[n[0] for n in NAMES])
def test_a_store_opened_by_a_relative_name_stays_on_its_file_after_the_process_moves(tmp_path, monkeypatch,
                                                                                        dsn, file):
    a, b, empty = tmp_path / "a", tmp_path / "b", tmp_path / "empty"
    for folder in (a / "sub", b, empty):
        folder.mkdir(parents=True)
    dsn = dsn.format(tmp=tmp_path)
    # Folder b holds a store of the same relative name, with other rows.
    monkeypatch.chdir(b)
    engine(dsn.replace("localhost" + str(tmp_path) + "/a/", "localhost" + str(b) + "/")).task_upsert(
        task_json("in-b"))
    in_b = sorted(os.listdir(b))
    monkeypatch.chdir(a)
    eng = engine(dsn)
    eng.task_upsert(task_json("in-a"))
    written = {"in-a"}
    for folder in (b, empty):
        monkeypatch.chdir(folder)
        written |= calls_see_their_own_store(eng, "child", tmp_path)
        written |= calls_see_their_own_store(eng, "parent", tmp_path)
    assert tasks_in(tmp_path / file) == written
    assert os.listdir(empty) == [] and sorted(os.listdir(b)) == in_b


def test_a_store_reached_through_a_link_stays_on_the_file_it_opened(tmp_path, monkeypatch):
    # The link is read once, at the open: swapped to another folder holding
    # a store of the same name, the engine stays on its own file; the file's
    # folder replaced by another with a store of that name is a store the
    # engine was not opened on, and no retry mends that.
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    engine(f"sqlite:///{b}/store.db").task_upsert(task_json("in-b"))
    (tmp_path / "link").symlink_to(a)
    monkeypatch.chdir(tmp_path)
    eng = engine("sqlite:///file:link/store.db?mode=rwc")
    eng.task_upsert(task_json("in-a"))
    (tmp_path / "link").unlink()
    (tmp_path / "link").symlink_to(b)
    written = {"in-a"} | calls_see_their_own_store(eng, "child", tmp_path)
    written |= calls_see_their_own_store(eng, "parent", tmp_path)
    assert tasks_in(a / "store.db") == written and tasks_in(b / "store.db") == {"in-b"}

    os.rename(a, tmp_path / "a-moved")
    os.rename(b, a)

    def refused():
        with pytest.raises(op.Permanent, match=f"{a}/store.db is another file than the one the store was opened on"):
            eng.task_get("in-a")

    report = tmp_path / "refused.txt"
    wait_children([fork_child(refused, report)], [report])
    refused()
    assert tasks_in(a / "store.db") == {"in-b"}


@pytest.mark.parametrize("dsn", ["sqlite:///", "sqlite:///file::memory:", "sqlite:///file:x?mode=memory&cache=shared"])
def test_a_store_without_a_file_stays_with_the_process_that_opened_it(tmp_path, dsn):
    # A temporary or in-memory database: the parent keeps it across forks, a
    # child cannot reach it and is told so for good.
    eng = engine(dsn)
    eng.task_upsert(task_json("before"))

    def refused():
        with pytest.raises(op.Permanent, match="in-memory database belongs to the process that opened it"):
            eng.task_get("before")

    report = tmp_path / "child.txt"
    wait_children([fork_child(refused, report)], [report])
    eng.task_upsert(task_json("after"))
    assert eng.task_get("before") is not None and eng.task_get("after") is not None
