"""Sessions from a network whose only way out is an HTTP proxy: Debian's
tinyproxy in a namespace between the transports' and the development
service's (tests/devservice/proxied.py), so that nothing reaches the service
but through the proxy. The service speaks https with a certificate made for
the test. Needs root and tinyproxy; skipped otherwise."""

import os
import sys
import time

import pytest

import documented
from conftest import BIN, SESSION, Transport

sys.path.insert(0, os.path.join(os.path.dirname(documented.__file__)))
import proxied  # noqa: E402

pytestmark = pytest.mark.skipif(proxied.available() is not None, reason=proxied.available() or "")

USER, PASSWORD = "kestrovane", "Pr0xy-s3cret"
PRINTED = []  # every line the transports of this module printed, for the documented examples


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    net = proxied.Network(str(tmp_path_factory.mktemp("proxied")))
    yield net
    net.remove()


@pytest.fixture
def transports(network):
    made = []

    def make(host, env=None, **settings):
        t = Transport(BIN, network.origin, host, prefix=network.run_in(network.client),
                      env=network.transport_env(**(env or {})), diagnostics=True, **settings)
        made.append(t)
        return t

    yield make
    for t in made:
        t.kill()
        PRINTED.extend(line for _, line in t.lines)
        # Proxy credentials are secrets: never in the output.
        assert not any(PASSWORD.encode() in line for _, line in t.lines)
        assert PASSWORD.encode() not in (t.proc.stderr.read() or b"")


@pytest.fixture
def proxy(network):
    started = []

    def start(**options):
        p = proxied.Tinyproxy(network, **options)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def connected_pair(make, **settings):
    host, viewer = make(True, **settings), make(False, **settings)
    for side in (host, viewer):
        side.wait_for(kind="state", state="connected", timeout=30)
    return host, viewer


def test_a_whole_session_over_the_relay_through_the_proxy(network, transports, proxy):
    tinyproxy = proxy(credentials=(USER, PASSWORD))
    url = f"http://{USER}:{PASSWORD}@{tinyproxy.address}"
    host, viewer = connected_pair(transports, binaryIPC=True, proxy=url)
    for side in (host, viewer):
        state = side.all(kind="state", state="connected")[-1]
        assert state["transport"] == "relay" and state["proxy"] == tinyproxy.address, state
    # The API calls and the relay both went through tunnels.
    assert tinyproxy.tunnels() >= 4, tinyproxy.log_text()

    viewer.send_data(b"through the proxy")
    assert host.wait_for(kind="data")["data"] == "dGhyb3VnaCB0aGUgcHJveHk="
    frames = [os.urandom(131072) for _ in range(4)]
    for n, frame in enumerate(frames, start=1):
        host.send_video(frame, id=n)
        host.wait_for(kind="sent", id=n)
    viewer.wait_for(kind="video", count=len(frames))
    assert [m["bytes"] for m in viewer.all(kind="video")] == frames
    host.send(kind="view-lease", id=7)
    host.wait_for(kind="view-lease", id=7, timeout=5)

    # The service cuts the host's relay; both come back through the proxy.
    network.service.control("POST", "/_control/relay/act", {"session": SESSION, "side": "host", "action": "drop"})
    for side in (host, viewer):
        side.wait_for(kind="state", state="connected", count=2, timeout=40)
        assert side.all(kind="state", state="connected")[-1]["proxy"] == tinyproxy.address
    host.send_data(b"again")
    assert viewer.wait_for(kind="data")["data"] == "YWdhaW4="
    for side in (host, viewer):
        assert side.finish() == (0, b"")


def test_the_services_certificate_is_checked_inside_the_tunnel(network, proxy):
    tinyproxy = proxy()
    # Without the test's certificate among the trusted ones the service is
    # refused exactly as it would be without a proxy: by our TLS, not by the proxy.
    side = Transport(BIN, network.origin, True, prefix=network.run_in(network.client), diagnostics=True,
                     proxy=f"http://{tinyproxy.address}")
    try:
        end = side.wait_for(kind="trace", phase="bind-key", phaseState="failed", timeout=15)
        assert end["reason"] == "failed" and "proxyStatus" not in end, end
        assert tinyproxy.tunnels() >= 1
    finally:
        side.kill()


@pytest.mark.parametrize("credentials", ["wrong", "missing"])
def test_refused_credentials_end_the_session_after_one_try(network, transports, proxy, credentials):
    tinyproxy = proxy(credentials=(USER, PASSWORD))
    userinfo = f"{USER}:wrong-{PASSWORD}@" if credentials == "wrong" else ""
    side = transports(True, proxy=f"http://{userinfo}{tinyproxy.address}")
    side.wait_for(kind="state", state="ended", timeout=15)
    failed = side.all(kind="trace", phaseState="failed")
    # tinyproxy answers missing credentials with 407 and wrong ones with 401.
    assert [(m["phase"], m["reason"], m.get("proxyStatus")) for m in failed] == [
        ("bind-key", "proxy-auth-required", 401 if credentials == "wrong" else 407)]
    status, err = side.finish()
    assert (status, err) == (1, b"Kestrovane native transport stopped\n")
    # One request, not a retry loop that would lock the account.
    assert tinyproxy.tunnels() <= 1, tinyproxy.log_text()


def test_the_environment_names_the_proxy_and_no_proxy_sends_a_host_around_it(network, transports, proxy):
    tinyproxy = proxy()
    env = {"https_proxy": f"http://{tinyproxy.address}", "HTTPS_PROXY": "http://10.214.1.99:1"}
    host, viewer = connected_pair(transports, env=env)
    assert host.all(kind="state", state="connected")[-1]["proxy"] == tinyproxy.address
    for side in (host, viewer):
        assert side.finish() == (0, b"")

    # A service next to the client, at the proxy's own address: no_proxy
    # lists it, so the transports go straight to it; without that entry
    # they ask the proxy, which refuses a tunnel to that port.
    nearby = proxied.Service(prefix=network.run_in(network.proxy), address=proxied.PROXY_NEAR, tls=network.tls)
    try:
        before = tinyproxy.tunnels()
        around = {**env, "no_proxy": f"other.example, {proxied.PROXY_NEAR}"}
        make = lambda host, **s: Transport(BIN, nearby.origin, host, prefix=network.run_in(network.client),  # noqa: E731
                                           env=network.transport_env(**around), diagnostics=True, **s)
        pair = [make(True), make(False)]
        try:
            for side in pair:
                state = side.wait_for(kind="state", state="connected", timeout=30)
                assert "proxy" not in state, state
            assert tinyproxy.tunnels() == before
        finally:
            for side in pair:
                side.kill()
                PRINTED.extend(line for _, line in side.lines)

        through = Transport(BIN, nearby.origin, True, prefix=network.run_in(network.client),
                            env=network.transport_env(**env), diagnostics=True)
        try:
            end = through.wait_for(kind="trace", phase="bind-key", phaseState="failed", timeout=15)
            assert (end["reason"], end["proxyStatus"]) == ("proxy-refused", 403), end
            through.wait_for(kind="state", state="reconnecting")
        finally:
            through.kill()
    finally:
        nearby.close()


def test_the_session_comes_back_once_the_stopped_proxy_returns(network, transports, proxy):
    tinyproxy = proxy()
    host, viewer = connected_pair(transports, proxy=f"http://{tinyproxy.address}")
    tinyproxy.stop()
    for side in (host, viewer):
        side.wait_for(kind="state", state="reconnecting", timeout=20)
    # While it is away, every attempt fails at the proxy, never at the service.
    host.wait_for(kind="trace", phaseState="failed", reason="proxy-unreachable", timeout=20)
    assert not any(m["reason"] == "unauthorized" for m in host.all(kind="trace", phaseState="failed"))
    stopped = time.monotonic()
    tinyproxy.start()
    for side in (host, viewer):
        side.wait_for(kind="state", state="connected", count=2, timeout=30)
    assert time.monotonic() - stopped < 30
    for side in (host, viewer):
        assert side.finish() == (0, b"")


def test_a_proxy_that_says_nothing_is_bounded_by_the_call_limit(network, transports):
    silent = proxied.SilentProxy(network)
    try:
        side = transports(True, proxy=f"http://{silent.address}")
        end = side.wait_for(kind="trace", phase="bind-key", phaseState="failed", timeout=15)
        assert end["reason"] == "proxy-timeout", end
        # The API call's 5 s, with some room for a busy machine.
        assert 4500 <= end["phaseMs"] <= 7000, end
        side.wait_for(kind="state", state="reconnecting", timeout=5)
        side.kill()
    finally:
        silent.close()


def test_documented_proxy_lines_are_printed():
    assert PRINTED, "the sessions above did not run"
    missing = documented.unmatched("transport-proxy-output", PRINTED, measured={"phaseMs", "verification"})
    assert not missing, missing
