"""A signed or hashed record the engine accepts lists back in the form its
signature and row hash cover, on both backends: each listed record is
verified here with its signer's Ed25519 key or sha256 over the listed text.
A trace event's payload lists as its scrub signature covers it. A record
signed over a form the stores do not keep (another spelling of an
id, a time finer than a microsecond or spelt otherwise than the engine
writes it) is refused before anything is stored, naming the member; a vote's
cell subject, which the store does not keep, is put back by the peer that
verifies it; a directory key written again is judged by its bytes."""
import base64
import datetime
import json
import uuid

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

import orvan_persist as o
import test_consensus_votes as votes
import test_directory as directory
import test_ingest as ingest
from rawdb import RawDb
from test_json_numbers import canonical_bytes, consensus_signed, with_numbers


@pytest.fixture
def engine(dsn):
    return o.Engine(dsn, "k", pqc_sweep_on_init=False)


def witness_set(expertise):
    return {
        "witnesses": [{"witness_id": f"w{i}", "jurisdiction": "EU", "operator": "op", "software_stack": "s",
                       "cell_expertise": x,
                       "signature": {"ed25519": "AA==", "ml_dsa_65": None, "signed_at": "2026-01-01T00:00:00Z"}}
                      for i, x in enumerate(expertise)],
        "diversity_proof": {"jurisdictions": ["EU"], "operators_distinct": 1, "software_stacks_distinct": 1,
                            "cell_expertise_floor_met": False},
    }


def verify_listed(item, members):
    """The listed item's members (numbers as listed) verify under the signer."""
    form = {k: item[k] for k in members}
    votes.KEY.public_key().verify(base64.b64decode(item["signature"]["ed25519"]), canonical_bytes(form))


CONTRIBUTION = ("contribution_id", "contribution_type", "author_id", "subject", "payload", "witness_set",
                "submitted_at")
VOTE = ("vote_id", "voter_id", "contribution_id", "cell", "score", "rationale", "cast_at")


def test_listed_contributions_and_votes_verify_as_signed(engine):
    # round(-0.0001, 2) gives -0.0: the witness set is signed over "-0.0".
    sets = [[round(-0.0001, 2)], [0.0, -0.0, 0.25], [1e16, 5e-324]]
    for ws in sets:
        engine.diruvazez_put_contribution(json.dumps(votes.contribution(witness_set=witness_set(ws))))
    cid = str(uuid.uuid4())
    engine.diruvazez_put_contribution(json.dumps(votes.contribution("2026-02-01T00:00:00.123456Z", cid)))
    engine.diruvazez_cast_vote(consensus_signed(votes.vote(contribution_id=cid, score="@N"), "-0.0"))

    items = with_numbers(engine.diruvazez_list_contributions("{}", None, 10))["items"]
    assert len(items) == len(sets) + 1
    listed = sorted(w["cell_expertise"][3:] for i in items if i["witness_set"] for w in i["witness_set"]["witnesses"])
    assert listed == sorted(["-0.0", "0.0", "-0.0", "0.25", "1e+16", "5e-324"])
    for item in items:
        verify_listed(item, CONTRIBUTION)
    [vote] = with_numbers(engine.diruvazez_list_votes("{}", None, 10))["items"]
    assert vote["contribution_id"] == cid
    verify_listed(vote, VOTE)
    # A listed record is one the engine takes again as signed: only its id is taken.
    item = json.loads(engine.diruvazez_list_contributions("{}", None, 10))["items"][-1]
    with pytest.raises(o.Conflict, match=r"^conflict: put_contribution: "):
        engine.diruvazez_put_contribution(json.dumps(item))


UPPER = "A0000000-0000-4000-8000-00000000000B"
BRACED = "{a0000000-0000-4000-8000-00000000000b}"
BARE = "a000000000004000800000000000000b"
NANOS = "2026-02-01T00:00:00.123456789Z"


def _contribution(**members):
    return dict(votes.contribution(), **members)


def _vote(**members):
    return dict(votes.vote(), **members)


# method, record, refused member and its text as named in the refusal
REFUSED = [
    ("diruvazez_put_contribution", _contribution(contribution_id=UPPER), "contribution_id", UPPER),
    ("diruvazez_put_contribution", _contribution(contribution_id=BRACED), "contribution_id", BRACED),
    ("diruvazez_put_contribution", _contribution(contribution_id=BARE), "contribution_id", BARE),
    ("diruvazez_put_contribution", _contribution(submitted_at=NANOS), "submitted_at", NANOS),
    ("diruvazez_cast_vote", _vote(vote_id=UPPER), "vote_id", UPPER),
    ("diruvazez_cast_vote", _vote(contribution_id=BRACED), "contribution_id", BRACED),
    ("diruvazez_cast_vote", _vote(cast_at=NANOS), "cast_at", NANOS),
]


SPELLING = {UPPER: "upper", BRACED: "braced", BARE: "bare", NANOS: "nanoseconds"}

# Times signed over their text as sent, which the engine writes otherwise:
# (text as sent, the form the engine writes, finer than a microsecond)
TIME_SPELLINGS = [
    ("2026-02-01T00:00:00.1234561Z", "2026-02-01T00:00:00.123456100Z", True),
    ("2026-02-01T00:00:00.1234567891Z", "2026-02-01T00:00:00.123456789Z", True),
    ("2026-02-01T00:00:00.500000Z", "2026-02-01T00:00:00.500Z", False),   # isoformat() of half a second
    ("2026-02-01T00:00:00.000Z", "2026-02-01T00:00:00Z", False),
    ("2026-02-01T00:00:00.12Z", "2026-02-01T00:00:00.120Z", False),
    ("2026-02-01T01:00:00+01:00", "2026-02-01T00:00:00Z", False),
    ("2026-02-01t00:00:00z", "2026-02-01T00:00:00Z", False),
]
TIME_IDS = ["7-digits", "10-digits", "isoformat-500000", "000", "2-digits", "offset", "lower-case"]


def _refusal(member, sent, engine_form, finer, listed=True):
    if finer and listed:
        return f"invalid argument: {member} must be whole microseconds (it is stored so), got {sent}"
    return (f'invalid argument: {member} must be signed as the engine writes it, {engine_form} (UTC, "Z", no '
            f"fraction or the fewest of 3, 6 or 9 digits that hold it), got {sent}")


@pytest.mark.parametrize("sent, engine_form, finer", TIME_SPELLINGS, ids=TIME_IDS)
def test_a_time_signed_as_sent_in_another_spelling_is_refused_naming_the_member(engine, sent, engine_form, finer):
    """Whatever its digits, a contribution's or vote's time signed over a
    spelling the engine does not write is refused naming the member, not as
    a bad signature; nothing is stored. A signature over the engine's form of
    the same instant is taken, and the record lists in that form."""
    for method, record, member in [("diruvazez_put_contribution", _contribution(), "submitted_at"),
                                   ("diruvazez_cast_vote", _vote(), "cast_at")]:
        body = {k: v for k, v in record.items() if k != "signature"}
        with pytest.raises(o.Permanent) as info:
            getattr(engine, method)(json.dumps(votes.signed(dict(body, **{member: sent}))))
        assert info.value.args[0] == _refusal(member, sent, engine_form, finer)
        # Signed in the engine's form: an instant the store keeps is taken even
        # when sent spelled otherwise, and lists as signed.
        if not finer:
            as_sent = dict(votes.signed(dict(body, **{member: engine_form})), **{member: sent})
            getattr(engine, method)(json.dumps(as_sent))
    if finer:
        assert json.loads(engine.diruvazez_list_contributions("{}", None, 5))["items"] == []
        assert json.loads(engine.diruvazez_list_votes("{}", None, 5))["items"] == []
        return
    [c] = json.loads(engine.diruvazez_list_contributions("{}", None, 5))["items"]
    [v] = json.loads(engine.diruvazez_list_votes("{}", None, 5))["items"]
    assert (c["submitted_at"], v["cast_at"]) == (engine_form, engine_form)
    verify_listed(c, CONTRIBUTION)
    verify_listed(v, VOTE)


def test_a_bad_signature_over_a_time_spelt_otherwise_stays_a_bad_signature(engine):
    record = dict(votes.signed({k: v for k, v in _vote().items() if k != "signature"}),
                  cast_at="2026-02-01T00:00:00.500000Z")
    with pytest.raises(o.Permanent, match=r"^signature: crypto: ed25519 signature mismatch"):
        engine.diruvazez_cast_vote(json.dumps(record))
    # A witness's time is signed inside the witness set as the engine writes
    # it: signed otherwise, the contribution's signature does not verify.
    ws = witness_set([0.5])
    ws["witnesses"][0]["signature"]["signed_at"] = "2026-01-01T00:00:00.500000Z"
    with pytest.raises(o.Permanent, match=r"^signature: crypto: ed25519 signature mismatch"):
        engine.diruvazez_put_contribution(json.dumps(votes.contribution(witness_set=ws)))


def engine_time(dt):
    """The text the engine writes for an aware datetime, as the guide gives it
    to signers: UTC, "Z", no fraction, or 3 digits for whole milliseconds,
    else 6."""
    dt = dt.astimezone(datetime.timezone.utc)
    text, us = dt.strftime("%Y-%m-%dT%H:%M:%S"), dt.microsecond
    if us == 0:
        return text + "Z"
    return f"{text}.{us // 1000:03d}Z" if us % 1000 == 0 else f"{text}.{us:06d}Z"


def test_times_signed_as_the_guide_writes_them_list_as_signed(engine):
    plus2 = datetime.timezone(datetime.timedelta(hours=2))
    moments = [datetime.datetime(2026, 2, 1, 2, 0, 0, us, tzinfo=plus2) for us in (0, 500000, 123000, 1, 123456)]
    for n, dt in enumerate(moments):
        assert engine_time(dt) != dt.isoformat()
        cid = str(uuid.UUID(int=n + 1))
        engine.diruvazez_put_contribution(json.dumps(votes.contribution(engine_time(dt), cid)))
    items = json.loads(engine.diruvazez_list_contributions("{}", None, 10))["items"]
    assert sorted(i["submitted_at"] for i in items) == sorted(engine_time(dt) for dt in moments)
    for item in items:
        verify_listed(item, CONTRIBUTION)


@pytest.mark.parametrize("method, record, member, text", REFUSED,
                         ids=[f"{r[0][10:]}-{r[2]}-{SPELLING[r[3]]}" for r in REFUSED])
def test_a_record_signed_over_a_form_not_kept_is_refused_naming_the_member(engine, method, record, member, text):
    record = {k: v for k, v in record.items() if k != "signature"}
    with pytest.raises(o.Permanent) as info:
        getattr(engine, method)(json.dumps(votes.signed(record)))
    why = ("must be whole microseconds (it is stored so), got " if member.endswith("_at")
           else "must be lower-case hyphenated UUID text, got ")
    assert info.value.args[0] == f"invalid argument: {member} {why}{text}"
    assert json.loads(engine.diruvazez_list_contributions("{}", None, 5))["items"] == []
    assert json.loads(engine.diruvazez_list_votes("{}", None, 5))["items"] == []


def test_a_vote_on_a_cell_with_a_subject_verifies_with_its_subject_put_back(engine):
    """The votes table keeps no cell subject: a vote signed over a cell with
    a subject lists with subject null, which its signature does not cover; a
    peer that knows the subject puts it back and the vote verifies, and is
    taken again as signed. A vote signed with no subject lists as signed."""
    with_subject = votes.signed(dict({k: v for k, v in _vote().items() if k != "signature"},
                                     cell={"domain": "medicine", "language": "en", "subject": "dosage"}))
    without = _vote()
    for v in (with_subject, without):
        engine.diruvazez_cast_vote(json.dumps(v))
    listed = {i["vote_id"]: i for i in json.loads(engine.diruvazez_list_votes("{}", None, 10))["items"]}
    verify_listed(listed[without["vote_id"]], VOTE)
    item = listed[with_subject["vote_id"]]
    assert item["cell"] == {"domain": "medicine", "language": "en", "subject": None}
    with pytest.raises(InvalidSignature):
        verify_listed(item, VOTE)
    item["cell"]["subject"] = "dosage"
    verify_listed(item, VOTE)
    with pytest.raises(o.Conflict, match=r"^conflict: cast_vote: "):
        engine.diruvazez_cast_vote(json.dumps(item))


def test_attestation_weights_list_with_their_row_hash(dsn):
    e = directory.engine(dsn)
    e.put_public_key(directory.key_record("k"))
    weights = [round(-0.0001, 2), 0.0, 0.25, 1e-7, 1e300]
    for i, w in enumerate(weights, start=1):
        e.put_attestation(directory.attestation(directory.uid(i), "k", "k", weight=w))
    rows = with_numbers(e.list_attestations_for("k"))
    assert len(rows) == len(weights)
    for row in rows:
        body = {k: v for k, v in row.items() if k != "persist_row_hash"}
        assert row["persist_row_hash"] == directory.hashlib.sha256(canonical_bytes(body)).hexdigest()
    assert sorted(float(r["weight"][3:]) for r in rows) == sorted(weights)
    assert not any(r["weight"][3:].startswith("-") for r in rows)


def test_a_key_written_again_is_judged_by_its_bytes(dsn):
    e = directory.engine(dsn)
    for n, (stored, again) in enumerate([("100000", "1e5"), ("0.0", "-0.0"), ("-0.0", "0.0"), ("1e5", "1E5")]):
        key_id = f"k{n}"
        text = directory.key_record(key_id).replace('"n": 1.5', '"n": @N')
        assert e.put_public_key(text.replace("@N", stored)) is None
        assert e.put_public_key(text.replace("@N", stored)) is None  # the same bytes: identical
        with pytest.raises(ValueError) as info:
            e.put_public_key(text.replace("@N", again))
        assert info.value.args == ("federation_conflict",)
        row = with_numbers(e.lookup_public_key(key_id))
        assert row["registration_envelope"]["n"][3:] == stored
        assert row["persist_row_hash"] == directory.hashlib.sha256(
            canonical_bytes({k: v for k, v in row.items() if k != "persist_row_hash"})).hexdigest()

    raw = RawDb(dsn)
    if raw.pg:
        # A key row an earlier build wrote holds no envelope text, and its row
        # hash may cover the envelope as jsonb gives it back: it stays
        # identical to a record that jsonb reads as the same.
        raw.run("UPDATE {p}federation_keys SET registration_envelope_text = NULL WHERE key_id = 'k0'")
        text = directory.key_record("k0").replace('"n": 1.5', '"n": 1e5')
        assert e.put_public_key(text) is None


def test_a_listed_trace_event_verifies_under_its_scrub_signature(dsn):
    agent = ingest.Agent("agent-key")
    e = ingest.open_engine(dsn, None, agent)
    trace = agent.trace("t-1", "2.7.0", [{"attempt_index": 0, "n": "@N", "z": ["@Z", 0.5]}])
    del trace["signature"]
    numbers = {b'"@N"': b"1e5", b'"@Z"': b"-0.0"}

    def spelled(data):
        for mark, literal in numbers.items():
            data = data.replace(mark, literal)
        return data

    trace["signature"] = ingest.b64(agent.sk.sign(spelled(ingest.canonical(ingest.signed_form(trace)))))
    e.receive_and_persist(spelled(ingest.batch([trace])))
    [event] = e.fetch_trace_events_page()
    listed = canonical_bytes(with_numbers(event["payload"]))
    assert listed == b'{"attempt_index":0,"n":1e5,"z":[-0.0,0.5]}'
    [(scrub_signature,)] = RawDb(dsn).run("SELECT scrub_signature FROM {p}trace_events")
    deploy = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(e.public_key_b64()))
    deploy.verify(base64.b64decode(scrub_signature), listed, ec.ECDSA(hashes.SHA256()))
    if dsn.startswith("postgres"):
        [component] = with_numbers(e.get_trace_detail("t-1"))["components"]
        assert canonical_bytes(component["payload"]) == listed
