"""What the stores refuse and how they say it: text PostgreSQL cannot hold,
errors that carry no row contents, and failures classed by whether a retry
can mend them."""
import decimal
import json
import struct

import psycopg2
import pytest

import orvan_persist as o
import rawdb
import test_directory
import test_graph
import test_incident
import test_outbound
import test_tasks
import test_telemetry

C1 = "6f1c1a52-3b0e-4c53-9c55-2a4f6d0e7a01"


@pytest.fixture
def eng(dsn, monkeypatch):
    # The secrets store nests pooled connections on its failure path (mended
    # on another branch); these tests are about what the errors say.
    monkeypatch.setenv("ORVAN_POOL_NESTING_CHECK", "0")
    e = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    e.secrets_rotate_master_key(None, "ops")
    db = rawdb.RawDb(dsn)
    ts = "NOW()" if db.pg else "'2026-03-01T12:00:00.000000Z'"
    db.run(f"INSERT INTO {'diruvazez.' if db.pg else 'diruvazez_'}contributions (contribution_id, "
           "contribution_type, domain, language, subject_kind, author_id, payload, submitted_at, signature, "
           f"signing_key_id, persist_row_hash) VALUES (?, 'proposal', 'd', 'en', 'k', 'a', '{{}}', {ts}, 's', 'k', 'h')",
           (C1,))
    yield e, db
    db.conn.close()


def credits(contributor):
    return json.dumps({"contributor_id": contributor, "domain": "d", "language": "en", "subject": "s",
                       "new_balance": 5, "source_contribution": C1})


def record_with_envelope(key_id, envelope_text):
    rec = json.loads(test_directory.key_record(key_id))
    rec["record"]["registration_envelope"] = {"slot": 1}
    return json.dumps(rec).replace('{"slot": 1}', envelope_text)


# (write, PostgreSQL refusal (class, first argument or None, text inside), read-back on SQLite)
NUL_CASES = {
    "register_public_key": (
        lambda e: e.register_public_key("ab\x00cd", "AAAA"),
        (ValueError, None, "argument 'signature_key_id'"),
        lambda e, db: db.run("SELECT key_id FROM accord_public_keys") == [("ab\x00cd",)]),
    "put_public_key": (
        lambda e: e.put_public_key(test_directory.key_record("k\x00x")),
        (ValueError, "federation_invalid_argument", None),
        lambda e, db: json.loads(e.lookup_public_key("k\x00x"))["key_id"] == "k\x00x" and e.lookup_public_key("k") is None),
    "secrets_store_secret": (
        lambda e: e.secrets_store_secret("a\x00b", "v", "me"),
        (o.Permanent, None, "argument 'key'"),
        lambda e, db: e.secrets_retrieve_secret("a\x00b", "me") == "v" and e.secrets_retrieve_secret("a", "me") is None),
    "diruvazez_update_credits_ledger": (
        lambda e: e.diruvazez_update_credits_ledger(credits("c\x00d")),
        (o.Permanent, None, "argument 'update_json'"),
        lambda e, db: e.diruvazez_get_credits_ledger("c\x00d", "d", "en", "s") is not None
        and e.diruvazez_get_credits_ledger("c", "d", "en", "s") is None),
}


@pytest.mark.parametrize("case", list(NUL_CASES))
def test_text_with_nul_is_refused_on_postgres_and_kept_on_sqlite(eng, case):
    eng, db = eng
    write, (exc, first, inside), read_back = NUL_CASES[case]
    if not db.pg:
        write(eng)
        assert read_back(eng, db)
        return
    with pytest.raises(exc) as ei:
        write(eng)
    if first is not None:
        assert ei.value.args == (first,)
    if inside is not None:
        assert inside in ei.value.args[0] and "U+0000" in ei.value.args[0]
    if exc is o.Permanent:  # the family's invalid argument, not a backend failure
        assert ei.value.args[0].startswith("invalid argument: ")
    # Nothing was stored under the text cut at the NUL either.
    assert eng.lookup_public_key("k") is None
    assert eng.secrets_retrieve_secret("a", "me") is None
    assert eng.diruvazez_get_credits_ledger("c", "d", "en", "s") is None
    assert db.run("SELECT count(*) FROM {p}accord_public_keys") == [(0,)]


def _outbound_keys(db):
    for key in ["key-a", "key-b"]:
        test_outbound.Db.key(db, key)


def _ledger(e, member, value):
    update = {"contributor_id": "c", "domain": "d", "language": "en", "source_contribution": C1, member: value}
    if member == "new_balance":
        e.diruvazez_update_credits_ledger(json.dumps(dict(update, subject="s")))
        return lambda: json.loads(e.diruvazez_get_credits_ledger("c", "d", "en", "s"))["balance"]
    e.diruvazez_update_expertise_ledger(json.dumps(dict(update, new_active_tier=False)))
    return lambda: json.loads(e.diruvazez_get_expertise_ledger("c", "d", "en"))["expertise"]


def _edge(e, weight):
    for n in "AB":
        e.rozoravidu_upsert_node(test_graph.node(n), 0)
    e.rozoravidu_upsert_edge(test_graph.edge(1, "A", "B", weight=weight))
    return lambda: json.loads(e.rozoravidu_get_edges_for_node("A", "LOCAL", "outgoing", None))[0]["weight"]


def _metric(e, batch):
    obs = test_telemetry.obs(value=-0.0)
    if batch:
        e.telemetry_record_metrics_batch(json.dumps([obs]))
    else:
        e.telemetry_record_metric(json.dumps(obs))
    return lambda: json.loads(e.telemetry_list_metrics('{"tenant_id": "t1"}', None, 9))["items"][0]["value"]


# Float columns a caller's number lands in: (writes -0.0 and gives the
# engine's reading of it, the table, the column).
NEGATIVE_ZERO = {
    "metric": (lambda e: _metric(e, False), "rozoravidu", "telemetry_metrics", "value"),
    "metric-batch": (lambda e: _metric(e, True), "rozoravidu", "telemetry_metrics", "value"),
    "edge-weight": (lambda e: _edge(e, -0.0), "rozoravidu", "edges", "weight"),
    "credits": (lambda e: _ledger(e, "new_balance", -0.0), "diruvazez", "credits_ledger", "balance"),
    "expertise": (lambda e: _ledger(e, "new_expertise", -0.0), "diruvazez", "expertise_ledger", "expertise"),
}


def _positive_zero(v):
    return v == 0 and struct.pack(">d", v) == bytes(8)


@pytest.mark.parametrize("case", list(NEGATIVE_ZERO))
def test_a_negative_zero_is_stored_and_read_as_zero_on_both_backends(eng, case):
    eng, db = eng
    write, schema, table, column = NEGATIVE_ZERO[case]
    read = write(eng)
    stored = f"{schema}{'.' if db.pg else '_'}{table}"
    assert _positive_zero(read())
    assert _positive_zero(db.run(f"SELECT {column} FROM {stored}")[0][0])
    if db.pg:
        # A row written with the sign (by an earlier build) reads as 0.0 too.
        db.run(f"UPDATE {stored} SET {column} = '-0'::float8")
        assert db.run(f"SELECT {column}::text FROM {stored}")[0][0] == "-0"
        assert _positive_zero(read())


# Text the engine refuses before sending it to PostgreSQL, in every family:
# (call, PostgreSQL refusal as (class, token) or (class, display prefix),
# what SQLite answers: "stored", a value, or (class, token)).
REFUSED_UP_FRONT = {
    "lookup_public_key": (lambda e: e.lookup_public_key("k\x00x"),
                          (ValueError, ("federation_invalid_argument",)), None),
    "list_llm_calls": (lambda e: e.list_llm_calls(json.dumps({"agent_name": "a\x00"}), None, 5),
                       (ValueError, ("read_invalid_argument",)), (RuntimeError, ("read_not_implemented",))),
    "aggregate_llm_costs": (lambda e: e.aggregate_llm_costs(json.dumps({"model": "m\x00"})),
                            (ValueError, ("read_invalid_argument",)), (RuntimeError, ("read_not_implemented",))),
    "list_federation_keys": (lambda e: e.list_federation_keys(json.dumps({"algorithm": "\x00"}), None, 5),
                             (ValueError, ("read_invalid_argument",)), (RuntimeError, ("read_not_implemented",))),
    "get_trace_summary": (lambda e: e.get_trace_summary("t\x00"),
                          (ValueError, ("read_invalid_argument",)), (RuntimeError, ("read_not_implemented",))),
    "task_upsert": (lambda e: e.task_upsert(test_tasks.task("t\x00")), (o.Permanent, "invalid argument: "),
                    "stored"),
    "task_get": (lambda e: e.task_get("t\x00"), (o.Permanent, "invalid argument: "), None),
    "incident_record": (lambda e: e.incident_record(test_incident.incident(title="db\x00down")),
                        (o.Permanent, "invalid argument: "), "stored"),
    # A metric name holding U+0000 is refused on SQLite too: its JSON
    # functions would read it as the name before it.
    "telemetry_record_metric": (lambda e: e.telemetry_record_metric(json.dumps(test_telemetry.obs(name="c\x00"))),
                                (o.Permanent, "invalid argument: "),
                                (o.Permanent, ("invalid argument: metric_name holds U+0000, which cannot be stored",))),
    "rozoravidu_upsert_node": (lambda e: e.rozoravidu_upsert_node(test_graph.node("n\x00"), 0),
                               (o.Permanent, "invalid argument: "), "stored"),
    "enqueue_outbound": (lambda e: test_outbound.enqueue(e, message_type="edge\x00msg"),
                         (ValueError, ("outbound_invalid_argument",)), "stored"),
    "fetch_trace_events_page": (lambda e: e.fetch_trace_events_page(0, 5, "a\x00"),
                                (ValueError, "invalid argument: "), []),
    "delete_traces_for_agent": (lambda e: e.delete_traces_for_agent("a\x00", "k")["trace_events_deleted"],
                                (ValueError, "invalid argument: "), 0),
}


@pytest.mark.parametrize("case", list(REFUSED_UP_FRONT))
def test_text_refused_before_sending_is_the_familys_invalid_argument(eng, case):
    # PostgreSQL: the family's invalid argument (the value never reached the
    # server); SQLite answers as it always has.
    eng, db = eng
    _outbound_keys(db)
    call, on_pg, on_sqlite = REFUSED_UP_FRONT[case]
    if not db.pg:
        if isinstance(on_sqlite, tuple):
            with pytest.raises(on_sqlite[0]) as ei:
                call(eng)
            assert ei.value.args == on_sqlite[1]
        else:
            result = call(eng)
            assert on_sqlite == "stored" or result == on_sqlite
        return
    cls, want = on_pg
    with pytest.raises(Exception) as ei:
        call(eng)
    assert type(ei.value) is cls
    if isinstance(want, tuple):
        assert ei.value.args == want
    else:
        assert ei.value.args[0].startswith(want) and "U+0000" in ei.value.args[0], ei.value.args


@pytest.mark.parametrize("envelope", [
    '{"s": "x\\u0000y"}',
    '{"n": 1e131072}',                        # 131073 integer digits
    '{"n": 1e-16384}',                        # 16384 fraction digits
    '{"n": [1, ' + "9" * 131073 + "]}",
    '{"n": 1e131071}',                        # within numeric, printed back 131072 digits long
    '{"z": 0e-16383}',
], ids=["nul-escape", "exponent", "scale", "digits", "exponent-printed-long", "zero-printed-long"])
def test_json_postgres_cannot_hold_is_refused(pg_dsn, envelope):
    e = o.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    with pytest.raises(ValueError) as ei:  # refused before it is sent
        e.put_public_key(record_with_envelope("k1", envelope))
    assert ei.value.args == ("federation_invalid_argument",)
    assert e.lookup_public_key("k1") is None


@pytest.mark.parametrize("envelope", ['{"n": 1e404, "m": 1e-400, "z": 0e-400, "s": "\\\\u0000"}',
                                      '{"n": ' + "9" * 131072 + "}", '{"m": 0.' + "0" * 16382 + "1}"],
                         ids=["exponents", "digits", "scale"])
def test_json_at_the_numeric_limits_is_stored(pg_dsn, envelope):
    e = o.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    e.put_public_key(record_with_envelope("k1", envelope))

    def exact(text):
        return json.loads(text, parse_float=decimal.Decimal, parse_int=decimal.Decimal)
    stored = exact(e.lookup_public_key("k1"))["registration_envelope"]
    assert stored == exact(envelope)


def _admin(dsn, sql):
    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute(sql)
    conn.close()


SECRET = "s3cret-Value-7f4e"


def test_constraint_failures_carry_no_row_contents_and_are_permanent(pg_dsn, monkeypatch):
    monkeypatch.setenv("ORVAN_POOL_NESTING_CHECK", "0")
    e = o.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    e.secrets_rotate_master_key(None, "ops")
    _admin(pg_dsn, "ALTER TABLE rozerivir_secrets.secrets ADD CONSTRAINT refuse_all CHECK (false) NOT VALID")
    _admin(pg_dsn, "ALTER TABLE rozerivir.federation_keys ADD CONSTRAINT refuse_all CHECK (false) NOT VALID")

    with pytest.raises(o.Permanent) as ei:
        e.secrets_store_secret("api-key-name", SECRET, "me")
    text = ei.value.args[0]
    assert text.startswith("backend: ") and 'violates check constraint "refuse_all"' in text
    conn = psycopg2.connect(pg_dsn)
    with conn.cursor() as cur:
        cur.execute("SELECT error FROM rozerivir_secrets.access_log WHERE NOT success")
        [(logged,)] = cur.fetchall()
    conn.close()
    for leaked in (text, logged):
        assert "Failing row" not in leaked and "DETAIL" not in leaked
        assert "api-key-name" not in leaked and "\\x" not in leaked and SECRET not in leaked
    assert 'violates check constraint "refuse_all"' in logged

    record = test_directory.key_record("dir-key")
    with pytest.raises(RuntimeError) as ei:
        e.put_public_key(record)
    assert ei.value.args == ("federation_backend",)


def test_lock_failures_stay_transient(pg_dsn):
    """SQLSTATE 55P03 (lock not available) is worth a retry."""
    _admin(pg_dsn, f"ALTER DATABASE \"{pg_dsn.rsplit('/', 1)[1]}\" SET lock_timeout = '200ms'")
    e = o.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    holder = psycopg2.connect(pg_dsn)
    with holder.cursor() as cur:
        cur.execute("LOCK TABLE diruvazez.credits_ledger IN ACCESS EXCLUSIVE MODE")
        with pytest.raises(o.Transient, match="lock timeout"):
            e.diruvazez_get_credits_ledger("c", "d", "en", "s")
    holder.rollback()
    holder.close()


# Instants as written by a caller -> as read back on both backends (None: refused).
INSTANTS = [
    ("2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"),      # a leap second is the instant after it
    ("2017-01-01T00:59:60+01:00", "2017-01-01T00:00:00Z"),
    ("9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"),
    ("0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"),
    ("9999-12-31T23:59:59-01:00", None),                          # 10000-01-01T00:59:59Z
    ("0000-01-01T00:30:00+01:00", None),                          # -0001-12-31T23:30:00Z
    ("9999-12-31T23:59:60Z", None),
]


def test_every_accepted_instant_reads_back(dsn):
    e = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    for n, (written, read) in enumerate(INSTANTS):
        record = test_directory.key_record(f"k{n}", valid_from=written)
        if read is None:
            with pytest.raises(ValueError, match="^SignedKeyRecord JSON decode: input is out of range at line 1"):
                e.put_public_key(record)
            assert e.lookup_public_key(f"k{n}") is None
            continue
        e.put_public_key(record)
        assert json.loads(e.lookup_public_key(f"k{n}"))["valid_from"] == read, written


FLT_MAX = 3.4028234663852886e38


def f32(x):
    """x narrowed to a 32-bit float, as Python's struct does it."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def test_f32_members_refuse_what_would_become_infinite(dsn):
    import test_read_analytics as ra
    e = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    db = rawdb.RawDb(dsn)
    ra.add_event(db, "t1", "2026-01-01T00:00:01Z")

    def match(confidence):
        return "[[" + ra.MATCH_IN.replace('"confidence": 1', '"confidence": ' + confidence) + "]]"
    for bad in ("1e39", "-3.5e38"):
        with pytest.raises(ValueError, match=r"^classifications JSON decode: invalid value: floating point `.*`, "
                                             r"expected a finite f32"):
            e.set_classifications("t1", "th", match(bad))
    e.set_classifications("t1", "th", match(repr(FLT_MAX)))
    [[stored]] = json.loads(e.get_classifications("t1", "th"))
    assert f32(stored["confidence"]) == FLT_MAX
    e.set_classifications("t1", "th", json.dumps([[stored]]))  # what was read back is accepted again
    db.conn.close()


def test_calibration_bundle_f32_refusal(pg_dsn):
    import test_derived as d
    e = o.Engine(pg_dsn, "deploy")
    d.register_key(e, "k1")
    with pytest.raises(ValueError, match=r"^CalibrationBundle JSON decode: invalid value: floating point `1e40`, "
                                         r"expected a finite f32"):
        e.put_calibration_bundle(json.dumps(d.bundle(1, True, manifold_threshold_global=1e40)))
    e.put_calibration_bundle(json.dumps(d.bundle(2, True, manifold_threshold_global=FLT_MAX)))
    assert f32(json.loads(e.get_calibration_bundle_by_version(2))["manifold_threshold_global"]) == FLT_MAX


def test_a_task_id_too_large_for_its_index_is_permanent(dsn):
    """PostgreSQL refuses an index row over 2704 bytes: no retry stores it.
    Both backends refuse such a task id up front as the caller's fault, and
    neither keeps it."""
    import secrets as random_text
    import test_tasks
    e = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    big = random_text.token_hex(20000)  # incompressible enough to stay past the limit
    for write in (e.task_upsert, e.task_try_claim_shared):
        with pytest.raises(o.Permanent, match="^invalid argument: task_id must be at most 1024 bytes, got 40000$"):
            write(test_tasks.task(big))
        assert e.task_get(big) is None


# SQLite's refusals of the input, forced by a trigger on the family's table:
# a RAISE(ABORT) is a constraint failure, an insert of text into an INTEGER
# PRIMARY KEY a datatype mismatch. Neither is ever worth a retry.
SQLITE_REFUSALS = {
    "constraint": "SELECT RAISE(ABORT, 'refused for test')",
    "mismatch": "INSERT INTO refuse_sink VALUES ('x')",
}


def _sqlite_refuse(dsn, table, how):
    db = rawdb.RawDb(dsn)
    db.run("CREATE TABLE IF NOT EXISTS refuse_sink (id INTEGER PRIMARY KEY)")
    db.run(f"CREATE TRIGGER refuse_for_test BEFORE INSERT ON {table} BEGIN {SQLITE_REFUSALS[how]}; END")
    db.conn.close()


def _secrets_engine(dsn):
    e = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    e.secrets_rotate_master_key(None, "ops")
    return e


def _claim_refused_by_another_unique_index(dsn):
    e = _secrets_engine(dsn)
    catalogue = {"patterns": [{"regex": r"sk-[A-Za-z0-9]+", "description": "api key", "sensitivity": "high"}]}
    e.secrets_update_filter_config(json.dumps(["global", catalogue]), "ops")
    e.secrets_process_incoming_text("sk-first", "m-1", "me")
    db = rawdb.RawDb(dsn)
    db.run("CREATE UNIQUE INDEX refuse_for_test ON rozerivir_secrets_secrets (description)")
    db.conn.close()
    e.secrets_process_incoming_text("sk-second", "m-2", "me")


def _style_b(cls, start):
    def check(exc):
        assert type(exc) is cls and exc.args[0].startswith(start), exc.args
    return check


def _sqlite_calls():
    import test_audit
    import test_graph
    import test_incident
    import test_tasks
    import test_telemetry

    def engine(dsn):
        return o.Engine(dsn, "k", pqc_sweep_on_init=False)

    def audit(dsn, tmp_path):
        e = test_audit._engine(dsn, tmp_path, pqc=True)
        entry, _ = test_audit._entry(e, "tenant-a", 1, bytes(32))
        e.audit_record_entry(json.dumps(entry))

    return {
        "secret": (lambda dsn, tmp: _secrets_engine(dsn).secrets_store_secret("api", "v", "me"),
                   "rozerivir_secrets_secrets"),
        "task": (lambda dsn, tmp: engine(dsn).task_upsert(test_tasks.task()), "rozerivir_tasks"),
        "task-claim": (lambda dsn, tmp: engine(dsn).task_try_claim_shared(test_tasks.task()), "rozerivir_tasks"),
        "incident": (lambda dsn, tmp: engine(dsn).incident_record(test_incident.incident()),
                     "rozerivir_incident_records"),
        "telemetry": (lambda dsn, tmp: engine(dsn).telemetry_record_metric(json.dumps(test_telemetry.obs())),
                      "rozoravidu_telemetry_metrics"),
        "graph": (lambda dsn, tmp: engine(dsn).rozoravidu_upsert_node(test_graph.node("n1"), 0), "rozoravidu_nodes"),
        "audit": (audit, "rozerivir_audit_log"),
    }


SQLITE_CASES = [
    # (call, how the insert is refused, what the caller sees)
    ("secret", "constraint", _style_b(o.Permanent, "backend: store_secret: refused for test")),
    ("secret", "mismatch", _style_b(o.Permanent, "backend: store_secret: datatype mismatch")),
    ("task", "constraint", _style_b(o.Permanent, "invalid argument: ")),
    ("task", "mismatch", _style_b(o.Permanent, "backend: ")),
    ("task-claim", "mismatch", _style_b(o.Permanent, "backend: ")),
    ("incident", "constraint", _style_b(o.Permanent, "invalid argument: ")),
    ("incident", "mismatch", _style_b(o.Permanent, "backend: ")),
    ("telemetry", "constraint", _style_b(o.Permanent, "backend: record_metric: refused for test")),
    ("graph", "constraint", _style_b(o.Conflict, "conflict: ")),
    ("graph", "mismatch", _style_b(o.Permanent, "invalid argument: ")),
    ("audit", "constraint", _style_b(o.Conflict, "conflict: ")),
    ("audit", "mismatch", _style_b(o.Permanent, "backend: ")),
]


@pytest.mark.parametrize("call, how, check", SQLITE_CASES, ids=[f"{c[0]}-{c[1]}" for c in SQLITE_CASES])
def test_sqlite_input_refusals_are_not_transient(sqlite_dsn, tmp_path, monkeypatch, call, how, check):
    monkeypatch.setenv("ORVAN_POOL_NESTING_CHECK", "0")
    fn, table = _sqlite_calls()[call]
    o.Engine(sqlite_dsn, "k", pqc_sweep_on_init=False)  # the schema, before the trigger
    _sqlite_refuse(sqlite_dsn, table, how)
    with pytest.raises(Exception) as ei:
        fn(sqlite_dsn, tmp_path)
    check(ei.value)


def test_sqlite_claim_refused_by_another_unique_index_is_permanent(sqlite_dsn):
    with pytest.raises(o.Permanent, match="^backend: try_claim_secret insert: UNIQUE constraint failed"):
        _claim_refused_by_another_unique_index(sqlite_dsn)


def _number_texts(rng, n):
    """JSON number texts around every limit of PostgreSQL's numeric: digits
    before and after the point, exponents near the scale and weight limits
    and near the largest exponent the server reads, zero mantissas among
    them, leading zeros in the exponent."""
    def digits(k, lead="123456789"):
        return (rng.choice(lead) + "".join(rng.choice("0123456789") for _ in range(k - 1))) if k else ""
    exponents = [0, 1, 16383, 16384, 131072, 147455, 1073741822, 1073741823, 1073741824, 2147483647,
                 99999999999, 10 ** 25]
    texts = []
    for _ in range(n):
        zero = rng.random() < 0.3
        whole = "0" if zero or rng.random() < 0.3 else digits(rng.choice([1, 2, 5, 20, 300]))
        frac = ""
        if rng.random() < 0.6:
            frac = "." + ("0" * rng.choice([1, 3, 40]) if zero else
                          "0" * rng.choice([0, 0, 2, 300]) + digits(rng.choice([1, 4, 30]), "0123456789"))
        exp = ""
        if rng.random() < 0.85:
            e = rng.choice(exponents) + rng.choice([-2, -1, 0, 0, 1, 2])
            e = max(e, 0) - rng.choice([0, 0, 1, 2, 3, 300, 20])
            sign = rng.choice(["", "+", "-"]) if e >= 0 else "-"
            exp = rng.choice("eE") + sign + "0" * rng.choice([0, 0, 0, 3]) + str(abs(e))
        texts.append(rng.choice(["", "-"]) + whole + frac + exp)
    return texts


def _storable(text):
    """Whether free-form JSON takes the number: within numeric's digits (131072
    before the point, 16383 after) and printed back in plain decimal (as
    numeric prints it: the scale kept, zero unsigned) at most 400 bytes longer."""
    try:
        sign, digits, exp = decimal.Decimal(text).as_tuple()
    except decimal.InvalidOperation:  # an exponent past 10**18
        return False
    written = int(text.lower().split("e")[1]) if "e" in text.lower() else 0
    if abs(written) >= 1073741823:  # numeric refuses such an exponent, even on zero
        return False
    if not any(digits) and exp >= 0:
        return True  # a zero printed "0"
    if abs(exp) > 10 ** 6:
        return False
    scale = max(0, -exp)
    significant = len(digits) - next((i for i, x in enumerate(digits) if x), len(digits))
    whole = significant + exp if significant else 0
    if scale > 16383 or whole > 131072:
        return False
    printed = max(whole, 1) + (1 + scale if scale else 0) + (1 if sign and significant else 0)
    return printed <= len(text) + 400


def test_numbers_refused_before_sending_are_those_postgres_refuses(dsn):
    # Each text as a metric label: refused up front on both backends exactly
    # when free-form JSON does not take it (_storable), which covers every
    # number PostgreSQL's own ::jsonb (and ::numeric) refuses.
    import random
    texts = _number_texts(random.Random(20261214), 3000) + ["0e1073741823", "0.0E+1073741824", "-0e99999999999",
                                                            "0e-1073741823", "0e1073741822", "-0.000e-1073741822"]
    e = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    record = '{"metric_name":"m","tenant_id":"t","value":1,"observed_at":"2024-05-01T06:30:00Z","labels":{"n":%s}}'
    server = None
    if dsn.startswith("postgres"):
        conn = psycopg2.connect(dsn)
        conn.autocommit = True
        server = conn.cursor()

    def server_takes(cast, text):
        try:
            server.execute(f"SELECT %s::{cast}", (text,))
            return True
        except psycopg2.DataError:
            return False
    differences, refused = [], 0
    for text in texts:
        try:
            e.telemetry_record_metric(record % text)
            taken = True
        except o.Permanent as ex:
            # Anything but the up-front refusal reached the server.
            taken = not ex.args[0].startswith("invalid argument: labels number")
        expected = _storable(text)
        if server is not None and expected:
            assert server_takes("jsonb", text) and server_takes("numeric", text), text
        refused += not expected
        if taken != expected:
            differences.append(text)
    assert not differences, differences[:20]
    assert 300 < refused < len(texts) - 300  # both verdicts well represented
