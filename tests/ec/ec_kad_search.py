#!/usr/bin/env python3
"""Runs a Kademlia keyword search on a running node over External Connections.

Uses the independent EC client of ec_client_test.py: logs in, starts a
search of type 2 (Kademlia) for the words, asks for the results until one
with the wanted file hash is there (starting the search again every
`retry` seconds while none is), then asks the node to download it. Prints
one line per step; the last is "DOWNLOADING <hash> <size> <name>". Exit code
0 on success. Usage:
ec_kad_search.py port password words hash-hex patience-seconds [retry-seconds]
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ec_client_test as ec  # noqa: E402
from ec_client_test import Tag  # noqa: E402

OP_STRINGS, OP_SEARCH_START, OP_SEARCH_RESULTS, OP_DOWNLOAD_RESULT = 0x06, 0x26, 0x28, 0x2A
T_SEARCH_TEXT, T_SEARCHFILE = 0x0700, 0x0706
T_DOWNLOAD_CAT, T_FILE_NAME, T_FILE_HASH, T_FILE_SIZE = 0x0301, 0x0302, 0x0303, 0x0304
KADEMLIA = 2


class Session:
    def __init__(self, port, password):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        tags = [Tag.string(ec.T_CLIENT_NAME, "kadsearch"), Tag.string(ec.T_CLIENT_VERSION, "1.0"),
                Tag.integer(ec.T_PROTOCOL_VERSION, 0x0204)]
        self.sock.sendall(ec.encode_frame(ec.OP_AUTH_REQUEST, tags))
        salt = ec.decode_frame(self.sock)[2][ec.T_SALT].value()
        digest = ec.login_digest(password, salt)
        self.sock.sendall(ec.encode_frame(ec.OP_AUTH_PASSWORD, [Tag(ec.T_PASSWORD, ec.TYPE_HASH, digest)]))
        opcode = ec.decode_frame(self.sock)[1]
        if opcode != ec.OP_AUTH_OK:
            raise AssertionError("login refused: opcode %#x" % opcode)

    def ask(self, opcode, tags=()):
        self.sock.sendall(ec.encode_frame(opcode, list(tags)))
        answer = ec.answer_frame(self.sock)
        if answer is None:
            raise AssertionError("connection closed on opcode %#x" % opcode)
        return answer[1], answer[3]


def child(tag, name):
    for c in tag.children:
        if c.name == name:
            return c
    return None


def texts(tags):
    return [t.value() for t in tags if t.name == ec.T_STRING]


def main():
    port, password, words, wanted = int(sys.argv[1]), sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
    patience = float(sys.argv[5])
    retry = float(sys.argv[6]) if len(sys.argv) > 6 else 15.0
    session = Session(port, password)
    end = time.time() + patience
    started = 0.0
    found = None
    while found is None and time.time() < end:
        if time.time() - started >= retry:
            search = Tag(T_SEARCH_TEXT, ec.TYPE_U8, bytes([KADEMLIA]), [Tag.string(T_SEARCH_TEXT, words)])
            opcode, tags = session.ask(OP_SEARCH_START, [search])
            print("SEARCH %#x %s" % (opcode, texts(tags)), flush=True)
            if opcode != OP_STRINGS:
                # Kademlia not connected yet: try again shortly.
                time.sleep(1)
                continue
            started = time.time()
        time.sleep(0.5)
        opcode, tags = session.ask(OP_SEARCH_RESULTS)
        if opcode != OP_SEARCH_RESULTS:
            raise AssertionError("results answered with opcode %#x" % opcode)
        for tag in tags:
            if tag.name != T_SEARCHFILE:
                continue
            hash_tag = child(tag, T_FILE_HASH)
            if hash_tag is not None and hash_tag.data == wanted:
                found = tag
    if found is None:
        print("NOT FOUND", flush=True)
        return 1
    name = child(found, T_FILE_NAME).value()
    size = child(found, T_FILE_SIZE).value()
    print("FOUND %s %d %s" % (wanted.hex().upper(), size, name), flush=True)
    request = Tag(T_SEARCHFILE, ec.TYPE_HASH, wanted, [Tag.integer(T_DOWNLOAD_CAT, 0)])
    opcode, tags = session.ask(OP_DOWNLOAD_RESULT, [request])
    if opcode != OP_STRINGS:
        print("DOWNLOAD REFUSED %#x %s" % (opcode, texts(tags)), flush=True)
        return 1
    print("DOWNLOADING %s %d %s" % (wanted.hex().upper(), size, name), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
