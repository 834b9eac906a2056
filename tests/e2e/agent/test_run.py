"""The long-running mode: keeping the host application running until
SIGTERM or SIGINT. Every wait is bounded."""
import json
import os
import signal
import subprocess
import time

import pytest


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A child of ours that ended but was not reaped yet is not alive either.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(") ")[-1][0] != "Z"


def parent_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("PPid:")).split()[1])


def register(world, pid):
    path = world.home / "Library" / "Application Support" / "Kestrovane" / "agent-ui.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"pid": pid}))


def background_starts(world):
    return [e for e in world.stub_events() if e[0] == "start" and e[3] == ["--background"]]


def stop(proc, sig=signal.SIGTERM):
    """Signals the agent; returns its exit status and how long it took to end."""
    sent = time.monotonic()
    proc.send_signal(sig)
    status = proc.wait(timeout=5)
    return status, time.monotonic() - sent


@pytest.mark.parametrize("operation,sig", [("--run", signal.SIGTERM), ("--service", signal.SIGINT)])
def test_starts_the_application_and_leaves_it_running_when_stopped(world, operation, sig):
    agent = world.start(operation)
    starts = world.wait_for(lambda: background_starts(world), timeout=5)
    assert len(starts) == 1, world.stub_events()
    child = starts[0][1]
    # An application of its own, as the system would start it: not the
    # agent's child, nor in its session.
    assert parent_of(child) != agent.pid
    assert os.getsid(child) == child
    time.sleep(0.3)
    status, took = stop(agent, sig)
    assert status == 0
    assert took < 1.0
    assert agent.stdout.read() == "" and agent.stderr.read() == ""
    assert alive(child)


def test_restarts_the_application_about_three_seconds_after_it_exits(world):
    agent = world.start("--run", env=world.env(KV_STUB_LIFETIME_MS="200"))
    starts = world.wait_for(lambda: len(background_starts(world)) >= 2 and background_starts(world), timeout=10)
    assert starts, world.stub_events()
    exits = [e for e in world.stub_events() if e[0] == "exit"]
    gap = starts[1][2] - exits[0][2]
    assert 2.7 <= gap <= 4.5, gap
    status, took = stop(agent)
    assert status == 0 and took < 1.0


def test_does_not_start_a_second_copy_while_a_registered_one_runs(world):
    registered = subprocess.Popen([str(world.host), "registered"], env=world.env())
    try:
        register(world, registered.pid)
        world.wait_for(lambda: world.stub_events(), timeout=5)
        agent = world.start("--run")
        time.sleep(3.5)  # the first check and the one after a pause
        assert background_starts(world) == []

        registered.kill()
        registered.wait(timeout=5)
        assert world.wait_for(lambda: background_starts(world), timeout=5), world.stub_events()
        status, took = stop(agent)
        assert status == 0 and took < 1.0
    finally:
        if registered.poll() is None:
            registered.kill()
            registered.wait()


def test_an_oversized_registration_counts_as_unusable(world):
    registered = subprocess.Popen([str(world.host), "registered"], env=world.env())
    try:
        register(world, registered.pid)
        path = world.home / "Library" / "Application Support" / "Kestrovane" / "agent-ui.json"
        record = json.dumps({"pid": registered.pid})
        path.write_text(record + " " * (65536 - len(record)))
        world.wait_for(lambda: world.stub_events(), timeout=5)
        agent = world.start("--run")
        time.sleep(0.5)  # the first check names the registered copy
        assert background_starts(world) == []

        path.write_text(record + " " * (65537 - len(record)))  # one byte too many
        assert world.wait_for(lambda: background_starts(world), timeout=5), world.stub_events()
        assert stop(agent)[0] == 0
    finally:
        registered.kill()
        registered.wait()


@pytest.mark.parametrize("content", ['{"pid":1}', '{"pid":"%d"}', "not json", '{"pid":%d.5}', '{"pid":-4}'])
def test_an_unusable_registration_leads_to_a_start(world, content):
    register(world, 0)
    path = world.home / "Library" / "Application Support" / "Kestrovane" / "agent-ui.json"
    path.write_text(content.replace("%d", str(os.getpid())))
    agent = world.start("--run")
    assert world.wait_for(lambda: background_starts(world), timeout=5)
    assert stop(agent)[0] == 0


def test_keeps_retrying_silently_without_the_application(world):
    world.host.unlink()
    agent = world.start("--run")
    time.sleep(3.5)
    assert agent.poll() is None
    status, took = stop(agent)
    assert status == 0 and took < 1.0
    assert agent.stdout.read() == "" and agent.stderr.read() == ""


def test_fails_without_a_home_folder(world):
    env = world.env()
    del env["HOME"]
    result = world.run("--run", env=env, timeout=10)
    assert (result.status, result.out, result.err) == (1, "", "Kestrovane agent: $HOME is not defined\n")
