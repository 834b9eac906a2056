"""A stock TLS 1.3 client (Python's ssl module, not our code) against our host
side of the peer channel on loopback: the handshake, the session binding and
packets all have to work with it, and our pinned check has to refuse it when
it presents another key or protocol."""

import os
import select
import socket
import ssl
import struct
import subprocess
import time
from pathlib import Path

import pytest

BIN_DIR = Path(os.environ.get("KV_BIN_DIR", ""))
PEER = BIN_DIR / "secure_peer"
ALPN = "kestrovane-native-v2"
SESSION = "ses_" + "a" * 48
HOST_SEED = bytes(range(32))
CLIENT_SEED = bytes(range(100, 132))
# PKCS#8 prefix of an Ed25519 private key: the 32-byte seed follows it.
PKCS8_ED25519 = bytes.fromhex("302e020100300506032b657004220420")
# SubjectPublicKeyInfo prefix of an Ed25519 public key.
SPKI_ED25519 = bytes.fromhex("302a300506032b6570032100")

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="secure_peer not built")


def run(*args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True, timeout=20).stdout


def public_key(seed, tmp_path):
    key = tmp_path / f"{seed.hex()[:8]}.key"
    key.write_bytes(PKCS8_ED25519 + seed)
    der = run("openssl", "pkey", "-inform", "DER", "-in", str(key), "-pubout", "-outform", "DER")
    assert der.startswith(SPKI_ED25519) and len(der) == 44
    return der[-32:]


def client_credential(seed, tmp_path):
    """A self-signed Ed25519 certificate made by the openssl tool from `seed`."""
    der_key = tmp_path / "client.der"
    der_key.write_bytes(PKCS8_ED25519 + seed)
    pem_key = tmp_path / "client.key"
    cert = tmp_path / "client.crt"
    run("openssl", "pkey", "-inform", "DER", "-in", str(der_key), "-out", str(pem_key))
    run("openssl", "req", "-x509", "-new", "-key", str(pem_key), "-subj", "/CN=stock client",
        "-days", "1", "-out", str(cert))
    return cert, pem_key


class HostSide:
    """Our host side, listening on loopback for one peer."""

    def __init__(self, peer_key):
        self.proc = subprocess.Popen(
            [str(PEER), "--seed", HOST_SEED.hex(), "--peer-key", peer_key.hex(), "--session", SESSION],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.line()
        assert first.startswith("listening "), first
        self.port = int(first.split()[1])

    def line(self, timeout=10.0):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, "our host side said nothing"
        return self.proc.stdout.readline().strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def host(request, tmp_path):
    sides = []

    def start(peer_key):
        side = HostSide(peer_key)
        sides.append(side)
        return side

    yield start
    for side in sides:
        side.close()


def stock_client(tmp_path, seed, protocols=(ALPN,)):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the host is pinned below, by key
    if protocols:
        ctx.set_alpn_protocols(list(protocols))
    cert, key = client_credential(seed, tmp_path)
    ctx.load_cert_chain(cert, key)
    return ctx


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError("stream ended")
        data += chunk
    return data


def read_frame(conn):
    (size,) = struct.unpack(">I", read_exact(conn, 4))
    return read_exact(conn, size)


def write_frame(conn, body):
    conn.sendall(struct.pack(">I", len(body)) + body)


def connect(port, ctx):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw)


def test_stock_client_completes_handshake_binding_and_packets(host, tmp_path):
    side = host(public_key(CLIENT_SEED, tmp_path))
    with connect(side.port, stock_client(tmp_path, CLIENT_SEED)) as conn:
        assert conn.version() == "TLSv1.3"
        assert conn.selected_alpn_protocol() == ALPN
        # The host's certificate carries the key derived from its seed.
        assert public_key(HOST_SEED, tmp_path) in conn.getpeercert(binary_form=True)

        assert read_frame(conn) == f"Kestrovane-native-v2\n{SESSION}\ntrue".encode()
        write_frame(conn, f"Kestrovane-native-v2\n{SESSION}\nfalse".encode())
        assert side.line() == "secured"

        stamp = struct.pack(">q", time.time_ns())
        packets = [(3, stamp), (2, b"hello"), (2, b""), (2, b"x" * 4096), (1, (bytes(range(256)) * 3072)[:786431])]
        for kind, payload in packets:
            write_frame(conn, bytes([kind]) + payload)
            reply = read_frame(conn)
            # The host answers a ping with a pong and echoes everything else.
            want = 4 if kind == 3 else kind
            assert reply[0] == want and reply[1:] == payload, kind

        # A packet kind that does not exist ends the channel on the host side.
        write_frame(conn, bytes([9]))
        assert side.line() == "ended invalid packet"


@pytest.mark.parametrize("case", ["other key", "other protocol", "no protocol"])
def test_stock_client_is_refused(host, tmp_path, case):
    pinned = public_key(CLIENT_SEED, tmp_path)
    seed = bytes(32) if case == "other key" else CLIENT_SEED
    protocols = {"other key": (ALPN,), "other protocol": ("kestrovane-native-v1",), "no protocol": ()}[case]
    side = host(pinned)
    with socket.create_connection(("127.0.0.1", side.port), timeout=10) as raw:
        # TLS 1.3 lets the client finish before the server judged its
        # certificate, so the refusal may show on the first read instead.
        with pytest.raises((ssl.SSLError, EOFError, ConnectionError)):
            with stock_client(tmp_path, seed, protocols).wrap_socket(raw) as conn:
                read_frame(conn)
    want = "peer identity mismatch" if case == "other key" else "session protocol or identity missing"
    assert side.line() == f"failed {want}"
