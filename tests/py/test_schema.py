"""Schema produced by the migration scripts, on both backends.

The scripts under migrations/ are applied in version order on a fresh
database, the way the engine's migration step runs them (PostgreSQL scripts
that carry their own BEGIN/COMMIT as one simple-protocol execution, the others
and every SQLite script inside one transaction each), and the catalogue is
compared with tests/data/schema_objects.json.

The catalogue readers and `schema_differences` are reusable: a store migrated
by the engine itself can be checked against the same expected list with
`pg_catalogue(conn)` / `sqlite_catalogue(conn)` and
`expected_catalogue(backend)`.
"""
import json
import pathlib
import re
import sqlite3
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MIGRATIONS = ROOT / "migrations"
EXPECTED_FILE = ROOT / "tests" / "data" / "schema_objects.json"

PG_HISTORY_TABLE = "orvan_persist_schema_history"


# --------------------------------------------------------------------------
# Scripts and how they are applied


def migration_scripts(backend):
    """(version, stem, text) of every script of a backend, in version order."""
    out = []
    for path in (MIGRATIONS / backend).glob("V*.sql"):
        m = re.fullmatch(r"V(\d{3})__([a-z0-9_]+)", path.stem)
        assert m, f"bad migration file name {path.name}"
        out.append((int(m.group(1)), path.stem, path.read_text(encoding="utf-8")))
    return sorted(out)


def owns_transaction(text):
    return re.search(r"^BEGIN;$", text, re.M) is not None


def sqlite_statements(text):
    buf = ""
    for line in text.splitlines(keepends=True):
        buf += line
        if sqlite3.complete_statement(buf):
            yield buf
            buf = ""
    assert not re.sub(r"--[^\n]*", "", buf).strip(), f"unterminated statement: {buf!r}"


def apply_sqlite(conn, scripts):
    """Each script as one batch inside its own transaction."""
    for _, stem, text in scripts:
        conn.execute("BEGIN")
        try:
            for stmt in sqlite_statements(text):
                conn.execute(stmt)
            conn.execute("COMMIT")
        except Exception as exc:
            conn.execute("ROLLBACK")
            raise AssertionError(f"{stem}: {exc}") from exc


def open_sqlite(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA foreign_keys = ON")
    return conn


def apply_pg(conn, scripts):
    """Scripts with their own BEGIN/COMMIT run as they are; the others in a
    transaction of their own."""
    for _, stem, text in scripts:
        own = owns_transaction(text)
        conn.autocommit = own
        try:
            with conn.cursor() as cur:
                cur.execute(text)
            if not own:
                conn.commit()
        except Exception as exc:
            if not own:
                conn.rollback()
            raise AssertionError(f"{stem}: {exc}") from exc
    conn.autocommit = True


# --------------------------------------------------------------------------
# Small text helpers shared by the expected list and the catalogue readers


def squash(s):
    """Drop whitespace outside quoted literals."""
    return "".join(t for t in re.findall(r"'[^']*'|\s+|[^'\s]+", s) if not t.isspace())


def strip_parens(s):
    while s.startswith("(") and s.endswith(")") and balanced_end(s, 0) == len(s) - 1:
        s = s[1:-1].strip()
    return s


def balanced_end(s, i):
    """Index of the parenthesis that closes the one at s[i]."""
    depth, quoted = 0, False
    for j in range(i, len(s)):
        c = s[j]
        if c == "'":
            quoted = not quoted
        elif not quoted and c == "(":
            depth += 1
        elif not quoted and c == ")":
            depth -= 1
            if depth == 0:
                return j
    raise ValueError(f"unbalanced: {s!r}")


def split_top(s, sep=","):
    parts, depth, quoted, cur = [], 0, False, ""
    for c in s:
        if c == "'":
            quoted = not quoted
        elif not quoted and c == "(":
            depth += 1
        elif not quoted and c == ")":
            depth -= 1
        if c == sep and depth == 0 and not quoted:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += c
    if cur.strip():
        parts.append(cur.strip())
    return parts


PG_CASTS = re.compile(r"::(character varying|double precision|timestamp with time zone|[a-z_]+)(\[\])?")
TOKEN_NOISE = {"check", "any", "array"}


def expr_tokens(expr, pg):
    """Identifiers, literals and operators of an expression, as a set; PostgreSQL's
    rewrites (IN -> = ANY, BETWEEN -> >= AND <=, casts) are folded away."""
    e = expr.strip()
    if pg:
        e = re.sub(r"([\w.]+(?:\([^()]*\))?)\s+BETWEEN\s+(\S+)\s+AND\s+(\S+)",
                   r"\1 >= \2 AND \1 <= \3", e, flags=re.I)
        e = re.sub(r"\bIN\s*\(", "= (", e, flags=re.I)
    e = PG_CASTS.sub("", e.lower()).replace("!=", "<>")
    toks = re.findall(r"'[^']*'|[a-z_][a-z_0-9.]*|\d+(?:\.\d+)?|<>|<=|>=|->>|[<>=]", e)
    return frozenset(t for t in toks if t not in TOKEN_NOISE)


def norm_default(s, pg):
    if s is None:
        return None
    s = s.strip()
    if pg:
        s = s.lower()
        if s.startswith("nextval("):
            return "nextval"
        s = PG_CASTS.sub("", s)
    return strip_parens(squash(s))


def norm_name(s):
    return s.strip().strip('"')


# --------------------------------------------------------------------------
# Constraint and index descriptions


def parse_constraint(text, pg):
    """'[name: ]DEFINITION' -> (name or None, signature)."""
    name = None
    m = re.match(r"^([a-z_0-9]+): (.*)$", text, re.S)
    if m:
        name, text = m.group(1), m.group(2)
    m = re.match(r"^CONSTRAINT\s+(\S+)\s+(.*)$", text, re.S | re.I)
    if m:
        name, text = norm_name(m.group(1)), m.group(2)
    return name, constraint_signature(text, pg)


def cols(s):
    return tuple(norm_name(c) for c in s.split(","))


def constraint_signature(text, pg):
    t = " ".join(text.split())
    up = t.upper()
    if up.startswith("PRIMARY KEY"):
        return ("p", cols(t[t.index("(") + 1:t.index(")")]))
    if up.startswith("UNIQUE"):
        return ("u", cols(t[t.index("(") + 1:t.index(")")]))
    m = re.match(r"FOREIGN KEY\s*\(([^)]*)\)\s*REFERENCES\s+([\w.\"]+)\s*\(([^)]*)\)(.*)$", t, re.I)
    if m:
        rest = m.group(4).upper()
        return ("f", cols(m.group(1)), norm_name(m.group(2)).replace('"', ""), cols(m.group(3)),
                "DEFERRABLE INITIALLY DEFERRED" in rest)
    if up.startswith("CHECK"):
        validated = not up.endswith(" NOT VALID")
        body = t[:-len(" NOT VALID")] if not validated else t
        return ("c", expr_tokens(body[len("CHECK"):], pg), validated)
    raise ValueError(f"unknown constraint: {text}")


def parse_index(text, pg):
    """'[UNIQUE ]name[ USING m] (keys)[ WHERE p]' or a CREATE INDEX statement."""
    t = " ".join(text.split())
    t = re.sub(r"^CREATE\s+", "", t, flags=re.I)
    unique = bool(re.match(r"UNIQUE\s", t, re.I))
    if unique:
        t = t[len("UNIQUE "):]
    t = re.sub(r"^INDEX\s+(IF NOT EXISTS\s+)?", "", t, flags=re.I)
    name, t = t.split(" ", 1)
    t = re.sub(r"^ON\s+\S+\s*", "", t, flags=re.I)
    method = "btree"
    m = re.match(r"USING\s+(\w+)\s*", t, re.I)
    if m:
        method, t = m.group(1).lower(), t[m.end():]
    end = balanced_end(t, t.index("("))
    keys = []
    for k in split_top(t[t.index("(") + 1:end]):
        desc = bool(re.search(r"\s+DESC$", k, re.I))
        k = re.sub(r"\s+(DESC|ASC)$", "", k, flags=re.I)
        keys.append((strip_parens(squash(PG_CASTS.sub("", k.lower()))), desc))
    where = t[end + 1:].strip()
    pred = None
    if where:
        assert where.upper().startswith("WHERE "), where
        pred = expr_tokens(where[6:], pg)
    return norm_name(name), (unique, method if pg else None, tuple(keys), pred)


# --------------------------------------------------------------------------
# Expected catalogue


def load_expected():
    return json.loads(EXPECTED_FILE.read_text(encoding="utf-8"))


PG_TYPES = {
    "TEXT": "text", "INT": "integer", "INTEGER": "integer", "BIGINT": "bigint",
    "BIGSERIAL": "bigint", "DOUBLE PRECISION": "double precision", "REAL": "real",
    "BOOLEAN": "boolean", "JSONB": "jsonb", "BYTEA": "bytea", "UUID": "uuid",
    "NUMERIC": "numeric", "TIMESTAMPTZ": "timestamp with time zone",
    "TEXT[]": "text[]", "UUID[]": "uuid[]",
}


def expected_catalogue(backend):
    """{table: {'columns': [...], 'constraints': [(name, sig)], 'indexes': {name: sig}}}"""
    data = load_expected()
    macros = data["macros"]
    backend_data = data["postgres" if backend == "postgres" else "sqlite"]
    pg = backend == "postgres"
    out = {}
    for table, t in backend_data["tables"].items():
        columns, constraints = [], []
        column_texts = []
        for c in t["columns"]:
            column_texts.extend(macros[c[1:]] if c.startswith("@") else [c])
        for c in column_texts:
            name, rest = c.split(" ", 1)
            default = None
            i = rest.upper().find(" DEFAULT ")
            if i >= 0:
                default, rest = rest[i + len(" DEFAULT "):], rest[:i]
            if default == "@now":
                default = backend_data["now_default"]
            up = rest.upper()
            pk = "PRIMARY KEY" in up
            autoinc = "AUTOINCREMENT" in up
            notnull = "NOT NULL" in up
            ctype = re.sub(r"\s*(NOT NULL|PRIMARY KEY|AUTOINCREMENT)", "", up).strip()
            if pk:
                constraints.append((None, ("p", (name,))))
            if pg:
                serial = ctype == "BIGSERIAL"
                columns.append((name, PG_TYPES[ctype], notnull or pk or serial,
                                "nextval" if serial else norm_default(default, True)))
            else:
                columns.append((name, ctype, notnull, norm_default(default, False), autoinc))
        for c in t["constraints"]:
            for key, val in macros.items():
                if isinstance(val, str):
                    c = c.replace("@" + key, val)
            constraints.append(parse_constraint(c, pg))
        indexes = dict(parse_index(i, pg) for i in t["indexes"])
        out[table] = {"columns": columns, "constraints": constraints, "indexes": indexes}
    return out


# --------------------------------------------------------------------------
# Catalogue readers


def pg_catalogue(conn, schemas):
    out = {}
    with conn.cursor() as cur:
        cur.execute(
            "SELECT c.oid, n.nspname, c.relname FROM pg_class c "
            "JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.relkind IN ('r', 'p') AND n.nspname = ANY(%s) AND c.relname <> %s",
            (list(schemas), PG_HISTORY_TABLE))
        tables = cur.fetchall()
        for oid, nsp, rel in tables:
            cur.execute(
                "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                "pg_get_expr(d.adbin, d.adrelid) FROM pg_attribute a "
                "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                "WHERE a.attrelid = %s AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                (oid,))
            columns = [(n, t, nn, norm_default(d, True)) for n, t, nn, d in cur.fetchall()]
            cur.execute(
                "SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint "
                "WHERE conrelid = %s AND contype IN ('p', 'u', 'f', 'c') ORDER BY conname", (oid,))
            constraints = [(name, constraint_signature(d, True)) for name, d in cur.fetchall()]
            cur.execute(
                "SELECT pg_get_indexdef(i.indexrelid) FROM pg_index i WHERE i.indrelid = %s "
                "AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = i.indexrelid "
                "AND k.conrelid = i.indrelid AND k.contype IN ('p', 'u', 'x'))", (oid,))
            indexes = dict(parse_index(d, True) for (d,) in cur.fetchall())
            out[f"{nsp}.{rel}"] = {"columns": columns, "constraints": constraints,
                                   "indexes": indexes}
    return out


def sqlite_table_constraints(sql):
    """FOREIGN KEY and CHECK clauses of a CREATE TABLE statement."""
    sql = re.sub(r"--[^\n]*", "", sql)
    body = sql[sql.index("(") + 1:balanced_end(sql, sql.index("("))]
    out = []
    for item in split_top(body):
        item = " ".join(item.split())
        up = item.upper()
        if up.startswith(("CONSTRAINT ", "PRIMARY KEY", "UNIQUE", "FOREIGN KEY", "CHECK")):
            name, sig = parse_constraint(item, False)
            if sig[0] in "fc":
                out.append((name, sig))
            continue
        col = norm_name(item.split(" ", 1)[0])
        for m in re.finditer(r"\bCHECK\s*\(", item, re.I):
            end = balanced_end(item, m.end() - 1)
            out.append((None, ("c", expr_tokens(item[m.end() - 1:end + 1], False), True)))
        m = re.search(r"\bREFERENCES\s+(.*)$", item, re.I)
        if m:
            out.append((None, constraint_signature(f"FOREIGN KEY ({col}) REFERENCES {m.group(1)}",
                                                   False)))
    return out


def sqlite_catalogue(conn, ignore=()):
    out = {}
    rows = conn.execute(
        "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
    ).fetchall()
    for table, sql in rows:
        if table in ignore:
            continue
        info = conn.execute(f'PRAGMA table_xinfo("{table}")').fetchall()
        columns = []
        for _, name, ctype, notnull, dflt, pk, _hidden in info:
            autoinc = bool(re.search(rf'\b"?{name}"?\s+INTEGER\s+PRIMARY\s+KEY\s+AUTOINCREMENT',
                                     sql, re.I))
            columns.append((name, ctype.upper(), bool(notnull), norm_default(dflt, False), autoinc))
        constraints = []
        pk_cols = [r[1] for r in sorted((r for r in info if r[5]), key=lambda r: r[5])]
        if pk_cols:
            constraints.append((None, ("p", tuple(pk_cols))))
        for _, iname, _unique, origin, _partial in conn.execute(f'PRAGMA index_list("{table}")'):
            if origin == "u":
                icols = [r[2] for r in conn.execute(f'PRAGMA index_info("{iname}")')]
                constraints.append((None, ("u", tuple(icols))))
        constraints.extend(sqlite_table_constraints(sql))
        indexes = dict(parse_index(s, False) for (s,) in conn.execute(
            "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? "
            "AND sql IS NOT NULL", (table,)))
        out[table] = {"columns": columns, "constraints": constraints, "indexes": indexes}
    return out


# --------------------------------------------------------------------------
# Comparison


def schema_differences(expected, actual):
    """Human-readable list of differences; empty when the schemas agree."""
    diffs = []
    for table in sorted(set(expected) - set(actual)):
        diffs.append(f"missing table {table}")
    for table in sorted(set(actual) - set(expected)):
        diffs.append(f"unexpected table {table}")
    for table in sorted(set(expected) & set(actual)):
        e, a = expected[table], actual[table]
        if [c[0] for c in e["columns"]] != [c[0] for c in a["columns"]]:
            diffs.append(f"{table}: columns {[c[0] for c in a['columns']]}, "
                         f"expected {[c[0] for c in e['columns']]}")
        else:
            for ec, ac in zip(e["columns"], a["columns"]):
                if ec != ac:
                    diffs.append(f"{table}.{ec[0]}: {ac[1:]}, expected {ec[1:]}")
        pool = list(a["constraints"])
        for name, sig in e["constraints"]:
            match = next((x for x in pool if x[1] == sig and (name is None or x[0] == name)), None)
            if match is None:
                diffs.append(f"{table}: missing constraint {name or ''} {sig}")
            else:
                pool.remove(match)
        for name, sig in pool:
            diffs.append(f"{table}: unexpected constraint {name} {sig}")
        for iname in sorted(set(e["indexes"]) | set(a["indexes"])):
            ei, ai = e["indexes"].get(iname), a["indexes"].get(iname)
            if ei != ai:
                diffs.append(f"{table}: index {iname} is {ai}, expected {ei}")
    return diffs


# --------------------------------------------------------------------------
# Fixtures


@pytest.fixture
def pg_conn(pg_dsn):
    import psycopg2
    conn = psycopg2.connect(pg_dsn)
    conn.autocommit = True
    yield conn
    conn.close()


@pytest.fixture
def sqlite_conn(tmp_path):
    assert sqlite3.sqlite_version.startswith("3.40."), sqlite3.sqlite_version
    conn = open_sqlite(str(tmp_path / "schema.db"))
    conn.execute("PRAGMA journal_mode = WAL")
    yield conn
    conn.close()


def pg_schemas():
    return load_expected()["postgres"]["schemas"] + ["public"]


# --------------------------------------------------------------------------
# Tests


@pytest.mark.parametrize("backend", ["postgres", "sqlite"])
def test_script_files_match_migration_list(backend):
    scripts = migration_scripts(backend)
    key = "postgres" if backend == "postgres" else "sqlite"
    assert [stem for _, stem, _ in scripts] == load_expected()[key]["migrations"]
    for version, stem, text in scripts:
        # Only PostgreSQL 9 to 18 manage their own transaction; the engine
        # wraps every other script.
        own = backend == "postgres" and 9 <= version <= 18
        assert owns_transaction(text) == own, stem
        assert (re.search(r"^COMMIT;$", text, re.M) is not None) == own, stem


def test_sqlite_schema_matches_expected(sqlite_conn):
    apply_sqlite(sqlite_conn, migration_scripts("sqlite"))
    diffs = schema_differences(expected_catalogue("sqlite"), sqlite_catalogue(sqlite_conn))
    assert not diffs, "\n".join(diffs)
    assert sqlite_conn.execute("PRAGMA foreign_key_check").fetchall() == []


def test_pg_schema_matches_expected_and_rerun_is_harmless(pg_conn):
    scripts = migration_scripts("postgres")
    apply_pg(pg_conn, scripts)
    expected = expected_catalogue("postgres")
    diffs = schema_differences(expected, pg_catalogue(pg_conn, pg_schemas()))
    assert not diffs, "\n".join(diffs)

    with pg_conn.cursor() as cur:
        cur.execute("SELECT nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' "
                    "AND nspname NOT IN ('information_schema', 'public')")
        assert {r[0] for r in cur.fetchall()} == set(load_expected()["postgres"]["schemas"])
        # Without TimescaleDB the trace tables stay plain tables.
        cur.execute("SELECT count(*) FROM pg_extension WHERE extname = 'timescaledb'")
        if cur.fetchone()[0] == 0:
            cur.execute("SELECT relkind FROM pg_class WHERE oid IN "
                        "('rozerivir.trace_events'::regclass, 'rozerivir.trace_llm_calls'::regclass)")
            assert [r[0] for r in cur.fetchall()] == ["r", "r"]

    # A script that commits by itself may be run again when its history row
    # was lost; doing so must leave the schema as it was.
    apply_pg(pg_conn, [s for s in scripts if owns_transaction(s[2])])
    diffs = schema_differences(expected, pg_catalogue(pg_conn, pg_schemas()))
    assert not diffs, "\n".join(diffs)


def reader_grants(conn):
    role = load_expected()["postgres"]["reader_role"]
    with conn.cursor() as cur:
        cur.execute("SELECT rolcanlogin FROM pg_roles WHERE rolname = %s", (role["name"],))
        (login,) = cur.fetchone()
        cur.execute("SELECT has_schema_privilege(%s, %s, 'USAGE')", (role["name"], role["schema"]))
        (usage,) = cur.fetchone()
        cur.execute(
            "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = %s AND c.relkind IN ('r', 'p') "
            "AND NOT has_table_privilege(%s, c.oid, 'SELECT')", (role["schema"], role["name"]))
        unreadable = [r[0] for r in cur.fetchall()]
    return login, usage, unreadable


def test_pg_reader_role_in_two_databases_of_one_cluster(pg_conn, pg_admin_dsn):
    import psycopg2
    scripts = migration_scripts("postgres")
    apply_pg(pg_conn, scripts)
    assert reader_grants(pg_conn) == (False, True, [])
    # Tables created after the role (outbound queue, audit log, tasks, ...)
    # are readable through the default privileges.
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE rozerivir.later_table (x int)")
    assert reader_grants(pg_conn)[2] == []

    name = "t_" + uuid.uuid4().hex[:16]
    admin = psycopg2.connect(pg_admin_dsn)
    admin.autocommit = True
    admin.cursor().execute(f'CREATE DATABASE "{name}"')
    try:
        second = psycopg2.connect(pg_admin_dsn.rsplit("/", 1)[0] + "/" + name)
        try:
            apply_pg(second, scripts)
            assert reader_grants(second) == (False, True, [])
        finally:
            second.close()
    finally:
        admin.cursor().execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()


KEY_ROW = ("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
           "identity_ref, valid_from, registration_envelope, original_content_hash, "
           "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
           "VALUES (?, 'pk', 'hybrid', 'agent', 'ref', '2025-03-01T12:00:00+00:00', '{}', X'00ff', "
           "'sig', ?, '2025-03-01T12:00:00+00:00', 'h')")


def test_sqlite_upgrade_keeps_rows_of_rebuilt_and_extended_tables(sqlite_conn):
    """V020 adds a non-constant default to a table with rows (and rows that
    reference them); V022 rebuilds the incident table."""
    scripts = migration_scripts("sqlite")
    apply_sqlite(sqlite_conn, [s for s in scripts if s[0] < 20])
    c = sqlite_conn
    c.execute("BEGIN")
    c.execute(KEY_ROW, ("root", "root"))          # self-signed bootstrap row
    c.execute(KEY_ROW, ("peer", "root"))
    c.execute("COMMIT")
    c.execute("INSERT INTO federation_attestations VALUES ('a1', 'root', 'peer', 'vouch', 0.25, "
              "'2025-03-01T12:00:00+00:00', NULL, '{}', X'01', 'sig', NULL, 'root', "
              "'2025-03-01T12:00:00+00:00', NULL, 'h')")
    incident = ("11111111-1111-1111-1111-111111111111", "t1", "critical", "cat", "title", None,
                '["k1"]', "investigating", "2024-01-15T10:00:00.000000Z",
                "2024-01-15T10:00:00.000000Z", None, None, 3, None, None, 0, "h",
                "2024-01-15 10:00:00.123")
    c.execute(f"INSERT INTO rozerivir_incident_records VALUES ({', '.join('?' * 18)})", incident)

    apply_sqlite(c, [s for s in scripts if s[0] >= 20])

    keys = c.execute("SELECT key_id, scrub_key_id, consent_role, trust_type, trust_relationship, "
                     "trust_domains, trusted_at, trusted_by, expires_at, roles "
                     "FROM federation_keys ORDER BY key_id").fetchall()
    assert [k[:6] for k in keys] == [
        ("peer", "root", "unregistered", "temporary", "direct", None),
        ("root", "root", "unregistered", "temporary", "direct", None)]
    for k in keys:
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", k[6]), k
        assert k[7:] == (None, None, None)
    assert c.execute("SELECT attested_key_id, weight FROM federation_attestations").fetchall() == [
        ("peer", 0.25)]
    assert c.execute("PRAGMA foreign_key_check").fetchall() == []
    # The references still hold after the move.
    with pytest.raises(sqlite3.IntegrityError):
        c.execute("DELETE FROM federation_keys WHERE key_id = 'peer'")

    row = c.execute("SELECT * FROM rozerivir_incident_records").fetchone()
    assert row[:18] == incident and row[18:] == (None,) * 11
    c.execute("UPDATE rozerivir_incident_records SET state = 'recurring', severity = 'low'")
    with pytest.raises(sqlite3.IntegrityError):
        c.execute("UPDATE rozerivir_incident_records SET state = 'reopened'")
    assert c.execute("SELECT name FROM sqlite_master WHERE name LIKE '%_v22' "
                     "OR name = 'federation_keys_before_trust'").fetchall() == []


SQLITE_CLOCK_DEFAULTS = [
    # (insert leaving the column to its default, select of that column, form of the text)
    ("INSERT INTO rozoravidu_nodes (node_id, scope, node_type, attributes, updated_by) "
     "VALUES ('n', 'LOCAL', 't', '{}', 'w')",
     "SELECT created_at FROM rozoravidu_nodes", r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"),
    ("INSERT INTO rozerivir_secrets_access_log (accessor, operation, success) "
     "VALUES ('a', 'store', 1)",
     "SELECT created_at FROM rozerivir_secrets_access_log", r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"),
    ("INSERT INTO accord_public_keys (key_id, public_key_base64) VALUES ('k', 'pk')",
     "SELECT created_at FROM accord_public_keys", r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"),
]


def test_sqlite_clock_defaults_fill_their_columns(sqlite_conn):
    apply_sqlite(sqlite_conn, migration_scripts("sqlite"))
    for insert, select, form in SQLITE_CLOCK_DEFAULTS:
        sqlite_conn.execute(insert)
        (value,) = sqlite_conn.execute(select).fetchone()
        assert value is not None and re.fullmatch(form, value), (select, value)


# --------------------------------------------------------------------------
# The same schema, migrated by the engine itself


def test_engine_migrates_sqlite_file_to_expected_schema(tmp_path):
    import orvan_persist

    path = tmp_path / "engine.db"
    orvan_persist.Engine(f"sqlite:///{path}", "schema-test")
    conn = open_sqlite(str(path))
    try:
        history = conn.execute(
            "SELECT version, checksum FROM orvan_persist_schema_history ORDER BY version").fetchall()
        assert [v for v, _ in history] == [v for v, _, _ in migration_scripts("sqlite")]
        assert all(c is not None for _, c in history)
        diffs = schema_differences(expected_catalogue("sqlite"),
                                   sqlite_catalogue(conn, ignore=("orvan_persist_schema_history",)))
        assert not diffs, "\n".join(diffs)
    finally:
        conn.close()
    # Reopening applies nothing new.
    orvan_persist.Engine(f"sqlite:///{path}", "schema-test")
    conn = open_sqlite(str(path))
    try:
        assert conn.execute("SELECT count(*) FROM orvan_persist_schema_history").fetchone()[0] == len(history)
    finally:
        conn.close()


def test_engine_migrates_postgres_to_expected_schema(pg_dsn, pg_conn):
    import orvan_persist

    orvan_persist.Engine(pg_dsn, "schema-test")
    diffs = schema_differences(expected_catalogue("postgres"), pg_catalogue(pg_conn, pg_schemas()))
    assert not diffs, "\n".join(diffs)
    with pg_conn.cursor() as cur:
        cur.execute("SELECT version FROM orvan_persist_schema_history ORDER BY version")
        assert [r[0] for r in cur.fetchall()] == [v for v, _, _ in migration_scripts("postgres")]


def test_two_processes_open_one_fresh_postgres_database(pg_dsn, pg_conn):
    import subprocess
    import sys

    code = ("import orvan_persist, sys; orvan_persist.Engine(sys.argv[1], 'schema-test'); print('opened')")
    procs = [subprocess.Popen([sys.executable, "-c", code, pg_dsn], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    outs = [p.communicate(timeout=120) for p in procs]
    for p, (out, err) in zip(procs, outs):
        assert p.returncode == 0, err
        assert out.strip() == "opened"
    with pg_conn.cursor() as cur:
        cur.execute("SELECT version, count(*) FROM orvan_persist_schema_history GROUP BY version ORDER BY version")
        rows = cur.fetchall()
    assert [v for v, _ in rows] == [v for v, _, _ in migration_scripts("postgres")]
    assert all(n == 1 for _, n in rows)
