#!/usr/bin/env python3
"""Measures how a real i2pd SAM bridge takes consecutive DATAGRAM SENDs.

Run it as root; it starts i2pd (tests/support/data/i2pd-offline.conf) only
inside a network namespace of its own that holds nothing but loopback, and
removes the namespace afterwards:

    tests/net/i2pd_datagram_pacing.py [--load N] [--case NAME ...]

For every case it opens a fresh sending session and a receiving session
(SESSION CREATE answers after about 20 s offline, so all sessions are
created at once), writes the case's datagrams to the receiver's
destination, then asks the sender's connection NAMING LOOKUP NAME=ME. A
case passes when that lookup is answered (the connection still reads) and
every datagram arrived at the receiver. --load N runs N busy processes
beside it (CPU load).
"""

import argparse
import base64
import fcntl
import multiprocessing
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SIOCOUTQ = 0x5411  # TIOCOUTQ: bytes not yet acknowledged by the peer
HERE = os.path.dirname(os.path.abspath(__file__))
CONF = os.path.join(HERE, "..", "support", "data", "i2pd-offline.conf")


class Sam:
    def __init__(self, port=7656):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def line(self, timeout):
        self.s.settimeout(timeout)
        while b"\n" not in self.buf:
            try:
                chunk = self.s.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("latin-1")

    def payload(self, size, timeout):
        self.s.settimeout(timeout)
        while len(self.buf) < size:
            chunk = self.s.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        data, self.buf = self.buf[:size], self.buf[size:]
        return data

    def send(self, data):
        self.s.sendall(data)

    def outq(self):
        return struct.unpack("i", fcntl.ioctl(self.s.fileno(), SIOCOUTQ, b"\0\0\0\0"))[0]

    def wait_drained(self, limit=5.0):
        deadline = time.monotonic() + limit
        while self.outq() > 0 and time.monotonic() < deadline:
            time.sleep(0.0002)


def open_session(name):
    sam = Sam()
    sam.send(b"HELLO VERSION MIN=3.0 MAX=3.0\n")
    assert sam.line(10).startswith("HELLO REPLY RESULT=OK"), "hello"
    sam.send(b"DEST GENERATE\n")
    reply = sam.line(10)
    priv = [w for w in reply.split() if w.startswith("PRIV=")][0][5:]
    sam.send(("SESSION CREATE STYLE=DATAGRAM DESTINATION=%s ID=%s inbound.length=0 outbound.length=0\n"
              % (priv, name)).encode())
    return sam


def finish_session(sam):
    reply = sam.line(120)
    assert reply and "RESULT=OK" in reply, reply
    sam.send(b"NAMING LOOKUP NAME=ME\n")
    reply = sam.line(10)
    return [w for w in reply.split() if w.startswith("VALUE=")][0][6:]


def item(dest, payload):
    return ("DATAGRAM SEND DESTINATION=%s SIZE=%d\n" % (dest, len(payload))).encode() + payload


def payload_of(index, size):
    head = struct.pack(">I", index)
    return (head * (size // 4 + 1))[:size]


# Each case: (name, count, size, how). how: "one-write" (everything in one
# write), "split" (line and payload in two writes), "gap:MS" (one write per
# datagram, MS apart), "drain:MS" (one write per datagram, the next once the
# kernel's send queue is empty, then MS), "lookup-after" (a datagram and a
# NAMING LOOKUP in one write), "lookup-drain:MS" (the lookup after the drain rule).
CASES = [
    ("two-in-one-write", 2, 100, "one-write"),
    ("line-then-payload", 1, 100, "split"),
    ("datagram-and-lookup-one-write", 1, 100, "lookup-after"),
    ("back-to-back-20", 20, 100, "gap:0"),
    ("gap-2ms-50x1k", 50, 1024, "gap:2"),
    ("gap-10ms-50x1k", 50, 1024, "gap:10"),
    ("drain-0ms-50x1k", 50, 1024, "drain:0"),
    ("drain-1ms-50x1k", 50, 1024, "drain:1"),
    ("drain-2ms-50x1k", 50, 1024, "drain:2"),
    ("drain-5ms-50x1k", 50, 1024, "drain:5"),
    ("drain-2ms-20x7639", 20, 7639, "drain:2"),
    ("drain-5ms-20x7639", 20, 7639, "drain:5"),
    ("drain-10ms-50x1k", 50, 1024, "drain:10"),
    ("drain-20ms-50x1k", 50, 1024, "drain:20"),
    ("drain-50ms-50x1k", 50, 1024, "drain:50"),
    ("gap-20ms-50x1k", 50, 1024, "gap:20"),
    ("drain-20ms-20x7639", 20, 7639, "drain:20"),
    ("drain-5ms-then-lookup", 5, 1024, "lookup-drain:5"),
    ("drain-20ms-then-lookup", 5, 1024, "lookup-drain:20"),
    ("drain-0ms-then-lookup", 5, 1024, "lookup-drain:0"),
]


def run_case(sam, dest, count, size, how):
    items = [item(dest, payload_of(i, size)) for i in range(count)]
    lookup = b"NAMING LOOKUP NAME=ME\n"
    if how == "one-write":
        sam.send(b"".join(items))
    elif how == "split":
        for it in items:
            cut = it.index(b"\n") + 1
            sam.send(it[:cut])
            time.sleep(0.05)
            sam.send(it[cut:])
    elif how == "lookup-after":
        sam.send(items[0] + lookup)
        return
    elif how.startswith("gap:"):
        gap = float(how[4:]) / 1000
        for it in items:
            sam.send(it)
            if gap:
                time.sleep(gap)
    elif how.startswith("drain:") or how.startswith("lookup-drain:"):
        gap = float(how.split(":")[1]) / 1000
        for it in items:
            sam.send(it)
            sam.wait_drained()
            if gap:
                time.sleep(gap)
    else:
        raise ValueError(how)
    sam.wait_drained()
    time.sleep(0.2)
    sam.send(lookup)


def burn():
    while True:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--load", type=int, default=0)
    parser.add_argument("--case", action="append")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--conf", default=CONF, help="i2pd configuration (default: the offline one)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.inside:
        return outside(args)

    cases = [c for c in CASES if not args.case or c[0] in args.case] * args.repeat
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 7656), timeout=1).close()
            break
        except OSError:
            time.sleep(0.2)
    burners = [multiprocessing.Process(target=burn, daemon=True) for _ in range(args.load)]
    for b in burners:
        b.start()
    pairs = []
    for n, case in enumerate(cases):
        tag = "%d_%d" % (os.getpid(), n)
        pairs.append((case, open_session("snd" + tag), open_session("rcv" + tag)))
    failures = 0
    for case, snd, rcv in pairs:
        finish_session(snd)
        dest = finish_session(rcv)
        name, count, size, how = case
        run_case(snd, dest, count, size, how)
        reply = snd.line(10)
        alive = reply is not None and reply.startswith("NAMING REPLY RESULT=OK")
        got = set()
        end = time.monotonic() + 5
        while time.monotonic() < end and len(got) < count:
            line = rcv.line(max(0.05, end - time.monotonic()))
            if line is None:
                break
            if line.startswith("DATAGRAM RECEIVED"):
                sz = int([w for w in line.split() if w.startswith("SIZE=")][0][5:])
                data = rcv.payload(sz, 5)
                got.add(struct.unpack(">I", data[:4])[0])
        ok = alive and (how in ("lookup-after",) or len(got) == count)
        failures += not ok
        print("%-32s %-16s count=%-3d size=%-5d lookup=%-5s arrived=%d/%d %s"
              % (name, how, count, size, alive, len(got), count, "ok" if ok else "BROKEN"), flush=True)
    for b in burners:
        b.terminate()
    return 0


def outside(args):
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 2
    ns = "tolvo-pace-%d" % os.getpid()
    tmp = tempfile.mkdtemp()
    subprocess.check_call(["ip", "netns", "add", ns])
    router = None
    try:
        subprocess.check_call(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"])
        open(os.path.join(tmp, "tunnels.conf"), "w").close()
        router = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/sbin/i2pd", "--datadir=" + tmp,
                                   "--conf=" + os.path.abspath(args.conf), "--tunconf=" + os.path.join(tmp, "tunnels.conf"),
                                   "--log=file", "--logfile=" + os.path.join(tmp, "log"), "--loglevel=warn"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        inner = ["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inside",
                 "--load", str(args.load), "--repeat", str(args.repeat)]
        for c in args.case or []:
            inner += ["--case", c]
        return subprocess.call(inner)
    finally:
        if router is not None:
            router.send_signal(signal.SIGKILL)
            router.wait()
        subprocess.call(["ip", "netns", "del", ns])
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
