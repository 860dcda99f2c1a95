#!/usr/bin/python3
"""A WebSocket client written on a bare socket, to send what a well-behaved client never would.

  rawws.py [--early] [--seq N[:size]] [--brief] [--ca <file>] [--rcvbuf N] <ws url> <frame>...

Makes the opening handshake by hand, prints "open" once the server's 101 is in, and sends the frames,
all in one write (with --early, in the same write as the upgrade request, before any answer). A frame
is <opcode>[/nofin][/nomask][/rsv]:<payload in hex>, masked unless it says nomask. --seq N then sends
N binary messages of 37 bytes (or size), numbered from 0 in bytes 1-4, in one more write; --brief prints
a data frame as "<opcode> <length> <its first five bytes in hex>". Then prints each frame
the server sends as "<opcode> <payload in hex>", a close as "close <code> <reason>" (just "close" when it
has no status), and "eof" when the server ends the connection. A wss URL is dialled over TLS, trusting
the certificate in --ca. --rcvbuf sets the socket's receive buffer, so that the server's writes fill it.
"""
import base64
import os
import socket
import ssl
import sys
import urllib.parse


def frame(written):
    head, _, payload = written.partition(":")
    parts = head.split("/")
    op, flags = int(parts[0]), set(parts[1:])
    data = bytes.fromhex(payload)
    b0 = (0 if "nofin" in flags else 0x80) | (0x40 if "rsv" in flags else 0) | op
    masked = "nomask" not in flags
    n = len(data)
    if n < 126:
        out = bytes([b0, (0x80 if masked else 0) | n])
    elif n < 65536:
        out = bytes([b0, (0x80 if masked else 0) | 126]) + n.to_bytes(2, "big")
    else:
        out = bytes([b0, (0x80 if masked else 0) | 127]) + n.to_bytes(8, "big")
    if not masked:
        return out + data
    key = os.urandom(4)
    return out + key + bytes(b ^ key[i % 4] for i, b in enumerate(data))


def read_exact(sock, n, buf):
    while len(buf) < n:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    out = bytes(buf[:n])
    del buf[:n]
    return out


def main():
    args = sys.argv[1:]
    early = "--early" in args
    if early:
        args.remove("--early")
    seq, size = 0, 37
    if "--seq" in args:
        i = args.index("--seq")
        seq, _, n = args[i + 1].partition(":")
        seq, size = int(seq), int(n or 37)
        del args[i:i + 2]
    brief = "--brief" in args
    if brief:
        args.remove("--brief")
    ca = None
    if "--ca" in args:
        i = args.index("--ca")
        ca = args[i + 1]
        del args[i:i + 2]
    rcvbuf = None
    if "--rcvbuf" in args:
        i = args.index("--rcvbuf")
        rcvbuf = int(args[i + 1])
        del args[i:i + 2]
    url, written = args[0], args[1:]
    u = urllib.parse.urlsplit(url)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect((u.hostname, u.port))
    if u.scheme == "wss":
        sock = ssl.create_default_context(cafile=ca).wrap_socket(sock, server_hostname=u.hostname)
    key = base64.b64encode(os.urandom(16)).decode()
    request = (f"GET {u.path}?{u.query} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
    frames = b"".join(frame(w) for w in written)
    sock.sendall(request + frames if early else request)
    buf = bytearray()
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            print("eof", flush=True)
            return
        buf += chunk
    head, _, rest = bytes(buf).partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        print("refused", head.split(b"\r\n")[0].decode(), flush=True)
        return
    buf = bytearray(rest)
    print("open", flush=True)
    if not early and frames:
        sock.sendall(frames)
    if seq:
        sock.sendall(b"".join(frame("2:01" + i.to_bytes(4, "big").hex() + "00" * (size - 5)) for i in range(seq)))
    while True:
        h = read_exact(sock, 2, buf)
        if h is None:
            break
        n = h[1] & 0x7F
        if n == 126:
            n = int.from_bytes(read_exact(sock, 2, buf) or b"\0\0", "big")
        elif n == 127:
            n = int.from_bytes(read_exact(sock, 8, buf) or bytes(8), "big")
        data = read_exact(sock, n, buf) if n else b""
        if data is None:
            break
        op = h[0] & 0x0F
        if op == 8:
            if len(data) >= 2:
                print("close", int.from_bytes(data[:2], "big"), data[2:].decode(errors="replace"), flush=True)
            else:
                print("close", flush=True)
            # Our answer, as a client must give one.
            try:
                sock.sendall(frame("8:" + data[:2].hex()))
            except OSError:
                pass
        elif brief:
            print(op, len(data), data[:5].hex(), flush=True)
        else:
            print(op, data.hex(), flush=True)
    print("eof", flush=True)


if __name__ == "__main__":
    main()
