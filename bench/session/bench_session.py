#!/usr/bin/python3
"""Session benchmarks: two real kestrovane-transport processes driven as the
host application drives them, each figure next to a reference measured in the
same run.

  P1  video host application -> viewer application (binary IPC in and out),
      direct route between two network namespaces and relay on loopback,
      against bare TLS 1.3 over TCP between the same namespaces and against the
      development relay's raw ceiling (plain WebSocket binary messages)
  P3  "data" round trip host -> viewer application (which echoes it) -> host,
      direct route, against a raw TCP ping-pong between the same namespaces
  P4  network address back in the viewer's namespace -> "connected" on both sides
  P5  peak RSS (VmHWM) of each transport during P1
  P6  process start -> first "state" "connecting", against the same harness
      starting a program that only echoes its first input line

With --link-reports on, the transports run with "linkReports"; with both,
P1 and P3 are measured without and with them, in turns (off, on, off, on:
on a shared machine the load changes from minute to minute), and shown side
by side.

Run as root (network namespaces):  make bench-session
Traffic stays on loopback and inside the two namespaces made here, which are
removed at the end, also on failure."""

import argparse
import base64
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "devservice"))

from driver import (HOST_TOKEN, SESSION, VIEWER_TOKEN, Forwarder, Namespaces, Service,  # noqa: E402
                    Transport, ip)

PEERS = os.path.join(HERE, "peers.py")
PYTHON = sys.executable
CHUNK = 131072          # one video command, the largest the IPC accepts
REF_PORT = 47311        # reference peers listen here inside the namespaces
DATA_LINE = b'{"kind":"data"'  # how every received "data" message starts (keys in fixed order)
RELAY_RECORD = 16406    # one TLS 1.3 record of 16 KiB as the transport hands it to the relay


class BenchTransport(Transport):
    """A transport whose reader keeps counts instead of payloads: received video
    is counted (and checked for length), "sent" ids and "data" arrivals are
    noted with their times, and with `echo` every "data" goes straight back
    to the peer from the reader itself. A benchmark that looks into what
    arrives sets `on_video(payload, time)` and `on_data(line, time)`, and
    `next_video(sent id)` to choose each next packet (None: stop)."""

    def __init__(self, *args, echo=False, **settings):
        self.echo = echo
        self.on_video = self.on_data = self.next_video = None
        self.video_bytes = self.video_count = 0
        self.video_last = 0.0
        self.last_sent = 0
        self.feed = None  # (payload, last id): video to send on each "sent"
        self.data_count = 0
        self.data_last = 0.0
        super().__init__(*args, **settings)

    def _read(self):
        out = self.proc.stdout
        while line := out.readline():
            now = time.monotonic()
            # Received data is echoed or counted without parsing it, as the pipe
            # reference does: the harness's own cost stays the same in both.
            if line.startswith(DATA_LINE):
                if self.on_data:
                    self.on_data(line, now)
                    continue
                if self.echo:
                    self.send_raw(line)
                    continue
                with self.lock:
                    self.data_count += 1
                    self.data_last = now
                    self.lock.notify_all()
                continue
            message = json.loads(line)
            kind = message.get("kind")
            if kind == "video":
                size = message.get("size", 0)
                payload = out.read(size) if size else b""
                if len(payload) != size:
                    break
                if self.on_video:
                    self.on_video(payload, time.monotonic())
                with self.lock:
                    self.video_bytes += size
                    self.video_count += 1
                    self.video_last = time.monotonic()
                    self.lock.notify_all()
                continue
            if kind == "sent":
                # The next packet leaves from here at once, as a host application
                # that writes its next frame on the "sent" of the last would.
                feed = self.feed
                if feed is not None and message["id"] < feed[1]:
                    self.send_video(feed[0], id=message["id"] + 1)
                elif self.next_video and (payload := self.next_video(message["id"])) is not None:
                    self.send_video(payload, id=message["id"] + 1)
            with self.lock:
                if kind == "sent":
                    self.last_sent = message["id"]
                else:
                    self.messages.append((now, message))
                self.lock.notify_all()
        with self.lock:
            self.lock.notify_all()

    def wait_until(self, check, timeout, what):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not check():
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError(f"{what}: not within {timeout}s (exit {self.proc.poll()}, saw {self.kinds()})")
                self.lock.wait(min(left, 0.2))


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    raise KeyError(key)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def connect_pair(make, timeout=30, route=None, attempts=3):
    """A connected pair; with `route`, on that route: on a busy machine the
    direct route's few seconds may pass before its handshake is done and the
    pair settles on the relay, and such a pair is replaced, a few times at
    most."""
    for _ in range(attempts):
        host = make(True)
        viewer = make(False)
        for side in (host, viewer):
            side.wait_for(kind="state", state="connected", timeout=timeout)
        if route is None or host.wait_for(kind="state", state="connected")["transport"] == route:
            return host, viewer
        print(f"connected over the wrong route, not {route}: again", file=sys.stderr, flush=True)
        for side in (host, viewer):
            side.kill()
    return host, viewer


def video_run(host, viewer, packets):
    """Writes `packets` video commands of 128 KiB into the host, the next one
    on the "sent" of the last (the video queue holds one packet and the IPC
    reader hands over one command at a time, so a command written before that
    "sent" could meet a full queue, which ends the transport). Returns MB/s
    from the first write to the last packet read from the viewer."""
    payload = os.urandom(CHUNK)
    first_id = host.last_sent + 1
    base = viewer.video_count
    last_id = first_id + packets - 1
    host.feed = (payload, last_id)
    start = time.monotonic()
    host.send_video(payload, id=first_id)
    host.wait_until(lambda: host.last_sent >= last_id, 60, f"sent {last_id}")
    viewer.wait_until(lambda: viewer.video_count >= base + packets, 30, "video at the viewer")
    host.feed = None
    return packets * CHUNK / 1e6 / (viewer.video_last - start)


def p1_video(make, packets, runs, route=None):
    host, viewer = connect_pair(make, route=route)
    route = host.wait_for(kind="state", state="connected")["transport"]
    video_run(host, viewer, 16)  # warm-up
    cpu_before = [cpu_seconds(t.proc.pid) for t in (host, viewer)]
    rates = [video_run(host, viewer, packets) for _ in range(runs)]
    cpu = [cpu_seconds(t.proc.pid) - b for t, b in zip((host, viewer), cpu_before)]
    total_mb = runs * packets * CHUNK / 1e6
    result = {"route": route, "mbps": statistics.median(rates), "runs": rates,
              "hostCpuMsPerMB": 1000 * cpu[0] / total_mb, "viewerCpuMsPerMB": 1000 * cpu[1] / total_mb,
              "hostHwmKiB": proc_status(host.proc.pid, "VmHWM"),
              "viewerHwmKiB": proc_status(viewer.proc.pid, "VmHWM")}
    for side in (host, viewer):
        side.finish()
    return result


def run_peer(prefix, *args, timeout=120):
    return subprocess.Popen([*prefix, PYTHON, PEERS, *map(str, args)], stdout=subprocess.PIPE, text=True)


def peer_result(proc, timeout=120):
    out, _ = proc.communicate(timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError(f"reference peer failed ({proc.returncode})")
    return json.loads(out.strip().splitlines()[-1])


def bare_tls(ns, total, runs, tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-subj", "/CN=bench",
                        "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=20)
    rates, cpu = [], []
    for _ in range(runs + 1):  # the first is a warm-up
        sink = run_peer(ns.run_in(ns.viewer), "tls-sink", ns.VIEWER_ADDRESS, REF_PORT, cert, key, total)
        assert sink.stdout.readline().strip() == "ready"
        source = run_peer(ns.run_in(ns.host), "tls-source", ns.VIEWER_ADDRESS, REF_PORT, total, CHUNK)
        result = peer_result(source)
        sunk = peer_result(sink, timeout=30)
        rates.append(total / 1e6 / result["seconds"])
        # The peers' whole CPU time (start-up and handshake included) per MB moved.
        cpu.append((1000 * result["cpuSeconds"] / (total / 1e6), 1000 * sunk["cpuSeconds"] / (total / 1e6)))
    return {"mbps": statistics.median(rates[1:]), "runs": rates[1:], "cipher": result["cipher"],
            "sourceCpuMsPerMB": statistics.median(c[0] for c in cpu[1:]),
            "sinkCpuMsPerMB": statistics.median(c[1] for c in cpu[1:])}


def relay_ceiling(service, total, runs, mode):
    count = total // RELAY_RECORD
    rates, busy = [], []
    for _ in range(runs + 1):
        relay_cpu = cpu_seconds(service.proc.pid)
        proc = run_peer((), mode, service.origin, SESSION, HOST_TOKEN, VIEWER_TOKEN, count, RELAY_RECORD)
        result = peer_result(proc)
        rates.append(count * RELAY_RECORD / 1e6 / result["seconds"])
        # How busy the relay and the client were: which of them sets the ceiling.
        busy.append({"relay": (cpu_seconds(service.proc.pid) - relay_cpu) / result["seconds"],
                     "client": result["cpuSeconds"] / result["seconds"]})
    return {"mbps": statistics.median(rates[1:]), "runs": rates[1:], "messageBytes": RELAY_RECORD, "busy": busy[1:]}


def data_command(size):
    payload = base64.b64encode(os.urandom(size)).decode()
    return json.dumps({"kind": "data", "data": payload}, separators=(",", ":")).encode() + b"\n"


def pipe_round_trips(size, warm, count):
    """The IPC pipes alone, in the same shape as a data round trip: the line
    goes through one process ("cat" in place of the host transport), a reader
    thread writes it into a second one (the echoing viewer side) and a second
    reader thread notes when it comes back. Returns the round trips (seconds)."""
    line = data_command(size)
    there = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    back = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    arrived = threading.Condition()
    seen = [0, 0.0]

    def echo():
        while got := there.stdout.readline():
            back.stdin.write(got)
            back.stdin.flush()
        back.stdin.close()

    def note():
        while back.stdout.readline():
            with arrived:
                seen[0] += 1
                seen[1] = time.monotonic()
                arrived.notify_all()

    threads = [threading.Thread(target=echo, daemon=True), threading.Thread(target=note, daemon=True)]
    for t in threads:
        t.start()
    rtt = []
    try:
        for n in range(warm + count):
            start = time.monotonic()
            there.stdin.write(line)
            there.stdin.flush()
            with arrived:
                if not arrived.wait_for(lambda: seen[0] > n, 5):
                    raise RuntimeError("pipe round trip lost")
            if n >= warm:
                rtt.append(seen[1] - start)
    finally:
        there.stdin.close()
        for proc in (there, back):
            proc.wait(timeout=10)
    return rtt


def p3_round_trips(make, ns, sizes, warm, count):
    host = make(True)
    viewer = make(False, echo=True)
    for side in (host, viewer):
        side.wait_for(kind="state", state="connected", timeout=30)
    result = {}
    for size in sizes:
        # Built once, as the pipe reference's line is: only the crossing is timed.
        command = data_command(size)
        rtt = []
        for n in range(warm + count):
            before = host.data_count
            start = time.monotonic()
            host.send_raw(command)
            host.wait_until(lambda: host.data_count > before, 5, "echoed data")
            if n >= warm:
                rtt.append(host.data_last - start)
        echo = run_peer(ns.run_in(ns.viewer), "tcp-echo", ns.VIEWER_ADDRESS, REF_PORT)
        assert echo.stdout.readline().strip() == "ready"
        ping = run_peer(ns.run_in(ns.host), "tcp-ping", ns.VIEWER_ADDRESS, REF_PORT, size, warm, count)
        raw = peer_result(ping)["rtt"]
        echo.wait(timeout=10)
        pipes = pipe_round_trips(size, warm, count)
        us = lambda values, q: 1e6 * percentile(values, q)  # noqa: E731
        result[size] = {"p50": us(rtt, 0.5), "p99": us(rtt, 0.99), "tcpP50": us(raw, 0.5), "tcpP99": us(raw, 0.99),
                        "pipesP50": us(pipes, 0.5), "pipesP99": us(pipes, 0.99)}
        result[size]["addedP50"] = result[size]["p50"] - result[size]["tcpP50"]
    # The transports' own pings (once a second each way) measure the round trip
    # between the two exchanges without the IPC pipes and the reader thread.
    deadline = time.monotonic() + 8
    pings = []
    while time.monotonic() < deadline:
        pings = [m["roundTripMs"] for side in (host, viewer) for m in side.all(kind="trace") if "roundTripMs" in m]
        if len(pings) >= 8:
            break
        time.sleep(0.25)
    result["pingP50"] = 1000 * statistics.median(pings) if pings else None
    for side in (host, viewer):
        side.finish()
    return result


def p4_address_back(make, ns, runs, gap):
    host, viewer = connect_pair(make)
    address = ns.VIEWER_ADDRESS + "/24"
    times = []
    for n in range(runs):
        counts = [len(side.all(kind="state", state="connected")) for side in (host, viewer)]
        ip("-n", ns.viewer, "addr", "del", address, "dev", ns.viewer_dev)
        try:
            viewer.wait_for(kind="state", state="reconnecting", count=n + 1, timeout=10)
            time.sleep(gap)
        finally:
            back = time.monotonic()
            ip("-n", ns.viewer, "addr", "add", address, "dev", ns.viewer_dev)
        ends = []
        for side, seen in zip((host, viewer), counts):
            side.wait_for(kind="state", state="connected", count=seen + 1, timeout=30)
            ends.append(side.timed(kind="state", state="connected")[seen][0])
        times.append({"ms": 1000 * (max(ends) - back), "hostMs": 1000 * (ends[0] - back),
                      "viewerMs": 1000 * (ends[1] - back)})
        time.sleep(1.5)  # let both sides settle before the next cut
    for side in (host, viewer):
        side.finish()
    return {"ms": statistics.median(t["ms"] for t in times), "runs": times}


def scheduled(pid):
    """(seconds on a CPU, seconds waiting for one) of all the process's threads so far."""
    run = wait = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            fields = f.read().split()
        run, wait = run + int(fields[0]), wait + int(fields[1])
    return run / 1e9, wait / 1e9


def first_line_time(argv, config, want):
    """(seconds from process start until a line containing `want` is read,
    seconds on a CPU, seconds waiting for a CPU) of a fresh process."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        proc.stdin.write(config)
        proc.stdin.flush()
        for _ in range(50):
            line = proc.stdout.readline()
            if not line or want in line:
                break
        took = time.monotonic() - start
        if want not in line:
            raise RuntimeError(f"{argv[0]}: no {want!r}")
        return (took, *scheduled(proc.pid))
    finally:
        proc.kill()
        proc.wait()


def p6_start(binary, service, starts):
    config = json.dumps({"server": service.origin, "token": HOST_TOKEN, "session": SESSION,
                         "seed": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "host": True,
                         "forceRelay": True}, separators=(",", ":")).encode() + b"\n"
    transport, echo, loaded = [], [], []
    for _ in range(starts):
        transport.append(first_line_time([binary], config, b'"state":"connecting"'))
        # The same program only loading and printing its build information.
        loaded.append(first_line_time([binary, "--build-info"], b"", b"sourceSha256"))
        # A program that only reads its first line and writes it back ("head" stays
        # alive until it is killed or its input ends, so its counters can be read).
        echo.append(first_line_time(["sed", "-u", "-n", "1p;1q;"], config, b'"server"'))
    ms = lambda values, i=0: 1000 * statistics.median(v[i] for v in values)  # noqa: E731
    return {"ms": ms(transport), "cpuMs": ms(transport, 1), "runQueueMs": ms(transport, 2),
            "echoMs": ms(echo), "echoCpuMs": ms(echo, 1), "addedMs": ms(transport) - ms(echo),
            "buildInfoMs": ms(loaded), "buildInfoCpuMs": ms(loaded, 1),
            "maxMs": 1000 * max(v[0] for v in transport)}


def table(figures):
    p1d, p1r = figures["p1Direct"], figures["p1Relay"]
    tls, ceil = figures["bareTls"], figures["relayCeiling"]
    rows = [
        ("P1 video direct (netns)", f"{p1d['mbps']:.0f} MB/s", f"bare TLS {tls['mbps']:.0f} MB/s",
         f"{p1d['mbps'] / tls['mbps']:.2f}x", ">= 0.70x"),
        ("P1 video relay (loopback)", f"{p1r['mbps']:.0f} MB/s", f"raw relay {ceil['mbps']:.0f} MB/s",
         f"{p1r['mbps'] / ceil['mbps']:.2f}x", ">= 0.50x"),
        ("   raw relay, aiohttp client", f"{figures['relayCeilingAiohttp']['mbps']:.0f} MB/s", "(client-bound)", "", ""),
    ]
    p3 = {size: r for size, r in figures["p3"].items() if size != "pingP50"}
    for size, r in p3.items():
        rows.append((f"P3 data RTT {size} B p50", f"{r['p50']:.0f} us", f"TCP {r['tcpP50']:.0f} us",
                     f"+{r['addedP50']:.0f} us", "+<= 100 us"))
        rows.append((f"P3 data RTT {size} B p99", f"{r['p99']:.0f} us", f"TCP {r['tcpP99']:.0f} us",
                     f"+{r['p99'] - r['tcpP99']:.0f} us", ""))
        rows.append((f"   IPC pipes alone {size} B", f"p50 {r['pipesP50']:.0f} us", "(same harness, cat)",
                     f"+{r['addedP50'] - r['pipesP50']:.0f} us", "beyond TCP+pipes"))
    if figures["p3"]["pingP50"] is not None:
        rows.append(("   transports' own pings", f"p50 {figures['p3']['pingP50']:.0f} us", "(1/s, from idle)", "", ""))
    rows.append(("P4 address back -> connected", f"{figures['p4']['ms']:.0f} ms", "both sides", "", "<= 1000 ms"))
    for name, p1 in (("direct", p1d), ("relay", p1r)):
        rows.append((f"P5 VmHWM during P1 {name}", f"{p1['hostHwmKiB'] / 1024:.1f} / {p1['viewerHwmKiB'] / 1024:.1f} MiB",
                     "host / viewer", "", "<= 12 MiB"))
    p6 = figures["p6"]
    rows.append(("P6 start -> \"connecting\"", f"{p6['ms']:.2f} ms", f"echo {p6['echoMs']:.2f} ms",
                 f"+{p6['addedMs']:.2f} ms", "<= 5 ms"))
    rows.append(("   of which on a CPU / queued", f"{p6['cpuMs']:.2f} / {p6['runQueueMs']:.2f} ms",
                 f"echo CPU {p6['echoCpuMs']:.2f} ms", "", ""))
    rows.append(("   --build-info alone", f"{p6['buildInfoMs']:.2f} ms", f"CPU {p6['buildInfoCpuMs']:.2f} ms", "", ""))
    head = ("figure", "measured", "reference", "ratio/added", "target")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(5)]
    for r in [head] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    for name, p1 in (("direct", p1d), ("relay", p1r)):
        print(f"P1 {name}: CPU ms per MB host transport {p1['hostCpuMsPerMB']:.2f}, viewer transport "
              f"{p1['viewerCpuMsPerMB']:.2f}")
    print(f"bare TLS (Python): CPU ms per MB source {tls['sourceCpuMsPerMB']:.2f}, sink {tls['sinkCpuMsPerMB']:.2f}")
    print("raw relay: busy share of the relay / client per run: "
          + ", ".join(f"{b['relay']:.2f}/{b['client']:.2f}" for b in ceil["busy"]))
    print(f"load average: {figures['loadBefore']:.2f} before, {figures['loadAfter']:.2f} after, nice {figures['nice']}"
          + (f"  (other work on the {os.cpu_count()} cores may have skewed the figures)" if max(figures['loadBefore'], figures['loadAfter']) > 1.0 else ""))


def turn_runs(runs, turns):
    """Runs per turn when the figure is measured in several turns (at least 2)."""
    return max(2, runs // (len(turns) // 2)) if len(turns) > 2 else runs


def merged(earlier, later):
    """A P1 figure measured in turns: the runs of both, their median, the
    larger peak memory."""
    if earlier is None:
        return later
    runs = earlier["runs"] + later["runs"]
    out = dict(later, runs=runs, mbps=statistics.median(runs))
    for key in ("hostHwmKiB", "viewerHwmKiB"):
        out[key] = max(earlier[key], later[key])
    return out


def with_reports(make, on):
    """`make` with the transports' link reports on or off."""
    return lambda host, **kw: make(host, linkReports=on, **kw)


def reports_table(figures):
    """P1 and P3 without and with link reports, measured one after the other."""
    rows = [("figure", "reports off", "reports on", "on / off")]
    for name, key in (("P1 video direct", "p1Direct"), ("P1 video relay", "p1Relay")):
        off, on = figures[key]["mbps"], figures[key + "Reports"]["mbps"]
        rows.append((name, f"{off:.0f} MB/s", f"{on:.0f} MB/s", f"{on / off:.2f}x"))
    for size in (k for k in figures["p3"] if k != "pingP50"):
        for q in ("p50", "p99"):
            off, on = figures["p3"][size][q], figures["p3Reports"][size][q]
            rows.append((f"P3 data RTT {size} B {q}", f"{off:.0f} us", f"{on:.0f} us", f"{on - off:+.0f} us"))
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    print()
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


def close_all(transports, forwarder, service):
    """Kills the transports a run started and closes its forwarder and service (either may be None)."""
    for t in transports:
        t.kill()
    if forwarder:
        forwarder.close()
    if service:
        service.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    parser.add_argument("--megabytes", type=int, default=256, help="video per P1 run (MiB, 128 KiB commands)")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--round-trips", type=int, default=500)
    parser.add_argument("--nice", type=int, default=10, help="run this much ahead of other work (0: not)")
    parser.add_argument("--link-reports", choices=("off", "on", "both"), default="off",
                        help="the transports' link reports in P1 and P3 (both: each measured without and with)")
    args = parser.parse_args()
    reports = {"off": [False], "on": [True], "both": [False, True, False, True]}[args.link_reports]
    if os.geteuid() != 0:
        raise SystemExit("the session benchmarks need root (network namespaces)")
    binary = os.path.join(args.bin, "kestrovane-transport")
    packets = args.megabytes * 1024 * 1024 // CHUNK
    total = packets * CHUNK
    # A stop signal unwinds through the clean-up below.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))

    # Ahead of background builds for the minute or so that this takes (every
    # process started from here inherits it): on a shared machine the figures
    # otherwise mostly measure the share of the CPU the scheduler grants.
    if args.nice:
        os.nice(-args.nice)
    figures = {"loadBefore": loadavg(), "nice": -args.nice}
    made = []
    with tempfile.TemporaryDirectory(prefix="kv-bench-") as tmp:
        # Relay on loopback, and the relay's own ceiling against the same service.
        service = Service()
        try:
            def loop_make(host, **kw):
                t = BenchTransport(binary, service.origin, host, binaryIPC=True, **kw)
                made.append(t)
                return t
            for on in reports:
                key = "p1Relay" + ("Reports" if on and len(reports) > 1 else "")
                figures[key] = merged(figures.get(key), p1_video(with_reports(loop_make, on), packets,
                                                                 turn_runs(args.runs, reports)))
            figures["relayCeiling"] = relay_ceiling(service, total, args.runs, "ws-raw-ceiling")
            figures["relayCeilingAiohttp"] = relay_ceiling(service, total, args.runs, "ws-ceiling")
            figures["p6"] = p6_start(binary, service, 20)
        finally:
            for t in made:
                t.kill()
            made.clear()
            service.close()

        ns = Namespaces(label="kvb")
        service = forwarder = None
        try:
            service = Service(prefix=ns.run_in(ns.host), address="0.0.0.0")
            forwarder = Forwarder(ns.run_in(ns.viewer), ns.HOST_ADDRESS, service.port)

            def lan_make(host, **kw):
                t = BenchTransport(binary, service.origin, host, prefix=ns.run_in(ns.host if host else ns.viewer),
                                   binaryIPC=True, forceRelay=False, **kw)
                made.append(t)
                return t
            for on in reports:
                key = "p1Direct" + ("Reports" if on and len(reports) > 1 else "")
                figures[key] = merged(figures.get(key), p1_video(with_reports(lan_make, on), packets,
                                                                 turn_runs(args.runs, reports), "direct"))
            figures["bareTls"] = bare_tls(ns, total, args.runs, tmp)
            for on in reports[:2]:
                key = "p3" + ("Reports" if on and len(reports) > 1 else "")
                figures[key] = p3_round_trips(with_reports(lan_make, on), ns, (4096, 64), 50, args.round_trips)
            figures["p4"] = p4_address_back(lan_make, ns, args.runs, 1.0)
        finally:
            close_all(made, forwarder, service)
            ns.remove()
    figures["loadAfter"] = loadavg()
    figures["linkReports"] = args.link_reports
    if figures["p1Direct"]["route"] != "direct" or figures["p1Relay"]["route"] != "relay":
        raise SystemExit(f"wrong routes: {figures['p1Direct']['route']}, {figures['p1Relay']['route']}")
    table(figures)
    if args.link_reports == "both":
        reports_table(figures)
    print(json.dumps(figures, separators=(",", ":")))


if __name__ == "__main__":
    main()
