"""Stored JSON values and member filters for the listings' containment filters,
with the expected matches computed here by PostgreSQL's containment rule.

STORED/FILTERS: keys a JSON path would misread (quotes, backslashes, dots,
brackets, dollars, the empty key, non-ASCII) and top-level scalars.
NESTED_STORED/NESTED_FILTERS: JSON texts with nested objects and arrays at
depths 1 to 3, numbers written in several forms, strings with escapes; their
expected matches are asked of the PostgreSQL server as well."""
import json
from decimal import Decimal

STORED = [
    {"a": {"b": 1}},
    {'a"."b': 1},
    {'a"': 1},
    {"a\\b": "x"},
    {"a.b": True, "a": {"b": True}},
    {"$": 1, "$.x": 2},
    {"a[0]": 1, "a": [1]},
    {"it's": "q", "'": "'"},
    {"": 0},
    {"é": "ü", "😀": 1, "\t": "tab"},
    {"n": 1.0},
    {"n": 1},
    {"n": True},
    {"n": "1"},
    {"n": None},
    {"n": [1, 2]},
    {"n": {"x": 1}},
    {"n": -9223372036854775808, "m": 18446744073709551615},
    [1],
    "0",
    {"0": 1},
]

FILTERS = [
    {'a"."b': 1}, {'a"': 1}, {"a\\b": "x"}, {"a.b": True}, {"a": {"b": 1}}, {"$": 1}, {"$.x": 2},
    {"$": 1, "$.x": 2}, {"$": 1, "$.x": 3}, {"a[0]": 1}, {"it's": "q"}, {"'": "'"}, {"": 0}, {"é": "ü"},
    {"😀": 1}, {"\t": "tab"}, {"n": 1}, {"n": 1.0}, {"n": True}, {"n": "1"}, {"n": None}, {"n": [1, 2]},
    {"n": {"x": 1}}, {"n": -9223372036854775808}, {"m": 18446744073709551615}, {"0": 1}, {"missing": 1},
]


NESTED_STORED = [
    '{"n": {"x": 1, "y": 2}}',
    '{"n": {"x": 1.0}}',
    '{"n": {"x": -0.0}}',
    '{"n": {"x": 12345678901234567890}}',
    '{"n": {"x": 1e400, "y": 0.001}}',
    '{"n": {"x": {"z": [1, 2, 3]}}}',
    '{"n": {"x": {"z": {"w": [2]}}}}',
    '{"n": [1, 2]}',
    '{"n": [2, 1, 1]}',
    '{"n": [1]}',
    '{"n": [[1, 2], 3]}',
    '{"n": [{"a": 1, "b": 2}, {"c": 3}]}',
    '{"n": [{"a": [1, {"b": 2}]}]}',
    '{"n": []}',
    '{"n": {}}',
    '{"n": 1}',
    '{"n": "1"}',
    '{"n": [null, true, false, "1", 1.5e-7, 100]}',
    '{"n": {"s": "a\\"b\\\\c\\u00e9\\n", "t": "\\ud83d\\ude00"}}',
    '{"n": {"x": true}}',
    '{"n": {"x": null}}',
    '{"m": {"x": 1}}',
]

NESTED_FILTERS = [
    # objects in objects
    '{"n": {"x": 1}}', '{"n": {"y": 2, "x": 1}}', '{"n": {"x": 1, "q": 1}}', '{"n": {}}', '{"n": {"x": {}}}',
    '{"n": {"x": {"z": [3]}}}', '{"n": {"x": {"z": [3, 4]}}}', '{"n": {"x": {"z": []}}}',
    '{"n": {"x": {"z": {"w": [2]}}}}', '{"n": {"x": {"z": {"w": 2}}}}', '{"n": {"x": {"z": {}}}}',
    # numbers by value
    '{"n": {"x": 1e0}}', '{"n": {"x": 10E-1}}', '{"n": {"x": 1.000}}', '{"n": {"x": 0.1e1}}', '{"n": {"x": 2}}',
    '{"n": {"x": -0}}', '{"n": {"x": 0}}', '{"n": {"x": 0.0e5}}', '{"n": {"x": -1}}',
    '{"n": {"x": 12345678901234567891}}', '{"n": {"x": 12345678901234567890.0}}',
    '{"n": {"x": 1.2345678901234567890e19}}', '{"n": {"x": 12345678901234567000}}',
    '{"n": {"x": 10e399}}', '{"n": {"x": 1e401}}', '{"n": {"y": 1e-3}}', '{"n": {"y": 0.0010}}',
    '{"n": [1.5E-7]}', '{"n": [0.00000015, 1e2]}', '{"n": [100.0000000000000000000001]}',
    # arrays in objects, order and repeats ignored
    '{"n": [2, 1]}', '{"n": [1, 1, 1]}', '{"n": [1]}', '{"n": [2]}', '{"n": []}', '{"n": 1}', '{"n": [1.0, 2e0]}',
    '{"n": [[1]]}', '{"n": [[]]}', '{"n": [[2], 3]}', '{"n": [[1, 2, 3]]}', '{"n": [3, [2, 1]]}',
    # arrays of objects
    '{"n": [{"a": 1}]}', '{"n": [{"a": 1, "c": 3}]}', '{"n": [{"c": 3}, {"b": 2}]}', '{"n": [{}]}',
    '{"n": [{"a": [{"b": 2}]}]}', '{"n": [{"a": [{"b": 2.0}, 1]}]}', '{"n": [{"a": [{"b": 2, "c": 1}]}]}',
    '{"n": [{"a": 1}, 3]}',
    # scalars by kind
    '{"n": [null]}', '{"n": [false]}', '{"n": [true, null]}', '{"n": ["1"]}', '{"n": "1"}', '{"n": [0]}',
    '{"n": {"x": true}}', '{"n": {"x": null}}', '{"n": {"x": false}}', '{"n": {"x": "1"}}', '{"n": null}',
    # strings with escapes: compared as decoded text
    '{"n": {"s": "a\\"b\\\\c\\u00e9\\n"}}', '{"n": {"s": "a\\u0022b\\u005cc\u00e9\\u000a"}}',
    '{"n": {"s": "a\\"b\\\\c\\u00e9"}}', '{"n": {"t": "\U0001F600"}}',
    '{"m": {}}', '{"m": {"x": 1.0}}', '{}',
]


def _kind(v):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float, Decimal)):
        return "number"
    return type(v).__name__


def _contains(stored, wanted):
    if _kind(stored) != _kind(wanted):
        return False
    if isinstance(wanted, dict):
        return all(k in stored and _contains(stored[k], v) for k, v in wanted.items())
    if isinstance(wanted, list):
        return all(any(_contains(s, w) for s in stored) for w in wanted)
    return stored == wanted


def contains(stored, wanted):
    """jsonb's @> on decoded values: objects and arrays by containment, scalars by kind and value (numbers as
    exact decimals); only at the top does an array contain a scalar element."""
    if isinstance(stored, list) and not isinstance(wanted, (list, dict)):
        return any(_contains(s, wanted) for s in stored)
    return _contains(stored, wanted)


def decode(text):
    """A JSON text with its numbers as exact decimals."""
    return json.loads(text, parse_int=Decimal, parse_float=Decimal)


def expected(wanted):
    """Indexes into STORED of the objects the filter matches."""
    return {i for i, s in enumerate(STORED) if contains(s, wanted)}


def nested_expected(pg_admin_dsn):
    """{filter text: indexes into NESTED_STORED it matches}, as the PostgreSQL server answers "stored @> filter"
    for every pair, after checking that contains() answers the same."""
    import psycopg2

    pairs = [(s, f) for f in NESTED_FILTERS for s in NESTED_STORED]
    conn = psycopg2.connect(pg_admin_dsn)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT s::jsonb @> f::jsonb FROM unnest(%s::text[], %s::text[]) WITH ORDINALITY AS t(s, f, i) "
                        "ORDER BY i", ([s for s, _ in pairs], [f for _, f in pairs]))
            server = [r[0] for r in cur.fetchall()]
    finally:
        conn.close()
    out = {f: set() for f in NESTED_FILTERS}
    for (s, f), got in zip(pairs, server):
        assert contains(decode(s), decode(f)) == got, (s, f, got)
        if got:
            out[f].add(NESTED_STORED.index(s))
    return out
