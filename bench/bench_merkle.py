"""Transparency log cost against the size of a tenant's log.

For each backend (an SQLite file, and PostgreSQL on a throwaway loopback
cluster) and each log size, a tenant's log is seeded with that many leaf rows
inserted directly; the engine's first use fills its subtree hashes from them
(timed once, as "fill"). Then, per size:
  - append: one trust grant through grant_trust (audit entry, leaf, subtree
    hashes, signed tree head and grant row), milliseconds per call;
  - incl: trust_grant_inclusion_proof of an appended grant;
  - cons: trust_grant_consistency_proof from a random older size to now;
beside the full recomputation measured in the same run over the same leaves:
every leaf hash read through psycopg2 / sqlite3 and the root recomputed with
hashlib (the floor of any append or proof that reads every leaf).

    python3 bench/bench_merkle.py [--sizes 1000,10000,100000,1000000]
                                  [--backend both|sqlite|postgres] [--calls 20]
"""
import argparse
import base64
import hashlib
import json
import os
import pathlib
import random
import sqlite3
import statistics
import tempfile
import time

from bench_common import pg_cluster, pg_fresh_db, pg_stop



def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def root_of(hashes):
    """RFC 6962 root, computed bottom-up over every leaf hash."""
    stack = []
    for i, h in enumerate(hashes):
        level = 0
        while (i >> level) & 1:
            h = node(stack.pop(), h)
            level += 1
        stack.append(h)
    if not stack:
        return bytes(32)
    acc = stack[-1]
    for p in reversed(stack[:-1]):
        acc = node(p, acc)
    return acc


def leaf_of(i):
    return hashlib.sha256(b"\x00" + b"leaf %d" % i).digest()


def median_ms(fn, calls):
    out = []
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        out.append((time.perf_counter() - t0) * 1000)
    return statistics.median(out)


class Db:
    """Direct access for seeding and for the recomputation baseline."""

    def __init__(self, dsn):
        self.pg = dsn.startswith("postgres")
        if self.pg:
            import psycopg2
            self.conn = psycopg2.connect(dsn)
            self.conn.autocommit = True
            self.p = "rozerivir."
        else:
            self.conn = sqlite3.connect(dsn[len("sqlite:///"):], isolation_level=None, timeout=60)
            self.p = ""

    def run(self, sql, params=()):
        sql = sql.replace("{p}", self.p)
        if self.pg:
            with self.conn.cursor() as cur:
                cur.execute(sql.replace("?", "%s"), params)
                return cur.fetchall() if cur.description else None
        return self.conn.execute(sql, params).fetchall()

    def add_key(self, key_id, pubkey):
        ts = "2024-01-01T00:00:00+00:00"
        self.run("INSERT INTO {p}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                 "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
                 "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (?, ?, 'hybrid', 'agent', 'r', ?, '{}', ?, "
                 "'sig', ?, ?, 'h')", (key_id, pubkey, ts, b"\0", key_id, ts))

    def seed_leaves(self, tenant, n):
        # chain_event_ids far above the grants appended later
        if self.pg:
            self.run("INSERT INTO rozerivir.merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, "
                     "canonical_bytes, leaf_serialized) SELECT %s, g, 1000000000 + g, sha256('\\x00'::bytea || "
                     "convert_to('leaf ' || g, 'UTF8')), '\\x00', '\\x7b7d' FROM generate_series(0, %s - 1) AS g"
                     .replace("%s", "?"), (tenant, n))
            return
        self.conn.execute("BEGIN")
        self.conn.executemany(
            "INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
            "leaf_serialized) VALUES (?, ?, ?, ?, x'00', x'7b7d')",
            ((tenant, i, 1000000000 + i, leaf_of(i)) for i in range(n)))
        self.conn.execute("COMMIT")

    def full_recomputation_ms(self, tenant):
        t0 = time.perf_counter()
        rows = self.run("SELECT leaf_hash FROM {p}merkle_leaves WHERE tenant_id = ? ORDER BY leaf_index", (tenant,))
        root = root_of([bytes(r[0]) for r in rows])
        return (time.perf_counter() - t0) * 1000, root, len(rows)


def bench_backend(name, dsn, sizes, calls, tmp):
    import orvan_persist as o

    ed, pq = tmp / "ed.seed", tmp / "pq.seed"
    ed.write_bytes(bytes([31]) * 32)
    pq.write_bytes(bytes([32]) * 32)
    e = o.Engine(dsn, "bench", local_key_id="me", local_key_path=str(ed), local_pqc_key_id="pq",
                 local_pqc_key_path=str(pq), pqc_sweep_on_init=False)
    db = Db(dsn)
    db.add_key(e.local_public_key_b64(), e.local_public_key_b64())
    db.add_key("peer", base64.b64encode(hashlib.sha256(b"peer").digest()).decode())
    rng = random.Random(5)
    rows = []
    for n in sizes:
        tenant = "n%d" % n
        t0 = time.perf_counter()
        db.seed_leaves(tenant, n)
        seed_s = time.perf_counter() - t0
        t0 = time.perf_counter()
        e.trust_grant_consistency_proof(tenant, 1, n)  # first use: fills the subtree hashes when kept
        fill_s = time.perf_counter() - t0
        grants = []

        def append():
            r = json.loads(e.grant_trust(tenant, "peer", "technical", "s%d" % len(grants), None, ""))
            grants.append(r)

        append()  # warm-up (connections, statement paths)
        append_ms = median_ms(append, calls)
        incl_ms = median_ms(lambda: e.trust_grant_inclusion_proof(rng.choice(grants)["grant_id"]), calls)
        size = n + len(grants)
        cons_ms = median_ms(lambda: e.trust_grant_consistency_proof(tenant, rng.randrange(1, size), size), calls)
        full_ms, root, count = db.full_recomputation_ms(tenant)
        head = json.loads(e.current_sth(tenant))
        assert count == size == head["tree_size"] and bytes(head["root_hash"]) == root, "root differs"
        rows.append((n, seed_s, fill_s, append_ms, incl_ms, cons_ms, full_ms))
        print("%-8s %9d %7.1fs %7.2fs %9.2f %9.2f %9.2f %12.1f" % (name, n, seed_s, fill_s, append_ms, incl_ms,
                                                                   cons_ms, full_ms), flush=True)
    first, last = rows[0], rows[-1]
    print("%-8s ratio %d/%d leaves: append %.2fx, incl %.2fx, cons %.2fx; full recomputation %.0fx" % (
        name, last[0], first[0], last[3] / first[3], last[4] / first[4], last[5] / first[5], last[6] / first[6]),
        flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,10000,100000,1000000")
    ap.add_argument("--backend", choices=["both", "sqlite", "postgres"], default="both")
    ap.add_argument("--calls", type=int, default=20)
    args = ap.parse_args()
    sizes = [int(x) for x in args.sizes.split(",")]
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench-merkle-"))
    os.environ.setdefault("ORVAN_DATA_DIR", str(tmp / "data"))
    print("%-8s %9s %8s %8s %9s %9s %9s %12s" % ("backend", "leaves", "seed", "fill", "append", "incl", "cons",
                                               "full-recomp"))
    print("%-8s %9s %8s %8s %9s %9s %9s %12s" % ("", "", "", "(once)", "ms", "ms", "ms", "ms"))
    if args.backend in ("both", "sqlite"):
        bench_backend("sqlite", "sqlite:///" + str(tmp / "bench.db"), sizes, args.calls, tmp)
    if args.backend in ("both", "postgres"):
        admin, pg_dir = pg_cluster()
        try:
            bench_backend("postgres", pg_fresh_db(admin, "bench_merkle"), sizes, args.calls, tmp)
        finally:
            pg_stop(pg_dir)


if __name__ == "__main__":
    main()
