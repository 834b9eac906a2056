"""Sessions over the direct route, and a network change, inside two network
namespaces made for each test and joined by a virtual cable (10.213.0.0/24).
The service runs in the host's namespace; nothing touches the machine's own
interfaces. Needs root; skipped otherwise."""

import os
import time

import pytest

from conftest import BIN, Forwarder, Namespaces, Service, Transport, ip

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")


@pytest.fixture
def lan():
    namespaces = Namespaces()
    # The service listens on every address of the host's namespace; the viewer
    # reaches it through a forwarder on its own loopback.
    service = Service(prefix=namespaces.run_in(namespaces.host), address="0.0.0.0")
    forwarder = Forwarder(namespaces.run_in(namespaces.viewer), "10.213.0.1", service.port)
    made = []

    def transport(host, **settings):
        ns = namespaces.host if host else namespaces.viewer
        t = Transport(BIN, service.origin, host, prefix=namespaces.run_in(ns), forceRelay=False, **settings)
        made.append(t)
        return t

    transport.namespaces = namespaces
    transport.service = service
    yield transport
    for t in made:
        t.kill()
    forwarder.close()
    service.close()
    namespaces.remove()


def test_direct_session_carries_data_and_video(lan):
    host, viewer = lan(True, binaryIPC=True), lan(False, binaryIPC=True)
    for side in (host, viewer):
        assert side.wait_for(kind="state", state="connected", timeout=30)["transport"] == "direct"
    assert viewer.wait_for(kind="trace", has="candidates")["candidates"] == 1
    viewer.send_data(b"over the cable")
    assert host.wait_for(kind="data")["data"] == "b3ZlciB0aGUgY2FibGU="
    frame = os.urandom(131072)
    host.send_video(frame, id=9)
    host.wait_for(kind="sent", id=9)
    assert viewer.wait_for(kind="video")["bytes"] == frame
    # The direct route asks the service API for view leases.
    host.send(kind="view-lease", id=5)
    assert host.wait_for(kind="view-lease", id=5, timeout=5)
    for side in (host, viewer):
        status, err = side.finish()
        assert (status, err) == (0, b"")


def test_a_network_change_reconnects_without_back_off(lan):
    host, viewer = lan(True, diagnostics=True), lan(False, diagnostics=True)
    for side in (host, viewer):
        side.wait_for(kind="state", state="connected", timeout=30)
    changed = time.monotonic()
    # A second address on the viewer's side of the cable: a new network fingerprint.
    ip("-n", lan.namespaces.viewer, "addr", "add", "10.213.0.3/24", "dev", lan.namespaces.viewer_dev)
    end = viewer.wait_for(kind="trace", phase="exchange", phaseState="failed", timeout=10)
    assert end["reason"] == "canceled"
    viewer.wait_for(kind="trace", phase="network-wait", phaseState="done", timeout=10)
    assert not viewer.all(kind="trace", phase="retry-wait")
    viewer.wait_for(kind="state", state="connected", count=2, timeout=30)
    host.wait_for(kind="state", state="connected", count=2, timeout=30)
    took = time.monotonic() - changed
    # Seen within one 250 ms poll, then a fresh attempt at once.
    assert took < 15, took
    states = [m["state"] for m in viewer.all(kind="state")]
    assert states[:5] == ["connecting", "connected", "reconnecting", "connecting", "connected"]
