#!/usr/bin/python3
"""A phone for the relay, written from the relay's wire format with websockets and cryptography.

  phone.py drive <ws url> <text to type> <text to await>
      takes the first announce, sends its key in a client_hello, waits for the first session's sealed
      output, types the text into that session sealed, and prints "seen" once the session's sealed
      output holds the awaited text.
  phone.py hold <ws url>     prints "announce" for each announce and "closed <code> <reason>" at the end
  phone.py stall <ws url> <text to type>
      sends its key, types the text into the first session, and from then on reads nothing
  phone.py mute <ws url>     joins and then neither reads nor answers pings, until killed
  phone.py big <ws url> <n>  sends an n-byte binary message; prints "closed <code> <reason>"
  phone.py flood <ws url> <n> <count>
      sends count n-byte binary messages, prints "sent", then "closed <code> <reason>" at the end
"""
import asyncio
import base64
import json
import os
import sys

import websockets
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

KIND_OUTPUT, KIND_INPUT = 1, 2


def say(*words):
    print(*words, flush=True)


async def drive(url, typed, awaited):
    async with websockets.connect(url, max_size=1 << 21, compression=None) as ws:
        announce = None
        while announce is None or not announce["sessions"]:
            msg = await ws.recv()
            if isinstance(msg, str) and json.loads(msg).get("type") == "announce":
                announce = json.loads(msg)
        sid = announce["sessions"][0]["id"].encode()
        agent = X25519PublicKey.from_public_bytes(base64.b64decode(announce["agentPubkey"], validate=True))
        mine = X25519PrivateKey.generate()
        pub = mine.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"vorn-e2e-v1").derive(mine.exchange(agent))
        aes = AESGCM(key)
        await ws.send(json.dumps({"type": "client_hello", "pubkey": base64.b64encode(pub).decode()}))
        seen, typed_yet = b"", False
        while True:
            msg = await ws.recv()
            if isinstance(msg, str) or len(msg) < 9 or msg[0] != KIND_OUTPUT or msg[1:9] != sid:
                continue
            payload = msg[9:]
            try:
                plain = aes.decrypt(payload[:12], payload[12:], None)
            except Exception:
                continue  # sent before our key was in force
            seen += plain
            if not typed_yet:
                nonce = os.urandom(12)
                await ws.send(bytes([KIND_INPUT]) + sid + nonce + aes.encrypt(nonce, typed.encode(), None))
                typed_yet = True
            if awaited.encode() in seen:
                say("seen")
                return


async def hold(url):
    try:
        async with websockets.connect(url, max_size=1 << 21, compression=None) as ws:
            say("open")
            async for msg in ws:
                if isinstance(msg, str) and json.loads(msg).get("type") == "announce":
                    say("announce")
    except websockets.ConnectionClosed:
        pass
    say("closed", ws.close_code, ws.close_reason)


async def stall(url, typed):
    async with websockets.connect(url, max_size=1 << 21, max_queue=1, read_limit=1 << 12,
                                  compression=None) as ws:
        announce = None
        while announce is None or not announce["sessions"]:
            msg = await ws.recv()
            if isinstance(msg, str) and json.loads(msg).get("type") == "announce":
                announce = json.loads(msg)
        sid = announce["sessions"][0]["id"].encode()
        agent = X25519PublicKey.from_public_bytes(base64.b64decode(announce["agentPubkey"], validate=True))
        mine = X25519PrivateKey.generate()
        pub = mine.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"vorn-e2e-v1").derive(mine.exchange(agent))
        await ws.send(json.dumps({"type": "client_hello", "pubkey": base64.b64encode(pub).decode()}))
        # The agent's streams start with the key: the tab's first sealed output says it is in force.
        while not isinstance(await ws.recv(), bytes):
            pass
        nonce = os.urandom(12)
        await ws.send(bytes([KIND_INPUT]) + sid + nonce + AESGCM(key).encrypt(nonce, typed.encode(), None))
        ws.transport.pause_reading()  # from here on nothing is read
        say("stalled")
        await asyncio.sleep(3600)


async def mute(url):
    async with websockets.connect(url, ping_interval=None, compression=None) as ws:
        ws.transport.pause_reading()  # pings go unread and unanswered
        say("open")
        await asyncio.sleep(3600)


async def big(url, n, count=1, tell=False):
    async with websockets.connect(url, compression=None) as ws:
        for _ in range(count):
            await ws.send(b"\x02" * n)
        if tell:
            say("sent")
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass
        say("closed", ws.close_code, ws.close_reason)


def main():
    cmd, url = sys.argv[1], sys.argv[2]
    if cmd == "drive":
        asyncio.run(asyncio.wait_for(drive(url, sys.argv[3], sys.argv[4]), 30))
    elif cmd == "hold":
        asyncio.run(hold(url))
    elif cmd == "stall":
        asyncio.run(stall(url, sys.argv[3]))
    elif cmd == "mute":
        asyncio.run(mute(url))
    elif cmd == "big":
        asyncio.run(big(url, int(sys.argv[3])))
    elif cmd == "flood":
        asyncio.run(big(url, int(sys.argv[3]), int(sys.argv[4]), True))


if __name__ == "__main__":
    main()
