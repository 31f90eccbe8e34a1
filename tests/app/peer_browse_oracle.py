#!/usr/bin/env python3
"""A peer written from the byte layouts alone that browses a running node's
shared directories, to check the node's answers from the outside.

usage: peer_browse_oracle.py SAM_PORT NODE_DESTINATION

Over the SAM bridge on 127.0.0.1:SAM_PORT it opens a stream session of its
own, streams to the node, says hello, asks for the shared directory names
and then for the files of each directory. It prints one line per directory
in the order of the answer, "dir NAME", and one line per file,
"file DIRECTORY<TAB>NAME<TAB>SIZE<TAB>ED2K HASH" (upper-case hex), and exits
0; a malformed or missing answer prints what failed and exits 1.
"""

import struct
import sys

from peer_hello_oracle import Sam, frame, hello, read_frame, read_tag, stream_to

OP_ASKSHAREDDIRS = 0x3F
OP_ASKSHAREDFILESDIR = 0x40
OP_ASKSHAREDDIRSANS = 0x41
OP_ASKSHAREDFILESDIRANS = 0x42
OP_ASKSHAREDDENIEDANS = 0x43
TAG_FILENAME = 0x23
TAG_FILESIZE = 0x24


def string(text):
    data = text.encode("utf-8")
    return struct.pack("<H", len(data)) + data


def take_string(data, at):
    (size,) = struct.unpack_from("<H", data, at)
    if at + 2 + size > len(data):
        raise AssertionError("string of %d bytes runs past the packet" % size)
    return data[at + 2:at + 2 + size].decode("utf-8"), at + 2 + size


def answer(stream, opcode):
    """The next frame of protocol 2 with the opcode (other frames skipped)."""
    for _ in range(16):
        protocol, got, payload = read_frame(stream)
        if protocol == 0x02 and got == OP_ASKSHAREDDENIEDANS:
            raise AssertionError("the node denied the request")
        if protocol == 0x02 and got == opcode:
            return payload
    raise AssertionError("no answer %#x" % opcode)


def directories(payload):
    (count,) = struct.unpack_from("<I", payload, 0)
    at = 4
    names = []
    for _ in range(count):
        name, at = take_string(payload, at)
        names.append(name)
    if at != len(payload):
        raise AssertionError("%d spare bytes after the directory names" % (len(payload) - at))
    return names


def files(payload, asked):
    name, at = take_string(payload, 0)
    if name != asked:
        raise AssertionError("asked for %r, answered for %r" % (asked, name))
    (count,) = struct.unpack_from("<I", payload, at)
    at += 4
    found = []
    for _ in range(count):
        # Hash, the offering node's destination, a one-byte tag count.
        file_hash = payload[at:at + 16]
        at += 16 + 387
        tag_count = payload[at]
        at += 1
        tags = {}
        for _ in range(tag_count):
            ident, value, at = read_tag(payload, at)
            tags[ident] = value
        if TAG_FILENAME not in tags or TAG_FILESIZE not in tags:
            raise AssertionError("an entry without name or size")
        found.append((tags[TAG_FILENAME], tags[TAG_FILESIZE], file_hash.hex().upper()))
    if at != len(payload):
        raise AssertionError("%d spare bytes after %d entries" % (len(payload) - at, count))
    return found


def main():
    port, node = int(sys.argv[1]), sys.argv[2]
    session = Sam(port)
    reply = session.request("SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=oracle")
    if "RESULT=OK" not in reply:
        raise AssertionError("session: " + reply)
    own_hash = bytes([0x43] * 5 + [14] + [0x43] * 8 + [111] + [0x43])
    stream = stream_to(port, node)
    stream.sock.sendall(hello(own_hash, b"browser"))
    answer(stream, 0x30)

    stream.sock.sendall(frame(0x02, OP_ASKSHAREDDIRS, b""))
    names = directories(answer(stream, OP_ASKSHAREDDIRSANS))
    lines = ["dir " + name for name in names]
    for name in names:
        stream.sock.sendall(frame(0x02, OP_ASKSHAREDFILESDIR, string(name)))
        for file_name, size, file_hash in files(answer(stream, OP_ASKSHAREDFILESDIRANS), name):
            lines.append("file %s\t%s\t%d\t%s" % (name, file_name, size, file_hash))
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, EOFError, OSError, struct.error, UnicodeDecodeError) as error:
        print("peer_browse_oracle:", error)
        sys.exit(1)
