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
