"""Whole sessions: two transports and the development service on loopback,
driven as the host application drives them. The direct route needs network
namespaces (test_direct.py); here every session goes through the relay."""

import base64
import os
import signal
import time

import pytest

from conftest import HOST_SEED, HOST_TOKEN, SESSION, STOPPED, VIEWER_SEED, VIEWER_TOKEN

KEY_ROUTE = "/v1/me/transport-key"


def connected_pair(transports, **settings):
    host = transports(True, **settings)
    viewer = transports(False, **settings)
    for side in (host, viewer):
        state = side.wait_for(kind="state", state="connected", timeout=30)
        assert state["transport"] == "relay"
    return host, viewer


def assert_clean_end(side):
    status, err = side.finish()
    assert status == 0 and err == b""
    assert not side.all(kind="state", state="ended")


@pytest.mark.parametrize("binary", [False, True], ids=["base64", "binary"])
def test_relay_session_carries_data_both_ways_and_video_to_the_viewer(transports, binary):
    host, viewer = connected_pair(transports, binaryIPC=binary)
    assert [m["state"] for m in host.all(kind="state")] == ["connecting", "connected"]

    host.send_data(b"from host")
    viewer.send_data(b"from viewer \x00\xff")
    assert viewer.wait_for(kind="data")["data"] == "ZnJvbSBob3N0"
    assert host.wait_for(kind="data")["data"] == "ZnJvbSB2aWV3ZXIgAP8="

    frames = [os.urandom(131072), os.urandom(1), bytes(range(256)) * 300]
    for n, frame in enumerate(frames, start=1):
        host.send_video(frame, id=n)
        # The host application sends the next packet once the last one has left.
        assert host.wait_for(kind="sent", id=n)
    for n, frame in enumerate(frames, start=1):
        assert viewer.wait_for(kind="video", count=n)["bytes"] == frame

    # Pings flow once a second; their round trips are reported.
    rtt = viewer.wait_for(kind="trace", has="roundTripMs", timeout=5)
    assert 0 <= rtt["roundTripMs"] < 15000
    assert_clean_end(host)
    assert_clean_end(viewer)


def test_link_reports_come_about_once_a_second_only_when_asked_for(transports):
    host = transports(True, linkReports=True, binaryIPC=True)
    viewer = transports(False)
    for side in (host, viewer):
        side.wait_for(kind="state", state="connected", timeout=30)
    # Video for about three seconds, each packet on the "sent" of the last.
    frame = os.urandom(131072)
    deadline = time.monotonic() + 3
    n = 0
    while time.monotonic() < deadline:
        n += 1
        host.send_video(frame, id=n)
        host.wait_for(kind="sent", id=n)
    host.wait_for(kind="link", count=3, timeout=5)
    reports = host.timed(kind="link")
    for _, m in reports:
        # The figures of the host's socket to the relay, on loopback.
        assert m["transport"] == "relay"
        assert m["rateBps"] >= 0 and m["socketBytes"] >= 0 and m["pendingBytes"] >= 0
        assert 0 <= m["minRttMs"] < 1000 and 0 <= m["smoothedRttMs"] < 1000
        assert isinstance(m["appLimited"], bool)
    assert any(m["rateBps"] > 1000000 for _, m in reports), reports
    # About once a second (at once on a change of the rate, which loopback
    # has at the start).
    gaps = [b - a for (a, _), (b, _) in zip(reports, reports[1:])]
    assert max(gaps) <= 2.5 and sum(gaps) / len(gaps) >= 0.3, gaps
    assert not viewer.all(kind="link")
    assert_clean_end(host)
    assert_clean_end(viewer)


def test_a_dropped_relay_resumes_without_asking_the_service_again(service, transports):
    host, viewer = connected_pair(transports, diagnostics=True)
    before = len(service.requests())
    service.control("POST", "/_control/relay/act", {"session": SESSION, "side": "host", "action": "drop"})
    for side in (host, viewer):
        side.wait_for(kind="state", state="reconnecting", timeout=30)
        side.wait_for(kind="trace", phase="retry-wait", phaseState="done", timeout=30)
        side.wait_for(kind="state", state="connected", count=2, timeout=30)
        resume = side.wait_for(kind="trace", phase="relay-resume", phaseState="done", timeout=5)
        assert resume["phaseMs"] < 30000
    # The resume uses the remembered peer: no metadata, no key registration.
    later = [r["path"] for r in service.requests()[before:]]
    assert all(path.startswith("/v1/relay/") for path in later), later
    host.send_data(b"after the drop")
    assert viewer.wait_for(kind="data")["data"] == "YWZ0ZXIgdGhlIGRyb3A="
    # Both sides show the same verification code for each connection, and
    # the resumed connection has a new one.
    host_codes, viewer_codes = ([m["verification"] for m in side.all(kind="state", state="connected")]
                                for side in (host, viewer))
    assert host_codes == viewer_codes
    assert host_codes[0] != host_codes[1]


def test_unauthorised_key_registration_ends_the_transport(service, transports):
    service.route(method="POST", path=KEY_ROUTE, status=401)
    side = transports(True)
    status, err = side.proc.wait(timeout=20), side.proc.stderr.read()
    side.reader.join(timeout=5)
    assert status == 1 and err == STOPPED
    assert [m["state"] for m in side.all(kind="state")] == ["connecting", "ended"]


def test_a_failing_service_is_retried_until_it_answers(service, transports):
    service.route(method="POST", path=KEY_ROUTE, status=500, times=2)
    host = transports(True)
    host.wait_for(kind="state", state="connecting", count=3)
    viewer = transports(False)
    for side in (host, viewer):
        side.wait_for(kind="state", state="connected", timeout=30)
    states = [m["state"] for m in host.all(kind="state")]
    assert states == ["connecting", "reconnecting"] * 2 + ["connecting", "connected"]
    assert_clean_end(host)
    assert_clean_end(viewer)


@pytest.mark.parametrize("recovery,expected", [(False, [300, 600, 1200, 2400]), (True, [300, 600, 1000, 1000])])
def test_back_off_between_attempts(service, transports, recovery, expected):
    service.route(method="POST", path=KEY_ROUTE, status=500)
    side = transports(True, diagnostics=True, recovery=recovery)
    side.wait_for(kind="state", state="connecting", count=len(expected) + 1, timeout=30)
    waits = [m["phaseMs"] for m in side.all(kind="trace", phase="retry-wait", phaseState="done")][:len(expected)]
    starts = [t for t, _ in side.timed(kind="state", state="connecting")]
    gaps = [(b - a) * 1000 for a, b in zip(starts, starts[1:])][:len(expected)]
    for want, waited, gap in zip(expected, waits, gaps):
        # Measured from both sides: the wait itself and the time between attempts,
        # with room for a loaded two-core machine.
        assert want - 5 <= waited <= want + 250, (waits, expected)
        assert want <= gap + 5 <= want + 600, (gaps, expected)
    assert_clean_end(side)


def test_every_phase_that_starts_also_ends(transports):
    host, viewer = connected_pair(transports, diagnostics=True)
    host.send_data(b"x")
    viewer.wait_for(kind="data")
    assert_clean_end(host)
    assert_clean_end(viewer)
    for side in (host, viewer):
        traces = [m for m in side.all(kind="trace") if "phase" in m]
        started = [m["phase"] for m in traces if m["phaseState"] == "start"]
        ended = [m["phase"] for m in traces if m["phaseState"] in ("done", "failed")]
        assert {"bind-key", "metadata", "peer-key", "relay-dial", "relay-handshake", "exchange"} <= set(started)
        assert sorted(started) == sorted(ended)
        # Phases pair up in order: no name is open twice at once.
        open_phases = set()
        for m in traces:
            if m["phaseState"] == "start":
                assert m["phase"] not in open_phases
                open_phases.add(m["phase"])
            else:
                open_phases.remove(m["phase"])
                assert m["phaseMs"] >= 0
        exchange_end = [m for m in traces if m["phase"] == "exchange" and m["phaseState"] != "start"][-1]
        # The side whose input closed first cancels; its peer sees the channel close.
        assert exchange_end["phaseState"] == "failed"
        assert exchange_end["reason"] == ("canceled" if side is host else "peer-closed") or \
            exchange_end["reason"] == "canceled"


@pytest.mark.parametrize("moment", ["at-once", "connecting", "connected", "waiting"])
def test_closing_standard_input_ends_quietly_in_every_phase(service, transports, moment):
    if moment == "waiting":
        service.route(method="POST", path=KEY_ROUTE, status=500)
    side = transports(True)
    if moment == "connecting":
        side.wait_for(kind="state", state="connecting")
    elif moment == "connected":
        peer = transports(False)
        side.wait_for(kind="state", state="connected", timeout=30)
        peer.wait_for(kind="state", state="connected", timeout=30)
    elif moment == "waiting":
        side.wait_for(kind="state", state="reconnecting")
    started = time.monotonic()
    assert_clean_end(side)
    assert time.monotonic() - started < 5


def test_commands_before_the_connection_are_dropped(transports):
    host = transports(True)
    host.wait_for(kind="state", state="connecting")
    host.send_data(b"too early")
    viewer = transports(False)
    for side in (host, viewer):
        side.wait_for(kind="state", state="connected", timeout=30)
    host.send_data(b"in time")
    assert viewer.wait_for(kind="data")["data"] == "aW4gdGltZQ=="
    time.sleep(0.5)
    assert len(viewer.all(kind="data")) == 1


def stall(viewer, host):
    """Stops the viewer process and fills the route until a host send can no longer finish."""
    os.kill(viewer.proc.pid, signal.SIGSTOP)
    frame = bytes(131072)
    for n in range(1, 200):
        host.send_video(frame, id=n)
        try:
            host.wait_for(kind="sent", id=n, timeout=1)
        except AssertionError:
            return n
    raise AssertionError("the route never filled up")


def test_the_65th_queued_data_command_ends_the_transport(transports):
    host, viewer = connected_pair(transports, binaryIPC=True)
    try:
        stall(viewer, host)
        # A missing "sent" may only wait for the link to drain, with the pump
        # free: one data command first takes the pump into a write that cannot
        # finish, so that every later one stays queued.
        host.send_data(b"d" * 4096)
        time.sleep(0.5)
        for _ in range(65):
            host.send_data(b"d" * 4096)
        status = host.proc.wait(timeout=10)
    finally:
        os.kill(viewer.proc.pid, signal.SIGCONT)
    assert status == 0
    assert host.proc.stderr.read() == b""
    assert not host.all(kind="state", state="ended")


def test_a_host_application_that_stops_reading_freezes_nothing(transports):
    host, viewer = connected_pair(transports)
    viewer.pause_reading()
    # 20 s of data from the peer, far more than the pipe and the transport's
    # output queue hold: the rest waits in the peer connection.
    started = time.monotonic()
    for n in range(400):
        host.send_data(n.to_bytes(4, "big") * 1024)
        time.sleep(max(0.0, started + (n + 1) * 0.05 - time.monotonic()))
    stalled = host.timed(kind="trace", peerAlive=True)
    viewer.resume_reading()

    # The viewer kept pinging while its application was not reading.
    beats = [t for t, _ in stalled if t >= started]
    assert beats and beats[-1] > started + 18, beats
    assert all(b - a < 3 for a, b in zip([started, *beats], beats)), beats
    data = [viewer.wait_for(kind="data", count=n + 1, timeout=30) for n in range(400)]
    expected = [base64.b64encode(n.to_bytes(4, "big") * 1024).decode() for n in range(400)]
    assert [m["data"] for m in data] == expected
    time.sleep(0.5)
    assert len(viewer.all(kind="data")) == 400
    for side in (host, viewer):
        assert [m["state"] for m in side.all(kind="state")] == ["connecting", "connected"]
    assert_clean_end(host)
    assert_clean_end(viewer)


def test_a_second_video_while_one_waits_ends_the_transport(transports):
    host, viewer = connected_pair(transports, binaryIPC=True)
    try:
        waiting = stall(viewer, host)  # the pump is stuck sending this one...
        host.send_video(b"queued", id=waiting + 1)  # ...this one waits in the queue...
        host.send_video(b"refused", id=waiting + 2)  # ...and this one finds it full
        status = host.proc.wait(timeout=10)
    finally:
        os.kill(viewer.proc.pid, signal.SIGCONT)
    assert status == 0


def test_a_peer_killed_mid_frame_makes_the_other_side_reconnect(transports):
    host, viewer = connected_pair(transports, binaryIPC=True)
    # Packets in flight (one at a time, as the host application sends them);
    # the kill lands in the middle of one.
    for n in range(1, 4):
        host.send_video(os.urandom(131072), id=n)
        host.wait_for(kind="sent", id=n)
    host.send_video(os.urandom(131072), id=4)
    viewer.kill()
    host.wait_for(kind="state", state="reconnecting", timeout=30)
    # A new viewer process joins the same session and the host serves it.
    again = transports(False)
    again.wait_for(kind="state", state="connected", timeout=40)
    host.wait_for(kind="state", state="connected", count=2, timeout=40)
    host.send_data(b"still here")
    assert again.wait_for(kind="data")["data"] == "c3RpbGwgaGVyZQ=="


@pytest.mark.parametrize("body", ["not json", '{"protocol":5}', "[]", '{"candidates":"x"}' + " " * 5000])
def test_garbage_from_the_service_is_retried_without_harm(service, transports, body):
    service.route(path="/v1/sessions/" + "ses_" + "s" * 48 + "/transport", status=200, body=body, times=2)
    host, viewer = connected_pair(transports)
    assert host.all(kind="state", state="reconnecting")
    assert_clean_end(host)
    assert_clean_end(viewer)


def test_no_secret_reaches_standard_output_or_error(transports):
    host, viewer = connected_pair(transports, diagnostics=True)
    host.send_data(b"x")
    viewer.wait_for(kind="data")
    for side, token, seed in ((host, HOST_TOKEN, HOST_SEED), (viewer, VIEWER_TOKEN, VIEWER_SEED)):
        side.finish()
        everything = repr(side.all()).encode() + side.proc.stderr.read()
        assert token.encode() not in everything and seed.encode() not in everything
        assert token[4:].encode() not in everything
