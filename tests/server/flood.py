#!/usr/bin/python3
"""Relay peers that push the relay's bounds.

  flood.py send <ws url> <count> <size> [<last size>]
      sends count binary messages of size zero bytes, then one of last size when given, prints "sent",
      and prints "closed <code> <reason>" when the connection ends
  flood.py pieces <ws url> <size>...
      sends one binary message in frames of these sizes (the first four bytes after the first are 7, as
      tap.py's sequence number), prints "sent", and "closed <code> <reason>" when the connection ends
  flood.py stall <ws url>
      joins with a small receive buffer and reads nothing until a line arrives on its standard input;
      then reads everything and prints "closed <code> <reason>" at the end
"""
import asyncio
import socket
import sys
import urllib.parse

import websockets


async def closed(ws):
    try:
        async for _ in ws:
            pass
    except websockets.ConnectionClosed:
        pass
    print("closed", ws.close_code, ws.close_reason, flush=True)


async def send(url, count, size, last):
    async with websockets.connect(url, max_size=1 << 21, compression=None, ping_interval=None) as ws:
        print("open", flush=True)
        body = bytes(size)
        try:
            for _ in range(count):
                await ws.send(body)
            if last is not None:
                await ws.send(bytes(last))
            print("sent", flush=True)
        except websockets.ConnectionClosed:
            pass
        await closed(ws)


async def pieces(url, sizes):
    async with websockets.connect(url, max_size=1 << 21, compression=None, ping_interval=None) as ws:
        print("open", flush=True)
        body = b"\x01" + (7).to_bytes(4, "big") + bytes(max(0, sum(sizes) - 5))
        frames, at = [], 0
        for n in sizes:
            frames.append(body[at:at + n])
            at += n
        try:
            await ws.send(frames)
            print("sent", flush=True)
        except websockets.ConnectionClosed:
            pass
        await closed(ws)


async def stall(url):
    u = urllib.parse.urlsplit(url)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((u.hostname, u.port))
    async with websockets.connect(url, sock=sock, max_size=1 << 21, max_queue=1, read_limit=1 << 12,
                                  compression=None, ping_interval=None) as ws:
        ws.transport.pause_reading()
        print("open", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        ws.transport.resume_reading()
        await closed(ws)


if __name__ == "__main__":
    mode, url = sys.argv[1], sys.argv[2]
    if mode == "pieces":
        asyncio.run(pieces(url, [int(n) for n in sys.argv[3:]]))
    elif mode == "send":
        last = int(sys.argv[5]) if len(sys.argv) > 5 else None
        asyncio.run(send(url, int(sys.argv[3]), int(sys.argv[4]), last))
    else:
        asyncio.run(stall(url))
