#!/usr/bin/env python3
"""Writes canonical_corpus.txt: pairs of lines, a JSON input text (members
unsorted, raw UTF-8, random spacing) and the canonical bytes Python gives
for it with json.dumps(sort_keys=True, ensure_ascii=True, separators=(",", ":")).

Run from anywhere; the corpus is written beside this script. Deterministic."""
import json
import os
import random

rng = random.Random(20240611)

SPECIAL = ['"', "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x00", "\x01", "\x1f", "\x7f", "\x80", "\x9f",
           "\u00e9", "\u2028", "\u2029", "\ufeff", "\uffff", "\U0001f600", "\U0010ffff", "~", "a", "B", " "]


def rand_char():
    r = rng.random()
    if r < 0.45:
        return chr(rng.randint(0x20, 0x7e))
    if r < 0.7:
        return rng.choice(SPECIAL)
    if r < 0.85:
        return chr(rng.randint(0x80, 0xd7ff))
    if r < 0.95:
        return chr(rng.randint(0xe000, 0xffff))
    return chr(rng.randint(0x10000, 0x10ffff))


def rand_str(max_len=8):
    return "".join(rand_char() for _ in range(rng.randint(0, max_len)))


def rand_int():
    r = rng.random()
    if r < 0.5:
        return rng.randint(-1000, 1000)
    if r < 0.8:
        return rng.randint(-(2 ** 63), 2 ** 64 - 1)
    return rng.choice([1, -1]) * rng.randint(2 ** 64, 10 ** 30)


def rand_value(depth):
    r = rng.random()
    if depth > 4 or r < 0.45:
        leaf = rng.random()
        if leaf < 0.4:
            return rand_int()
        if leaf < 0.85:
            return rand_str()
        return rng.choice([None, True, False])
    if r < 0.7:
        return [rand_value(depth + 1) for _ in range(rng.randint(0, 5))]
    return {rand_str(4): rand_value(depth + 1) for _ in range(rng.randint(0, 6))}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    lines = []
    for _ in range(400):
        value = rand_value(0)
        if isinstance(value, dict):
            items = list(value.items())
            rng.shuffle(items)
            value = dict(items)
        sep = rng.choice([(",", ":"), (", ", ": "), (" ,", " : ")])
        source = json.dumps(value, ensure_ascii=False, separators=sep)
        expected = json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":"))
        # Inputs must stay one line: json.dumps escapes line feeds inside strings.
        assert "\n" not in source
        lines.append(source)
        lines.append(expected)
    with open(os.path.join(here, "canonical_corpus.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
