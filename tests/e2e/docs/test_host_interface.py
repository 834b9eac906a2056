"""docs/host-interface.md and docs/schema/ hold together: every JSON example
is tagged with what it shows (so a test in the program's suite holds it to the
program's real behaviour) and fits its schema, and every schema is valid and
linked from the page. What each program really prints and accepts is checked
in its own suite (test_documented_<program>.py)."""

import glob
import json
import os

import jsonschema
import pytest

import documented
import schema_check

# What each tag shows: the schema its lines must fit, by program or by name.
TAGS = {
    "transport-config": ("schema", "transport-config"),
    "transport-command": ("schema", "transport-command"),
    "transport-output": ("program", "kestrovane-transport"),
    "transport-proxy-output": ("program", "kestrovane-transport"),
    "transport-build-info": ("program", "kestrovane-transport"),
    "transport-stderr": (None, None),
    "input-event-direct": ("schema", "input-event"),
    "input-event-automation": ("schema", "input-event"),
    "input-output": ("program", "kestrovane-input"),
    "input-stderr": (None, None),
    "agent-output": ("program", "kestrovane-agent"),
    "agent-stderr": (None, None),
    "deployment-record": ("schema", "deployment-record"),
    "agent-ui": ("schema", "agent-registration"),
    "wol-output": ("program", "kestrovane-wol"),
    "wol-stderr": (None, None),
}


def test_every_json_block_is_a_tagged_example_and_every_tag_is_known():
    for language, tag, line, _ in documented.blocks():
        if language == "json" or tag is not None:
            assert tag in TAGS, f"docs/host-interface.md:{line}: block ```{language} {tag or ''} has no known tag"


@pytest.mark.parametrize("tag", sorted(TAGS))
def test_examples_fit_their_schema(tag):
    kind, name = TAGS[tag]
    lines = documented.examples(tag)
    assert lines, f"no example tagged {tag}"
    if kind is None:
        return
    for number, text in lines:
        message = json.loads(text)
        if kind == "program":
            wrong = schema_check.problems(name, message)
        else:
            wrong = [e.message for e in schema_check.validator(name).iter_errors(message)]
        assert not wrong, f"docs/host-interface.md:{number}: {text}\n" + "\n".join(wrong)


def test_every_schema_is_valid_and_linked_from_the_page():
    with open(documented.DOCUMENT, encoding="utf-8") as f:
        page = f.read()
    names = sorted(os.path.basename(p)[:-len(".schema.json")]
                   for p in glob.glob(os.path.join(schema_check.SCHEMA_DIR, "*.schema.json")))
    assert names
    for name in names:
        jsonschema.Draft202012Validator.check_schema(schema_check.validator(name).schema)
        assert f"(schema/{name}.schema.json)" in page, f"{name} is not linked from docs/host-interface.md"
    # Every schema a program's output is checked against exists.
    for shapes in schema_check.PROGRAMS.values():
        assert {name for _, name in shapes} <= set(names)


def test_an_example_matches_only_the_line_it_shows():
    """The rule the program suites hold examples to: same keys in the same
    order and the same values; measured values only of the same type."""
    printed = '{"kind":"state","state":"connected","transport":"relay","viewLease":true}'
    assert documented.same_line(printed, printed)
    assert not documented.same_line(printed.replace("relay", "direct"), printed)
    assert not documented.same_line('{"state":"connected","kind":"state","transport":"relay","viewLease":true}',
                                    printed)  # key order counts
    assert documented.same_line('{"kind":"trace","phase":"exchange","phaseState":"done","phaseMs":1.5}',
                                '{"kind":"trace","phase":"exchange","phaseState":"done","phaseMs":2031.25}',
                                measured={"phaseMs"})
    assert not documented.same_line('{"kind":"trace","phaseMs":1.5}', '{"kind":"trace","phaseMs":"1.5"}',
                                    measured={"phaseMs"})
