#!/usr/bin/python3
"""Link benchmark: video and data latency of one session over shaped links,
each figure beside its physical bound and beside a plain TCP connection that
carries the same traffic in the same run.

The host transport and the viewer transport sit in two network namespaces
joined through a third, the router: it forwards each direction through a
delay line of our own (two TAP devices and bench_link_delay_line, which holds
every frame for the one-way delay) and shapes it with TBF on its way out
(rate and queue), so the queue builds in the router, as on a real path, and
not on the sender's own interface. The host application is played as it
behaves: video packets stamped with the clock when written, the next one
written as soon as "sent" for the last arrives; a data message every 20 ms
both ways. The namespaces share one clock, so every latency is one-way.

Bounds: video = one packet's serialization at the link rate plus the one-way
delay; host->viewer data = the base round trip plus the serialization of one
video packet and 16 KiB; viewer->host data = the one-way delay (that
direction carries nothing else). Goodput = video payload received per second
over the link rate.

Routes: direct (the service in the host's namespace), and relay (the
development relay in the viewer's namespace, reached over the link, so the
host transport's socket to the relay is the one that meets the bottleneck).

Link reports: the host transport runs with "linkReports". Three runs per
packet size check them:
  saturated  the run above: the host sends more than the link takes, and every
             report after the warm-up is held to the goodput the viewer
             measured over the second before it (target within 15 %);
  step       the same, with the router's rate halved a third into the run and
             restored at two thirds: how long until a report is within 20 % of
             the goodput at the new rate (target 1 s each);
  follow     the same step, with a host application that sets its packet rate
             by the reports as docs/host-interface.md says (below the rate when
             not application-limited, raised a few percent a second when it is,
             the next packet still only after "sent"): video latency against
             its bound, taken at the lowest rate in force while the packet was
             on its way (targets p50 <= 2x, p99 <= 3x), and nothing lost.

Run as root (network namespaces):  make bench-link
Traffic stays inside the three namespaces made here (named kvlink-*-<pid>),
which are removed at the end, also on failure."""

import argparse
import base64
import fcntl
import json
import os
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "devservice"))
sys.path.insert(0, os.path.join(ROOT, "bench", "session"))

from bench_session import BenchTransport, close_all, loadavg, peer_result, percentile, run_peer  # noqa: E402
from driver import Forwarder, Namespaces, Service, ip  # noqa: E402

STAMP = struct.Struct("!qQ")  # as the reference peers: monotonic ns when written, sequence
DATA_SIZE = 64
DATA_PERIOD = 0.02
REF_PORT = 47312
KIB = 1024

# (rate Mbit/s, router queue ms, one-way delay ms)
PROFILES = [(20, 50, 0), (20, 50, 20), (20, 200, 0), (100, 20, 0), (100, 20, 20)]
CONGESTION = ["bbr", "cubic"]
PACKETS = [32 * KIB, 128 * KIB]

# The host application that follows the link reports.
ENCODER_BELOW = 0.9      # of a rate that is not application-limited
ENCODER_PROBE = 1.05     # per application-limited report (about one a second)
ENCODER_FLOOR = 500000   # bits per second
# Targets of the link reports.
REPORT_ACCURACY = 0.15
STEP_ACCURACY = 0.20
STEP_FOLLOW_MS = 1000


class ShapedLink(Namespaces):
    """host <-> router <-> viewer. In the router each cable is bridged with a
    TAP device; the delay line joins the two TAP devices. TBF on the router's
    two cables shapes what leaves towards each side."""

    def __init__(self, delay_line):
        tag = str(os.getpid())
        self.host, self.router, self.viewer = (f"kvlink-{side}-{tag}" for side in "hmv")
        self.host_dev, self.viewer_dev = f"kvlh{tag}", f"kvlv{tag}"
        self.to_host, self.to_viewer = f"kvlrh{tag}", f"kvlrv{tag}"
        self.taps = (f"kvlth{tag}", f"kvltv{tag}")
        self.delay_line = delay_line
        self.line = None
        try:
            allow_congestion(CONGESTION)
            for ns in (self.host, self.router, self.viewer):
                ip("netns", "add", ns)
                self.sysctl(ns, "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
                ip("-n", ns, "link", "set", "lo", "up")
            ip("link", "add", self.host_dev, "netns", self.host, "type", "veth", "peer", "name", self.to_host,
               "netns", self.router)
            ip("link", "add", self.viewer_dev, "netns", self.viewer, "type", "veth", "peer", "name", self.to_viewer,
               "netns", self.router)
            for ns, dev, address in ((self.host, self.host_dev, self.HOST_ADDRESS),
                                     (self.viewer, self.viewer_dev, self.VIEWER_ADDRESS)):
                ip("-n", ns, "addr", "add", address + "/24", "dev", dev)
                ip("-n", ns, "link", "set", dev, "up")
            for n, (cable, tap) in enumerate(((self.to_host, self.taps[0]), (self.to_viewer, self.taps[1]))):
                bridge = f"kvlb{n}{tag}"
                ip("-n", self.router, "tuntap", "add", "dev", tap, "mode", "tap")
                ip("-n", self.router, "link", "add", bridge, "type", "bridge")
                for dev in (cable, tap):
                    ip("-n", self.router, "link", "set", dev, "master", bridge)
                    ip("-n", self.router, "link", "set", dev, "up")
                ip("-n", self.router, "link", "set", bridge, "up")
        except BaseException:
            self.remove()
            raise

    @staticmethod
    def sysctl(ns, *settings):
        subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", *settings], check=True, capture_output=True,
                       timeout=10)

    def shape(self, rate_mbit, queue_ms, delay_ms, congestion):
        """Sets both directions to `rate_mbit` with a router queue of
        `queue_ms`, the delay line to `delay_ms`, and the congestion control
        of new connections at both ends."""
        self.set_rate(rate_mbit, queue_ms, "replace")
        self.stop_line()
        # Real-time priority: a frame held past its time by a busy machine
        # would count as path delay. The line sleeps between frames and
        # needs little CPU.
        self.line = subprocess.Popen(["chrt", "-f", "10", "ip", "netns", "exec", self.router, self.delay_line,
                                      *self.taps, str(int(delay_ms * 1000))], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        if self.line.stdout.readline().strip() != b"ready":
            raise RuntimeError("delay line did not start")
        for ns in (self.host, self.viewer):
            self.sysctl(ns, f"net.ipv4.tcp_congestion_control={congestion}")

    def set_rate(self, rate_mbit, queue_ms, how="change"):
        """Both directions to `rate_mbit` (a number of Mbit/s) with a router
        queue of `queue_ms`; "change" keeps what is queued."""
        burst = max(3200, int(rate_mbit * 1000000) // 8 // 1000)  # a millisecond at the rate, at least two frames
        for cable in (self.to_host, self.to_viewer):
            subprocess.run(["ip", "netns", "exec", self.router, "tc", "qdisc", how, "dev", cable, "root", "tbf",
                            "rate", f"{int(rate_mbit * 1000)}kbit", "burst", str(burst), "latency", f"{queue_ms}ms"],
                           check=True, capture_output=True, timeout=10)

    def relay_beyond_link(self):
        """Makes 127.0.0.1 in the host's namespace the viewer's loopback, so
        that a service listening there in the viewer's namespace (the relay)
        is reached over the shaped link, under the only address plain HTTP is
        allowed to. The host's own loopback address is gone afterwards."""
        for ns in (self.host, self.viewer):
            self.sysctl(ns, "net.ipv4.conf.all.route_localnet=1", "net.ipv4.conf.all.rp_filter=0",
                        f"net.ipv4.conf.{self.host_dev if ns == self.host else self.viewer_dev}.route_localnet=1",
                        f"net.ipv4.conf.{self.host_dev if ns == self.host else self.viewer_dev}.rp_filter=0")
        ip("-n", self.host, "addr", "del", "127.0.0.1/8", "dev", "lo")
        ip("-n", self.host, "route", "add", "127.0.0.1/32", "via", self.VIEWER_ADDRESS, "dev", self.host_dev)

    def stop_line(self):
        if self.line is None:
            return
        self.line.stdin.close()
        try:
            self.line.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.line.kill()
            self.line.wait()
        self.line = None

    def remove(self):
        self.stop_line()
        allow_congestion(None)
        for ns in (self.host, self.router, self.viewer):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True, timeout=10)


ALLOWED = "/proc/sys/net/ipv4/tcp_allowed_congestion_control"
_allowed_before = []


def allow_congestion(names):
    """A namespace other than the first may only pick a congestion control
    from the machine-wide allowed list: adds `names` to it, or with None puts
    back the list as it was."""
    if names is None:
        if _allowed_before:
            with open(ALLOWED, "w") as f:
                f.write(_allowed_before.pop())
        return
    with open(ALLOWED) as f:
        current = f.read().split()
    missing = [n for n in names if n not in current]
    if missing:
        if not _allowed_before:
            _allowed_before.append(" ".join(current))
        with open(ALLOWED, "w") as f:
            f.write(" ".join(current + missing))


def stamped(seq, size):
    return STAMP.pack(time.monotonic_ns(), seq) + bytes(size - STAMP.size)


class Recorder:
    """What arrived, per stream: [seq, stamp ns, arrival ns, size]."""

    def __init__(self):
        self.lock = threading.Lock()
        self.streams = {"video": [], "dataHV": [], "dataVH": []}

    def note(self, stream, payload, arrival):
        stamp, seq = STAMP.unpack_from(payload)
        with self.lock:
            self.streams[stream].append([seq, stamp, int(arrival * 1e9), len(payload)])

    def data_sink(self, stream):
        return lambda line, arrival: self.note(stream, base64.b64decode(json.loads(line)["data"]), arrival)


def data_ticks(stop, transport, counter):
    """A data message from `transport` every 20 ms until `stop` (bounded)."""
    due = time.monotonic()
    for seq in range(30000):
        if stop.is_set():
            break
        payload = base64.b64encode(stamped(seq, DATA_SIZE)).decode()
        transport.send_raw(b'{"kind":"data","data":"' + payload.encode() + b'"}\n')
        counter[0] = seq + 1
        due += DATA_PERIOD
        stop.wait(max(0.0, due - time.monotonic()))


class Encoder:
    """The host application's video encoder as docs/host-interface.md tells
    it to follow the link reports: below a rate that is not
    application-limited, raised a few percent per application-limited report.
    Until a first rate is known it sends on every "sent"."""

    def __init__(self):
        self.bps = None
        self.seen = 0

    def follow(self, reports):
        for _, m in reports[self.seen:]:
            if not m["appLimited"]:
                self.bps = max(ENCODER_FLOOR, ENCODER_BELOW * m["rateBps"])
            elif self.bps is not None:
                self.bps *= ENCODER_PROBE
        self.seen = len(reports)


def follow_sender(stop, host, packet, first, sent_video):
    """Writes stamped video at the encoder's rate, each packet only after the
    "sent" of the last (bounded by `stop` and the run's length)."""
    encoder = Encoder()
    encoder.seen = len(host.timed(kind="link"))  # from this run's reports on
    written = None
    for seq in range(1000000):
        if stop.is_set():
            break
        with host.lock:
            while host.last_sent < first + seq - 1 and not stop.is_set():
                host.lock.wait(0.05)
        while not stop.is_set():
            encoder.follow(host.timed(kind="link"))
            due = written + packet * 8 / encoder.bps if encoder.bps and written is not None else 0
            left = due - time.monotonic()
            if left <= 0:
                break
            stop.wait(min(left, 0.02))
        if stop.is_set():
            break
        written = time.monotonic()
        host.send_video(stamped(seq, packet), id=first + seq)
        sent_video[0] = seq + 1


class Stepper(threading.Thread):
    """Sets the link's rate at given moments of a run: `steps` is a list of
    (seconds from the start, Mbit/s). Notes when each change was in force."""

    def __init__(self, link, queue_ms, steps):
        super().__init__(daemon=True)
        self.link, self.queue_ms, self.steps = link, queue_ms, steps
        self.done = []  # (monotonic ns when in force, Mbit/s)
        self.start_ns = self.stop = None  # set by the run

    def run(self):
        for at, rate in self.steps:
            if self.stop.wait(max(0.0, self.start_ns / 1e9 + at - time.monotonic())):
                return
            self.link.set_rate(rate, self.queue_ms)
            self.done.append((time.monotonic_ns(), rate))


def transport_run(host, viewer, seconds, packet, steps=None, follow=False):
    """Drives the connected pair for `seconds`: stamped video on every "sent"
    (or, with `follow`, at the rate the link reports call for), data both
    ways every 20 ms, the link's rate changed by `steps` (a Stepper).
    Returns (arrivals, sent counts, start, end)."""
    record = Recorder()
    viewer.on_video = lambda payload, arrival: record.note("video", payload, arrival)
    viewer.on_data = record.data_sink("dataHV")
    host.on_data = record.data_sink("dataVH")
    stop = threading.Event()
    first = host.last_sent + 1
    sent_video = [0]

    def next_video(sent_id):
        if stop.is_set():
            return None
        sent_video[0] = sent_id + 1 - first + 1
        return stamped(sent_id + 1 - first, packet)

    counts = {"dataHV": [0], "dataVH": [0]}
    start = time.monotonic_ns()
    threads = [threading.Thread(target=data_ticks, args=(stop, side, counts[name]))
               for side, name in ((host, "dataHV"), (viewer, "dataVH"))]
    if follow:
        threads.append(threading.Thread(target=follow_sender, args=(stop, host, packet, first, sent_video)))
    if steps:
        steps.start_ns = start
        steps.stop = stop
        steps.start()
    for t in threads:
        t.start()
    if not follow:
        host.next_video = next_video
        sent_video[0] = 1
        host.send_video(stamped(0, packet), id=first)
    time.sleep(seconds)
    stop.set()
    end = time.monotonic_ns()
    for t in threads + ([steps] if steps else []):
        t.join(timeout=5)
    time.sleep(0.05)  # a "sent" being answered right now has taken its number
    last_id = first + sent_video[0] - 1
    sent = {"video": sent_video[0], "dataHV": counts["dataHV"][0], "dataVH": counts["dataVH"][0]}
    # What is on its way arrives within a few seconds even on the slowest link.
    host.wait_until(lambda: host.last_sent >= last_id, 10, f"sent {last_id}")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with record.lock:
            if all(len({a[0] for a in record.streams[k]}) >= sent[k] for k in sent):
                break
        time.sleep(0.05)
    time.sleep(0.3)  # anything duplicated would show now
    host.next_video = viewer.on_video = viewer.on_data = host.on_data = None
    return record.streams, sent, start, end


F_SETPIPE_SZ = 1031
PIPE_BYTES = 1 << 20


def widen_pipes(transport):
    """Room for several video packets in the pipes to and from `transport`:
    this harness's Python reader threads, on a busy machine, sometimes pause
    for milliseconds, and the transport should not wait for them as it would
    not for a host application that reads at once."""
    for pipe in (transport.proc.stdin, transport.proc.stdout):
        try:
            fcntl.fcntl(pipe.fileno(), F_SETPIPE_SZ, PIPE_BYTES)
        except OSError:
            pass  # the default size, then


def connect_pair(make, route, attempts=3):
    """A connected host and viewer on `route`. On a busy machine the direct
    route's few seconds may pass before its handshake is done and the pair
    settles on the relay: such a pair is replaced, a few times at most."""
    for attempt in range(attempts):
        host, viewer = make(True), make(False)
        for side in (host, viewer):
            side.wait_for(kind="state", state="connected", timeout=60)
        connected = host.wait_for(kind="state", state="connected")["transport"]
        if connected == route:
            return host, viewer
        print(f"connected over {connected}, not {route}: again", file=sys.stderr, flush=True)
        for side in (host, viewer):
            side.kill()
    raise SystemExit(f"no {route} route in {attempts} attempts")


def reference_run(link, seconds, packet):
    viewer = run_peer(link.run_in(link.viewer), "link-viewer", link.VIEWER_ADDRESS, REF_PORT, DATA_SIZE)
    assert viewer.stdout.readline().strip() == "ready"
    start = time.monotonic_ns()
    host = run_peer(link.run_in(link.host), "link-host", link.VIEWER_ADDRESS, REF_PORT, seconds, packet, DATA_SIZE)
    from_host = peer_result(host, timeout=seconds + 60)
    end = start + int(seconds * 1e9)
    from_viewer = peer_result(viewer, timeout=30)
    streams = {"video": from_viewer["video"], "dataHV": from_viewer["data"], "dataVH": from_host["data"]}
    sent = {"video": from_host["sent"]["video"], "dataHV": from_host["sent"]["data"],
            "dataVH": from_viewer["sent"]["data"]}
    return streams, sent, start, end


def summary(streams, sent, start, end, warm, rate_mbit):
    """Latency percentiles (ms) of what was written after the warm-up,
    goodput over the link and the counts of lost, reordered and duplicated
    messages."""
    since = start + int(warm * 1e9)
    out = {}
    for name, arrivals in streams.items():
        ms = [(a[2] - a[1]) / 1e6 for a in arrivals if a[1] >= since]
        out[name] = {"p50": percentile(ms, 0.5), "p99": percentile(ms, 0.99), "max": max(ms)} if ms else None
    window = [a for a in streams["video"] if since <= a[2] <= end]
    out["goodput"] = sum(a[3] for a in window) * 8 / ((end - since) / 1e9) / (rate_mbit * 1e6)
    lost = reordered = duplicated = 0
    for name, arrivals in streams.items():
        seen, top = set(), -1
        for a in sorted(arrivals, key=lambda a: a[2]):
            if a[0] in seen:
                duplicated += 1
            elif a[0] < top:
                reordered += 1
            seen.add(a[0])
            top = max(top, a[0])
        lost += sum(1 for seq in range(sent[name]) if seq not in seen)
    out.update(lost=lost, reordered=reordered, duplicated=duplicated, sent=sent)
    return out


def link_reports(host, start, end):
    """(read time ns, rateBps, appLimited) of the host's link reports read
    between `start` and `end` (ns)."""
    return [(int(t * 1e9), m["rateBps"], m["appLimited"]) for t, m in host.timed(kind="link")
            if start <= t * 1e9 <= end]


def goodput_bps(video, since, until):
    """Video payload bits per second that arrived in (since, until] (ns)."""
    return sum(a[3] for a in video if since < a[2] <= until) * 8 / ((until - since) / 1e9)


def report_accuracy(reports, video, start, warm):
    """Each report after the warm-up against the goodput of the second before
    it: the deviation furthest from zero, the median, how many. A second in
    which the host application left the link idle (the transport says so:
    an application-limited report in it, the report itself included) is not
    one in which the host sent more than the link takes; such reports are
    counted apart."""
    deviations, each, limited = [], [], 0
    for at, rate, _ in reports:
        if at < start + warm * 1e9:
            continue
        if any(flag and at - 1e9 <= t <= at for t, _, flag in reports):
            limited += 1
            continue
        goodput = goodput_bps(video, at - 1e9, at)
        deviations.append(rate / goodput - 1 if goodput > 0 else float("inf"))
        each.append([round((at - start) / 1e6), rate, round(goodput)])
    if not deviations:
        return {"worst": None, "median": None, "reports": 0, "appLimited": limited, "each": []}
    return {"worst": max(deviations, key=abs), "median": statistics.median(deviations), "reports": len(deviations),
            "appLimited": limited, "each": each}


def step_follow(reports, video, done, end):
    """For each change of the link's rate: the new level (the goodput that
    arrived in the second after the first second of the change: the path
    and the sender have settled, and the harness's own pauses weigh less
    than over the whole phase) and how long after the change the first
    report within STEP_ACCURACY of it came."""
    out = []
    for n, (at, mbit) in enumerate(done):
        until = done[n + 1][0] if n + 1 < len(done) else end
        level = goodput_bps(video, at + 1e9, min(at + 2e9, until)) if until > at + 1.5e9 else 0
        phase = [(t, rate, limited) for t, rate, limited in reports if at <= t <= until]
        follow = next(((t - at) / 1e6 for t, rate, _ in phase
                       if level > 0 and abs(rate / level - 1) <= STEP_ACCURACY), None)
        out.append({"mbit": mbit, "levelMbit": level / 1e6, "followMs": follow,
                    "reports": [[round((t - at) / 1e6), rate, limited] for t, rate, limited in phase]})
    return out


def lowest_rate(base, done, since, until):
    """The lowest rate (Mbit/s) in force at some moment between since and until (ns)."""
    rate = base
    for at, mbit in done:
        if at <= since:
            rate = mbit
    return min([rate] + [mbit for at, mbit in done if since < at <= until])


def follow_summary(streams, sent, start, end, warm, rate_mbit, delay_ms, done):
    """Video latency of what was written after the warm-up, each packet over
    its bound at the lowest rate in force while it was on its way; what the
    host application used of the link; lost, reordered, duplicated."""
    out = summary(streams, sent, start, end, warm, rate_mbit)
    since = start + int(warm * 1e9)
    ratios = []
    for _, stamp, arrival, size in streams["video"]:
        if stamp >= since:
            bound = size * 8 / (lowest_rate(rate_mbit, done, stamp, arrival) * 1e3) + delay_ms
            ratios.append((arrival - stamp) / 1e6 / bound)
    out["videoBound"] = {"p50": percentile(ratios, 0.5), "p99": percentile(ratios, 0.99),
                         "max": max(ratios)} if ratios else None
    # The link's capacity over the same time, each rate for as long as it was in force.
    capacity, at, mbit = 0.0, since, lowest_rate(rate_mbit, done, since, since)
    for change, new in done:
        if change > since:
            capacity += (min(change, end) - at) / 1e9 * mbit * 1e6
            at, mbit = min(change, end), new
    capacity += (end - at) / 1e9 * mbit * 1e6
    used = sum(a[3] for a in streams["video"] if since <= a[2] <= end) * 8
    out["used"] = used / capacity if capacity > 0 else 0
    return out


def bounds(rate_mbit, delay_ms, packet):
    serialize = lambda size: size * 8 / (rate_mbit * 1e3)  # noqa: E731  (ms)
    return {"video": serialize(packet) + delay_ms, "dataHV": 2 * delay_ms + serialize(packet + 16 * KIB),
            "dataVH": delay_ms + serialize(DATA_SIZE)}


def verdict(run):
    """The targets this run missed (empty: all met)."""
    b, t = run["bounds"], run["transport"]
    video_p50 = 3 if run["queueMs"] >= 200 and run["cc"] == "cubic" else 2
    checks = [
        ("video p50", t["video"]["p50"] <= video_p50 * b["video"]),
        ("video p99", t["video"]["p99"] <= 3 * b["video"]),
        ("h->v data p99", t["dataHV"]["p99"] <= 2 * b["dataHV"]),
        ("v->h data p99", t["dataVH"]["p99"] <= b["dataVH"] + 5),
        ("goodput", t["goodput"] >= 0.85),
        ("lost/reordered/duplicated", t["lost"] + t["reordered"] + t["duplicated"] == 0),
    ]
    if "reports" in t:
        checks.append(("report accuracy",
                       t["reports"]["worst"] is not None and abs(t["reports"]["worst"]) <= REPORT_ACCURACY))
    if "step" in run:
        checks.append(("step follow", all(s["followMs"] is not None and s["followMs"] <= STEP_FOLLOW_MS
                                          for s in run["step"])))
    if "follow" in run:
        f = run["follow"]
        checks += [
            ("follow video p50", f["videoBound"] is not None and f["videoBound"]["p50"] <= 2),
            ("follow video p99", f["videoBound"] is not None and f["videoBound"]["p99"] <= 3),
            ("follow lost/reordered/duplicated", f["lost"] + f["reordered"] + f["duplicated"] == 0),
        ]
    return [name for name, ok in checks if not ok]


def table(runs):
    head = ("link", "cc", "packet", "route", "video p50", "video p99", "h->v data p50/p99/max", "v->h data p50/p99/max",
            "goodput", "lost/reord/dup", "targets")
    rows = [head]
    ratio = lambda value, bound: f"{value:.1f} ({value / bound:.1f}x)"  # noqa: E731
    for r in runs:
        b = r["bounds"]
        link = f"{r['rateMbit']} Mbit/s q{r['queueMs']} d{r['delayMs']}"
        rows.append((link, r["cc"], f"{r['packet'] // KIB} KiB", r["route"] + " / bound", f"{b['video']:.1f}",
                     f"{b['video']:.1f}",
                     f"{b['dataHV']:.1f}", f"{b['dataVH']:.1f}", "1.00", "0/0/0", ""))
        for who, key in (("transport", "transport"), ("plain TCP", "tcp")):
            f = r[key]
            rows.append(("", "", "", who, ratio(f["video"]["p50"], b["video"]), ratio(f["video"]["p99"], b["video"]),
                         "/".join(f"{f['dataHV'][q]:.0f}" for q in ("p50", "p99", "max"))
                         + f" ({f['dataHV']['p99'] / b['dataHV']:.1f}x)",
                         "/".join(f"{f['dataVH'][q]:.0f}" for q in ("p50", "p99", "max"))
                         + f" (+{f['dataVH']['p99'] - b['dataVH']:.1f})",
                         f"{f['goodput']:.2f}", f"{f['lost']}/{f['reordered']}/{f['duplicated']}",
                         ("met" if not r["failed"] else "missed: " + ", ".join(r["failed"])) if key == "transport"
                         else ""))
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(head))]
    for row in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
    print("latencies in ms; (Nx) = figure over its bound; v->h data: p99 minus its bound (target <= +5 ms);"
          " targets: video p50 <= 2x (3x on the 200 ms queue with cubic), p99 <= 3x, h->v data p99 <= 2x,"
          " goodput >= 0.85, nothing lost, reordered or duplicated")
    if all("reports" in r["transport"] for r in runs):
        print()
        report_table(runs)


def report_table(runs):
    """The link reports of each run, every figure beside its target."""
    head = ("link", "cc", "packet", "route", "report vs goodput worst/median (n)", "step: halved / restored",
            "follow: video p50 / p99", "follow: used", "follow: lost/reord/dup", "targets")
    rows = [head, ("", "", "", "target", f"within {REPORT_ACCURACY:.0%}",
                   f"<= {STEP_FOLLOW_MS} ms to {STEP_ACCURACY:.0%}", "<= 2x / <= 3x", "", "0/0/0", "")]
    pct = lambda v: "-" if v is None else f"{v:+.1%}"  # noqa: E731
    for r in runs:
        acc = r["transport"]["reports"]
        step = r.get("step")
        follow = r.get("follow")
        steps = " / ".join("missed" if s["followMs"] is None else f"{s['followMs']:.0f} ms" for s in step) \
            if step else "-"
        if step:
            steps += " (" + " / ".join(f"{s['mbit']:g}: {s['levelMbit']:.1f}" for s in step) + " Mbit/s)"
        video = f"{follow['videoBound']['p50']:.2f}x / {follow['videoBound']['p99']:.2f}x" \
            if follow and follow["videoBound"] else "-"
        rows.append((f"{r['rateMbit']} Mbit/s q{r['queueMs']} d{r['delayMs']}", r["cc"], f"{r['packet'] // KIB} KiB",
                     r["route"], f"{pct(acc['worst'])} / {pct(acc['median'])} ({acc['reports']}"
                     + (f", {acc['appLimited']} app-limited apart" if acc["appLimited"] else "") + ")", steps, video,
                     f"{follow['used']:.2f}" if follow else "-",
                     f"{follow['lost']}/{follow['reordered']}/{follow['duplicated']}" if follow else "-",
                     "met" if not r["failed"] else "missed: " + ", ".join(r["failed"])))
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(head))]
    for row in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
    print("link reports: report vs goodput = each report after the warm-up over the video goodput of the second"
          " before it, while the host sends on every \"sent\" (reports in a second the transport found"
          " application-limited counted apart); step = the router's rate halved a third into a"
          " run and restored at two thirds, time until a report is within 20 % of the new goodput level, the"
          " goodput of the second after the first (in brackets: link rate: goodput level); follow = a host application setting its packet rate"
          " by the reports through the same step, video latency over its bound at the lowest rate in force while"
          " the packet travelled, used = goodput over the link's capacity")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    parser.add_argument("--delay-line", default=os.path.join(ROOT, "build", "release", "bench",
                                                             "bench_link_delay_line"))
    parser.add_argument("--seconds", type=float, default=20, help="per run")
    parser.add_argument("--warm", type=float, default=2, help="seconds left out at the start of each run")
    parser.add_argument("--profiles", default=",".join(f"{r}/{q}/{d}" for r, q, d in PROFILES),
                        help="rate Mbit/s / queue ms / one-way delay ms, comma-separated")
    parser.add_argument("--cc", default=",".join(CONGESTION))
    parser.add_argument("--packets", default=",".join(str(p // KIB) for p in PACKETS), help="KiB, comma-separated")
    parser.add_argument("--routes", default="direct,relay",
                        help="direct, and relay: through the development relay beyond the link")
    parser.add_argument("--step-seconds", type=float, default=12,
                        help="per step and follow run (the rate halved at a third, restored at two thirds; 0: none)")
    parser.add_argument("--no-link-reports", action="store_true",
                        help="the host transport without link reports, and none of the runs that check them")
    parser.add_argument("--nice", type=int, default=10, help="run this much ahead of other work (0: not)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("the link benchmark needs root (network namespaces)")
    if args.no_link_reports:
        args.step_seconds = 0
    binary = os.path.join(args.bin, "kestrovane-transport")
    profiles = [tuple(int(x) for x in p.split("/")) for p in args.profiles.split(",")]
    packets = [int(p) * KIB for p in args.packets.split(",")]
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    if args.nice:
        os.nice(-args.nice)
    load_before = loadavg()
    runs = []
    link = ShapedLink(args.delay_line)
    made = []
    service = forwarder = None
    try:
        for route in args.routes.split(","):
            if route == "direct":
                # The service in the host's namespace; the viewer's side reaches
                # it through a forwarder on its own loopback.
                service = Service(prefix=link.run_in(link.host), address="0.0.0.0")
                forwarder = Forwarder(link.run_in(link.viewer), link.HOST_ADDRESS, service.port)
            else:
                link.relay_beyond_link()
                service = Service(prefix=link.run_in(link.viewer), address="127.0.0.1")

            def make(host):
                t = BenchTransport(binary, service.origin, host, binaryIPC=True, forceRelay=route == "relay",
                                   linkReports=host and not args.no_link_reports,
                                   prefix=link.run_in(link.host if host else link.viewer))
                made.append(t)
                widen_pipes(t)
                return t

            for rate, queue, delay in profiles:
                for cc in args.cc.split(","):
                    link.shape(rate, queue, delay, cc)
                    host, viewer = connect_pair(make, route)
                    for packet in packets:
                        run = {"rateMbit": rate, "queueMs": queue, "delayMs": delay, "cc": cc, "packet": packet,
                               "route": route, "bounds": bounds(rate, delay, packet)}
                        streams, sent, start, end = transport_run(host, viewer, args.seconds, packet)
                        run["transport"] = summary(streams, sent, start, end, args.warm, rate)
                        if not args.no_link_reports:
                            run["transport"]["reports"] = report_accuracy(link_reports(host, start, end),
                                                                          streams["video"], start, args.warm)
                        time.sleep(0.5)
                        run["tcp"] = summary(*reference_run(link, args.seconds, packet), args.warm, rate)
                        if args.step_seconds:
                            plan = [(args.step_seconds / 3, rate / 2), (2 * args.step_seconds / 3, rate)]
                            time.sleep(0.5)
                            stepper = Stepper(link, queue, plan)
                            streams, sent, start, end = transport_run(host, viewer, args.step_seconds, packet,
                                                                      stepper)
                            link.set_rate(rate, queue)
                            run["step"] = step_follow(link_reports(host, start, end), streams["video"],
                                                      stepper.done, end)
                            time.sleep(0.5)
                            stepper = Stepper(link, queue, plan)
                            streams, sent, start, end = transport_run(host, viewer, args.step_seconds, packet,
                                                                      stepper, follow=True)
                            link.set_rate(rate, queue)
                            run["follow"] = follow_summary(streams, sent, start, end, args.warm, rate, delay,
                                                           stepper.done)
                        run["failed"] = verdict(run)
                        runs.append(run)
                        print(json.dumps(run, separators=(",", ":")), file=sys.stderr, flush=True)
                        time.sleep(0.5)
                    for side in (host, viewer):
                        side.kill()
                    made.clear()
            if forwarder:
                forwarder.close()
                forwarder = None
            service.close()
            service = None
    finally:
        close_all(made, forwarder, service)
        link.remove()
    table(runs)
    load_after = loadavg()
    print(f"load average: {load_before:.2f} before, {load_after:.2f} after, nice {-args.nice}")
    print(json.dumps({"runs": runs, "loadBefore": load_before, "loadAfter": load_after,
                      "met": all(not r["failed"] for r in runs)}, separators=(",", ":")))


if __name__ == "__main__":
    main()
