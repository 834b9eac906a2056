"""The agent's examples in docs/host-interface.md are what it really prints:
its status, build information and error line, and, provisioned as the
installer does it (in a private root), the stored record and its report."""

import base64
import json
import time

import documented
from conftest import needs_namespace
from test_run import background_starts, stop

MEASURED = {"sourceSha256"}


def provisioning_arguments(record):
    """The --provision words that store `record` (a documented record line)."""
    fields = json.loads(record)
    args = ["--server", fields["server"], "--token", fields["token"], "--host-only", "1" if fields["hostOnly"] else "0"]
    if "group" in fields:
        args += ["--group", fields["group"]]
    if "profile" in fields:
        args += ["--profile", base64.b64encode(json.dumps(fields["profile"]).encode()).decode()]
    return args


def unmatched(printed):
    return documented.unmatched("agent-output", [r.out for r in printed if r.status == 0], MEASURED)


@needs_namespace
def test_documented_agent_lines_are_what_it_prints(world):
    [(_, record)] = documented.examples("deployment-record")
    printed = [world.run("--status"), world.run("--build-info"), world.run("--deployment", system=True)]
    stored = world.run("--provision", *provisioning_arguments(record), system=True)
    assert (stored.status, stored.out, stored.err) == (0, "", "")
    assert world.record.read_text(encoding="utf-8") == record
    printed.append(world.run("--deployment", system=True))
    missing = unmatched(printed)
    assert not missing, "documented but never printed:\n" + "\n".join(
        f"docs/host-interface.md:{n}: {text}" for n, text in missing)

    refused = world.run("--bogus")
    assert refused.status == 1 and refused.out == ""
    assert [refused.err] == [text + "\n" for _, text in documented.examples("agent-stderr")]


def test_documented_registration_keeps_a_second_copy_from_starting(world):
    [(_, line)] = documented.examples("agent-ui")
    first = world.start("--run")
    starts = world.wait_for(lambda: background_starts(world), timeout=5)
    assert stop(first)[0] == 0
    running = starts[0][1]  # the host application it started, still running
    path = world.home / "Library" / "Application Support" / "Kestrovane" / "agent-ui.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(line.replace(str(json.loads(line)["pid"]), str(running)))
    second = world.start("--run")
    time.sleep(1.0)  # its first check comes at once
    assert stop(second)[0] == 0
    assert len(background_starts(world)) == 1, world.stub_events()
