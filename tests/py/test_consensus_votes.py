"""Consensus votes and contributions: signed casting, submission and keyset listing."""
import base64
import json
import uuid

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import orvan_persist as o


@pytest.fixture
def engine(dsn):
    return o.Engine(dsn, "consensus-test-key", pqc_sweep_on_init=False)


KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
PUB = base64.b64encode(KEY.public_key().public_bytes_raw()).decode()


def signed(record):
    """Signs the record's members (all but `signature`) in canonical form."""
    form = {k: v for k, v in record.items() if k != "signature"}
    data = json.dumps(form, sort_keys=True, ensure_ascii=True, separators=(",", ":")).encode()
    sig = base64.b64encode(KEY.sign(data)).decode()
    return dict(record, signature={"ed25519": sig, "ml_dsa_65": None, "signed_at": "2026-01-01T00:00:00Z"})


def vote(contribution_id=None, vote_id=None, score=1):
    return signed({
        "vote_id": vote_id or str(uuid.uuid4()),
        "voter_id": PUB,
        "contribution_id": contribution_id,
        "cell": {"domain": "medicine", "language": "en", "subject": None},
        "score": score,
        "rationale": "sound",
        "cast_at": "2026-01-02T03:04:05Z",
    })


def contribution(submitted_at="2026-02-01T00:00:00Z", cid=None, witness_set=None, subject_kind="guideline"):
    return signed({
        "contribution_id": cid or str(uuid.uuid4()),
        "contribution_type": "proposal",
        "author_id": PUB,
        "subject": {"domain": "medicine", "language": "en", "subject": subject_kind},
        "payload": {"z": [1, 2], "a": "text"},
        "witness_set": witness_set,
        "submitted_at": submitted_at,
    })


def test_cast_vote_stores_once_and_checks_references(engine, dsn):
    v = vote()
    assert engine.diruvazez_cast_vote(json.dumps(v)) is None
    with pytest.raises(o.Conflict, match=r"^conflict: cast_vote: "):
        engine.diruvazez_cast_vote(json.dumps(v))

    missing = vote(contribution_id=str(uuid.uuid4()))
    expected = o.Permanent if dsn.startswith("postgres") else o.Conflict
    with pytest.raises(expected) as info:
        engine.diruvazez_cast_vote(json.dumps(missing))
    assert "cast_vote" in str(info.value)

    c = contribution()
    engine.diruvazez_put_contribution(json.dumps(c))
    assert engine.diruvazez_cast_vote(json.dumps(vote(contribution_id=c["contribution_id"]))) is None


def test_cast_vote_rejections(engine):
    with pytest.raises(ValueError, match=r"^VoteEnvelope decode: missing field `voter_id`"):
        engine.diruvazez_cast_vote(json.dumps({"vote_id": "x"}))
    tampered = dict(vote(), score=2)
    with pytest.raises(o.Permanent, match=r"^signature: crypto: ed25519 signature mismatch$"):
        engine.diruvazez_cast_vote(json.dumps(tampered))
    bad_id = vote(vote_id="01ARZ3NDEKTSV4RRFFQ69G5FAV")
    with pytest.raises(o.Permanent, match=r"^invalid argument: id parse: .*\(id=01ARZ3NDEKTSV4RRFFQ69G5FAV\) — expected UUID$"):
        engine.diruvazez_cast_vote(json.dumps(bad_id))
    with pytest.raises(TypeError):
        engine.diruvazez_cast_vote(b"{}")


def test_put_contribution_rejections(engine):
    with pytest.raises(ValueError, match=r"^ContributionEnvelope decode: .*unknown variant"):
        engine.diruvazez_put_contribution(json.dumps(dict(contribution(), contribution_type="vote")))
    with pytest.raises(o.Permanent, match=r"^invalid argument: subject.subject \(subject_kind\) required for contributions$"):
        engine.diruvazez_put_contribution(json.dumps(contribution(subject_kind=None)))
    c = contribution()
    engine.diruvazez_put_contribution(json.dumps(c))
    with pytest.raises(o.Conflict, match=r"^conflict: put_contribution: "):
        engine.diruvazez_put_contribution(json.dumps(c))


def test_list_contributions_pages_newest_first(engine):
    witness = {
        "witnesses": [{"witness_id": "w1", "jurisdiction": "EU", "operator": "op", "software_stack": "s",
                       "cell_expertise": 1.0,
                       "signature": {"ed25519": "AA==", "ml_dsa_65": None, "signed_at": "2026-01-01T00:00:00Z"}}],
        "diversity_proof": {"jurisdictions": ["EU"], "operators_distinct": 1, "software_stacks_distinct": 1,
                            "cell_expertise_floor_met": True},
    }
    same_ts = "2026-02-01T00:00:00.500Z"
    ids = sorted([str(uuid.uuid4()), str(uuid.uuid4())], reverse=True)
    # The engine verifies over the UTC form of the timestamp, whatever offset was sent.
    older = dict(contribution("2025-12-31T22:00:00Z"), submitted_at="2026-01-01T00:00:00+02:00")
    stored = [contribution(same_ts, ids[0], witness_set=witness), contribution(same_ts, ids[1]), older]
    for c in stored:
        engine.diruvazez_put_contribution(json.dumps(c))

    seen, cursor = [], None
    while True:
        page = json.loads(engine.diruvazez_list_contributions("{}", cursor, 1))
        seen += page["items"]
        if page["next_cursor"] is None:
            assert page["items"] == []
            break
        cursor = json.dumps(page["next_cursor"])
    assert [i["contribution_id"] for i in seen] == ids + [stored[2]["contribution_id"]]
    first = seen[0]
    assert first["witness_set"] == witness
    assert first["signature"] == {"ed25519": stored[0]["signature"]["ed25519"], "ml_dsa_65": None,
                                  "signed_at": "2026-02-01T00:00:00.500Z"}
    assert first["payload"] == {"a": "text", "z": [1, 2]}
    assert seen[1]["witness_set"] is None
    assert seen[2]["submitted_at"] == "2025-12-31T22:00:00Z"

    filtered = json.loads(engine.diruvazez_list_contributions(
        json.dumps({"subject_kind": "guideline", "is_canonical": False, "author_id": "nobody"}), None, 10))
    assert filtered == {"items": [], "next_cursor": None}


def test_list_contributions_argument_errors(engine):
    with pytest.raises(o.Permanent, match=r"^invalid argument: limit must be in \[1, 10000\], got 0$"):
        engine.diruvazez_list_contributions("{}", json.dumps({"version": "v2", "last_ts": "2026-01-01T00:00:00Z",
                                                              "last_id": "x"}), 0)
    with pytest.raises(o.Permanent, match=r"^invalid argument: ListCursor version v2 unsupported \(expected v1\)$"):
        engine.diruvazez_list_contributions("{}", json.dumps({"version": "v2", "last_ts": "2026-01-01T00:00:00Z",
                                                              "last_id": "x"}), 5)
    with pytest.raises(ValueError, match=r"^ListCursor decode: "):
        engine.diruvazez_list_contributions("{}", "null", 5)
    with pytest.raises(ValueError, match=r"^ContributionsFilter decode: "):
        engine.diruvazez_list_contributions("[null]", None, 5)
    with pytest.raises(ValueError, match=r"^ContributionsFilter decode: "):
        engine.diruvazez_list_contributions(json.dumps({"contribution_type": "vote"}), None, 5)
