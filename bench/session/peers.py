#!/usr/bin/python3
"""Reference peers for the session benchmarks, each run as its own process
(inside a network namespace when the benchmark says so). Every mode prints
"ready" once it listens, when it listens, and one JSON line of results when
it measures.

  tls-sink ADDRESS PORT CERT KEY TOTAL      TLS 1.3 server: read TOTAL bytes, answer one byte
                                            -> {"cpuSeconds"}
  tls-source ADDRESS PORT TOTAL CHUNK       TLS 1.3 client: write TOTAL bytes in CHUNK writes,
                                            wait for the byte -> {"seconds", "cipher", "cpuSeconds"}
  tcp-echo ADDRESS PORT                     echo every byte back (one connection)
  tcp-ping ADDRESS PORT SIZE WARM COUNT     ping-pong SIZE-byte messages -> {"rtt": [seconds...]}
  ws-ceiling ORIGIN SESSION HOST_TOKEN VIEWER_TOKEN COUNT SIZE
                                            raw binary WebSocket messages from the host's
                                            relay socket to the viewer's (aiohttp client)
                                            -> {"seconds", "cpuSeconds"}
  ws-raw-ceiling (same arguments)           the same with prebuilt frames on plain sockets,
                                            so that the client costs next to nothing
  link-viewer ADDRESS PORT DATA_SIZE        one TCP connection carrying what a session carries:
  link-host ADDRESS PORT SECONDS PACKET DATA_SIZE
                                            the host writes stamped video packets back to back
                                            (the next one as soon as the last is in the kernel)
                                            and a data message every 20 ms, the viewer a data
                                            message every 20 ms; data goes before waiting video.
                                            Each prints what it received and sent
                                            -> {"video"|"data": [[seq, stamp, arrival, size]...],
                                                "sent": {"video": n, "data": n}}
"""

import json
import resource
import socket
import ssl
import struct
import sys
import threading
import time


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def listen(address, port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(1)
    server.settimeout(30)
    print("ready", flush=True)
    conn, _ = server.accept()
    server.close()
    conn.settimeout(60)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def connect(address, port):
    deadline = time.monotonic() + 10
    while True:
        try:
            conn = socket.create_connection((address, port), timeout=60)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return conn
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def tls_sink(address, port, cert, key, total):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(cert, key)
    with context.wrap_socket(listen(address, int(port)), server_side=True) as conn:
        left = int(total)
        buffer = bytearray(262144)
        while left > 0:
            n = conn.recv_into(buffer)
            if n == 0:
                raise SystemExit("tls-sink: early end")
            left -= n
        conn.sendall(b"k")
    print(json.dumps({"cpuSeconds": cpu_seconds()}), flush=True)


def tls_source(address, port, total, chunk):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # a throughput reference, not a check of the peer
    with context.wrap_socket(connect(address, int(port))) as conn:
        conn.do_handshake()
        payload = bytes(int(chunk))
        count = int(total) // len(payload)
        start = time.monotonic()
        for _ in range(count):
            conn.sendall(payload)
        if conn.recv(1) != b"k":
            raise SystemExit("tls-source: no answer")
        seconds = time.monotonic() - start
        cipher = conn.cipher()[0]
    print(json.dumps({"seconds": seconds, "cipher": cipher, "cpuSeconds": cpu_seconds()}), flush=True)


def recv_exact(conn, size):
    data = bytearray()
    while len(data) < size:
        part = conn.recv(size - len(data))
        if not part:
            return None
        data += part
    return data


def tcp_echo(address, port):
    with listen(address, int(port)) as conn:
        while data := conn.recv(65536):
            conn.sendall(data)


def tcp_ping(address, port, size, warm, count):
    size, warm, count = int(size), int(warm), int(count)
    payload = bytes(size)
    rtt = []
    with connect(address, int(port)) as conn:
        for n in range(warm + count):
            start = time.monotonic()
            conn.sendall(payload)
            if recv_exact(conn, size) is None:
                raise SystemExit("tcp-ping: early end")
            if n >= warm:
                rtt.append(time.monotonic() - start)
    print(json.dumps({"rtt": rtt}), flush=True)


def ws_ceiling(origin, session, host_token, viewer_token, count, size):
    import asyncio

    import aiohttp

    count, size = int(count), int(size)

    async def main():
        url = f"{origin}/v1/relay/{session}"
        timeout = aiohttp.ClientTimeout(total=120)
        async with aiohttp.ClientSession(timeout=timeout) as http:
            async with http.ws_connect(url, headers={"Authorization": f"Bearer {viewer_token}"},
                                       max_msg_size=0) as viewer, \
                    http.ws_connect(url, headers={"Authorization": f"Bearer {host_token}"}) as host:
                payload = bytes(size)

                async def send():
                    for _ in range(count):
                        await host.send_bytes(payload)

                async def receive():
                    got = 0
                    while got < count * size:
                        msg = await viewer.receive()
                        if msg.type != aiohttp.WSMsgType.BINARY:
                            raise SystemExit(f"ws-ceiling: {msg.type}")
                        got += len(msg.data)

                start = time.monotonic()
                await asyncio.wait_for(asyncio.gather(send(), receive()), 120)
                return time.monotonic() - start

    seconds = asyncio.run(main())
    print(json.dumps({"seconds": seconds, "cpuSeconds": cpu_seconds()}), flush=True)


def ws_open(host, port, path, token):
    conn = socket.create_connection((host, port), timeout=60)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: a2VzdHJvdmFuZS1iZW5jaA==\r\n"
                  f"Sec-WebSocket-Version: 13\r\nAuthorization: Bearer {token}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        part = conn.recv(1)
        if not part:
            raise SystemExit("ws-raw-ceiling: no upgrade")
        head += part
    if not head.startswith(b"HTTP/1.1 101"):
        raise SystemExit(f"ws-raw-ceiling: {head.splitlines()[0]!r}")
    return conn


def ws_raw_ceiling(origin, session, host_token, viewer_token, count, size):
    host, port = origin.split("//")[1].split(":")
    count, size = int(count), int(size)
    path = f"/v1/relay/{session}"
    viewer = ws_open(host, int(port), path, viewer_token)
    sender = ws_open(host, int(port), path, host_token)
    # A client frame: FIN + binary, masked, 16-bit length, mask key 0 (payload unchanged).
    frame = bytes([0x82, 0xFE]) + size.to_bytes(2, "big") + bytes(4) + bytes(size)
    batch = 8
    got = [0]

    def receive():
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        want = count * (size + 4)  # unmasked server frames: 4-byte header
        while got[0] < want:
            n = viewer.recv_into(view)
            if n == 0:
                break
            got[0] += n

    reader = threading.Thread(target=receive)
    start = time.monotonic()
    reader.start()
    sent = 0
    while sent < count:
        n = min(batch, count - sent)
        sender.sendall(frame * n)
        sent += n
    reader.join(timeout=120)
    seconds = time.monotonic() - start
    if got[0] != count * (size + 4):
        raise SystemExit(f"ws-raw-ceiling: {got[0]} bytes")
    print(json.dumps({"seconds": seconds, "cpuSeconds": cpu_seconds()}), flush=True)


LINK_HEADER = struct.Struct("!BI")  # kind (1 video, 2 data), payload length
LINK_STAMP = struct.Struct("!qQ")   # monotonic nanoseconds when written, sequence number
DATA_PERIOD = 0.02


def link_payload(seq, size):
    return LINK_STAMP.pack(time.monotonic_ns(), seq) + bytes(size - LINK_STAMP.size)


def link_receive(conn, arrivals):
    """Reads frames until the end of the stream, noting each one's sequence,
    stamp, arrival and size under its kind."""
    while True:
        header = recv_exact(conn, LINK_HEADER.size)
        if header is None:
            return
        kind, size = LINK_HEADER.unpack(header)
        payload = recv_exact(conn, size)
        if payload is None:
            return
        stamp, seq = LINK_STAMP.unpack_from(payload)
        arrivals["video" if kind == 1 else "data"].append([seq, stamp, time.monotonic_ns(), size])


def link_data_ticks(stop, send):
    """Calls send(seq) every 20 ms until `stop` is set (at most ten minutes)."""
    due = time.monotonic()
    for seq in range(30000):
        if stop.is_set():
            return seq
        send(seq)
        due += DATA_PERIOD
        stop.wait(max(0.0, due - time.monotonic()))
    return 30000


def link_viewer(address, port, data_size):
    data_size = int(data_size)
    arrivals = {"video": [], "data": []}
    with listen(address, int(port)) as conn:
        conn.settimeout(None)
        stop = threading.Event()
        sent = {"video": 0, "data": 0}

        def ticks():
            sent["data"] = link_data_ticks(
                stop, lambda seq: conn.sendall(LINK_HEADER.pack(2, data_size) + link_payload(seq, data_size)))

        sender = threading.Thread(target=ticks)
        sender.start()
        link_receive(conn, arrivals)  # until the host has sent everything
        stop.set()
        sender.join(timeout=5)
        conn.shutdown(socket.SHUT_WR)
    print(json.dumps({**arrivals, "sent": sent}), flush=True)


def link_host(address, port, seconds, packet, data_size):
    seconds, packet, data_size = float(seconds), int(packet), int(data_size)
    arrivals = {"video": [], "data": []}
    sent = {"video": 0, "data": 0}
    waiting = []  # data waiting for the writer
    turn = threading.Condition()
    stop = threading.Event()
    with connect(address, int(port)) as conn:
        conn.settimeout(None)
        reader = threading.Thread(target=link_receive, args=(conn, arrivals))
        reader.start()

        def queue_data(seq):
            with turn:
                waiting.append(LINK_HEADER.pack(2, data_size) + link_payload(seq, data_size))

        ticker = threading.Thread(target=lambda: sent.__setitem__("data", link_data_ticks(stop, queue_data)))
        ticker.start()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            with turn:
                frames, waiting[:] = list(waiting), []
            for frame in frames:
                conn.sendall(frame)
            conn.sendall(LINK_HEADER.pack(1, packet) + link_payload(sent["video"], packet))
            sent["video"] += 1
        stop.set()
        ticker.join(timeout=5)
        with turn:
            for frame in waiting:
                conn.sendall(frame)
        conn.shutdown(socket.SHUT_WR)
        reader.join(timeout=30)
    print(json.dumps({**arrivals, "sent": sent}), flush=True)


MODES = {"link-host": link_host, "link-viewer": link_viewer,
         "tls-sink": tls_sink, "tls-source": tls_source, "tcp-echo": tcp_echo, "tcp-ping": tcp_ping,
         "ws-ceiling": ws_ceiling,
         "ws-raw-ceiling": ws_raw_ceiling}

if __name__ == "__main__":
    MODES[sys.argv[1]](*sys.argv[2:])
