#!/usr/bin/python3
"""vorn-server's push forwarding, measured against posting straight to the push service.

  bench.py --server PATH [--pushes N] [--clients N]

Starts a push sink on 127.0.0.1 (answers 201 at once, keeps nothing) and vorn-server with
push.allow_http_loopback and limits high enough not to refuse; signs in through the server's log. Then
posts 3 KiB payloads, first one at a time (latency p50/p99), then from N clients at once (pushes a
second), two ways: "direct" (the client posts to the sink itself, as a daemon would without the
service) and "vorn-server" (POST /push/send: token and grant checks, an ES256 token, and the post).
Prints a Markdown table.
"""
import argparse
import base64
import http.client
import http.server
import json
import os
import re
import socketserver
import subprocess
import tempfile
import threading
import time


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024


def post(port, path, body, headers):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def measure(send, pushes, clients):
    lat = []
    for _ in range(pushes):
        t = time.perf_counter()
        send()
        lat.append((time.perf_counter() - t) * 1e6)
    done = [0]
    lock = threading.Lock()

    def worker(n):
        for _ in range(n):
            send()
            with lock:
                done[0] += 1

    threads = [threading.Thread(target=worker, args=(pushes // clients,)) for _ in range(clients)]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    rate = done[0] / (time.perf_counter() - t)
    return percentile(lat, 0.5), percentile(lat, 0.99), rate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--pushes", type=int, default=2000)
    ap.add_argument("--clients", type=int, default=8)
    a = ap.parse_args()

    sink = Server(("127.0.0.1", 0), Sink)
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    sport = sink.server_address[1]

    d = tempfile.mkdtemp(prefix="vpb.")
    with open(os.path.join(d, "c.toml"), "w") as f:
        f.write("[push]\nallow_http_loopback = true\nper_user_per_minute = 100000000\n"
                "per_endpoint_per_minute = 100000000\nmax_in_flight = 4096\n")
    logf = open(os.path.join(d, "log"), "w")
    srv = subprocess.Popen([a.server, "--mail", "log", "--listen", "127.0.0.1:0", "--state-dir", d + "/state",
                            "--config", d + "/c.toml"], stderr=logf)
    try:
        def log():
            with open(os.path.join(d, "log")) as f:
                return f.read()
        while not re.search(r"listening on http://127\.0\.0\.1:(\d+)", log()):
            time.sleep(0.05)
        port = int(re.search(r"listening on http://127\.0\.0\.1:(\d+)", log()).group(1))

        def token(role):
            before = len(re.findall(r"sign-in code for b@x\.org: ", log()))
            _, b = post(port, "/auth/otp/request", json.dumps({"email": "b@x.org"}),
                        {"Content-Type": "application/json"})
            while len(re.findall(r"sign-in code for b@x\.org: (\d+)", log())) <= before:
                time.sleep(0.02)
            code = re.findall(r"sign-in code for b@x\.org: (\d+)", log())[-1]
            _, v = post(port, "/auth/otp/verify",
                        json.dumps({"code": code, "sessionId": json.loads(b)["sessionId"], "role": role}),
                        {"Content-Type": "application/json"})
            return json.loads(v)["jwt"]

        phone, agent = token("phone"), token("agent")
        endpoint = "http://127.0.0.1:%d/push/sub" % sport
        _, g = post(port, "/push/grant", json.dumps({"endpoint": endpoint}),
                    {"Authorization": "Bearer " + phone, "Content-Type": "application/json"})
        grant = json.loads(g)["grant"]
        payload = os.urandom(3072)
        body = json.dumps({"endpoint": endpoint, "grant": grant, "ttl": 60,
                           "payload": base64.urlsafe_b64encode(payload).rstrip(b"=").decode()})
        auth = {"Authorization": "Bearer " + agent, "Content-Type": "application/json"}

        def via_server():
            s, r = post(port, "/push/send", body, auth)
            assert s == 201, (s, r)

        def direct():
            s, _ = post(sport, "/push/sub", payload,
                        {"Content-Encoding": "aes128gcm", "TTL": "60", "Content-Type": "application/octet-stream"})
            assert s == 201

        rows = [("direct", measure(direct, a.pushes, a.clients)),
                ("vorn-server", measure(via_server, a.pushes, a.clients))]
        load = os.getloadavg()
        print("| path | p50 µs | p99 µs | pushes/s (%d clients) |" % a.clients)
        print("|---|---|---|---|")
        for name, (p50, p99, rate) in rows:
            print("| %s | %.0f | %.0f | %.0f |" % (name, p50, p99, rate))
        print("\n%d pushes of 3 KiB each way; load average %.2f %.2f %.2f" % (a.pushes, *load))
    finally:
        srv.terminate()
        srv.wait()


if __name__ == "__main__":
    main()
