#!/usr/bin/python3
"""A bare relay peer: tap.py <ws url> [<count>]

Prints "open", then "text <n>" or "binary <n> <seq>" for each message of n bytes (seq: the big-endian
number in bytes 1-4, or -1), and "closed <code> <reason>" at the end. It answers pings and never holds
a key, so it sees only what the relay itself passes to every peer of its role. Given a count, it first
sends that many binary messages numbered from 0, of sizes from 37 bytes (the shortest frame the relay passes) to about 1 MiB.
"""
import asyncio
import sys

import websockets


async def tap(url, count):
    try:
        async with websockets.connect(url, max_size=1 << 21, compression=None) as ws:
            print("open", flush=True)
            for i in range(count):
                size = 37 + (i * 104729) % (1 << 20)
                await ws.send(b"\x01" + i.to_bytes(4, "big") + bytes(size - 5))
            async for msg in ws:
                if isinstance(msg, str):
                    print("text", len(msg), flush=True)
                else:
                    seq = int.from_bytes(msg[1:5], "big") if len(msg) >= 5 else -1
                    print("binary", len(msg), seq, flush=True)
    except websockets.ConnectionClosed:
        pass
    except Exception as e:  # a refused upgrade
        print("refused", e, flush=True)
        return
    print("closed", ws.close_code, ws.close_reason, flush=True)


if __name__ == "__main__":
    asyncio.run(tap(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 0))
