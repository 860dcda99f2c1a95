#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 that catches the sign-in mail: smtp_sink.py <port>.

Prints "ready" once listening, then one JSON line per message: {"to": [...], "body": "..."}, the body
being the text part without the headers.
"""
import json
import sys
from email import message_from_bytes, policy

from aiosmtpd.controller import Controller


class Catch:
    async def handle_DATA(self, server, session, envelope):
        msg = message_from_bytes(envelope.original_content or envelope.content, policy=policy.default)
        part = msg.get_body(preferencelist=("plain", "html"))
        body = part.get_content() if part is not None else ""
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
