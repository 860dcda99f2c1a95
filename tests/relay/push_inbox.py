#!/usr/bin/python3
"""A Web Push service on 127.0.0.1 for tests, standing for the one a phone's browser subscribes with.

  push_inbox.py
      makes a subscription's keys (a P-256 key pair and a 16-byte auth secret), listens on a free port
      and prints "ready <port> <p256dh> <auth>" (base64url). Then, for every POST, one JSON line:
        {"path", "status" (answered), "encoding", "ttl", "urgency", "topic", "k",
         "vapid": "ok" or what is wrong with the VAPID header,
         "message": the RFC 8291 plaintext, decrypted here on its own, or null, "error": why not}
      A path that starts with /gone is answered 410 (the subscription has ended), others 201.
      Runs until its standard input ends.
"""
import base64
import json
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
import os


def b64d(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def b64e(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


PRIVATE = ec.generate_private_key(ec.SECP256R1())
PUBLIC = PRIVATE.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
AUTH = os.urandom(16)
lock = threading.Lock()


def decrypt(body):
    """RFC 8291 with RFC 8188's one record, from the documents alone."""
    if len(body) < 21:
        raise ValueError("short header")
    salt, (rs,), idlen = body[:16], struct.unpack(">I", body[16:20]), body[20]
    keyid, records = body[21:21 + idlen], body[21 + idlen:]
    if idlen != 65 or rs < 18 or len(records) > rs:
        raise ValueError("not one record of a P-256 sender")
    sender = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), keyid)
    shared = PRIVATE.exchange(ec.ECDH(), sender)
    ikm = HKDF(hashes.SHA256(), 32, AUTH, b"WebPush: info\0" + PUBLIC + keyid).derive(shared)
    cek = HKDF(hashes.SHA256(), 16, salt, b"Content-Encoding: aes128gcm\0").derive(ikm)
    nonce = HKDF(hashes.SHA256(), 12, salt, b"Content-Encoding: nonce\0").derive(ikm)
    plain = AESGCM(cek).decrypt(nonce, records, None)
    end = len(plain.rstrip(b"\0"))
    if end == 0 or plain[end - 1] != 2:
        raise ValueError("no last-record delimiter")
    return plain[:end - 1].decode()


def check_vapid(header, origin):
    """("ok" or the fault, k)."""
    if not header.startswith("vapid "):
        return "not vapid", None
    parts = dict(p.strip().split("=", 1) for p in header[6:].split(","))
    t, k = parts.get("t"), parts.get("k")
    if not t or not k:
        return "no t or k", k
    try:
        head, claims, sig = t.split(".")
        if json.loads(b64d(head)).get("alg") != "ES256":
            return "not ES256", k
        raw = b64d(sig)
        if len(raw) != 64:
            return "signature not 64 bytes", k
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64d(k))
        der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
        key.verify(der, (head + "." + claims).encode(), ec.ECDSA(hashes.SHA256()))
        c = json.loads(b64d(claims))
    except InvalidSignature:
        return "bad signature", k
    except Exception as e:  # noqa: BLE001 - any malformed part is a fault to report
        return "malformed: %s" % e, k
    now = time.time()
    if c.get("aud") != origin:
        return "aud %r" % c.get("aud"), k
    if not isinstance(c.get("exp"), int) or not now < c["exp"] <= now + 24 * 3600 + 60:
        return "exp %r" % c.get("exp"), k
    if not isinstance(c.get("sub"), str) or not c["sub"]:
        return "no sub", k
    return "ok", k


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        status = 410 if self.path.startswith("/gone") else 201
        origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        vapid, k = check_vapid(self.headers.get("Authorization", ""), origin)
        line = {"path": self.path, "status": status, "encoding": self.headers.get("Content-Encoding"),
                "ttl": self.headers.get("TTL"), "urgency": self.headers.get("Urgency"),
                "topic": self.headers.get("Topic"), "k": k, "vapid": vapid, "message": None}
        try:
            line["message"] = json.loads(decrypt(body))
        except Exception as e:  # noqa: BLE001
            line["error"] = "%s: %s" % (type(e).__name__, e)
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()
        with lock:
            print(json.dumps(line), flush=True)

    def log_message(self, *args):
        pass


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("ready %d %s %s" % (srv.server_address[1], b64e(PUBLIC), b64e(AUTH)), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
