"""Consensus ledgers, vote weight, routing and vote listing through the Engine methods."""
import decimal
import json

import pytest

import orvan_persist as o
from rawdb import RawDb

C1 = "6f1c1a52-3b0e-4c53-9c55-2a4f6d0e7a01"
C2 = "6f1c1a52-3b0e-4c53-9c55-2a4f6d0e7a02"


@pytest.fixture
def engine(dsn):
    return o.Engine(dsn, "consensus-ledger-key", pqc_sweep_on_init=False)


@pytest.fixture
def db(engine, dsn):
    raw = RawDb(dsn)
    raw.prefix = "diruvazez." if raw.pg else "diruvazez_"
    for cid in (C1, C2):
        now = "NOW()" if raw.pg else "'2026-03-01T12:00:00.000000Z'"
        raw.run("INSERT INTO {p}contributions (contribution_id, contribution_type, domain, language, subject_kind,"
                " author_id, payload, submitted_at, signature, signing_key_id, persist_row_hash)"
                f" VALUES (?, 'proposal', 'd', 'en', 'k', 'a', '{{}}', {now}, 's', 'k', 'h')", (cid,))
    return raw


def credits(balance, source=C1, subject="s", contributor="c"):
    return json.dumps({"contributor_id": contributor, "domain": "d", "language": "en", "subject": subject,
                       "new_balance": balance, "source_contribution": source})


def expertise(value, active, source=C1, contributor="c", language="en"):
    return json.dumps({"contributor_id": contributor, "domain": "d", "language": language,
                       "new_expertise": value, "new_active_tier": active, "source_contribution": source})


def test_credits_ledger_round_trip(engine, db):
    assert engine.diruvazez_get_credits_ledger("c", "d", "en", "s") is None
    assert engine.diruvazez_update_credits_ledger(json.dumps(
        {**json.loads(credits(5)), "extra": 1})) is None
    engine.diruvazez_update_credits_ledger(json.dumps(["c", "d", "en", "s", 3, C2.upper()]))
    entry = json.loads(engine.diruvazez_get_credits_ledger("c", "d", "en", "s"))
    assert list(entry) == ["contributor_id", "domain", "language", "subject", "balance",
                           "last_update_contribution", "last_updated_at", "created_at"]
    assert entry["balance"] == 3.0 and entry["last_update_contribution"] == C2
    assert '"balance":3.0,' in engine.diruvazez_get_credits_ledger("c", "d", "en", "s")
    assert engine.diruvazez_get_credits_ledger("c", "d", "en", "S") is None


@pytest.mark.parametrize("text, fragment", [
    ("{}", "missing field `contributor_id`"),
    (json.dumps(["c", "d", "en", "s", C1, 5]), "invalid type"),
    (credits("5"), "invalid type"),
    (json.dumps({k: v for k, v in json.loads(credits(1)).items() if k != "source_contribution"}),
     "missing field `source_contribution`"),
    (credits(1) + " x", ""),
])
def test_credits_update_decode_errors(engine, text, fragment):
    with pytest.raises(ValueError, match=r"^CreditsUpdate decode: ") as info:
        engine.diruvazez_update_credits_ledger(text)
    assert fragment in str(info.value)


def test_ledger_store_errors(engine, db):
    with pytest.raises(o.Permanent, match=r"^invalid argument: id parse: .*\(id=01ARZ3NDEKTSV4RRFFQ69G5FAV\) — expected UUID$"):
        engine.diruvazez_update_credits_ledger(credits(1, source="01ARZ3NDEKTSV4RRFFQ69G5FAV"))
    missing = "00000000-0000-4000-8000-000000000000"
    if db.pg:
        with pytest.raises(o.Permanent, match=r"^invalid argument: update_credits_ledger FK: "):
            engine.diruvazez_update_credits_ledger(credits(1, source=missing))
        with pytest.raises(o.Permanent, match=r"^invalid argument: update_expertise_ledger FK: "):
            engine.diruvazez_update_expertise_ledger(expertise(0.5, True, source=missing))
    else:
        with pytest.raises(o.Conflict, match=r"^conflict: update_credits_ledger: FOREIGN KEY constraint failed$"):
            engine.diruvazez_update_credits_ledger(credits(1, source=missing))
        with pytest.raises(o.Conflict, match=r"^conflict: update_expertise_ledger: "):
            engine.diruvazez_update_expertise_ledger(expertise(0.5, True, source=missing))
    with pytest.raises(o.Permanent, match=r"^invalid argument: new_expertise must be in \[0, 1\] \(got 1\.5\)$"):
        engine.diruvazez_update_expertise_ledger(expertise(1.5, True, source="abc"))
    assert engine.diruvazez_get_credits_ledger("c", "d", "en", "s") is None
    assert engine.diruvazez_get_expertise_ledger("c", "d", "en") is None


def _plain(value):
    """Shortest round-trip digits (repr) written out without exponent and
    without fraction when whole."""
    return format(decimal.Decimal(repr(value)).normalize(), "f")


@pytest.mark.parametrize("value", [1.5, 2.0, -2.5, 1.0000000000000002, -1e-07, 1e23, 1e300, 1.7976931348623157e308,
                                   -5e-324, 123456789.125])
def test_an_expertise_out_of_range_is_shown_in_plain_shortest_decimal(engine, db, value):
    with pytest.raises(o.Permanent) as ei:
        engine.diruvazez_update_expertise_ledger(expertise(value, True))
    assert ei.value.args == (f"invalid argument: new_expertise must be in [0, 1] (got {_plain(value)})",)
    assert engine.diruvazez_get_expertise_ledger("c", "d", "en") is None


def test_expertise_ledger_and_routing(engine, db):
    engine.diruvazez_update_expertise_ledger(expertise(1, True, contributor="a"))
    entry = json.loads(engine.diruvazez_get_expertise_ledger("a", "d", "en"))
    assert list(entry) == ["contributor_id", "domain", "language", "expertise", "is_active",
                           "last_updated_at", "last_update_contribution", "created_at"]
    assert entry["expertise"] == 1.0 and entry["is_active"] is True
    assert entry["created_at"] == entry["last_updated_at"]
    engine.diruvazez_update_expertise_ledger(expertise(0.9, True, contributor="a"))
    engine.diruvazez_update_expertise_ledger(expertise(0.5, True, contributor="b"))
    engine.diruvazez_update_expertise_ledger(expertise(0.7, False, contributor="x"))
    engine.diruvazez_update_expertise_ledger(expertise(0, True, contributor="z"))
    assert engine.diruvazez_routable_contributors("d", "en") == \
        '[{"contributor_id":"a","expertise":0.9},{"contributor_id":"b","expertise":0.5}]'
    assert engine.diruvazez_routable_contributors("d", "fr") == "[]"
    for bad in ("{}", expertise(0.5, 1), json.dumps(["c", "d", "en", True, 0.5, C1])):
        with pytest.raises(ValueError, match=r"^ExpertiseUpdate decode: "):
            engine.diruvazez_update_expertise_ledger(bad)


def test_vote_weight(engine, db):
    assert engine.diruvazez_read_vote_weight("c", "d", "en", "s") is None
    engine.diruvazez_update_credits_ledger(credits(10))
    assert engine.diruvazez_read_vote_weight("c", "d", "en", "s") == (
        '{"contributor_id":"c","domain":"d","language":"en","subject":"s","credits":10.0,'
        '"expertise_multiplier":1.0,"active_tier_multiplier":0.5,"weight":5.0}')
    engine.diruvazez_update_expertise_ledger(expertise(1, True))
    assert json.loads(engine.diruvazez_read_vote_weight("c", "d", "en", "s"))["weight"] == 75.0
    with pytest.raises(TypeError, match=r"argument 'subject'"):
        engine.diruvazez_read_vote_weight("c", "d", "en", 1)


def vid(n):
    return f"00000000-0000-4000-8000-{n:012d}"


def add_vote(db, n, cast_at, payload, voter="alice", contribution=None, canonical=False):
    flag = canonical if db.pg else int(canonical)
    db.run("INSERT INTO {p}votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature,"
           " signing_key_id, persist_row_hash, is_canonical) VALUES (?, ?, ?, 'd', 'en', ?, ?, 'sig', 'k', 'h', ?)",
           (vid(n), contribution, voter, payload, cast_at, flag))


def test_list_votes_pages_and_filters(engine, db):
    add_vote(db, 1, "2025-03-01T10:00:00.000000Z", '{"score":1e2,"rationale":"ok"}', contribution=C1, canonical=True)
    add_vote(db, 2, "2025-03-01T10:00:00.250000Z", '{"rationale":3}', voter="bob")
    add_vote(db, 3, "2025-03-01T10:00:00.250000Z", '{"score":1.50}')

    page = json.loads(engine.diruvazez_list_votes("{}", None, 50))
    assert [v["vote_id"] for v in page["items"]] == [vid(3), vid(2), vid(1)]
    assert page["next_cursor"] is None
    first = page["items"][2]
    assert first["cell"] == {"domain": "d", "language": "en", "subject": None}
    assert first["signature"] == {"ed25519": "sig", "ml_dsa_65": None, "signed_at": "2025-03-01T10:00:00Z"}
    assert first["rationale"] == "ok" and page["items"][1]["rationale"] is None
    text = engine.diruvazez_list_votes("{}", None, 50)
    assert ('"score":100,' if db.pg else '"score":1e2,') in text and '"score":1.50,' in text

    walked, cursor = [], None
    while True:
        page = json.loads(engine.diruvazez_list_votes("{}", cursor, 2))
        walked += [v["vote_id"] for v in page["items"]]
        if page["next_cursor"] is None:
            break
        cursor = json.dumps(page["next_cursor"])
    assert walked == [vid(3), vid(2), vid(1)]

    by_array = json.loads(engine.diruvazez_list_votes(json.dumps([C1.replace("-", "").upper(), None, None, None, True]),
                                                      None, 10))
    assert [v["vote_id"] for v in by_array["items"]] == [vid(1)]
    assert json.loads(engine.diruvazez_list_votes('{"voter":"x","is_canonical":false}', None, 10))["items"][0][
        "vote_id"] == vid(3)


@pytest.mark.parametrize("args, exc, pattern", [
    (("null", None, 10), ValueError, r"^VotesFilter decode: "),
    (("[]", None, 10), ValueError, r"^VotesFilter decode: "),
    (('{"voter_id":"a","voter_id":"b"}', None, 10), ValueError, r"duplicate field `voter_id`"),
    (('{"is_canonical":"true"}', None, 10), ValueError, r"^VotesFilter decode: "),
    (("{}", '{"version":"v1"}', 10), ValueError, r"^ListCursor decode: "),
    (("{}", '{"version":"v1","last_ts":"yesterday","last_id":"x"}', 10), ValueError, r"^ListCursor decode: "),
    (("{}", '{"version":"v2","last_ts":"2025-01-01T00:00:00Z","last_id":"x"}', 10), o.Permanent,
     r"^invalid argument: ListCursor version v2 unsupported$"),
    (('{"contribution_id":"abc"}', None, 10), o.Permanent, r"^invalid argument: id parse: "),
    (("{}", None, 0), o.Permanent, r"^invalid argument: limit must be in \[1, 10000\], got 0$"),
    (("{", None, 0), ValueError, r"^VotesFilter decode: "),
    ((None, None, 10), TypeError, r"argument 'filter_json'"),
    (("{}", None, 2.5), TypeError, r"argument 'limit'"),
    (("{}", None, 2 ** 63), OverflowError, None),
])
def test_list_votes_argument_errors(engine, args, exc, pattern):
    with pytest.raises(exc, match=pattern):
        engine.diruvazez_list_votes(*args)
