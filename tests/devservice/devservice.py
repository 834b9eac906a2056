#!/usr/bin/python3
"""Local development service: the HTTP API and relay that transports talk to.

Listens on loopback (or, with --host, on an address of a network namespace
that a test or the demo made for it). Start it with

    /usr/bin/python3 tests/devservice/devservice.py --port 0 \
        --session SESSION:HOST_TOKEN:VIEWER_TOKEN

and read the first line of its standard output, {"host":"127.0.0.1","port":N}.
With --tls-cert and --tls-key it serves https and wss instead of http and ws
(for origins that are not loopback, as behind a proxy).

Service routes (bearer credential required, "kvd_" + 48 characters; when
sessions are declared only their two credentials are accepted):
  POST /v1/me/transport-key            {"publicKey": base64 of 32 bytes}
  POST /v1/sessions/{id}/transport     {"candidates": [...]} -> metadata
  GET  /v1/sessions/{id}/transport     -> metadata
  POST /v1/sessions/{id}/view-lease    view-lease request -> answer
  GET  /v1/relay/{id}                  WebSocket relay between the two sides

Test controls (no credential):
  POST   /_control/session    {"session","hostToken","viewerToken","directStatus"}
  POST   /_control/route      {"method","path", then any of: "status", "delayMs",
                               "redirect" (Location URL), "body" (raw text),
                               "contentType", "times" (how many requests; default all),
                               "dribbleMs" (the route's own answer, its body handed
                               out in pieces over that many ms)}
  POST   /_control/relay      {"closeCode": n} close relayed sockets with n on join,
                              {"viewLease": false} stop offering in-band leases
  POST   /_control/transport  {"session", then any of "directStatus", "protocol",
                              "wrongRole" (true: "host" names the other role),
                              "keyAfterPolls" (the peer key shows only from the
                              caller's Nth GET), "hostSeesCandidates" /
                              "viewerSeesCandidates" (candidate list answered to
                              that side)}; replaces earlier settings and forgets
                              posted candidates
  POST   /_control/relay/lease  {"answer": "valid" | "wrong-ttl" | "unknown-id"} how
                              the relay answers in-band lease requests
  POST   /_control/relay/act  {"session", "side": "host"|"viewer", "action": ...}
                              acts on that side's relay socket now: "close" with
                              "code", "text" with "data", "oversize" with "size"
                              (one binary message), "drop" (TCP cut, no close
                              frame), "stall" / "resume" (hold / forward traffic),
                              "stop-reading" (read nothing from that side's socket
                              for "seconds", at most 60) / "resume-reading"
  GET    /_control/relay/closes  how each relay socket ended: session, side, code
  POST   /_control/view-lease how view-lease POSTs are answered from now on; any of
                              "status" (answer with it and no lease), "answer": "grant"
                              (default), "wrong-id" (the id after the requested one),
                              "bad-ttl" (ttlMs 1999), "oversized" (a grant padded to
                              4096 bytes), "delayMs", "stall" (true: never answer in
                              time); {} restores the default
  DELETE /_control/routes     forget all route overrides
  GET    /_control/requests   every request received: method, path, headers, body
  DELETE /_control/requests   forget them
"""

import argparse
import asyncio
import base64
import binascii
import json
import ssl
import sys

from aiohttp import web, WSMsgType

PROTOCOL = "native-v2"
LEASE_SCOPE = "kestrovane.view-lease/v1"
LEASE_TTL_MS = 2000
MAX_LEASE_ID = (1 << 53) - 1
RELAY_QUEUE_LIMIT = 64


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class Session:
    def __init__(self, session_id, host_token, viewer_token):
        self.id = session_id
        self.tokens = {host_token: True, viewer_token: False}  # token -> host role
        self.candidates = {True: [], False: []}
        self.direct_status = ""
        self.relay = {True: None, False: None}  # role -> WebSocketResponse
        self.pending = {True: [], False: []}   # messages for a side not yet joined
        self.joined = {True: asyncio.Event(), False: asyncio.Event()}


class Service:
    def __init__(self):
        self.sessions = {}
        self.keys = {}  # token -> base64 public key
        self.overrides = []
        self.requests = []
        self.relay_close_code = None
        self.relay_view_lease = True
        self.relay_lease_answer = "valid"
        self.relay_stalled = set()  # (session id, role) whose traffic is held
        self.relay_client_closes = []  # how each relay socket ended
        self.view_lease_behaviour = {}

    # ---- helpers ----

    def record(self, request, body):
        self.requests.append({
            "method": request.method,
            "path": request.path_qs,
            "headers": [[k, v] for k, v in request.headers.items()],
            "body": body,
        })

    def override_for(self, request):
        for rule in self.overrides:
            if rule.get("method", request.method) == request.method and rule["path"] == request.path:
                times = rule.get("times")
                if times is not None:
                    if times <= 0:
                        continue
                    rule["times"] = times - 1
                return rule
        return None

    def token_of(self, request):
        value = request.headers.get("Authorization", "")
        if not value.startswith("Bearer "):
            return None
        token = value[len("Bearer "):]
        if len(token) != 52 or not token.startswith("kvd_"):
            return None
        if self.sessions:
            if not any(token in s.tokens for s in self.sessions.values()):
                return None
        return token

    def session_for(self, session_id, token):
        session = self.sessions.get(session_id)
        if session is None or token not in session.tokens:
            return None
        return session

    def metadata(self, session, token):
        role = session.tokens[token]
        peer_token = next(t for t, r in session.tokens.items() if r != role)
        return {
            "protocol": PROTOCOL,
            "directStatus": session.direct_status,
            "peerId": "device-" + peer_token[4:12],
            "peerPublicKey": self.keys.get(peer_token, ""),
            "candidates": session.candidates[not role],
            "host": role,
        }

    # ---- middleware: request log and overrides ----

    @web.middleware
    async def intercept(self, request, handler):
        if request.path.startswith("/_control/"):
            return await handler(request)
        body = await request.text() if request.can_read_body else ""
        self.record(request, body)
        rule = self.override_for(request)
        if rule is not None:
            if rule.get("delayMs"):
                await asyncio.sleep(rule["delayMs"] / 1000)
            if "redirect" in rule:
                return web.Response(status=rule.get("status", 302), headers={"Location": rule["redirect"]})
            if "status" in rule or "body" in rule:
                return web.Response(status=rule.get("status", 200), body=rule.get("body", "").encode(),
                                    content_type=rule.get("contentType", "application/json"))
        request["body_text"] = body
        if rule is not None and rule.get("dribbleMs"):
            return await dribble(request, await handler(request), rule["dribbleMs"] / 1000)
        return await handler(request)

    # ---- service routes ----

    async def transport_key(self, request):
        token = self.token_of(request)
        if token is None:
            return web.json_response({"error": "unauthorized"}, status=401)
        try:
            key = json.loads(request["body_text"])["publicKey"]
            if len(base64.b64decode(key, validate=True)) != 32:
                raise ValueError
        except (ValueError, KeyError, TypeError, binascii.Error):
            return web.json_response({"error": "invalid key"}, status=400)
        self.keys[token] = key
        return web.Response(status=204)

    def caller_session(self, request):
        """(token, session, None) for a known caller of a known session, else
        (None, None, the refusal to answer with)."""
        token = self.token_of(request)
        if token is None:
            return None, None, web.json_response({"error": "unauthorized"}, status=401)
        session = self.session_for(request.match_info["session"], token)
        if session is None:
            return None, None, web.json_response({"error": "unknown session"}, status=404)
        return token, session, None

    async def session_transport(self, request):
        token, session, refusal = self.caller_session(request)
        if refusal is not None:
            return refusal
        if request.method == "POST":
            try:
                candidates = json.loads(request["body_text"])["candidates"]
                if not isinstance(candidates, list):
                    raise ValueError
            except (ValueError, KeyError, TypeError):
                return web.json_response({"error": "invalid candidates"}, status=400)
            session.candidates[session.tokens[token]] = candidates
        return web.json_response(self.session_record(session, token, request.method), dumps=compact)

    async def view_lease(self, request):
        token, session, refusal = self.caller_session(request)
        if refusal is not None:
            return refusal
        answer = lease_answer(request["body_text"])
        if answer is None:
            return web.json_response({"error": "invalid view lease request"}, status=400)
        return await self.answer_view_lease(json.loads(answer))

    # ---- view leases over the API: the answer the test controls ask for ----

    async def answer_view_lease(self, grant):
        behaviour = self.view_lease_behaviour
        delay = 30 if behaviour.get("stall") else behaviour.get("delayMs", 0) / 1000
        if delay:
            await asyncio.sleep(delay)
        if "status" in behaviour:
            return web.json_response({"error": "view lease refused"}, status=behaviour["status"])
        kind = behaviour.get("answer", "grant")
        if kind == "wrong-id":
            grant["id"] += 1
        elif kind == "bad-ttl":
            grant["ttlMs"] = LEASE_TTL_MS - 1
        text = compact(grant)
        if kind == "oversized":
            text = text.ljust(4096)
        return web.Response(text=text, content_type="application/json")

    async def control_view_lease(self, request):
        self.view_lease_behaviour = await request.json()
        return web.json_response({"ok": True})

    async def relay(self, request):
        token, session, refusal = self.caller_session(request)
        if refusal is not None:
            return refusal
        role = session.tokens[token]
        offer = request.headers.get("X-Kestrovane-View-Lease") == "1" and self.relay_view_lease
        ws = web.WebSocketResponse(max_msg_size=0, autoping=True)
        if offer:
            ws.headers["X-Kestrovane-View-Lease"] = "1"
        await ws.prepare(request)
        request.app["relay_transports"][id(ws)] = request.transport
        if self.relay_close_code is not None:
            await ws.close(code=self.relay_close_code)
            return ws
        old = session.relay[role]
        if old is not None:
            await old.close(code=1001)
        session.relay[role] = ws
        for data in session.pending[role]:
            await ws.send_bytes(data)
        session.pending[role] = []
        try:
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    await self.relay_wait_unstalled(session, role)
                    peer = session.relay[not role]
                    if peer is not None and not peer.closed:
                        try:
                            await peer.send_bytes(msg.data)
                        except ConnectionError:
                            pass  # the peer's socket broke; its own handler ends and closes this one
                    elif len(session.pending[not role]) < RELAY_QUEUE_LIMIT:
                        session.pending[not role].append(msg.data)
                elif msg.type == WSMsgType.TEXT and offer:
                    answer = self.relay_lease_reply(msg.data)
                    if answer is not None:
                        await ws.send_str(answer)
                else:
                    await ws.close(code=1003)
                    break
        finally:
            request.app["relay_transports"].pop(id(ws), None)
            self.relay_client_closes.append({"session": session.id, "side": "host" if role else "viewer",
                                             "code": ws.close_code})
            if session.relay[role] is ws:
                session.relay[role] = None
                # What this socket left for a peer that never came belongs to a
                # connection that is gone: a later peer must not be handed it.
                session.pending[not role] = []
                peer = session.relay[not role]
                if peer is not None and not peer.closed:
                    await peer.close(code=1000)
        return ws

    # ---- controls ----

    async def control_session(self, request):
        settings = await request.json()
        session = Session(settings["session"], settings["hostToken"], settings["viewerToken"])
        session.direct_status = settings.get("directStatus", "")
        self.sessions[session.id] = session
        return web.json_response({"ok": True})

    async def control_route(self, request):
        rule = await request.json()
        if "path" not in rule:
            return web.json_response({"error": "path required"}, status=400)
        self.overrides.insert(0, rule)
        return web.json_response({"ok": True})

    async def control_clear_routes(self, request):
        self.overrides.clear()
        return web.json_response({"ok": True})

    async def control_relay(self, request):
        settings = await request.json()
        if "closeCode" in settings:
            self.relay_close_code = settings["closeCode"]
        if "viewLease" in settings:
            self.relay_view_lease = bool(settings["viewLease"])
        return web.json_response({"ok": True})

    async def control_requests(self, request):
        return web.json_response(self.requests)

    async def control_clear_requests(self, request):
        self.requests.clear()
        return web.json_response({"ok": True})

    # ---- session record test controls ----

    def session_record(self, session, token, method):
        """The metadata answer, bent by the session's record controls."""
        record = self.metadata(session, token)
        bend = getattr(session, "record_controls", {})
        role = session.tokens[token]
        if method == "GET":
            session.record_gets = getattr(session, "record_gets", {})
            session.record_gets[token] = session.record_gets.get(token, 0) + 1
        if "directStatus" in bend:
            record["directStatus"] = bend["directStatus"]
        if "protocol" in bend:
            record["protocol"] = bend["protocol"]
        if bend.get("wrongRole"):
            record["host"] = not role
        after = bend.get("keyAfterPolls")
        if after is not None and getattr(session, "record_gets", {}).get(token, 0) < after:
            record["peerPublicKey"] = ""
        side = "host" if role else "viewer"
        if side + "SeesCandidates" in bend:
            record["candidates"] = bend[side + "SeesCandidates"]
        return record

    async def control_transport(self, request):
        settings = await request.json()
        session = self.sessions.get(settings.pop("session", None))
        if session is None:
            return web.json_response({"error": "unknown session"}, status=404)
        session.record_controls = settings
        session.record_gets = {}
        session.candidates = {True: [], False: []}
        return web.json_response({"ok": True})

    # ---- relay test controls ----

    async def relay_wait_unstalled(self, session, role):
        """Holds a side's traffic while it is stalled (bounded: 60 s)."""
        for _ in range(600):
            if (session.id, role) not in self.relay_stalled:
                return
            await asyncio.sleep(0.1)

    def relay_lease_reply(self, text):
        answer = lease_answer(text)
        if answer is None or self.relay_lease_answer == "valid":
            return answer
        record = json.loads(answer)
        if self.relay_lease_answer == "wrong-ttl":
            record["ttlMs"] = LEASE_TTL_MS - 1000
        elif self.relay_lease_answer == "unknown-id":
            record["id"] = record["id"] + 1000
        return compact(record)

    async def control_relay_lease(self, request):
        settings = await request.json()
        self.relay_lease_answer = settings.get("answer", "valid")
        return web.json_response({"ok": True})

    async def control_relay_closes(self, request):
        return web.json_response(self.relay_client_closes)

    async def control_relay_act(self, request):
        settings = await request.json()
        session = self.sessions.get(settings.get("session"))
        if session is None:
            return web.json_response({"error": "unknown session"}, status=404)
        role = settings.get("side") == "host"
        action = settings.get("action")
        if action == "stall":
            self.relay_stalled.add((session.id, role))
            return web.json_response({"ok": True})
        if action == "resume":
            self.relay_stalled.discard((session.id, role))
            return web.json_response({"ok": True})
        ws = session.relay[role]
        if ws is None or ws.closed:
            return web.json_response({"error": "side not connected"}, status=409)
        if action == "close":
            await ws.close(code=int(settings["code"]))
        elif action == "text":
            await ws.send_str(settings.get("data", "hello"))
        elif action == "oversize":
            try:
                await ws.send_bytes(bytes(int(settings["size"])))
            except ConnectionError:
                pass  # the client refuses the message before it has all arrived
        elif action == "drop":
            transport = request.app["relay_transports"].get(id(ws))
            if transport is not None:
                transport.abort()
        elif action in ("stop-reading", "resume-reading"):
            transport = request.app["relay_transports"].get(id(ws))
            if transport is not None and not transport.is_closing():
                if action == "resume-reading":
                    transport.resume_reading()
                else:
                    # Bounded: reading resumes by itself at the latest after a minute.
                    transport.pause_reading()
                    seconds = min(float(settings.get("seconds", 10)), 60)
                    asyncio.get_running_loop().call_later(
                        seconds, lambda: transport.is_closing() or transport.resume_reading())
        else:
            return web.json_response({"error": "unknown action"}, status=400)
        return web.json_response({"ok": True})

    def app(self):
        app = web.Application(middlewares=[self.intercept])
        app.router.add_post("/v1/me/transport-key", self.transport_key)
        app.router.add_route("*", "/v1/sessions/{session}/transport", self.session_transport)
        app.router.add_post("/v1/sessions/{session}/view-lease", self.view_lease)
        app.router.add_get("/v1/relay/{session}", self.relay)
        app.router.add_post("/_control/session", self.control_session)
        app.router.add_post("/_control/route", self.control_route)
        app.router.add_delete("/_control/routes", self.control_clear_routes)
        app.router.add_post("/_control/relay", self.control_relay)
        app.router.add_post("/_control/transport", self.control_transport)
        app.router.add_post("/_control/relay/lease", self.control_relay_lease)
        app.router.add_post("/_control/relay/act", self.control_relay_act)
        app.router.add_get("/_control/relay/closes", self.control_relay_closes)
        app["relay_transports"] = {}
        app.router.add_post("/_control/view-lease", self.control_view_lease)
        app.router.add_get("/_control/requests", self.control_requests)
        app.router.add_delete("/_control/requests", self.control_clear_requests)
        return app


async def dribble(request, answer, seconds):
    """Sends `answer` with its headers at once and its body in ten pieces
    spread over `seconds`: a service that answers, but slowly."""
    body = answer.body or b""
    slow = web.StreamResponse(status=answer.status, headers={"Content-Type": answer.content_type})
    slow.content_length = len(body)
    await slow.prepare(request)
    step = max(1, -(-len(body) // 10))
    try:
        for start in range(0, len(body), step):
            await asyncio.sleep(seconds / 10)
            await slow.write(body[start:start + step])
        await slow.write_eof()
    except ConnectionResetError:
        pass  # the caller gave up waiting
    return slow


def lease_answer(text):
    """The answer granting the lease a request asks for, or None."""
    try:
        request = json.loads(text)
        lease_id = request["id"]
        if request.get("scope") != LEASE_SCOPE or not isinstance(lease_id, int) or isinstance(lease_id, bool):
            return None
        if not 1 <= lease_id <= MAX_LEASE_ID:
            return None
    except (ValueError, KeyError, TypeError, AttributeError):
        return None
    return compact({"scope": LEASE_SCOPE, "id": lease_id, "ttlMs": LEASE_TTL_MS})


async def serve(args):
    service = Service()
    for settings in args.session:
        session_id, host_token, viewer_token = settings.split(":")
        service.sessions[session_id] = Session(session_id, host_token, viewer_token)
    runner = web.AppRunner(service.app(), access_log=None)
    await runner.setup()
    tls = None
    if args.tls_cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    site = web.TCPSite(runner, args.host, args.port, ssl_context=tls)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(compact({"host": args.host, "port": port}), flush=True)
    # Runs until killed or until standard input closes, so that a test that
    # dies does not leave the service behind.
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    await runner.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1",
                        help="loopback (the default), or an address inside a network namespace made for a test")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--session", action="append", default=[], metavar="ID:HOST_TOKEN:VIEWER_TOKEN")
    parser.add_argument("--tls-cert", help="serve https (and wss) with this certificate chain (PEM) ...")
    parser.add_argument("--tls-key", help="... and this key (PEM)")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
