#!/usr/bin/python3
"""A bare relay peer that only listens: tap.py <ws url>

Prints "open", then "text <n>" or "binary <n>" for each message of n bytes, and "closed <code> <reason>"
at the end. It answers pings, sends nothing, and never holds a key, so it sees only what the relay
itself passes to every peer of its role.
"""
import asyncio
import sys

import websockets


async def tap(url):
    try:
        async with websockets.connect(url, max_size=1 << 21, compression=None) as ws:
            print("open", flush=True)
            async for msg in ws:
                kind = "text" if isinstance(msg, str) else "binary"
                print(kind, len(msg), flush=True)
    except websockets.ConnectionClosed:
        pass
    except Exception as e:  # a refused upgrade
        print("refused", e, flush=True)
        return
    print("closed", ws.close_code, ws.close_reason, flush=True)


if __name__ == "__main__":
    asyncio.run(tap(sys.argv[1]))
