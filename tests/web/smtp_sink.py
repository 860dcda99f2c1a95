#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 that catches the sign-in mail: smtp_sink.py <port>.

Prints "ready" once listening, then one JSON line per message: {"to": [...], "body": "..."}.
"""
import asyncio
import json
import sys

from aiosmtpd.controller import Controller


class Catch:
    async def handle_DATA(self, server, session, envelope):
        body = envelope.content.decode("utf-8", "replace")
        print(json.dumps({"to": envelope.rcpt_tos, "body": body}), flush=True)
        return "250 OK"


def main():
    controller = Controller(Catch(), hostname="127.0.0.1", port=int(sys.argv[1]))
    controller.start()
    print("ready", flush=True)
    try:
        sys.stdin.read()  # runs until the test closes our input
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
