#!/usr/bin/env python3
"""Writes signed_vectors.json: consensus records signed here, from their
signed form built by hand with Python's json and cryptography, for the C++
verification tests.

Each case: the record type, the JSON text a caller sends, the canonical bytes
the signer signed, and the outcome verification must give ("ok" or the
error's display text). Numbers keep the text they are sent with (Raw), so
0.50 stays 0.50 in a payload while a witness's cell_expertise is signed in
its stored form (1 -> 1.0, 0.50 -> 0.5). Run from anywhere; the file is
written beside this script. Deterministic.
"""
import base64
import datetime
import json
import os
import re

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(40, 72)))
SIGNER = base64.b64encode(KEY.public_key().public_bytes_raw()).decode()
MISMATCH = "signature: crypto: ed25519 signature mismatch"


class Raw:
    """A JSON number written with exactly this text."""

    def __init__(self, text):
        self.text = text


def canonical(v):
    """Sorted members, no white space, characters outside printable ASCII
    escaped as lower-case \\uXXXX (Python's ensure_ascii, plus DEL)."""
    if isinstance(v, Raw):
        return v.text
    if isinstance(v, dict):
        return "{" + ",".join(canonical(k) + ":" + canonical(v[k]) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=True).replace("\x7f", "\\u007f")
    return json.dumps(v)


def sent(v):
    """The text a caller sends: members in the given order, raw UTF-8."""
    if isinstance(v, Raw):
        return v.text
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + sent(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ",".join(sent(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False)


def utc_text(text):
    """The JSON timestamp form: UTC, "Z", no fraction when zero, else 3, 6 or 9 digits."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)", text)
    base = datetime.datetime.fromisoformat(m.group(1) + m.group(3).replace("Z", "+00:00"))
    ns = int((m.group(2) or "").ljust(9, "0"))
    out = base.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if ns:
        digits = 3 if ns % 1_000_000 == 0 else 6 if ns % 1000 == 0 else 9
        out += "." + str(ns).rjust(9, "0")[:digits]
    return out + "Z"


def sign(form):
    data = canonical(form).encode()
    return base64.b64encode(KEY.sign(data)).decode(), data.decode()


def case(name, rtype, record, form, expect="ok", signed_form=None):
    """record: what is sent (without signature); form: the signed form the
    engine must build; signed_form: what the signer actually signed, when it
    differs (a faulty signer)."""
    sig, data = sign(signed_form if signed_form is not None else form)
    body = dict(record, signature={"ed25519": sig, "ml_dsa_65": None, "signed_at": "2026-03-04T05:06:07.5+01:00"})
    out = {"name": name, "type": rtype, "json": sent(body), "signed_bytes": data, "expect": expect}
    if expect == "ok":
        out["engine_bytes"] = canonical(form)
    return out


def cell(subject=None):
    return {"domain": "medicine", "language": "en", "subject": subject}


def witness(expertise_sent, expertise_signed, wid="w-1"):
    sig = {"ed25519": "AAAA", "signed_at": "2026-01-01T00:00:00.5+00:00"}
    sent_w = {"witness_id": wid, "jurisdiction": "EU", "operator": "op", "software_stack": "s",
              "cell_expertise": expertise_sent, "signature": sig}
    signed_w = dict(sent_w, cell_expertise=expertise_signed,
                    signature={"ed25519": "AAAA", "ml_dsa_65": None, "signed_at": "2026-01-01T00:00:00.500Z"})
    return sent_w, signed_w


def witness_set(*pairs):
    proof = {"jurisdictions": ["EU"], "operators_distinct": 1, "software_stacks_distinct": 1,
             "cell_expertise_floor_met": True}
    return ({"witnesses": [p[0] for p in pairs], "diversity_proof": dict(proof, skipped=3)},
            {"witnesses": [p[1] for p in pairs], "diversity_proof": proof})


def contribution(ws_sent, ws_signed, cid="67E55044-10B1-426F-9247-BB680E5FE0C8"):
    rec = {"contribution_id": cid, "contribution_type": "proposal", "author_id": SIGNER,
           "subject": cell("guideline"), "payload": {"b": Raw("0.50"), "a": [Raw("1"), Raw("1.0"), "café 😀"]},
           "witness_set": ws_sent, "submitted_at": "2026-02-01T01:30:00.25+01:30"}
    form = dict(rec, witness_set=ws_signed, submitted_at=utc_text(rec["submitted_at"]))
    return rec, form


def main():
    cases = []

    vote = {"vote_id": "0D1B2C3D-4E5F-4061-8273-94A5B6C7D8E9", "voter_id": SIGNER, "cell": cell(),
            "score": Raw("0.50"), "cast_at": "2026-01-02T05:04:05.123456789+02:00"}
    vote_form = dict(vote, contribution_id=None, rationale=None, cast_at=utc_text(vote["cast_at"]))
    cases.append(case("vote_absent_members_signed_as_null", "VoteEnvelope", vote, vote_form))
    cases.append(case("vote_score_written_otherwise", "VoteEnvelope", vote, vote_form, MISMATCH,
                      dict(vote_form, score=Raw("0.5"))))
    cases.append(case("vote_signer_left_out_null_members", "VoteEnvelope", vote, vote_form, MISMATCH,
                      {k: v for k, v in vote_form.items() if v is not None}))
    cases.append(case("vote_signer_added_a_member", "VoteEnvelope", dict(vote, extra=1), vote_form, MISMATCH,
                      dict(vote_form, extra=1)))
    full = dict(vote, contribution_id="67e55044-10b1-426f-9247-bb680e5fe0c8", rationale="sound",
                cell=cell("triage"), score={"x": [Raw("1e3"), Raw("-0.0")]}, cast_at="2026-01-02T03:04:05Z")
    cases.append(case("vote_all_members", "VoteEnvelope", full, dict(full, cast_at="2026-01-02T03:04:05Z")))

    ws1 = witness_set(witness(Raw("1"), Raw("1.0")), witness(Raw("0.50"), Raw("0.5"), "w-2"))
    rec, form = contribution(*ws1)
    cases.append(case("contribution_witness_expertise_sent_as_1_signed_as_1_0", "ContributionEnvelope", rec, form))
    bad_ws = witness_set(witness(Raw("1"), Raw("1")), witness(Raw("0.50"), Raw("0.50"), "w-2"))
    cases.append(case("contribution_witness_expertise_signed_as_sent", "ContributionEnvelope", rec, form, MISMATCH,
                      dict(form, witness_set=bad_ws[1])))
    rec0, form0 = contribution(None, None, cid="67e55044-10b1-426f-9247-bb680e5fe0c9")
    del rec0["witness_set"]
    cases.append(case("contribution_without_witnesses", "ContributionEnvelope", rec0, form0))

    chain = [
        ("ModerationEvent", {"moderation_id": "11111111-2222-4333-8444-555555555555", "target_contributor": "bob",
                             "accuser_id": SIGNER}, "filed_at"),
        ("SlashingAttestation", {"slashing_id": "22222222-2222-4333-8444-555555555555",
                                 "moderation_id": "11111111-2222-4333-8444-555555555555",
                                 "adjudicator_id": SIGNER}, "attested_at"),
        ("ReconsiderationRequest", {"request_id": "33333333-2222-4333-8444-555555555555",
                                    "slashing_id": "22222222-2222-4333-8444-555555555555",
                                    "requester_id": SIGNER}, "requested_at"),
        ("ReconsiderationAttestation", {"reconsideration_id": "44444444-2222-4333-8444-555555555555",
                                        "request_id": "33333333-2222-4333-8444-555555555555",
                                        "adjudicator_id": SIGNER}, "attested_at"),
    ]
    for rtype, members, ts in chain:
        rec = dict(members, payload={"why": "spam", "n": Raw("2.50"), "note": "Zoë\u2028"},
                   **{ts: "2026-03-04T23:59:59.999999-05:00"})
        form = dict(rec, **{ts: utc_text(rec[ts])})
        cases.append(case(rtype.lower(), rtype, rec, form))
        # Signed over the time as sent, which the engine writes otherwise:
        # refused naming the member, not as a bad signature.
        as_sent = (f"invalid argument: {ts} must be signed as the engine writes it, {form[ts]} (UTC, \"Z\", no "
                   f"fraction or the fewest of 3, 6 or 9 digits that hold it), got {rec[ts]}")
        cases.append(case(rtype.lower() + "_time_signed_as_sent", rtype, rec, form, as_sent, dict(rec)))

    prom = {"attestation_id": "A0000000-0000-4000-8000-000000000001", "target_kind": "moderation_event",
            "target_ids": ["11111111-2222-4333-8444-555555555555", "{22222222-2222-4333-8444-555555555555}"],
            "attested_by": SIGNER, "aggregate_evidence": {"votes": Raw("12"), "ratio": Raw("0.750")},
            "attested_at": "2026-03-05T00:00:00.100Z"}
    cases.append(case("promotion_attestation", "PromotionAttestation", prom, dict(prom)))

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "signed_vectors.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"signer": SIGNER, "cases": cases}, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
