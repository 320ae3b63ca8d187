"""A statement the server refuses because of the input itself (SQLSTATE class
22, 23 or 54) is never reported as worth a retry, in every family that writes
on PostgreSQL; lock and serialization failures still are. Families whose
errors are ValueError/RuntimeError tokens keep their backend token for it,
as for any other failed statement.

The refusal is forced by a trigger added next to the engine, raising the
SQLSTATE a case names, so each family's ordinary write path meets it."""
import json

import psycopg2
import pytest

import orvan_persist as o
import test_audit
import test_directory
import test_graph
import test_incident
import test_outbound
import test_tasks
import test_telemetry


def _admin(dsn, sql):
    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute(sql)
    conn.close()


def _refuse(dsn, table, sqlstate):
    _admin(dsn, "CREATE OR REPLACE FUNCTION public.refuse_for_test() RETURNS trigger LANGUAGE plpgsql AS $$ "
                "BEGIN RAISE EXCEPTION 'refused for test' USING ERRCODE = TG_ARGV[0]; END $$")
    _admin(dsn, f"CREATE TRIGGER refuse_for_test BEFORE INSERT OR UPDATE ON {table} "
                f"FOR EACH ROW EXECUTE FUNCTION public.refuse_for_test('{sqlstate}')")


def _task(dsn, tmp_path):
    o.Engine(dsn, "k", pqc_sweep_on_init=False).task_upsert(test_tasks.task())


def _task_claim(dsn, tmp_path):
    o.Engine(dsn, "k", pqc_sweep_on_init=False).task_try_claim_shared(test_tasks.task())


def _incident(dsn, tmp_path):
    o.Engine(dsn, "k", pqc_sweep_on_init=False).incident_record(test_incident.incident())


def _telemetry(dsn, tmp_path):
    o.Engine(dsn, "k", pqc_sweep_on_init=False).telemetry_record_metric(json.dumps(test_telemetry.obs()))


def _graph(dsn, tmp_path):
    o.Engine(dsn, "k", pqc_sweep_on_init=False).rozoravidu_upsert_node(test_graph.node("n1"), 0)


def _audit(dsn, tmp_path):
    e = test_audit._engine(dsn, tmp_path, pqc=True)
    entry, _ = test_audit._entry(e, "tenant-a", 1, bytes(32))
    e.audit_record_entry(json.dumps(entry))


def _outbound(dsn, tmp_path):
    engine = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    db = test_outbound.Db(dsn)
    db.key("key-a")
    db.key("key-b")
    db.conn.close()
    test_outbound.enqueue(engine)


def _directory(dsn, tmp_path):
    o.Engine(dsn, "k", pqc_sweep_on_init=False).put_public_key(test_directory.key_record("k1"))


def _style_a(token, cls=ValueError):
    def check(exc):
        assert type(exc) is cls and exc.args == (token,)
    return check


def _style_b(cls, text, kind="backend: "):
    def check(exc):
        assert type(exc) is cls
        assert exc.args[0].startswith(kind) and exc.args[0].endswith(text)
    return check


CASES = [
    # (call, table, forced SQLSTATE, what the caller sees)
    (_task, "rozerivir.tasks", "22023", _style_b(o.Permanent, ": refused for test")),
    (_task, "rozerivir.tasks", "23P01", _style_b(o.Permanent, ": refused for test")),
    (_task, "rozerivir.tasks", "54000", _style_b(o.Permanent, ": refused for test")),
    (_task_claim, "rozerivir.tasks", "22001", _style_b(o.Permanent, ": refused for test")),
    (_incident, "rozerivir.incident_records", "22003", _style_b(o.Permanent, ": refused for test")),
    (_telemetry, "rozoravidu.telemetry_metrics", "23502", _style_b(o.Permanent, ": refused for test")),
    (_graph, "rozoravidu.nodes", "22P02", _style_b(o.Permanent, ": refused for test")),
    # The append raises the audit error's display text by module class.
    (_audit, "rozerivir.audit_log", "22023", _style_b(o.Permanent, "record_entry insert: refused for test")),
    (_audit, "rozerivir.audit_log", "40001", _style_b(o.Transient, "record_entry insert: refused for test")),
    (_outbound, "rozerivir.edge_outbound_queue", "23514", _style_a("outbound_backend", RuntimeError)),
    (_outbound, "rozerivir.edge_outbound_queue", "22P02", _style_a("outbound_backend", RuntimeError)),
    (_directory, "rozerivir.federation_keys", "23503", _style_a("federation_backend", RuntimeError)),
    (_directory, "rozerivir.federation_keys", "54000", _style_a("federation_backend", RuntimeError)),
    # Failures a retry can mend keep their transient (or backend) class.
    (_task, "rozerivir.tasks", "40001", _style_b(o.Transient, ": refused for test")),
    (_telemetry, "rozoravidu.telemetry_metrics", "55P03", _style_b(o.Transient, ": refused for test")),
    (_graph, "rozoravidu.nodes", "53200", _style_b(o.Transient, ": refused for test")),
    (_outbound, "rozerivir.edge_outbound_queue", "40P01", _style_a("outbound_backend", RuntimeError)),
]


@pytest.mark.parametrize("call, table, sqlstate, check", CASES,
                         ids=[f"{c[0].__name__[1:]}-{c[2]}" for c in CASES])
def test_input_refusals_are_not_transient(pg_dsn, tmp_path, call, table, sqlstate, check):
    # Open once so the schema exists before the trigger is added.
    o.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    _refuse(pg_dsn, table, sqlstate)
    with pytest.raises(Exception) as ei:
        call(pg_dsn, tmp_path)
    check(ei.value)
