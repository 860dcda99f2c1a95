#!/usr/bin/python3
"""A local terminal at the workstation: `vorn attach <tab>` on a PTY of its own, as a user's terminal.

  local_term.py <vorn> <tab> <cols> <rows>

Prints "ready" once attached, then "title <text>" for each window title the attach sets. Reads
commands, one a line, from standard input:
  type <hex>           the bytes, typed at the terminal
  size <cols> <rows>   the terminal resized (the attach hears SIGWINCH)
The end of standard input detaches (Ctrl+C) and exits. Everything the terminal shows is read, so the
daemon never waits on it.
"""
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios


def winsize(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def main():
    vorn, tab, cols, rows = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    master, slave = pty.openpty()
    winsize(slave, cols, rows)

    def controlling():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([vorn, "attach", tab], stdin=slave, stdout=slave, stderr=slave,
                            preexec_fn=controlling, close_fds=True)
    os.close(slave)
    seen, ready, titles, pending = b"", False, 0, b""
    stdin_open = True
    while True:
        fds = [master] + ([sys.stdin.fileno()] if stdin_open else [])
        r, _, _ = select.select(fds, [], [], 30)
        if master in r:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            seen += data
            if not ready and b"attached to" in seen:
                ready = True
                print("ready", flush=True)
            found = re.findall(rb"\x1b\]0;([^\x07]*)\x07", seen)
            for t in found[titles:]:
                print("title " + t.decode("utf-8", "replace"), flush=True)
            titles = len(found)
            seen = seen[-4096:]
            titles = len(re.findall(rb"\x1b\]0;([^\x07]*)\x07", seen))
        if stdin_open and sys.stdin.fileno() in r:
            chunk = os.read(sys.stdin.fileno(), 65536)
            if not chunk:
                stdin_open = False
                os.write(master, b"\x03")  # detach
                continue
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.decode().split()
                if words and words[0] == "type":
                    os.write(master, bytes.fromhex(words[1]))
                elif words and words[0] == "size":
                    winsize(master, int(words[1]), int(words[2]))
    proc.wait(timeout=10)


main()
