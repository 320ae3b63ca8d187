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


def engine_in_child(data_dir, umask=None, timeout=60, env=None):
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
    env = dict(os.environ, ORVAN_DATA_DIR=str(data_dir), **(env or {}))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@contextlib.contextmanager
def lock_held(lock, then_uid=None):
    """A process that opens `lock`, takes its lock and (as user `then_uid`
    from then on, if given) holds it until the block ends; yields its pid."""
    become = f"; os.setuid({then_uid})" if then_uid is not None else ""
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, os, sys\n"
         f"f = open({str(lock)!r}, 'rb'); fcntl.flock(f, fcntl.LOCK_EX){become}\n"
         "print('held', flush=True); sys.stdin.readline()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        yield holder.pid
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



# ---- Waiting for the lock, and forks ---------------------------------------

HOST_RUNS = int(os.environ.get("ORVAN_HOST_RUNS", "32"))


def test_a_lock_held_too_long_is_refused_naming_its_holder(_data_dir):
    lock = _data_dir / LOCK
    lock.write_bytes(b"")
    os.chmod(lock, 0o600)
    with lock_held(lock) as pid:
        with open(f"/proc/{pid}/comm") as f:
            command = f.read().strip()
        said = engine_in_child(_data_dir, timeout=30, env={"ORVAN_BOOTSTRAP_LOCK_WAIT": "0.5"})
        assert said == (f"bootstrap lock: gave up after 0.5 s waiting for {lock}, "
                        f"held by pid {pid} ({command}, uid {os.geteuid()})")
        assert not (_data_dir / "keyring").exists()
    assert engine_in_child(_data_dir, env={"ORVAN_BOOTSTRAP_LOCK_WAIT": "0.5"}) == "opened"


def test_a_host_signal_ends_the_wait_for_the_lock(_data_dir):
    # An alarm whose handler raises, while another process holds the lock:
    # Engine() ends with the handler's exception, long before its 30 s.
    lock = _data_dir / LOCK
    lock.write_bytes(b"")
    os.chmod(lock, 0o600)
    code = textwrap.dedent("""
        import signal, time
        import orvan_persist as op

        class Alarm(Exception):
            pass

        def on_alarm(*_):
            raise Alarm()

        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(1)
        start = time.monotonic()
        try:
            op.Engine("sqlite::memory:", "k")
            print("opened")
        except Alarm:
            print("Alarm", time.monotonic() - start < 5)
    """)
    with lock_held(lock):
        done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, ORVAN_DATA_DIR=str(_data_dir)),
                              capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.split()) == (0, ["Alarm", "True"]), done.stderr
    assert engine_in_child(_data_dir) == "opened"


@pytest.mark.parametrize("wait", ["", "soon", "-1", "nan", "inf", "3601", "1e9", "0x10"])
def test_a_wait_that_is_no_number_of_seconds_is_refused(_data_dir, wait):
    assert engine_in_child(_data_dir, env={"ORVAN_BOOTSTRAP_LOCK_WAIT": wait}) == \
        "bootstrap lock: ORVAN_BOOTSTRAP_LOCK_WAIT must be a number of seconds from 0 to 3600"
    assert os.listdir(_data_dir) == []


def fork_while_engine_waits(dsn, lock):
    """In a fresh process: a thread's Engine() waits for the lock that another
    process holds; the main thread forks a child that lives 30 s, and lets the
    lock go. Prints whether the child had the lock file open, then how long
    the next Engine() took."""
    return textwrap.dedent(f"""
        import os, subprocess, sys, threading, time
        import orvan_persist as op
        dsn, lock = {dsn!r}, {str(lock)!r}
        op.Engine(dsn, "k")
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, sys; f = open(%r, 'rb'); fcntl.flock(f, fcntl.LOCK_EX); "
             "print('held', flush=True); sys.stdin.readline()" % lock],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "held"

        def lock_open_here():
            fds = os.listdir("/proc/self/fd")
            return any(os.path.realpath(f"/proc/self/fd/{{fd}}") == lock for fd in fds if os.path.exists(f"/proc/self/fd/{{fd}}"))

        waiter = threading.Thread(target=op.Engine, args=(dsn, "k"))
        waiter.start()
        while not lock_open_here():
            time.sleep(0.01)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, b"held" if lock_open_here() else b"none")
            time.sleep(30)
            os._exit(0)
        print(os.read(r, 4).decode())
        holder.stdin.write("\\n")
        holder.stdin.flush()
        holder.wait()
        waiter.join()
        start = time.monotonic()
        op.Engine(dsn, "k")
        print(f"{{time.monotonic() - start:.1f}}")
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    """)


def test_a_child_forked_while_engine_waits_for_the_lock_never_keeps_it(_data_dir, dsn):
    # The child shares the waiting engine's open lock file unless it closes
    # its copy: the lock, once granted, would stay held as long as the child
    # lives, and the next Engine() would wait for it.
    done = subprocess.run([sys.executable, "-c", fork_while_engine_waits(dsn, _data_dir / LOCK)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    child_had, took = done.stdout.split()
    assert child_had == "none"
    assert float(took) < 10, took


def test_no_child_forked_during_engine_construction_has_the_lock_open(_data_dir, dsn):
    # Forks at every point of Engine(): each child looks at once for the
    # lock file among its descriptors.
    code = textwrap.dedent(f"""
        import os, threading, time
        import orvan_persist as op
        dsn, lock, runs = {dsn!r}, {str(_data_dir / LOCK)!r}, {HOST_RUNS}
        stop = threading.Event()
        built = []

        def build():
            while not stop.is_set():
                op.Engine(dsn, "k")
                built.append(1)

        builder = threading.Thread(target=build)
        builder.start()
        held = 0
        for _ in range(runs):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                mine = any(os.path.realpath(f"/proc/self/fd/{{fd}}") == lock for fd in os.listdir("/proc/self/fd"))
                os.write(w, b"1" if mine else b"0")
                os._exit(0)
            os.close(w)
            held += os.read(r, 1) == b"1"
            os.close(r)
            os.waitpid(pid, 0)
            time.sleep(0.003)
        stop.set()
        builder.join()
        print(held, len(built))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    held, built = map(int, done.stdout.split())
    assert built > 0
    assert held == 0


# ---- The way to the data folder ---------------------------------------------

@pytest.mark.parametrize("mode,owner,refused", [
    (0o777, "us", True), (0o770, "us", True), (0o707, "us", True), (0o755, "another user", True),
    (0o1777, "us", False), (0o755, "us", False),
])
def test_every_folder_on_the_way_to_the_data_folder_is_checked(tmp_path, mode, owner, refused):
    # Whoever may rename entries in any folder on the way can swap the data
    # folder for a link to another deployment's between two steps.
    up = tmp_path / "up"
    up.mkdir()
    os.chmod(up, mode)
    uid = other_user() if owner != "us" else os.geteuid()
    os.chown(up, uid, -1)
    data = up / "below" / "data"
    said = engine_in_child(data)
    if not refused:
        assert said == "opened"
        return
    assert said == (f"bootstrap lock: folder {up} on the way to {data} is owned or writable by another user "
                    f"(owner uid {uid}, mode {mode:04o})")
    assert os.listdir(up) == []


def test_a_running_engine_keeps_to_the_key_folder_it_reached(tmp_path):
    # Another deployment's data folder put where ours was (by whoever may
    # rename it) never lends its key, even once our key file changes.
    data, other = tmp_path / "data", tmp_path / "other"
    code = textwrap.dedent(f"""
        import base64, os, sys
        import orvan_persist as op
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec
        data, other, moved = {str(data)!r}, {str(other)!r}, {str(tmp_path / "moved")!r}
        os.environ["ORVAN_DATA_DIR"] = other
        theirs = op.Engine("sqlite::memory:", "k").public_key_b64()
        os.environ["ORVAN_DATA_DIR"] = data
        eng = op.Engine("sqlite::memory:", "k")
        ours = eng.public_key_b64()
        path = eng.keyring_path()
        os.rename(data, moved)
        os.rename(other, data)
        kept = path.replace(data, moved, 1)
        st = os.stat(kept)
        os.utime(kept, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(ours))
        for i in range(20):
            key.verify(eng.sign(b"m%d" % i), b"m%d" % i, ec.ECDSA(hashes.SHA256()))
        print(eng.public_key_b64() == ours, ours != theirs, eng.keyring_path() == path)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True", "True"]


def in_private_tmp(code, timeout=300):
    """Runs Python `code` as root in a mount namespace of its own with an
    empty /tmp, ORVAN_DATA_DIR unset; returns its output."""
    if os.geteuid() != 0:
        pytest.skip("needs root for a mount namespace")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a mount namespace here")
    env = {k: v for k, v in os.environ.items() if k != "ORVAN_DATA_DIR"}
    done = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$0" -c "$1"', sys.executable, code],
        env=env, capture_output=True, text=True, timeout=timeout, cwd="/")
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_link_another_user_cycles_at_the_default_key_folder_never_leads_elsewhere():
    # With the default /tmp names, another user keeps putting a link to a
    # root folder elsewhere (another deployment's key folder, and the lock's
    # name into it) where the key folder and the lock are expected, and
    # taking it away again, while engines open for the first time.
    uid = other_user()
    runs = max(HOST_RUNS * 4, 100)
    code = textwrap.dedent(f"""
        import os, shutil, signal
        import orvan_persist as op
        key_folder, lock = "/tmp/orvan-persist-keyring", "/tmp/orvan-persist-bootstrap.lock"
        os.environ["ORVAN_DATA_DIR"] = "/tmp/other"
        theirs = op.Engine("sqlite::memory:", "k").public_key_b64()
        del os.environ["ORVAN_DATA_DIR"]
        before = sorted(os.listdir("/tmp/other")), sorted(os.listdir("/tmp/other/keyring"))
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            os.setgid({uid}); os.setuid({uid})
            while os.getppid() == parent:
                for name, to in ((key_folder, "/tmp/other/keyring"), (lock, "/tmp/other/made.lock")):
                    try:
                        os.symlink(to, name)
                    except OSError:
                        pass
                for name in (key_folder, lock):
                    try:
                        os.unlink(name)
                    except OSError:
                        pass
            os._exit(0)
        served, refused, opened = 0, set(), 0
        try:
            for _ in range({runs}):
                for name in (key_folder, lock):  # ours from the last round: the next open is a first one
                    try:
                        if os.lstat(name).st_uid == 0:
                            (shutil.rmtree if os.path.isdir(name) else os.unlink)(name)
                    except FileNotFoundError:
                        pass
                try:
                    served += op.Engine("sqlite::memory:", "k").public_key_b64() == theirs
                    opened += 1
                except RuntimeError as e:
                    refused.add(str(e))
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        after = sorted(os.listdir("/tmp/other")), sorted(os.listdir("/tmp/other/keyring"))
        print(served, opened, before == after)
        for text in sorted(refused):
            print(text)
    """)
    lines = in_private_tmp(code).splitlines()
    served, opened, unchanged = lines[0].split()
    assert (served, unchanged) == ("0", "True")
    assert int(opened) > 0
    allowed = {
        f"orvan-keyring: Storage failed: folder /tmp/orvan-persist-keyring is a symbolic link of another user "
        f"(owner uid {uid}, mode 0777)",
        f"bootstrap lock: /tmp/orvan-persist-bootstrap.lock is a symbolic link (owner uid {uid}, mode 0777)",
    }
    assert set(lines[1:]) <= allowed, lines[1:]


def test_a_folder_on_the_way_the_engine_may_not_enter_is_named_with_its_owner_and_mode(tmp_path):
    # As another user, whom the test's root-only folders keep out.
    uid = other_user()
    data = tmp_path / "data"
    closed = next(p for p in reversed(data.parents) if not os.stat(p).st_mode & 0o001)
    entry = closed / data.relative_to(closed).parts[0]
    code = textwrap.dedent(f"""
        import os
        import orvan_persist as op  # before dropping root: the module may sit where the other user cannot read
        os.setgid({uid}); os.setuid({uid})
        try:
            op.Engine("sqlite::memory:", "k")
            print("opened")
        except RuntimeError as e:
            print(e)
    """)
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, ORVAN_DATA_DIR=str(data)),
                          capture_output=True, text=True, timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"bootstrap lock: folder {entry}: Permission denied in folder {closed} {found(closed)}"


def engine_as(data_dir, uid=None, cwd="/", before=""):
    """What Engine() says in a fresh process run as `uid` from `cwd` after
    running `before` there: "opened <key path>" or its RuntimeError's text."""
    become = f"os.setgid({uid}); os.setuid({uid})" if uid is not None else ""
    code = textwrap.dedent(f"""
        import os
        import orvan_persist as op  # before dropping root: the module may sit where the other user cannot read
        {become}
        {before}
        try:
            print("opened", op.Engine("sqlite::memory:", "k").keyring_path())
        except RuntimeError as e:
            print(e)
    """)
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, ORVAN_DATA_DIR=str(data_dir)),
                          capture_output=True, text=True, timeout=60, cwd=cwd)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_a_link_in_proc_leads_to_the_folder_it_names_not_to_its_text(tmp_path):
    # /proc/self/cwd of a removed folder reads "<path> (deleted)": followed
    # by its text, a folder of that name was made and given a new key.
    here = tmp_path / "here"
    here.mkdir(mode=0o700)
    assert engine_as("/proc/self/cwd", cwd=here) == "opened /proc/self/cwd/keyring/key-k.p256.pem"
    assert sorted(os.listdir(here / "keyring")) == ["key-k.p256.pem"]
    gone = tmp_path / "gone"
    gone.mkdir(mode=0o700)
    said = engine_as("/proc/self/cwd", cwd=gone, before=f"os.rmdir({str(gone)!r})")
    assert said.startswith("bootstrap lock: /proc/self/cwd/.persist-bootstrap.lock: No such file or directory"), said
    assert "gone" not in os.listdir(tmp_path)
    assert "gone (deleted)" not in os.listdir(tmp_path)
    if os.geteuid() == 0:
        # Every folder above the one it leads to is checked as on any way.
        up = tmp_path / "theirs"
        (up / "data").mkdir(parents=True, mode=0o700)
        os.chown(up, other_user(), -1)
        assert engine_as("/proc/self/cwd", cwd=up / "data") == (
            "bootstrap lock: folder /proc/self/cwd/.. on the way to /proc/self/cwd is owned or writable by another "
            f"user {found(up)}")
        assert os.listdir(up / "data") == []


def test_a_data_folder_named_through_another_mount_namespace_is_that_namespace_s(tmp_path):
    # /proc/PID/root of a process with mounts of its own reads "/": followed
    # by its text, the engine used (and filled) our own folder of that name.
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs root for a mount namespace")
    data = tmp_path / "data"
    data.mkdir(mode=0o700)
    inside = subprocess.Popen(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         f'mount -t tmpfs -o mode=0700 tmpfs {data} && echo ready && read line && ls -A {data}'],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert inside.stdout.readline().strip() == "ready"
        said = engine_as(f"/proc/{inside.pid}/root{data}")
        out, _ = inside.communicate("\n", timeout=30)
    finally:
        inside.kill()
        inside.wait()
    assert said == f"opened /proc/{inside.pid}/root{data}/keyring/key-k.p256.pem"
    assert out.split() == [".persist-bootstrap.lock", "keyring"]
    assert os.listdir(data) == []


# What a refusal inside a data folder of the engine's own user names: the
# path, and the owner and mode of what was in the way.
KEY_STORE_REFUSALS = [
    # (what is changed, the key file's mode, the key folder's mode, the text)
    ("key file unreadable", 0o000, 0o700, "reading key file {key}: Permission denied (owner uid {uid}, mode 0000)"),
    ("key folder unwritable", None, 0o500,
     "creating key file in {folder}: Permission denied (owner uid {uid}, mode 0500)"),
    ("key folder not searchable", 0o600, 0o600,
     "reading key file {key}: Permission denied in folder {folder} (owner uid {uid}, mode 0600)"),
]


@pytest.mark.parametrize("case,key_mode,folder_mode,text", KEY_STORE_REFUSALS, ids=[c[0] for c in KEY_STORE_REFUSALS])
def test_a_key_store_refusal_names_path_owner_and_mode(case, key_mode, folder_mode, text):
    # As another user, in a /tmp of its own that this user can reach.
    uid = other_user()
    code = textwrap.dedent(f"""
        import os, subprocess, sys
        os.makedirs("/tmp/theirs/data", mode=0o700)
        os.chown("/tmp/theirs", {uid}, -1)
        os.chown("/tmp/theirs/data", {uid}, -1)
        engine = ("import os; import orvan_persist as op; os.setgid({uid}); os.setuid({uid})\\n"
                  "try:\\n print('opened', op.Engine('sqlite::memory:', 'k').keyring_path())\\n"
                  "except RuntimeError as e:\\n print(e)")
        env = dict(os.environ, ORVAN_DATA_DIR="/tmp/theirs/data")
        said = lambda: subprocess.run([sys.executable, "-c", engine], env=env, capture_output=True, text=True).stdout
        print(said(), end="")
        key = "/tmp/theirs/data/keyring/key-k.p256.pem"
        if {key_mode!r} is None:
            os.unlink(key)
        else:
            os.chmod(key, {key_mode!r})
        os.chmod("/tmp/theirs/data/keyring", {folder_mode!r})
        print(said(), end="")
    """)
    folder = "/tmp/theirs/data/keyring"
    key = folder + "/key-k.p256.pem"
    assert in_private_tmp(code).splitlines() == [
        f"opened {key}", "orvan-keyring: Storage failed: " + text.format(key=key, folder=folder, uid=uid)]

