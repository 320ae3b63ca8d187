"""Signed derived evidence: detection events and calibration bundles."""
import base64
import hashlib
import json

import pytest

import orvan_persist as op

from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

ED = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(100, 132)))
PQ = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes(range(1, 33)))


def b64(b):
    return base64.b64encode(b).decode()


def register_key(engine, key_id):
    """Registers the signer's keys in the directory the way an agent does:
    a key record whose registration envelope the Ed25519 key signed."""
    ed_pub = b64(ED.public_key().public_bytes_raw())
    envelope = {"key_id": key_id, "pubkey_ed25519_base64": ed_pub, "identity_ref": "ref-" + key_id}
    canonical = json.dumps(envelope, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": ed_pub,
        "pubkey_ml_dsa_65_base64": b64(PQ.public_key().public_bytes_raw()), "algorithm": "hybrid",
        "identity_type": "agent", "identity_ref": "ref-" + key_id, "valid_from": "2024-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(canonical).hexdigest(),
        "scrub_signature_classical": b64(ED.sign(canonical)), "scrub_key_id": key_id,
        "scrub_timestamp": "2024-01-01T00:00:00Z", "persist_row_hash": "",
    }
    engine.put_public_key(json.dumps({"record": record}))


def signed(rec, canonical):
    ed_sig = ED.sign(canonical)
    rec.update(canonical_bytes=list(canonical), ed25519_sig=list(ed_sig),
               ml_dsa_65_sig=list(PQ.sign(canonical + ed_sig)), signing_key_id=rec.get("signing_key_id", "k1"))
    return rec


EVENT_FIELDS = ["detection_id", "trace_id", "body_sha256", "detector", "severity", "cohort_cell",
                "conformity_variant", "conformity_payload", "zive_core_version", "vorlith_calibration_version",
                "canonical_bytes", "ed25519_sig", "ml_dsa_65_sig", "signing_key_id", "ts"]


def event(canonical=b'{"e":1}', detection_id="11111111-2222-4333-8444-555555555555", **over):
    rec = {"detection_id": detection_id, "trace_id": "t1", "body_sha256": [1] * 32, "detector": "drift",
           "severity": "warning", "cohort_cell": ["r", "t", "d", "ty", "eu", "strict"],
           "conformity_variant": "numeric", "conformity_payload": 0.5, "zive_core_version": "1.0",
           "vorlith_calibration_version": 3, "ts": "2024-05-01T10:00:00.123456789Z"}
    rec.update(over)
    return signed(rec, canonical)


def bundle(version, current, canonical=None, **over):
    rec = {"vorlith_calibration_version": version, "projection_version": "crc-v1",
           "calibrated_at": "2024-01-01T00:00:00Z", "calibration_corpus_sha256": "ab", "calibration_corpus_n": 10,
           "sample_size_gate": 2, "manifold_threshold_global": 0.25, "projection_metadata": {"dims": 4},
           "cohort_centroids": {"c": [1, 2]}, "is_current": current, "inserted_at": "2024-01-02T00:00:00Z"}
    rec.update(over)
    return signed(rec, canonical or f"bundle-{version}".encode())


class Handle:
    def __init__(self, engine, is_pg):
        self.engine, self.is_pg = engine, is_pg

    def __getattr__(self, name):
        return getattr(self.engine, name)


@pytest.fixture
def eng(dsn):
    e = op.Engine(dsn, "deploy")
    register_key(e, "k1")
    return Handle(e, not dsn.startswith("sqlite"))


def raises(exc, message, fn, *args):
    with pytest.raises(exc) as ei:
        fn(*args)
    assert ei.value.args == (message,)


def test_detection_events(eng):
    put, get = eng.put_detection_event, eng.get_detection_events
    ev = event()
    if not eng.is_pg:
        raises(RuntimeError, "derived_not_implemented", put, json.dumps(ev))
        assert get(None) == "[]" and get('{"trace_id":"t1"}') == "[]"
        return
    assert put(json.dumps(ev)) is None
    assert put(json.dumps(dict(ev, trace_id="changed"))) is None  # same canonical bytes: a replay
    raises(ValueError, "derived_conflict", put, json.dumps(event(b'{"e":2}')))
    raises(ValueError, "derived_invalid_argument", put, json.dumps(dict(ev, body_sha256=[1] * 31)))
    raises(RuntimeError, "derived_backend", put,  # a table check refuses it at the insert
           json.dumps(event(b"", detection_id="31111111-2222-4333-8444-555555555555")))

    older = event(b"x", detection_id="21111111-2222-4333-8444-555555555555", detector="other",
                  ts="2024-05-01T09:00:00Z")
    put(json.dumps(older))
    stored = json.loads(get(None))
    assert [e["detection_id"] for e in stored] == [ev["detection_id"], older["detection_id"]]
    assert stored[0] == dict(ev, ts="2024-05-01T10:00:00.123456Z")
    assert list(stored[0]) == EVENT_FIELDS
    assert get("{}") == get(None)
    assert len(json.loads(get('{"since":"2024-05-01T09:00:00Z","unknown":1}'))) == 2
    assert len(json.loads(get('{"since":"2024-05-01T09:00:00.000001Z"}'))) == 1
    assert json.loads(get('{"trace_id":"t1","detector":"other"}'))[0]["detection_id"] == older["detection_id"]
    assert get('{"trace_id":"t2"}') == "[]"


def test_write_refusals_and_decode_errors(eng):
    for put, rec in [(eng.put_detection_event, event()), (eng.put_calibration_bundle, bundle(1, True))]:
        raises(ValueError, "verify_unknown_key", put, json.dumps(dict(rec, signing_key_id="nobody")))
        raises(ValueError, "verify_unknown_key", put, json.dumps(dict(rec, signing_key_id="nobody\u0000")))
        raises(ValueError, "verify_hybrid_crypto", put, json.dumps(dict(rec, canonical_bytes=[1])))
        raises(ValueError, "verify_hybrid_invalid_length", put, json.dumps(dict(rec, ed25519_sig=[0] * 63)))
    # A number free-form JSON does not take (printed back 131,072 digits long).
    for put, rec, member in [(eng.put_detection_event, event(), "conformity_payload"),
                             (eng.put_detection_event, event(), "cohort_cell"),
                             (eng.put_calibration_bundle, bundle(1, True), "cohort_centroids")]:
        raises(ValueError, "derived_invalid_argument", put, json.dumps(dict(rec, **{member: ["@N"]})).replace(
            '"@N"', "1e131071"))
    assert eng.get_detection_events(None) == "[]" and eng.get_calibration_bundle_by_version(1) is None
    with pytest.raises(ValueError, match=r"^DetectionEvent JSON decode: missing field `ts` at line 1"):
        ev = event()
        del ev["ts"]
        eng.put_detection_event(json.dumps(ev))
    with pytest.raises(ValueError, match=r"^CalibrationBundle JSON decode: invalid length 1, expected struct "
                                         r"CalibrationBundle with 15 elements"):
        eng.put_calibration_bundle("[1]")
    with pytest.raises(ValueError, match=r"^EventFilter JSON decode: "):
        eng.get_detection_events("null")
    with pytest.raises(TypeError):
        eng.put_detection_event(b"{}")
    with pytest.raises(OverflowError):
        eng.get_calibration_bundle_by_version(2147483648)


def test_calibration_bundles(eng):
    put = lambda b: eng.put_calibration_bundle(json.dumps(b))  # noqa: E731
    current = lambda: eng.get_current_calibration_bundle()  # noqa: E731
    if not eng.is_pg:
        raises(RuntimeError, "derived_not_implemented", put, bundle(1, True))
        assert current() is None and eng.get_calibration_bundle_by_version(1) is None
        return
    assert current() is None
    b1 = bundle(1, True)
    assert put(b1) is None
    assert json.loads(current()) == b1
    put(bundle(2, True))
    put(bundle(3, False))
    assert json.loads(current())["vorlith_calibration_version"] == 2
    assert json.loads(eng.get_calibration_bundle_by_version(1)) == dict(b1, is_current=False)

    raises(ValueError, "derived_conflict", put, bundle(2, True, canonical=b"other"))
    raises(RuntimeError, "derived_backend", put, bundle(4, True, sample_size_gate=0))
    assert put(bundle(2, True)) is None  # repeat of the current bundle
    assert put(bundle(1, True)) is None  # repeat of an old one does not make it current
    assert json.loads(current())["vorlith_calibration_version"] == 2
    assert eng.get_calibration_bundle_by_version(-1) is None
    assert eng.get_calibration_bundle_by_version(2147483647) is None
