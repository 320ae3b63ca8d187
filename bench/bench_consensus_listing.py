"""Walking the consensus listings page by page, beside other builds.

Signed contributions and votes are put through the API into a new store
(ids at random, so the id order is not the insertion order), either all at
one instant (signers writing whole seconds) or each at its own microsecond;
payload numbers are spelt as jsonb would not print them, so PostgreSQL keeps
their texts beside jsonb. Then `diruvazez_list_contributions` and
`diruvazez_list_votes` walk every record, --page at a time, following
`next_cursor`: first on the new store (a planner that knows no rows), then
after ANALYZE. Printed: the median of --rounds walks per build, shape and
backend, the builds alternating within a round.

    python3 bench/bench_consensus_listing.py [--records 20000] [--page 500] [--rounds 3]
        [--backend both|postgres|sqlite] [--baseline LABEL=PYTHON ...]
"""
import argparse
import base64
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402

SHAPES = ("one instant", "distinct instants")


def child(args):
    import orvan_persist as o
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    key = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    pub = base64.b64encode(key.public_key().public_bytes_raw()).decode()

    def signed(record):
        data = json.dumps(record, sort_keys=True, ensure_ascii=True, separators=(",", ":")).encode()
        sig = base64.b64encode(key.sign(data)).decode()
        return json.dumps(dict(record, signature={"ed25519": sig, "ml_dsa_65": None,
                                                  "signed_at": "2026-01-01T00:00:00Z"}))

    def at(i):
        if args.body == "one instant":
            return "2026-03-01T10:00:00Z"
        # The engine's form: 3 digits for whole milliseconds, else 6.
        second, us = divmod(i + 1, 1_000_000)
        frac = "%03d" % (us // 1000) if us % 1000 == 0 else "%06d" % us
        return "2026-03-01T10:00:%02d.%sZ" % (second, frac) if us else "2026-03-01T10:00:%02dZ" % second

    work = tempfile.mkdtemp(prefix="orvan-bench-listing-")
    dsn = args.dsn or f"sqlite:///{work}/store.db"
    try:
        e = o.Engine(dsn, "bench", pqc_sweep_on_init=False)
        if args.dsn:
            # A new store whose planner knows no rows until ANALYZE below.
            import psycopg2
            con = psycopg2.connect(args.dsn)
            con.autocommit = True
            for table in ("contributions", "votes"):
                con.cursor().execute(f"ALTER TABLE diruvazez.{table} SET (autovacuum_enabled = false)")
        for i in range(args.n):
            e.diruvazez_put_contribution(signed({
                "contribution_id": str(uuid.uuid4()), "contribution_type": "proposal", "author_id": pub,
                "subject": {"domain": "medicine", "language": "en", "subject": "guideline"},
                "payload": {"n": 1e5, "x": 1.50, "i": i}, "witness_set": None, "submitted_at": at(i)}))
            e.diruvazez_cast_vote(signed({
                "vote_id": str(uuid.uuid4()), "voter_id": pub, "contribution_id": None,
                "cell": {"domain": "medicine", "language": "en", "subject": None},
                "score": 1.50, "rationale": "sound", "cast_at": at(i)}))

        def walk(method):
            t = time.perf_counter()
            cursor, seen = None, 0
            while True:
                page = json.loads(getattr(e, method)("{}", cursor, int(args.record)))
                seen += len(page["items"])
                if page["next_cursor"] is None:
                    break
                cursor = json.dumps(page["next_cursor"])
            assert seen == args.n, (method, seen)
            return time.perf_counter() - t

        out = {}
        for stats in ("new store", "after ANALYZE"):
            if stats == "after ANALYZE":
                if args.dsn:
                    con.cursor().execute("ANALYZE diruvazez.contributions, diruvazez.votes")
                else:
                    c = sqlite3.connect(f"{work}/store.db")
                    c.execute("ANALYZE")
                    c.close()
            for method in ("diruvazez_list_contributions", "diruvazez_list_votes"):
                out[f"{method[10:]}, {stats}"] = walk(method)
        print(json.dumps(out))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=20_000, help="contributions and votes each")
    ap.add_argument("--page", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--backend", choices=("both", "postgres", "sqlite"), default="both")
    bc.add_build_arguments(ap)
    args = ap.parse_args()
    if args.child:
        return child(args)
    backends = ["postgres", "sqlite"] if args.backend == "both" else [args.backend]
    admin, pg_dir = bc.pg_cluster() if "postgres" in backends else (None, None)
    all_builds = bc.builds(args)
    script = os.path.abspath(__file__)
    results = {}
    try:
        for r in range(args.rounds):
            for backend in backends:
                for shape in SHAPES:
                    for label, python in bc.builds_in_turn(all_builds, r):
                        got = bc.measure_on_new_store(python, script, admin if backend == "postgres" else None,
                                                      "bench_listing", "--body", shape, "--record",
                                                      str(args.page), "--n", str(args.records))
                        for what, secs in got.items():
                            results.setdefault((backend, shape, what), {}).setdefault(label, []).append(secs)
    finally:
        bc.pg_stop(pg_dir)
    labels = [label for label, _ in all_builds]
    print(f"{args.records} contributions and {args.records} votes, walked {args.page} a page; median of {args.rounds} (s)")
    print(f"{'backend':9} {'times':18} {'listing':38}" + "".join(f"{label:>14}" for label in labels))
    for (backend, shape, what), by_label in results.items():
        print(f"{backend:9} {shape:18} {what:38}" +
              "".join(f"{statistics.median(by_label[label]):14.3f}" for label in labels))


if __name__ == "__main__":
    main()
