#!/usr/bin/python3
"""A phone's end of the relay's version 2 format, written from docs/relay-protocol.md alone.

  phone2.py hello <phone seed> <daemon identity> <ephemeral seed> <random>
      prints the phone identity and the HELLO body, in hex, one a line
  phone2.py talk <phone seed> <daemon identity> <ephemeral seed> <random> <announce> <answer>
                 <output frames> <inputs>
      rebuilds the same HELLO, then prints one line each:
        "announce <json>" or "announce refused"   (the ANNOUNCE checked against the daemon identity)
        "accept" or "refuse <code>" or "answer refused"
        per FRAME from the agent: "out <kind> <session id hex> <plaintext hex>", or "end <reason>" and no more
        per input "<kind>:<session id>:<plaintext hex>": "in <FRAME body hex>"
  Every argument is hex; lists are comma-separated (may be empty).
  phone2.py drive <phone seed> <daemon identity> <ws url> <tab name> <text to type> <text to await>
      through a relay (the URL's v=2 added): waits for the daemon's signed announce listing the tab,
      shakes hands, views the tab, types the text into it once its output flows, and prints "seen"
      once the tab's output holds the awaited text
  phone2.py view <phone seed> <daemon identity> <ws url> <tab> <busy tab>
      through a relay: the tab in view, resume, the window and history, one line per observation
      (see view() below); the busy tab prints all along and is never viewed
  phone2.py pair <phone seed> <link> <ws url> <phone name> [wrong]
      through a relay (v=2 added): reads the secret and the daemon's fingerprint from the link's
      fragment, waits for a signed announce from an identity with that fingerprint, and sends it PAIR.
      Prints "paired <daemon identity hex>" once a PAIRED signed by that identity answers it. With
      "wrong", the proof is made with another secret; the phone then sends a HELLO too, and prints
      "refused <code>" once the agent has answered that, so the PAIR before it has been dealt with
  phone2.py tabs <phone seed> <daemon identity> <ws url> <request>...
      through a relay (v=2 added): waits for the daemon's signed announce, shakes hands, prints
      "state <json>" for the first STATE, then sends each request and prints the STATE answering it:
        make:<name>  rename:<tab name>:<new name>  close:<tab name>
      or, for fit:<tab name>:<cols>x<rows> (views the tab and takes its size), prints
      "sized <json>" once a STATE says this phone sizes the tab and an announce says a phone does:
      the announce's phones, sizedBy, cols and rows for the tab
      then "listed <json list of tab names>" from the next announce
  phone2.py push <phone seed> <daemon identity> <ws url> <subscription JSON> [<tab name>]
      through a relay (v=2 added): waits for the daemon's signed announce, shakes hands, sends PUSH with
      the JSON (an empty argument: an empty PUSH) and prints "state <json>" for the STATE answering it.
      With a tab name, then views that tab, prints "viewing" once its first frame came, and stays
      connected (granting as it draws) until its standard input ends
  phone2.py files <phone seed> <daemon identity> <ws url> <tab> <step>...
      through a relay (v=2 added): views the tab, then for each step:
        type:<hex text>:<hex awaited>     types the text and waits for the tab to print the awaited text
        send:<hex name>:<file>:<how>      sends the file's bytes under that name; how is one of
            ok      as it should be                      bad     a wrong digest announced
            more    100 bytes more than the size said    cancel  CANCEL after half of it
            drop    prints "holding" once half of it is acknowledged, and closes the connection when
                    a line comes on standard input
      and prints "saved <json>" for the SAVED answering a send (once its path, if any, is in the tab's
      output, which is then cleared with Ctrl+U), or "dropped" once a drop is done
"""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

RAW = (Encoding.Raw, PublicFormat.Raw)


def verify(pub, sig, msg):
    try:
        Ed25519PublicKey.from_public_bytes(pub).verify(sig, msg)
        return True
    except InvalidSignature:
        return False


def hello(phone, daemon, eph, random, view=b""):
    """view: the session id field of the tab about to be shown, or nothing."""
    body = bytes([0x11, 2]) + phone.public_key().public_bytes(*RAW) + daemon + eph.public_key().public_bytes(*RAW) + random
    body += view
    return body + phone.sign(b"vorn-relay-v2 hello" + body)


def read_announce(body, daemon):
    if len(body) < 2 + 32 + 8 + 4 + 64 or body[0] != 0x10 or body[1] != 2 or body[2:34] != daemon:
        return None
    (length,) = struct.unpack(">I", body[42:46])
    if len(body) != 46 + length + 64 or not verify(daemon, body[-64:], b"vorn-relay-v2 announce" + body[:-64]):
        return None
    return body[46:46 + length].decode()


class Direction:
    def __init__(self, key):
        self.aes = AESGCM(key)
        self.counter = 0

    def seal(self, kind, sid, plain):
        header = bytes([0x14, kind]) + sid + struct.pack(">Q", self.counter)
        nonce = bytes(4) + struct.pack(">Q", self.counter)
        self.counter += 1
        return header + self.aes.encrypt(nonce, plain, header)

    def open(self, body, own):
        """(kind, sid, plain) or the END reason; a kind in own (only this end sends it) ends it."""
        if len(body) < 18 + 16 or body[0] != 0x14:
            return 2
        (counter,) = struct.unpack(">Q", body[10:18])
        if counter != self.counter:
            return 1
        try:
            plain = self.aes.decrypt(bytes(4) + body[10:18], body[18:], body[:18])
        except Exception:
            return 2
        if body[1] in own:
            return 3
        self.counter += 1
        return body[1], body[2:10], plain


# Frame kinds: what the phone sends (an agent sending one ends the association), and what the agent does.
INPUT, RESIZE, VIEW, GRANT, OLDER, TYPED = 2, 3, 4, 5, 6, 9
MAKE, RENAME, CLOSE = 16, 17, 18
PUSH = 24
FILE, CHUNK, SENT, CANCEL = 32, 33, 34, 35
OUTPUT, SCREEN, HISTORY, RECEIPT, STATE = 1, 7, 8, 10, 19
RECEIVED, SAVED = 36, 37
PHONE = {INPUT, RESIZE, VIEW, GRANT, OLDER, TYPED, MAKE, RENAME, CLOSE, PUSH, FILE, CHUNK, SENT, CANCEL}
CHUNK_MAX = 32768 - 8 - 18 - 16 - 12
NOTHING = (1 << 64) - 1


def read_stream(kind, plain):
    """(start, end, flags, bytes) of OUTPUT, SCREEN or HISTORY; None for another kind."""
    if kind == OUTPUT:
        (off,) = struct.unpack(">Q", plain[:8])
        return off, off + len(plain) - 8, 0, plain[8:]
    if kind == SCREEN:
        start, end = struct.unpack(">QQ", plain[1:17])
        return start, end, plain[0], plain[17:]
    if kind == HISTORY:
        start, end = struct.unpack(">QQ", plain[:16])
        return start, end, 0, plain[16:]
    return None


def hexlist(arg):
    return [bytes.fromhex(x) for x in arg.split(",") if x]


async def drive(phone, daemon, url, tab, typed, awaited):
    import websockets

    sep = "&" if "?" in url else "?"
    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        agent, sid = None, None
        while sid is None:
            msg = await ws.recv()
            if isinstance(msg, str) or len(msg) <= 8:
                continue
            announce = read_announce(msg[8:], daemon)
            if announce is None:
                continue
            for s in json.loads(announce)["sessions"]:
                if s["name"] == tab:
                    agent, sid = msg[:8], s["id"].encode()[:8].ljust(8, b"\0")
        eph = X25519PrivateKey.generate()
        h = hello(phone, daemon, eph, os.urandom(16))
        await ws.send(agent + h)
        send = recv = None
        seen, typed_yet, drawn = b"", False, 0
        while True:
            msg = await ws.recv()
            if isinstance(msg, str) or msg[:8] != agent:
                continue
            body = msg[8:]
            if body[0] == 0x12 and send is None:
                th = hashlib.sha256(b"vorn-relay-v2" + h + body[1:33]).digest()
                if not verify(daemon, body[33:97], b"vorn-relay-v2 accept" + th):
                    raise SystemExit("accept not signed by the daemon")
                shared = eph.exchange(X25519PublicKey.from_public_bytes(body[1:33]))
                okm = HKDF(algorithm=hashes.SHA256(), length=64, salt=th, info=b"vorn-relay-v2 keys").derive(shared)
                send, recv = Direction(okm[:32]), Direction(okm[32:])
                await ws.send(agent + send.seal(VIEW, sid, struct.pack(">Q", NOTHING)))
            elif body[0] == 0x13:
                raise SystemExit("refused %d" % body[1])
            elif body[0] == 0x14 and recv is not None:
                got = recv.open(body, PHONE)
                if isinstance(got, int):
                    raise SystemExit("association ended: %d" % got)
                drawn += len(got[2])
                await ws.send(agent + send.seal(GRANT, bytes(8), struct.pack(">QI", drawn, 65536)))
                part = read_stream(got[0], got[2])
                if got[1] != sid or part is None:
                    continue
                seen += part[3]
                if not typed_yet:
                    await ws.send(agent + send.seal(2, sid, typed.encode()))
                    typed_yet = True
                if awaited.encode() in seen:
                    print("seen", flush=True)
                    return


class Link:
    """One connection to the relay as a paired phone, with its association once joined."""

    def __init__(self, phone, daemon, ws):
        self.phone, self.daemon, self.ws = phone, daemon, ws
        self.agent = self.tx = self.rx = None
        self.received = 0  # plaintext bytes of every FRAME from the agent, the window's count
        self.grant = None  # the window granted after every frame, or None: no grants

    async def event(self):
        """("announce", sessions) or ("frame", kind, sid, plain), the next from the agent."""
        while True:
            msg = await self.ws.recv()
            if isinstance(msg, str) or len(msg) <= 8 or msg[:8] == bytes(8):
                continue
            body = msg[8:]
            if body[0] == 0x10:
                a = read_announce(body, self.daemon)
                if a is not None:
                    self.agent = msg[:8]
                    return ("announce", json.loads(a)["sessions"])
            elif body[0] == 0x14 and self.rx is not None and msg[:8] == self.agent:
                got = self.rx.open(body, PHONE)
                if isinstance(got, int):
                    raise SystemExit("association ended: %d" % got)
                if got[0] not in (OUTPUT, SCREEN, HISTORY):  # not output: outside the window
                    return ("frame",) + got
                self.received += len(got[2])
                if self.grant is not None:
                    await self.send(GRANT, bytes(8), struct.pack(">QI", self.received, self.grant))
                return ("frame",) + got
            elif body[0] == 0x13:
                raise SystemExit("refused %d" % body[1])

    async def join(self, names, view=None):
        """The session id fields of the named tabs, once an announce lists them all; then keys. view: a
        tab's name, or a session id field, for the HELLO to name."""
        sids = {}
        while len(sids) < len(names):
            ev = await self.event()
            if ev[0] == "announce":
                sids = {s["name"]: s["id"].encode()[:8].ljust(8, b"\0") for s in ev[1] if s["name"] in names}
        eph = X25519PrivateKey.generate()
        named = b"" if view is None else sids.get(view, view)
        h = hello(self.phone, self.daemon, eph, os.urandom(16), named)
        await self.ws.send(self.agent + h)
        while True:
            msg = await self.ws.recv()
            if isinstance(msg, str) or msg[:8] != self.agent or msg[8] != 0x12:
                continue
            body = msg[8:]
            th = hashlib.sha256(b"vorn-relay-v2" + h + body[1:33]).digest()
            if not verify(self.daemon, body[33:97], b"vorn-relay-v2 accept" + th):
                raise SystemExit("accept not signed by the daemon")
            shared = eph.exchange(X25519PublicKey.from_public_bytes(body[1:33]))
            okm = HKDF(algorithm=hashes.SHA256(), length=64, salt=th, info=b"vorn-relay-v2 keys").derive(shared)
            self.tx, self.rx = Direction(okm[:32]), Direction(okm[32:])
            return [sids[n] for n in names]

    async def send(self, kind, sid, plain):
        await self.ws.send(self.agent + self.tx.seal(kind, sid, plain))


async def view(phone, daemon, url, tab, busy):
    """Prints, one a line:
    before view <frames>             frames that came before any VIEW, up to the next announce
    view <kind> <flags>              the first frame of the tab after VIEW with nothing drawn
    live                             typing echoes back in OUTPUT
    window <in flight> <announces>   bytes sent beyond the last GRANT while the tab floods and the phone
                                     grants no more, and how many announces came meanwhile
    hold <kind> <flags> <at end>     the first frame once the phone grants again; whether what follows
                                     reaches the end of the flood
    resume <kind> <at drawn> <once>  after a new connection and VIEW from the offset drawn: the first
                                     frame, whether it starts at that offset, and whether what the tab
                                     printed while the phone was away came exactly once
    gone <kind> <flags>              VIEW from an offset the scrollback no longer holds
    history <ends at start> <bytes>  OLDER before the screen's start
    busy <frames>                    frames of the busy tab all along
    named <kind> <flags>             on a new connection whose HELLO names the tab, and no VIEW: its first frame
    unknown <frames>                 a HELLO naming a tab the agent does not have: frames up to the next announce
    """
    import websockets

    sep = "&" if "?" in url else "?"
    busy_frames = 0
    state = {"drawn": None, "text": b""}

    async def frame(link, sid):
        """The next frame of sid, tracking what is drawn; frames of the busy tab are counted."""
        nonlocal busy_frames
        while True:
            ev = await link.event()
            if ev[0] != "frame" or ev[1] == STATE:
                continue
            if ev[2] != sid:
                busy_frames += 1
                continue
            part = read_stream(ev[1], ev[3])
            if part is None:
                continue
            if ev[1] != HISTORY:
                if ev[1] == SCREEN:
                    state["text"] = b""
                state["text"] += part[3]
                state["drawn"] = part[1]
            return ev[1], part

    async def until_text(link, sid, want):
        while want not in state["text"]:
            await frame(link, sid)

    names = {OUTPUT: "OUTPUT", SCREEN: "SCREEN", HISTORY: "HISTORY"}
    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        link = Link(phone, daemon, ws)
        t, b = await link.join([tab, busy])
        await link.send(INPUT, b, b"while :; do echo busy-line; sleep 0.05; done\r")
        before = 0
        while True:
            ev = await link.event()
            if ev[0] == "announce":
                break
            if ev[1] != STATE:
                before += 1
        print("before view %d" % before, flush=True)

        await link.send(VIEW, t, struct.pack(">Q", NOTHING))
        kind, part = await frame(link, t)
        print("view %s %d" % (names[kind], part[2]), flush=True)
        await link.send(INPUT, t, b"echo mark-$((1+1))\r")
        await until_text(link, t, b"mark-2\r\n")
        print("live", flush=True)

        base = link.received
        await link.send(GRANT, bytes(8), struct.pack(">QI", base, 32768))
        await link.send(INPUT, t, b"seq 1 300000\r")
        announces = 0
        while announces < 2:
            ev = await link.event()
            if ev[0] == "announce":
                announces += 1
            elif ev[2] == b:
                busy_frames += 1
        print("window %d %d" % (link.received - base, announces), flush=True)

        link.grant = 65536
        await link.send(GRANT, bytes(8), struct.pack(">QI", link.received, 65536))
        kind, part = await frame(link, t)
        flags = part[2]
        await until_text(link, t, b"300000\r\n")
        print("hold %s %d yes" % (names[kind], flags), flush=True)

        await link.send(INPUT, t, b"sleep 1; echo away-$((3+4))\r")
        drawn = state["drawn"]

    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        link = Link(phone, daemon, ws)
        link.grant = 65536
        t, b = await link.join([tab, busy])
        state["text"] = b""
        await link.send(VIEW, t, struct.pack(">Q", drawn))
        kind, part = await frame(link, t)
        first_at = part[0]
        await until_text(link, t, b"away-7\r\n")
        print("resume %s %s %s" % (names[kind], "yes" if first_at == drawn else "no:%d/%d" % (first_at, drawn),
                                   "yes" if state["text"].count(b"away-7\r\n") == 1 else "no"), flush=True)

        await link.send(VIEW, t, struct.pack(">Q", 5))
        while True:  # output of the view before may still be on its way
            kind, part = await frame(link, t)
            if kind != OUTPUT:
                break
        print("gone %s %d" % (names[kind], part[2]), flush=True)

        start = part[0]
        await link.send(OLDER, t, struct.pack(">Q", start))
        while True:
            kind, part = await frame(link, t)
            if kind == HISTORY:
                break
        print("history %s %d" % ("yes" if part[1] == start and part[0] < start else "no", len(part[3])), flush=True)
        print("busy %d" % busy_frames, flush=True)

    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        link = Link(phone, daemon, ws)
        t, b = await link.join([tab, busy], view=tab)
        kind, part = await frame(link, t)
        print("named %s %d" % (names[kind], part[2]), flush=True)

    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        link = Link(phone, daemon, ws)
        await link.join([tab, busy], view=b"zzzzzzzz")
        frames = 0
        while True:
            ev = await link.event()
            if ev[0] == "announce":
                break
            if ev[1] != STATE:
                frames += 1
        print("unknown %d" % frames, flush=True)


async def typed(phone, daemon, url, tab):
    """Typing with receipts across a new connection and association. Prints, one a line:
    receipt <n>                 the sequence the first TYPED's RECEIPT covers
    again <n>                   the RECEIPT for the same TYPED sent again
    resent <n> <m>              after a new connection (resuming from the offset drawn): the RECEIPTs
                                for the TYPED sent just before the last one closed, sent again, and for
                                the next one
    stream <n>                  a TYPED of another stream, numbered 1
    once <a> <b> <c> <d>        how often each command's output was drawn (exactly once each)
    """
    import websockets

    sep = "&" if "?" in url else "?"
    stream, other = os.urandom(8), os.urandom(8)
    state = {"text": b"", "drawn": NOTHING}

    def typed_plain(st, seq, data):
        return st + struct.pack(">Q", seq) + data

    def take(ev):
        part = read_stream(ev[1], ev[3]) if ev[1] in (OUTPUT, SCREEN) else None
        if part is not None:
            state["text"] += part[3]
            state["drawn"] = part[1]

    async def receipt(link, st):
        """The sequence of the next RECEIPT of stream st; the output meanwhile is drawn."""
        while True:
            ev = await link.event()
            if ev[0] != "frame":
                continue
            take(ev)
            if ev[1] == RECEIPT and ev[3][:8] == st:
                return struct.unpack(">Q", ev[3][8:16])[0]

    async def until(link, want):
        while want not in state["text"]:
            ev = await link.event()
            if ev[0] == "frame":
                take(ev)

    one, two = b"echo one-$((1+0))\r", b"echo two-$((1+1))\r"
    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        link = Link(phone, daemon, ws)
        link.grant = 65536
        (t,) = await link.join([tab])
        await link.send(VIEW, t, struct.pack(">Q", NOTHING))
        await link.send(TYPED, t, typed_plain(stream, 1, one))
        print("receipt %d" % await receipt(link, stream), flush=True)
        await until(link, b"one-1\r\n")
        await link.send(TYPED, t, typed_plain(stream, 1, one))
        print("again %d" % await receipt(link, stream), flush=True)
        # The last word on this connection: its receipt is never read.
        await link.send(TYPED, t, typed_plain(stream, 2, two))

    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        link = Link(phone, daemon, ws)
        link.grant = 65536
        (t,) = await link.join([tab])
        await link.send(VIEW, t, struct.pack(">Q", state["drawn"]))
        await link.send(TYPED, t, typed_plain(stream, 2, two))
        await link.send(TYPED, t, typed_plain(stream, 3, b"echo three-$((1+2))\r"))
        got = [await receipt(link, stream), await receipt(link, stream)]
        print("resent %d %d" % tuple(got), flush=True)
        await link.send(TYPED, t, typed_plain(other, 1, b"echo four-$((2+2))\r"))
        print("stream %d" % await receipt(link, other), flush=True)
        await link.send(TYPED, t, typed_plain(stream, 4, b"echo fi\"\"ve\r"))
        await until(link, b"five\r\n")
        counts = [state["text"].count(w) for w in (b"one-1\r\n", b"two-2\r\n", b"three-3\r\n", b"four-4\r\n")]
        print("once %d %d %d %d" % tuple(counts), flush=True)


async def tabs(phone, daemon, url, requests):
    import websockets

    sep = "&" if "?" in url else "?"
    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        link = Link(phone, daemon, ws)
        names = {}

        def take(sessions):
            names.clear()
            names.update({s["name"]: s["id"].encode()[:8].ljust(8, b"\0") for s in sessions})

        ev = await link.event()
        while ev[0] != "announce":
            ev = await link.event()
        take(ev[1])
        await link.join([])

        async def state(first=False):
            """The next STATE; after the first, the next that answers a request."""
            while True:
                ev = await link.event()
                if ev[0] == "announce":
                    take(ev[1])
                elif ev[1] == STATE and (first or "request" in json.loads(ev[3])):
                    return ev[3].decode()

        async def fit(tab, size):
            sid = names.get(tab, b"zzzzzzzz")
            cols, _, rows = size.partition("x")
            await link.send(VIEW, sid, struct.pack(">Q", NOTHING))
            await link.send(RESIZE, sid, struct.pack(">HHB", int(cols), int(rows), 1))
            mine, ann = False, None
            while not mine or ann is None:
                ev = await link.event()
                if ev[0] == "announce":
                    take(ev[1])
                    ann = next((s for s in ev[1] if s["name"] == tab and s.get("sizedBy") == "phone"), None)
                elif ev[1] == STATE:
                    mine = sid.rstrip(b"\0").decode() in json.loads(ev[3]).get("sizes", [])
            keys = ("phones", "sizedBy", "cols", "rows")
            print("sized " + json.dumps({k: ann.get(k) for k in keys}, sort_keys=True), flush=True)

        print("state " + await state(True), flush=True)
        for req in requests:
            op, _, rest = req.partition(":")
            if op == "fit":
                await fit(*rest.split(":", 1))
                continue
            if op == "make":
                await link.send(MAKE, bytes(8), rest.encode())
            elif op == "rename":
                tab, _, name = rest.partition(":")
                await link.send(RENAME, names.get(tab, b"zzzzzzzz"), name.encode())
            else:
                await link.send(CLOSE, names.get(rest, b"zzzzzzzz"), b"")
            print("state " + await state(), flush=True)
        while True:
            ev = await link.event()
            if ev[0] == "announce":
                take(ev[1])
                print("listed " + json.dumps(sorted(names)), flush=True)
                return


async def push(phone, daemon, url, subscription, tab):
    import websockets

    sep = "&" if "?" in url else "?"
    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        link = Link(phone, daemon, ws)
        link.grant = 65536
        while (await link.event())[0] != "announce":
            pass
        sids = await link.join([tab] if tab else [])
        sid = sids[0] if tab else None

        async def state():
            while True:
                ev = await link.event()
                if ev[0] == "frame" and ev[1] == STATE and b'"push"' in ev[3]:
                    return ev[3].decode()

        await link.send(PUSH, bytes(8), subscription.encode())
        print("state " + await state(), flush=True)
        if not tab:
            return
        await link.send(VIEW, sid, struct.pack(">Q", NOTHING))
        while True:
            ev = await link.event()
            if ev[0] == "frame" and ev[2] == sid:
                break
        print("viewing", flush=True)
        loop = asyncio.get_running_loop()
        ended = loop.run_in_executor(None, sys.stdin.read)
        drawing = asyncio.ensure_future(drain(link))
        await ended
        drawing.cancel()


async def drain(link):
    while True:
        await link.event()


async def files(phone, daemon, url, tab, steps):
    import websockets

    sep = "&" if "?" in url else "?"
    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        link = Link(phone, daemon, ws)
        link.grant = 65536
        (sid,) = await link.join([tab])
        await link.send(VIEW, sid, struct.pack(">Q", NOTHING))
        seen = b""

        async def next_frame():
            """The next frame (kind, plain); the tab's output is kept in seen."""
            nonlocal seen
            while True:
                ev = await link.event()
                if ev[0] != "frame":
                    continue
                part = read_stream(ev[1], ev[3])
                if part is not None and ev[2] == sid:
                    seen = part[3] if ev[1] == SCREEN else seen + part[3]
                return ev[1], ev[3]

        async def next_event():
            """The next RECEIVED or SAVED (kind, plain)."""
            while True:
                kind, plain = await next_frame()
                if kind in (RECEIVED, SAVED):
                    return kind, plain

        async def until_seen(want):
            while want not in seen:
                await next_frame()

        for n, step in enumerate(steps, 1):
            op, _, rest = step.partition(":")
            if op == "type":
                text, awaited = (bytes.fromhex(x) for x in rest.split(":"))
                seen = b""
                await link.send(INPUT, sid, text)
                await until_seen(awaited)
                continue
            name_hex, path, how = rest.split(":")
            data = open(path, "rb").read()
            digest = hashlib.sha256(data).digest()
            if how == "bad":
                digest = bytes([digest[0] ^ 1]) + digest[1:]
            if how == "more":
                data += bytes(100)
                size = len(data) - 100
            else:
                size = len(data)
            stop_at = len(data) // 2 if how in ("cancel", "drop") else len(data)
            await link.send(FILE, sid, struct.pack(">IQ", n, size) + digest + bytes.fromhex(name_hex))
            sent, limit, answer = 0, None, None
            while answer is None:
                while limit is not None and sent < stop_at and sent + min(CHUNK_MAX, stop_at - sent) <= limit:
                    piece = data[sent:sent + min(CHUNK_MAX, stop_at - sent)]
                    await link.send(CHUNK, sid, struct.pack(">IQ", n, sent) + piece)
                    sent += len(piece)
                    if sent == stop_at and how != "drop":
                        await link.send(CANCEL if how == "cancel" else SENT, sid, struct.pack(">I", n))
                kind, plain = await next_event()
                (transfer,) = struct.unpack(">I", plain[:4])
                if transfer != n:
                    raise SystemExit("an answer for transfer %d during %d" % (transfer, n))
                if kind == RECEIVED:
                    received, window = struct.unpack(">QI", plain[4:16])
                    limit = received + window
                    if how == "drop" and received == stop_at:
                        # Half of it is on the workstation: the connection goes once told to.
                        print("holding", flush=True)
                        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
                        print("dropped", flush=True)
                        return
                else:
                    answer = json.loads(plain[4:])
            if "path" in answer:
                await until_seen(answer["path"].encode())
                await link.send(INPUT, sid, b"\x15")  # the typed path leaves the shell's line
            print("saved " + json.dumps(answer, sort_keys=True), flush=True)


def pair_body(phone, daemon, name, secret):
    claim = phone.public_key().public_bytes(*RAW) + daemon + bytes([len(name)]) + name
    proof = hmac.new(secret, b"vorn-relay-v2 pair" + claim, hashlib.sha256).digest()
    body = bytes([0x16]) + claim + proof
    return body + phone.sign(b"vorn-relay-v2 pair" + body)


async def pair(phone, link, url, name, wrong):
    import websockets

    secret_text, fingerprint = link.split("#pair=", 1)[1].split(".")
    secret = base64.urlsafe_b64decode(secret_text + "=" * (-len(secret_text) % 4))
    if len(secret) != 32 or len(fingerprint) != 64:
        raise SystemExit("not a pairing link")
    if wrong:
        secret = bytes([secret[0] ^ 1]) + secret[1:]
    sep = "&" if "?" in url else "?"
    async with websockets.connect(url + sep + "v=2", max_size=1 << 21, compression=None) as ws:
        agent = daemon = None
        while daemon is None:
            msg = await ws.recv()
            if isinstance(msg, str) or len(msg) < 8 + 34:
                continue
            claimed = msg[8 + 2:8 + 34]
            if hashlib.sha256(claimed).hexdigest() == fingerprint and read_announce(msg[8:], claimed) is not None:
                agent, daemon = msg[:8], claimed
        body = pair_body(phone, daemon, name.encode(), secret)
        await ws.send(agent + body)
        if wrong:
            await ws.send(agent + hello(phone, daemon, X25519PrivateKey.generate(), os.urandom(16)))
        while True:
            msg = await ws.recv()
            if isinstance(msg, str) or msg[:8] != agent:
                continue
            answer = msg[8:]
            if answer[0] == 0x17 and len(answer) == 65:
                if not verify(daemon, answer[1:], b"vorn-relay-v2 paired" + hashlib.sha256(body).digest()):
                    raise SystemExit("PAIRED not signed by the daemon")
                print("paired " + daemon.hex(), flush=True)
                return
            if answer[0] == 0x13 and wrong:
                print("refused %d" % answer[1], flush=True)
                return


def main():
    cmd = sys.argv[1]
    if cmd == "push":
        phone = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
        tab = sys.argv[6] if len(sys.argv) > 6 else ""
        asyncio.run(asyncio.wait_for(push(phone, bytes.fromhex(sys.argv[3]), sys.argv[4], sys.argv[5], tab),
                                     300 if tab else 30))
        return
    if cmd == "pair":
        phone = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
        wrong = len(sys.argv) > 6 and sys.argv[6] == "wrong"
        asyncio.run(asyncio.wait_for(pair(phone, sys.argv[3], sys.argv[4], sys.argv[5], wrong), 60))
        return
    if cmd == "view":
        phone = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
        asyncio.run(asyncio.wait_for(view(phone, bytes.fromhex(sys.argv[3]), *sys.argv[4:7]), 90))
        return
    if cmd == "tabs":
        phone = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
        asyncio.run(asyncio.wait_for(tabs(phone, bytes.fromhex(sys.argv[3]), sys.argv[4], sys.argv[5:]), 30))
        return
    if cmd == "typed":
        phone = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
        asyncio.run(asyncio.wait_for(typed(phone, bytes.fromhex(sys.argv[3]), sys.argv[4], sys.argv[5]), 60))
    if cmd == "files":
        phone = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
        asyncio.run(asyncio.wait_for(files(phone, bytes.fromhex(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6:]), 90))
        return
    if cmd == "drive":
        phone = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
        asyncio.run(asyncio.wait_for(drive(phone, bytes.fromhex(sys.argv[3]), *sys.argv[4:8]), 30))
        return
    phone = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    daemon = bytes.fromhex(sys.argv[3])
    eph = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[4]))
    h = hello(phone, daemon, eph, bytes.fromhex(sys.argv[5]))
    if cmd == "hello":
        print(phone.public_key().public_bytes(*RAW).hex())
        print(h.hex())
        return
    announce = read_announce(bytes.fromhex(sys.argv[6]), daemon)
    print("announce " + announce if announce is not None else "announce refused")
    answer = bytes.fromhex(sys.argv[7])
    if len(answer) == 66 and answer[0] == 0x13:
        ok = verify(daemon, answer[2:], b"vorn-relay-v2 refuse" + hashlib.sha256(h).digest() + answer[1:2])
        print("refuse %d" % answer[1] if ok else "answer refused")
        return
    if len(answer) != 97 or answer[0] != 0x12:
        print("answer refused")
        return
    agent_eph = answer[1:33]
    th = hashlib.sha256(b"vorn-relay-v2" + h + agent_eph).digest()
    if not verify(daemon, answer[33:], b"vorn-relay-v2 accept" + th):
        print("answer refused")
        return
    shared = eph.exchange(X25519PublicKey.from_public_bytes(agent_eph))
    okm = HKDF(algorithm=hashes.SHA256(), length=64, salt=th, info=b"vorn-relay-v2 keys").derive(shared)
    send, recv = Direction(okm[:32]), Direction(okm[32:])
    print("accept")
    for frame in hexlist(sys.argv[8]):
        got = recv.open(frame, PHONE)
        if isinstance(got, int):
            print("end %d" % got)
            break
        print("out %d %s %s" % (got[0], got[1].hex(), got[2].hex()))
    for item in [x for x in sys.argv[9].split(",") if x]:
        kind, sid, plain = item.split(":")
        print("in " + send.seal(int(kind), bytes.fromhex(sid), bytes.fromhex(plain)).hex())


if __name__ == "__main__":
    main()
