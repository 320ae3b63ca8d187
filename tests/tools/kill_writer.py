"""Writer process for the kill-during-write tests.

usage: kill_writer.py DSN RUN SEED_DIR

Opens an engine on DSN and loops until it is killed: each round ingests one
signed batch, records one audit entry on the run's own tenant and appends one
trust grant on the shared tenant "grants". Prints "ready" once the engine is
open. Entries are hashed and signed here from Python's json, hashlib and
cryptography, not with the engine's helpers.
"""
import base64
import hashlib
import json
import pathlib
import sys
import uuid

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "py"))

import orvan_persist  # noqa: E402
from test_ingest import Agent, batch  # noqa: E402

TRACES_PER_BATCH = 3
COMPONENTS_PER_TRACE = 2
GRANT_TENANT = "grants"


def b64(data):
    return base64.b64encode(data).decode()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def seeded_agent(seed_dir, name, fill, key_id=None):
    """An Agent whose key comes from a fixed 32-byte seed (so every run
    signs with the same key the store already knows)."""
    seed = bytes([fill]) * 32
    path = pathlib.Path(seed_dir) / f"{name}.seed"
    if not path.exists():
        path.write_bytes(seed)
    agent = Agent(key_id or name, agent_id_hash="kill-agent")
    agent.sk = Ed25519PrivateKey.from_private_bytes(seed)
    agent.pub = agent.sk.public_key().public_bytes_raw()
    if key_id is None and name == "local":
        agent.key_id = b64(agent.pub)
    return agent, str(path)


def open_engine(dsn, seed_dir):
    local, local_path = seeded_agent(seed_dir, "local", 11)
    _, pqc_path = seeded_agent(seed_dir, "local-pqc", 12)
    eng = orvan_persist.Engine(dsn, "deploy", local_key_id="local", local_key_path=local_path,
                               local_pqc_key_id="local-pqc", local_pqc_key_path=pqc_path, pqc_sweep_on_init=False)
    return eng, local


def agents(seed_dir):
    """(trace signer, grantee): both registered in the directory by the test."""
    return seeded_agent(seed_dir, "agent", 21)[0], seeded_agent(seed_dir, "grantee", 22)[0]


def batch_prefix(run, i):
    return f"r{run}-i{i}-"


def audit_entry(local, tenant, seq, prev):
    """A hashed and signed audit entry (ASCII members only, whole seconds, so
    its canonical bytes are Python's sorted compact JSON)."""
    entry = {
        "entry_id": str(uuid.uuid4()), "sequence_number": seq, "tenant_id": tenant,
        "actor_id": b64(local.pub), "action_type": "system_event", "subject_kind": "config",
        "subject_id": f"s-{seq}", "payload": {"seq": seq, "tags": ["a", "b"]},
        "prev_hash": b64(prev), "entry_hash": "", "recorded_at": "2024-05-01T12:00:00Z",
    }
    digest = hashlib.sha256(canonical(entry)).digest()
    entry["entry_hash"] = b64(digest)
    entry["signature"] = b64(local.sk.sign(canonical(entry)))
    return entry, digest


def main():
    dsn, run, seed_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    eng, local = open_engine(dsn, seed_dir)
    agent, grantee = agents(seed_dir)
    tenant = f"audit-{run}"
    prev = bytes(32)
    print("ready", flush=True)
    i = 0
    while True:
        prefix = batch_prefix(run, i)
        traces = [agent.trace(f"{prefix}t{k}", "2.7.0",
                              [{"attempt_index": 0, "k": k, "c": c} for c in range(COMPONENTS_PER_TRACE)])
                  for k in range(TRACES_PER_BATCH)]
        eng.receive_and_persist(batch(traces))
        entry, prev = audit_entry(local, tenant, i + 1, prev)
        eng.audit_record_entry(json.dumps(entry))
        eng.grant_trust(GRANT_TENANT, grantee.key_id, "technical", f"r{run}-i{i}", None, "kill test")
        i += 1


if __name__ == "__main__":
    main()
