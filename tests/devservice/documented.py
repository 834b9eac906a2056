"""The example blocks of docs/host-interface.md, for the tests that hold them
to what the programs really print and accept.

An example block is a fenced block whose info string names its language and
what it shows, for instance ```json transport-output; every non-empty line
of it is one example."""

import json
import os
import re

DOCUMENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "host-interface.md")
FENCE = re.compile(r"^```(\S*)(?:[ \t]+(\S+))?[ \t]*$")


def blocks(path=DOCUMENT):
    """Every fenced block: (language, tag or None, line number of its first line, its lines)."""
    found = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    at = 0
    while at < len(lines):
        opening = FENCE.match(lines[at])
        if not opening:
            at += 1
            continue
        end = at + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        found.append((opening.group(1), opening.group(2), at + 2, lines[at + 1:end]))
        at = end + 1
    return found


def examples(tag, path=DOCUMENT):
    """(line number, text) of every example line of the blocks tagged `tag`."""
    return [(first + n, text) for _, block_tag, first, lines in blocks(path) if block_tag == tag
            for n, text in enumerate(lines) if text.strip()]


def fields(text):
    """A JSON line as nested lists of (key, value), so that key order counts."""
    return json.loads(text, object_pairs_hook=list)


def _same(example, actual, measured):
    if isinstance(example, list) and isinstance(actual, list):
        if len(example) != len(actual):
            return False
        if all(isinstance(p, tuple) for p in example + actual):  # objects: keys in order
            return all(ek == ak and (ek in measured and type(ev) is type(av) or
                                     ek not in measured and _same(ev, av, measured))
                       for (ek, ev), (ak, av) in zip(example, actual))
        return all(_same(e, a, measured) for e, a in zip(example, actual))
    if isinstance(example, (int, float)) and isinstance(actual, (int, float)):
        return example == actual and isinstance(example, bool) == isinstance(actual, bool)
    return example == actual


def same_line(example, actual, measured=()):
    """True when the JSON line `actual` has the keys of `example` in the same
    order and the same values, except that the values of `measured` keys (a
    duration, a digest) only need the same JSON type."""
    try:
        return _same(fields(example), fields(actual), set(measured))
    except ValueError:
        return False


def unmatched(tag, printed, measured=()):
    """The examples of `tag` that no line of `printed` (texts or bytes) matches."""
    lines = [p.decode() if isinstance(p, bytes) else p for p in printed]
    return [(n, text) for n, text in examples(tag)
            if not any(same_line(text, line.rstrip("\n"), measured) for line in lines)]
