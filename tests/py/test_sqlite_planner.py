"""SQLite keeps planner statistics: on a seeded store, opened by an engine,
the hot statements use the indexes built for them instead of sorting."""
import sqlite3

import pytest

import orvan_persist as o

VOTES = 20_000
PENDING = 20_000

VOTE_LISTING_BY_CELL = (
    "SELECT vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature FROM diruvazez_votes "
    "WHERE domain = ?1 AND language = ?2 ORDER BY cast_at DESC, vote_id DESC LIMIT ?3")
OUTBOUND_CLAIM = (
    "SELECT queue_id FROM edge_outbound_queue WHERE status = 'pending' AND next_attempt_after <= ?1 "
    "ORDER BY next_attempt_after ASC LIMIT ?2")


def _seed(path):
    """Many votes in one cell (a few in others), many pending outbound rows."""
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("BEGIN")
    c.executemany(
        "INSERT INTO diruvazez_votes (vote_id, voter_id, domain, language, payload, cast_at, signature, "
        "signing_key_id, persist_row_hash) VALUES (?, ?, ?, 'en', '{}', ?, 's', 'k', 'h')",
        [(f"v{i:06d}", f"voter{i % 50}", "hot" if i % 20 else "cold",
          f"2026-01-01T{i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}.{i:06d}Z") for i in range(VOTES)])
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
        [(f"q{i:06d}", bytes(32), f"2026-01-01T00:00:{i % 60:02d}.{i:06d}+00:00") for i in range(PENDING)])
    c.execute("COMMIT")
    c.close()


def _plan(path, sql):
    c = sqlite3.connect(path)
    rows = c.execute("EXPLAIN QUERY PLAN " + sql, (None,) * sql.count("?")).fetchall()
    c.close()
    return [r[-1] for r in rows]


@pytest.fixture
def seeded(tmp_path):
    path = tmp_path / "planner.db"
    o.Engine(f"sqlite:///{path}", "k", pqc_sweep_on_init=False)  # creates the schema
    _seed(str(path))
    return path


@pytest.mark.parametrize("sql, index", [
    (VOTE_LISTING_BY_CELL, "votes_cell_cast_id"),
    (OUTBOUND_CLAIM, "edge_outbound_queue_pending_dispatch"),
], ids=["consensus-votes-by-cell", "outbound-claim"])
def test_an_engine_opening_the_store_gives_the_planner_its_statistics(seeded, sql, index):
    engine = o.Engine(f"sqlite:///{seeded}", "k", pqc_sweep_on_init=False)
    plan = _plan(str(seeded), sql)
    assert any(f"USING INDEX {index}" in step for step in plan), plan
    # No sort of the whole cell or queue (ties of the order's first column
    # may still be ordered within a page: "RIGHT PART OF ORDER BY").
    assert "USE TEMP B-TREE FOR ORDER BY" not in plan, plan
    # The listing still answers from the store as before.
    page = engine.diruvazez_list_votes('{"domain": "hot", "language": "en"}', None, 5)
    assert '"next_cursor"' in page
