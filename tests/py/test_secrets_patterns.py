"""Filter patterns through the engine: which texts a catalogue pattern claims,
and the filtered text that results. The expected matches are written by hand
or derived from Python's unicodedata; each stored row is checked by its
content HMAC computed here, and the filtered text is rebuilt here by replacing
each match text in claim order."""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import unicodedata

import pytest

import orvan_persist as o
from rawdb import connect

MASTER = bytes(range(7, 39))
EM_SPACE, NBSP, ARABIC_3 = "\u2003", "\u00a0", "\u0663"

# The alphabetic code points that are neither letters, letter numbers nor
# marks (Other_Alphabetic symbols of PropList.txt): circled, squared and
# negative circled or squared Latin letters.
OTHER_ALPHABETIC_SYMBOLS = [(0x24B6, 0x24E9), (0x1F130, 0x1F149), (0x1F150, 0x1F169), (0x1F170, 0x1F189)]


def is_word(ch):
    """The Unicode word class: alphabetic, marks, decimal digits, connector punctuation, joiners."""
    cat = unicodedata.category(ch)
    return (cat[0] in "LM" or cat in ("Nl", "Nd", "Pc") or ch in "\u200c\u200d"
            or any(lo <= ord(ch) <= hi for lo, hi in OTHER_ALPHABETIC_SYMBOLS))


def runs(text, inside):
    """The distinct maximal runs of characters for which inside() holds, in order."""
    out, cur = [], ""
    for ch in text + "\0":
        if ch != "\0" and inside(ch):
            cur += ch
            continue
        if cur and cur not in out:
            out.append(cur)
        cur = ""
    return out


# Persian "I want" (a zero-width non-joiner inside the word), a letter number
# (ROMAN NUMERAL TWELVE), circled and squared letters, a combining mark.
WORD_TEXTS = ["pass=\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 ok",
              "pass=XI\u216bv2\u200d_ z",
              "pass=\u24b6\u24e9\U0001f130\U0001f189e\u0301 z"]
WORD_CASES = [case for text in WORD_TEXTS for case in (
    (r"pass=\w+", "d", text, ["pass=" + runs(text[5:], is_word)[0]]),
    (r"[\w]+", "d", text, runs(text, is_word)),
    (r"[\W]+", "d", text, runs(text, lambda ch: not is_word(ch))),
)]

# (regex, description, text, match texts in claim order)
CASES = WORD_CASES + [
    # Negated Perl classes inside brackets are Unicode, like \d, \w, \s.
    (r"[\D]+", "d", f"a{ARABIC_3}b", ["a", "b"]),
    (r"[^\W_]+", "d", "naïve_straße", ["naïve", "straße"]),
    (r"[\S]+", "d", f"x{EM_SPACE}y", ["x", "y"]),
    (r"k[^\S]v", "d", f"k{NBSP}v k v", [f"k{NBSP}v", "k v"]),
    # \b and \B are the regex engine's ASCII boundaries: "é" is no word character to them.
    (r"\b\w+\b", "d", "café", ["caf"]),
    (r"\Bé", "d", " é", ["é"]),
    # Anchors hold at the ends of the whole text only, not after the first match;
    # every occurrence of a claimed text is replaced all the same.
    (r"^k\d", "d", "k1 k2 k1", ["k1"]),
    (r"\d$", "d", "1 2 3", ["3"]),
    # An empty match is claimed once and placed at every character boundary.
    (r"z*", "d", "ab", [""]),
    # Empty matches right after a match are skipped.
    (r"a*", "d", "aba", ["a"]),
    # Matches lie on character boundaries: \B holds inside a four-byte
    # character but nowhere between characters of this text.
    (r"\B", "d", "a\U0001F600a", []),
    # A later match text of the same pattern rewrites the placeholder of an earlier one.
    (r"xyz|7", "d7", "xyz 7", ["xyz", "7"]),
]


@pytest.fixture
def eng(dsn):
    e = o.Engine(dsn, "k")
    e.secrets_rotate_master_key(base64.b64encode(MASTER).decode(), "ops")
    return e, dsn


def stored_hmacs(dsn, uuids):
    conn, pg = connect(dsn)
    table = "rozerivir_secrets.secrets" if pg else "rozerivir_secrets_secrets"
    out = []
    for u in uuids:
        sql = f"SELECT content_hmac FROM {table} WHERE CAST(secret_uuid AS TEXT) = " + ("%s" if pg else "?")
        if pg:
            with conn.cursor() as cur:
                cur.execute(sql, (u,))
                out.append(bytes(cur.fetchone()[0]))
        else:
            out.append(conn.execute(sql, (u,)).fetchone()[0])
    conn.close()
    return out


def test_pattern_table(eng):
    e, dsn = eng
    for regex, description, text, matches in CASES:
        e.secrets_update_filter_config(json.dumps(
            ["global", {"patterns": [{"regex": regex, "description": description}]}]), "ops")
        out = json.loads(e.secrets_process_incoming_text(text, "m", "me"))
        refs = out["refs"]
        assert len(refs) == len(matches), (regex, out)
        expected_macs = [hmac.new(MASTER, m.encode(), hashlib.sha256).digest() for m in matches]
        assert stored_hmacs(dsn, [r["uuid"] for r in refs]) == expected_macs, regex
        filtered = text
        for m, ref in zip(matches, refs):
            filtered = filtered.replace(m, f"{{SECRET:{ref['uuid']}:{ref['description']}}}")
        assert out["filtered_text"] == filtered, regex


# Results of every width of str: ASCII, Latin-1, two- and four-byte
# characters, the widest first, last or alone, beside and inside the match.
WIDTH_TEXTS = ["tok-1 plain", "caf\u00e9 tok-1", "\u00ff tok-1 \u00e9\u00e9", "tok-1 \u20ac",
               "\u20ac\u00e9 tok-1 x", "tok-1 \U0001F600", "\U0001F600\u20ac\u00e9a tok-1 \u00ff",
               "tok-\u0661\u0662 \u3042", "\u00e9" * 9 + "tok-1" + "\U0010FFFF"]


@pytest.mark.parametrize("description", ["d", "d\u00e9", "d\u4e2d"])
def test_a_result_of_any_width_is_the_str_python_makes_of_it(eng, description):
    e, _ = eng
    e.secrets_update_filter_config(json.dumps(
        ["global", {"patterns": [{"regex": r"tok-\d+", "description": description}]}]), "ops")
    for text in WIDTH_TEXTS:
        res = e.secrets_process_incoming_text(text, "m", "me")
        out = json.loads(res)
        match = text[text.index("tok-"):].split(" ")[0].rstrip("\U0010FFFF")
        ph = f"{{SECRET:{out['refs'][0]['uuid']}:{description}}}"
        assert out["filtered_text"] == text.replace(match, ph), text
        # Built at the width Python itself would give it (the narrowest that
        # holds its widest character), as equal strs of other widths would
        # compare equal and still differ in size.
        assert sys.getsizeof(res) == sys.getsizeof(res.encode().decode()), text


def test_same_pattern_rewrite_reaches_into_the_placeholder(eng):
    e, _ = eng
    e.secrets_update_filter_config(json.dumps(
        ["global", {"patterns": [{"regex": "xyz|7", "description": "d7"}]}]), "ops")
    out = json.loads(e.secrets_process_incoming_text("xyz 7", "m", "me"))
    first, second = (r["uuid"] for r in out["refs"])
    seven = "{SECRET:" + second + ":d7}"
    # "7" stood in the text, in the first placeholder's description, and
    # wherever the first UUID has a 7; the second placeholder is not searched again.
    assert out["filtered_text"] == "{SECRET:" + first.replace("7", seven) + ":d" + seven + "} " + seven


BOUND_CHILD = r"""
import base64, json, resource, sys
limit = 4 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import orvan_persist as o
e = o.Engine(sys.argv[1], "k")
e.secrets_rotate_master_key(base64.b64encode(bytes(range(7, 39))).decode(), "ops")
e.secrets_update_filter_config(json.dumps(
    ["global", {"patterns": [{"regex": "[0-9a-fA-Z]", "description": "d"}]}]), "ops")
try:
    out = ["ok", len(json.loads(e.secrets_process_incoming_text(sys.argv[2], "m", "me"))["filtered_text"])]
except Exception as exc:
    out = [type(exc).__name__, isinstance(exc, o.Permanent), str(exc)]
print(json.dumps(out))
"""


def filter_in_child(dsn, text):
    """Filters `text` with the catalogue [0-9a-fA-Z] in a process with 4 GiB of address space."""
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    done = subprocess.run([sys.executable, "-c", BOUND_CHILD, dsn, text], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.splitlines()[-1])


def test_placeholders_that_multiply_the_text_stop_at_the_bound(dsn):
    # Every placeholder holds hex digits and a "d", so each replacement of one
    # character multiplies the text: 16 characters would give 600 million on
    # average, but the placeholders' UUIDs are random and about one run in 50
    # stays under the bound. Each character 16 times makes that one in tens
    # of thousands.
    text = "0123456789abcdef" * 16
    distinct = list(dict.fromkeys(text))
    kind, permanent, message = filter_in_child(dsn, text)
    assert (kind, permanent) == ("Permanent", True), message
    assert message.startswith("invalid argument: filtered text too large"), message
    conn, pg = connect(dsn)
    sql = ("SELECT secret_uuid FROM rozerivir_secrets{}access_log WHERE purpose = 'try_claim_secret stored: d' "
           "ORDER BY log_id").format("." if pg else "_")
    if pg:
        with conn.cursor() as cur:
            cur.execute(sql)
            claimed = [str(u) for (u,) in cur.fetchall()]
    else:
        claimed = [u for (u,) in conn.execute(sql).fetchall()]
    conn.close()
    # The characters were claimed in order up to the replacement that passed
    # the bound; nothing after it. The lengths follow from the placeholders:
    # each replacement of a character puts its placeholder in place of every
    # occurrence, and the placeholder's own characters are searched later.
    bound = 64 * 2**20 + 16 * len(text.encode())
    counts = {ch: text.count(ch) for ch in text}
    size = len(text)
    for step, (ch, uuid) in enumerate(zip(distinct, claimed)):
        ph = f"{{SECRET:{uuid}:d}}"
        n = counts[ch]
        size += n * (len(ph) - 1)
        if step < len(claimed) - 1:
            assert size <= bound, step
            counts = {c: counts.get(c, 0) + n * ph.count(c) if c != ch else n * ph.count(c)
                      for c in set(counts) | set(ph)}
        else:
            assert size > bound, step
    assert 1 <= len(claimed) <= len(distinct)
    assert stored_hmacs(dsn, claimed) == [hmac.new(MASTER, ch.encode(), hashlib.sha256).digest()
                                          for ch in distinct[:len(claimed)]]
    kind, permanent, message = filter_in_child(dsn, "0123456789abcdefABCDE")
    assert (kind, permanent) == ("Permanent", True), message


MEMORY_CHILD = r"""
import base64, json, resource, sys
cap = 512 << 20
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
import orvan_persist as o


def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmHWM"))


def catalogue(regex):
    e.secrets_update_filter_config(json.dumps(
        ["global", {"patterns": [{"regex": regex, "description": "d"}]}]), "ops")


e = o.Engine(sys.argv[1], "k")
e.secrets_rotate_master_key(base64.b64encode(bytes(range(7, 39))).decode(), "ops")
out = {}
# Accepted: "a" at every third byte of 2 MiB, each put in a 47-byte placeholder.
catalogue("a")
text = "abc" * ((2 << 20) // 3)
before = peak()
res = e.secrets_process_incoming_text(text, "m", "me")
out["accepted_growth"] = peak() - before
out["result_size"] = len(res)
r = json.loads(res)
del res
ph = "{SECRET:%s:d}" % r["refs"][0]["uuid"]
out["accepted_ok"] = len(r["refs"]) == 1 and r["filtered_text"] == text.replace("a", ph)
del r, text
# The same text ending in a character beyond ASCII: the result becomes a
# str of one (Latin-1) or two bytes a character, known only at its end.
for name, last, width in (("latin-1", "\u00e9", 1), ("wide", "\u20ac", 2)):
    text = "abc" * ((2 << 20) // 3) + last
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what is resident now
    before = peak()
    res = e.secrets_process_incoming_text(text, "m", "me")
    growth = peak() - before
    r = json.loads(res)
    out[name] = {"growth": growth, "input": len(text.encode()), "json": len(res.encode()),
                 "str": len(res) * width, "ok": r["filtered_text"] == text.replace("a", ph)}
    del res, r, text
# Refused: the anchored pattern finds "a" once, and its one match text
# occurs at each of the 48 MiB.
catalogue("^a")
big = "a" * (48 << 20)
try:
    e.secrets_process_incoming_text(big, "m", "me")
    out["refused"] = None
except Exception as exc:
    out["refused"] = [type(exc).__name__, str(exc)]
out["peak"] = peak()
print(json.dumps(out))
"""


def test_filtering_memory_stays_proportional_and_a_refusal_needs_little(dsn):
    # In a process with 512 MiB of address space: the refusal is decided
    # from counts before per-occurrence state is built (listing each
    # occurrence and the chosen ones took about 34 bytes per byte, 1.6 GiB
    # here), and an accepted filtering holds little beyond its texts.
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, dsn], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["accepted_ok"]
    # The engine's copy of the input, occurrence lists of at most 2.2 bytes
    # per input byte, and two of the filtered text, its JSON form and the str
    # made of it (all of one size here: the text is ASCII without escapes).
    mib = 1 << 20
    assert out["accepted_growth"] <= 2 * mib + 5 * mib + 2 * out["result_size"] + 8 * mib, out
    # With a character beyond ASCII: the caller's str also keeps its UTF-8
    # form, and the str is made in one go beside the JSON form (not first as
    # an ASCII str of the whole text, then widened into a second one).
    for name in ("latin-1", "wide"):
        got = out[name]
        assert got["ok"], name
        assert got["growth"] <= 2 * got["input"] + 5 * mib + got["json"] + got["str"] + 8 * mib, (name, got)
    n = 48 * mib
    ph = len("{SECRET:") + 36 + len(":d}")
    expected = ("invalid argument: filtered text too large (description=\"d\"): the replacements would make it "
                f"{n * ph} bytes, past the bound of {16 * n + 64 * mib} bytes for an input of {n} bytes")
    assert out["refused"] == ["Permanent", expected], out
    assert out["peak"] < 512 * mib, out
    # The match text claimed before its replacement failed stays stored.
    conn, pg = connect(dsn)
    sql = "SELECT content_hmac FROM rozerivir_secrets{}secrets".format("." if pg else "_")
    if pg:
        with conn.cursor() as cur:
            cur.execute(sql)
            macs = [bytes(m) for (m,) in cur.fetchall()]
    else:
        macs = [m for (m,) in conn.execute(sql).fetchall()]
    conn.close()
    assert macs == [hmac.new(MASTER, b"a", hashlib.sha256).digest()]
