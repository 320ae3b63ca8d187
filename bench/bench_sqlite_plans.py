"""SQLite listing and claim cost with and without planner statistics.

A store is seeded with many votes in one consensus cell and many pending
outbound rows. Printed per statement, in one run on the same data:
  - the bare statement through Python's sqlite3 on a store without planner
    statistics (what the engine met before it kept them);
  - the same bare statement after ANALYZE;
  - the engine's own call on a store it opened (it refreshes the statistics
    when it opens a store).

    python3 bench/bench_sqlite_plans.py [--votes 100000] [--pending 100000] [--pages 30]
"""
import argparse
import json
import shutil
import sqlite3
import tempfile
import time

import orvan_persist as o

PAGE = 100
VOTE_PAGE = (
    "SELECT vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature FROM diruvazez_votes "
    "WHERE domain = ?1 AND language = ?2 AND (?3 IS NULL OR cast_at < ?3 OR (cast_at = ?3 AND vote_id < ?4)) "
    "ORDER BY cast_at DESC, vote_id DESC LIMIT ?5")
CLAIM = ("SELECT queue_id FROM edge_outbound_queue WHERE status = 'pending' AND next_attempt_after <= ?1 "
         "ORDER BY next_attempt_after ASC LIMIT ?2")


def seed(path, votes, pending):
    o.Engine(f"sqlite:///{path}", "bench", pqc_sweep_on_init=False)
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("BEGIN")
    c.executemany(
        "INSERT INTO diruvazez_votes (vote_id, voter_id, domain, language, payload, cast_at, signature, "
        "signing_key_id, persist_row_hash) VALUES (?, ?, 'hot', 'en', '{}', ?, 's', 'k', 'h')",
        ((f"{i:08d}-0000-4000-8000-000000000000", f"voter{i % 97}",
          f"2026-01-{1 + i // 86400 % 28:02d}T{i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}.{i % 1000000:06d}Z")
         for i in range(votes)))
    ts = "2024-01-01T00:00:00+00:00"
    for key in ("a", "b"):
        c.execute("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                  "identity_ref, valid_from, registration_envelope, original_content_hash, "
                  "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
                  "VALUES (?, 'pk', 'hybrid', 'agent', 'a', ?, '{}', x'00', 'sig', ?, ?, 'h')", (key, ts, key, ts))
    c.executemany(
        "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
        "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, "
        "max_attempts, ttl_seconds, requires_ack) VALUES (?, 'a', 'b', 'm', '1', x'00', ?, 1, 'pending', ?, 3, 60, 0)",
        ((f"{i:08d}-0000-4000-8000-000000000001", bytes(32),
          f"2025-{1 + i // 2678400 % 12:02d}-01T{i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}.{i:06d}+00:00")
         for i in range(pending)))
    c.execute("COMMIT")
    c.execute("DROP TABLE IF EXISTS sqlite_stat1")
    c.close()


def bare(path, pages, analyze):
    c = sqlite3.connect(path)
    if analyze:
        c.execute("ANALYZE")
        c.commit()
        c.close()
        c = sqlite3.connect(path)
    t = time.perf_counter()
    cursor = (None, None)
    for _ in range(pages):
        rows = c.execute(VOTE_PAGE, ("hot", "en", cursor[0], cursor[1], PAGE)).fetchall()
        cursor = (rows[-1][6], rows[-1][0])
    page_ms = (time.perf_counter() - t) * 1000 / pages
    t = time.perf_counter()
    for _ in range(pages):
        assert len(c.execute(CLAIM, ("2099-01-01T00:00:00+00:00", 10)).fetchall()) == 10
    claim_ms = (time.perf_counter() - t) * 1000 / pages
    c.close()
    return page_ms, claim_ms


def engine_calls(path, pages):
    e = o.Engine(f"sqlite:///{path}", "bench", pqc_sweep_on_init=False)
    t = time.perf_counter()
    cursor = None
    for _ in range(pages):
        page = json.loads(e.diruvazez_list_votes('{"domain": "hot", "language": "en"}',
                                                 None if cursor is None else json.dumps(cursor), PAGE))
        assert len(page["items"]) == PAGE
        cursor = page["next_cursor"]
    page_ms = (time.perf_counter() - t) * 1000 / pages
    t = time.perf_counter()
    for _ in range(pages):
        assert len(e.claim_pending_outbound(10, 60, "bench")) == 10
    claim_ms = (time.perf_counter() - t) * 1000 / pages
    return page_ms, claim_ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--votes", type=int, default=100_000)
    ap.add_argument("--pending", type=int, default=100_000)
    ap.add_argument("--pages", type=int, default=30)
    a = ap.parse_args()
    d = tempfile.mkdtemp(prefix="orvan-bench-plans-")
    try:
        src = f"{d}/seeded.db"
        seed(src, a.votes, a.pending)
        rows = []
        for label, fn in [("bare sqlite3, no statistics", lambda p: bare(p, a.pages, False)),
                          ("bare sqlite3, after ANALYZE", lambda p: bare(p, a.pages, True)),
                          ("engine (opens the store)", lambda p: engine_calls(p, a.pages))]:
            path = f"{d}/{len(rows)}.db"
            shutil.copy(src, path)
            rows.append((label, *fn(path)))
        print(f"SQLite {sqlite3.sqlite_version}: {a.votes} votes in one cell, {a.pending} pending outbound rows")
        print(f"{'':32} {'vote page by cell (ms)':>24} {'claim of 10 (ms)':>18}")
        for label, page_ms, claim_ms in rows:
            print(f"{label:32} {page_ms:24.3f} {claim_ms:18.3f}")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
