#!/usr/bin/env python3
"""Reads and writes nodes.dat from its byte layouts alone, as an outside
check of the node's own reader and writer.

  nodes_dat.py write PATH LAYOUT COUNT SEED   LAYOUT: v0, v1, v2, v3, boot
  nodes_dat.py read PATH                      one line per record:
                                              "<version> <id hex> <code hex> <key> <key code> <verified>"

Integers are little-endian; an id is four 32-bit little-endian words, the
most significant first; a destination is 387 raw bytes whose first four,
read little-endian, are its code, ending in a null certificate.
"""
import random
import struct
import sys

DEST = 387


def destination(code, rng):
    body = bytes(rng.getrandbits(8) for _ in range(DEST - 4 - 3))
    return struct.pack("<I", code) + body + b"\0\0\0"


def kad_id(words):
    return struct.pack("<IIII", *words)


def contacts(count, seed):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        words = [rng.getrandbits(32) for _ in range(4)]
        code = 0x1000 + i
        version = 2 + i % 7
        out.append((version, words, destination(code, rng), code, rng.getrandbits(32), rng.getrandbits(32), i % 2))
    return out


def write(path, layout, count, seed):
    data = bytearray()
    records = contacts(count, seed)
    if layout == "v0":
        data += struct.pack("<I", count)
        for version, words, dest, code, key, key_code, verified in records:
            data += kad_id(words) + dest + destination(code + 0x100000, random.Random(code)) + b"\x01"
    elif layout in ("v1", "boot"):
        data += struct.pack("<II", 0, 1) if layout == "v1" else struct.pack("<III", 0, 3, 1)
        data += struct.pack("<I", count)
        for version, words, dest, *_ in records:
            data += bytes([version]) + kad_id(words) + dest
    else:
        data += struct.pack("<II", 0, 2) if layout == "v2" else struct.pack("<III", 0, 3, 2)
        data += struct.pack("<I", count)
        for version, words, dest, code, key, key_code, verified in records:
            data += bytes([version]) + kad_id(words) + dest + struct.pack("<IIB", key, key_code, verified)
    with open(path, "wb") as f:
        f.write(bytes(data))


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise SystemExit("truncated at %d" % pos)
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    (count,) = struct.unpack("<I", take(4))
    version = 0
    if count == 0:
        (version,) = struct.unpack("<I", take(4))
        if version == 3:
            (edition,) = struct.unpack("<I", take(4))
            version = 1 if edition == 1 else 2
        (count,) = struct.unpack("<I", take(4))
    for _ in range(count):
        if version == 0:
            words = struct.unpack("<IIII", take(16))
            dest = take(DEST)
            take(DEST + 1)
            kad_version, key, key_code, verified = 0, 0, 0, 0
        else:
            kad_version = take(1)[0]
            words = struct.unpack("<IIII", take(16))
            dest = take(DEST)
            key = key_code = verified = 0
            if version >= 2:
                key, key_code, verified = struct.unpack("<IIB", take(9))
        if dest[-3:] != b"\0\0\0":
            raise SystemExit("certificate in a destination")
        (code,) = struct.unpack("<I", dest[:4])
        print("%d %s %x %d %d %d" % (kad_version, "".join("%08X" % w for w in words), code, key, key_code, verified))
    if pos != len(data):
        raise SystemExit("%d bytes after the records" % (len(data) - pos))


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) == 3 and sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        raise SystemExit(__doc__)
