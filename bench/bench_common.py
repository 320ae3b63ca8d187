"""Cluster helpers the benchmarks share: a throwaway PostgreSQL cluster on
loopback (started and stopped with scripts/pg-cluster.sh) and fresh databases
inside it."""
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[1]
PG_CLUSTER = str(ROOT / "scripts" / "pg-cluster.sh")


def pg_cluster():
    """Starts a cluster; returns its admin DSN and its directory."""
    out = subprocess.run(["bash", PG_CLUSTER, "start"], check=True, capture_output=True, text=True).stdout
    env = dict(line.removeprefix("export ").split("=", 1) for line in out.splitlines())
    return env["ORVAN_TEST_PG_DSN"], env["ORVAN_TEST_PG_DIR"]


def pg_stop(pg_dir):
    """Stops the cluster in `pg_dir` and removes it (nothing when None)."""
    if pg_dir:
        subprocess.run(["bash", PG_CLUSTER, "stop", pg_dir], check=False)


def pg_fresh_db(admin_dsn, name):
    import psycopg2
    con = psycopg2.connect(admin_dsn)
    con.autocommit = True
    con.cursor().execute(f"DROP DATABASE IF EXISTS {name}")
    con.cursor().execute(f"CREATE DATABASE {name}")
    con.close()
    return admin_dsn.rsplit("/", 1)[0] + "/" + name


def pg_drop_db(admin_dsn, name):
    import psycopg2
    con = psycopg2.connect(admin_dsn)
    con.autocommit = True
    con.cursor().execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    con.close()


# ------------------------------------------------ builds measured side by side

def add_build_arguments(ap):
    """--baseline LABEL=PYTHON (repeatable: another build of the module, in the
    Python environment it is installed in), and the hidden arguments of one
    measurement run in a child process (--child, --body, --record, --dsn,
    --n)."""
    import argparse
    ap.add_argument("--baseline", action="append", default=[], metavar="LABEL=PYTHON")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    for hidden in ("--body", "--record", "--dsn"):
        ap.add_argument(hidden, default="", help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, default=0, help=argparse.SUPPRESS)


def builds(args):
    """(label, python) of this build, then of each --baseline."""
    import sys
    return [("this build", sys.executable)] + [tuple(b.split("=", 1)) for b in args.baseline]


def builds_in_turn(all_builds, round_):
    """The builds in the order of a round: each round starts with the next,
    so that a busy spell of the machine falls on all of them alike."""
    k = round_ % len(all_builds)
    return all_builds[k:] + all_builds[:k]


def measure_in_child(python, script, *args):
    """Runs `script --child ARGS` with `python` (a fresh process, in /tmp) and
    returns the JSON object its last line prints."""
    import json
    out = subprocess.run([python, script, "--child", *args], check=True, capture_output=True, text=True,
                         cwd="/tmp").stdout
    return json.loads(out.splitlines()[-1])


def measure_on_new_store(python, script, admin_dsn, name, *args):
    """measure_in_child on a new PostgreSQL database `name` of the cluster
    `admin_dsn` reaches (dropped after), or, with no `admin_dsn`, on a new
    SQLite file of the child's own."""
    dsn = pg_fresh_db(admin_dsn, name) if admin_dsn else ""
    try:
        return measure_in_child(python, script, "--dsn", dsn, *args)
    finally:
        if dsn:
            pg_drop_db(admin_dsn, name)


def key_record_file(work, agent):
    """The path of a file in `work` holding the agent's key record, which a
    measurement in a child process registers."""
    import os
    path = os.path.join(work, "record.json")
    pathlib.Path(path).write_text(agent.key_record_json())
    return path
