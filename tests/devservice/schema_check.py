"""Checks what the four programs print on standard output against the
published JSON Schemas (docs/schema), so that a field that changes without
its schema fails the black-box suites. Each line is matched to the one schema
its program uses for lines of that shape."""

import json
import os

import jsonschema

SCHEMA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "schema")

_validators = {}


def validator(name):
    """The validator of docs/schema/<name>.schema.json."""
    if name not in _validators:
        with open(os.path.join(SCHEMA_DIR, name + ".schema.json"), encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        _validators[name] = jsonschema.Draft202012Validator(schema)
    return _validators[name]


# Per program: (a key that marks the shape, the schema for it), first match wins.
PROGRAMS = {
    "kestrovane-transport": [("product", "transport-build-info"), ("kind", "transport-message")],
    "kestrovane-input": [("product", "input-build-info"), ("inputPermission", "input-probe"), ("ok", "input-answer")],
    "kestrovane-agent": [("product", "agent-build-info"), ("installed", "agent-status"),
                         ("present", "agent-deployment")],
    "kestrovane-wol": [("sent", "wol-result")],
}


def program_of(argv):
    """The program among argv (which may start with unshare, ip netns exec...), or None."""
    if isinstance(argv, (str, bytes, os.PathLike)):
        argv = [argv]
    for arg in argv:
        name = os.path.basename(os.fsdecode(arg))
        if name in PROGRAMS:
            return name
    return None


def schema_for(program, message):
    if isinstance(message, dict):
        for key, name in PROGRAMS[program]:
            if key in message:
                return name
    return None


def _closest(error):
    """For a line that fits no variant of a oneOf: what keeps it from the
    variant of its own "kind" that it comes closest to."""
    branches = {}
    for sub in error.context:
        branches.setdefault(sub.relative_schema_path[0], []).append(sub)
    same_kind = {n: errs for n, errs in branches.items()
                 if not any(list(e.relative_schema_path)[1:] == ["properties", "kind", "const"] for e in errs)}
    if not same_kind:
        return error.message
    n, errs = min(same_kind.items(), key=lambda item: len(item[1]))
    branch = error.schema["oneOf"][n]
    variant = branch.get("$ref", branch.get("title", str(n))).rsplit("/", 1)[-1]
    return f"as {variant}: " + "; ".join(e.message for e in errs)


def problems(program, message):
    """What is wrong with one decoded output line, as texts (empty when it is fine)."""
    name = schema_for(program, message)
    if name is None:
        return [f"no {program} schema describes {message!r}"]
    return [f"{name}: {'/'.join(map(str, e.absolute_path)) or '(line)'}: "
            + (_closest(e) if e.validator == "oneOf" and e.context else e.message)
            for e in validator(name).iter_errors(message)]


def check_line(program, line):
    """Raises AssertionError when one output line (bytes or text, line feed
    included or not) is not JSON or does not fit its schema."""
    try:
        message = json.loads(line)
    except ValueError as bad:
        raise AssertionError(f"{program} printed a line that is not JSON: {line!r} ({bad})") from None
    found = problems(program, message)
    if found:
        raise AssertionError(f"{program} printed {line!r}, which its schema refuses: " + "; ".join(found))
    return message


def check_output(program, out):
    """Checks everything a program printed (bytes or text). With binary video a
    transport line carrying "size" is followed by that many raw bytes, skipped."""
    if not out:
        return
    data = out if isinstance(out, bytes) else out.encode()
    at = 0
    while at < len(data):
        end = data.find(b"\n", at)
        if end < 0:
            end = len(data)  # an unterminated last line is still checked
        message = check_line(program, data[at:end])
        at = end + 1
        if program == "kestrovane-transport" and message.get("kind") == "video" and "size" in message:
            at += message["size"]
