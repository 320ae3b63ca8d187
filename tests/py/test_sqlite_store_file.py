"""An SQLite store is the file it was opened on.

Every fork closes the engine's connections, and the next call of the parent
and of each child opens the store again: always the file `Engine()` opened,
however it was named (a relative path or URI, "..", a symbolic link) and
wherever the process has moved since, with the URI's parameters; nothing is
made or read in another folder. A connection SQLite could open only for
reading (the file or its mount not writable at that moment) is never kept:
that call fails `Transient` and the next one opens again, so the failure
ends with its cause. A store opened read-only on purpose refuses writes as a
failure no retry mends.
"""
import gc
import json
import os
import pathlib
import pwd
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import urllib.parse

import pytest

import orvan_persist as op
import test_consensus_moderation as moderation
import test_incident
import test_pool_concurrency as families
import test_telemetry
from test_directory import key_record
from test_graph import node
from test_key_store_files import other_user
from test_pool_fork import CALL_TIMEOUT, HOST_RUNS, fork_child, task_json, wait_children

# Rounds of each child-process case here (the stress script raises HOST_RUNS).
ROUNDS = max(2, HOST_RUNS // 32)


def tasks_in(path):
    # Closed here: sqlite3's "with" only ends the transaction, and the
    # connection (kept by a reference cycle until a collection) would hold
    # the file's log in use, as another process sees it, after its file is
    # renamed or replaced.
    c = sqlite3.connect(f"file:{urllib.parse.quote(str(path))}?mode=ro", uri=True)
    try:
        return {row[0] for row in c.execute("SELECT task_id FROM rozerivir_tasks")}
    finally:
        c.close()


def run_sql(path, sql):
    """Runs `sql` on its own (autocommit) and closes the connection; the rows it returned."""
    c = sqlite3.connect(path, isolation_level=None)
    try:
        return c.execute(sql).fetchall()
    finally:
        c.close()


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


@pytest.mark.parametrize("when", ["while-open", "after-a-fork"])
@pytest.mark.parametrize("how", ["made-again", "renamed-over"])
def test_a_store_whose_file_was_replaced_refuses_every_call_for_good_and_writes_nothing(tmp_path, how, when):
    # The file at the store's path is another, with the store's tables: made
    # again at once after the store's was removed (ext4 hands a new file the
    # number of an inode just freed), or renamed over it (a restore). No write
    # is reported stored, neither into the store's file, no longer at its
    # path, nor into the file now there; every call after fails for good, in
    # the parent and in children forked later; the file now at the path is
    # left as it was, and the log beside it empty.
    # The other file, made first: a store holding the task "in-other".
    other = tmp_path / "other.db"
    engine(f"sqlite:///{other}").task_upsert(task_json("in-other"))
    folder = tmp_path / "store"
    folder.mkdir()
    path = folder / "store.db"
    eng = engine(f"sqlite:///{path}")
    eng.task_upsert(task_json("before"))
    if when == "after-a-fork":
        report = tmp_path / "idle.txt"
        wait_children([fork_child(lambda: None, report)], [report])
    # A fork leaves the store's log beside its file, and a restore that does
    # not remove it hands it to the file put there: the test removes it as a
    # restore must (made again, after the file, which then gets the number
    # of the store's inode where nothing holds it). An engine with the file
    # open keeps its log, and must leave no frame in it.
    def remove_log():
        for name in ("store.db-wal", "store.db-shm"):
            if (folder / name).exists():
                os.unlink(folder / name)

    if how == "made-again":
        os.unlink(path)
        shutil.copyfile(other, path)
        remove_log()
    else:
        if when == "after-a-fork":
            remove_log()
        os.rename(other, path)

    def refused():
        # The first write is one whose commit a store may take for a conflict
        # when SQLite refuses it as a constraint.
        for call in (lambda: eng.rozoravidu_upsert_node(node("n-after"), 0),
                     lambda: eng.task_upsert(task_json("after")), lambda: eng.task_get("before")):
            with pytest.raises(op.Permanent, match=f"{path} (was removed or replaced after|is another file than)"):
                call()

    refused()
    report = tmp_path / "child.txt"
    wait_children([fork_child(refused, report)], [report])
    refused()
    del eng
    log = folder / "store.db-wal"
    assert not log.exists() or log.stat().st_size == 0
    assert run_sql(path, "PRAGMA integrity_check") == [("ok",)]
    assert tasks_in(path) == {"in-other"}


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


@pytest.mark.parametrize("query", ["mode=ro", "immutable=1"])
def test_a_store_opened_read_only_on_purpose_reads_and_refuses_writes_for_good(tmp_path, query):
    path = tmp_path / "store.db"
    engine(f"sqlite:///{path}").task_upsert(task_json("seed"))
    eng = engine(f"sqlite:///file:{path}?{query}")

    def check():
        assert eng.task_get("seed") is not None
        with pytest.raises(op.Permanent, match="attempt to write a readonly database"):
            eng.task_upsert(task_json("write"))

    check()
    report = tmp_path / "child.txt"
    wait_children([fork_child(check, report)], [report])
    check()
    assert tasks_in(path) == {"seed"}


# Runs as root in a child process; `how` makes the store's file unwritable
# and writable again: "chmod" as another user (mode 0444 then 0644), "mount"
# by remounting a bind mount of its folder read-only (in a mount namespace of
# its own), "-wal" or "-shm" by making the log or its index immutable
# (chattr +i, which binds root too; made empty first where none is left). A
# remount needs no file of the mount open for writing: the engine's
# connections are closed by a fork.
READ_ONLY_SCRIPT = r"""
import json, os, sqlite3, subprocess, sys
import orvan_persist as op  # both before dropping root: their folders may be closed to the other user
cfg = json.loads(sys.argv[1])
path, folder, rounds = cfg["path"], os.path.dirname(cfg["path"]), cfg["rounds"]
if cfg["how"] == "chmod":
    os.environ["ORVAN_DATA_DIR"] = cfg["data"]
    os.setgid(cfg["uid"]); os.setuid(cfg["uid"])
    block, unblock = (lambda: os.chmod(path, 0o444)), (lambda: os.chmod(path, 0o644))
elif cfg["how"] in ("-wal", "-shm"):
    beside = path + cfg["how"]
    def block():
        open(beside, "a").close()
        subprocess.run(["chattr", "+i", beside], check=True)
    unblock = lambda: subprocess.run(["chattr", "-i", beside], check=True)
else:
    subprocess.run(["mount", "--bind", folder, folder], check=True)
    remount = lambda how: subprocess.run(["mount", "-o", f"remount,{how},bind", folder], check=True)
    block, unblock = (lambda: remount("ro")), (lambda: remount("rw"))

def task(t):
    return json.dumps({"task_id": t, "channel_id": "c", "description": "d", "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})

def outcome(fn):
    try:
        fn()
        return "ok"
    except op.Transient as e:
        return "Transient" if "could be opened for reading only" in str(e) else f"Transient: {e}"
    except Exception as e:
        return f"{type(e).__name__}: {e}"

def blocked_then_not(eng, name):
    # The call that opens while the file is unwritable fails, and so do the
    # calls after it while the cause lasts; once it is gone, the next call
    # opens again and every call works.
    block()
    seen = [outcome(lambda: eng.task_upsert(task(name + "-blocked"))), outcome(lambda: eng.task_get("seed"))]
    unblock()
    seen += [outcome(lambda i=i: eng.task_upsert(task(f"{name}-{i}"))) for i in range(3)]
    return seen

def forked(work):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            work()
            code = 0
        finally:
            os._exit(code)
    return os.waitpid(pid, 0)[1]

dsn = "sqlite:///" + path
op.Engine(dsn, "ro-key", pqc_sweep_on_init=False).task_upsert(task("seed"))
results = []
for r in range(rounds):
    forked(lambda: None)  # closes the connections of engines not yet gone
    block()
    results.append(["Engine()", outcome(lambda: op.Engine(dsn, "ro-key", pqc_sweep_on_init=False))])
    unblock()
    eng = op.Engine(dsn, "ro-key", pqc_sweep_on_init=False)
    eng.task_upsert(task(f"r{r}"))
    # A child's first call after the fork, then the parent's.
    read, write = os.pipe()
    status = forked(lambda: os.write(write, json.dumps(blocked_then_not(eng, f"child{r}")).encode()))
    os.close(write)
    results.append(["child", status, json.loads(os.read(read, 65536))])
    os.close(read)
    forked(lambda: None)
    results.append(["parent", blocked_then_not(eng, f"parent{r}")])
    del eng
print(json.dumps(results))
with sqlite3.connect(path) as c:
    print(json.dumps(sorted(row[0] for row in c.execute("SELECT task_id FROM rozerivir_tasks"))))
"""


def read_only_runs(cmd, cfg):
    done = subprocess.run(cmd + [sys.executable, "-c", READ_ONLY_SCRIPT, json.dumps(cfg)], capture_output=True,
                          text=True, timeout=10 * CALL_TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr
    results, stored = (json.loads(line) for line in done.stdout.splitlines())
    what = cfg["path"]
    if cfg["how"] in ("-wal", "-shm"):
        what = f"{what}-wal or {what}-shm (the log beside it or the log's index)"
    refused = f"sqlite open: backend: sqlite open: attempt to write a readonly database: {what} could be " \
              "opened for reading only"
    for r in range(cfg["rounds"]):
        (what, opened), child, parent = results[3 * r:3 * r + 3]
        assert what == "Engine()" and opened.startswith("RuntimeError: " + refused), opened
        # The cause as the system gives it, for this user, never a want of descriptors.
        cause = {"chmod": "(EACCES)", "mount": "(EROFS)"}.get(cfg["how"], "(EPERM)")
        assert "not writable by this process at the moment: " in opened and cause in opened, opened
        assert child == ["child", 0, ["Transient", "Transient", "ok", "ok", "ok"]]
        assert parent == ["parent", ["Transient", "Transient", "ok", "ok", "ok"]]
    assert stored == sorted(["seed"] + [f"r{r}" for r in range(cfg["rounds"])] +
                            [f"{who}{r}-{i}" for who in ("child", "parent") for r in range(cfg["rounds"])
                             for i in range(3)])


def test_a_store_file_another_user_cannot_write_for_a_while_fails_only_while_it_lasts():
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")
    uid = other_user()
    top = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))  # a folder the other user may reach
    try:
        os.chmod(top, 0o755)
        for name in ("data", "store"):
            (top / name).mkdir(mode=0o700)
            os.chown(top / name, uid, uid)
        read_only_runs([], {"how": "chmod", "path": str(top / "store" / "s.db"), "data": str(top / "data"),
                            "uid": uid, "rounds": ROUNDS})
    finally:
        shutil.rmtree(top)


def test_a_store_on_a_mount_remounted_read_only_for_a_while_fails_only_while_it_lasts(tmp_path):
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs root and a mount namespace")
    (tmp_path / "store").mkdir()
    read_only_runs(["unshare", "-m", "--propagation", "private"],
                   {"how": "mount", "path": str(tmp_path / "store" / "s.db"), "rounds": ROUNDS})


def test_a_text_quoting_a_name_not_in_utf8_reaches_the_host_as_text(tmp_path):
    # SQLite quotes a URI's parameters and the store's file name in its
    # bytes: a percent-encoded byte that is not UTF-8 is replaced, and the
    # class stays the one the call promises.
    with pytest.raises(RuntimeError) as ei:
        engine(f"sqlite:///file:{tmp_path}/s.db?vfs=x%E9")
    assert str(ei.value) == "sqlite open: backend: sqlite open: no such vfs: x\ufffd"
    # A file of that name that cannot be written when the next call opens
    # it again (every fork closes the connections): as root, made immutable.
    eng = engine(f"sqlite:///file:{tmp_path}/s%E9.db")
    eng.task_upsert(task_json("seed"))
    path = os.fsencode(tmp_path) + b"/s\xe9.db"
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    if subprocess.run([b"chattr", b"+i", path], capture_output=True).returncode != 0:
        pytest.skip("needs root and a file system that makes a file immutable")
    try:
        with pytest.raises(op.Transient) as ei:
            eng.task_upsert(task_json("blocked"))
    finally:
        subprocess.run([b"chattr", b"-i", path], check=True)
    assert f"{tmp_path}/s\ufffd.db could be opened for reading only" in str(ei.value), str(ei.value)


@pytest.mark.parametrize("beside", ["-wal", "-shm"])
def test_a_store_whose_log_or_index_cannot_be_written_for_a_while_fails_only_while_it_lasts(tmp_path, beside):
    # SQLite opens a log or index it cannot write for reading only, without
    # a word; the index is then shared by every connection of the process to
    # the file until the last one closes.
    probe = tmp_path / "probe"
    probe.touch()
    if os.geteuid() != 0 or subprocess.run(["chattr", "+i", str(probe)], capture_output=True).returncode != 0:
        pytest.skip("needs root and a filesystem with immutable files (chattr +i)")
    subprocess.run(["chattr", "-i", str(probe)], check=True)
    (tmp_path / "store").mkdir()
    path = tmp_path / "store" / "s.db"
    try:
        read_only_runs([], {"how": beside, "path": str(path), "rounds": ROUNDS})
    finally:
        for name in ("s.db-wal", "s.db-shm"):
            subprocess.run(["chattr", "-i", str(path.parent / name)], capture_output=True)


# Runs in a child process: after each fork (which closes the engine's
# connections) the next call opens the store again with `extra` descriptors
# left to open; then the bound is lifted and the
# call after is made. Prints, per `extra`, both outcomes and how many
# descriptors of the log the process held after each (two: the store's
# connection and its checkpointer's).
EMFILE_SCRIPT = r"""
import json, os, resource, sys
import orvan_persist as op
path = sys.argv[1]
log = path + "-wal"
def task(t):
    return json.dumps({"task_id": t, "channel_id": "c", "description": "d", "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})
def open_files():
    return os.listdir("/proc/self/fd")
def log_descriptors():
    held = 0
    for fd in open_files():
        try:
            held += os.readlink(f"/proc/self/fd/{fd}") == log
        except OSError:
            pass
    return held
def outcome(fn):
    try:
        fn()
        return "ok"
    except op.Transient as e:
        # The text names the cause, never permissions.
        text = str(e)
        return "Transient" if "too many open files" in text and "mode=ro" not in text else f"Transient: {e}"
    except Exception as e:
        return f"{type(e).__name__}: {e}"
eng = op.Engine("sqlite:///" + path, "emfile-key", pqc_sweep_on_init=False)
eng.task_upsert(task("seed"))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
results = []
for extra in range(8):
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    # A bound on descriptor numbers: `extra` numbers below it are free.
    used = {int(fd) for fd in open_files()}
    free = [n for n in range(len(used) + extra + 1) if n not in used]
    resource.setrlimit(resource.RLIMIT_NOFILE, (free[extra], hard))
    first = outcome(lambda: eng.task_upsert(task(f"bounded-{extra}")))
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    held = log_descriptors()
    second = outcome(lambda: eng.task_upsert(task(f"after-{extra}")))
    results.append([extra, first, held, second, log_descriptors()])
print(json.dumps(results))
"""


def test_a_reopen_short_of_open_files_keeps_no_connection_without_its_checkpointer(tmp_path):
    # Each bound from "no file at all" to "enough for everything": a call
    # either fails Transient, keeping nothing, or works with the checkpointer
    # beside its connection; the call after the bound is lifted always works,
    # with the checkpointer.
    done = subprocess.run([sys.executable, "-c", EMFILE_SCRIPT, str(tmp_path / "s.db")], capture_output=True,
                          text=True, timeout=CALL_TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr
    results = json.loads(done.stdout)
    for extra, first, held, second, held_after in results:
        assert (first, held) in (("Transient", 0), ("ok", 2)), results
        assert (second, held_after) == ("ok", 2), results
    assert results[0][1] == "Transient" and results[-1][1] == "ok", results


def test_an_immutable_store_serves_the_committed_rows_or_is_refused_for_the_log_it_would_ignore(tmp_path):
    # A read-only engine that closes last cannot move the log into the file
    # and leaves it beside it, holding every row committed since the last
    # checkpoint: "immutable" reads the file alone, and is refused, saying
    # why; "mode=ro" reads the log and opens. Once an engine that writes has
    # closed last, the log is gone and "immutable" serves every row.
    path = tmp_path / "store.db"
    writer = engine(f"sqlite:///{path}")
    writer.task_upsert(task_json("committed"))
    reader = engine(f"sqlite:///file:{path}?mode=ro")
    del writer
    del reader
    assert (tmp_path / "store.db-wal").stat().st_size > 0
    with pytest.raises(RuntimeError, match=r"^sqlite open: backend: sqlite open: .*store\.db-wal, a log beside the "
                                           r"file, may hold rows committed to the store, which a connection opened "
                                           r"with \"immutable\" would not read") as refused:
        engine(f"sqlite:///file:{path}?immutable=1")
    assert "migration" not in str(refused.value)
    assert engine(f"sqlite:///file:{path}?mode=ro").task_get("committed") is not None
    engine(f"sqlite:///{path}")
    assert not (tmp_path / "store.db-wal").exists()
    assert engine(f"sqlite:///file:{path}?immutable=1").task_get("committed") is not None


def outcome_text(fn):
    try:
        fn()
        return "ok"
    except Exception as e:  # the class, then the text
        return f"{type(e).__name__}: {e}"


@pytest.mark.parametrize("release", ["kept", "released-while-away"])
def test_a_store_whose_folder_is_renamed_away_and_back_fails_only_while_it_is_away(tmp_path, release):
    # The same file, the same inode, out of its path for a while: a write
    # then is refused (nothing stored, neither reported so) with a text that
    # says the file is not at its path, reads go on from the file the store
    # has open, a call that must open the store again (after a fork) fails
    # as well, all Transient; once the folder is back, every call works, in
    # the parent and in children. An engine released while the folder is
    # away leaves the file whole: the next engine reads every row.
    folder, away = tmp_path / "store", tmp_path / "away"
    folder.mkdir()
    path = folder / "store.db"
    eng = engine(f"sqlite:///{path}")
    eng.task_upsert(task_json("before"))
    os.rename(folder, away)
    not_there = f"Transient: .*store file not found at its path: {re.escape(str(path))} "

    def refused_then_read():
        seen = outcome_text(lambda: eng.task_upsert(task_json("while-away")))
        assert re.match(not_there, seen), seen
        assert eng.task_get("before") is not None

    refused_then_read()

    def reopen_refused():
        for call in (lambda: eng.task_get("before"), lambda: eng.task_upsert(task_json("while-away"))):
            seen = outcome_text(call)
            assert re.match(not_there, seen), seen

    report = tmp_path / "away.txt"
    wait_children([fork_child(reopen_refused, report)], [report])
    reopen_refused()  # the fork closed the parent's connection too
    if release == "released-while-away":
        del eng
        os.rename(away, folder)
        eng = engine(f"sqlite:///{path}")
    else:
        os.rename(away, folder)
    eng.task_upsert(task_json("after"))

    def child_works():
        assert eng.task_get("before") is not None
        eng.task_upsert(task_json("child"))

    report = tmp_path / "back.txt"
    wait_children([fork_child(child_works, report)], [report])
    del eng
    assert run_sql(path, "PRAGMA integrity_check") == [("ok",)]
    assert tasks_in(path) == {"before", "after", "child"}


# One call of each kind of unit of work on the store, by what the method
# raises when the store cannot be opened: (call, whether it writes, family).
# A family raises the module's classes ("module"), RuntimeError with the
# store error's text ("store"), or RuntimeError with its token alone.
def _metrics(e):
    e.telemetry_record_metrics_batch(json.dumps([test_telemetry.obs(), test_telemetry.obs(name="other")]))


def _consolidate(e):
    e.telemetry_consolidate_period(json.dumps({"tenant_id": "t1", "period_start": "2024-05-01T00:00:00Z",
                                               "period_end": "2024-05-02T00:00:00Z", "locked_by": "w",
                                               "level": "basic"}))


def _promote(e):
    e.diruvazez_put_promotion_attestation(json.dumps(moderation.promotion(
        "a0000000-0000-4000-8000-000000000001", "moderation_event", [moderation.MOD])))


UNITS_OF_WORK = {
    "task_upsert": (lambda e: e.task_upsert(task_json("unit")), True, "module"),
    "rozoravidu_get_node": (lambda e: e.rozoravidu_get_node("n", "LOCAL"), False, "module"),
    "telemetry_record_metrics_batch": (_metrics, True, "module"),
    "telemetry_consolidate_period": (_consolidate, True, "module"),
    "incident_record": (lambda e: e.incident_record(test_incident.incident()), True, "module"),
    "secrets_get_service_stats": (lambda e: e.secrets_get_service_stats(), False, "module"),
    "diruvazez_put_promotion_attestation": (_promote, True, "module"),
    "audit_record_entry": (lambda e: families._audit(e, None, 1), True, "module"),
    "maintenance_archive_expired": (lambda e: e.maintenance_archive_expired(), True, "module"),
    "maintenance_vacuum": (lambda e: e.maintenance_vacuum(), True, "module"),
    "delete_traces_for_agent": (lambda e: e.delete_traces_for_agent("agent", "key", True), True, "store"),
    "fetch_trace_events_page": (lambda e: e.fetch_trace_events_page(0, 10), False, "store"),
    "put_public_key": (lambda e: e.put_public_key(key_record("unit", 3)), True, "federation_backend"),
    "list_outbound": (lambda e: e.list_outbound(), False, "outbound_backend"),
    "list_trust_grants": (lambda e: e.list_trust_grants("{}"), False, "audit_backend"),
}


def failed_as(seen, family, lasting, cause):
    """Whether the outcome `seen` is the family's failure for a store that
    cannot be opened for now (`lasting` false) or for good, naming `cause`
    where the family's text carries it."""
    if family == "module":
        return seen.startswith("Permanent: " if lasting else "Transient: ") and cause in seen
    if family == "store":
        return seen.startswith("RuntimeError: backend: ") and cause in seen
    return seen == f"RuntimeError: {family}"


@pytest.mark.parametrize("state", ["folder-away", "removed", "replaced"])
@pytest.mark.parametrize("name", list(UNITS_OF_WORK))
def test_every_kind_of_call_on_a_store_it_cannot_open_fails_as_its_family_says(tmp_path, name, state):
    # In a forked child, whose first call opens the store again: the folder
    # renamed away fails as a passing failure, the file removed as a lasting
    # one. In the process that has it open, with the file replaced: a read
    # goes on from the file the store opened, a write is refused for good,
    # and so is every call once a write was refused. Never an internal
    # fault, whatever step of the call meets the store first.
    call, writes, family = UNITS_OF_WORK[name]
    folder = tmp_path / "store"
    folder.mkdir()
    path = folder / "store.db"
    eng = families._engine(f"sqlite:///{path}", tmp_path)
    moderation.put(eng, "moderation", moderation.chain("moderation", moderation.MOD, "bob"))
    if state == "replaced":
        shutil.copyfile(path, tmp_path / "copy.db")
        os.rename(tmp_path / "copy.db", path)
        cause = f"{path} was removed or replaced after the store was opened"
        first = outcome_text(lambda: call(eng))
        assert failed_as(first, family, True, cause) if writes else first == "ok", first
        with pytest.raises(op.Permanent, match=re.escape(cause)):
            eng.task_upsert(task_json("refused"))
        for _ in range(2):
            seen = outcome_text(lambda: call(eng))
            assert failed_as(seen, family, True, cause), seen
        return
    if state == "removed":
        os.unlink(path)
        lasting, cause = True, str(path)
    else:
        os.rename(folder, tmp_path / "away")
        lasting, cause = False, f"store file not found at its path: {path} "

    def in_child():
        for _ in range(2):
            seen = outcome_text(lambda: call(eng))
            assert failed_as(seen, family, lasting, cause), seen

    report = tmp_path / "child.txt"
    wait_children([fork_child(in_child, report)], [report])


# What the child scripts below share: a task to write and each call's outcome.
CHILD_TASKS = r"""
import json, os, sys
import orvan_persist as op
def task(t):
    return json.dumps({"task_id": t, "channel_id": "c", "description": "d", "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})
def outcome(fn):
    try:
        fn()
        return "ok"
    except Exception as e:
        return f"{type(e).__name__}: {e}"
"""


# Runs as root in a process of its own (in a mount namespace of its own
# where one can be made): opens a store, then loses sight of its folder,
# by a file system mounted over it ("mount") or by a chroot ("chroot"),
# while the file stays whole and held; prints what a write and a read do
# then, and, where the folder can be seen again (the mount undone), a write.
CONFINED_SCRIPT = CHILD_TASKS + r"""
import subprocess
cfg = json.loads(sys.argv[1])
path = cfg["path"]
eng = op.Engine("sqlite:///" + path, "confined-key", pqc_sweep_on_init=False)
eng.task_upsert(task("before"))
if cfg["how"] == "mount":
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.dirname(path)], check=True)
else:
    os.chroot(cfg["root"])
    os.chdir("/")
seen = [outcome(lambda: eng.task_upsert(task("hidden"))), outcome(lambda: eng.task_get("before"))]
if cfg["how"] == "mount":
    subprocess.run(["umount", os.path.dirname(path)], check=True)
    seen.append(outcome(lambda: eng.task_upsert(task("seen-again"))))
print(json.dumps(seen))
"""


@pytest.mark.parametrize("how", ["mount", "chroot"])
def test_a_process_that_loses_sight_of_its_store_folder_is_told_so_for_as_long_as_it_lasts(tmp_path, how):
    if os.geteuid() != 0:
        pytest.skip("needs root to mount or chroot")
    cmd = []
    if how == "mount":
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            pytest.skip("needs a mount namespace")
        cmd = ["unshare", "-m", "--propagation", "private"]
    (tmp_path / "store").mkdir()
    (tmp_path / "root").mkdir()
    path = tmp_path / "store" / "s.db"
    done = subprocess.run(cmd + [sys.executable, "-c", CONFINED_SCRIPT,
                                 json.dumps({"how": how, "path": str(path), "root": str(tmp_path / "root")})],
                          capture_output=True, text=True, timeout=CALL_TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr
    seen = json.loads(done.stdout)
    assert seen[0].startswith("Transient: ") and f"store file not found at its path: {path} " in seen[0], seen
    assert seen[1:] == (["ok", "ok"] if how == "mount" else ["ok"]), seen
    assert tasks_in(path) == ({"before", "seen-again"} if how == "mount" else {"before"})


@pytest.fixture(scope="module")
def fail_open(tmp_path_factory):
    """A library that, preloaded, fails opens of one file with EMFILE while
    a switch file exists (see fail_open.c)."""
    lib = tmp_path_factory.mktemp("fail-open") / "fail_open.so"
    src = pathlib.Path(__file__).with_name("fail_open.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(lib), str(src), "-ldl"], check=True)
    return str(lib)


# Runs with fail_open preloaded: opens a store, then, the failure on, opens
# another engine on it, and calls the first after a fork (which closes its
# connections) in the child and in the parent; then, the failure off, calls
# again. Prints the outcomes.
FAIL_OPEN_SCRIPT = CHILD_TASKS + r"""
path, switch = sys.argv[1], os.environ["ORVAN_FAIL_OPEN_SWITCH"]
def forked(work):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, json.dumps(work()).encode())
        os._exit(0)
    os.close(write)
    os.waitpid(pid, 0)
    out = json.loads(os.read(read, 65536))
    os.close(read)
    return out
eng = op.Engine("sqlite:///" + path, "fail-key", pqc_sweep_on_init=False)
eng.task_upsert(task("seed"))
open(switch, "w").close()
seen = {"Engine()": outcome(lambda: op.Engine("sqlite:///" + path, "fail-key", pqc_sweep_on_init=False))}
seen["child"] = forked(lambda: [outcome(lambda: eng.task_get("seed")), outcome(lambda: eng.task_upsert(task("c")))])
seen["parent"] = [outcome(lambda: eng.task_get("seed"))]
os.unlink(switch)
seen["parent"].append(outcome(lambda: eng.task_upsert(task("parent"))))
seen["child"] += forked(lambda: [outcome(lambda: eng.task_upsert(task("child")))])
print(json.dumps(seen))
"""


@pytest.mark.parametrize("flags", ["path", "rdwr"])
def test_a_store_file_the_process_has_no_descriptor_for_fails_while_it_lasts_and_says_so(tmp_path, fail_open, flags):
    # "path": the engine's own hold on the file cannot be taken; "rdwr":
    # SQLite's open for writing fails, and it opens the file for reading
    # only. Engine() fails, never keeping a store it takes for one without a
    # file; a reopen fails Transient while the cause lasts, and works after;
    # every text names the cause, never permissions.
    path = tmp_path / "s.db"
    switch = tmp_path / "switch"
    env = dict(os.environ, LD_PRELOAD=fail_open, ORVAN_FAIL_OPEN_PATH=str(path), ORVAN_FAIL_OPEN_FLAGS=flags,
               ORVAN_FAIL_OPEN_SWITCH=str(switch))
    done = subprocess.run([sys.executable, "-c", FAIL_OPEN_SCRIPT, str(path)], env=env, capture_output=True,
                          text=True, timeout=CALL_TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr
    seen = json.loads(done.stdout)
    opened = seen["Engine()"]
    assert opened.startswith(f"RuntimeError: sqlite open: backend: sqlite open: ") and str(path) in opened, seen
    for text in [opened] + [s for s in seen["child"] + seen["parent"] if s != "ok"]:
        assert "too many open files" in text and "mode=ro" not in text and "not writable" not in text, seen
    expected = ["Transient", "Transient"] if flags == "rdwr" else ["ok", "ok"]
    # The engine's hold is taken once, by Engine(): a reopen does not need it.
    assert [s.split(":")[0] for s in seen["child"][:2]] == expected, seen
    assert [s.split(":")[0] for s in seen["parent"]] == expected[:1] + ["ok"], seen
    assert seen["child"][2:] == ["ok"], seen
    assert tasks_in(path) == {"seed", "parent", "child"} | ({"c"} if flags == "path" else set())


# Runs with fail_open preloaded. For each count of failures from 1 to 5, on
# a store of its own: makes the next opens of the log's index ("-shm") fail
# with the given error (as when its folder is away a moment, or no
# descriptor is left), where `how` says: at the parent's first call after a
# fork ("parent"), at a forked child's first call while the parent has the
# store closed ("child"), or at Engine() on a store whose writer was killed
# with committed rows in its log ("engine"). Then calls until one works.
# Prints, per count, the rows acknowledged, the opens failed and the first
# outcome.
SHM_FAILURE_SCRIPT = CHILD_TASKS + r"""
import ctypes, errno, signal
lib = ctypes.CDLL(os.environ["LD_PRELOAD"])
how, error, folder = sys.argv[1], getattr(errno, sys.argv[2]), sys.argv[3]
def engine(dsn):
    return op.Engine(dsn, "shm-key", pqc_sweep_on_init=False)
def until_one_works(fn):
    seen = [outcome(fn)]
    while seen[-1] != "ok" and len(seen) < 8:
        seen.append(outcome(fn))
    return seen
def written(eng, names):
    return [name for name in names if outcome(lambda: eng.task_upsert(task(name))) == "ok"]
rows = [f"r{i}" for i in range(10)]
report = {}
for n in range(1, 6):
    dsn = "sqlite:///" + os.path.join(folder, f"s{n}.db")
    failed_before = lib.orvan_failed_opens()
    if how == "engine":
        pid = os.fork()
        if pid == 0:
            eng = engine(dsn)  # killed with it: its log stays, with every row
            written(eng, rows)
            os.kill(os.getpid(), signal.SIGKILL)
        os.waitpid(pid, 0)
        acked = rows[:]
        lib.orvan_fail_next_opens(b"-shm", n, error)
        seen = until_one_works(lambda: engine(dsn))
        acked += written(engine(dsn), ["after"])
    elif how == "parent":
        eng = engine(dsn)
        acked = written(eng, rows)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        lib.orvan_fail_next_opens(b"-shm", n, error)
        seen = until_one_works(lambda: eng.task_upsert(task("after")))
        acked += ["after"] if seen[-1] == "ok" else []
    else:
        eng = engine(dsn)
        acked = written(eng, rows)
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            lib.orvan_fail_next_opens(b"-shm", n, error)
            seen = until_one_works(lambda: eng.task_upsert(task("after")))
            os.write(write, json.dumps([seen, lib.orvan_failed_opens()]).encode())
            os._exit(0)
        os.close(write)
        os.waitpid(pid, 0)
        seen, failed = json.loads(os.read(read, 65536))
        os.close(read)
        acked += ["after"] if seen[-1] == "ok" else []
    if how != "child":
        failed = lib.orvan_failed_opens()
    lib.orvan_fail_next_opens(b"-shm", 0, error)
    report[n] = {"acked": acked, "failed": failed - failed_before, "seen": seen}
print(json.dumps(report))
"""


@pytest.mark.parametrize("error", ["ENOENT", "EMFILE"])
@pytest.mark.parametrize("how", ["parent", "child", "engine"])
def test_an_open_that_cannot_open_the_log_s_index_loses_no_committed_row(tmp_path, fail_open, how, error):
    # A connection whose open failed is closed without moving or removing
    # the log: were it the file's last, SQLite's close would checkpoint
    # through an index it could open only for reading (moving nothing) and
    # then remove the log with every commit in it. Each count of failures
    # meets the failure at another step of the open (and of that close).
    env = dict(os.environ, LD_PRELOAD=fail_open)
    done = subprocess.run([sys.executable, "-c", SHM_FAILURE_SCRIPT, how, error, str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=CALL_TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr
    report = json.loads(done.stdout)
    for n, seen in report.items():
        path = tmp_path / f"s{n}.db"
        assert seen["failed"] >= 1, (n, seen)
        assert seen["seen"][-1] == "ok" and "after" in seen["acked"], (n, seen)
        for failure in seen["seen"][:-1]:
            assert failure.startswith("Transient: " if how != "engine" else "RuntimeError: "), (n, seen)
        assert set(seen["acked"]) <= tasks_in(path), (n, seen, tasks_in(path))


def run_script(script, *args, timeout=CALL_TIMEOUT):
    """Runs `script` in a Python process of its own; the JSON it printed last."""
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# Runs as root: opens a store in a folder only root may search, then drops
# to another user with setuid (no fork), as a service does once it has
# opened what it needs; prints what writes and a read do then, and what a
# forked child's first call does (it must open the store again by its path).
PRIVILEGE_DROP_SCRIPT = CHILD_TASKS + r"""
cfg = json.loads(sys.argv[1])
eng = op.Engine("sqlite:///" + cfg["path"], "drop-key", pqc_sweep_on_init=False)
eng.task_upsert(task("as-root"))
os.setgroups([])
os.setgid(cfg["gid"])
os.setuid(cfg["uid"])
seen = [outcome(lambda i=i: eng.task_upsert(task(f"dropped-{i}"))) for i in range(2)]
seen.append(outcome(lambda: eng.task_get("as-root")))
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(write, outcome(lambda: eng.task_get("as-root")).encode())
    os._exit(0)
os.close(write)
os.waitpid(pid, 0)
seen.append(os.read(read, 65536).decode())
print(json.dumps(seen))
"""


def test_a_service_that_drops_privileges_after_opening_its_store_writes_on(tmp_path):
    # The path now leads through a folder the process may not search: that
    # says nothing of the file the store has open, and writes go on into
    # it. A child that must open the store again by its path cannot, and
    # is told why (the permission), not that the file is missing.
    uid = other_user()
    folder = tmp_path / "private"
    folder.mkdir(mode=0o700)
    path = folder / "s.db"
    seen = run_script(PRIVILEGE_DROP_SCRIPT, json.dumps({"path": str(path), "uid": uid,
                                                         "gid": pwd.getpwuid(uid).pw_gid}))
    assert seen[:3] == ["ok", "ok", "ok"], seen
    assert seen[3].startswith("Transient: ") and "(EACCES)" in seen[3] and "not found" not in seen[3], seen
    assert tasks_in(path) == {"as-root", "dropped-0", "dropped-1"}


# Opens a store in a folder that a thread renames away and back without
# pause, and forks again and again meanwhile: each fork makes the parent's
# next call, and the child's first, open the store again. Prints each
# call's outcome with the task it wrote, once the folder is back for good.
RENAMED_FOLDER_SCRIPT = CHILD_TASKS + r"""
import threading
folder, away = sys.argv[1], sys.argv[1] + ".away"
eng = op.Engine("sqlite:///" + folder + "/s.db", "race-key", pqc_sweep_on_init=False)
eng.task_upsert(task("before"))
stop = threading.Event()
def rename_away_and_back():
    while not stop.is_set():
        os.rename(folder, away)
        os.rename(away, folder)
renamer = threading.Thread(target=rename_away_and_back)
renamer.start()
seen = []
for i in range(int(sys.argv[2])):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, outcome(lambda: eng.task_upsert(task(f"child-{i}"))).encode())
        os._exit(0)
    os.close(write)
    seen.append([f"parent-{i}", outcome(lambda: eng.task_upsert(task(f"parent-{i}")))])
    os.waitpid(pid, 0)
    seen.append([f"child-{i}", os.read(read, 65536).decode()])
    os.close(read)
stop.set()
renamer.join()
seen.append(["after", outcome(lambda: eng.task_upsert(task("after")))])
print(json.dumps(seen))
"""


def test_a_store_whose_folder_flickers_away_is_never_taken_for_another_file(tmp_path):
    # A reopen that meets the folder away, at any step of the open, fails
    # Transient naming what it met, never Permanent as another file; every
    # call that returned wrote its task and no failed one did.
    folder = tmp_path / "store"
    folder.mkdir()
    seen = run_script(RENAMED_FOLDER_SCRIPT, str(folder), str(max(40, HOST_RUNS)))
    assert seen[-1] == ["after", "ok"], seen[-1]
    failures = [text for _, text in seen if text != "ok"]
    named = re.compile(r"Transient: .*(store file not found at its path|changed at its path|"
                       r"path briefly without the file|\(ENOENT\))")
    assert [text for text in failures if not named.match(text)] == [], failures
    assert tasks_in(folder / "s.db") == {"before"} | {name for name, text in seen if text == "ok"}


# Writes rows that stay in the log (no checkpoint reaches them), renames the
# store's file away alone, as a rotation without copy does, and forks;
# prints what the parent's next write does.
ROTATED_FILE_SCRIPT = CHILD_TASKS + r"""
path = sys.argv[1]
eng = op.Engine("sqlite:///" + path, "rotate-key", pqc_sweep_on_init=False)
for i in range(20):
    eng.task_upsert(task(f"row-{i}"))
os.rename(path, path + ".1")
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
print(json.dumps([outcome(lambda: eng.task_upsert(task("after")))]))
"""


def test_a_fork_moves_the_log_of_a_store_file_renamed_away_into_that_file(tmp_path):
    # The fork closes the engine's connection; the log beside the old name
    # would keep every committed row, for the next opener at that name to
    # take or remove. The rows are in the renamed file, the log left at
    # the old name holds none, and the engine says its file is not at its
    # path.
    path = tmp_path / "s.db"
    seen = run_script(ROTATED_FILE_SCRIPT, str(path))
    assert seen[0].startswith("Transient: ") and f"store file not found at its path: {path} " in seen[0], seen
    assert tasks_in(pathlib.Path(f"{path}.1")) == {f"row-{i}" for i in range(20)}
    log = pathlib.Path(f"{path}-wal")
    assert not log.exists() or log.stat().st_size == 0


def run_in_group(script, *args, timeout=CALL_TIMEOUT):
    """Runs `script` in a Python process (and process group) of its own,
    killing the group on timeout; the JSON it printed last."""
    child = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, 9)
        out, err = child.communicate()
        pytest.fail(f"timed out: {out}{err}")
    assert child.returncode == 0, out + err
    return json.loads(out.splitlines()[-1])


# Runs as root: opens a store in a folder only root may search, drops to
# another user, then writes about 55 MB in rows of 8 KB, past the log's
# bound several times over; prints the largest size its log reached (read
# through a descriptor taken before the drop) and what the writes did.
PRIVILEGE_DROP_LOG_SCRIPT = CHILD_TASKS + r"""
cfg = json.loads(sys.argv[1])
eng = op.Engine("sqlite:///" + cfg["path"], "drop-key", pqc_sweep_on_init=False)
eng.task_upsert(task("as-root"))
log = os.open(cfg["path"] + "-wal", os.O_RDONLY)
os.setgroups([])
os.setgid(cfg["gid"])
os.setuid(cfg["uid"])
filler = "x" * 8192
largest, failures = 0, []
for i in range(cfg["rows"]):
    row = json.loads(task(f"r-{i}"))
    row["description"] = filler
    seen = outcome(lambda: eng.task_upsert(json.dumps(row)))
    if seen != "ok":
        failures.append(seen)
    if i % 100 == 0:
        largest = max(largest, os.fstat(log).st_size)
largest = max(largest, os.fstat(log).st_size)
print(json.dumps({"largest": largest, "failures": failures[:3]}))
"""


def test_a_service_that_drops_privileges_keeps_its_log_within_its_bound(tmp_path):
    # The path the process may no longer look along tells nothing of the
    # file: checkpoints go on as commits do, and the log stays near its
    # bound instead of growing with every write.
    from test_sqlite_checkpoints import LOG_BOUND
    uid = other_user()
    folder = tmp_path / "private"
    folder.mkdir(mode=0o700)
    path = folder / "s.db"
    rows = 7_000
    seen = run_in_group(PRIVILEGE_DROP_LOG_SCRIPT, json.dumps({"path": str(path), "uid": uid, "rows": rows,
                                                                 "gid": pwd.getpwuid(uid).pw_gid}), timeout=300)
    assert seen["failures"] == [], seen
    assert seen["largest"] <= LOG_BOUND, seen
    assert len(tasks_in(path)) == rows + 1


# Opens a store, writes N rows, then renames its file away ("renamed"),
# removes it ("removed") or renames another store's file over it
# ("replaced") while the engine is still referenced; a fork may
# come first ("forked": it closes the engine's connection). Then: an
# Engine() at the path, at the new name, and once the first engine is
# released, an Engine() at the path again that writes 100 rows. Prints what
# each step did.
SECOND_ENGINE_SCRIPT = CHILD_TASKS + r"""
import gc
path, how, n, order = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def engine(p):
    return op.Engine("sqlite:///" + p, "rotate-key", pqc_sweep_on_init=False)
def opened(p):
    try:
        return engine(p), "ok"
    except Exception as e:
        return None, f"{type(e).__name__}: {e}"
seen = {}
first = engine(path)
for i in range(n):
    first.task_upsert(task(f"first-{i}"))
if how == "renamed":
    os.rename(path, path + ".1")
elif how == "replaced":
    # A restore: another store's file renamed over the path.
    other = engine(path + ".other")
    other.task_upsert(task("other-0"))
    del other
    gc.collect()
    os.rename(path + ".other", path)
else:
    os.remove(path)
if order == "forked":
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
second, seen["second"] = opened(path)
if how == "renamed":
    third, seen["at-new-name"] = opened(path + ".1")
    del third
seen["first-after"] = outcome(lambda: first.task_upsert(task("first-after")))
if second is None:
    del first
    gc.collect()
    second, seen["second-again"] = opened(path)
seen["writes"] = [outcome(lambda i=i: second.task_upsert(task(f"second-{i}"))) for i in range(100)].count("ok")
first = None
gc.collect()
seen["second-after-release"] = outcome(lambda: second.task_upsert(task("second-last")))
print(json.dumps(seen))
"""


@pytest.mark.parametrize("order", ["open", "forked"])
@pytest.mark.parametrize("n", [10, 100])
@pytest.mark.parametrize("how", ["renamed", "removed", "replaced"])
def test_an_engine_at_the_path_of_a_file_moved_under_an_open_engine_loses_no_row(tmp_path, how, n, order):
    # SQLite names a file's log and its index by the path: a second file at
    # the path, in the process that still has the first one open, would
    # share them, and one of the two would lose its rows. While the first
    # engine has its connection, the second Engine() (and one at the
    # renamed file's new name) is refused, saying why and what to do; once
    # the first is released, or a fork closed its connection, the second
    # opens and keeps every row; the renamed file keeps every row of the
    # first.
    path = tmp_path / "store.db"
    seen = run_in_group(SECOND_ENGINE_SCRIPT, str(path), how, str(n), order)
    if order == "open":
        assert seen["second"].startswith("RuntimeError: ") and "release the engine on the earlier file" in \
            seen["second"] and "renamed away, removed or replaced" in seen["second"], seen
        assert seen["second-again"] == "ok", seen
        if how == "renamed":
            assert seen["at-new-name"].startswith("RuntimeError: ") and f"opened at {path} " in \
                seen["at-new-name"], seen
    else:
        assert seen["second"] == "ok", seen
        assert seen["first-after"].startswith("Permanent: "), seen
    assert seen["writes"] == 100 and seen["second-after-release"] == "ok", seen
    restored = {"other-0"} if how == "replaced" else set()
    assert tasks_in(path) == restored | {f"second-{i}" for i in range(100)} | {"second-last"}
    assert run_sql(path, "PRAGMA integrity_check") == [("ok",)]
    if how == "renamed":
        assert tasks_in(pathlib.Path(f"{path}.1")) == {f"first-{i}" for i in range(n)}


@pytest.mark.parametrize("name", ["path", "uri", "relative"])
def test_a_refused_engine_at_a_vacated_path_leaves_nothing_there_and_the_first_engine_whole(tmp_path, monkeypatch,
                                                                                          name):
    # The refusal comes before SQLite's open would make an empty file at
    # the path: the first engine, whose file is renamed back, writes again
    # and keeps every row, as if no Engine() had been tried.
    path = tmp_path / "store.db"
    first = engine(f"sqlite:///{path}")
    for i in range(20):
        first.task_upsert(task_json(f"first-{i}"))
    os.rename(path, f"{path}.1")
    monkeypatch.chdir(tmp_path)
    dsn = {"path": f"sqlite:///{path}", "uri": f"sqlite:///file:{urllib.parse.quote(str(path))}?mode=rwc",
           "relative": "sqlite:///./store.db"}[name]
    refusal = outcome_text(lambda: engine(dsn))
    assert refusal.startswith("RuntimeError: ") and "release the engine on the earlier file" in refusal, refusal
    assert not path.exists()
    away = outcome_text(lambda: first.task_upsert(task_json("first-away")))
    assert away.startswith("Transient: ") and "calls work again once the path leads to that file again" in away, away
    os.rename(f"{path}.1", path)
    for i in range(20, 40):
        first.task_upsert(task_json(f"first-{i}"))
    del first
    gc.collect()
    assert tasks_in(path) == {f"first-{i}" for i in range(40)}
    assert run_sql(path, "PRAGMA integrity_check") == [("ok",)]


@pytest.mark.parametrize("query", ["", "?mode=rw"])
def test_a_worker_that_opens_its_store_while_the_file_is_away_makes_a_new_one_unless_mode_rw(tmp_path, query):
    # A service whose workers, forked from a master that holds no engine,
    # each open their own engine and release it when they are recycled.
    # While the store's file is renamed away and no worker has it open, a
    # new worker's Engine() at the path makes a new store there (SQLite
    # makes a missing file) and writes into it; the file moved back replaces
    # that store, and its acknowledged rows are gone. With mode=rw, Engine()
    # refuses the missing file and makes nothing; once the file is back, a
    # worker opens it with every row.
    path = tmp_path / "store.db"
    dsn = f"sqlite:///file:{urllib.parse.quote(str(path))}{query}" if query else f"sqlite:///{path}"
    made = engine(f"sqlite:///{path}")  # the store, made before the service starts
    del made
    gc.collect()

    def worker(name):
        def work():
            try:
                eng = engine(dsn)
            except RuntimeError as e:
                assert "unable to open database file" in str(e), e
                (tmp_path / f"{name}.refused").touch()
                return
            eng.task_upsert(task_json(name))
            del eng
            gc.collect()
        report = tmp_path / f"{name}.txt"
        wait_children([fork_child(work, report)], [report])
        return not (tmp_path / f"{name}.refused").exists()

    assert worker("first")
    os.rename(path, tmp_path / "away.db")
    assert worker("while-away") == (not query)
    assert path.exists() == (not query)
    if not query:
        assert tasks_in(path) == {"while-away"}
    os.rename(tmp_path / "away.db", path)
    assert worker("after")
    assert tasks_in(path) == {"first", "after"}
    assert run_sql(path, "PRAGMA integrity_check") == [("ok",)]


# Prints the process another process sees holding the lock that marks a
# file's log in use (SQLite's byte 128 of the "-shm"), or 0.
LOG_IN_USE_HOLDER_SCRIPT = r"""
import fcntl, json, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
kind, _, _, _, pid = struct.unpack("hhqqi", fcntl.fcntl(fd, fcntl.F_GETLK,
                                                         struct.pack("hhqqi", fcntl.F_WRLCK, 0, 128, 1, 0)))
print(json.dumps(pid if kind != fcntl.F_UNLCK else 0))
"""


@pytest.mark.parametrize("first", ["engine", "host"])
def test_an_engine_opened_beside_a_connection_of_the_same_file_leaves_its_locks_alone(tmp_path, first):
    # Engine() asks who holds the log's index beside the path; closing a
    # descriptor of that index it opened would drop every lock this process
    # holds on it, and another process would take the log for unused (and
    # rebuild its index under the connections reading it).
    path = tmp_path / "store.db"
    engine(f"sqlite:///{path}").task_upsert(task_json("made"))  # the store, with its tables
    gc.collect()
    if first == "engine":
        held = engine(f"sqlite:///{path}")
        held.task_upsert(task_json("first"))
    else:
        held = sqlite3.connect(path)
        held.execute("PRAGMA journal_mode").fetchall()
        held.execute("SELECT count(*) FROM rozerivir_tasks").fetchall()
    assert run_in_group(LOG_IN_USE_HOLDER_SCRIPT, f"{path}-shm") == os.getpid()
    second = engine(f"sqlite:///{path}")
    second.task_upsert(task_json("second"))
    assert run_in_group(LOG_IN_USE_HOLDER_SCRIPT, f"{path}-shm") == os.getpid()
    del second
    if first == "host":
        held.close()
    del held
    gc.collect()
    assert tasks_in(path) == {"made", "second"} | ({"first"} if first == "engine" else set())


# Keeps an engine open on a store whose file was renamed away or removed,
# and has another process open Engine() at the path, then again once the
# engine was released. Prints what each did.
OTHER_PROCESS_SCRIPT = CHILD_TASKS + r"""
import gc, subprocess
path, how, OPEN = sys.argv[1], sys.argv[2], sys.argv[3]
def other():
    done = subprocess.run([sys.executable, "-c", OPEN, path], capture_output=True, text=True, timeout=120)
    return json.loads(done.stdout.splitlines()[-1]) if done.returncode == 0 else done.stdout + done.stderr
first = op.Engine("sqlite:///" + path, "rotate-key", pqc_sweep_on_init=False)
for i in range(20):
    first.task_upsert(task(f"first-{i}"))
if how == "renamed":
    os.rename(path, path + ".1")
else:
    os.remove(path)
seen = {"pid": os.getpid(), "while-open": other(), "left-at-path": os.path.exists(path)}
if how == "renamed":
    os.rename(path + ".1", path)
    seen["back"] = outcome(lambda: first.task_upsert(task("first-back")))
    os.rename(path, path + ".1")
del first
gc.collect()
seen["after-release"] = other()
print(json.dumps(seen))
"""
# The other process: Engine() at the path, and 100 writes.
OTHER_OPEN_SCRIPT = CHILD_TASKS + r"""
try:
    eng = op.Engine("sqlite:///" + sys.argv[1], "rotate-key", pqc_sweep_on_init=False)
    print(json.dumps([outcome(lambda i=i: eng.task_upsert(task(f"second-{i}"))) for i in range(100)].count("ok")))
except Exception as e:
    print(json.dumps(f"{type(e).__name__}: {e}"))
"""


@pytest.mark.parametrize("how", ["renamed", "removed"])
def test_an_engine_in_another_process_at_the_path_of_a_moved_file_is_told_why(tmp_path, how):
    # The log beside the path is the earlier file's, held by the process
    # that keeps it open: another process's Engine() there is refused,
    # naming that process and what to do, and opens once it has released
    # its engine; the renamed file keeps every row.
    path = tmp_path / "store.db"
    seen = run_in_group(OTHER_PROCESS_SCRIPT, str(path), how, OTHER_OPEN_SCRIPT, timeout=300)
    refusal = seen["while-open"]
    assert isinstance(refusal, str) and refusal.startswith("RuntimeError: "), seen
    assert f"in use by process {seen['pid']}" in refusal and "release the engine on the earlier file" in refusal, seen
    # Refused before anything was made at the path: the first engine, its
    # file renamed back, writes again.
    assert seen["left-at-path"] is False, seen
    assert seen["after-release"] == 100, seen
    assert tasks_in(path) == {f"second-{i}" for i in range(100)}
    if how == "renamed":
        assert seen["back"] == "ok", seen
        assert tasks_in(pathlib.Path(f"{path}.1")) == {f"first-{i}" for i in range(20)} | {"first-back"}


# Puts a FIFO (or a folder) at the path of a file the engine opens (the
# store, its log, the log's index, a rollback journal, the local signing
# key), at the first Engine() or, "reopen", after a fork closed the engine's
# connection; then opens it in a thread, then an engine on another store in
# another thread, each waited for at most the time given. Prints what each
# did.
FIFO_SCRIPT = CHILD_TASKS + r"""
import gc, threading
path, beside, when, what = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
seed = os.path.join(os.path.dirname(path), "ed.seed")
def engine(p, **kw):
    return op.Engine("sqlite:///" + p, "fifo-key", pqc_sweep_on_init=False, **kw)
first = engine(path)
first.task_upsert(task("before"))
if when == "reopen":
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
else:
    del first
    gc.collect()
fifo = seed if beside == "seed" else path + beside
if os.path.exists(fifo):
    os.unlink(fifo)
(os.mkfifo if what == "fifo" else os.mkdir)(fifo)
def work():
    if when == "reopen":
        return first.task_get("before")
    if beside == "seed":
        return engine(path, local_key_id="k", local_key_path=seed)
    return engine(path)
def run(fn, timeout):
    seen = ["still waiting"]
    def body():
        seen[0] = outcome(fn)
    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(timeout)
    return seen[0]
seen = {"open": run(work, float(sys.argv[5]))}
seen["other store"] = run(lambda: engine(path + ".other").task_upsert(task("other")), float(sys.argv[5]))
print(json.dumps(seen), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("beside,when,what", [
    ("", "open", "fifo"), ("-wal", "open", "fifo"), ("-shm", "open", "fifo"), ("-journal", "open", "fifo"),
    ("seed", "open", "fifo"), ("-shm", "reopen", "fifo"), ("-journal", "reopen", "fifo"),
    ("-shm", "open", "folder"), ("seed", "open", "folder")])
def test_a_fifo_where_the_engine_opens_a_file_is_refused_at_once_and_holds_up_no_other_store(tmp_path, beside,
                                                                                              when, what):
    # Another user can make a FIFO where a store in a shared folder puts
    # its log: an open of it would wait for a writer for ever (and SQLite
    # waits so holding locks every open of the process takes). The engine
    # refuses a file that is not a regular file before it is opened, saying
    # which; an engine on another store opens meanwhile. SQLite stores only.
    path = tmp_path / "store.db"
    seen = run_in_group(FIFO_SCRIPT, str(path), beside, when, what, str(CALL_TIMEOUT / 3), timeout=CALL_TIMEOUT)
    fifo = tmp_path / "ed.seed" if beside == "seed" else f"{path}{beside}"
    assert seen["open"].startswith("Transient: " if when == "reopen" else "RuntimeError: "), seen
    # A seed path that is a folder says so, as its read always did.
    said = "Is a directory" if (beside, what) == ("seed", "folder") else "not a regular file"
    assert str(fifo) in seen["open"] and said in seen["open"], seen
    assert seen["other store"] == "ok", seen


@pytest.fixture(scope="module")
def rename_on_open(tmp_path_factory):
    """A library that, preloaded, renames one file away the moment the
    process opens it for reading and writing, once (see rename_on_open.c)."""
    lib = tmp_path_factory.mktemp("rename-on-open") / "rename_on_open.so"
    src = pathlib.Path(__file__).with_name("rename_on_open.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(lib), str(src), "-ldl"], check=True)
    return str(lib)


# Runs with rename_on_open preloaded: opens a store and writes to it, arms
# the rename, then three threads open Engine() at the path together (the
# first of them to open the file renames it away under that open); then the
# first engine writes while its file is away, the file is renamed back, and
# the first engine and every engine opened write again. Prints what each did.
RENAME_RACE_SCRIPT = CHILD_TASKS + r"""
import gc, threading
path, switch = sys.argv[1], os.environ["ORVAN_RENAME_ON_OPEN_SWITCH"]
def engine():
    return op.Engine("sqlite:///" + path, "race-key", pqc_sweep_on_init=False)
first = engine()
for i in range(20):
    first.task_upsert(task(f"first-{i}"))
open(switch, "w").close()
start = threading.Barrier(3)
opened, seen = [None] * 3, {"opens": [None] * 3}
def open_one(k):
    start.wait()
    try:
        opened[k] = engine()
        seen["opens"][k] = "ok"
    except Exception as e:
        seen["opens"][k] = f"{type(e).__name__}: {e}"
threads = [threading.Thread(target=open_one, args=(k,)) for k in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
seen["armed"] = os.path.exists(switch)
seen["left at path"] = os.path.exists(path)
seen["first away"] = outcome(lambda: first.task_upsert(task("first-away")))
os.rename(path + ".away", path)
seen["first back"] = outcome(lambda: first.task_upsert(task("first-back")))
seen["others back"] = [outcome(lambda k=k: e.task_upsert(task(f"other-{k}"))) for k, e in enumerate(opened) if e]
del first
opened.clear()
gc.collect()
print(json.dumps(seen))
"""


def test_an_engine_opened_at_a_path_while_the_file_there_is_renamed_away_makes_nothing_there(tmp_path,
                                                                                              rename_on_open):
    # While an engine of the process has its store open at a path, Engine()
    # at that path never makes a file there, even when the file is renamed
    # away between its look at the path and its open: an empty file left
    # there would be taken by the earlier engine for its file replaced, and
    # it would fail for good even once its file is back. SQLite stores only.
    path = tmp_path / "store.db"
    env = dict(os.environ, LD_PRELOAD=rename_on_open, ORVAN_RENAME_ON_OPEN_PATH=str(path),
               ORVAN_RENAME_ON_OPEN_TO=f"{path}.away", ORVAN_RENAME_ON_OPEN_SWITCH=str(tmp_path / "armed"))
    done = subprocess.run([sys.executable, "-c", RENAME_RACE_SCRIPT, str(path)], env=env, capture_output=True,
                          text=True, timeout=CALL_TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen["armed"] is False and seen["left at path"] is False, seen
    refused = [s for s in seen["opens"] if s != "ok"]
    assert refused and all(s.startswith("RuntimeError: ") for s in refused), seen
    assert any("release the engine on the earlier file" in s for s in refused), seen
    assert seen["first away"].startswith("Transient: "), seen
    assert seen["first back"] == "ok" and seen["others back"] == ["ok"] * (3 - len(refused)), seen
    others = {f"other-{k}" for k, s in enumerate(seen["opens"]) if s == "ok"}
    assert tasks_in(path) == {f"first-{i}" for i in range(20)} | {"first-back"} | others
    assert run_sql(path, "PRAGMA integrity_check") == [("ok",)]


def test_an_immutable_snapshot_republished_by_a_rename_opens_anew_beside_the_engine_on_the_old(tmp_path,
                                                                                                monkeypatch):
    # A read-only snapshot published the usual way (a new file renamed over
    # the old) and opened again with "immutable": that store reads no log,
    # so nothing is shared with the engine still open on the old file, which
    # keeps serving the old rows while the new engine serves the new ones.
    # SQLite stores only.
    monkeypatch.chdir(tmp_path)
    for name, rows in (("snap.db", "old"), ("new.db", "new")):
        made = engine(f"sqlite:///{name}")
        for i in range(3):
            made.task_upsert(task_json(f"{rows}-{i}"))
        del made
        gc.collect()
    old = engine("sqlite:///file:snap.db?immutable=1")
    os.rename("new.db", "snap.db")
    new = engine("sqlite:///file:snap.db?immutable=1")
    assert new.task_get("new-0") is not None and new.task_get("old-0") is None
    assert old.task_get("old-0") is not None and old.task_get("new-0") is None


# ------------------------------------------- other processes' locks and reads
#
# Engine() tells another process holding the log beside a path from the
# lock on the log's index and that process's own descriptors: what other
# processes of the machine lock, and how the holder reads its own file,
# change nothing of the answer.

# Holds `n` POSIX locks on a file of its own (a byte each, apart), then drops
# and takes them again one at a time until it is killed.
LOCK_CHURN_SCRIPT = r"""
import fcntl, os, sys
path, n = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
for i in range(n):
    fcntl.lockf(fd, fcntl.LOCK_EX, 1, 2 * i)
print("held", flush=True)
i = 0
while True:
    k = i % n
    fcntl.lockf(fd, fcntl.LOCK_UN, 1, 2 * k)
    fcntl.lockf(fd, fcntl.LOCK_EX, 1, 2 * k)
    i += 1
"""


class OtherProcesses:
    """Processes of their own (`script` with each argument list), each told
    ready by its first line, all killed on leaving."""

    def __init__(self, script, *arg_lists):
        self.procs = [subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True, start_new_session=True)
                      for args in arg_lists]

    def __enter__(self):
        for p in self.procs:
            assert p.stdout.readline().strip(), "a helper process did not start"
        return self

    def __exit__(self, *_):
        for p in self.procs:
            os.killpg(p.pid, 9)
            p.wait()


def store_file_made_apart(folder, rows):
    """A store file made by an engine elsewhere and released (its log moved
    in): what a backup restore copies in."""
    folder.mkdir()
    made = engine(f"sqlite:///{folder / 's.db'}")
    for name in rows:
        made.task_upsert(task_json(name))
    del made
    gc.collect()
    return folder / "s.db"


# Keeps an engine with 20 tasks open on the store at the path, renames its
# file away and copies another store file to the path; another process then
# tries Engine() at the path up to the given number of times, from the given
# number of threads at once each time, stopping after the first open; the
# first engine is then released. Prints this process's number and the
# other's outcomes.
REPLACED_UNDER_CHURN_SCRIPT = CHILD_TASKS + r"""
import gc, shutil, subprocess
path, restored, tries, threads = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
first = op.Engine("sqlite:///" + path, "churn-key", pqc_sweep_on_init=False)
for i in range(20):
    first.task_upsert(task(f"first-{i}"))
os.rename(path, path + ".1")
shutil.copyfile(restored, path)
TRIES = r'''
import json, sys, threading
import orvan_persist as op
seen, n = [], int(sys.argv[3])
start = threading.Barrier(n)
def one():
    start.wait()
    try:
        op.Engine("sqlite:///" + sys.argv[1], "churn-key", pqc_sweep_on_init=False)
        seen.append("opened")
    except Exception as e:
        seen.append(f"{type(e).__name__}: {e}")
for _ in range(int(sys.argv[2])):
    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if "opened" in seen:
        break
print(json.dumps(seen))
'''
done = subprocess.run([sys.executable, "-c", TRIES, path, tries, threads], capture_output=True, text=True,
                      timeout=300)
seen = {"pid": os.getpid(), "tries": json.loads(done.stdout.splitlines()[-1]) if done.returncode == 0
        else done.stdout + done.stderr}
del first
gc.collect()
print(json.dumps(seen))
"""


def test_a_replaced_store_file_is_refused_whatever_other_processes_lock(tmp_path):
    # Two processes hold 2,000 locks each on files of their own and keep
    # dropping and taking them again. A store file restored over one an
    # engine still has open is refused in another process every time, naming
    # the engine's process; the earlier file keeps every row, and the
    # restored one is left as it was. Each round starts anew (where the
    # engine's locks fall among the others' changes with it). SQLite stores only.
    restored = store_file_made_apart(tmp_path / "backup", ["restored"])
    for round_ in range(5):
        (tmp_path / str(round_)).mkdir()
        path = tmp_path / str(round_) / "s.db"
        with OtherProcesses(LOCK_CHURN_SCRIPT, *[[str(tmp_path / str(round_) / f"locks-{k}"), "2000"] for k in (1, 2)]):
            seen = run_in_group(REPLACED_UNDER_CHURN_SCRIPT, str(path), str(restored), "400", "1",
                                timeout=CALL_TIMEOUT * 2)
            tries = seen["tries"]
            assert isinstance(tries, list) and len(tries) == 400, (round_, seen)
            wrong = [t for t in tries if not t.startswith("RuntimeError: ") or
                     f"in use by process {seen['pid']}, which does not have this file open" not in t]
            assert wrong == [], (round_, tries.index(wrong[0]), wrong[0])
            assert tasks_in(pathlib.Path(f"{path}.1")) == {f"first-{i}" for i in range(20)}
            assert tasks_in(path) == {"restored"}


def test_a_replaced_store_file_is_refused_to_every_thread_opening_it_at_once(tmp_path):
    # Eight threads of another process open Engine() together at the path
    # of a file replaced under an engine: each is refused (none takes
    # another's open for a connection that has the log), and the earlier
    # file keeps every row. SQLite stores only.
    restored = store_file_made_apart(tmp_path / "backup", ["restored"])
    path = tmp_path / "s.db"
    seen = run_in_group(REPLACED_UNDER_CHURN_SCRIPT, str(path), str(restored), "25", "8", timeout=CALL_TIMEOUT * 2)
    tries = seen["tries"]
    assert isinstance(tries, list) and len(tries) == 200, seen
    assert all(f"in use by process {seen['pid']}, which does not have this file open" in t for t in tries), \
        [t for t in tries if "does not have this file open" not in t][:3]
    assert tasks_in(pathlib.Path(f"{path}.1")) == {f"first-{i}" for i in range(20)}
    assert tasks_in(path) == {"restored"}


# Keeps an engine open on the store at the path and writes, reads the file
# once itself (a plain read, a copy, or a copy through SQLite's backup API),
# then has another process open Engine() there and write (leaving without a
# close, so that it never takes itself for the file's last connection), and
# writes again. Prints what each did.
READ_BY_THE_HOLDER_SCRIPT = CHILD_TASKS + r"""
import gc, shutil, sqlite3, subprocess
path, how = sys.argv[1], sys.argv[2]
first = op.Engine("sqlite:///" + path, "read-key", pqc_sweep_on_init=False)
first.task_upsert(task("first-0"))
if how == "read":
    with open(path, "rb") as f:
        f.read()
elif how == "copy":
    shutil.copyfile(path, path + ".copy")
else:
    src, dst = sqlite3.connect(path), sqlite3.connect(path + ".copy")
    src.backup(dst)
    dst.close()
    src.close()
OTHER = CHILD_TASKS_TEXT + r'''
eng = op.Engine("sqlite:///" + sys.argv[1], "read-key", pqc_sweep_on_init=False)
print(json.dumps(outcome(lambda: eng.task_upsert(task("second-0")))), flush=True)
os._exit(0)
'''
done = subprocess.run([sys.executable, "-c", OTHER, path], capture_output=True, text=True, timeout=120)
seen = {"other": json.loads(done.stdout.splitlines()[-1]) if done.stdout.strip() else done.stderr[-2000:]}
seen["first again"] = outcome(lambda: first.task_upsert(task("first-1")))
del first
gc.collect()
print(json.dumps(seen))
"""


@pytest.mark.parametrize("how", ["read", "copy", "backup"])
def test_a_store_file_its_holder_reads_itself_stays_open_to_other_processes(tmp_path, how):
    # The holder's own plain read of its store file (a checksum, a copy)
    # drops its locks on the file but not on the log's index: another
    # process's Engine() on the unchanged file still opens it, and every row
    # of both is kept. SQLite stores only.
    path = tmp_path / "s.db"
    engine(f"sqlite:///{path}").task_upsert(task_json("made"))
    gc.collect()
    script = READ_BY_THE_HOLDER_SCRIPT.replace("CHILD_TASKS_TEXT", repr(CHILD_TASKS))
    seen = run_in_group(script, str(path), how)
    assert seen == {"other": "ok", "first again": "ok"}, seen
    assert tasks_in(path) == {"made", "first-0", "second-0", "first-1"}
    assert run_sql(path, "PRAGMA integrity_check") == [("ok",)]


# A host's reader of the store: opens the file, reads, closes, again and
# again (its close removes the log's index when it is the file's last).
HOST_READER_SCRIPT = r"""
import sqlite3, sys
print("reading", flush=True)
while True:
    c = sqlite3.connect(sys.argv[1])
    try:
        c.execute("SELECT count(*) FROM sqlite_master").fetchall()
    except sqlite3.Error:
        pass
    c.close()
"""
# An unrelated process that locks new files of its own in the same folder,
# each removed at once and kept locked for a while (its inode number given
# to a file made later once it is closed).
FOLDER_LOCKER_SCRIPT = r"""
import collections, fcntl, os, sys
folder = sys.argv[1]
held = collections.deque()
print("locking", flush=True)
i = 0
while True:
    p = os.path.join(folder, f"unrelated-{i % 64}")
    fd = os.open(p, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.lockf(fd, fcntl.LOCK_EX, 1, 128)
    os.unlink(p)
    held.append(fd)
    if len(held) > 16:
        os.close(held.popleft())
    i += 1
"""


def test_engines_opened_in_a_loop_beside_unrelated_locks_in_the_folder_are_never_refused(tmp_path):
    # The log's index comes and goes with the file's last connection (two
    # host readers open and close the file in turn), and the file system
    # gives its number to the next file made: a file an unrelated process
    # makes and locks in the same folder is never taken for the index,
    # while another process holds 2,000 locks and churns them. SQLite stores
    # only.
    path = tmp_path / "s.db"
    engine(f"sqlite:///{path}").task_upsert(task_json("made"))
    gc.collect()
    refused = []
    with OtherProcesses(LOCK_CHURN_SCRIPT, [str(tmp_path / "locks"), "2000"]), \
            OtherProcesses(HOST_READER_SCRIPT, [str(path)], [str(path)]), \
            OtherProcesses(FOLDER_LOCKER_SCRIPT, [str(tmp_path)]):
        for _ in range(300):
            try:
                e = engine(f"sqlite:///{path}")
            except RuntimeError as exc:
                refused.append(str(exc))
                continue
            del e
            gc.collect()
    assert refused == [], (len(refused), refused[:2])
    assert tasks_in(path) == {"made"}
