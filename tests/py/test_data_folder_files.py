"""The bootstrap lock and the data folder belong to the engine's user alone.

A lock file that is a link, not a regular file, another user's, or writable
by others is refused at once ("bootstrap lock: <path> ... (owner uid N, mode
0MMM)"), never waited on; a folder holding the lock (and the key folder) that
another user owns or may write into without the sticky bit is refused too,
as is a symbolic link of another user's on the way to it; and every folder
the engine makes is 0700 whatever the umask.

Engine() runs in a child process where a regression would hang, so that it
shows as a failure (a timeout) instead of a stalled suite. Cases that hand
files to another user need root and skip elsewhere.
"""
import contextlib
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import orvan_persist as op
from test_key_store_files import other_user

LOCK = ".persist-bootstrap.lock"


def engine_in_child(data_dir, umask=None, timeout=60):
    """What Engine() says in a fresh process: "opened" or its RuntimeError's text."""
    code = textwrap.dedent(f"""
        import os
        if {umask!r} is not None:
            os.umask({umask!r})
        import orvan_persist as op
        try:
            op.Engine("sqlite::memory:", "k")
            print("opened")
        except RuntimeError as e:
            print(e)
    """)
    env = dict(os.environ, ORVAN_DATA_DIR=str(data_dir))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@contextlib.contextmanager
def lock_held(lock, then_uid=None):
    """A process that opens `lock`, takes its lock and (as user `then_uid`
    from then on, if given) holds it until the block ends."""
    become = f"; os.setuid({then_uid})" if then_uid is not None else ""
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, os, sys\n"
         f"f = open({str(lock)!r}, 'rb'); fcntl.flock(f, fcntl.LOCK_EX){become}\n"
         "print('held', flush=True); sys.stdin.readline()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        yield
    finally:
        holder.kill()
        holder.wait()


def found(path):
    st = os.lstat(path)
    return f"(owner uid {st.st_uid}, mode {stat.S_IMODE(st.st_mode):04o})"


def another_users_file(lock, tmp):
    lock.write_bytes(b"")
    os.chown(lock, other_user(), -1)
    os.chmod(lock, 0o600)


PLANTED = [
    # (name, what is put at the lock's path, what is wrong with it)
    ("link to a file yet to exist", lambda lock, tmp: os.symlink(tmp / "made-by-root", lock), "is a symbolic link"),
    ("FIFO", lambda lock, tmp: os.mkfifo(lock, 0o600), "is not a regular file"),
    ("folder", lambda lock, tmp: os.mkdir(lock, 0o700), "is not a regular file"),
    ("ours, writable by others", lambda lock, tmp: (lock.write_bytes(b""), os.chmod(lock, 0o666)),
     "is writable by group or others"),
    ("ours, writable by the group", lambda lock, tmp: (lock.write_bytes(b""), os.chmod(lock, 0o620)),
     "is writable by group or others"),
    ("another user's", another_users_file, "is owned by another user"),
    # A second name of a file of ours (planted in /tmp where hard links to
    # others' files are allowed): its mode is never changed through it.
    ("hard link to a file of ours", lambda lock, tmp: ((tmp / "linked").write_bytes(b""),
                                                      os.chmod(tmp / "linked", 0o644), os.link(tmp / "linked", lock)),
     "has more than one link"),
]


@pytest.mark.parametrize("name,plant,wrong", PLANTED, ids=[c[0] for c in PLANTED])
def test_a_planted_lock_file_is_refused_naming_path_owner_and_mode(_data_dir, tmp_path, name, plant, wrong):
    lock = _data_dir / LOCK
    plant(lock, tmp_path)
    assert engine_in_child(_data_dir) == f"bootstrap lock: {lock} {wrong} {found(lock)}"
    assert not (tmp_path / "made-by-root").exists()  # a link's target is never created
    if (tmp_path / "linked").exists():
        assert stat.S_IMODE(os.stat(tmp_path / "linked").st_mode) == 0o644
    assert not (_data_dir / "keyring").exists()      # nor a key made


def test_a_lock_held_by_another_user_fails_at_once(_data_dir):
    # Another user's file, held by a process of that user for as long as it
    # likes: the engine says whose it is instead of waiting on it for ever.
    uid = other_user()
    lock = _data_dir / LOCK
    lock.write_bytes(b"")
    os.chown(lock, uid, -1)
    os.chmod(lock, 0o600)
    with lock_held(lock, then_uid=uid):
        assert engine_in_child(_data_dir, timeout=30) == \
            f"bootstrap lock: {lock} is owned by another user (owner uid {uid}, mode 0600)"


def test_a_lock_file_of_ours_others_may_read_is_narrowed_and_used(_data_dir):
    # As earlier versions left it under the usual umask: still ours to use,
    # but no one else may open it (and hold its lock) from now on.
    lock = _data_dir / LOCK
    lock.write_bytes(b"")
    os.chmod(lock, 0o644)
    op.Engine("sqlite::memory:", "k")
    assert stat.S_IMODE(os.stat(lock).st_mode) == 0o600


def test_a_lock_file_others_could_open_is_never_waited_on(_data_dir):
    # Someone opened it while earlier versions left it readable to all, and
    # holds its lock: narrowing its mode takes neither away, so the engine
    # locks a fresh private file in its place instead of waiting for ever.
    lock = _data_dir / LOCK
    lock.write_bytes(b"")
    os.chmod(lock, 0o644)
    old = os.stat(lock).st_ino
    with lock_held(lock):
        assert engine_in_child(_data_dir, timeout=30) == "opened"
    st = os.lstat(lock)
    assert (st.st_ino != old, stat.S_IMODE(st.st_mode), st.st_uid) == (True, 0o600, os.geteuid())
    assert sorted(os.listdir(_data_dir)) == sorted([LOCK, "keyring"])


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o277])
def test_every_folder_the_engine_makes_is_private_whatever_the_umask(tmp_path, umask):
    top = tmp_path / "made"
    data = top / "a" / "data"
    assert engine_in_child(data, umask=umask) == "opened"
    for folder in (top, top / "a", data, data / "keyring"):
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700, folder
    for f in (data / LOCK, *(data / "keyring").iterdir()):
        assert stat.S_IMODE(os.stat(f).st_mode) == 0o600, f


@pytest.mark.parametrize("mode,refused", [
    (0o777, True), (0o770, True), (0o730, True), (0o703, True),
    (0o1777, False), (0o1770, False), (0o755, False), (0o700, False),
])
def test_a_data_folder_others_may_write_into_is_refused(_data_dir, mode, refused):
    os.chmod(_data_dir, mode)
    said = engine_in_child(_data_dir)
    if refused:
        assert said == (f"bootstrap lock: folder {_data_dir} holding the lock is owned or writable by another user "
                        f"(owner uid {os.geteuid()}, mode {mode:04o})")
        assert os.listdir(_data_dir) == []
    else:
        assert said == "opened"


def test_a_data_folder_of_another_user_is_refused(_data_dir):
    uid = other_user()
    os.chown(_data_dir, uid, -1)
    os.chmod(_data_dir, 0o755)
    assert engine_in_child(_data_dir) == (
        f"bootstrap lock: folder {_data_dir} holding the lock is owned or writable by another user "
        f"(owner uid {uid}, mode 0755)")


@pytest.mark.parametrize("below", ["", "data"], ids=["the data folder", "a folder above it"])
def test_a_link_of_another_user_on_the_way_to_the_data_folder_is_refused(tmp_path, below):
    # Planted where the data folder is expected (in /tmp, say), it would
    # have the lock and the key folder made wherever its owner points it.
    uid = other_user()
    target = tmp_path / "elsewhere"
    target.mkdir(mode=0o755)
    link = tmp_path / "link"
    link.symlink_to(target)
    os.lchown(link, uid, -1)
    said = engine_in_child(link / below if below else link)
    assert said == f"bootstrap lock: folder {link} is a symbolic link of another user {found(link)}"
    assert os.listdir(target) == []
    # One of ours (or root's) is followed as before.
    os.lchown(link, os.geteuid(), -1)
    assert engine_in_child(link / below if below else link) == "opened"

