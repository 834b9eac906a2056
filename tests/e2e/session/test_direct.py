"""Sessions over the direct route, and a network change, inside two network
namespaces made for each test and joined by a virtual cable (10.213.0.0/24).
The service runs in the host's namespace; nothing touches the machine's own
interfaces. Needs root; skipped otherwise."""

import json
import os
import subprocess
import sys
import time

import pytest

from conftest import BIN, SESSION, Forwarder, Namespaces, Service, Transport, ip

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
    connected = [side.wait_for(kind="state", state="connected", timeout=30) for side in (host, viewer)]
    assert [state["transport"] for state in connected] == ["direct", "direct"]
    # The two people can read the same six digits to each other.
    assert connected[0]["verification"] == connected[1]["verification"]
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


class Attacker:
    """A third machine on the host's LAN, in a namespace of its own cabled to
    the host's (10.214.0.2, the host's end 10.214.0.1). It reaches every
    address of the host's namespace, the one published to the viewer
    included, and nothing else."""

    ADDRESS, HOST_END = "10.214.0.2", "10.214.0.1"

    def __init__(self, namespaces):
        tag = namespaces.host[-5:]
        self.ns, self.dev, self.host_dev = f"kva-a{tag}", f"kvaa{tag}", f"kvah{tag}"
        self.host_ns = namespaces.host
        self.procs = []
        try:
            ip("netns", "add", self.ns)
            ip("link", "add", self.host_dev, "netns", self.host_ns, "type", "veth", "peer", "name", self.dev,
               "netns", self.ns)
            for ns, dev, address in ((self.host_ns, self.host_dev, self.HOST_END), (self.ns, self.dev, self.ADDRESS)):
                ip("-n", ns, "addr", "add", address + "/24", "dev", dev)
                ip("-n", ns, "link", "set", dev, "up")
            ip("-n", self.ns, "link", "set", "lo", "up")
            ip("-n", self.ns, "route", "add", "default", "via", self.HOST_END)
        except BaseException:
            self.remove()
            raise

    def start(self, script, *args):
        """Runs a Python `script` with `args` in the attacker's namespace; it
        ends when it is done or when its standard input closes."""
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns, sys.executable, "-c", script, *map(str, args)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        return proc

    def remove(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        subprocess.run(["ip", "netns", "delete", self.ns], capture_output=True, timeout=10)


# Keeps `count` connections to the listener open without sending a byte:
# each one the listener closes is opened again at once. Ends when its input
# closes, after `seconds`, or after 2000 connections.
SILENT = """
import select, socket, sys, threading, time
address, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
held = [socket.create_connection((address, port), timeout=2) for _ in range(count)]
print("ready", flush=True)
end, opened = time.monotonic() + seconds, count
while not done.is_set() and time.monotonic() < end and opened < 2000:
    readable, _, _ = select.select(held, [], [], 0.05)
    for s in readable:
        held.remove(s)
        s.close()
        try:
            held.append(socket.create_connection((address, port), timeout=0.5))
            opened += 1
        except OSError:
            pass  # the listener is gone
"""

# A flood of short garbage connections: about `rate` connection requests a
# second, none waiting for the one before it, and no catching up after a
# pause. Each connection stays silent for `silent` seconds once it is up
# (0: not at all), then sends 16 KiB that are no TLS (behind a whole but
# empty TLS client hello when `form` is "hello") and is closed; a
# request left unanswered for 50 ms (the listener's queue is full) is given
# up, not retried. Prints "flooding" after `warmup` seconds; ends when its
# input closes, after `seconds` or after `most` requests, and prints what it
# did.
BURST = """
import json, selectors, socket, sys, threading, time
address, port, rate, warmup, seconds, most, silent, form = (sys.argv[1], int(sys.argv[2]), float(sys.argv[3]),
                                                            float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]),
                                                            float(sys.argv[7]), sys.argv[8])
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
junk = bytes((0x47 + i) % 256 for i in range(16384))
if form == "hello":
    junk = bytes([22, 3, 1, 0, 4, 1, 0, 0, 0]) + junk
selector, waiting, quiet = selectors.DefaultSelector(), {}, []
start = due = time.monotonic()
made, landed, refused, given_up, told = 0, 0, 0, 0, False
while not done.is_set() and made < most and time.monotonic() - start < seconds:
    now = time.monotonic()
    if not told and now - start >= warmup:
        print("flooding", flush=True)
        told = True
    due = max(due, now - 0.005)
    while due <= now and len(waiting) < 128 and made < most:
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((address, port))
        selector.register(s, selectors.EVENT_WRITE)
        waiting[s] = now
        made += 1
        due += 1 / rate
    for key, _ in selector.select(0.0005 if quiet else 0.002):
        s = key.fileobj
        selector.unregister(s)
        del waiting[s]
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
            landed += 1
            if silent > 0:
                quiet.append((time.monotonic(), s))
                continue
            try:
                s.send(junk)
            except OSError:
                pass
        else:
            refused += 1
        s.close()
    while quiet and time.monotonic() - quiet[0][0] >= silent:
        s = quiet.pop(0)[1]
        try:
            s.send(junk)
        except OSError:
            pass
        s.close()
    now = time.monotonic()
    for s in [s for s, since in waiting.items() if now - since > 0.05]:
        selector.unregister(s)
        del waiting[s]
        s.close()
        given_up += 1
for s in list(waiting) + [s for _, s in quiet]:
    s.close()
print(json.dumps({"requests": made, "landed": landed, "refused": refused, "givenUp": given_up,
                  "seconds": round(time.monotonic() - start, 2), "stoppedByTest": done.is_set()}), flush=True)
"""


# Senders of garbage, each with its connection requests a second, the
# seconds of flood before the viewer starts, and at most this many seconds
# and requests.
BURST_SENDERS, BURST_LIMITS = 4, (1.5, 12, 30000)
BURSTS = {
    # Together (8000 a second) they outrun by far a listener that spends TLS
    # work on each connection (a few thousand a second): its queue of
    # connections waiting to be accepted (the system's 4096) fills, and the
    # peer's request waits behind all of them, or finds no room and its dial
    # times out. A listener that closes garbage at a look keeps its queue
    # short.
    "garbage at once": (2000, 0, "garbage"),
    # As many connections as a machine can open (up to 24000 a second), each
    # silent for 5 ms: the listener holds over a hundred connections without
    # a hello at any moment, and must not make the peer's, accepted the
    # moment before its hello, the one that gives way.
    "silent a moment, then garbage": (6000, 0.005, "garbage"),
    # Each connection passes the look at its hello and costs a TLS attempt
    # until its address has shown itself to be no peer.
    "a hello that is none": (2000, 0, "hello"),
}


@pytest.fixture
def attacked(lan):
    attacker = Attacker(lan.namespaces)
    yield lan, attacker
    attacker.remove()


# Polls the service's record of requests (in its own namespace) for the
# candidates the host posted; prints their port.
PUBLISHED_PORT = """
import json, sys, time, urllib.request
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    with urllib.request.urlopen(sys.argv[1] + "/_control/requests", timeout=5) as answer:
        requests = json.loads(answer.read())
    for request in reversed(requests):
        if request["method"] == "POST" and "candidates" in request["body"]:
            candidates = json.loads(request["body"])["candidates"]
            if candidates:
                print(candidates[0]["port"])
                sys.exit(0)
    time.sleep(0.02)
sys.exit(1)
"""


def published_port(service, timeout=10):
    """The port of the host's direct listener, from the candidates it posted."""
    found = subprocess.run([*service.prefix, sys.executable, "-c", PUBLISHED_PORT, service.origin, str(timeout)],
                           capture_output=True, text=True, timeout=timeout + 10)
    assert found.returncode == 0, "the host published no candidates"
    return int(found.stdout)


def prepare(lan):
    """The viewer's key is registered before the host starts, and the service
    tells both that the direct route is pending (8 s): the host goes straight
    to its direct phase and stays there, however slowly this machine starts
    the processes that follow."""
    early = lan(False, diagnostics=True)
    early.wait_for(kind="trace", phase="bind-key", phaseState="done", timeout=30)
    early.kill()
    set_pending = ("import json, sys, urllib.request\n"
                   "body = json.dumps({'session': sys.argv[2], 'directStatus': 'pending'}).encode()\n"
                   "request = urllib.request.Request(sys.argv[1] + '/_control/transport', data=body, method='POST')\n"
                   "urllib.request.urlopen(request, timeout=5).read()\n")
    subprocess.run([*lan.service.prefix, sys.executable, "-c", set_pending, lan.service.origin, SESSION], check=True,
                   timeout=30)


def time_to_direct(viewer):
    """Both sides connected; the viewer's direct phase (from its first dial
    to the secured connection) in milliseconds."""
    connected = viewer.wait_for(kind="state", state="connected", timeout=30)
    phase = viewer.wait_for(kind="trace", phase="direct-connect", has="phaseMs")
    assert (connected["transport"], phase["phaseState"]) == ("direct", "done"), (connected, phase)
    return phase["phaseMs"]


def test_silent_connections_do_not_keep_the_viewer_out(attacked):
    lan, attacker = attacked
    prepare(lan)
    host = lan(True, diagnostics=True)
    port = published_port(lan.service)
    silent = attacker.start(SILENT, lan.namespaces.HOST_ADDRESS, port, 4, 10)
    assert silent.stdout.readline().strip() == "ready"
    viewer = lan(False, diagnostics=True)
    took = time_to_direct(viewer)
    print(f"direct after {took} ms with 4 silent connections")
    assert took < 1000, took
    assert host.wait_for(kind="state", state="connected")["transport"] == "direct"


@pytest.mark.parametrize("burst", BURSTS)
def test_a_burst_of_garbage_does_not_keep_the_viewer_out(attacked, burst):
    lan, attacker = attacked
    prepare(lan)
    host = lan(True, diagnostics=True)
    port = published_port(lan.service)
    rate, silent, form = BURSTS[burst]
    bursts = [attacker.start(BURST, lan.namespaces.HOST_ADDRESS, port, rate, *BURST_LIMITS, silent, form)
              for _ in range(BURST_SENDERS)]
    for sender in bursts:
        assert sender.stdout.readline().strip() == "flooding"
    viewer = lan(False, diagnostics=True)
    took = time_to_direct(viewer)
    for sender in bursts:
        sender.stdin.close()
    figures = [json.loads(sender.stdout.readline()) for sender in bursts]
    print(f"direct after {took} ms during bursts ({burst}) of {figures}")
    # The flood went on through the viewer's whole direct phase.
    assert all(figure["stoppedByTest"] for figure in figures), figures
    assert took < 1000, took
    assert host.wait_for(kind="state", state="connected")["transport"] == "direct"
