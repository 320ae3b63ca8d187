"""Numbers in free-form JSON values: one rule on both backends. A number
PostgreSQL's jsonb would print back far longer than it was written (it
prints plain decimal: 1e131071 as 131,072 digits) is refused with the
family's own error and nothing is stored; every ordinary number reads back
with its value and a bounded size; signed records read back as signed."""
import base64
import decimal
import hashlib
import json
import re
import sys
import uuid

import pytest

import orvan_persist as o
import test_consensus_moderation
import test_consensus_votes
import test_derived
import test_directory
import test_graph
import test_read_analytics
import test_tasks
from audit_entries import actor, actor_id, canonical
from test_directory import keys  # noqa: F401 (fixture)
from rawdb import RawDb

BIG = "1e131071"  # 8 bytes sent, 131,072 digits in plain decimal


def with_number(obj, literal):
    """`obj` as JSON text, its string "@N" replaced by the number `literal`."""
    return json.dumps(obj).replace('"@N"', literal)


def exact(text):
    return json.loads(text, parse_float=decimal.Decimal, parse_int=decimal.Decimal)


def as_written(text):
    """`text` parsed with each number kept as its text (a str)."""
    return json.loads(text, parse_float=str, parse_int=str)


def _number(literal):
    return "\0N:" + literal


def with_numbers(text):
    """`text` parsed with each number marked, for `canonical_bytes`."""
    return json.loads(text, parse_float=_number, parse_int=_number)


def canonical_bytes(value):
    """Canonical bytes (members sorted, compact) of a value from `with_numbers`,
    each number written as the text it was read from."""
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return re.sub(r'"\\u0000N:([^"]*)"', r"\1", text).encode()


@pytest.fixture
def engine(dsn):
    e = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    e.secrets_rotate_master_key(None, "ops")
    return e


def audit_entry(payload_text, seq=1, prev=bytes(32)):
    """An audit entry (JSON text) whose payload is `payload_text`, hashed and
    signed over the canonical text as an outside caller makes it."""
    priv = actor(5)
    entry = {"entry_id": str(uuid.uuid4()), "sequence_number": seq, "tenant_id": "t", "actor_id": actor_id(priv),
             "action_type": "system_event", "subject_kind": "config", "subject_id": "s", "payload": "@P",
             "prev_hash": base64.b64encode(prev).decode(), "entry_hash": "",
             "recorded_at": "2024-05-01T12:00:00Z", "signature": ""}

    def canon(for_hash):
        return canonical(entry, for_hash).replace(b'"@P"', payload_text.encode())
    digest = hashlib.sha256(canon(True)).digest()
    entry["entry_hash"] = base64.b64encode(digest).decode()
    entry["signature"] = base64.b64encode(priv.sign(canon(False))).decode()
    return json.dumps(entry).replace('"@P"', payload_text), digest


# family: (write the value {"v": <literal>}, its class and token when refused, the stored rows)
def _graph(e, text):
    e.rozoravidu_upsert_node(test_graph.node("n", attributes={"v": "@N"}).replace('"@N"', text), 0)


def _graph_read(e):
    got = e.rozoravidu_get_node("n", "LOCAL")
    return got and exact(got)["attributes"]["v"]


def _task(e, text):
    e.task_upsert(test_tasks.task("t1", context={"v": "@N"}).replace('"@N"', text))


def _task_read(e):
    got = e.task_get("t1")
    return got and exact(got)["context"]["v"]


def _secrets(e, text):
    e.secrets_update_filter_config(with_number({"config_id": "global", "new_config": {"v": "@N"}}, text), "me")


def _secrets_read(e):
    return exact(e.secrets_get_filter_config()).get("config_value", {}).get("v")


def _labels(e, text):
    ob = {"metric_id": "00000000-0000-4000-8000-000000000001", "tenant_id": "t1", "metric_name": "cpu", "value": 1,
          "labels": {"v": "@N"}, "observed_at": "2024-05-01T06:30:00Z"}
    e.telemetry_record_metric(with_number(ob, text))


def _labels_read(e):
    items = exact(e.telemetry_list_metrics(json.dumps({"tenant_id": "t1"}), None, 10))["items"]
    return items[0]["labels"]["v"] if items else None


def _audit(e, text):
    e.audit_record_entry(audit_entry('{"v":' + text + "}")[0])


def _audit_read(e):
    items = exact(e.audit_list_entries(json.dumps({"tenant_id": "t"}), None, 5))["items"]
    return items[0]["payload"]["v"] if items else None


def consensus_signed(record, text):
    """`record` as JSON text, its "@N" replaced by `text`, signed over its
    canonical form as a consensus peer signs it."""
    record = {k: v for k, v in record.items() if k != "signature"}
    form = json.dumps(record, sort_keys=True, ensure_ascii=True, separators=(",", ":")).replace('"@N"', text)
    sig = base64.b64encode(test_consensus_votes.KEY.sign(form.encode())).decode()
    record["signature"] = {"ed25519": sig, "ml_dsa_65": None, "signed_at": "2026-01-01T00:00:00Z"}
    return json.dumps(record).replace('"@N"', text)


def _contribution(e, text):
    e.diruvazez_put_contribution(consensus_signed(dict(test_consensus_votes.contribution(), payload="@N"), text))


def _contribution_read(e):
    items = exact(e.diruvazez_list_contributions("{}", None, 5))["items"]
    return items[0]["payload"] if items else None


def _vote(e, text):
    e.diruvazez_cast_vote(consensus_signed(test_consensus_votes.vote(score="@N"), text))


def _vote_read(e):
    items = exact(e.diruvazez_list_votes("{}", None, 5))["items"]
    return items[0]["score"] if items else None


FAMILIES = {
    "graph": (_graph, _graph_read, (o.Permanent, "rozoravidu_invalid_argument")),
    "tasks": (_task, _task_read, (o.Permanent, "tasks_invalid_argument")),
    "secrets": (_secrets, _secrets_read, (o.Permanent, "secrets_invalid_argument")),
    "labels": (_labels, _labels_read, (o.Permanent, "telemetry_invalid_argument")),
    "audit": (_audit, _audit_read, (o.Permanent, "audit_invalid_argument")),
    "contribution": (_contribution, _contribution_read, (o.Permanent, "diruvazez_invalid_argument")),
    "vote": (_vote, _vote_read, (o.Permanent, "diruvazez_invalid_argument")),
}


@pytest.mark.parametrize("family", FAMILIES)
def test_numbers_printed_back_without_bound_are_refused_alike(engine, family):
    write, read, (cls, token) = FAMILIES[family]
    for literal in (BIG, "-1e500", "1e-500", "0e-500", "9" * 131073):
        with pytest.raises(cls) as info:
            write(engine, literal)
        # The family's invalid argument, as its token or as its display text.
        assert info.value.args[0] == token or info.value.args[0].startswith("invalid argument: "), info.value.args
        assert read(engine) in (None, {}), literal
    # The first number past the bound (401 bytes longer) and the last within it.
    with pytest.raises(cls):
        write(engine, "1e405")
    write(engine, "1e404")
    assert read(engine) not in (None, {})


# Every free-form JSON input of the API: (method, field) -> (write {"v": <number>} there, the rows that
# would hold it). Each family's own refusal; the inputs above are here again to compare the backends.
def _edge(e, text):
    e.rozoravidu_upsert_edge(test_graph.edge(1, "a", "b", attributes={"v": "@N"}).replace('"@N"', text))


def _features(e, text):
    e.set_features("t1", "th", test_read_analytics.FEATURES_IN.replace('{"z": 1, "a": 2}', '{"v": %s}' % text))


def _detection(member):
    def write(e, text):
        e.put_detection_event(with_number(test_derived.event(**{member: {"v": "@N"}}), text))
    return write


def _bundle(member):
    def write(e, text):
        e.put_calibration_bundle(with_number(test_derived.bundle(1, True, **{member: {"v": "@N"}}), text))
    return write


def _task_outcome(e, text):
    e.task_update_status("t0", "completed", with_number({"v": "@N"}, text))


def _labels_batch(e, text):
    ob = {"metric_id": "00000000-0000-4000-8000-000000000002", "tenant_id": "t1", "metric_name": "cpu", "value": 1,
          "labels": {"v": "@N"}, "observed_at": "2024-05-01T06:30:00Z"}
    e.telemetry_record_metrics_batch(with_number([ob], text))


def _directory_key(e, text):
    e.put_public_key(test_directory.key_record("k2").replace('"n": 1.5', '"n": ' + text))


def _detection_read(e):
    return e.get_detection_events("{}")


FREE_FORM = {
    ("set_features", "component_blobs"): (_features, lambda e: e.get_features("t1", "th")),
    ("rozoravidu_upsert_node", "attributes"): (_graph, _graph_read),
    ("rozoravidu_upsert_edge", "attributes"): (_edge, lambda e: e.rozoravidu_get_edges_for_node("a", "LOCAL",
                                                                                                "both", None)),
    ("task_upsert", "context"): (_task, _task_read),
    ("task_update_status", "outcome"): (_task_outcome, lambda e: e.task_get("t0")),
    ("secrets_update_filter_config", "new_config"): (_secrets, _secrets_read),
    ("telemetry_record_metric", "labels"): (_labels, _labels_read),
    ("telemetry_record_metrics_batch", "labels"): (_labels_batch, _labels_read),
    ("put_detection_event", "cohort_cell"): (_detection("cohort_cell"), _detection_read),
    ("put_detection_event", "conformity_payload"): (_detection("conformity_payload"), _detection_read),
    ("put_calibration_bundle", "projection_metadata"): (_bundle("projection_metadata"),
                                                        lambda e: e.get_current_calibration_bundle()),
    ("put_calibration_bundle", "cohort_centroids"): (_bundle("cohort_centroids"),
                                                     lambda e: e.get_current_calibration_bundle()),
    ("put_public_key", "registration_envelope"): (_directory_key, lambda e: e.lookup_public_key("k2")),
    ("audit_record_entry", "payload"): (_audit, _audit_read),
    ("diruvazez_put_contribution", "payload"): (_contribution, _contribution_read),
    ("diruvazez_cast_vote", "score"): (_vote, _vote_read),
}


def test_every_free_form_input_refuses_a_number_alike_on_both_backends(sqlite_dsn, pg_dsn):
    engines = []
    for dsn in (sqlite_dsn, pg_dsn):
        e = o.Engine(dsn, "k", pqc_sweep_on_init=False)
        e.secrets_rotate_master_key(None, "ops")
        test_derived.register_key(e, "k1")
        e.task_upsert(test_tasks.task("t0"))
        test_read_analytics.add_event(RawDb(dsn), "t1", "2026-01-01T00:00:01Z")
        engines.append(e)
    for (method, field), (write, read) in FREE_FORM.items():
        for literal in ("1e405", BIG, "0e-500", "1e-500"):
            refusals = []
            for e in engines:
                before = read(e)
                with pytest.raises(Exception) as info:
                    write(e, literal)
                refusals.append((type(info.value), info.value.args))
                assert read(e) == before, (method, field, literal)
            assert refusals[0] == refusals[1], (method, field, literal)
            # The family's invalid argument: its token, or its text naming the field and the number.
            text = refusals[0][1][0]
            assert text.endswith("_invalid_argument") or f"invalid argument: {field} number {literal[:8]}" in text, \
                (method, field, literal, text)


# Every double at its edges, 64-bit integers and long decimals, as Python writes them.
ORDINARY = ["5e-324", "-5e-324", "2.2250738585072014e-308", "1.7976931348623157e+308", "-1.7976931348623157e308",
            "1e300", "1e-300", "5e-05", "1e+16", "0.1", "-0.0", "0", str(2 ** 63 - 1), str(-2 ** 63),
            str(2 ** 64 - 1), str(10 ** 30), "1" + "0" * 400 + ".5", "1E2", "1.50"]


def test_ordinary_numbers_read_back_alike_with_a_bounded_size(engine):
    attributes = {f"n{i}": "@%d" % i for i in range(len(ORDINARY))}
    text = json.dumps(attributes)
    for i, literal in enumerate(ORDINARY):
        text = text.replace('"@%d"' % i, literal)
    engine.rozoravidu_upsert_node(test_graph.node("n").replace('"attributes": {}', '"attributes": ' + text), 0)
    got = engine.rozoravidu_get_node("n", "LOCAL")
    values = exact(got)["attributes"]
    for i, literal in enumerate(ORDINARY):
        assert values[f"n{i}"] == decimal.Decimal(literal), literal
    # Each number grows by at most 400 bytes, however the store prints it.
    assert len(got) <= len(text) + 400 * len(ORDINARY) + 400


def test_the_caps_measure_numbers_as_printed_back(engine, monkeypatch):
    monkeypatch.setenv("ORVAN_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES", "300")
    with pytest.raises(o.Permanent) as info:  # 11 bytes sent, 307 in plain decimal
        engine.rozoravidu_upsert_node(test_graph.node("n", attributes={"v": "@N"}).replace('"@N"', "1e300"), 0)
    assert info.value.args[0].startswith("attributes too large: 307 bytes")
    labels = with_number({"v": ["@N"] * 14}, "1e300")  # 98 bytes sent, 4,242 printed: over 4,096
    ob = {"metric_id": "00000000-0000-4000-8000-000000000001", "tenant_id": "t1", "metric_name": "cpu", "value": 1,
          "labels": {}, "observed_at": "2024-05-01T06:30:00Z"}
    with pytest.raises(o.Permanent) as info:
        engine.telemetry_record_metric(json.dumps(ob).replace('"labels": {}', '"labels": ' + labels))
    assert info.value.args[0].startswith("invalid argument: labels too large: 4235 bytes")
    assert json.loads(engine.telemetry_list_metrics(json.dumps({"tenant_id": "t1"}), None, 10))["items"] == []


def test_audit_payloads_as_python_writes_floats_are_stored_and_verify(engine):
    prev = bytes(32)
    for seq, value in enumerate([5e-05, 1e16, -0.0, {"a": [1e-300, 1.5]}], start=1):
        entry, prev = audit_entry(json.dumps({"v": value}, separators=(",", ":")), seq, prev)
        engine.audit_record_entry(entry)
    report = json.loads(engine.audit_verify_chain("t", 1, 4))
    assert report["entries_walked"] == 4 and report["outcome"] == {"outcome": "ok"}, report
    items = json.loads(engine.audit_list_entries(json.dumps({"tenant_id": "t"}), None, 5))["items"]
    assert sorted(json.dumps(i["payload"]) for i in items) == sorted(json.dumps({"v": v}) for v in
                                                            [5e-05, 1e16, -0.0, {"a": [1e-300, 1.5]}])


def test_a_listed_contribution_payload_is_the_signed_text(engine):
    _contribution(engine, '{"a":1e5,"b":[-0.0,5e-05],"c":1.50}')
    page = engine.diruvazez_list_contributions("{}", None, 5)
    [item] = json.loads(page, parse_float=str, parse_int=str)["items"]
    assert item["payload"] == {"a": "1e5", "b": ["-0.0", "5e-05"], "c": "1.50"}


def test_listed_votes_verify_with_the_score_as_signed(engine):
    signers = test_consensus_votes.KEY.public_key()
    literals = ["1e5", "-0.0", "5e-05", "1.50", "7"]
    for i, literal in enumerate(literals):
        engine.diruvazez_cast_vote(consensus_signed(test_consensus_votes.vote(vote_id=str(uuid.UUID(int=i + 1)),
                                                                              score="@N"), literal))
    items = with_numbers(engine.diruvazez_list_votes("{}", None, 10))["items"]
    assert sorted(i["score"][3:] for i in items) == sorted(literals)
    for item in items:
        form = {k: item[k] for k in ("vote_id", "voter_id", "contribution_id", "cell", "score", "rationale",
                                     "cast_at")}
        signers.verify(base64.b64decode(item["signature"]["ed25519"]), canonical_bytes(form))


def test_moderation_and_promotion_keep_the_signed_text_and_refuse_alike(engine, dsn):
    """The engine never reads these back: the store holds the signed text for
    whoever reads the rows."""
    mod = test_consensus_moderation
    raw = RawDb(dsn)
    raw.prefix = "diruvazez." if raw.pg else "diruvazez_"
    column = "COALESCE(payload_text, payload::text)" if raw.pg else "payload"
    evidence = "COALESCE(aggregate_evidence_text, aggregate_evidence::text)" if raw.pg else "aggregate_evidence"

    def signed(record, text):
        record = dict(record)
        record.pop("signature")
        form = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=True).replace('"@N"', text)
        sig = base64.b64encode(mod.KEY.sign(form.encode())).decode()
        record["signature"] = {"ed25519": sig, "signed_at": "2026-03-04T05:06:07Z"}
        return json.dumps(record).replace('"@N"', text)

    for literal in (BIG, "1e405"):
        with pytest.raises(o.Permanent) as info:
            engine.diruvazez_put_moderation_event(signed(mod.chain("moderation", mod.MOD, "bob", {"n": "@N"}),
                                                         literal))
        assert info.value.args[0].startswith("invalid argument: payload number " + literal[:8])
    engine.diruvazez_put_moderation_event(signed(mod.chain("moderation", mod.MOD, "bob", {"n": "@N"}), "1e5"))
    assert raw.run(f"SELECT {column} FROM {{p}}moderation_events")[0][0].replace(" ", "") == '{"n":1e5}'

    att = mod.promotion("a0000000-0000-4000-8000-000000000002", "moderation_event", [mod.MOD], {"v": "@N"})
    with pytest.raises(o.Permanent) as info:
        engine.diruvazez_put_promotion_attestation(signed(att, BIG))
    assert info.value.args[0].startswith("invalid argument: aggregate_evidence number 1e131071 ")
    assert raw.run("SELECT count(*) FROM {p}promotion_attestations")[0][0] == 0
    engine.diruvazez_put_promotion_attestation(signed(att, "-0.0"))
    assert raw.run(f"SELECT {evidence} FROM {{p}}promotion_attestations")[0][0].replace(" ", "") == '{"v":-0.0}'


def test_a_number_in_a_catalogue_slot_fails_filtering_alike(engine):
    """The catalogue holds no number: 1e3 (1000 as PostgreSQL gives it back)
    is stored, as the update does not look inside, and fails every filtering
    alike, as the decoding of the catalogue."""
    for config in ({"patterns": [{"regex": "@N", "description": "d"}]},
                   {"patterns": [{"regex": "x", "description": "d", "sensitivity": "@N"}]}):
        engine.secrets_update_filter_config(with_number({"config_id": "global", "new_config": config}, "1e3"), "me")
        with pytest.raises(o.Permanent, match=r"^internal: filter config patterns decode \(config_id=global\): "
                                              r"invalid type: .* `1000(\.0)?`, expected (a string|variant identifier)$"):
            engine.secrets_process_incoming_text("x", "m", "me")


def test_member_filters_refuse_alike_and_compare_by_value(engine):
    engine.rozoravidu_upsert_node(test_graph.node("n", attributes={"v": 100000}), 0)
    _labels(engine, "100000")
    nodes = lambda literal: engine.rozoravidu_query_nodes(  # noqa: E731
        with_number({"scope": "LOCAL", "attributes_contains": {"v": "@N"}}, literal), None, 10)
    metrics = lambda literal: engine.telemetry_list_metrics(  # noqa: E731
        with_number({"tenant_id": "t1", "labels_contains": {"v": "@N"}}, literal), None, 10)
    for query in (nodes, metrics):
        assert len(json.loads(query("1e5"))["items"]) == 1
        assert json.loads(query("1e-5"))["items"] == []
        for literal in (BIG, "1e-500"):
            with pytest.raises(o.Permanent) as info:
                query(literal)
            assert info.value.args[0] in ("rozoravidu_invalid_argument", "telemetry_invalid_argument") or \
                info.value.args[0].startswith("invalid argument: "), info.value.args


def test_directory_envelopes_read_back_as_signed_and_complete(dsn, keys):
    """The content hash, both scrub signatures and the row hash cover the
    envelope as written; the post-quantum sweep completes such a row."""
    writer = test_directory.engine(dsn, keys, pqc=False)
    writer.register_federation_key("agent", "me")
    envelope = '{"about":"self","n":1e5,"z":[-0.0,5e-05]}'
    signer = test_directory.ed_key(1)
    rec = {"attestation_id": test_directory.uid(1), "attesting_key_id": "self", "attested_key_id": "self",
           "attestation_type": "vouches_for", "asserted_at": "2025-03-01T10:00:00Z", "attestation_envelope": "@E",
           "original_content_hash": hashlib.sha256(envelope.encode()).hexdigest(),
           "scrub_signature_classical": base64.b64encode(signer.sign(envelope.encode())).decode(),
           "scrub_key_id": "self", "scrub_timestamp": "2025-03-01T10:00:00Z", "persist_row_hash": ""}
    writer.put_attestation(json.dumps({"attestation": rec}).replace('"@E"', envelope))
    key = test_directory.key_record("k1").replace('"n": 1.5', '"n": 1e5')
    writer.put_public_key(key)
    writer.put_public_key(key)  # the same record again: identical
    assert as_written(writer.lookup_public_key("k1"))["registration_envelope"]["n"] == "1e5"
    del writer

    e = test_directory.engine(dsn, keys)
    assert e.run_pqc_sweep()["by_table"]["federation_attestations"] == {"scanned": 1, "signed": 1, "failed": 0}
    [row] = with_numbers(e.list_attestations_for("self"))
    assert canonical_bytes(row["attestation_envelope"]) == envelope.encode()
    body = {k: v for k, v in row.items() if k != "persist_row_hash"}
    assert row["persist_row_hash"] == hashlib.sha256(canonical_bytes(body)).hexdigest()
    pub = json.loads(e.lookup_public_key("self"))["pubkey_ml_dsa_65_base64"]
    assert test_directory.mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(pub)).verify(
        base64.b64decode(row["scrub_signature_pqc"]),
        envelope.encode() + base64.b64decode(row["scrub_signature_classical"])) is None


sys.set_int_max_str_digits(0)
