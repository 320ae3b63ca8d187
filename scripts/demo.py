"""End-to-end demonstration of the engine on its embedded default store.

An agent with its own Ed25519 identity registers its key in the federation
directory, signs a small batch of reasoning traces in every supported schema
version and sends it through receive_and_persist. A host scrubber removes
e-mail addresses before anything is signed or stored. The demo then pages the
stored events back and shows what was stored, verified and scrubbed.

Runs on an SQLite file in a temporary folder; no server is needed.
"""
import base64
import hashlib
import json
import os
import re
import sqlite3
import sys
import tempfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


# ---------------------------------------------------------------------------
# The agent side: keys, directory record, signed traces and batches.
# ---------------------------------------------------------------------------

def canonical(value):
    """The canonical bytes every signature and content hash is computed over."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def _strip_empty(value):
    if isinstance(value, dict):
        out = {k: _strip_empty(v) for k, v in value.items()}
        return {k: v for k, v in out.items() if v not in (None, "", [], {})}
    if isinstance(value, list):
        out = [_strip_empty(v) for v in value]
        return [v for v in out if v not in (None, "", [], {})]
    return value


def _b64(data):
    return base64.b64encode(data).decode()


def signed_form(trace):
    """The form of a trace its schema version says the agent signs."""
    version = trace["trace_schema_version"]
    if version == "2.7.legacy":
        return {"components": [_strip_empty(dict(c)) for c in trace["components"]],
                "trace_level": trace["trace_level"]}
    form = {k: trace.get(k) for k in ("trace_id", "thought_id", "task_id", "agent_id_hash", "started_at",
                                      "completed_at", "trace_level", "trace_schema_version")}
    comps = []
    for c in trace["components"]:
        o = {k: c[k] for k in ("component_type", "data", "event_type", "timestamp")}
        if version == "2.7.9":
            o["agent_id_hash"] = c.get("agent_id_hash") or trace["agent_id_hash"]
        comps.append(o)
    form["components"] = comps
    if version == "2.7.9" and trace.get("deployment_profile") is not None:
        form["deployment_profile"] = dict({"deployment_region": None}, **trace["deployment_profile"])
    return form


class Agent:
    """An agent identity: an Ed25519 key registered under `key_id`."""

    def __init__(self, key_id, agent_id_hash):
        self.key_id = key_id
        self.agent_id_hash = agent_id_hash
        self._sk = Ed25519PrivateKey.generate()
        self.public_key = self._sk.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)

    def key_record_json(self, valid_until=None):
        """The SignedKeyRecord that registers this key in the directory."""
        envelope = {"key_id": self.key_id, "pubkey_ed25519_base64": _b64(self.public_key),
                    "identity_type": "agent", "identity_ref": self.agent_id_hash}
        record = {
            "key_id": self.key_id, "pubkey_ed25519_base64": _b64(self.public_key), "algorithm": "hybrid",
            "identity_type": "agent", "identity_ref": self.agent_id_hash,
            "valid_from": "2024-01-01T00:00:00Z", "valid_until": valid_until,
            "registration_envelope": envelope,
            "original_content_hash": hashlib.sha256(canonical(envelope)).hexdigest(),
            "scrub_signature_classical": _b64(self._sk.sign(canonical(envelope))),
            "scrub_key_id": self.key_id, "scrub_timestamp": "2024-01-01T00:00:00Z", "persist_row_hash": "",
        }
        return json.dumps({"record": record})

    def trace(self, trace_id, version, components, level="detailed", profile=None, started="2024-05-01T10:00:00Z"):
        """A signed CompleteTrace; `components` are (event_type, data) pairs."""
        comps = []
        for i, (event_type, data) in enumerate(components):
            comps.append({"component_type": "llm_call" if event_type == "LLM_CALL" else "observation",
                          "event_type": event_type, "timestamp": f"2024-05-01T10:00:{i % 60:02d}Z", "data": data})
        trace = {"trace_id": trace_id, "thought_id": f"{trace_id}-thought", "task_id": f"{trace_id}-task",
                 "agent_id_hash": self.agent_id_hash, "started_at": started, "completed_at": "2024-05-01T10:01:00Z",
                 "trace_level": level, "trace_schema_version": version, "components": comps,
                 "signature_key_id": self.key_id}
        if profile is not None:
            trace["deployment_profile"] = profile
        trace["signature"] = _b64(self._sk.sign(canonical(signed_form(trace))))
        return trace


def batch_body(traces, level="detailed", version="2.7.0"):
    return json.dumps({
        "events": [{"event_type": "complete_trace", "trace": t, "trace_level": level} for t in traces],
        "batch_timestamp": "2024-05-01T10:02:00Z", "consent_timestamp": "2024-05-01T09:59:00Z",
        "trace_level": level, "trace_schema_version": version,
    }).encode()


# ---------------------------------------------------------------------------
# The demo
# ---------------------------------------------------------------------------

EMAIL = re.compile(r"[\w.+-]+@[\w-]+\.[\w.]+")


def redact_emails(document):
    """Host scrubber: replaces e-mail addresses in component data."""
    count = 0

    def walk(v):
        nonlocal count
        if isinstance(v, str):
            new, n = EMAIL.subn("[email]", v)
            count += n
            return new
        if isinstance(v, list):
            return [walk(x) for x in v]
        if isinstance(v, dict):
            return {k: walk(x) for k, x in v.items()}
        return v

    for event in document["events"]:
        for comp in event["trace"]["components"]:
            comp["data"] = walk(comp["data"])
    return document, count


def main():
    work = tempfile.mkdtemp(prefix="orvan-demo-")
    os.environ["ORVAN_DATA_DIR"] = os.path.join(work, "data")
    os.makedirs(os.environ["ORVAN_DATA_DIR"])
    import orvan_persist

    db = os.path.join(work, "traces.db")
    engine = orvan_persist.Engine("sqlite:///" + db, "demo-deployment", scrubber=redact_emails)
    print(f"orvan_persist {orvan_persist.__version__}; store: SQLite file {db}")
    print(f"supported schema versions: {', '.join(orvan_persist.SUPPORTED_SCHEMA_VERSIONS)}")

    agent = Agent("agent-ada-2024", "ada-7f3c")
    engine.put_public_key(agent.key_record_json())
    print(f"\nagent key {agent.key_id} registered: {json.loads(engine.lookup_public_key(agent.key_id))['key_id']}")

    profile = {"agent_role": "assistant", "agent_template": "support-v2", "deployment_domain": "customer-care",
               "deployment_type": "production", "deployment_region": "eu-west", "deployment_trust_mode": "strict"}
    traces = [
        agent.trace("trace-270", "2.7.0", [
            ("THOUGHT_START", {"attempt_index": 0, "agent_name": "Ada", "thought": "User asks about invoice 42"}),
            ("SNAPSHOT_AND_CONTEXT", {"attempt_index": 0, "context_tokens": 1200,
                                      "relevant_memories": ["m1", "m2"], "note": "reply to jane.doe@example.com"}),
            ("LLM_CALL", {"attempt_index": 0, "handler_name": "answer", "service_name": "llm", "duration_ms": 412,
                          "status": "ok", "model": "demo-model-1", "prompt_tokens": 350, "completion_tokens": 80}),
            ("ACTION_RESULT", {"attempt_index": 0, "action": "speak", "llm_calls": 1, "tokens_total": 430,
                               "cost_cents": 3, "models_used": ["demo-model-1"]}),
        ]),
        agent.trace("trace-279", "2.7.9", [
            ("THOUGHT_START", {"attempt_index": 0, "thought": "Escalate to bob@example.org?"}),
            ("CONSCIENCE_RESULT", {"attempt_index": 0, "entropy_passed": True, "coherence_passed": True}),
        ], profile=profile),
        agent.trace("trace-legacy", "2.7.legacy", [
            ("THOUGHT_START", {"thought": "legacy agent, no attempt index"}),
            ("ACTION_RESULT", {"action": "ponder", "cost_usd": 0}),
        ]),
    ]
    body = batch_body(traces)
    print(f"\nbatch of {len(traces)} traces ({len(body)} bytes), versions "
          f"{', '.join(t['trace_schema_version'] for t in traces)}")
    summary = engine.receive_and_persist(body)
    print("receive_and_persist ->", json.dumps(summary))

    print("\nstored events (fetch_trace_events_page):")
    page = engine.fetch_trace_events_page(0, 100)
    for ev in page:
        print(f"  #{ev['event_id']:<2} {ev['trace_id']:<13} {ev['event_type']:<21} v{ev['schema_version']:<11} "
              f"verified={ev['signature_verified']} payload={ev['payload']}")

    # What the deployment signed: every row carries the hash of the data as the
    # agent sent it and the deployment's signature over the scrubbed data.
    deploy = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(engine.public_key_b64()))
    sent = [c["data"] for t in traces for c in t["components"]]
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT payload, original_content_hash, scrub_signature, scrub_key_id, extracted_features "
                           "FROM trace_events ORDER BY event_id").fetchall()
    print("\nscrub stamps (deployment key "
          f"{rows[0][3]}, public key {engine.public_key_b64()[:24]}...):")
    for (payload, chash, ssig, _, _), original in zip(rows, sent):
        stored = json.loads(payload)
        try:
            deploy.verify(base64.b64decode(ssig), canonical(stored), ec.ECDSA(hashes.SHA256()))
            ok = "signature ok"
        except InvalidSignature:
            ok = "SIGNATURE BAD"
        same_hash = chash == "sha256:" + hashlib.sha256(canonical(original)).hexdigest()
        note = "scrubbed" if stored != original else "unchanged"
        print(f"  {chash[:23]}... hash-of-sent={same_hash} {ok} {note}")
    features = json.loads(rows[0][4]) if rows[0][4] else None
    if features:
        print("\nextracted features of trace-270:", json.dumps({k: features[k] for k in
              ("models_used", "observation_weights", "total_tokens", "model_class")}))

    print("\nsending the same batch again ->", json.dumps(engine.receive_and_persist(body)))
    tampered = json.loads(body)
    tampered["events"][0]["trace"]["components"][0]["data"]["thought"] = "edited in transit"
    try:
        engine.receive_and_persist(json.dumps(tampered).encode())
    except ValueError as e:
        print("a batch edited in transit is rejected ->", e.args)
    stranger = Agent("agent-unknown", "zed-0000")
    try:
        engine.receive_and_persist(batch_body([stranger.trace("trace-x", "2.7.0", [("THOUGHT_START", {})])]))
    except ValueError as e:
        print("a batch signed by an unregistered key is rejected ->", e.args)
    print(f"\ndone; files in {work}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
