#!/usr/bin/python3
"""A mail server for tests: aiosmtpd on 127.0.0.1 that requires STARTTLS.

  smtpd.py <dir> [--plain] [--port N]
                   makes <dir>/ca.pem (the certificate to trust), then prints "port <n>" and, for every
                   message received, one JSON line {"from", "to", "data"}; ends at end of input.
                   --plain offers no STARTTLS at all (a mail server set up without TLS); --port listens
                   on that port instead of a free one.
"""
import asyncio
import datetime
import json
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress


def make_cert(d):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(d, "ca.pem"), os.path.join(d, "key.pem")
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_path, key_path


class Handler:
    async def handle_DATA(self, server, session, envelope):
        line = json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                           "data": envelope.content.decode("utf-8", "replace"),
                           "tls": session.ssl is not None})
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
        return "250 OK"


def main():
    args = sys.argv[2:]
    plain = "--plain" in args
    cert, key = make_cert(sys.argv[1])
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    if "--port" in args:
        port = int(args[args.index("--port") + 1])
    else:
        with socket.socket() as s:  # a free port; the controller cannot report the one it was given
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
    if plain:
        ctrl = Controller(Handler(), hostname="127.0.0.1", port=port)
    else:
        ctrl = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=ctx, require_starttls=True)
    ctrl.start()
    sys.stdout.write(f"port {port}\n")
    sys.stdout.flush()
    sys.stdin.read()
    ctrl.stop()


if __name__ == "__main__":
    main()
