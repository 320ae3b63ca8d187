"""Filter patterns through the engine: which texts a catalogue pattern claims,
and the filtered text that results. The expected matches are written by hand
or derived from Python's unicodedata; each stored row is checked by its
content HMAC computed here, and the filtered text is rebuilt here by replacing
each match text in claim order."""
import base64
import hashlib
import hmac
import json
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
