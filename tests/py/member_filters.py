"""Stored JSON objects and member filters whose keys a JSON path would misread
(quotes, backslashes, dots, brackets, dollars, the empty key, non-ASCII), with
the expected matches computed here by PostgreSQL's containment rule."""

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


def _kind(v):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    return type(v).__name__


def contains(stored, wanted):
    """jsonb's @> on decoded values: objects and arrays by containment, scalars by type and value."""
    if _kind(stored) != _kind(wanted):
        return False
    if isinstance(wanted, dict):
        return all(k in stored and contains(stored[k], v) for k, v in wanted.items())
    if isinstance(wanted, list):
        return all(any(contains(s, w) for s in stored) for w in wanted)
    return stored == wanted


def expected(wanted):
    """Indexes into STORED of the objects the filter matches."""
    return {i for i, s in enumerate(STORED) if contains(s, wanted)}
