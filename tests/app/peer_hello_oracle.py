#!/usr/bin/env python3
"""A peer written from the byte layouts alone, to check a running node's
hello exchange from the outside.

usage: peer_hello_oracle.py SAM_PORT NODE_DESTINATION NODE_NICK NODE_USER_HASH

Over the SAM bridge on 127.0.0.1:SAM_PORT it opens a stream session of its
own, then streams to the node: a hello that must be answered with a hello
answer carrying the node's user hash, nick and version tags; a first packet
that is not a hello, and a hello with a wrong hash length, each of which the
node must close. Exits 0 when all holds, else prints what failed and exits 1.
"""

import socket
import struct
import sys

TIMEOUT = 30.0


class Sam:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        reply = self.request("HELLO VERSION MIN=3.0 MAX=3.0")
        if not reply.startswith("HELLO REPLY RESULT=OK"):
            raise AssertionError("bridge hello: " + reply)

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("bridge closed")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        return text.decode("ascii")

    def request(self, text):
        self.sock.sendall(text.encode("ascii") + b"\n")
        return self.line()

    def read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("stream closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def closes(self):
        """True when the far end closes the stream (whatever it sent)."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
        except socket.timeout:
            return False


def tag(kind, ident, value):
    head = struct.pack("<BBI", kind | 0x80, ident, 1)
    if kind == 0x02:
        return head + struct.pack("<H", len(value)) + value
    if kind == 0x03:
        return head + struct.pack("<I", value)
    raise ValueError(kind)


def frame(protocol, opcode, payload):
    return struct.pack("<BIB", protocol, len(payload) + 1, opcode) + payload


def hello(user_hash, name, hash_length=16):
    tags = [
        tag(0x02, 0x10, name),
        tag(0x03, 0x11, 60),
        tag(0x03, 0x15, 0x07040D00),
        tag(0x03, 0x14, 0x34103212),
        tag(0x02, 0x20, b"oracle mod"),
    ]
    body = user_hash + struct.pack("<I", len(tags)) + b"".join(tags)
    return frame(0x02, 0x29, bytes([hash_length]) + body)


def read_frame(stream):
    protocol, length, opcode = struct.unpack("<BIB", stream.read(6))
    return protocol, opcode, stream.read(length - 1)


def read_tag(data, at):
    kind, ident = data[at] & 0x7F, data[at + 1]
    at += 6
    if kind == 0x02:
        (size,) = struct.unpack_from("<H", data, at)
        return ident, data[at + 2:at + 2 + size].decode("utf-8"), at + 2 + size
    if 0x11 <= kind <= 0x20:
        size = kind - 0x10
        return ident, data[at:at + size].decode("utf-8"), at + size
    sizes = {0x03: "<I", 0x08: "<H", 0x09: "<B", 0x29: "<Q"}
    if kind in sizes:
        (value,) = struct.unpack_from(sizes[kind], data, at)
        return ident, value, at + struct.calcsize(sizes[kind])
    if kind == 0x27:
        return ident, data[at:at + 387], at + 387
    raise AssertionError("unexpected tag type %#x" % kind)


def check_answer(payload, node_hash, node_nick):
    if payload[:16] != node_hash:
        raise AssertionError("hello answer carries hash %s" % payload[:16].hex())
    (count,) = struct.unpack_from("<I", payload, 16)
    at = 20
    tags = {}
    for _ in range(count):
        ident, value, at = read_tag(payload, at)
        tags[ident] = value
    expected = {0x10: node_nick, 0x11: 60, 0x15: 0x07040D00, 0x13: 3, 0x20: "Tolvo SVN "}
    for ident, value in expected.items():
        if tags.get(ident) != value:
            raise AssertionError("tag %#x is %r, not %r" % (ident, tags.get(ident), value))
    if count != 8 or at != len(payload):
        raise AssertionError("hello answer of %d tags and %d spare bytes" % (count, len(payload) - at))
    # Secure identification (bits 16-19), hidden shares (bit 2) and the
    # obfuscation bits (7-9) follow the node's settings.
    if (tags[0x14] & ~0x000F0004) != (0x34103212 & ~0x000F0004) or (tags[0x17] & ~0x380) != 0xC38:
        raise AssertionError("option words %#x %#x" % (tags[0x14], tags[0x17]))
    if len(tags.get(0x19, b"")) != 387:
        raise AssertionError("no datagram destination")


def stream_to(port, node):
    stream = Sam(port)
    reply = stream.request("STREAM CONNECT ID=oracle DESTINATION=" + node)
    if "RESULT=OK" not in reply:
        raise AssertionError("stream connect: " + reply)
    return stream


def main():
    port, node, nick, node_hash = int(sys.argv[1]), sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
    session = Sam(port)
    reply = session.request("SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=oracle")
    if "RESULT=OK" not in reply:
        raise AssertionError("session: " + reply)

    own_hash = bytes([0x42] * 5 + [14] + [0x42] * 8 + [111] + [0x42])
    stream = stream_to(port, node)
    stream.sock.sendall(hello(own_hash, b"oracle"))
    for _ in range(8):
        protocol, opcode, payload = read_frame(stream)
        if opcode == 0x30:
            if protocol != 0x02:
                raise AssertionError("hello answer of protocol %#x" % protocol)
            check_answer(payload, node_hash, nick)
            break
    else:
        raise AssertionError("no hello answer")

    for what, data in (("a packet before the hello", frame(0x02, 0x2E, b"")),
                       ("a hash length of 15", hello(own_hash, b"x", 15))):
        hostile = stream_to(port, node)
        hostile.sock.sendall(data)
        if not hostile.closes():
            raise AssertionError("the node kept a stream after " + what)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, EOFError, OSError) as error:
        print("peer_hello_oracle:", error)
        sys.exit(1)
