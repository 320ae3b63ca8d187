#!/usr/bin/env python3
"""Generate the fixed test vectors used by tests/cpp/verify.

The vectors are produced independently of the C++ code: canonical bytes come
from Python's json.dumps(sort_keys=True, ensure_ascii=True, separators=(",", ":")),
signatures from the `cryptography` package. Output goes to tests/data/verify/.

Run:  python3 tests/tools/gen_verify_vectors.py
The output is deterministic except for ML-DSA-65 signatures (hedged signing),
which verify either way.
"""
import base64
import hashlib
import json
import os
import random

from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "verify")

L = 2**252 + 27742317777372353535851937790883648493


def canon(v) -> bytes:
    return json.dumps(v, sort_keys=True, ensure_ascii=True, separators=(",", ":")).encode()


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


def b64url_nopad(b: bytes) -> str:
    return base64.urlsafe_b64encode(b).decode().rstrip("=")


# --- minimal Edwards25519 arithmetic, only to build inputs the library refuses to make ---
P = 2**255 - 19
D = (-121665 * pow(121666, P - 2, P)) % P
BY = 4 * pow(5, P - 2, P) % P


def _recover_x(y, sign):
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * pow(2, (P - 1) // 4, P) % P
    if x % 2 != sign:
        x = P - x
    return x


BASE = (_recover_x(BY, 0), BY)


def _add(p, q):
    x1, y1 = p
    x2, y2 = q
    t = D * x1 * x2 * y1 * y2 % P
    x3 = (x1 * y2 + x2 * y1) * pow(1 + t, P - 2, P) % P
    y3 = (y1 * y2 + x1 * x2) * pow(1 - t, P - 2, P) % P
    return (x3, y3)


def _mul(k, p):
    r = (0, 1)
    while k:
        if k & 1:
            r = _add(r, p)
        p = _add(p, p)
        k >>= 1
    return r


def _enc(p):
    x, y = p
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


# --- trace canonical forms, written from the wire description of a trace ---
EVENT_TYPES = ["THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT", "ASPDMA_RESULT",
               "TSASPDMA_RESULT", "VERB_SECOND_PASS_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT",
               "LLM_CALL", "ROUND_COMPLETE"]


def ev(t):
    return t if t in EVENT_TYPES else "UNKNOWN"


def strip(v):
    if isinstance(v, list):
        out = [strip(x) for x in v]
        return [x for x in out if x not in (None, "", [], {})]
    if isinstance(v, dict):
        out = {k: strip(x) for k, x in v.items()}
        return {k: x for k, x in out.items() if x not in (None, "", [], {})}
    return v


def form_9(t):
    return {
        "trace_id": t["trace_id"], "thought_id": t["thought_id"], "task_id": t.get("task_id"),
        "agent_id_hash": t["agent_id_hash"], "started_at": t["started_at"],
        "completed_at": t["completed_at"], "trace_level": t["trace_level"],
        "trace_schema_version": t.get("trace_schema_version", "2.7.legacy"),
        "components": [{"component_type": c["component_type"], "data": c["data"],
                        "event_type": ev(c["event_type"]), "timestamp": c["timestamp"]}
                       for c in t["components"]],
    }


def form_279(t):
    f = form_9(t)
    f["components"] = [{"agent_id_hash": c.get("agent_id_hash") or t["agent_id_hash"],
                        "component_type": c["component_type"], "data": c["data"],
                        "event_type": ev(c["event_type"]), "timestamp": c["timestamp"]}
                       for c in t["components"]]
    if t.get("deployment_profile") is not None:
        p = t["deployment_profile"]
        f["deployment_profile"] = {k: p.get(k) for k in (
            "agent_role", "agent_template", "deployment_domain", "deployment_type",
            "deployment_region", "deployment_trust_mode")}
    return f


def form_2(t):
    comps = []
    for c in t["components"]:
        v = {"component_type": c["component_type"], "event_type": ev(c["event_type"]),
             "timestamp": c["timestamp"], "data": c["data"]}
        if c.get("agent_id_hash") is not None:
            v["agent_id_hash"] = c["agent_id_hash"]
        comps.append(strip(v))
    return {"components": comps, "trace_level": t["trace_level"]}


def base_trace(version):
    t = {
        "trace_id": "trace-" + (version or "none"),
        "thought_id": "th-1",
        "task_id": "task-9",
        "agent_id_hash": "agenthash01",
        "started_at": "2024-01-01T10:00:00.5+02:00",
        "completed_at": "2024-01-01T08:00:01Z",
        "trace_level": "detailed",
        "components": [
            {"component_type": "observation", "event_type": "THOUGHT_START",
             "timestamp": "2024-01-01T08:00:00.123456Z",
             "data": {"text": "caf\u00e9 \U0001F600 \"q\" \\ /", "n": 3, "x": 0.25, "z": None,
                      "nested": {"list": [1, {}, [], "", False], "empty": {}}}},
            {"component_type": "llm_call", "event_type": "LLM_CALL",
             "timestamp": "2024-01-01 08:00:00Z", "data": {},
             "agent_id_hash": "own-agent"},
            {"component_type": "action", "event_type": "action_result",
             "timestamp": "2024-01-01t08:00:00.9z", "data": {"ok": True, "count": 0}},
        ],
        "signature_key_id": "agent-key-1",
    }
    if version is not None:
        t["trace_schema_version"] = version
    return t


def trace_vectors():
    sk = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    pk = sk.public_key().public_bytes_raw()
    vecs = []

    def add(name, trace, signed_form, expect, sig_transform=b64, key=pk, raw_sig=None):
        msg = canon(signed_form)
        sig = raw_sig if raw_sig is not None else sk.sign(msg)
        t = dict(trace)
        t["signature"] = sig_transform(sig)
        f9, f2 = canon(form_9(trace)), canon(form_2(trace))
        vecs.append({"name": name, "public_key_b64": b64(key), "trace_json": json.dumps(t),
                     "signed_bytes": msg.decode(), "expect": expect,
                     "form_9field": f9.decode(), "sha256_9field": hashlib.sha256(f9).hexdigest(),
                     "form_2field": f2.decode(), "sha256_2field": hashlib.sha256(f2).hexdigest()})

    t0 = base_trace("2.7.0")
    add("v270_ok", t0, form_9(t0), "ok")
    t0n = base_trace("2.7.0")
    del t0n["task_id"]
    add("v270_no_task_ok", t0n, form_9(t0n), "ok")
    add("v270_urlsafe_nopad_ok", t0, form_9(t0), "ok", b64url_nopad)
    add("v270_urlsafe_pad_ok", t0, form_9(t0), "ok",
        lambda s: base64.urlsafe_b64encode(s).decode())
    add("v270_signed_2field_mismatch", t0, form_2(t0), "verify_signature_mismatch")

    t9 = base_trace("2.7.9")
    t9["deployment_profile"] = {"agent_role": "r", "agent_template": "tpl", "deployment_domain": "d",
                                "deployment_type": "ty", "deployment_trust_mode": "tm"}
    add("v279_ok", t9, form_279(t9), "ok")
    add("v279_signed_9field_mismatch", t9, form_9(t9), "verify_signature_mismatch")
    t9n = base_trace("2.7.9")
    add("v279_no_profile_ok", t9n, form_279(t9n), "ok")

    tl = base_trace(None)
    add("legacy_absent_version_ok", tl, form_2(tl), "ok")
    tl2 = base_trace("2.7.legacy")
    tl2["components"] = []
    add("legacy_empty_components_ok", tl2, form_2(tl2), "ok")
    add("legacy_signed_9field_mismatch", tl, form_9(tl), "verify_signature_mismatch")

    tu = base_trace("2.8.0")
    add("unsupported_version", tu, form_9(tu), "verify_unsupported_schema_version")
    add("unsupported_version_bad_sig", tu, form_9(tu), "verify_invalid_signature",
        lambda s: "!!not-base64!!")
    add("sig_63_bytes", t0, form_9(t0), "verify_invalid_signature", lambda s: b64(s[:63]))
    add("sig_65_bytes", t0, form_9(t0), "verify_invalid_signature", lambda s: b64(s + b"\0"))

    # S replaced by S + L: same point arithmetic, but a non-canonical scalar.
    good = sk.sign(canon(form_9(t0)))
    s = int.from_bytes(good[32:], "little") + L
    assert s < 2**256
    add("s_plus_l_rejected", t0, form_9(t0), "verify_signature_mismatch",
        raw_sig=good[:32] + s.to_bytes(32, "little"))

    # Small-order public key (the identity point): R = S*B makes the cofactorless
    # equation hold for any message, so only the strict check refuses it.
    s_small = 12345
    r = _enc(_mul(s_small, BASE))
    ident = (1).to_bytes(32, "little")
    add("small_order_key_rejected", t0, form_9(t0), "verify_signature_mismatch", key=ident,
        raw_sig=r + s_small.to_bytes(32, "little"))
    return vecs


def hybrid_vectors():
    ed = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([7] * 32))
    ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes([9] * 32))
    msg = canon({"envelope": {"key_id": "k1", "n": 1}, "z": "\u00e9"})
    ed_sig = ed.sign(msg)
    ed_sig_empty = ed.sign(b"")
    return {
        "message_b64": b64(msg),
        "ed25519_pubkey_b64": b64(ed.public_key().public_bytes_raw()),
        "ed25519_sig_b64": b64(ed_sig),
        "ml_dsa_65_pubkey_b64": b64(ml.public_key().public_bytes_raw()),
        "ml_dsa_65_sig_b64": b64(ml.sign(msg + ed_sig)),
        "ml_dsa_65_sig_over_message_only_b64": b64(ml.sign(msg)),
        "ml_dsa_65_sig_with_context_b64": b64(ml.sign(msg + ed_sig, b"ctx")),
        "empty_message_ed25519_sig_b64": b64(ed_sig_empty),
        "empty_message_ml_dsa_65_sig_b64": b64(ml.sign(ed_sig_empty)),
    }


def rand_string(rng):
    pools = [
        lambda: chr(rng.randrange(0x20, 0x7F)),
        lambda: chr(rng.randrange(0x00, 0x20)),
        lambda: rng.choice(["\"", "\\", "/", "\x7f", "\u2028", "\u2029", "\u00e9", "~"]),
        lambda: chr(rng.randrange(0x80, 0xD800)),
        lambda: chr(rng.randrange(0xE000, 0x10000)),
        lambda: chr(rng.randrange(0x10000, 0x110000)),
    ]
    return "".join(rng.choice(pools)() for _ in range(rng.randrange(0, 8)))


def rand_value(rng, depth):
    kinds = ["null", "bool", "int", "bigint", "float", "str"]
    if depth < 5:
        kinds += ["arr", "obj", "obj"]
    k = rng.choice(kinds)
    if k == "null":
        return None
    if k == "bool":
        return rng.random() < 0.5
    if k == "int":
        return rng.randrange(-2**63, 2**64)
    if k == "bigint":
        return rng.choice([-1, 1]) * rng.randrange(2**64, 2**90)
    if k == "float":
        return rng.choice([0.5, -0.0, 1e300, 2.5e-8, 123.456, -7.25, 1e16, 3.0])
    if k == "str":
        return rand_string(rng)
    if k == "arr":
        return [rand_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    return {rand_string(rng): rand_value(rng, depth + 1) for _ in range(rng.randrange(0, 6))}


def canonical_corpus():
    rng = random.Random(20240101)
    out = []
    for _ in range(300):
        v = rand_value(rng, 0)
        # Input text: unsorted, with white space and raw non-ASCII, as a peer may send it.
        out.append({"input": json.dumps(v, ensure_ascii=False, indent=rng.choice([None, 1])),
                    "expected": canon(v).decode()})
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "trace_vectors.json"), "w") as f:
        json.dump(trace_vectors(), f, indent=1)
    with open(os.path.join(OUT, "hybrid_vectors.json"), "w") as f:
        json.dump(hybrid_vectors(), f, indent=1)
    with open(os.path.join(OUT, "canonical_corpus.json"), "w") as f:
        json.dump(canonical_corpus(), f, indent=0)
    print("wrote", OUT)


if __name__ == "__main__":
    main()
