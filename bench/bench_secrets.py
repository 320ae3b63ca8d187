"""Incoming-text filtering of a large text whose secrets are already stored.

A text of about --size-mb MiB carrying --tokens distinct tokens (each twice;
3,000, 12,000 and 24,000 in turn by default, so that the cost per token shows
whether filtering stays linear in the secrets of one text) is filtered with
secrets_process_incoming_text after every token has been stored under the
master key in force. The call's time is printed beside
one PBKDF2-HMAC-SHA256 derivation of 600,000 iterations (Python's hashlib, the
cost the store pays for each secret it encrypts) and beside one bare lookup
per token of its content HMAC through sqlite3 / psycopg2.

With --memory-mb the benchmark measures memory instead: for each size a
child process filters that many MiB of "a" with the pattern "a" (refused: the
placeholders would take the text past its bound) and then a text with a
secret in every 64 bytes (accepted), and reports its peak resident memory
(VmHWM of the whole process, the Python text included) after each call.
With --non-ascii the accepted text also carries one "\u00e9" (Latin-1) or
one "\u20ac" (beyond U+00FF) in every 64 bytes, so that the result becomes
a str of one or of two bytes a character, and then ends in one "\u20ac"
after ASCII alone ("last-wide": the width is known only at the end).

The stored rows are seeded directly (content HMAC computed here with the same
master key; values encrypted with AES-256-GCM under one derived key) so that
setting up thousands of secrets does not itself cost thousands of derivations.

    python3 bench/bench_secrets.py [--tokens 3000,12000,24000] [--size-mb 2]
                                   [--backend both|sqlite|postgres]
    python3 bench/bench_secrets.py --memory-mb 16,48 [--non-ascii] [--backend ...]
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

from bench_common import pg_cluster, pg_fresh_db, pg_stop

ITERATIONS = 600_000
PATTERN = r"tok-[0-9a-f]{20}"
WORDS = "the agent reads the ticket and answers with the usual care for context and tone".split()


def make_text(rng, tokens, size):
    """About `size` bytes of prose with every token placed at least twice."""
    parts = []
    placements = tokens * 2
    rng.shuffle(placements)
    per_gap = max(1, size // max(1, len(placements)))
    for tok in placements:
        gap, length = [], 0
        while length < per_gap:
            gap.append(rng.choice(WORDS))
            length += len(gap[-1]) + 1
        parts.append(" ".join(gap))
        parts.append(tok)
    return " ".join(parts)


def seed_rows(conn, pg, master, key_ref, tokens):
    """One valid claimed row per token (decryptable by the engine)."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    salt = os.urandom(32)
    aead = AESGCM(hashlib.pbkdf2_hmac("sha256", master, salt, ITERATIONS, 32))
    rows = []
    for tok in tokens:
        nonce = os.urandom(12)
        rows.append((str(uuid.uuid4()), aead.encrypt(nonce, tok.encode(), None), key_ref, salt, nonce,
                     hmac.new(master, tok.encode(), hashlib.sha256).digest()))
    if pg:
        import psycopg2
        with conn.cursor() as cur:
            cur.executemany(
                "INSERT INTO rozerivir_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
                "description, sensitivity_level, detected_pattern, content_hmac) "
                "VALUES (%s, %s, %s, %s, %s, 'bench token', 'high', 'manual', %s)",
                [(u, psycopg2.Binary(c), k, psycopg2.Binary(s), psycopg2.Binary(n), psycopg2.Binary(h))
                 for u, c, k, s, n, h in rows])
    else:
        with conn:
            conn.executemany(
                "INSERT INTO rozerivir_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
                "description, sensitivity_level, detected_pattern, content_hmac) "
                "VALUES (?, ?, ?, ?, ?, 'bench token', 'high', 'manual', ?)", rows)
    return [r[5] for r in rows]


def lookup_floor(conn, pg, hmacs):
    """One bare SELECT by content HMAC per token."""
    t0 = time.perf_counter()
    if pg:
        import psycopg2
        with conn.cursor() as cur:
            for h in hmacs:
                cur.execute("SELECT secret_uuid::text FROM rozerivir_secrets.secrets WHERE content_hmac = %s",
                            (psycopg2.Binary(h),))
                assert cur.fetchone()
    else:
        for h in hmacs:
            assert conn.execute("SELECT secret_uuid FROM rozerivir_secrets_secrets WHERE content_hmac = ?",
                                (h,)).fetchone()
    return time.perf_counter() - t0


def wipe_pg(raw):
    """Empties the secrets tables between runs on the one cluster."""
    conn = raw()
    with conn.cursor() as cur:
        cur.execute("SELECT to_regclass('rozerivir_secrets.secrets')")
        if cur.fetchone()[0] is not None:
            cur.execute("TRUNCATE rozerivir_secrets.secrets, rozerivir_secrets.access_log, "
                        "rozerivir_secrets.master_key_meta, rozerivir_secrets.filter_config")
    conn.close()


def run(label, dsn, raw, pg, text, tokens, derivation):
    import orvan_persist
    eng = orvan_persist.Engine(dsn, "bench-deploy")
    master = os.urandom(32)
    key_ref = json.loads(eng.secrets_rotate_master_key(base64.b64encode(master).decode(), "bench"))["value"]["handle"]
    eng.secrets_update_filter_config(json.dumps(
        {"config_id": "global", "new_config": {"patterns": [{"regex": PATTERN, "description": "bench token"}]}}),
        "bench")
    conn = raw()
    hmacs = seed_rows(conn, pg, master, key_ref, tokens)
    t0 = time.perf_counter()
    out = json.loads(eng.secrets_process_incoming_text(text, "bench-msg", "bench"))
    elapsed = time.perf_counter() - t0
    assert len(out["refs"]) == len(tokens), len(out["refs"])
    assert "tok-" not in out["filtered_text"]
    count_sql = ("SELECT COUNT(*) FROM rozerivir_secrets.secrets" if pg
                 else "SELECT COUNT(*) FROM rozerivir_secrets_secrets")
    if pg:
        with conn.cursor() as cur:
            cur.execute(count_sql)
            stored = cur.fetchone()[0]
    else:
        stored = conn.execute(count_sql).fetchone()[0]
    assert stored == len(tokens), stored  # nothing stored twice
    floor = lookup_floor(conn, pg, hmacs)
    conn.close()
    print(f"  {label:<9} process_incoming_text  {elapsed:8.3f} s   = {elapsed / derivation:8.1f} PBKDF2 derivations"
          f"   ({elapsed / len(tokens) * 1000:.3f} ms per token)")
    print(f"  {'':<9} bare HMAC lookups       {floor:8.3f} s   engine/floor = {elapsed / floor:6.2f}")


MEMORY_CHILD = r"""
import base64, json, os, sys
import orvan_persist
dsn, size, kind = sys.argv[1], int(sys.argv[2]) << 20, sys.argv[3]
eng = orvan_persist.Engine(dsn, "bench-deploy")
eng.secrets_rotate_master_key(base64.b64encode(os.urandom(32)).decode(), "bench")
fill = {"latin-1": "x" * 56 + "\u00e9", "wide": "x" * 55 + "\u20ac"}.get(kind, "x" * 58)
regex, text = ("a", "a" * size) if kind == "refused" else ("tok-[0-9]+", ("tok-1 " + fill) * (size // 64))
if kind == "last-wide":
    text = text[:-1] + "\u20ac"
eng.secrets_update_filter_config(json.dumps(
    {"config_id": "global", "new_config": {"patterns": [{"regex": regex, "description": "bench"}]}}), "bench")
try:
    outcome = f"{len(eng.secrets_process_incoming_text(text, 'bench-msg', 'bench')) / 1048576:.1f} MiB of result"
except orvan_persist.Permanent as exc:
    outcome = str(exc)[:60] + "..."
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) // 1024 for line in f if line.startswith("VmHWM"))
print(peak, outcome)
"""


def memory(label, fresh_dsn, sizes, kinds):
    """Peak memory of a child process that filters one text, for each size and kind of text."""
    for mib in sizes:
        for kind in kinds:
            done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, fresh_dsn(), str(mib), kind],
                                  capture_output=True, text=True, check=True)
            peak, outcome = done.stdout.split(" ", 1)
            print(f"  {label:<9} {mib:4d} MiB input, {kind:<9}  peak {peak:>6} MiB   ({outcome.strip()})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tokens", default="3000,12000,24000", help="comma-separated token counts")
    ap.add_argument("--size-mb", type=float, default=2.0)
    ap.add_argument("--backend", choices=["both", "sqlite", "postgres"], default="both")
    ap.add_argument("--memory-mb", default="", help="comma-separated input sizes: measure peak memory instead")
    ap.add_argument("--non-ascii", action="store_true",
                    help="with --memory-mb: also accepted texts holding Latin-1 and wider characters")
    args = ap.parse_args()

    counts = [int(n) for n in args.tokens.split(",")]
    work = tempfile.mkdtemp(prefix="orvan-bench-")
    os.environ["ORVAN_DATA_DIR"] = os.path.join(work, "data")
    os.makedirs(os.environ["ORVAN_DATA_DIR"])
    import orvan_persist

    t0 = time.perf_counter()
    hashlib.pbkdf2_hmac("sha256", os.urandom(32), os.urandom(32), ITERATIONS, 32)
    derivation = time.perf_counter() - t0
    print(f"orvan_persist {orvan_persist.__version__}: one PBKDF2 derivation (hashlib) = {derivation:.3f} s")
    pg_dir = None
    try:
        dsn = None
        if args.backend in ("both", "postgres"):
            dsn, pg_dir = pg_cluster()
        if args.memory_mb:
            sizes = [int(n) for n in args.memory_mb.split(",")]
            fresh = iter(range(1_000_000))
            kinds = ("refused", "accepted") + (("latin-1", "wide", "last-wide") if args.non_ascii else ())
            if args.backend in ("both", "sqlite"):
                memory("sqlite", lambda: "sqlite:///" + os.path.join(work, f"memory-{next(fresh)}.db"), sizes, kinds)
            if dsn is not None:
                memory("postgres", lambda: pg_fresh_db(dsn, f"bench_memory_{next(fresh)}"), sizes, kinds)
            return 0
        for count in counts:
            rng = random.Random(11)
            tokens = sorted({"tok-" + "".join(rng.choice("0123456789abcdef") for _ in range(20))
                             for _ in range(count)})
            text = make_text(rng, tokens, int(args.size_mb * 1024 * 1024))
            print(f"{len(text) / 1048576:.2f} MiB text, {len(tokens)} distinct tokens already stored")
            if args.backend in ("both", "sqlite"):
                path = os.path.join(work, f"engine-{count}.db")
                run("sqlite", "sqlite:///" + path, lambda: sqlite3.connect(path, isolation_level=None), False,
                    text, tokens, derivation)
            if dsn is not None:
                import psycopg2

                def raw():
                    c = psycopg2.connect(dsn)
                    c.autocommit = True
                    return c
                wipe_pg(raw)
                run("postgres", dsn, raw, True, text, tokens, derivation)
    finally:
        pg_stop(pg_dir)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
