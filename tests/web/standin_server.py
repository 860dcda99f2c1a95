#!/usr/bin/python3
"""A stand-in for vorn-server in the page's tests, for a tree where vorn-server cannot be built yet:
the page and its widget with the same headers, the e-mail sign-in, and a relay of one agent and one
phone per user.

  standin_server.py <port> <web dir> <smtp port> <secret hex>

Prints "ready" once listening. A token is the HMAC of the user id under the secret, so it outlives a
restart as a real server's does; the user id is the lower-cased address's SHA-256, cut short. An
agent joins with no token (a loopback relay).
"""
import asyncio
import hashlib
import hmac
import os
import secrets
import smtplib
import sys
from email.message import EmailMessage

import aiohttp
from aiohttp import web

WEB = os.path.abspath(sys.argv[2])
SMTP_PORT = int(sys.argv[3])
SECRET = bytes.fromhex(sys.argv[4])
VENDOR = {
    "xterm.mjs": "node_modules/@xterm/xterm/lib/xterm.mjs",
    "xterm.css": "node_modules/@xterm/xterm/css/xterm.css",
    "addon-fit.mjs": "node_modules/@xterm/addon-fit/lib/addon-fit.mjs",
    "LICENSE": "node_modules/@xterm/xterm/LICENSE",
}
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".mjs": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", "": "text/plain; charset=utf-8"}
CSP = ("default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
       "img-src 'self' data:; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

attempts = {}  # sessionId -> [user id, code, tries left]
channels = {}  # user id -> {"agent": ws, "phone": ws, "announce": str}
kicks = {}     # ws -> a future set when a newer peer of the same role takes its place


def user_of(email):
    return hashlib.sha256(email.strip().lower().encode()).hexdigest()[:16]


def token_of(user):
    return hmac.new(SECRET, user.encode(), hashlib.sha256).hexdigest()


async def static(request):
    name = request.match_info.get("name", "") or "index.html"
    if name == "config.json":
        return web.json_response({}, headers={"Content-Security-Policy": CSP, "Cache-Control": "no-cache"})
    if request.path.startswith("/vendor/xterm/"):
        rel = VENDOR.get(name)
    else:
        rel = name if name in os.listdir(WEB) and os.path.splitext(name)[1] in (".html", ".js", ".css") else None
    if rel is None:
        return web.Response(status=404, text="not found\n")
    with open(os.path.join(WEB, rel), "rb") as f:
        body = f.read()
    ext = os.path.splitext(name)[1] if name != "LICENSE" else ""
    return web.Response(body=body, headers={
        "Content-Type": TYPES[ext], "Content-Security-Policy": CSP, "X-Content-Type-Options": "nosniff",
        "Referrer-Policy": "no-referrer", "Cache-Control": "no-cache"})


async def otp_request(request):
    try:
        email = (await request.json())["email"]
        assert isinstance(email, str) and "@" in email and "\r" not in email and "\n" not in email
    except Exception:
        return web.json_response({"error": "bad_request", "message": "invalid e-mail address"}, status=400)
    code = f"{secrets.randbelow(10**6):06d}"
    sid = secrets.token_hex(16)
    attempts[sid] = [user_of(email), code, 5]
    msg = EmailMessage()
    msg["From"], msg["To"], msg["Subject"] = "vorn <noreply@localhost>", email, "Your vorn code"
    msg.set_content(f"Your vorn sign-in code is {code}\n")
    await asyncio.to_thread(lambda: smtplib.SMTP("127.0.0.1", SMTP_PORT).send_message(msg))
    return web.json_response({"sessionId": sid})


async def otp_verify(request):
    try:
        body = await request.json()
        entry = attempts[body["sessionId"]]
    except Exception:
        return web.json_response({"error": "unknown_session"}, status=400)
    if not secrets.compare_digest(entry[1], str(body.get("code", ""))):
        entry[2] -= 1
        if entry[2] <= 0:
            del attempts[body["sessionId"]]
        return web.json_response({"error": "invalid_code", "attemptsRemaining": max(entry[2], 0)}, status=401)
    del attempts[body["sessionId"]]
    return web.json_response({"jwt": token_of(entry[0]), "userId": entry[0]})


async def relay(request):
    user = request.match_info["user"]
    role = request.query.get("role")
    token = request.query.get("token", "")
    if role == "phone" and not hmac.compare_digest(token, token_of(user)):
        return web.Response(status=401, text="unauthorized\n")
    if role not in ("agent", "phone"):
        return web.Response(status=400, text="bad role\n")
    ch = channels.setdefault(user, {"agent": None, "phone": None, "announce": None})
    ws = web.WebSocketResponse(max_msg_size=(1 << 20) + 1025 if role == "agent" else 32769, heartbeat=30)
    await ws.prepare(request)
    old = ch[role]
    ch[role] = ws
    kicked = asyncio.get_running_loop().create_future()
    kicks[ws] = kicked
    if old is not None and not kicks[old].done():
        kicks[old].set_result(None)  # its own handler closes it, with the status a phone can show
    other_role = "phone" if role == "agent" else "agent"
    if role == "phone" and ch["announce"] is not None:
        await ws.send_str(ch["announce"])
    try:
        while True:
            reading = asyncio.ensure_future(ws.receive())
            await asyncio.wait([reading, kicked], return_when=asyncio.FIRST_COMPLETED)
            if kicked.done():
                reading.cancel()
                await ws.close(code=4000, message=b"another phone connected to this channel")
                break
            msg = reading.result()
            peer = ch[other_role]
            if msg.type == aiohttp.WSMsgType.TEXT:
                if role == "agent" and msg.data.startswith('{"type":"announce"'):
                    ch["announce"] = msg.data
                if peer is not None and not peer.closed:
                    await peer.send_str(msg.data)
            elif msg.type == aiohttp.WSMsgType.BINARY:
                if peer is not None and not peer.closed:
                    await peer.send_bytes(msg.data)
            else:
                break
    finally:
        del kicks[ws]
        if ch[role] is ws:
            ch[role] = None
            if role == "agent":
                ch["announce"] = None
    return ws


async def close_all(app):
    # As vorn-server does on SIGTERM: every relay connection is closed with 1001.
    for ws in list(kicks):
        await ws.close(code=1001, message=b"server shutting down")


def main():
    app = web.Application()
    app.on_shutdown.append(close_all)
    app.router.add_post("/auth/otp/request", otp_request)
    app.router.add_post("/auth/otp/verify", otp_verify)
    app.router.add_get("/relay/{user}", relay)
    app.router.add_get("/vendor/xterm/{name}", static)
    app.router.add_get("/{name:[^/]*}", static)
    web.run_app(app, host="127.0.0.1", port=int(sys.argv[1]), shutdown_timeout=2,
                print=lambda *_: print("ready", flush=True))


if __name__ == "__main__":
    main()
