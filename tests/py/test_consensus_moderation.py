"""Accusation chain and canonical promotion methods, on both backends."""
import base64
import json

import pytest

import orvan_persist as op
from cryptography.hazmat.primitives.asymmetric import ed25519

from rawdb import RawDb

KEY = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
SIGNER = base64.b64encode(KEY.public_key().public_bytes_raw()).decode()

MOD = "11111111-2222-4333-8444-555555555555"
SLASH = "22222222-2222-4333-8444-555555555555"
REQ = "33333333-2222-4333-8444-555555555555"
RECON = "44444444-2222-4333-8444-555555555555"

# method, record name, member names by position, timestamp member
CHAIN = {
    "moderation": ("diruvazez_put_moderation_event", "ModerationEvent",
                   ("moderation_id", "target_contributor", "accuser_id"), "filed_at"),
    "slashing": ("diruvazez_put_slashing_attestation", "SlashingAttestation",
                 ("slashing_id", "moderation_id", "adjudicator_id"), "attested_at"),
    "request": ("diruvazez_put_reconsideration_request", "ReconsiderationRequest",
                ("request_id", "slashing_id", "requester_id"), "requested_at"),
    "recon": ("diruvazez_put_reconsideration_attestation", "ReconsiderationAttestation",
              ("reconsideration_id", "request_id", "adjudicator_id"), "attested_at"),
}


def signed(record, extra=None):
    """The record with a signature over its canonical form (plus `extra` members
    that the signer included but that are not part of the record)."""
    body = dict(record, **(extra or {}))
    body.pop("signature", None)
    canonical = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()
    sig = base64.b64encode(KEY.sign(canonical)).decode()
    return dict(record, signature={"ed25519": sig, "signed_at": "2026-03-04T05:06:07Z"})


def chain(kind, own, position2, payload=None):
    _, _, (id_m, p2_m, signer_m), ts_m = CHAIN[kind]
    return signed({id_m: own, p2_m: position2, signer_m: SIGNER,
                   "payload": payload if payload is not None else {"why": "spam"}, ts_m: "2026-03-04T05:06:07Z"})


def put(engine, kind, record):
    return getattr(engine, CHAIN[kind][0])(json.dumps(record))


def promotion(att_id, kind, targets, evidence=None):
    return signed({"attestation_id": att_id, "target_kind": kind, "target_ids": targets, "attested_by": SIGNER,
                   "aggregate_evidence": evidence if evidence is not None else {"votes": 12},
                   "attested_at": "2026-03-05T00:00:00Z"})


@pytest.fixture
def engine(dsn):
    return op.Engine(dsn, "k", pqc_sweep_on_init=False)


@pytest.fixture
def raw(dsn, engine):
    db = RawDb(dsn)
    db.prefix = "diruvazez." if db.pg else "diruvazez_"
    return db


def test_chain_round_trip_and_failures(engine, raw, dsn):
    assert put(engine, "moderation", chain("moderation", MOD.upper(), "")) is None
    # The array form in member order is the same record.
    rec = chain("slashing", SLASH, "{" + MOD + "}")
    arr = [rec[k] for k in CHAIN["slashing"][2]] + [rec["payload"], rec["attested_at"], rec["signature"]]
    assert engine.diruvazez_put_slashing_attestation(att_json=json.dumps(arr)) is None
    put(engine, "request", chain("request", REQ, SLASH.replace("-", "")))
    put(engine, "recon", chain("recon", RECON, "urn:uuid:" + REQ))

    rows = raw.run("SELECT moderation_id, target_contributor FROM {p}moderation_events")
    assert [(str(a), b) for a, b in rows] == [(MOD, "")]
    assert [str(r[0]) for r in raw.run("SELECT slashing_id FROM {p}reconsideration_requests")] == [SLASH]

    # Same record again, id in another form: Conflict on both backends.
    with pytest.raises(op.Conflict, match=r"^conflict: put_moderation_event: "):
        put(engine, "moderation", chain("moderation", "{" + MOD + "}", ""))

    # A parent that does not exist.
    nowhere = "99999999-2222-4333-8444-555555555555"
    for kind in ("slashing", "request", "recon"):
        opname = CHAIN[kind][0][len("diruvazez_"):]
        if dsn.startswith("postgres"):
            with pytest.raises(op.Permanent, match=rf"^invalid argument: {opname} FK: "):
                put(engine, kind, chain(kind, nowhere, nowhere))
        else:
            with pytest.raises(op.Conflict, match=rf"^conflict: {opname}: FOREIGN KEY constraint failed$"):
                put(engine, kind, chain(kind, nowhere, nowhere))


def test_verification_and_decoding(engine, raw):
    good = chain("moderation", MOD, "bob")

    bad = dict(good, moderation_id="not-a-uuid")
    bad["signature"] = dict(bad["signature"], ed25519="")
    with pytest.raises(op.Permanent, match=r"^signature: ed25519 signature missing$"):
        put(engine, "moderation", bad)

    with pytest.raises(op.Permanent) as e:
        put(engine, "moderation", chain("moderation", "01ARZ3NDEKTSV4RRFFQ69G5FAV", "bob"))
    assert str(e.value).startswith("invalid argument: id parse: ")
    assert str(e.value).endswith("(id=01ARZ3NDEKTSV4RRFFQ69G5FAV) \u2014 expected UUID")

    # An extra member is dropped at decoding: it verifies only when the signer
    # signed without it.
    assert put(engine, "moderation", dict(chain("moderation", SLASH, "bob"), note="x")) is None
    signed_with_note = signed({k: v for k, v in chain("moderation", REQ, "bob").items()}, extra={"note": "x"})
    with pytest.raises(op.Permanent, match=r"^signature: crypto: ed25519 signature mismatch$"):
        put(engine, "moderation", dict(signed_with_note, note="x"))

    pqc = dict(good, signature=dict(good["signature"], ml_dsa_65="AAAA"))
    with pytest.raises(op.Permanent, match="PQC signature without pubkey"):
        put(engine, "moderation", pqc)

    for text, needle in [
        (json.dumps(good) + " x", "ModerationEvent decode: "),
        ('{"moderation_id": "a", "moderation_id": "b"}', "duplicate field `moderation_id`"),
        (json.dumps({k: v for k, v in good.items() if k not in ("accuser_id", "payload")}),
         "missing field `accuser_id`"),
    ]:
        with pytest.raises(ValueError) as e:
            engine.diruvazez_put_moderation_event(text)
        assert str(e.value).startswith("ModerationEvent decode: ") and needle in str(e.value)

    with pytest.raises(TypeError, match="event_json"):
        engine.diruvazez_put_moderation_event(good)
    with pytest.raises(TypeError, match="att_json"):
        engine.diruvazez_put_slashing_attestation()
    assert raw.run("SELECT count(*) FROM {p}moderation_events")[0][0] == 1


def test_a_time_signed_in_another_spelling_is_refused_naming_it(engine, raw):
    """The accusation chain and promotions are signed over their time as the
    engine writes it: a record signed over another spelling of the instant is
    refused naming the member, and one signed in the engine's form is taken
    however its time is sent."""
    def respelt(record, member, sent):
        return signed(dict({k: v for k, v in record.items() if k != "signature"}, **{member: sent}))

    records = [("diruvazez_put_moderation_event", chain("moderation", MOD, "bob"), "filed_at"),
               ("diruvazez_put_promotion_attestation", promotion(RECON, "contribution", [SLASH]), "attested_at")]
    for method, record, member in records:
        for sent, engine_form in [("2026-03-04T05:06:07.500000Z", "2026-03-04T05:06:07.500Z"),
                                  ("2026-03-04T05:06:07.1234561Z", "2026-03-04T05:06:07.123456100Z"),
                                  ("2026-03-04T06:06:07+01:00", "2026-03-04T05:06:07Z")]:
            with pytest.raises(op.Permanent) as e:
                getattr(engine, method)(json.dumps(respelt(record, member, sent)))
            assert e.value.args[0] == (
                f'invalid argument: {member} must be signed as the engine writes it, {engine_form} (UTC, "Z", no '
                f"fraction or the fewest of 3, 6 or 9 digits that hold it), got {sent}")
    assert raw.run("SELECT count(*) FROM {p}moderation_events")[0][0] == 0
    as_sent = dict(respelt(records[0][1], "filed_at", "2026-03-04T05:06:07.500Z"), filed_at="2026-03-04T05:06:07.5Z")
    assert engine.diruvazez_put_moderation_event(json.dumps(as_sent)) is None


def test_promotion(engine, raw, dsn):
    ids = [MOD, SLASH, REQ]
    for i in ids:
        put(engine, "moderation", chain("moderation", i, "bob"))
    table = "diruvazez.moderation_events" if dsn.startswith("postgres") else "diruvazez_moderation_events"

    with pytest.raises(op.Permanent) as e:
        engine.diruvazez_put_promotion_attestation(json.dumps(
            promotion("a0000000-0000-4000-8000-000000000001", "moderation_event", ids[:2] + [RECON])))
    assert str(e.value) == (f"invalid argument: target_ids contains rows not present in {table}: "
                            "named 3 targets, UPDATE affected 2")
    assert raw.run("SELECT count(*) FROM {p}promotion_attestations")[0][0] == 0

    att = promotion("a0000000-0000-4000-8000-000000000002", "moderation_event", [i.upper() for i in ids])
    assert engine.diruvazez_put_promotion_attestation(json.dumps(att)) is None
    rows = raw.run("SELECT is_canonical, canonicalized_at FROM {p}moderation_events")
    assert all(bool(r[0]) for r in rows) and len({r[1] for r in rows}) == 1

    with pytest.raises(op.Conflict, match=r"^conflict: put_promotion_attestation: "):
        engine.diruvazez_put_promotion_attestation(json.dumps(att))

    with pytest.raises(op.Permanent, match=r"^invalid argument: target_ids must not be empty$"):
        engine.diruvazez_put_promotion_attestation(json.dumps(
            dict(promotion("a0000000-0000-4000-8000-000000000003", "vote", []), signature={
                "ed25519": "", "signed_at": "2026-03-05T00:00:00Z"})))

    for text, needle in [("{}", "missing field `attestation_id`"),
                         (json.dumps(dict(att, target_kind="Vote")), "Vote")]:
        with pytest.raises(ValueError) as e:
            engine.diruvazez_put_promotion_attestation(text)
        assert str(e.value).startswith("PromotionAttestation decode: ") and needle in str(e.value)
