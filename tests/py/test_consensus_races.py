"""Consensus writes racing on one id, on both backends: more callers than the
PostgreSQL pool has connections, from two engines at once. Exactly one cast
of a vote id wins; a promotion attestation that loses on its id leaves its
own targets pending."""
import json
import os
import threading
import uuid

import pytest

import orvan_persist as op
from rawdb import RawDb
from test_consensus_moderation import chain, promotion, put
from test_consensus_votes import vote

# More callers per engine than its PostgreSQL pool holds (two per CPU).
CALLERS = 2 * (2 * (os.cpu_count() or 1) + 2)
ROUNDS = 6


def race(calls):
    """Runs the calls at once (released together by a barrier); returns each
    one's result or exception, in order."""
    barrier = threading.Barrier(len(calls))
    out = [None] * len(calls)

    def run(i, fn):
        barrier.wait()
        try:
            out[i] = fn()
        except Exception as exc:  # noqa: BLE001 - the outcome is what is checked
            out[i] = exc

    threads = [threading.Thread(target=run, args=(i, fn)) for i, fn in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


@pytest.fixture
def engines(dsn):
    return [op.Engine(dsn, "k", pqc_sweep_on_init=False) for _ in range(2)]


@pytest.fixture
def raw(dsn, engines):
    db = RawDb(dsn)
    db.prefix = "diruvazez." if db.pg else "diruvazez_"
    return db


def test_casts_of_one_vote_id_store_exactly_one_row(engines, raw):
    vote_id = str(uuid.uuid4())
    # The same id in each spelling, each envelope validly signed: only the
    # one text the stores keep is taken (a vote is listed back as signed),
    # the others are refused whatever the race.
    spellings = [vote_id, vote_id.upper(), "{" + vote_id + "}", vote_id.replace("-", "")]
    calls = []
    for i in range(CALLERS):
        text = json.dumps(vote(vote_id=spellings[i % len(spellings)], score=i))
        calls.append(lambda e=engines[i % 2], t=text: e.diruvazez_cast_vote(t))
    results = race(calls)
    winners = [r for r in results if r is None]
    assert len(winners) == 1, results
    for i, r in enumerate(results):
        if i % len(spellings):
            assert isinstance(r, op.Permanent) and str(r).startswith("invalid argument: vote_id must be lower-case "
                                                                     "hyphenated UUID text"), repr(r)
        elif r is not None:
            assert isinstance(r, op.Conflict) and str(r).startswith("conflict: cast_vote: "), repr(r)
    assert raw.run("SELECT count(*) FROM {p}votes")[0][0] == 1


def test_conflicting_attestation_id_leaves_its_targets_pending(engines, raw):
    engine = engines[0]
    for r in range(ROUNDS):
        att_id = f"a0000000-0000-4000-8000-{r:012d}"
        groups = [[f"{r:02d}{g}{k}1111-2222-4333-8444-555555555555" for k in range(3)] for g in range(2)]
        for ids in groups:
            for i in ids:
                put(engine, "moderation", chain("moderation", i, "bob"))
        texts = [json.dumps(promotion(att_id, "moderation_event", ids)) for ids in groups]
        results = race([lambda e=engines[g], t=texts[g]: e.diruvazez_put_promotion_attestation(t) for g in range(2)])
        assert results.count(None) == 1, results
        loser = results.index(None) ^ 1
        assert isinstance(results[loser], op.Conflict), repr(results[loser])
        assert str(results[loser]).startswith("conflict: put_promotion_attestation: ")
        for g, ids in enumerate(groups):
            flags = raw.run("SELECT is_canonical, canonicalized_at FROM {p}moderation_events WHERE moderation_id IN "
                            f"({','.join('?' * len(ids))})", tuple(ids))
            assert len(flags) == 3
            if g == loser:
                assert all(not f and at is None for f, at in flags), (r, g, flags)
            else:
                assert all(bool(f) and at is not None for f, at in flags), (r, g, flags)
        stored = raw.run("SELECT count(*) FROM {p}promotion_attestations WHERE attestation_id = ?", (att_id,))
        assert stored[0][0] == 1


def test_promotions_over_the_same_votes_all_succeed(engines, raw):
    # Eight attestations over one set of six votes, each naming them in its own
    # order, stored at once from two engines: the database serialises them and
    # every one succeeds, each later one promoting the rows again.
    rounds = 20
    for r in range(rounds):
        vote_ids = [str(uuid.uuid4()) for _ in range(6)]
        for v in vote_ids:
            engines[0].diruvazez_cast_vote(json.dumps(vote(vote_id=v)))
        att_ids = [str(uuid.uuid4()) for _ in range(8)]
        texts = [json.dumps(promotion(a, "vote", vote_ids[i % 6:] + vote_ids[:i % 6] if i % 2 else
                                      list(reversed(vote_ids[i % 6:] + vote_ids[:i % 6]))))
                 for i, a in enumerate(att_ids)]
        results = race([lambda e=engines[i % 2], t=t: e.diruvazez_put_promotion_attestation(t)
                        for i, t in enumerate(texts)])
        assert results == [None] * 8, (r, results)
        marks = ",".join("?" * 6)
        rows = raw.run(f"SELECT is_canonical, canonicalized_at FROM {{p}}votes WHERE vote_id IN ({marks})",
                       tuple(vote_ids))
        assert len(rows) == 6 and all(bool(f) and at is not None for f, at in rows), (r, rows)
        stored = raw.run(f"SELECT attestation_id FROM {{p}}promotion_attestations WHERE attestation_id IN "
                         f"({','.join('?' * 8)})", tuple(att_ids))
        assert sorted(str(a) for (a,) in stored) == sorted(att_ids)
