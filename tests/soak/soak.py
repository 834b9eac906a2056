#!/usr/bin/python3
"""Soak: one session between two kestrovane-transport processes, a host and a
viewer, for minutes or hours under a fault schedule that runs over and over,
while the host application's traffic keeps flowing: video from the host paced
by "sent", and sequence-numbered data both ways at a steady rate.

Faults, one after another, each followed by a wait until both sides are
"connected" again and a few seconds of steady traffic:
  lease-refused      a view-lease request refused (the service answers 403 on the
                     direct route; the relay answers a lease of the wrong life on
                     the relay), which ends the session
  address-flap       the viewer's address on the direct route goes away and comes back
  service-503        every service route, relay included, answers 503 for a while
                     (the live connection is cut as the outage starts)
  service-slow       the API answers, but its body is dribbled out over seconds
  service-malformed  the API answers 200 with a body that is not JSON
                     (both with the relay working, or in every other round
                     refusing every join, so that only the API can bring the
                     session back)
  direct-cut         the direct connection is reset
  relay-forced       the same while the service lists no candidates, which moves
                     the session onto the relay when the service faults did not
  relay-stall        the relay stops reading the host's socket for longer than the
                     write limit
  relay-cut          the relay drops the host's socket and refuses to join anyone
                     for a while (the session goes back to the direct route)
  peer-kill          the viewer's transport is killed and started again
                     (every other round, on the direct route and on the relay in
                     turn, so that each viewer lives two rounds)

It asserts, for the whole run: data accepted while connected arrives once and in
order, except a tail of a session that a fault ended, sent no earlier than
shortly before that fault; video arrives without duplicates or reordering; every
fault recovers; no session ends without a fault; the resident memory, open
descriptors and threads of each transport stay within +1 MiB, +0, +0 of what
they were during its warm-up round; no "ended", no exit, no crash; both exit 0
with nothing on standard error when their input closes.

Run as root (network namespaces):  make soak SOAK_MINUTES=30
Traffic stays on loopback and inside the two namespaces made here (named
kvsoak-h<pid> and kvsoak-v<pid>), which are removed on every way out."""

import argparse
import base64
import ctypes
import json
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "devservice"))

from driver import SESSION, Forwarder, Namespaces, Service, Transport, ip  # noqa: E402

DATA_PER_SECOND = 15      # each way; at most 45 can wait behind a 3 s write limit (the queue holds 64)
VIDEO_INTERVAL = 1 / 30   # at most one packet per interval, and only after the last one's "sent"
SETTLE = 3.0              # seconds of steady traffic after each recovery
RECOVERY_LIMIT = 60.0     # a fault not recovered by then fails the run
IN_FLIGHT_SLACK = 1.0     # data sent this long before a fault may still be in flight when it strikes
RSS_BAND_KIB = 1024
PATTERN = bytes(range(256)) * 520  # payload filler: a window chosen by the sequence number
HEAD = 8

# How long after a fault is lifted each fault kind may take to be "connected" on
# both sides: the back-off that can be running (300 ms after a session, at most
# 1 s while recovering; none after a network change) plus one second, and what
# the rules make a side wait on top of it: a side whose peer vanished without a
# word notices only when a write runs into its 3 s limit; a side that listens
# for the direct route waits in accept for its whole budget (8 s in recovery
# after a direct session) when the peer goes to the relay instead; an API call
# already under way when a slow service recovers still gets its slow answer
# (3 s, within the 5 s an every-fourth attempt allows).
WRITE_LIMIT = 3.0
DIRECT_BUDGET = 8.0
DRIBBLE = 3.0
ALLOWED = {
    "lease-refused": 0.3 + 1,
    "address-flap": WRITE_LIMIT + 0.3 + 1,
    "service-503": 1 + 1,
    "service-slow": DRIBBLE + 1 + 1,
    "service-malformed": 1 + 1,
    "direct-cut": 0.3 + 1,
    "relay-forced": 0.3 + DIRECT_BUDGET + 1,
    "relay-stall": 0.3 + 1,
    "relay-cut": 1 + 1,
    "peer-kill": 0.3 + DIRECT_BUDGET + 1,
}


def data_payload(seq):
    size = 16 + (seq * 7919) % 4080
    return seq.to_bytes(HEAD, "big") + PATTERN[seq % 256:seq % 256 + size - HEAD]


def video_payload(vid):
    size = 1024 + (vid * 104729) % 65536
    return vid.to_bytes(HEAD, "big") + PATTERN[vid % 256:vid % 256 + size - HEAD]


def intact(payload, make):
    if len(payload) < HEAD:
        return None
    number = int.from_bytes(payload[:HEAD], "big")
    return number if payload == make(number) else None


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def resources(pid):
    """(resident KiB, open descriptors, threads) of a live process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


class SoakTransport(Transport):
    """A transport process whose messages go straight to its application."""

    def __init__(self, app, *args, **settings):
        self.app = app
        app.transport = self  # before the reader starts: its first messages are this process's
        super().__init__(*args, **settings)

    def _read(self):
        out = self.proc.stdout
        while line := out.readline():
            message = json.loads(line)
            if message.get("kind") == "video":
                message["bytes"] = out.read(message.get("size", 0))
            self.app.on_message(self, message, time.monotonic())
        self.app.on_message(self, {"kind": "eof"}, time.monotonic())


class App:
    """The host application's side of one transport: keeps sending while it
    believes the session connected, and checks what arrives. It outlives the
    transport processes it drives (a killed viewer is started again by the same
    application, whose sequence numbers go on)."""

    def __init__(self, name, host, start):
        self.name, self.host = name, host
        self.start = start  # starts a transport process for this application
        self.lock = threading.Condition()
        self.write_lock = threading.Lock()
        self.transport = None
        self.incarnation = 0
        self.state = None
        self.route = None
        self.states = []          # (time, state, route)
        self.timeline = []        # (time, incarnation, state or phase event): what a late fault is explained by
        self.periods = []         # connected periods: {"start", "end", "route", "seqs"}
        self.sent = {}            # seq -> (period index, time)
        self.next_seq = 1
        self.received = []        # data seqs from the peer, in arrival order
        self.video_next = 1
        self.video_waiting = None  # id written, its "sent" not yet seen
        self.video_due = 0.0
        self.video_received = []
        self.violations = []
        self.samples = []         # (incarnation, round, (rss, fds, threads))
        self.running = True
        self.sender = threading.Thread(target=self._send_loop, daemon=True)

    # ---- transport processes ----

    def launch(self):
        with self.lock:
            self.incarnation += 1
            self.state = None
        self.start(self)

    def kill(self):
        transport = self.transport
        transport.kill()
        transport.reader.join(timeout=10)

    def write(self, data):
        with self.write_lock:
            try:
                self.transport.send_raw(data)
            except (BrokenPipeError, ValueError):
                pass  # the process is gone; what it was sent is lost with it

    # ---- what the transport reports ----

    def on_message(self, transport, message, now):
        kind = message.get("kind")
        with self.lock:
            if transport is not self.transport and kind != "eof":
                return
            if kind == "state" or "phase" in message:
                event = message.get("state") or " ".join(
                    (message["phase"], message.get("phaseState", ""), message.get("reason", "")))
                self.timeline.append((now, self.incarnation, event.strip()))
            if kind == "state":
                self._on_state(message, now)
            elif kind == "data":
                seq = intact(base64.b64decode(message.get("data", "")), data_payload)
                if seq is None:
                    self.violations.append(f"{self.name}: data altered on the way")
                elif self.received and seq <= self.received[-1]:
                    self.violations.append(f"{self.name}: data {seq} after {self.received[-1]} "
                                           "(duplicate or reordered)")
                else:
                    self.received.append(seq)
            elif kind == "video":
                vid = intact(message["bytes"], video_payload)
                if self.host or vid is None:
                    self.violations.append(f"{self.name}: unexpected or altered video")
                elif self.video_received and vid <= self.video_received[-1]:
                    self.violations.append(f"{self.name}: video {vid} after {self.video_received[-1]}")
                else:
                    self.video_received.append(vid)
            elif kind == "sent":
                if message.get("id") == self.video_waiting:
                    self.video_waiting = None
                    self.video_due = max(now, self.video_due + VIDEO_INTERVAL)
                else:
                    self.violations.append(f"{self.name}: \"sent\" for {message.get('id')}, "
                                           f"waiting for {self.video_waiting}")
            elif kind == "eof" and transport is self.transport:
                self._close_period(now)
                self.state = "exited"
            self.lock.notify_all()

    def _on_state(self, message, now):
        state = message["state"]
        self.states.append((now, state, message.get("transport")))
        if state == "ended":
            self.violations.append(f"{self.name}: \"ended\"")
        if state == "connected":
            self._close_period(now)
            self.route = message.get("transport")
            self.periods.append({"start": now, "end": None, "route": self.route, "seqs": []})
            # A packet still waiting was emptied out of the queue with the last session.
            self.video_waiting = None
            self.video_due = now
        else:
            self._close_period(now)
        self.state = state

    def _close_period(self, now):
        if self.periods and self.periods[-1]["end"] is None:
            self.periods[-1]["end"] = now

    def connected_since(self):
        """When the current connected period began, or None."""
        with self.lock:
            if self.state != "connected":
                return None
            return self.periods[-1]["start"]

    # ---- what the application sends ----

    def _send_loop(self):
        next_data = time.monotonic()
        while self.running:
            now = time.monotonic()
            out = b""
            with self.lock:
                if self.state == "connected":
                    period = len(self.periods) - 1
                    if now >= next_data:
                        seq = self.next_seq
                        self.next_seq += 1
                        self.sent[seq] = (period, now)
                        self.periods[period]["seqs"].append(seq)
                        command = {"kind": "data", "data": base64.b64encode(data_payload(seq)).decode()}
                        out += json.dumps(command, separators=(",", ":")).encode() + b"\n"
                        next_data = max(next_data + 1 / DATA_PER_SECOND, now - 1)
                    if self.host and self.video_waiting is None and now >= self.video_due:
                        vid = self.video_waiting = self.video_next
                        self.video_next += 1
                        payload = video_payload(vid)
                        out += json.dumps({"kind": "video", "id": vid, "size": len(payload)}).encode() + b"\n" + payload
                else:
                    next_data = now
                if not out:
                    self.lock.wait(0.005)
            if out:
                self.write(out)

    def view_lease(self, lease_id):
        self.write(json.dumps({"kind": "view-lease", "id": lease_id}).encode() + b"\n")

    def sample(self, round_no):
        if self.transport.proc.poll() is None:
            self.samples.append((self.incarnation, round_no, resources(self.transport.proc.pid)))


class Soak:
    def __init__(self, binary, ns, service):
        self.binary, self.ns, self.service = binary, ns, service
        self.host = App("host", True, self._start)
        self.viewer = App("viewer", False, self._start)
        self.faults = []  # {"kind", "injected", "lifted", "recovered", "relapses"}
        self.failures = []
        self.lease_id = 0
        self.show = set()

    def _start(self, app):
        ns = self.ns.host if app.host else self.ns.viewer
        return SoakTransport(app, self.binary, self.service.origin, app.host, prefix=self.ns.run_in(ns),
                             binaryIPC=True, forceRelay=False, diagnostics=True)

    # ---- waiting ----

    def both_connected_after(self, moment):
        since = [app.connected_since() for app in (self.host, self.viewer)]
        if None in since or min(since) <= moment:
            return None
        return max(since)

    def wait_recovered(self, fault):
        """Both sides connected in a new session after the fault, then SETTLE
        seconds without a change. Recovery is when the later side connected."""
        deadline = time.monotonic() + RECOVERY_LIMIT
        while time.monotonic() < deadline:
            self.check_alive()
            at = self.both_connected_after(fault["injected"])
            if at is None:
                time.sleep(0.02)
                continue
            settled_by = time.monotonic() + SETTLE
            while time.monotonic() < settled_by and self.both_connected_after(fault["injected"]) == at:
                time.sleep(0.05)
            if self.both_connected_after(fault["injected"]) == at:
                fault["recovered"] = at
                return True
            fault["relapses"] += 1  # connected, then lost again without a new fault
        self.failures.append(f"{fault['kind']} at {fault['injected'] - self.t0:.1f} s: not connected again "
                             f"within {RECOVERY_LIMIT:.0f} s")
        return False

    def wait_state(self, app, state, after, timeout):
        deadline = time.monotonic() + timeout
        with app.lock:
            while time.monotonic() < deadline:
                if any(t > after and s == state for t, s, _ in app.states):
                    return True
                app.lock.wait(0.05)
        return False

    def check_alive(self):
        for app in (self.host, self.viewer):
            status = app.transport.proc.poll()
            if status is not None:
                raise SystemExit(f"soak: the {app.name} transport exited ({status}): "
                                 f"{app.transport.proc.stderr.read().decode(errors='replace')!r}")

    # ---- faults ----

    def cut_direct(self):
        """Resets the direct connection in the host's namespace (the service's
        own connections from the viewer's side are left alone)."""
        subprocess.run(["ip", "netns", "exec", self.ns.host, "ss", "-K", "dst", self.ns.VIEWER_ADDRESS, "and",
                        "not", "sport", "=", f":{self.service.port}"], capture_output=True, timeout=10)

    def cut(self):
        if self.host.route == "relay":
            self.relay_act("drop")
        else:
            self.cut_direct()

    def relay_act(self, action, **more):
        try:
            self.service.control("POST", "/_control/relay/act",
                                 {"session": SESSION, "side": "host", "action": action, **more})
        except OSError:
            pass  # the side is between sockets: nothing to act on

    def api_rule(self, **rule):
        for path in (f"/v1/sessions/{SESSION}/transport", "/v1/me/transport-key",
                     f"/v1/sessions/{SESSION}/view-lease"):
            self.service.route(path=path, **rule)

    def run_fault(self, kind, round_no, inject, lift=None):
        self.host.sample(round_no)
        self.viewer.sample(round_no)
        fault = {"kind": kind, "injected": time.monotonic(), "lifted": None, "recovered": None, "relapses": 0,
                 "route": self.host.route}
        try:
            inject(fault)
        finally:
            if lift:
                lift()
            if fault["lifted"] is None:
                fault["lifted"] = time.monotonic()
        self.faults.append(fault)
        self.wait_recovered(fault)

    def lease_refused(self, fault):
        self.lease_id += 1
        if self.host.route == "relay":
            self.service.control("POST", "/_control/relay/lease", {"answer": "wrong-ttl"})
        else:
            self.service.control("POST", "/_control/view-lease", {"status": 403})
        self.host.view_lease(self.lease_id)
        self.wait_state(self.host, "reconnecting", fault["injected"], 10)

    def lease_restore(self):
        self.service.control("POST", "/_control/relay/lease", {"answer": "valid"})
        self.service.control("POST", "/_control/view-lease", {})

    def address_flap(self, fault):
        address = self.ns.VIEWER_ADDRESS + "/24"
        ip("-n", self.ns.viewer, "addr", "del", address, "dev", self.ns.viewer_dev)
        try:
            time.sleep(2)
        finally:
            ip("-n", self.ns.viewer, "addr", "add", address, "dev", self.ns.viewer_dev)

    def service_outage(self, fault, seconds, relay, **rule):
        """The API answers as `rule` says for `seconds`; the relay answers the same
        ("same"), refuses every join ("refused": the session can only come back
        through the API) or works (None: the transports may resume over it)."""
        fault["relay"] = relay
        self.api_rule(**rule)
        if relay == "same":
            self.service.route(path=f"/v1/relay/{SESSION}", **rule)
        elif relay == "refused":
            self.service.control("POST", "/_control/relay", {"closeCode": 1011})
        self.cut()
        time.sleep(seconds)

    def service_restore(self):
        self.service.control("DELETE", "/_control/routes")
        self.relay_restore()

    def force_relay(self, fault):
        """The direct connection is reset while the service lists no candidates,
        until the session is back (over the relay): timed from the cut."""
        self.service.control("POST", "/_control/transport",
                             {"session": SESSION, "hostSeesCandidates": [], "viewerSeesCandidates": []})
        self.cut_direct()
        deadline = time.monotonic() + RECOVERY_LIMIT
        while time.monotonic() < deadline and self.both_connected_after(fault["injected"]) is None:
            time.sleep(0.05)
        fault["lifted"] = fault["injected"]

    def show_candidates(self):
        self.service.control("POST", "/_control/transport", {"session": SESSION})

    def relay_stall(self, fault):
        self.relay_act("stop-reading", seconds=30)
        if self.wait_state(self.host, "reconnecting", fault["injected"], 30):
            fault["noticed"] = time.monotonic() - fault["injected"]

    def relay_cut(self, fault):
        self.service.control("POST", "/_control/relay", {"closeCode": 1011})
        self.relay_act("drop")
        time.sleep(2)

    def relay_restore(self):
        self.service.control("POST", "/_control/relay", {"closeCode": None})

    def peer_kill(self, fault):
        self.viewer.kill()
        self.viewer.launch()

    def one_round(self, round_no):
        """One pass of the schedule: faults on the direct route, the service's
        (which usually leave the session on the relay), faults on the relay, and
        the relay cut that brings the session back to the direct route. The
        viewer is killed every other round, on either route in turn."""
        self.run_fault("lease-refused", round_no, self.lease_refused, self.lease_restore)
        self.run_fault("address-flap", round_no, self.address_flap)
        if self.host.route == "direct":
            self.run_fault("direct-cut", round_no, lambda f: self.cut_direct())
        # Every other round the relay is refused while the API is slow or
        # malformed, so that the session can only come back through the API.
        relay = "refused" if round_no % 2 else None
        self.run_fault("service-503", round_no, lambda f: self.service_outage(f, 4, "same", status=503),
                       self.service_restore)
        self.run_fault("service-slow", round_no, lambda f: self.service_outage(f, 14, relay, dribbleMs=1000 * DRIBBLE),
                       self.service_restore)
        self.run_fault("service-malformed", round_no,
                       lambda f: self.service_outage(f, 4, relay, status=200, body='{"protocol":"native-v2",'),
                       self.service_restore)
        if self.host.route != "relay":
            self.run_fault("relay-forced", round_no, self.force_relay, self.show_candidates)
        if self.host.route == "relay":
            self.run_fault("relay-stall", round_no, self.relay_stall, lambda: self.relay_act("resume-reading"))
        if self.host.route == "relay":
            self.run_fault("lease-refused", round_no, self.lease_refused, self.lease_restore)
        if self.host.route == "relay":
            self.run_fault("address-flap", round_no, self.address_flap)
        if round_no % 4 == 2:
            self.run_fault("peer-kill", round_no, self.peer_kill)
        if self.host.route == "relay":
            self.run_fault("relay-cut", round_no, self.relay_cut, self.relay_restore)
        if round_no % 4 == 0:
            self.run_fault("peer-kill", round_no, self.peer_kill)

    # ---- the run ----

    def run(self, seconds):
        self.t0 = time.monotonic()
        for app in (self.host, self.viewer):
            app.launch()
        for app in (self.host, self.viewer):
            app.sender.start()
        first = {"kind": "start", "injected": self.t0, "lifted": self.t0, "recovered": None, "relapses": 0}
        if not self.wait_recovered(first):
            raise SystemExit("soak: the two transports never connected")
        round_no = 0
        # Every round has a fault count and every fault a time limit: bounded.
        while time.monotonic() - self.t0 < seconds or round_no == 0:
            self.one_round(round_no)
            round_no += 1
        self.rounds = round_no
        for app in (self.host, self.viewer):
            app.sample(round_no)
        # The last packets reach the other side before the inputs close.
        for app in (self.host, self.viewer):
            app.running = False
        time.sleep(2)
        self.check_alive()
        self.closing = time.monotonic()
        self.exits = {}
        for app in (self.host, self.viewer):
            status, err = app.transport.finish(timeout=15)
            self.exits[app.name] = (status, err)
            if (status, err) != (0, b""):
                self.failures.append(f"{app.name}: exit {status} with {err!r} when its input closed")

    # ---- checks and report ----

    def fault_at(self, start, end):
        """The last fault injected within [start, end]."""
        chosen = None
        for f in self.faults:
            if start - 0.5 <= f["injected"] <= end + 0.5:
                chosen = f
        return chosen

    def check_data(self, sender, receiver, lines):
        arrived = set(receiver.received)
        lost_by_kind = {}
        total = 0
        for index, period in enumerate(sender.periods):
            seqs = period["seqs"]
            delivered = [s in arrived for s in seqs]
            if False not in delivered:
                continue
            first_lost = delivered.index(False)
            if True in delivered[first_lost:]:
                gap = seqs[first_lost]
                self.failures.append(f"{sender.name} -> {receiver.name}: data {gap} lost inside a session "
                                     f"that went on delivering")
            lost = [s for s, ok in zip(seqs, delivered) if not ok]
            total += len(lost)
            end = period["end"] if period["end"] is not None else time.monotonic()
            fault = self.fault_at(period["start"], end)
            if fault is None:
                self.failures.append(f"{sender.name} -> {receiver.name}: {len(lost)} data lost in a session "
                                     f"that ended without a fault ({period['start'] - self.t0:.1f}-"
                                     f"{end - self.t0:.1f} s)")
                continue
            early = fault["injected"] - sender.sent[lost[0]][1]
            if early > IN_FLIGHT_SLACK:
                self.failures.append(f"{sender.name} -> {receiver.name}: data {lost[0]} lost, sent {early:.2f} s "
                                     f"before the {fault['kind']} that ended its session")
            kind = fault["kind"]
            entry = lost_by_kind.setdefault(kind, [0, 0, 0.0])
            entry[0] += 1
            entry[1] += len(lost)
            entry[2] = max(entry[2], early)
        sent = sender.next_seq - 1
        lines.append(f"data {sender.name} -> {receiver.name}: {sent} sent while connected, "
                     f"{len(receiver.received)} arrived, {total} lost in flight")
        for kind, (sessions, count, early) in sorted(lost_by_kind.items()):
            lines.append(f"    {kind:18} {count:5} lost over {sessions} failed sessions "
                         f"(earliest sent {max(early, 0):.2f} s before the fault)")

    def timeline_of(self, fault):
        """What both sides reported from a fault's injection to its recovery."""
        end = fault["recovered"] or fault["injected"] + RECOVERY_LIMIT
        lines = [f"      lifted at +{1000 * (fault['lifted'] - fault['injected']):.0f} ms"]
        for app in (self.host, self.viewer):
            events = [f"+{1000 * (t - fault['injected']):.0f} {e}" for t, _, e in app.timeline
                      if fault["injected"] <= t <= end]
            if len(events) > 60:
                events = events[:20] + ["..."] + events[-40:]
            lines.append(f"      {app.name}: " + ", ".join(events))
        return lines

    def check_unexplained(self):
        """Every session end must have a fault injected shortly before it."""
        for app in (self.host, self.viewer):
            for t, state, _ in app.states:
                if state != "reconnecting" or t >= self.closing:
                    continue
                if not any(f["injected"] - 0.5 <= t <= (f["recovered"] or f["lifted"]) + 1 for f in self.faults):
                    self.failures.append(f"{app.name}: session lost at {t - self.t0:.1f} s with no fault")

    def check_resources(self, app, lines):
        by_incarnation = {}
        for incarnation, round_no, sample in app.samples:
            by_incarnation.setdefault(incarnation, []).append((round_no, sample))
        for incarnation, samples in by_incarnation.items():
            first_round = samples[0][0]
            warm = [s for r, s in samples if r == first_round]
            later = [s for r, s in samples if r > first_round]
            base = tuple(max(s[i] for s in warm) for i in range(3))
            label = f"{app.name}" + (f" #{incarnation}" if not app.host else "")
            if not later:
                lines.append(f"{label:10} warm-up only: RSS {base[0] / 1024:.1f} MiB, {base[1]} fds, "
                             f"{base[2]} threads (no round after it to compare)")
                continue
            top = tuple(max(s[i] for s in later) for i in range(3))
            last = later[-1]
            lines.append(f"{label:10} warm-up max RSS {base[0] / 1024:.2f} MiB, {base[1]} fds, {base[2]} threads; "
                         f"after: max {top[0] / 1024:.2f} MiB ({(top[0] - base[0]) / 1024:+.2f}), {top[1]} fds "
                         f"({top[1] - base[1]:+d}), {top[2]} threads ({top[2] - base[2]:+d}); last "
                         f"{last[0] / 1024:.2f} MiB / {last[1]} / {last[2]} over {len(later)} samples")
            if top[0] > base[0] + RSS_BAND_KIB or top[1] > base[1] or top[2] > base[2]:
                self.failures.append(f"{label}: resources grew past the band after warm-up "
                                     f"({base} -> {top}, RSS KiB / fds / threads)")

    def report(self, minutes):
        lines = [f"soak: {minutes:g} min asked, {(time.monotonic() - self.t0) / 60:.1f} min run, "
                 f"{self.rounds} rounds, {len(self.faults)} faults"]
        lines.append(f"{'fault':18} {'count':>5} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'allowed ms':>10} "
                     f"{'late':>4} {'relapses':>8}")
        for kind in ALLOWED:
            mine = [f for f in self.faults if f["kind"] == kind]
            if not mine:
                lines.append(f"{kind:18} {0:5}")
                continue
            times = [1000 * max(0.0, f["recovered"] - f["lifted"]) for f in mine if f["recovered"]]
            late = [f for f in mine if not f["recovered"] or f["recovered"] - f["lifted"] > ALLOWED[kind]]
            relapses = sum(f["relapses"] for f in mine)
            if times:
                lines.append(f"{kind:18} {len(mine):5} {percentile(times, 0.5):8.0f} {percentile(times, 0.99):8.0f} "
                             f"{max(times):8.0f} {1000 * ALLOWED[kind]:10.0f} {len(late):4} {relapses:8}")
            else:
                lines.append(f"{kind:18} {len(mine):5} {'-':>8} {'-':>8} {'-':>8} {1000 * ALLOWED[kind]:10.0f} "
                             f"{len(late):4} {relapses:8}")
            noticed = [f["noticed"] for f in mine if "noticed" in f]
            if noticed:
                lines.append(f"    the host noticed after {1000 * min(noticed):.0f}-{1000 * max(noticed):.0f} ms "
                             "(buffers filling, then the write limit)")
            for f in mine:
                if kind in self.show:
                    lines.append(f"    {kind} at {f['injected'] - self.t0:.1f} s (route {f['route']}"
                                 + (f", relay {f['relay']}" if f.get("relay") else "") + ")")
                    lines.extend(self.timeline_of(f))
                if f["relapses"]:
                    self.failures.append(f"{kind} at {f['injected'] - self.t0:.1f} s: the session was lost "
                                         f"{f['relapses']} time(s) within {SETTLE:.0f} s of coming back")
                    lines.append(f"    relapsed: {kind} at {f['injected'] - self.t0:.1f} s (route {f['route']})")
                    lines.extend(self.timeline_of(f))
            for f in late:
                took = "never" if not f["recovered"] else f"{1000 * (f['recovered'] - f['lifted']):.0f} ms"
                lines.append(f"    late: {kind} at {f['injected'] - self.t0:.1f} s (route {f['route']}"
                             + (f", relay {f['relay']}" if f.get("relay") else "") + f"): {took}")
                lines.extend(self.timeline_of(f))
                self.failures.append(f"{kind} at {f['injected'] - self.t0:.1f} s not recovered within "
                                     f"{1000 * ALLOWED[kind]:.0f} ms ({took})")
        self.check_data(self.host, self.viewer, lines)
        self.check_data(self.viewer, self.host, lines)
        lines.append(f"video host -> viewer: {self.host.video_next - 1} written, "
                     f"{len(self.viewer.video_received)} arrived, none twice or out of order"
                     if not any("video" in v for v in self.viewer.violations) else "video: see failures")
        self.check_unexplained()
        for app in (self.host, self.viewer):
            self.check_resources(app, lines)
            self.failures.extend(app.violations)
        lines.append("exit: " + ", ".join(f"{name} {status}" + (f" stderr {err!r}" if err else "")
                                          for name, (status, err) in self.exits.items()))
        lines.append("result: " + ("PASS" if not self.failures else f"FAIL ({len(self.failures)})"))
        lines.extend(f"  - {failure}" for failure in self.failures[:50])
        return "\n".join(lines)


def enter_namespace(name):
    """Moves this process (its only thread so far) into a network namespace, so
    that it reaches the service there on loopback; threads started later follow."""
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), f"setns {name}")
    finally:
        os.close(fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "dev", "bin"))
    parser.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", 30)))
    parser.add_argument("--show", action="append", default=[], metavar="FAULT",
                        help="also print what both sides reported during every fault of this kind")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("the soak needs root (network namespaces)")
    binary = os.path.join(args.bin, "kestrovane-transport")
    # A stop signal unwinds through the clean-up below.
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda *_: sys.exit(1))
    ns = Namespaces(label="kvsoak", tag=str(os.getpid()))
    service = forwarder = soak = None
    try:
        enter_namespace(ns.host)
        service = Service(prefix=ns.run_in(ns.host), address="0.0.0.0")
        forwarder = Forwarder(ns.run_in(ns.viewer), ns.HOST_ADDRESS, service.port)
        soak = Soak(binary, ns, service)
        soak.show = set(args.show)
        soak.run(args.minutes * 60)
        report = soak.report(args.minutes)
        print(report, flush=True)
        if soak.failures:
            sys.exit(1)
    finally:
        if soak is not None:
            for app in (soak.host, soak.viewer):
                app.running = False
                if app.transport is not None:
                    app.transport.kill()
        if forwarder:
            forwarder.close()
        if service:
            service.close()
        ns.remove()


if __name__ == "__main__":
    main()
