#!/usr/bin/env python3
"""Reads packed eD2k search requests and prints each as a prefix tree.

Written from the byte layout of the request alone (little-endian):
  00 op                 boolean: op 0 AND, 1 OR, 2 NOT; then left, right
  01 len16 bytes        string term (UTF-8)
  02 len16 bytes 0100 id  meta term: the value (Latin-1 for the file type,
                        UTF-8 otherwise), a one-byte tag name of length 1
  03 op tag             numeric term: op 1 minimum, 2 maximum; the tag is
                        type|0x80, name id, 4-byte serial, value by type

Input: one request per line, in hexadecimal. Output: one line per request,
for example AND(S"abc",MIN[24]=1000); a malformed request prints ERROR.
"""
import struct
import sys

INT_TYPES = {0x03: "<I", 0x08: "<H", 0x09: "<B", 0x29: "<Q"}
OPS = {0: "AND", 1: "OR", 2: "NOT"}


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, count):
        if self.pos + count > len(self.data):
            raise ValueError("short")
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def text(self, encoding):
        return self.take(self.u16()).decode(encoding)


def node(r):
    kind = r.u8()
    if kind == 0x00:
        op = OPS[r.u8()]
        left = node(r)
        right = node(r)
        return "%s(%s,%s)" % (op, left, right)
    if kind == 0x01:
        return 'S"%s"' % r.text("utf-8")
    if kind == 0x02:
        raw = r.take(r.u16())
        if r.u16() != 1:
            raise ValueError("tag name length")
        tag = r.u8()
        value = raw.decode("latin-1" if tag == 0x25 else "utf-8")
        return 'M[%02x]"%s"' % (tag, value)
    if kind == 0x03:
        op = {1: "MIN", 2: "MAX"}[r.u8()]
        tag_type = r.u8()
        if not tag_type & 0x80:
            raise ValueError("long tag name")
        tag_type &= 0x7F
        name = r.u8()
        r.take(4)  # serial
        value = struct.unpack(INT_TYPES[tag_type], r.take(struct.calcsize(INT_TYPES[tag_type])))[0]
        return "%s[%02x:%02x]=%d" % (op, name, tag_type, value)
    raise ValueError("kind %d" % kind)


def main():
    for line in sys.stdin:
        line = line.strip()
        try:
            r = Reader(bytes.fromhex(line))
            tree = node(r) if r.data else "EMPTY"
            if r.pos != len(r.data):
                raise ValueError("trailing bytes")
            print(tree)
        except (ValueError, KeyError, UnicodeDecodeError):
            print("ERROR")


if __name__ == "__main__":
    main()
