#!/usr/bin/env python3
"""Builds the seed corpus of every fuzz target from the test fixtures.

usage: make_seeds.py OUT_DIR

Each target gets the string literals of its family's C++ tests (raw literals
and ordinary ones that read as JSON or as a time text) and the JSON test
data; the batch target also gets envelopes wrapping the trace vectors.
"""
import hashlib
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests" / "cpp"
DATA = ROOT / "tests" / "data"

# target -> test folders whose literals seed it
FAMILIES = {
    "json": ["core_json", "ingest", "read"],
    "time": ["core_time", "core_json", "telemetry", "incident", "tasks"],
    "codec": ["core_time", "crypto", "keyring", "directory"],
    "batch": ["ingest", "verify", "traces"],
    "directory": ["directory", "keytrust"],
    "audit": ["audit", "keytrust"],
    "consensus": ["consensus"],
    "derived": ["derived"],
    "secrets": ["secrets"],
    "graph": ["graph"],
    "telemetry": ["telemetry"],
    "incident": ["incident"],
    "tasks": ["tasks"],
    "outbound": ["outbound"],
    "classification": ["ingest", "read"],
}

RAW = re.compile(r'R"([^(\s]{0,16})\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
TIMEISH = re.compile(r"^\s*[+-]?\d{1,6}\s*-")


def unescape(s):
    try:
        return s.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1", "replace")
    except Exception:
        return None


def literals(folder):
    out = []
    for path in sorted((TESTS / folder).glob("*.[ch]pp")):
        text = path.read_text(errors="replace")
        for m in RAW.finditer(text):
            out.append(m.group(2).encode())
        stripped = RAW.sub("", text)
        for m in PLAIN.finditer(stripped):
            raw = unescape(m.group(1))
            if not raw:
                continue
            s = raw.decode("latin-1")
            if s[:1] in "{[" or TIMEISH.match(s):
                out.append(raw)
    return out


def data_docs():
    out = []
    for path in sorted((DATA / "verify").glob("*.json")):
        doc = json.loads(path.read_text())
        items = doc if isinstance(doc, list) else [doc]
        for item in items:
            if isinstance(item, dict):
                for v in item.values():
                    if isinstance(v, str) and v[:1] in "{[":
                        out.append(v.encode())
                out.append(json.dumps(item).encode())
    corpus = ROOT / "tests" / "cpp" / "core_json" / "canonical_corpus.txt"
    out += [line.encode() for line in corpus.read_text().splitlines()[:400] if line]
    return out


def batches():
    out = []
    for vec in json.loads((DATA / "verify" / "trace_vectors.json").read_text()):
        text = vec.get("trace_json")
        if not text:
            continue
        try:
            trace = json.loads(text)
        except ValueError:
            continue
        version = trace.get("trace_schema_version", "2.7.0") if isinstance(trace, dict) else "2.7.0"
        env = {
            "events": [{"event_type": "complete_trace", "trace": trace, "trace_level": "detailed"}],
            "batch_timestamp": "2024-01-01T10:00:00Z",
            "consent_timestamp": "2024-01-01T09:00:00Z",
            "trace_level": "detailed",
            "trace_schema_version": version,
        }
        out.append(json.dumps(env).encode())
        out.append(json.dumps(env, separators=(",", ":")).encode())
        out.append(text.encode())
    return out


def main():
    out_dir = pathlib.Path(sys.argv[1])
    shared = data_docs()
    for target, folders in FAMILIES.items():
        seeds = []
        for folder in folders:
            seeds += literals(folder)
        if target in ("json", "batch", "consensus", "audit", "directory", "derived"):
            seeds += shared
        if target == "batch":
            seeds += batches()
        d = out_dir / target
        d.mkdir(parents=True, exist_ok=True)
        for s in seeds:
            if 0 < len(s) <= 65536:
                (d / hashlib.sha1(s).hexdigest()).write_bytes(s)
        print(f"{target}: {len(list(d.iterdir()))} seeds")


if __name__ == "__main__":
    main()
