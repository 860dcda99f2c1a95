#!/usr/bin/python3
"""A WebSocket tap between the daemon's agent and the relay, to see what the relay sees.

  relay_tap.py <listen port> <upstream base, e.g. ws://127.0.0.1:8080> <log file>

Every /relay/... upgrade is forwarded to the same path and query upstream; every message either way is
passed on whole and appended to the log as "<up|down> <t|b> <hex>" (up: agent to relay).
POST /inject with a hex body sends those bytes to the relay as a binary message from the agent's side,
as a relay or anyone on the path could.
"""
import asyncio
import sys

import aiohttp
from aiohttp import web

current = {"up": None}  # the newest agent connection's upstream socket


async def relay(request):
    upstream_url = sys.argv[2].rstrip("/") + request.path_qs
    async with aiohttp.ClientSession() as client:
        try:
            up = await client.ws_connect(upstream_url, autoping=True, max_msg_size=0)
        except aiohttp.WSServerHandshakeError as e:
            return web.Response(status=e.status, text="upstream refused\n")
        current["up"] = up
        down = web.WebSocketResponse(max_msg_size=0, autoping=True)
        await down.prepare(request)
        log = open(sys.argv[3], "a", buffering=1)

        async def pump(src, dst, tag):
            async for msg in src:
                if msg.type == aiohttp.WSMsgType.TEXT:
                    log.write(f"{tag} t {msg.data.encode().hex()}\n")
                    await dst.send_str(msg.data)
                elif msg.type == aiohttp.WSMsgType.BINARY:
                    log.write(f"{tag} b {msg.data.hex()}\n")
                    await dst.send_bytes(msg.data)
                else:
                    break
            await dst.close()

        a = asyncio.ensure_future(pump(down, up, "up"))
        b = asyncio.ensure_future(pump(up, down, "down"))
        await asyncio.wait([a, b], return_when=asyncio.FIRST_COMPLETED)
        for t in (a, b):
            t.cancel()
        await up.close()
        await down.close()
        log.close()
        return down


async def inject(request):
    up = current["up"]
    if up is None or up.closed:
        return web.Response(status=409, text="no agent connection\n")
    await up.send_bytes(bytes.fromhex(await request.text()))
    return web.Response(text="sent\n")


def main():
    app = web.Application()
    app.router.add_post("/inject", inject)
    app.router.add_get("/relay/{user}", relay)
    web.run_app(app, host="127.0.0.1", port=int(sys.argv[1]), print=lambda *_: print("ready", flush=True))


if __name__ == "__main__":
    main()
