#!/usr/bin/python3
"""A Web Push service for tests, on 127.0.0.1, that checks each request's VAPID header on its own.

  pushd.py <dir> [--tls]   prints "port <n>", then one JSON line per POST received:
                           {"path", "headers" (names in lower case), "body" (hex), "vapid", "now"}
                           where "vapid" is {"ok": true, "k", "header", "claims"} once the JWT's ES256
                           signature checks out with the key in k, else {"ok": false, "error"}.
                           The path's first segment picks the answer: /ok 201, /gone 410, /missing 404,
                           /fail 500, /hang none at all, /endless 201 with a body that never ends. --tls serves https with a certificate for
                           127.0.0.1 written to <dir>/ca.pem. Ends at end of input.
  pushd.py verify <k>      reads one JWT a line and prints "ok <n>" when each is signed by k, else
                           the first that is not.
"""
import base64
import datetime
import http.server
import ipaddress
import json
import os
import re
import socketserver
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.x509.oid import NameOID


def b64d(s):
    if not re.fullmatch(r"[A-Za-z0-9_-]*", s):
        raise ValueError("not base64url without padding")
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def check_jwt(token, k):
    """The JWT's header and claims when its ES256 signature is k's; raises otherwise."""
    point = b64d(k)
    if len(point) != 65 or point[0] != 4:
        raise ValueError("k is not an uncompressed P-256 point")
    pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    parts = token.split(".")
    if len(parts) != 3:
        raise ValueError("not a JWT")
    sig = b64d(parts[2])
    if len(sig) != 64:
        raise ValueError("signature is not r||s")
    der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    pub.verify(der, (parts[0] + "." + parts[1]).encode(), ec.ECDSA(hashes.SHA256()))
    return json.loads(b64d(parts[0])), json.loads(b64d(parts[1]))


def vapid(auth):
    m = re.fullmatch(r"vapid t=([^,\s]+),\s*k=([A-Za-z0-9_-]+)", auth or "")
    if not m:
        return {"ok": False, "error": "no vapid authorization"}
    try:
        header, claims = check_jwt(m.group(1), m.group(2))
    except (ValueError, InvalidSignature) as e:
        return {"ok": False, "error": repr(e)}
    return {"ok": True, "k": m.group(2), "header": header, "claims": claims}


ANSWERS = {"ok": 201, "gone": 410, "missing": 404, "fail": 500}
out_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else b""
        line = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.hex(), "vapid": vapid(self.headers.get("Authorization")), "now": time.time()}
        with out_lock:
            sys.stdout.write(json.dumps(line) + "\n")
            sys.stdout.flush()
        kind = self.path.strip("/").split("/")[0]
        if kind == "hang":
            time.sleep(3600)
            return
        if kind == "endless":
            self.send_response(201)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        self.send_response(ANSWERS.get(kind, 400))
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def make_cert(d):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(d, "ca.pem"), os.path.join(d, "key.pem")
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_path, key_path


def verify(k):
    n = 0
    for line in sys.stdin:
        token = line.strip()
        if not token:
            continue
        try:
            check_jwt(token, k)
        except (ValueError, InvalidSignature) as e:
            print("bad", token, repr(e))
            return
        n += 1
    print("ok", n)


def main():
    if sys.argv[1] == "verify":
        verify(sys.argv[2])
        return
    srv = Server(("127.0.0.1", 0), Handler)
    if "--tls" in sys.argv[2:]:
        cert, key = make_cert(sys.argv[1])
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    sys.stdout.write("port %d\n" % srv.server_address[1])
    sys.stdout.flush()
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
