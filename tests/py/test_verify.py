"""Canonical bytes, the hybrid signature check, trace verification and the
directory-backed checks, driven through the Engine methods."""
import base64
import hashlib
import json
import math
import subprocess
import sys
import threading
import time

import pytest

import orvan_persist as op

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa  # noqa: E402


def b64(b):
    return base64.b64encode(b).decode()


def py_canonical(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":")).encode()


@pytest.fixture(scope="module")
def eng():
    return op.Engine("sqlite::memory:", "deploy")


# --- canonical bytes ----------------------------------------------------------

WORKED = [
    ('{"b":1,"a":"\u00e9"}', b'{"a":"\\u00e9","b":1}'),
    ('{"~":1,"\u00e9":2,"B":3,"a":4,"aa":5}', b'{"B":3,"a":4,"aa":5,"~":1,"\\u00e9":2}'),
    (json.dumps("a\tb\u0001\u007f\u2028\U0001F600\"\\/", ensure_ascii=False),
     b'"a\\tb\\u0001\\u007f\\u2028\\ud83d\\ude00\\"\\\\/"'),
    ("[1.50, 1E5, -0, -0.0, 100, 12345678901234567890123]", b"[1.50,1E5,0,-0.0,100,12345678901234567890123]"),
    ('[1, {"b":2,"a":1}]', b'[1,{"a":1,"b":2}]'),
    ('  "x"  ', b'"x"'), ("-12.5e-3", b"-12.5e-3"), ("{}", b"{}"), ("[]", b"[]"),
    ('{"a":1,"a":2}', b'{"a":2}'), ("1e+5", b"1e+5"), ("18446744073709551616", b"18446744073709551616"),
    ('"\u2029"', b'"\\u2029"'),
]


@pytest.mark.parametrize("text,expected", WORKED)
def test_worked_examples(eng, text, expected):
    out = eng.canonicalize_envelope(text)
    assert isinstance(out, bytes) and out == expected
    if not text.lstrip().startswith("{") or "signature" not in text:
        assert eng.canonicalize_envelope_for_signing(text) == expected


def test_form_for_signing(eng):
    text = '{"signature":"x","signature_pqc":null,"body":{"signature":"y"},"n":2}'
    assert eng.canonicalize_envelope_for_signing(text) == b'{"body":{"signature":"y"},"n":2}'
    assert eng.canonicalize_envelope(text) == py_canonical(json.loads(text))
    assert eng.canonicalize_envelope_for_signing('{"signature":"s","x":1}') == b'{"x":1}'
    assert eng.canonicalize_envelope_for_signing('["signature"]') == b'["signature"]'


@pytest.mark.parametrize("text", ['{"a":1} x', "", "[1,]", '"\\ud800"', "[" * 128 + "]" * 128, "\xff", "NaN"])
def test_bad_json(eng, text):
    for name in ("canonicalize_envelope", "canonicalize_envelope_for_signing"):
        with pytest.raises(ValueError) as ei:
            getattr(eng, name)(text)
        assert ei.value.args[0].startswith("envelope JSON decode: ")
        assert len(ei.value.args) == 1


def test_canonicalizers_take_text_only(eng):
    for bad in (b"{}", None, 1):
        with pytest.raises(TypeError, match="envelope_json"):
            eng.canonicalize_envelope(bad)


_scalars = (st.none() | st.booleans() | st.integers(min_value=-2**70, max_value=2**70)
            | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=12))
_json = st.recursive(
    _scalars,
    lambda kids: st.lists(kids, max_size=5) | st.dictionaries(st.text(max_size=6), kids, max_size=5),
    max_leaves=25)


@settings(max_examples=300, deadline=None)
@given(value=_json, pretty=st.booleans())
def test_agrees_with_python_json_dumps(eng, value, pretty):
    # The text the engine reads is written differently (indentation, raw
    # UTF-8, original member order); the bytes must be Python's canonical ones.
    text = json.dumps(value, ensure_ascii=False, indent=2 if pretty else None)
    assert eng.canonicalize_envelope(text) == py_canonical(value)


def test_body_sha256(eng):
    empty = eng.body_sha256(b"")
    assert empty.hex() == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    assert eng.body_sha256(b'{"a":1}') != eng.body_sha256(b'{"a": 1}')
    with pytest.raises(TypeError, match="body_bytes"):
        eng.body_sha256(bytearray(b"x"))
    with pytest.raises(TypeError, match="body_bytes"):
        eng.body_sha256("x")


# --- traces -------------------------------------------------------------------

def component(**over):
    c = {"component_type": "action", "event_type": "ACTION_RESULT", "timestamp": "2025-01-01T00:00:01Z",
         "data": {"a": None, "b": [{}], "c": 0, "d": False}}
    c.update(over)
    return c


def make_trace(version="2.7.0", components=None, trace_id="t1", key_id="agent-key", sk=None, **over):
    t = {"trace_id": trace_id, "thought_id": "th1", "agent_id_hash": "ag", "task_id": None,
         "started_at": "2025-01-01T00:00:00Z", "completed_at": "2025-01-01T00:00:02.5+00:00",
         "trace_level": "detailed", "trace_schema_version": version,
         "components": components if components is not None else [component()],
         "signature": "", "signature_key_id": key_id}
    t.update(over)
    if t.get("task_id") is None:
        t.pop("task_id")
    if sk is not None:
        t["signature"] = b64(sk.sign(trace_form(t)))
    return t


def trace_form(t):
    """The bytes a trace signer signs, built here with Python's json."""
    version = t.get("trace_schema_version", "2.7.legacy")
    if version == "2.7.legacy":
        def strip(v):
            if isinstance(v, dict):
                v = {k: strip(x) for k, x in v.items()}
                return {k: x for k, x in v.items() if x not in (None, "", [], {})}
            if isinstance(v, list):
                v = [strip(x) for x in v]
                return [x for x in v if x not in (None, "", [], {})]
            return v
        comps = [strip({k: c[k] for k in ("component_type", "event_type", "timestamp", "data", "agent_id_hash")
                        if k in c}) for c in t["components"]]
        return py_canonical({"components": comps, "trace_level": t["trace_level"]})
    form = {k: t.get(k) for k in ("trace_id", "thought_id", "task_id", "agent_id_hash", "started_at",
                                   "completed_at", "trace_level", "trace_schema_version")}
    keys = ("component_type", "data", "event_type", "timestamp")
    if version == "2.7.9":
        form["components"] = [dict({k: c[k] for k in keys}, agent_id_hash=c.get("agent_id_hash", t["agent_id_hash"]))
                              for c in t["components"]]
        if t.get("deployment_profile"):
            form["deployment_profile"] = t["deployment_profile"]
    else:
        form["components"] = [{k: c[k] for k in keys} for c in t["components"]]
    return py_canonical(form)


def batch(*traces):
    return json.dumps({
        "events": [{"event_type": "complete_trace", "trace": t, "trace_level": "detailed"} for t in traces],
        "batch_timestamp": "2025-01-01T00:00:03Z", "consent_timestamp": "2025-01-01T00:00:00Z",
        "trace_level": "detailed", "trace_schema_version": "2.7.0"}).encode()


def test_debug_canonicalize(eng):
    t1 = make_trace(trace_id="a", signature="sigA")
    t2 = make_trace(trace_id="b", components=[], signature="sigB", task_id="task-9")
    out = eng.debug_canonicalize(batch(t1, t2))
    assert [d["trace_id"] for d in out] == ["a", "b"]
    assert list(out[0]) == ["trace_id", "signature_key_id", "signature", "canonical_9field_sha256",
                            "canonical_9field_b64", "canonical_9field_bytes_len", "canonical_2field_sha256",
                            "canonical_2field_b64", "canonical_2field_bytes_len"]
    for d, t in zip(out, (t1, t2)):
        assert d["signature"] == t["signature"] and d["signature_key_id"] == "agent-key"
        for form, expected in (("9field", trace_form(t)),
                               ("2field", trace_form(dict(t, trace_schema_version="2.7.legacy")))):
            raw = base64.b64decode(d[f"canonical_{form}_b64"])
            assert raw == expected
            assert d[f"canonical_{form}_bytes_len"] == len(raw)
            assert d[f"canonical_{form}_sha256"] == hashlib.sha256(raw).hexdigest()
    # Worked example: the 2-field form strips empty parts of each component.
    two = base64.b64decode(out[0]["canonical_2field_b64"])
    assert b'{"component_type":"action","data":{"c":0,"d":false},"event_type":"ACTION_RESULT"' in two
    assert b'"task_id":null' in base64.b64decode(out[0]["canonical_9field_b64"])


def test_debug_canonicalize_errors(eng):
    with pytest.raises(TypeError, match="body"):
        eng.debug_canonicalize(batch(make_trace()).decode())
    with pytest.raises(ValueError) as ei:
        eng.debug_canonicalize(b"{not json")
    assert ei.value.args[0].startswith("malformed JSON: ")
    bad = json.loads(batch(make_trace()))
    bad["trace_schema_version"] = "9.9"
    with pytest.raises(ValueError, match=r"^unsupported trace_schema_version: \"?9\.9\"?; supported = "):
        eng.debug_canonicalize(json.dumps(bad).encode())


# --- hybrid check -------------------------------------------------------------

ED = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(1, 33)))
ED_PUB = b64(ED.public_key().public_bytes_raw())
PQ = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes(range(50, 82)))
PQ_PUB = b64(PQ.public_key().public_bytes_raw())
MSG = b'{"k":"v"}'
ED_SIG = ED.sign(MSG)
PQ_SIG = PQ.sign(MSG + ED_SIG)


def corrupt(b):
    return bytes([b[0] ^ 1]) + b[1:]


HYBRID = (b64(ED_SIG), b64(PQ_SIG), ED_PUB, PQ_PUB)
PENDING = (b64(ED_SIG), None, ED_PUB, None)

# (inputs, policy, window, row_age, expected outcome or error token)
MATRIX = [
    (HYBRID, "strict", None, None, ("hybrid_verified", None)),
    (HYBRID, "soft_freshness", 300, 5.0, ("hybrid_verified", None)),
    (HYBRID, "ed25519_fallback", None, 1.0, ("hybrid_verified", None)),
    (PENDING, "strict", None, None, "verify_hybrid_pending_rejected"),
    ((b64(corrupt(ED_SIG)), None, ED_PUB, None), "strict", None, None, "verify_hybrid_crypto"),
    (PENDING, "ed25519_fallback", None, None, ("ed25519_fallback", None)),
    (PENDING, "soft_freshness", 300, 299.999, ("ed25519_hybrid_pending", 299.999)),
    (PENDING, "soft_freshness", 60, 59.5, ("ed25519_hybrid_pending", 59.5)),
    (PENDING, "soft_freshness", 300.0, 300, "verify_hybrid_soft_freshness_expired"),
    (PENDING, "soft_freshness", 300, None, "verify_hybrid_soft_freshness_expired"),
    (PENDING, "soft_freshness", 60, -1.0, "verify_hybrid_soft_freshness_expired"),
    (PENDING, "soft_freshness", 60, math.nan, "verify_hybrid_soft_freshness_expired"),
    (PENDING, "soft_freshness", 0, 0.0, "verify_hybrid_soft_freshness_expired"),
    ((b64(ED_SIG), b64(corrupt(PQ_SIG)), ED_PUB, PQ_PUB), "ed25519_fallback", None, None, "verify_hybrid_crypto"),
    ((b64(ED_SIG), b64(PQ.sign(MSG)), ED_PUB, PQ_PUB), "strict", None, None, "verify_hybrid_crypto"),
    ((b64(corrupt(ED_SIG)), b64(PQ_SIG), ED_PUB, PQ_PUB), "strict", None, None, "verify_hybrid_crypto"),
    (("!!", b64(PQ_SIG), "??", None), "strict", None, None, "verify_hybrid_pqc_fields_mismatch"),
    ((b64(ED_SIG), None, ED_PUB, PQ_PUB), "strict", None, None, "verify_hybrid_pqc_fields_mismatch"),
    ((b64(ED_SIG).rstrip("="), None, ED_PUB, None), "ed25519_fallback", None, None, "verify_hybrid_base64"),
    ((base64.urlsafe_b64encode(b"\xfb" * 64).decode(), None, ED_PUB, None), "ed25519_fallback", None, None,
     "verify_hybrid_base64"),
    ((b64(ED_SIG[:63]), None, ED_PUB, None), "ed25519_fallback", None, None, "verify_hybrid_invalid_length"),
    ((b64(ED_SIG), None, b64(bytes(31)), None), "ed25519_fallback", None, None, "verify_hybrid_invalid_length"),
    ((b64(ED_SIG), b64(PQ_SIG[:-1]), ED_PUB, PQ_PUB), "strict", None, None, "verify_hybrid_invalid_length"),
]


@pytest.mark.parametrize("inputs,policy,window,row_age,expected", MATRIX)
def test_hybrid_policy_matrix(eng, inputs, policy, window, row_age, expected):
    ed_sig, pq_sig, ed_pub, pq_pub = inputs
    call = lambda: eng.verify_hybrid(MSG, ed_sig, pq_sig, ed_pub, pq_pub, policy, window, row_age)  # noqa: E731
    if isinstance(expected, str):
        with pytest.raises(ValueError) as ei:
            call()
        assert ei.value.args == (expected,)
    else:
        assert call() == {"outcome": expected[0], "row_age_seconds": expected[1]}


def test_pqc_signature_with_context_is_refused(eng):
    try:
        with_ctx = PQ.sign(MSG + ED_SIG, b"ctx")
    except TypeError:
        pytest.skip("this cryptography has no ML-DSA context argument")
    with pytest.raises(ValueError, match="verify_hybrid_crypto"):
        eng.verify_hybrid(MSG, b64(ED_SIG), b64(with_ctx), ED_PUB, PQ_PUB, "strict")


def test_empty_message_and_keyword_form(eng):
    sig = ED.sign(b"")
    out = eng.verify_hybrid(canonical_bytes=b"", ed25519_sig_b64=b64(sig), ml_dsa_65_sig_b64=b64(PQ.sign(sig)),
                            ed25519_pubkey_b64=ED_PUB, ml_dsa_65_pubkey_b64=PQ_PUB, policy="strict")
    assert out["outcome"] == "hybrid_verified"


@pytest.mark.parametrize("policy,window,message", [
    ("STRICT", None, 'unknown policy "STRICT" (expected strict / ed25519_fallback / soft_freshness)'),
    ("soft_freshness", None, "soft_freshness policy requires soft_freshness_window_seconds"),
    ("soft_freshness", math.nan, "soft_freshness_window_seconds must be a non-negative finite float"),
    ("soft_freshness", -1, "soft_freshness_window_seconds must be a non-negative finite float"),
    ("soft_freshness", math.inf, "soft_freshness_window_seconds must be a non-negative finite float"),
])
def test_policy_errors(eng, policy, window, message):
    with pytest.raises(ValueError) as ei:
        eng.verify_hybrid(MSG, *PENDING, policy, window)
    assert ei.value.args == (message,)


def test_policy_window_ignored_for_strict_and_fallback(eng):
    assert eng.verify_hybrid(MSG, *PENDING, "ed25519_fallback", -5)["outcome"] == "ed25519_fallback"


def test_verify_hybrid_argument_types(eng):
    with pytest.raises(TypeError, match="canonical_bytes"):
        eng.verify_hybrid(MSG.decode(), *PENDING, "strict")
    with pytest.raises(TypeError, match="ml_dsa_65_sig_b64"):
        eng.verify_hybrid(MSG, b64(ED_SIG))
    with pytest.raises(TypeError):
        eng.verify_hybrid(MSG, *PENDING, "strict", "300")


# RFC 8032 section 7.1, tests 1-3 and the 1023-byte test: (secret, public, message, signature).
RFC8032 = [
    ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"),
    ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"),
    ("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"),
]


@pytest.mark.parametrize("secret,public,message,signature", RFC8032)
def test_rfc8032_vectors(eng, tmp_path, secret, public, message, signature):
    msg, sig, pub = bytes.fromhex(message), bytes.fromhex(signature), bytes.fromhex(public)
    out = eng.verify_hybrid(msg, b64(sig), None, b64(pub), None, "ed25519_fallback")
    assert out["outcome"] == "ed25519_fallback"
    with pytest.raises(ValueError, match="verify_hybrid_crypto"):
        eng.verify_hybrid(msg + b"x", b64(sig), None, b64(pub), None, "ed25519_fallback")
    # The local identity derives the same key and signature from the seed.
    seed = tmp_path / "seed"
    seed.write_bytes(bytes.fromhex(secret))
    local = op.Engine("sqlite::memory:", "d", local_key_id="v", local_key_path=str(seed))
    assert base64.b64decode(local.local_public_key_b64()) == pub
    assert local.local_sign(msg) == sig


# --- the directory --------------------------------------------------------------

def insert_key(dsn, key_id, ed_pub, pq_pub=None, valid_until=None):
    envelope = json.dumps({"key_id": key_id}, separators=(",", ":"))
    cols = ("key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
            "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_key_id, scrub_timestamp, persist_row_hash")
    vals = (key_id, ed_pub, pq_pub, "hybrid", "agent", "ref-" + key_id, "2024-01-01T00:00:00Z", valid_until,
            envelope, hashlib.sha256(envelope.encode()).digest(), "c2ln", key_id, "2024-01-01T00:00:00Z", "h")
    if dsn.startswith("sqlite:///"):
        import sqlite3
        c = sqlite3.connect(dsn[len("sqlite:///"):], timeout=30)
        c.execute(f"INSERT INTO federation_keys ({cols}) VALUES ({','.join('?' * 14)})", vals)
        c.commit()
        c.close()
    else:
        import psycopg2
        c = psycopg2.connect(dsn)
        with c, c.cursor() as cur:
            cur.execute(f"INSERT INTO rozerivir.federation_keys ({cols}) VALUES ({','.join(['%s'] * 14)})",
                        vals[:9] + (psycopg2.Binary(vals[9]),) + vals[10:])
        c.close()


AGENT = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(7, 39)))
AGENT_PUB = b64(AGENT.public_key().public_bytes_raw())


@pytest.fixture
def deng(dsn):
    e = op.Engine(dsn, "deploy")
    insert_key(dsn, "agent-key", AGENT_PUB)
    insert_key(dsn, "old-key", AGENT_PUB, valid_until="2001-01-01T00:00:00Z")
    insert_key(dsn, "hybrid-key", ED_PUB, PQ_PUB)
    insert_key(dsn, "pending-key", ED_PUB)
    return e


def test_verify_trace(deng):
    t = make_trace(sk=AGENT)
    assert deng.verify_trace(json.dumps(t)) == {"verified": True, "schema_version": "2.7.0"}
    legacy = make_trace(sk=None)
    del legacy["trace_schema_version"]
    legacy["signature"] = b64(AGENT.sign(trace_form(legacy)))
    assert deng.verify_trace(json.dumps(legacy))["schema_version"] == "2.7.legacy"
    v279 = make_trace("2.7.9", deployment_profile={
        "agent_role": "r", "agent_template": "t", "deployment_domain": "d", "deployment_type": "x",
        "deployment_region": None, "deployment_trust_mode": "m"}, sk=AGENT)
    assert deng.verify_trace(json.dumps(v279))["schema_version"] == "2.7.9"
    # URL-safe unpadded signature text verifies like the standard one.
    url = dict(t, signature=base64.urlsafe_b64encode(base64.b64decode(t["signature"])).decode().rstrip("="))
    assert deng.verify_trace(json.dumps(url))["verified"] is True


def test_verify_trace_failures(deng):
    good = make_trace(sk=AGENT)
    sig = base64.b64decode(good["signature"])
    cases = [
        (dict(good, signature_key_id="nobody", signature="!!"), "verify_unknown_key"),
        (dict(good, signature_key_id="old-key"), "verify_unknown_key"),
        # An id holding U+0000 names no stored key on either backend (PostgreSQL
        # cannot hold one; SQLite matches ids whole).
        (dict(good, signature_key_id="agent-key\u0000x"), "verify_unknown_key"),
        (dict(good, signature_key_id="agent-key\u0000"), "verify_unknown_key"),
        (dict(good, signature=b64(sig[:63])), "verify_invalid_signature"),
        (dict(good, signature="***"), "verify_invalid_signature"),
        (dict(good, trace_schema_version="2.8.0"), "verify_unsupported_schema_version"),
        (dict(good, trace_schema_version="2.8.0", signature="***"), "verify_invalid_signature"),
        (dict(good, thought_id="other"), "verify_signature_mismatch"),
        # Labelled 2.7.9 but signed over the 9-field form: no other form is tried.
        (dict(make_trace("2.7.9", sk=AGENT), signature=good["signature"]), "verify_signature_mismatch"),
    ]
    for trace, token in cases:
        with pytest.raises(ValueError) as ei:
            deng.verify_trace(json.dumps(trace))
        assert ei.value.args == (token,), trace
    with pytest.raises(ValueError, match=r"^CompleteTrace JSON decode: .*trace_id"):
        deng.verify_trace(json.dumps({k: v for k, v in good.items() if k != "trace_id"}))
    with pytest.raises(TypeError, match="complete_trace_json"):
        deng.verify_trace(json.dumps(good).encode())


def test_directory_failure_is_folded_into_the_tokens(sqlite_dsn):
    """A lookup that fails in the store surfaces as the check's own tokens."""
    import sqlite3
    e = op.Engine(sqlite_dsn, "deploy")
    c = sqlite3.connect(sqlite_dsn[len("sqlite:///"):])
    c.execute("ALTER TABLE federation_keys RENAME TO federation_keys_gone")
    c.commit()
    c.close()
    with pytest.raises(ValueError) as ei:
        e.verify_hybrid_via_directory(MSG, "agent-key", b64(AGENT.sign(MSG)), None, "ed25519_fallback")
    assert ei.value.args == ("verify_hybrid_crypto",)
    with pytest.raises(ValueError) as ei:
        e.verify_trace(json.dumps(make_trace(sk=AGENT)))
    assert ei.value.args == ("verify_invalid_signature",)


def test_verify_trace_from_a_host_callback_inside_a_call_is_refused(dsn):
    from test_host_calls import NESTED_TEXT
    """verify_trace waits on the store, so it may not start inside another
    engine call on the same thread (here: from the scrubber of an ingest)."""
    trace = json.dumps(make_trace(sk=AGENT))
    seen = []

    def scrub(doc):
        try:
            e.verify_trace(trace)
            seen.append("ran")
        except op.Transient as x:
            seen.append(str(x))
        return doc, 0

    e = op.Engine(dsn, "deploy", scrubber=scrub)
    insert_key(dsn, "agent-key", AGENT_PUB)
    e.receive_and_persist(batch(make_trace(sk=AGENT)))
    assert seen == [NESTED_TEXT]
    assert e.verify_trace(trace)["verified"] is True


def test_verify_hybrid_via_directory(deng):
    v = deng.verify_hybrid_via_directory
    assert v(MSG, "hybrid-key", b64(ED_SIG), b64(PQ_SIG), "strict") == {"outcome": "hybrid_verified",
                                                                          "row_age_seconds": None}
    assert v(MSG, "pending-key", b64(ED_SIG), None, "soft_freshness", 10, 3)["row_age_seconds"] == 3.0
    for args, token in [
        (("nobody", b64(ED_SIG), None, "strict"), "verify_unknown_key"),
        (("hybrid-key\x00", b64(ED_SIG), b64(PQ_SIG), "strict"), "verify_unknown_key"),
        (("hybrid-key", b64(ED_SIG), None, "strict"), "verify_hybrid_pqc_fields_mismatch"),
        (("pending-key", b64(ED_SIG), b64(PQ_SIG), "strict"), "verify_hybrid_pqc_fields_mismatch"),
        (("pending-key", b64(ED_SIG), None, "strict"), "verify_hybrid_pending_rejected"),
    ]:
        with pytest.raises(ValueError) as ei:
            v(MSG, *args)
        assert ei.value.args == (token,)
    with pytest.raises(ValueError, match="unknown policy"):
        v(MSG, "nobody", b64(ED_SIG), None, "nope")


def signed_key_record(envelope, sig, pq_sig=None, scrub_key_id="hybrid-key"):
    rec = {"key_id": "new-key", "pubkey_ed25519_base64": AGENT_PUB, "algorithm": "hybrid",
           "identity_type": "agent", "identity_ref": "x", "valid_from": "2025-01-01T00:00:00Z",
           "registration_envelope": envelope, "original_content_hash": "00", "scrub_signature_classical": sig,
           "scrub_key_id": scrub_key_id, "scrub_timestamp": "2025-01-01T00:00:00Z", "persist_row_hash": "h"}
    if pq_sig:
        rec["scrub_signature_pqc"] = pq_sig
    return json.dumps({"record": rec})


def test_verify_signed_records(deng):
    envelope = {"z": 1, "a": ["\u00e9"]}
    canon = py_canonical(envelope)
    ed_sig = ED.sign(canon)
    pq_sig = PQ.sign(canon + ed_sig)
    ok = signed_key_record(envelope, b64(ed_sig), b64(pq_sig))
    assert deng.verify_signed_key_record(ok, "strict")["outcome"] == "hybrid_verified"
    with pytest.raises(ValueError) as ei:
        deng.verify_signed_key_record(signed_key_record(envelope, b64(ed_sig)), "strict")
    assert ei.value.args == ("verify_hybrid_pqc_fields_mismatch",)
    with pytest.raises(ValueError) as ei:
        deng.verify_signed_key_record(signed_key_record(envelope, b64(ed_sig), scrub_key_id="nobody"), "strict")
    assert ei.value.args == ("verify_unknown_key",)
    with pytest.raises(ValueError) as ei:
        deng.verify_signed_key_record(signed_key_record(envelope, b64(ed_sig), b64(pq_sig),
                                                        scrub_key_id="hybrid-key\x00"), "strict")
    assert ei.value.args == ("verify_unknown_key",)
    with pytest.raises(ValueError, match=r"^SignedKeyRecord JSON decode: "):
        deng.verify_signed_key_record("{", "nope")

    att = {"attestation_id": "00000000-0000-0000-0000-000000000001", "attesting_key_id": "pending-key",
           "attested_key_id": "agent-key", "attestation_type": "vouch", "asserted_at": "2025-01-01T00:00:00Z",
           "attestation_envelope": envelope, "original_content_hash": "00", "scrub_signature_classical": b64(ed_sig),
           "scrub_key_id": "pending-key", "scrub_timestamp": "2025-01-01T00:00:00Z", "persist_row_hash": "h"}
    out = deng.verify_signed_attestation(json.dumps({"attestation": att}), "soft_freshness", 60, 1.5)
    assert out == {"outcome": "ed25519_hybrid_pending", "row_age_seconds": 1.5}
    with pytest.raises(ValueError, match=r"^SignedAttestation JSON decode: "):
        deng.verify_signed_attestation(json.dumps({"attestation": {}}), "strict")

    rev = {"revocation_id": "00000000-0000-0000-0000-000000000002", "revoked_key_id": "agent-key",
           "revoking_key_id": "pending-key", "revoked_at": "2025-01-01T00:00:00Z",
           "effective_at": "2025-01-01T00:00:00Z", "revocation_envelope": envelope, "original_content_hash": "00",
           "scrub_signature_classical": b64(corrupt(ed_sig)), "scrub_key_id": "pending-key",
           "scrub_timestamp": "2025-01-01T00:00:00Z", "persist_row_hash": "h"}
    with pytest.raises(ValueError) as ei:
        deng.verify_signed_revocation(json.dumps({"revocation": rev}), "ed25519_fallback")
    assert ei.value.args == ("verify_hybrid_crypto",)
    with pytest.raises(ValueError, match=r"^SignedRevocation JSON decode: "):
        deng.verify_signed_revocation("[]", "strict")


def test_lock_held_during_verify_trace_lookup_but_not_directory_check(pg_dsn):
    """verify_trace keeps the interpreter lock while its lookup waits; the
    directory-backed hybrid check lets other threads run."""
    e = op.Engine(pg_dsn, "deploy")
    insert_key(pg_dsn, "agent-key", AGENT_PUB)
    trace = json.dumps(make_trace(sk=AGENT))

    def gap_while_table_locked(fn):
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import psycopg2,sys,time\n"
             f"c=psycopg2.connect({pg_dsn!r}); cur=c.cursor()\n"
             "cur.execute('LOCK TABLE rozerivir.federation_keys IN ACCESS EXCLUSIVE MODE')\n"
             "print('locked', flush=True); time.sleep(0.8); c.commit()"],
            stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "locked"
        ticks, stop = [], threading.Event()
        t = threading.Thread(target=lambda: [ticks.append(time.perf_counter()) for _ in iter(stop.is_set, True)])
        t.start()
        time.sleep(0.02)
        start = time.perf_counter()
        fn()
        end = time.perf_counter()
        stop.set()
        t.join()
        holder.wait()
        pts = [start] + [x for x in ticks if start <= x <= end] + [end]
        return max(b - a for a, b in zip(pts, pts[1:])), end - start

    gap, total = gap_while_table_locked(lambda: e.verify_trace(trace))
    assert total > 0.3 and gap > 0.8 * total
    gap, total = gap_while_table_locked(
        lambda: e.verify_hybrid_via_directory(MSG, "agent-key", b64(AGENT.sign(MSG)), None, "ed25519_fallback"))
    assert total > 0.3 and gap < 0.3 * total
