#!/usr/bin/python3
"""vorn-server under hostile load: the probes of a shared service's abuse, with their figures.

  bench/hostile/probe.py [--server build/bin/vorn-server] [--only flood,signin,keys,sockets,revoke]

Runs vorn-server on 127.0.0.1 (codes to its log) and prints one line per figure:
  flood    the server's peak and settled RSS while an agent floods its own phone that never reads
           (empty, 1-byte and 37-byte messages), and a phone flooding an agent that never reads
  signin   a fresh user's code request while 3,354 addresses of 127.0.0.0/18 send 30 requests each
  keys     request times with 10,000 and 90,000 rate-limiter keys (one request per address)
  sockets  a normal request while 1,100 silent sockets from one address are open, under 1,024 descriptors
  revoke   seconds from `vorn-server revoke` to a live phone's close
Not a test: figures depend on the machine. Needs python3-websockets.
"""
import argparse
import asyncio
import base64
import http.client
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import websockets

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Server:
    def __init__(self, binary, tmp, args=(), config="", wrapper=()):
        self.dir = tempfile.mkdtemp(dir=tmp)
        self.log_path = os.path.join(self.dir, "log")
        argv = list(wrapper) + [binary, "--listen", "127.0.0.1:0", "--state-dir", self.dir + "/state",
                                "--mail", "log"] + list(args)
        if config:
            with open(self.dir + "/c.toml", "w") as f:
                f.write(config)
            argv += ["--config", self.dir + "/c.toml"]
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(argv, stderr=self.log, stdout=subprocess.DEVNULL)
        self.binary = binary
        for _ in range(200):
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", self.text())
            if m:
                self.port = int(m.group(1))
                return
            time.sleep(0.05)
        raise SystemExit("vorn-server did not start:\n" + self.text())

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def ws(self, uid, role, token, v=1):
        return f"ws://127.0.0.1:{self.port}/relay/{uid}?role={role}&token={token}&v={v}"


def post(port, path, body, source="127.0.0.1", conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    c.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    if conn is None:
        c.close()
    return r.status, data


def sign_in(srv, email, role):
    before = len(re.findall("sign-in code for " + re.escape(email) + ":", srv.text()))
    status, body = post(srv.port, "/auth/otp/request", {"email": email})
    assert status == 200, body
    sid = json.loads(body)["sessionId"]
    for _ in range(200):
        codes = re.findall("sign-in code for " + re.escape(email) + r": (\d{6})", srv.text())
        if len(codes) > before:
            break
        time.sleep(0.02)
    status, body = post(srv.port, "/auth/otp/verify", {"code": codes[-1], "sessionId": sid, "role": role})
    j = json.loads(body)
    return j["jwt"], j["userId"]


async def stalled(url, ready, done):
    u = urllib.parse.urlsplit(url)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((u.hostname, u.port))
    async with websockets.connect(url, sock=sock, max_size=1 << 21, max_queue=1, read_limit=1 << 12,
                                  compression=None, ping_interval=None) as ws:
        ws.transport.pause_reading()
        ready.set()
        await done.wait()


async def flooder(url, size, count, stop):
    async with websockets.connect(url, compression=None, ping_interval=None, max_size=1 << 21) as ws:
        body = bytes(size)
        sent = 0
        try:
            while sent < count and not stop():
                await ws.send(body)
                sent += 1
        except websockets.ConnectionClosed:
            pass
        return sent


def probe_flood(binary, tmp):
    for reader, writer in (("phone", "agent"), ("agent", "phone")):
        for size in (0, 1, 37):
            srv = Server(binary, tmp)
            jr, uid = sign_in(srv, "f@x.io", reader)
            jw, _ = sign_in(srv, "f@x.io", writer)
            idle = srv.kib("VmRSS")

            async def run():
                ready, done = asyncio.Event(), asyncio.Event()
                hold = asyncio.create_task(stalled(srv.ws(uid, reader, jr), ready, done))
                await ready.wait()
                start = time.monotonic()
                sent = await flooder(srv.ws(uid, writer, jw), size, 1_000_000,
                                     lambda: time.monotonic() - start > 20)
                secs = time.monotonic() - start
                done.set()
                await hold
                return sent, secs

            sent, secs = asyncio.run(run())
            peak = srv.kib("VmHWM")
            time.sleep(3)  # the memory is handed back shortly after the peers go
            after = srv.kib("VmRSS")
            dropped = "dropped" if "relay: dropped a" in srv.text() else "not dropped"
            print(f"flood: {writer} -> stalled {reader}, {size}-byte messages: {sent} sent in {secs:.1f} s, "
                  f"RSS idle {idle / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, after the peers left "
                  f"{after / 1024:.1f} MiB ({dropped})")
            srv.stop()


def timed_get(port, path="/config.json", source="127.0.0.1"):
    start = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
    c.request("GET", path)
    status = c.getresponse().status
    c.close()
    return status, (time.monotonic() - start) * 1000


def addresses(n, first=2):
    for i in range(first, first + n):
        yield f"127.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}"


def in_threads(items, fn, threads=8):
    items = list(items)
    def work(part):
        for it in part:
            fn(it)
    ts = [threading.Thread(target=work, args=(items[k::threads],)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def probe_signin(binary, tmp):
    srv = Server(binary, tmp)
    counts = {}
    lock = threading.Lock()
    def flood(addr):
        c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30, source_address=(addr, 0))
        for k in range(30):
            status, _ = post(srv.port, "/auth/otp/request", {"email": f"v{addr}.{k}@x.io"}, conn=c)
            with lock:
                counts[status] = counts.get(status, 0) + 1
        c.close()
    stop = threading.Event()
    fresh = []
    def user():
        while not stop.is_set() and len(fresh) < 20:
            start = time.monotonic()
            status, _ = post(srv.port, "/auth/otp/request", {"email": f"fresh{len(fresh)}@y.io"}, source="127.200.0.1")
            fresh.append((status, (time.monotonic() - start) * 1000))
            time.sleep(0.5)
    t = threading.Thread(target=user)
    t.start()
    start = time.monotonic()
    in_threads(addresses(3354), flood)
    stop.set()
    t.join()
    status, _ = post(srv.port, "/auth/otp/request", {"email": "last@y.io"}, source="127.201.0.1")
    print(f"signin: 3,354 addresses x 30 requests in {time.monotonic() - start:.1f} s: {counts}; a fresh user of "
          f"another network meanwhile: {[s for s, _ in fresh]} in {statistics.median([m for _, m in fresh]):.1f} ms "
          f"median; after the flood: {status}")
    srv.stop()


def probe_keys(binary, tmp):
    srv = Server(binary, tmp)
    def one(addr):
        try:
            post(srv.port, "/auth/otp/request", {"email": "k@x.io"}, source=addr)
        except OSError:
            pass
    done = 0
    for target in (10_000, 90_000):
        in_threads(addresses(target - done, first=2 + done), one)
        done = target
        signin = []
        for k in range(50):
            s = time.monotonic()
            post(srv.port, "/auth/otp/request", {"email": f"t{k}@y.io"}, source=f"127.250.{k}.1")
            signin.append((time.monotonic() - s) * 1000)
        gets = [timed_get(srv.port)[1] for _ in range(50)]
        print(f"keys: {target} limiter keys: sign-in request {statistics.median(signin):.2f} ms median, "
              f"GET /config.json {statistics.median(gets):.2f} ms median")
    srv.stop()


def probe_sockets(binary, tmp):
    srv = Server(binary, tmp, wrapper=["/usr/bin/prlimit", "--nofile=1024:1024", "--"])
    socks = []
    for _ in range(1100):
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        try:
            s.connect(("127.0.0.1", srv.port))
            socks.append(s)
        except OSError:
            s.close()
    time.sleep(0.5)
    status, ms = timed_get(srv.port)
    again = [timed_get(srv.port)[1] for _ in range(20)]
    print(f"sockets: 1,100 silent sockets from 127.0.0.2 ({len(socks)} connected) under 1,024 descriptors: "
          f"GET /config.json from 127.0.0.1 -> {status} in {ms:.1f} ms, then {statistics.median(again):.2f} ms median")
    for s in socks:
        s.close()
    srv.stop()


def probe_revoke(binary, tmp):
    srv = Server(binary, tmp)
    jwt, uid = sign_in(srv, "rv@x.io", "phone")

    async def run():
        async with websockets.connect(srv.ws(uid, "phone", jwt)) as ws:
            start = time.monotonic()
            subprocess.run([binary, "revoke", "--state-dir", srv.dir + "/state", uid], check=True,
                           stderr=subprocess.DEVNULL)
            try:
                async for _ in ws:
                    pass
            except websockets.ConnectionClosed:
                pass
            return time.monotonic() - start, ws.close_code

    secs, code = asyncio.run(run())
    print(f"revoke: a live phone closed {secs:.3f} s after `vorn-server revoke` started (status {code})")
    srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(ROOT, "build/bin/vorn-server"))
    ap.add_argument("--only", default="flood,signin,keys,sockets,revoke")
    a = ap.parse_args()
    probes = {"flood": probe_flood, "signin": probe_signin, "keys": probe_keys, "sockets": probe_sockets,
              "revoke": probe_revoke}
    with tempfile.TemporaryDirectory(prefix="vh") as tmp:
        for name in a.only.split(","):
            probes[name](a.server, tmp)


if __name__ == "__main__":
    main()
