"""The transport's examples in docs/host-interface.md are what it really
accepts and prints: the documented configuration lines (pointed at this
test's service) connect a host and a viewer, each documented command is taken
and has its effect, and every documented message is printed by these
sessions, key for key (durations only need to be numbers)."""

import base64
import json
import os
import subprocess

import documented
from conftest import BIN, SESSION, Transport

KEY_ROUTE = "/v1/me/transport-key"
DOCUMENTED_ORIGIN = "http://127.0.0.1:8080"
MEASURED = {"phaseMs", "roundTripMs", "sourceSha256", "verification", "rateBps", "appLimited", "minRttMs",
            "smoothedRttMs", "pendingBytes", "socketBytes"}


def configs(origin, **changes):
    """The documented configuration lines (host first), for the service at `origin`."""
    lines = [text for _, text in documented.examples("transport-config")]
    assert len(lines) == 2 and json.loads(lines[0])["host"] and not json.loads(lines[1]).get("host")
    out = []
    for line in lines:
        assert DOCUMENTED_ORIGIN in line
        line = line.replace(DOCUMENTED_ORIGIN, origin)
        if changes:
            cfg = json.loads(line)
            cfg.update(changes)
            line = json.dumps(cfg, separators=(",", ":"))
        out.append(line)
    return out


def start_pair(service, made, **changes):
    host_line, viewer_line = configs(service.origin, **changes)
    host = Transport(BIN, service.origin, True, config_line=host_line)
    viewer = Transport(BIN, service.origin, False, config_line=viewer_line)
    made += [host, viewer]
    for side in (host, viewer):
        side.wait_for(kind="state", state="connected", timeout=30)
    return host, viewer


def send_documented(command, host, viewer):
    """Sends one documented command the way its form says and waits for its effect."""
    cmd = json.loads(command)
    if cmd["kind"] == "data":
        before = len(viewer.all(kind="data"))
        host.send_raw(command.encode() + b"\n")
        got = viewer.wait_for(kind="data", count=before + 1)
        assert got.get("data", "") == cmd.get("data", "")
    elif cmd["kind"] == "video":
        payload = bytes(range(97, 97 + cmd["size"])) if "size" in cmd else base64.b64decode(cmd["data"])
        before = len(viewer.all(kind="video"))
        host.send_raw(command.encode() + b"\n" + (payload if "size" in cmd else b""))
        host.wait_for(kind="sent", id=cmd["id"])
        assert viewer.wait_for(kind="video", count=before + 1)["bytes"] == payload
    elif cmd["kind"] == "view-lease":
        host.send_raw(command.encode() + b"\n")
        host.wait_for(kind="view-lease", id=cmd["id"], timeout=5)
    else:
        raise AssertionError(f"no way to check the documented command {command}")
    assert host.proc.poll() is None  # taken, not refused


def test_documented_lines_are_what_the_transport_takes_and_prints(service):
    made = []
    try:
        # With binaryIPC, as documented: every command in its binary-mode form.
        host, viewer = start_pair(service, made)
        commands = [text for _, text in documented.examples("transport-command")]
        base64_video = [c for c in commands if json.loads(c)["kind"] == "video" and "data" in json.loads(c)]
        for command in commands:
            if command not in base64_video:
                send_documented(command, host, viewer)
        host.wait_for(kind="trace", has="roundTripMs", timeout=5)
        # The relay cut and the resumed session.
        service.control("POST", "/_control/relay/act", {"session": SESSION, "side": "host", "action": "drop"})
        for side in (host, viewer):
            side.wait_for(kind="trace", phase="relay-resume", phaseState="done", timeout=30)
            side.wait_for(kind="state", state="connected", count=2, timeout=30)
        for side in (host, viewer):
            assert side.finish()[0] == 0

        # Without binaryIPC, video travels as base64 in both directions.
        host, viewer = start_pair(service, made, binaryIPC=False)
        assert base64_video
        for command in base64_video:
            send_documented(command, host, viewer)
        for side in (host, viewer):
            assert side.finish()[0] == 0

        # A service that refuses the session for good.
        service.route(method="POST", path=KEY_ROUTE, status=401)
        refused = Transport(BIN, service.origin, True, config_line=configs(service.origin)[0])
        made.append(refused)
        refused.wait_for(kind="state", state="ended")
        status, err = refused.finish(timeout=20)
        assert status == 1
        assert [err.decode()] == [text + "\n" for _, text in documented.examples("transport-stderr")]

        build = subprocess.run([BIN, "--build-info"], capture_output=True, timeout=20)
        printed = [line for side in made for _, line in side.lines] + build.stdout.splitlines()
        for tag in ("transport-output", "transport-build-info"):
            missing = documented.unmatched(tag, printed, MEASURED)
            assert not missing, "documented but never printed:\n" + "\n".join(
                f"docs/host-interface.md:{n}: {text}" for n, text in missing)
    finally:
        for side in made:
            side.kill()


def test_the_readme_host_loop_runs_a_session(transports, service, monkeypatch):
    """The smallest host application loop of the README, as it stands, against
    this test's service and a viewer: its data and paced video arrive."""
    with open(os.path.join(os.path.dirname(documented.DOCUMENT), "..", "README.md"), encoding="utf-8") as f:
        readme = f.read()
    loop = readme.split("```python\n", 1)[1].split("```", 1)[0]
    monkeypatch.setenv("PATH", os.path.dirname(BIN) + os.pathsep + os.environ["PATH"])
    host_line = configs(service.origin, binaryIPC=False)[0]  # the loop sends base64 video
    frames = [os.urandom(1000), os.urandom(131072)]
    viewer = transports(False)
    exec(loop, {"config": json.loads(host_line), "frames": frames})  # noqa: S102 - the README's own code
    assert viewer.wait_for(kind="data")["data"] == base64.b64encode(b"hello").decode()
    for n, frame in enumerate(frames, start=1):
        assert viewer.wait_for(kind="video", count=n)["bytes"] == frame
