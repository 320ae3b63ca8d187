"""A writer killed with SIGKILL at random points leaves a consistent store.

tests/tools/kill_writer.py ingests batches, records audit entries and appends
trust grants in a loop; it is killed many times per backend, then the store is
reopened by a new engine and checked against values computed here: batches
all-or-nothing, every tenant's chain verifying, every tree head signed over
its own root and that root recomputed from the stored leaves (RFC 6962), each
entry stored with its leaf, head and grant row or with none of them, the
migration history complete, and the engine still working.

ORVAN_KILL_ROUNDS sets the number of kills (default 60), ORVAN_KILL_SEED the
random seed (printed on failure).
"""
import base64
import datetime
import hashlib
import json
import os
import pathlib
import random
import re
import signal
import sqlite3
import struct
import subprocess
import sys
import time
import uuid

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PublicKey

ROOT = pathlib.Path(__file__).resolve().parents[2]
WRITER = ROOT / "tests" / "tools" / "kill_writer.py"
sys.path.insert(0, str(WRITER.parent))

import kill_writer as kw  # noqa: E402

ROUNDS = int(os.environ.get("ORVAN_KILL_ROUNDS", "60"))
SEED = int(os.environ.get("ORVAN_KILL_SEED", str(random.SystemRandom().randrange(2**32))))
ROWS_PER_BATCH = kw.TRACES_PER_BATCH * kw.COMPONENTS_PER_TRACE


class Store:
    """A killed-and-reopened store and a plain reader of its tables."""

    def __init__(self, dsn, seed_dir, data_dir):
        self.dsn, self.seed_dir, self.data_dir = dsn, seed_dir, data_dir
        self.backend = "sqlite" if dsn.startswith("sqlite") else "postgres"
        self.kills = 0

    def env(self):
        return dict(os.environ, ORVAN_DATA_DIR=str(self.data_dir))

    def query(self, sql):
        """Rows of `sql`; table names without schema (rozerivir is on the
        PostgreSQL search path)."""
        if self.backend == "sqlite":
            sql = re.sub(r"\b(audit_log)\b", r"rozerivir_\1", sql)
            with sqlite3.connect(self.dsn[len("sqlite://"):]) as c:
                return c.execute(sql).fetchall()
        import psycopg2
        with psycopg2.connect(self.dsn) as c, c.cursor() as cur:
            cur.execute("SET search_path TO rozerivir, public")
            cur.execute(sql)
            return cur.fetchall()


def _create_pg_database(admin_dsn):
    import psycopg2
    name = "kill_" + uuid.uuid4().hex[:12]
    conn = psycopg2.connect(admin_dsn)
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}"')
    conn.close()
    return admin_dsn.rsplit("/", 1)[0] + "/" + name


def _kill_loop(store, rounds, rng):
    for run in range(rounds):
        child = subprocess.Popen([sys.executable, str(WRITER), store.dsn, str(run), str(store.seed_dir)],
                                 env=store.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if rng.random() < 0.1:
            # Sometimes while the engine is still opening.
            time.sleep(rng.uniform(0.0, 0.3))
        else:
            line = child.stdout.readline()
            if line.strip() != "ready":
                child.kill()
                raise AssertionError(f"writer did not start (run {run}): {line!r} {child.stderr.read()}")
            time.sleep(rng.uniform(0.0, 0.4))
        if child.poll() is not None:
            raise AssertionError(f"writer stopped by itself (run {run}): {child.stderr.read()}")
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        child.stderr.close()
        store.kills += 1


# Under pytest-xdist each backend's campaign runs once, on one worker, for
# every test that reads it (scripts/test.sh runs them with --dist loadgroup).
@pytest.fixture(scope="module", params=[pytest.param(b, marks=pytest.mark.xdist_group(f"kill-during-write-{b}"))
                                        for b in ("sqlite", "postgres")])
def killed(request, tmp_path_factory):
    base = tmp_path_factory.mktemp(f"kill-{request.param}")
    seed_dir, data_dir = base / "seeds", base / "data"
    seed_dir.mkdir()
    data_dir.mkdir()
    if request.param == "sqlite":
        dsn = f"sqlite:///{base / 'kill.db'}"
    else:
        dsn = _create_pg_database(request.getfixturevalue("pg_admin_dsn"))
    store = Store(dsn, seed_dir, data_dir)
    # Schema and directory keys first, from a plain engine.
    os.environ["ORVAN_DATA_DIR"] = str(data_dir)
    eng, local = kw.open_engine(dsn, seed_dir)
    agent, grantee = kw.agents(seed_dir)
    for a in (local, agent, grantee):
        eng.put_public_key(a.key_record_json())
    del eng
    _kill_loop(store, ROUNDS, random.Random(SEED))
    return store


@pytest.fixture
def reopened(killed, monkeypatch):
    monkeypatch.setenv("ORVAN_DATA_DIR", str(killed.data_dir))
    eng, local = kw.open_engine(killed.dsn, killed.seed_dir)
    return eng, local


def _context(store):
    return f"backend={store.backend} kills={store.kills} ORVAN_KILL_SEED={SEED}"


def test_every_batch_is_all_or_nothing(killed, reopened):
    assert killed.kills == ROUNDS
    rows = killed.query("SELECT trace_id, count(*) FROM trace_events WHERE trace_id LIKE 'r%-i%-t%' GROUP BY trace_id")
    per_batch = {}
    for trace_id, n in rows:
        assert n == kw.COMPONENTS_PER_TRACE, (trace_id, n, _context(killed))
        prefix = trace_id.rsplit("t", 1)[0]
        per_batch[prefix] = per_batch.get(prefix, 0) + n
    partial = {p: n for p, n in per_batch.items() if n != ROWS_PER_BATCH}
    assert not partial, (partial, _context(killed))
    # The writer got somewhere: most runs stored at least one batch.
    runs = {p.split("-")[0] for p in per_batch}
    assert len(runs) >= killed.kills // 4, _context(killed)


def test_every_audit_chain_verifies(killed, reopened):
    eng, _ = reopened
    tenants = [t for (t,) in killed.query("SELECT DISTINCT tenant_id FROM audit_log")]
    assert kw.GRANT_TENANT in tenants, _context(killed)
    for tenant in tenants:
        seqs = [s for (s,) in killed.query(
            f"SELECT sequence_number FROM audit_log WHERE tenant_id = '{tenant}' ORDER BY sequence_number")]
        assert seqs == list(range(1, len(seqs) + 1)), (tenant, seqs, _context(killed))
        result = json.loads(eng.audit_verify_chain(tenant, 1, None))
        assert result["outcome"] == {"outcome": "ok"}, (tenant, result, _context(killed))
        assert result["entries_walked"] == len(seqs)


# ---------------------------------------------------------------------------
# Tree heads against RFC 6962 recomputed here

def _leaf_hash(data):
    return hashlib.sha256(b"\x00" + data).digest()


def _mth(hashes):
    """RFC 6962 Merkle tree hash over leaf hashes."""
    if not hashes:
        return hashlib.sha256(b"").digest()
    if len(hashes) == 1:
        return hashes[0]
    k = 1
    while k * 2 < len(hashes):
        k *= 2
    return hashlib.sha256(b"\x01" + _mth(hashes[:k]) + _mth(hashes[k:])).digest()


def _instant(value):
    """(seconds floored, nanoseconds) of a stored tree-head time."""
    if isinstance(value, datetime.datetime):
        dt = value
        frac_ns = dt.microsecond * 1000
    else:
        m = re.fullmatch(r"(.{19})(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)?", value.strip().replace(" ", "T", 1))
        assert m, value
        dt = datetime.datetime.fromisoformat(m.group(1) + (m.group(3) or "+00:00").replace("Z", "+00:00"))
        frac_ns = int((m.group(2) or "0").ljust(9, "0"))
    secs = int(dt.replace(microsecond=0).timestamp())
    return secs, frac_ns


def _signing_bytes(log_id, tree_size, root, signed_at):
    secs, nanos = _instant(signed_at)
    name = log_id.encode()
    return (struct.pack("<I", min(len(name), 0xFFFFFFFF)) + name + struct.pack("<Q", tree_size) + root +
            struct.pack("<qI", secs, nanos))


def test_every_tree_head_verifies_and_covers_its_leaves(killed, reopened):
    eng, local = reopened
    ed_pub = local.pub
    pq_pub = base64.b64decode(eng.local_pqc_public_key_b64())
    heads = killed.query("SELECT tenant_id, tree_size, root_hash, signed_at, signature_blob FROM merkle_sth_log "
                         "ORDER BY tenant_id, tree_size")
    assert heads, _context(killed)
    leaves = {}
    for tenant, index, chain_id, leaf_hash, canonical in killed.query(
            "SELECT tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes FROM merkle_leaves "
            "ORDER BY tenant_id, leaf_index"):
        leaves.setdefault(tenant, []).append((index, chain_id, bytes(leaf_hash), bytes(canonical)))
    failures = []
    for tenant, tree_size, root, signed_at, blob in heads:
        own = leaves.get(tenant, [])
        if [i for i, *_ in own] != list(range(len(own))):
            failures.append((tenant, "leaf indexes not dense"))
        if any(_leaf_hash(c) != h for _, _, h, c in own):
            failures.append((tenant, "leaf hash is not that of its bytes"))
        if tree_size > len(own) or _mth([h for _, _, h, _ in own[:tree_size]]) != bytes(root):
            failures.append((tenant, tree_size, "root is not that of the first tree_size leaves"))
            continue
        sig = json.loads(bytes(blob))
        message = _signing_bytes(f"tenant:{tenant}", tree_size, bytes(root), signed_at)
        classical = bytes(sig["classical"]["signature"])
        try:
            assert bytes(sig["classical"]["public_key"]) == ed_pub
            Ed25519PublicKey.from_public_bytes(ed_pub).verify(classical, message)
            assert bytes(sig["pqc"]["public_key"]) == pq_pub
            MLDSA65PublicKey.from_public_bytes(pq_pub).verify(bytes(sig["pqc"]["signature"]), message + classical)
        except (AssertionError, InvalidSignature):
            failures.append((tenant, tree_size, "signature does not verify"))
    assert not failures, (failures[:10], _context(killed))


def test_entry_leaf_head_and_grant_row_commit_together(killed, reopened):
    """An entry, its leaf, the head over the tree the leaf completes and (for a
    grant) its grant row are all stored or none is, whenever the kill came.

    Appends through the engine's audit store run the Merkle hook on
    PostgreSQL; on SQLite only grant_trust appends do (audit_record_entry
    appends there have no tree-head signer), so there the other tenants have
    no leaf at all."""
    entries = {(t, s): bytes(h) for t, s, h in killed.query(
        "SELECT tenant_id, sequence_number, entry_hash FROM audit_log")}
    leaves = {}
    for tenant, chain_id, canonical in killed.query(
            "SELECT tenant_id, chain_event_id, canonical_bytes FROM merkle_leaves"):
        assert (tenant, chain_id) not in leaves, ("two leaves for one entry", tenant, chain_id, _context(killed))
        leaves[(tenant, chain_id)] = bytes(canonical)
    hooked = {k for k in entries if killed.backend == "postgres" or k[0] == kw.GRANT_TENANT}
    assert hooked, _context(killed)
    missing = sorted(hooked - set(leaves))
    unexpected = sorted(set(leaves) - hooked)
    assert not missing and not unexpected, (missing[:10], unexpected[:10], _context(killed))
    # The leaf holds its entry: the hash of its bytes is the entry's hash.
    wrong = [k for k, canonical in leaves.items() if hashlib.sha256(canonical).digest() != entries[k]]
    assert not wrong, (wrong[:10], _context(killed))
    # Every leaf came with the head over the tree it completes.
    sizes, counts = {}, {}
    for tenant, tree_size in killed.query("SELECT tenant_id, tree_size FROM merkle_sth_log"):
        sizes.setdefault(tenant, set()).add(tree_size)
    for tenant, _ in leaves:
        counts[tenant] = counts.get(tenant, 0) + 1
    for tenant, n in counts.items():
        assert sizes.get(tenant) == set(range(1, n + 1)), (tenant, n, sorted(sizes.get(tenant, ()))[-5:],
                                                           _context(killed))
    assert set(sizes) <= set(counts), _context(killed)

    # Each grant entry (one scope per grant) has its own row, and each row its entry.
    granted = {(t, s) for t, s in killed.query(
        "SELECT tenant_id, sequence_number FROM audit_log WHERE action_type = 'trust_granted'")}
    assert granted and {t for t, _ in granted} == {kw.GRANT_TENANT}, _context(killed)
    rows = {}
    for tenant, seq, h in killed.query("SELECT tenant_id, chain_event_id, chain_event_hash FROM federation_trust_grants"):
        assert (tenant, seq) not in rows, ("two grant rows for one entry", tenant, seq, _context(killed))
        rows[(tenant, seq)] = bytes(h)
    assert set(rows) == granted, (sorted(granted - set(rows))[:10], sorted(set(rows) - granted)[:10],
                                  _context(killed))
    assert all(entries[k] == h for k, h in rows.items()), _context(killed)


def test_migration_history_is_complete_and_the_engine_keeps_working(killed, reopened):
    eng, local = reopened
    files = sorted((int(m.group(1)), m.group(2)) for p in (ROOT / "migrations" / killed.backend).glob("V*.sql")
                   for m in [re.fullmatch(r"V(\d+)__(\w+)", p.stem)])
    history = killed.query("SELECT version, name FROM orvan_persist_schema_history ORDER BY version")
    assert [(int(v), n) for v, n in history] == files, _context(killed)

    agent, grantee = kw.agents(killed.seed_dir)
    traces = [agent.trace(f"after-t{k}", "2.7.0", [{"attempt_index": 0}]) for k in range(2)]
    summary = eng.receive_and_persist(kw.batch(traces))
    assert summary["trace_events_inserted"] == 2
    tenant = "after-kills"
    entry, _ = kw.audit_entry(local, tenant, 1, bytes(32))
    assert eng.audit_record_entry(json.dumps(entry)) is None
    receipt = json.loads(eng.grant_trust(kw.GRANT_TENANT, grantee.key_id, "technical", "after", None, ""))
    count = killed.query(f"SELECT count(*) FROM audit_log WHERE tenant_id = '{kw.GRANT_TENANT}'")[0][0]
    assert receipt["chain_event_id"] == count
    assert json.loads(eng.audit_verify_chain(kw.GRANT_TENANT, 1, None))["outcome"] == {"outcome": "ok"}
