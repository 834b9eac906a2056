"""kestrovane-wol driven as the host application drives it: arguments in,
one JSON line or one error line out, real datagrams on UDP port 9."""

import json
import os
import shutil
import socket
import subprocess
import threading
import time
import uuid

import pytest

WOL = os.path.join(os.environ.get("KV_BIN_DIR", "build/dev/bin"), "kestrovane-wol")
MAC = bytes([0x01, 0x02, 0x03, 0x04, 0x05, 0x06])
PAUSE = 0.150


def magic(mac):
    return b"\xff" * 6 + mac * 16


def run(*args, **kw):
    return subprocess.run([WOL, *args], capture_output=True, timeout=30, **kw)


@pytest.fixture
def port9():
    """A receiver on 127.0.0.1:9 (needs root, which CI has)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", 9))
    except PermissionError:
        s.close()
        pytest.skip("binding UDP port 9 needs root")
    s.settimeout(0.2)
    yield s
    s.close()


def drain(sock, limit=20, quiet=0.5):
    """Datagrams with their arrival times, until `quiet` seconds pass with none."""
    got = []
    deadline = time.monotonic() + 10
    last = time.monotonic()
    while len(got) < limit and time.monotonic() < deadline and time.monotonic() - last < quiet:
        try:
            data = sock.recv(2048)
        except socket.timeout:
            continue
        last = time.monotonic()
        got.append((last, data))
    return got


def run_receiving(sock, *args):
    """Runs the program while a thread timestamps each datagram as it arrives."""
    got = []
    t = threading.Thread(target=lambda: got.extend(drain(sock, quiet=1.0)))
    t.start()
    res = run(*args)
    t.join(timeout=15)
    return res, got


@pytest.mark.parametrize(
    "args, count, mac_text",
    [
        (["01:02:03:04:05:06", "127.0.0.1", "2"], 2, "01:02:03:04:05:06"),
        (["01-02-03-04-05-06", "127.0.0.1", "1"], 1, "01:02:03:04:05:06"),
        (["0102.0304.0506", "::ffff:127.0.0.1", "0"], 3, "01:02:03:04:05:06"),
        (["01:02:03:04:05:06", "127.0.0.1", "10", "ignored"], 10, "01:02:03:04:05:06"),
    ],
)
def test_sends_count_magic_packets_with_pauses(port9, args, count, mac_text):
    started = time.monotonic()
    res, got = run_receiving(port9, *args)
    assert res.returncode == 0, res.stderr
    assert res.stderr == b""
    assert res.stdout == (
        json.dumps({"broadcast": "127.0.0.1", "count": count, "mac": mac_text, "sent": True},
                   separators=(",", ":")) + "\n"
    ).encode()
    assert [d for _, d in got] == [magic(MAC)] * count
    assert all(len(d) == 102 and d[6:12] == d[96:102] for _, d in got)
    gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
    assert all(PAUSE * 0.8 <= g <= PAUSE + 0.25 for g in gaps), gaps
    assert time.monotonic() - started >= PAUSE * (count - 1) * 0.95


def test_upper_case_mac_reported_lower_case(port9):
    res = run("AA:BB:CC:DD:EE:FF", "127.0.0.1", "1")
    assert res.returncode == 0
    assert json.loads(res.stdout)["mac"] == "aa:bb:cc:dd:ee:ff"
    assert [d for _, d in drain(port9)] == [magic(bytes.fromhex("aabbccddeeff"))]


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "usage: kestrovane-wol <mac> <broadcast> [count]"),
        (["01:02:03:04:05:06"], "usage: kestrovane-wol <mac> <broadcast> [count]"),
        (["1:2:3:4:5:6", "127.0.0.1"], "invalid mac address"),
        (["01:02:03:04:05:06:07:08", "127.0.0.1"], "invalid mac address"),
        (["01:02:03:04:05:06", "127.000.0.1"], "invalid broadcast address"),
        (["01:02:03:04:05:06", "::1"], "invalid broadcast address"),
        (["01:02:03:04:05:06", "localhost"], "invalid broadcast address"),
    ],
)
def test_refusals(args, message):
    res = run(*args)
    assert res.returncode == 1
    assert res.stdout == b""
    assert res.stderr == f"kestrovane-wol: {message}\n".encode()


def test_send_failure_is_reported():
    # 0.0.0.0 cannot be reached in a fresh namespace with only loopback down.
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare")
    res = subprocess.run(["unshare", "-n", WOL, "01:02:03:04:05:06", "10.1.2.255", "1"],
                         capture_output=True, timeout=30)
    assert res.returncode == 1
    assert res.stdout == b""
    assert res.stderr.startswith(b"kestrovane-wol: send failed: ")
    assert res.stderr.endswith(b"network is unreachable\n")


def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=30)


@pytest.fixture
def subnet():
    """Two namespaces joined by a veth pair on 10.77.0.0/24."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("needs root and iproute2")
    tag = uuid.uuid4().hex[:6]
    a, b = f"kvwa{tag}", f"kvwb{tag}"
    try:
        sh("ip", "netns", "add", a)
        sh("ip", "netns", "add", b)
        sh("ip", "-n", a, "link", "add", "wa0", "type", "veth", "peer", "name", "wb0", "netns", b)
        sh("ip", "-n", a, "addr", "add", "10.77.0.1/24", "dev", "wa0")
        sh("ip", "-n", b, "addr", "add", "10.77.0.2/24", "dev", "wb0")
        sh("ip", "-n", a, "link", "set", "wa0", "up")
        sh("ip", "-n", b, "link", "set", "wb0", "up")
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        subprocess.run(["ip", "netns", "del", a], capture_output=True)
        subprocess.run(["ip", "netns", "del", b], capture_output=True)
        pytest.skip(f"cannot create network namespaces here: {e}")
    yield a, b
    subprocess.run(["ip", "netns", "del", a], capture_output=True)
    subprocess.run(["ip", "netns", "del", b], capture_output=True)


RECEIVER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", 9))
print("ready", flush=True)
s.settimeout(0.2)
got = []
end = time.monotonic() + 8
while time.monotonic() < end and len(got) < 2:
    try:
        got.append(s.recv(2048))
    except socket.timeout:
        pass
for d in got:
    print(d.hex(), flush=True)
"""


def test_subnet_broadcast_reaches_the_other_host(subnet):
    a, b = subnet
    recv = subprocess.Popen(["ip", "netns", "exec", b, "/usr/bin/python3", "-c", RECEIVER],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert recv.stdout.readline().strip() == "ready"
        res = subprocess.run(["ip", "netns", "exec", a, WOL, "01:02:03:04:05:06", "10.77.0.255", "2"],
                             capture_output=True, timeout=30)
        assert res.returncode == 0, res.stderr
        assert json.loads(res.stdout) == {"broadcast": "10.77.0.255", "count": 2,
                                          "mac": "01:02:03:04:05:06", "sent": True}
        out, _ = recv.communicate(timeout=15)
    finally:
        recv.kill()
        recv.wait()
    assert [bytes.fromhex(l) for l in out.split()] == [magic(MAC)] * 2
