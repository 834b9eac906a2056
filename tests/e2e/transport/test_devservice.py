"""The development service's relay and view-lease routes, which later parts of
the transport rely on; the HTTP API routes are exercised by the API client's
unit tests."""

import asyncio
import json

import aiohttp

from conftest import HOST_TOKEN, SESSION, VIEWER_TOKEN

LEASE = {"scope": "kestrovane.view-lease/v1", "id": 7}


def auth(token, lease=False):
    headers = {"Authorization": "Bearer " + token}
    if lease:
        headers["X-Kestrovane-View-Lease"] = "1"
    return headers


def test_relay_pairs_the_two_sides_and_answers_leases(devservice):
    async def scenario():
        url = devservice.replace("http", "ws", 1) + "/v1/relay/" + SESSION
        async with aiohttp.ClientSession() as http:
            host = await http.ws_connect(url, headers=auth(HOST_TOKEN, lease=True), timeout=5)
            assert host._response.headers.get("X-Kestrovane-View-Lease") == "1"
            # Sent before the viewer joins: kept for it, in order.
            await host.send_bytes(b"one")
            viewer = await http.ws_connect(url, headers=auth(VIEWER_TOKEN), timeout=5)
            assert "X-Kestrovane-View-Lease" not in viewer._response.headers
            await host.send_bytes(b"two")
            assert (await viewer.receive(timeout=5)).data == b"one"
            assert (await viewer.receive(timeout=5)).data == b"two"
            await viewer.send_bytes(b"back")
            assert (await host.receive(timeout=5)).data == b"back"
            await host.send_str(json.dumps(LEASE))
            answer = json.loads((await host.receive(timeout=5)).data)
            assert answer == {**LEASE, "ttlMs": 2000}
            # One side leaving closes the other normally.
            await viewer.close()
            msg = await host.receive(timeout=5)
            assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 1000
    asyncio.run(asyncio.wait_for(scenario(), 20))


def test_relay_refuses_strangers_and_controls_close_codes(devservice):
    async def scenario():
        url = devservice.replace("http", "ws", 1) + "/v1/relay/" + SESSION
        async with aiohttp.ClientSession() as http:
            try:
                await http.ws_connect(url, headers=auth("kvd_" + "x" * 48), timeout=5)
                raise AssertionError("upgrade accepted")
            except aiohttp.WSServerHandshakeError as refused:
                assert refused.status == 401
            async with http.post(devservice + "/_control/relay", json={"closeCode": 1008}) as r:
                assert r.status == 200
            ws = await http.ws_connect(url, headers=auth(HOST_TOKEN), timeout=5)
            msg = await ws.receive(timeout=5)
            assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 1008
    asyncio.run(asyncio.wait_for(scenario(), 20))


def test_view_lease_endpoint_and_overrides(devservice):
    async def scenario():
        url = devservice + "/v1/sessions/" + SESSION + "/view-lease"
        async with aiohttp.ClientSession() as http:
            async with http.post(url, data=json.dumps(LEASE), headers=auth(VIEWER_TOKEN)) as r:
                assert r.status == 200
                assert json.loads(await r.text()) == {**LEASE, "ttlMs": 2000}
            rule = {"path": "/v1/sessions/" + SESSION + "/view-lease", "status": 405, "times": 1}
            async with http.post(devservice + "/_control/route", json=rule) as r:
                assert r.status == 200
            async with http.post(url, data=json.dumps(LEASE), headers=auth(VIEWER_TOKEN)) as r:
                assert r.status == 405
            async with http.post(url, data=json.dumps(LEASE), headers=auth(VIEWER_TOKEN)) as r:
                assert r.status == 200  # the override was for one request only
            async with http.get(devservice + "/_control/requests") as r:
                log = await r.json()
            assert [entry["method"] for entry in log] == ["POST"] * 3
            assert log[0]["body"] == json.dumps(LEASE)
    asyncio.run(asyncio.wait_for(scenario(), 20))


def test_relay_forgets_what_a_closed_socket_left_and_can_stop_reading(devservice):
    async def scenario():
        url = devservice.replace("http", "ws", 1) + "/v1/relay/" + SESSION
        async with aiohttp.ClientSession() as http:
            # Left for a viewer that had not joined, by a socket that then closed:
            # a later viewer must not be handed it.
            old = await http.ws_connect(url, headers=auth(HOST_TOKEN), timeout=5)
            await old.send_bytes(b"stale")
            await old.close()
            host = await http.ws_connect(url, headers=auth(HOST_TOKEN), timeout=5)
            await host.send_bytes(b"fresh")
            viewer = await http.ws_connect(url, headers=auth(VIEWER_TOKEN), timeout=5)
            assert (await viewer.receive(timeout=5)).data == b"fresh"
            # A side the relay stops reading: nothing it sends gets through until
            # reading resumes, then everything, in order.
            act = {"session": SESSION, "side": "host", "action": "stop-reading", "seconds": 30}
            async with http.post(devservice + "/_control/relay/act", json=act) as r:
                assert r.status == 200
            await host.send_bytes(b"held")
            try:
                await viewer.receive(timeout=0.5)
                raise AssertionError("a stopped side was read")
            except asyncio.TimeoutError:
                pass
            async with http.post(devservice + "/_control/relay/act", json={**act, "action": "resume-reading"}) as r:
                assert r.status == 200
            assert (await viewer.receive(timeout=5)).data == b"held"
    asyncio.run(asyncio.wait_for(scenario(), 20))


def test_dribbled_answer_is_whole_but_slow(devservice):
    async def scenario():
        url = devservice + "/v1/sessions/" + SESSION + "/view-lease"
        async with aiohttp.ClientSession() as http:
            rule = {"path": "/v1/sessions/" + SESSION + "/view-lease", "dribbleMs": 1000}
            async with http.post(devservice + "/_control/route", json=rule) as r:
                assert r.status == 200
            loop = asyncio.get_running_loop()
            start = loop.time()
            async with http.post(url, data=json.dumps(LEASE), headers=auth(VIEWER_TOKEN)) as r:
                headers_after = loop.time() - start
                assert r.status == 200
                assert json.loads(await r.text()) == {**LEASE, "ttlMs": 2000}
            # The status comes at once, the body over the second asked for.
            assert headers_after < 0.5 and loop.time() - start >= 0.9
    asyncio.run(asyncio.wait_for(scenario(), 20))
