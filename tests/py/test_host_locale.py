"""Figures read and written the same under whatever locale the host sets.

A command-line tool or a service that takes its locale from the environment
calls setlocale(LC_ALL, "") before it opens an engine: under de_DE.UTF-8 the C
library reads and writes numbers with a decimal comma, under tr_TR.UTF-8
tolower('I') is 'I'. Each run here is a child process that sets its locale
first, then writes and reads every kind of figure through the Engine methods
on a store of its own (weights, scores, calibration bundles, telemetry values
and summaries, consensus ledgers, model-call costs and tokens, read-side
rates and means, graph weights, times with fractions, signatures). Every
answer under de_DE.UTF-8 and tr_TR.UTF-8 must equal the answer under C byte
for byte, on both backends.

Run as a script, this file is that child: `python test_host_locale.py DSN LOCALE`
prints the answers as one JSON object.
"""
import base64
import fcntl
import json
import locale
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import uuid

import pytest

HERE = pathlib.Path(__file__).resolve().parent
LOCALES = ["de_DE.UTF-8", "tr_TR.UTF-8"]

# ---------------------------------------------------------------------------
# The child: one locale, one fresh store, every method that carries a figure
# ---------------------------------------------------------------------------

DAY1 = json.dumps({"since": "2026-01-01T00:00:00Z", "until": "2026-01-02T00:00:00Z"})
DAY2 = json.dumps({"since": "2026-01-02T00:00:00Z", "until": "2026-01-03T00:00:00Z"})
SOURCE = "6f1c1a52-3b0e-4c53-9c55-2a4f6d0e7a01"


def fixed_agent(key_id, agent_id_hash, seed):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from test_ingest import Agent

    agent = Agent(key_id, agent_id_hash)
    agent.sk = Ed25519PrivateKey.from_private_bytes(bytes([seed]) * 32)
    agent.pub = agent.sk.public_key().public_bytes_raw()
    return agent


def calls(e):
    """(label, call) of every figure-carrying method, in the order they run."""
    import audit_entries
    import rawdb
    import test_derived as derived
    import test_directory as directory
    from test_ingest import LLM, batch
    from test_read_aggregates import analytics_event
    from test_verify import ED_PUB, ED_SIG, MSG, PQ_PUB, PQ_SIG

    agent = fixed_agent("key-a", "agent-a", 7)
    profile = {"agent_role": "assistant", "agent_template": "t", "deployment_domain": "support",
               "deployment_type": "production", "deployment_trust_mode": "strict"}
    datas = [{"attempt_index": 0, "agent_name": "Ada"}]
    for i, cost in enumerate([0.125, 1.5e-7, 2.75, 1234.5678]):
        datas.append(dict(LLM, agent_name="Ada", model="m-%d" % (i % 2), prompt_tokens=10 + i, completion_tokens=i,
                          parent_event_type="THOUGHT_START", parent_attempt_index=0, cost_usd=cost,
                          duration_ms=12.5 + i))
    trace = agent.trace("tr-1", "2.7.9", datas, ["THOUGHT_START"] + ["LLM_CALL"] * 4, profile=profile)

    def seed_reads():
        raw = rawdb.RawDb(e.dsn)
        if not raw.pg:
            return "kept on PostgreSQL only"
        for day, values in [(1, [0.2, 0.45, 0.9]), (2, [0.5, 0.725, 1.0e-3])]:
            for i, v in enumerate(values):
                for agent_id in ("agent-b", "agent-c"):
                    analytics_event(raw, agent_id, day, i, v * (2 if agent_id == "agent-c" else 1))
        return "seeded"

    def seed_ledgers():
        raw = rawdb.RawDb(e.dsn)
        raw.prefix = "diruvazez." if raw.pg else "diruvazez_"
        raw.run("INSERT INTO {p}contributions (contribution_id, contribution_type, domain, language, subject_kind,"
                " author_id, payload, submitted_at, signature, signing_key_id, persist_row_hash) VALUES (?, 'proposal',"
                " 'd', 'en', 'k', 'a', '{}', '2026-03-01T12:00:00.250000Z', 's', 'k', 'h')", (SOURCE,))
        return "seeded"

    def held_bootstrap_lock():
        folder = tempfile.mkdtemp()
        with open(os.open(os.path.join(folder, ".persist-bootstrap.lock"), os.O_CREAT | os.O_WRONLY, 0o600)) as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            saved = {k: os.environ.get(k) for k in ("ORVAN_DATA_DIR", "ORVAN_BOOTSTRAP_LOCK_WAIT")}
            os.environ.update(ORVAN_DATA_DIR=folder, ORVAN_BOOTSTRAP_LOCK_WAIT="0.25")
            try:
                type(e.engine)(e.dsn, "other-key")
                return "opened"
            except Exception as x:
                return f"{type(x).__name__}: {x}".replace(folder, "<folder>").replace(str(os.getpid()), "<pid>")
            finally:
                for k, v in saved.items():
                    if v is None:
                        os.environ.pop(k)
                    else:
                        os.environ[k] = v

    def with_local_keys():
        """An engine on the same store with local keys, as audit entries need:
        it signs only what it is given, after every directory row is read."""
        seeds = []
        for name, fill in [("ed.seed", 3), ("pq.seed", 4)]:
            seeds.append(os.path.join(tempfile.mkdtemp(), name))
            with open(seeds[-1], "wb") as f:
                f.write(bytes([fill]) * 32)
        return type(e.engine)(e.dsn, "locale-key", local_key_id="actor", local_key_path=seeds[0],
                              local_pqc_key_id="pq", local_pqc_key_path=seeds[1], pqc_sweep_on_init=False)

    audit_entry = {
        "entry_id": "00000000-0000-4000-8000-0000000000a1", "sequence_number": 1, "tenant_id": "t",
        "actor_id": audit_entries.actor_id(audit_entries.actor(3)), "action_type": "system_event",
        "subject_kind": "config", "subject_id": "s-1", "payload": {"score": 0.1, "ratio": 2.5, "n": 3},
        "prev_hash": base64.b64encode(bytes(32)).decode(), "entry_hash": "",
        "recorded_at": "2024-05-01T12:00:00.250Z", "signature": ""}
    audit_entries.seal(audit_entries.actor(3), audit_entry)
    def enqueue():
        queue_id = e.enqueue_outbound("dir-a", "dir-b", "edge.msg", "1.0", b"env", bytes(32), 3, True, 3, 3600,
                                      "2026-03-01T10:15:00.250+02:00", 30)
        e.volatile[queue_id] = "<queue_id>"
        return queue_id

    attest = lambda n, w: directory.attestation(directory.uid(n), "dir-a", "dir-b", weight=w)  # noqa: E731
    metric = lambda v, at, **kw: dict(metric_name="cpu", tenant_id="t1", value=v, observed_at=at, **kw)  # noqa: E731
    period = {"tenant_id": "t1", "period_start": "2024-05-01T06:00:00Z", "period_end": "2024-05-01T12:00:00Z",
              "locked_by": "w"}
    node = json.dumps({"node_id": "n1", "scope": "LOCAL", "node_type": "thing", "version": 1, "updated_by": "me",
                       "attributes": {"score": 0.75, "tiny": 1e-300, "big": 12345678.875, "neg": -0.5},
                       "updated_at": "2024-01-01T00:00:00.125Z", "created_at": "2023-06-01T00:00:00Z"})
    edge = {"edge_id": "00000000-0000-4000-8000-000000000001", "source_node_id": "n1", "target_node_id": "n2",
            "scope": "LOCAL", "relationship": "r", "created_at": "2024-01-01T00:00:00.5Z", "weight": 0.625,
            "attributes": {"w": 2.5e-5}}
    return [
        # signatures and checks (OpenSSL looks algorithms up by name)
        ("sign", lambda: verified(e.public_key_b64(), e.sign(b"message"), b"message")),
        ("verify_hybrid", lambda: e.verify_hybrid(MSG, base64.b64encode(ED_SIG).decode(), None, ED_PUB, None,
                                                  "soft_freshness", 60.5, 0.25)),
        ("verify_hybrid hybrid", lambda: e.verify_hybrid(MSG, base64.b64encode(ED_SIG).decode(),
                                                         base64.b64encode(PQ_SIG).decode(), ED_PUB, PQ_PUB, "strict")),
        ("verify_hybrid window", lambda: e.verify_hybrid(MSG, "", None, ED_PUB, None, "soft_freshness", -1.5, None)),
        ("bootstrap lock wait", held_bootstrap_lock),
        ("secrets_rotate_master_key", lambda: e.secrets_rotate_master_key(base64.b64encode(b"k" * 32).decode(),
                                                                          "ops") and "rotated"),
        ("secrets_store_secret", lambda: e.secrets_store_secret("api", "s3cret 0.25 İı", "me")),
        ("secrets_retrieve_secret", lambda: e.secrets_retrieve_secret("api", "me")),
        ("secrets_test_encryption", e.secrets_test_encryption),
        # ingest: costs, tokens and durations of model calls, times with fractions
        ("canonicalize_envelope", lambda: e.canonicalize_envelope(json.dumps(
            {"w": 0.25, "s": 1.5e-7, "b": 1e300, "z": -0.0, "m": 12345678.875, "n": [2.5e-8, 3]}))),
        ("debug_canonicalize", lambda: e.debug_canonicalize(batch([trace], "2.7.9"))),
        ("put_public_key", lambda: e.put_public_key(agent.key_record_json())),
        ("receive_and_persist", lambda: e.receive_and_persist(batch([trace], "2.7.9"))),
        ("get_trace_summary", lambda: e.get_trace_summary("tr-1")),
        ("fetch_trace_events_page", lambda: e.fetch_trace_events_page(0, 100)),
        ("list_llm_calls", lambda: e.list_llm_calls("{}", None, 100)),
        ("aggregate_llm_costs", lambda: e.aggregate_llm_costs("{}")),
        ("corpus_shape", lambda: e.corpus_shape(json.dumps({"time_window": {"since": "2024-05-01T00:00:00Z",
                                                                             "until": "2024-05-02T00:00:00Z"}}))),
        ("list_trace_summaries", lambda: e.list_trace_summaries("{}")),
        ("get_trace_detail", lambda: e.get_trace_detail("tr-1")),
        ("set_features", lambda: e.set_features("tr-1", "tr-1-th", json.dumps(
            {"declared": {"agent_role": "r"}, "cost_estimate": 0.375, "total_tokens": 7, "component_blobs": {},
             "model_class": {"kind": "Unknown", "value": None},
             "observation_weights": {"memory_count": 4}, "models_used": ["m"],
             "step_timestamps": {"thought_start": "2026-01-02T03:04:05.75+02:00"}}))),
        ("get_features", lambda: e.get_features("tr-1", "tr-1-th")),
        ("set_classifications", lambda: e.set_classifications("tr-1", "tr-1-th", json.dumps([[{
            "confidence": 0.625, "address": {"kind": "inline_text"}, "class": {"kind": "Custom", "value": "x"},
            "method": "regex", "sensitivity": "high", "action": "hash", "matcher_id": "m",
            "learning": {"effectiveness": 0.5, "false_positive_rate": 0.25, "true_positive_count": 3,
                         "false_positive_count": 1, "created_at": "2026-01-02T05:04:05.5Z", "created_by": "op",
                         "enabled": True}}]]))),
        ("get_classifications", lambda: e.get_classifications("tr-1", "tr-1-th")),
        # read-side rates, means and deviations
        ("seed analytics", seed_reads),
        ("temporal_drift", lambda: e.temporal_drift("agent-b", DAY1, DAY2)),
        ("cross_agent_divergence", lambda: e.cross_agent_divergence("dom", DAY1, "csdma_plausibility")),
        ("conscience_override_rates", lambda: e.conscience_override_rates("dom", DAY1)),
        ("aggregate_scoring_factors", lambda: e.aggregate_scoring_factors("agent-b", DAY1, DAY2)),
        ("aggregate_scoring_factors_batch", lambda: e.aggregate_scoring_factors_batch('["agent-b", "agent-c"]',
                                                                                      DAY1, DAY2)),
        ("aggregate_scrub_stats", lambda: e.aggregate_scrub_stats("2024-01-01T00:00:00Z", "2027-01-01T00:00:00Z")),
        ("count_traces", lambda: e.count_traces("{}")),
        # federation directory: attestation weights
        ("put_public_key a", lambda: e.put_public_key(directory.key_record("dir-a"))),
        ("put_public_key b", lambda: e.put_public_key(directory.key_record("dir-b", n=2))),
        ("put_attestation", lambda: e.put_attestation(attest(1, 0.25))),
        ("put_attestation small", lambda: e.put_attestation(attest(2, 1.5e-7))),
        ("put_attestation large", lambda: e.put_attestation(attest(3, 123456.789))),
        ("list_attestations_for", lambda: e.list_attestations_for("dir-b")),
        ("list_attestations_by", lambda: e.list_attestations_by("dir-a")),
        ("list_attestations", lambda: e.list_attestations("{}", None, 10)),
        ("lookup_public_key", lambda: e.lookup_public_key("dir-a")),
        # derived records: detection payloads and calibration bundles
        ("register signer", lambda: derived.register_key(e.engine, "k1")),
        ("put_detection_event", lambda: e.put_detection_event(json.dumps(derived.event(conformity_payload=0.375)))),
        ("get_detection_events", lambda: e.get_detection_events("{}")),
        ("put_calibration_bundle", lambda: e.put_calibration_bundle(json.dumps(
            derived.bundle(3, True, manifold_threshold_global=0.25, cohort_centroids={"c": [0.5, 1.25]})))),
        ("put_calibration_bundle small", lambda: e.put_calibration_bundle(json.dumps(
            derived.bundle(4, False, manifold_threshold_global=1.5e-7)))),
        ("get_current_calibration_bundle", e.get_current_calibration_bundle),
        ("get_calibration_bundle_by_version", lambda: e.get_calibration_bundle_by_version(4)),
        # consensus ledgers and vote weights
        ("seed ledgers", seed_ledgers),
        ("update_credits_ledger", lambda: e.diruvazez_update_credits_ledger(json.dumps(
            {"contributor_id": "c", "domain": "d", "language": "en", "subject": "s", "new_balance": 2.5,
             "source_contribution": SOURCE}))),
        ("update_expertise_ledger", lambda: e.diruvazez_update_expertise_ledger(json.dumps(
            {"contributor_id": "c", "domain": "d", "language": "en", "new_expertise": 0.375,
             "new_active_tier": True, "source_contribution": SOURCE}))),
        ("update_expertise_ledger refused", lambda: e.diruvazez_update_expertise_ledger(json.dumps(
            {"contributor_id": "c", "domain": "d", "language": "en", "new_expertise": 1.5,
             "new_active_tier": True, "source_contribution": SOURCE}))),
        ("get_credits_ledger", lambda: e.diruvazez_get_credits_ledger("c", "d", "en", "s")),
        ("get_expertise_ledger", lambda: e.diruvazez_get_expertise_ledger("c", "d", "en")),
        ("read_vote_weight", lambda: e.diruvazez_read_vote_weight("c", "d", "en", "s")),
        ("routable_contributors", lambda: e.diruvazez_routable_contributors("d", "en")),
        # telemetry values and their summaries
        ("telemetry_record_metric", lambda: e.telemetry_record_metric(json.dumps(metric(
            0.125, "2024-05-01T06:00:00.25Z", labels={"ratio": 0.5}, metric_id="00000000-0000-4000-8000-000000000001")))),
        ("telemetry_record_metrics_batch", lambda: e.telemetry_record_metrics_batch(json.dumps([
            metric(v, f"2024-05-01T07:00:0{i}.5Z", metric_id=f"00000000-0000-4000-8000-00000000001{i}")
            for i, v in enumerate([2.5, 1e-5, 12345.678, -0.75])]))),
        ("telemetry_list_metrics", lambda: e.telemetry_list_metrics('{"tenant_id": "t1"}', None, 10)),
        ("telemetry_list_metrics labels", lambda: e.telemetry_list_metrics(
            '{"tenant_id": "t1", "labels_contains": {"ratio": 0.50}}', None, 10)),
        ("telemetry_consolidate_period", lambda: e.telemetry_consolidate_period(json.dumps(period))),
        ("telemetry summaries", lambda: e.rozoravidu_query_nodes('{"scope": "ENVIRONMENT"}', None, 10)),
        # graph attributes and edge weights
        ("rozoravidu_upsert_node", lambda: e.rozoravidu_upsert_node(node, 0)),
        ("rozoravidu_upsert_node n2", lambda: e.rozoravidu_upsert_node(node.replace('"n1"', '"n2"'), 0)),
        ("rozoravidu_upsert_edge", lambda: e.rozoravidu_upsert_edge(json.dumps(edge))),
        ("rozoravidu_get_node", lambda: e.rozoravidu_get_node("n1", "LOCAL")),
        ("rozoravidu_get_edges_for_node", lambda: e.rozoravidu_get_edges_for_node("n1", "LOCAL", "both", None)),
        ("rozoravidu_traverse_k_hop", lambda: e.rozoravidu_traverse_k_hop("n1", "LOCAL", json.dumps(
            {"max_depth": 2, "edge_relationships": ["r"], "direction": "both"}))),
        ("rozoravidu_query_nodes", lambda: e.rozoravidu_query_nodes(json.dumps(
            {"scope": "LOCAL", "attributes_contains": {"score": 0.750, "neg": -5e-1}}), None, 10)),
        # task outcomes and times with fractions
        ("task_upsert", lambda: e.task_upsert(json.dumps({
            "task_id": "t1", "channel_id": "c", "description": "d", "status": "pending", "priority": 3,
            "created_at": "2024-05-01T12:00:00.123456789Z", "updated_at": "2024-05-01T12:00:00.5Z",
            "context": {"budget": 0.35, "ratio": 2.5e-8}, "agent_occurrence_id": "occ"}))),
        ("task_get", lambda: e.task_get("t1")),
        ("audit_record_entry", lambda: with_local_keys().audit_record_entry(json.dumps(audit_entry))),
        ("audit_list_entries", lambda: e.audit_list_entries('{"tenant_id": "t"}', None, 10)),
        # outbound times with fractions
        ("enqueue_outbound", enqueue),
        ("list_outbound", lambda: e.list_outbound(10)),
        ("maintenance_archive_expired", lambda: e.maintenance_archive_expired(window_seconds=86400 * 365)),
    ]


def verified(public_key_b64, signature, message):
    """Whether the deployment key's signature verifies, checked outside the engine."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec

    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(public_key_b64))
    try:
        key.verify(signature, message, ec.ECDSA(hashes.SHA256()))
        return "verified"
    except InvalidSignature:
        return "not verified"


class Run:
    """An engine and the DSN it was opened on."""

    def __init__(self, engine, dsn):
        self.engine, self.dsn = engine, dsn
        self.volatile = {}  # texts the engine makes afresh each run, and what stands for them

    def __getattr__(self, name):
        return getattr(self.engine, name)


def answer(e, call):
    try:
        result = call()
    except Exception as x:  # the error is an answer too
        result = f"{type(x).__name__}: {x}"
    text = result if isinstance(result, str) else json.dumps(result, default=bytes.hex)
    for made, mark in e.volatile.items():
        text = text.replace(made, mark)
    return text


def child(dsn, name):
    locale.setlocale(locale.LC_ALL, name)
    sys.path.insert(0, str(HERE))
    import orvan_persist

    e = Run(orvan_persist.Engine(dsn, "locale-key", pqc_sweep_on_init=False), dsn)
    print(json.dumps({label: answer(e, call) for label, call in calls(e)}))


# ---------------------------------------------------------------------------
# The test: the same answers under C, de_DE.UTF-8 and tr_TR.UTF-8
# ---------------------------------------------------------------------------

# Calls whose answer is a refusal on every locale.
REFUSED = {"verify_hybrid window", "bootstrap lock wait", "update_expertise_ledger refused"}
INSTANT = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:\d\d)")
# Signatures a run makes afresh: the deployment key's ECDSA and the test's own
# ML-DSA (both randomised).
FRESH_SIGNATURES = re.compile(r'"(ml_dsa_65_sig|scrub_signature)":(\[[\d,]*\]|"[^"]*")')


def steady(text, since):
    """The answer with what each run makes afresh (the times it was stored at,
    fresh signatures) put as marks."""
    import datetime as dt

    def instant(m):
        at = dt.datetime.fromisoformat(re.sub(r"(\.\d{6})\d+", r"\1", m.group(0)).replace("Z", "+00:00"))
        return "<now>" if at >= since else m.group(0)

    return FRESH_SIGNATURES.sub(r'"\1":"<fresh>"', INSTANT.sub(instant, text))


def answers(dsn, name, data_dir):
    env = dict(os.environ, ORVAN_DATA_DIR=str(data_dir))
    for k in ("LANG", "LANGUAGE") + tuple(k for k in os.environ if k.startswith("LC_")):
        env.pop(k, None)
    out = subprocess.run([sys.executable, str(HERE / "test_host_locale.py"), dsn, name], env=env,
                         capture_output=True, text=True, timeout=300, cwd=data_dir)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def fresh_pg(admin_dsn):
    import psycopg2

    name = "loc_" + uuid.uuid4().hex[:16]
    conn = psycopg2.connect(admin_dsn)
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}"')
    conn.close()
    return admin_dsn.rsplit("/", 1)[0] + "/" + name, name


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_every_figure_answers_the_same_under_the_hosts_locale(backend, tmp_path, _data_dir, request):
    import datetime as dt

    for name in LOCALES:
        try:
            locale.setlocale(locale.LC_ALL, name)
        except locale.Error:
            pytest.fail(f"locale {name} is not installed (scripts/install-deps.sh makes it)")
        finally:
            locale.setlocale(locale.LC_ALL, "C")
    since = dt.datetime.now(dt.timezone.utc) - dt.timedelta(minutes=1)
    made = []

    def store(name):
        if backend == "sqlite":
            return f"sqlite:///{tmp_path / (name + '.db')}"
        dsn, db = fresh_pg(request.getfixturevalue("pg_admin_dsn"))
        made.append(db)
        return dsn

    try:
        runs = {name: answers(store(name.split(".")[0]), name, _data_dir) for name in ["C"] + LOCALES}
    finally:
        if made:
            import psycopg2

            conn = psycopg2.connect(request.getfixturevalue("pg_admin_dsn"))
            conn.autocommit = True
            with conn.cursor() as cur:
                for db in made:
                    cur.execute(f'DROP DATABASE IF EXISTS "{db}" WITH (FORCE)')
            conn.close()
    want = {label: steady(text, since) for label, text in runs["C"].items()}
    failed = {label: text for label, text in want.items()
              if "Error: " in text and label not in REFUSED and "not_implemented" not in text}
    assert not failed, failed
    differ = {}
    for name in LOCALES:
        got = {label: steady(text, since) for label, text in runs[name].items()}
        differ.update({f"{label} under {name}": {"C": want[label][:160], name: text[:160]}
                       for label, text in got.items() if text != want[label]})
    assert not differ, json.dumps(differ, indent=1)


if __name__ == "__main__":
    child(sys.argv[1], sys.argv[2])
