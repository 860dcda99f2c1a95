#!/usr/bin/python3
"""Where a keystroke's echo spends its time, hop by hop, from a system-wide perf trace.

    perf record -a -o hops.data \
        -e sched:sched_switch,sched:sched_wakeup,raw_syscalls:sys_enter,raw_syscalls:sys_exit -- sleep 4
    bench/echo_hops.py hops.data <multiplexer comm> [<driver comm>]

Record while `vorn_bench --only echo --systems floor,vorn` is typing, then run this once with "vorn"
and once with "vorn_floor" (the driver's comm is "vorn_bench"). For each keystroke (the driver's
one-byte write) it follows the chain: driver -> client -> server -> the shell's `cat` -> server ->
client -> driver, taking a process's wake-up as the return of a blocking call (poll, epoll_wait,
read, recv) and its hand-on as the start of a write or send. It prints the median of each hop in
microseconds. Tracing slows every system call, so compare systems within one recording only.

    perf record -a -o sched.data -e sched:sched_switch,sched:sched_waking,sched:sched_wakeup -- sleep 6
    bench/echo_hops.py --runs sched.data vorn vorn_floor cat

With --runs it reads a recording of scheduler events alone (system-call events keep perf busy on one
CPU and push everything else onto the other, which hides this) and prints, for each thread of the
named commands, how long it ran per wake-up: after the scheduler moved it to another CPU, and on the
CPU it last ran on. A thread is named by command and id; tell a daemon from a client with `ps -eL`.
"""
import re
import statistics
import subprocess
import sys

BLOCKING = {0, 7, 23, 45, 47, 232, 270, 271, 281}  # read poll select recvfrom recvmsg epoll_wait pselect6 ppoll epoll_pwait
SENDING = {1, 20, 44, 46}  # write writev sendto sendmsg
HOPS = ["driver>client", "client in", "socket>server", "server in", "pty>cat", "cat", "pty>server",
        "server out", "socket>client", "client out", "pty>driver"]
# Where each hop ends: whose event and what kind. A multiplexer role is bound to a thread at its first
# event, which must come from another thread than the role named third (the floor's client is one
# thread both ways, vorn's client two).
CHAIN = [("client_in", "wake", None), ("client_in", "send", None), ("server", "wake", "client_in"),
         ("server", "send", None), ("cat", "wake", None), ("cat", "send", None), ("server", "wake", None),
         ("server", "send", None), ("client_out", "wake", "server"), ("client_out", "send", None),
         ("driver", "wake", None)]


def events(data, mux, driver):
    out = subprocess.run(["perf", "script", "-i", data, "--comms", f"{driver},cat,{mux}",
                          "-F", "comm,tid,time,event,trace"], capture_output=True, text=True, check=True).stdout
    line_re = re.compile(r"^\s*(\S+)\s+(\d+)\s+([\d.]+):\s+(\S+):\s+(.*)$")
    ev = []
    for line in out.splitlines():
        m = line_re.match(line)
        if not m:
            continue
        comm, tid, t, name, rest = m.group(1), int(m.group(2)), float(m.group(3)), m.group(4), m.group(5)
        fields = rest.split()
        if name == "raw_syscalls:sys_exit":
            nr, ret = int(fields[1]), rest.split("=")[-1].strip()
            if nr in BLOCKING and not ret.startswith("-"):
                ev.append((t, comm, tid, "wake", nr, 0))
        elif name == "raw_syscalls:sys_enter":
            nr = int(fields[1])
            args = rest.split(None, 2)[2].strip("()").split(", ")
            if nr in SENDING:
                ev.append((t, comm, tid, "send", nr, int(args[2], 16) if nr == 1 else -1))
    ev.sort()
    return ev


def runs(data, comms):
    """Median time each thread of comms ran per switch-in, split by whether its CPU changed."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "cpu,time,trace"],
                         capture_output=True, text=True, check=True).stdout
    line_re = re.compile(r"^\s*\[(\d+)\]\s+([\d.]+):\s+prev_comm=(.+?) prev_pid=(\d+) .*"
                         r"next_comm=(.+?) next_pid=(\d+)")
    since, last_cpu = {}, {}
    spans = {}  # (comm, tid) -> ([moved], [stayed]) in us
    for line in out.splitlines():
        m = line_re.match(line)
        if not m:
            continue
        cpu, t, prev, prev_tid, nxt, next_tid = int(m[1]), float(m[2]), m[3], int(m[4]), m[5], int(m[6])
        if prev_tid in since:
            t0, moved = since.pop(prev_tid)
            if prev in comms:
                spans.setdefault((prev, prev_tid), ([], []))[0 if moved else 1].append((t - t0) * 1e6)
        if nxt in comms:
            since[next_tid] = (t, last_cpu.get(next_tid, cpu) != cpu)
            last_cpu[next_tid] = cpu

    def med(v):
        return f"{statistics.median(v):7.1f} ({len(v)})" if v else "      -"
    print("thread                      ran after a move (n)   on its last CPU (n)   us, median")
    for (comm, tid), (moved, stayed) in sorted(spans.items()):
        if len(moved) + len(stayed) >= 20:
            print(f"{comm[:16]:<16} {tid:>8}   {med(moved):>18}   {med(stayed):>18}")


def main():
    if len(sys.argv) < 3 or (sys.argv[1] == "--runs" and len(sys.argv) < 4):
        sys.exit(__doc__)
    if sys.argv[1] == "--runs":
        return runs(sys.argv[2], set(sys.argv[3:]))
    data, mux = sys.argv[1], sys.argv[2]
    driver = sys.argv[3] if len(sys.argv) > 3 else "vorn_bench"
    ev = events(data, mux, driver)

    def find(i, pred):
        while i < len(ev):
            if pred(ev[i]):
                return i
            i += 1
        return None

    def keystroke(e):
        return e[1] == driver and e[3] == "send" and e[4] == 1 and e[5] == 1

    def follow(i):
        """The indexes of the chain's events from keystroke i, or None where the recording ends first."""
        tids, chain = {}, [i]
        for role, kind, unlike in CHAIN:
            def fits(e):
                if e[3] != kind:
                    return False
                if role in ("driver", "cat"):
                    return e[1] == (driver if role == "driver" else "cat")
                if role in tids:
                    return e[2] == tids[role]
                return e[1] == mux and e[2] != tids.get(unlike)
            k = find(chain[-1], fits)
            if k is None:
                return None
            tids.setdefault(role, ev[k][2])
            chain.append(k)
        return chain

    hops = {h: [] for h in HOPS}
    totals = []
    i = find(0, keystroke)
    while i is not None:
        j = follow(i)
        if j is None:
            break
        nxt = find(i + 1, keystroke)
        # A chain that runs past the next keystroke belongs to another system's round: skip it.
        if nxt is None or ev[nxt][0] > ev[j[-1]][0]:
            ts = [ev[k][0] for k in j]
            for h, a, b in zip(HOPS, ts, ts[1:]):
                hops[h].append((b - a) * 1e6)
            totals.append((ts[-1] - ts[0]) * 1e6)
        i = nxt
    if not totals:
        sys.exit(f"no complete echo of {mux} found in {data}")
    print(f"{mux}: {len(totals)} keystrokes, median hops (us):")
    print("  ".join(f"{h} {statistics.median(v):.0f}" for h, v in hops.items()) +
          f"  total {statistics.median(totals):.0f}")


if __name__ == "__main__":
    main()
