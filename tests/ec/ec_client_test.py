#!/usr/bin/env python3
"""Logs in to a headless tolvo node over External Connections.

The client here is written from the byte layouts of the EC protocol alone
(frames, UTF-8 numbers, tag trees, the salted password hash) and shares no
code with the node. Usage: ec_client_test.py path/to/tolvo
"""

import hashlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

TOLVO = None
PASSWORD = "secret"

OP_OK, OP_AUTH_REQUEST, OP_AUTH_FAIL, OP_AUTH_OK, OP_FAILED = 0x01, 0x02, 0x03, 0x04, 0x05
OP_UNKNOWN = 0x7E
OP_GET_STATS, OP_ADD_LOGLINE = 0x0A, 0x33
OP_AUTH_SALT, OP_AUTH_PASSWORD = 0x4F, 0x50
T_STRING, T_PASSWORD, T_PROTOCOL_VERSION = 0x0000, 0x0001, 0x0002
T_SALT, T_CAN_ZLIB, T_CAN_UTF8, T_WANT_PUSH = 0x000B, 0x000C, 0x000D, 0x000E
T_CLIENT_NAME, T_CLIENT_VERSION, T_SERVER_VERSION = 0x0100, 0x0101, 0x050B
TYPE_CUSTOM, TYPE_U8, TYPE_U16, TYPE_U32, TYPE_U64, TYPE_STRING, TYPE_HASH = 1, 2, 3, 4, 5, 6, 9


def utf8_number(value):
    if value < 0x80:
        return bytes([value])
    for count, limit in ((1, 0x7FF), (2, 0xFFFF), (3, 0x1FFFFF), (4, 0x3FFFFFF), (5, 0x7FFFFFFF)):
        if value <= limit:
            lead = (0xFF << (7 - count)) & 0xFF
            out = [lead | (value >> (6 * count))]
            for i in range(count - 1, -1, -1):
                out.append(0x80 | ((value >> (6 * i)) & 0x3F))
            return bytes(out)
    raise ValueError(value)


class Tag:
    def __init__(self, name, type_, data=b"", children=None):
        self.name, self.type, self.data, self.children = name, type_, data, children or []

    @staticmethod
    def string(name, text):
        return Tag(name, TYPE_STRING, text.encode() + b"\0")

    @staticmethod
    def integer(name, value):
        for type_, fmt, limit in ((TYPE_U8, ">B", 0xFF), (TYPE_U16, ">H", 0xFFFF), (TYPE_U32, ">I", 0xFFFFFFFF)):
            if value <= limit:
                return Tag(name, type_, struct.pack(fmt, value))
        return Tag(name, TYPE_U64, struct.pack(">Q", value))

    def length(self):
        return len(self.data) + sum(c.length() + 7 + (2 if c.children else 0) for c in self.children)

    def value(self):
        if self.type in (TYPE_U8, TYPE_U16, TYPE_U32, TYPE_U64):
            return int.from_bytes(self.data, "big")
        if self.type == TYPE_STRING:
            return self.data.split(b"\0")[0].decode()
        return self.data


def encode_number(value, width, utf8):
    return utf8_number(value) if utf8 else value.to_bytes(width, "big")


def encode_tag(tag, utf8):
    out = encode_number((tag.name << 1) | (1 if tag.children else 0), 2, utf8)
    out += encode_number(tag.type, 1, utf8) + encode_number(tag.length(), 4, utf8)
    if tag.children:
        out += encode_number(len(tag.children), 2, utf8)
        for child in tag.children:
            out += encode_tag(child, utf8)
    return out + tag.data


def encode_frame(opcode, tags, flags=0x20):
    utf8 = bool(flags & 0x02)
    payload = encode_number(opcode, 1, utf8) + encode_number(len(tags), 2, utf8)
    for tag in tags:
        payload += encode_tag(tag, utf8)
    if flags & 0x01:
        payload = zlib.compress(payload)
    return struct.pack(">II", flags, len(payload)) + payload


class Reader:
    def __init__(self, data, utf8):
        self.data, self.pos, self.utf8 = data, 0, utf8

    def take(self, count):
        if self.pos + count > len(self.data):
            raise ValueError("short")
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def number(self, width):
        if not self.utf8:
            return int.from_bytes(self.take(width), "big")
        lead = self.take(1)[0]
        count = 0
        while lead & (0x80 >> count):
            count += 1
        if count == 1 or count > 6:
            raise ValueError("bad UTF-8 lead byte")
        count = max(count - 1, 0)
        value = lead & (0x7F >> (count + 1 if count else 0))
        for byte in self.take(count):
            if byte & 0xC0 != 0x80:
                raise ValueError("bad continuation")
            value = (value << 6) | (byte & 0x3F)
        return value

    def tag(self):
        field = self.number(2)
        type_ = self.number(1)
        length = self.number(4)
        children = []
        if field & 1:
            children = [self.tag() for _ in range(self.number(2))]
        share = sum(c.length() + 7 + (2 if c.children else 0) for c in children)
        return Tag(field >> 1, type_, self.take(length - share), children)


def decode_frame(sock):
    header = recv_exact(sock, 8)
    if header is None:
        return None
    flags, length = struct.unpack(">II", header)
    payload = recv_exact(sock, length)
    if flags & 0x01:
        payload = zlib.decompress(payload)
    reader = Reader(payload, bool(flags & 0x02))
    opcode = reader.number(1)
    tags = [reader.tag() for _ in range(reader.number(2))]
    return flags, opcode, {t.name: t for t in tags}, tags


PUSHED_OPCODES = (0x0C, 0x1F, 0x22)


def answer_frame(sock):
    """The next frame that is not a pushed update."""
    while True:
        frame = decode_frame(sock)
        if frame is None or frame[1] not in PUSHED_OPCODES:
            return frame


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None if not data else data
        data += chunk
    return data


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def login_digest(password, salt):
    stored = hashlib.md5(password.encode()).hexdigest()
    salt_hash = hashlib.md5(("%X" % salt).encode()).hexdigest()
    return hashlib.md5((stored.lower() + salt_hash).encode()).digest()


class Node:
    """A headless node in a scratch folder with EC on, on a free port."""

    def __init__(self, prepare=None):
        self.dir = tempfile.mkdtemp(prefix="tolvo-ec-")
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        cfg = os.path.join(self.dir, "cfg")
        home = os.path.join(self.dir, "home")
        os.mkdir(cfg, 0o700)
        os.mkdir(home, 0o700)
        with open(os.path.join(cfg, "tolvo.conf"), "w") as conf:
            conf.write("[ExternalConnect]\nAcceptExternalConnections=1\nECAddress=\nECPort=%d\nECPassword=%s\n"
                       % (self.port, hashlib.md5(PASSWORD.encode()).hexdigest()))
        self.cfg = cfg
        if prepare:
            prepare(cfg)
        self.log = os.path.join(cfg, "logfile")
        self.home = home
        self.start()

    def start(self):
        """Runs the program on the folder (again, after stop)."""
        env = dict(os.environ, HOME=self.home)
        self.out = open(os.path.join(self.dir, "stdout"), "ab")
        self.process = subprocess.Popen([TOLVO, "--config-dir", self.cfg], stdout=self.out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env, cwd=self.dir)

    def wait_for_log(self, text, seconds=90):
        end = time.time() + seconds
        while time.time() < end:
            if os.path.exists(self.log) and text in read_text(self.log):
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(90)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.out.close()
        return code

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class ECLoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = Node()
        listening = "*** TCP socket (ECServer) listening on 127.0.0.1:%d" % cls.node.port
        if not cls.node.wait_for_log(listening):
            cls.node.stop()
            output = read_text(os.path.join(cls.node.dir, "stdout"))
            cls.node.remove()
            raise AssertionError("the node did not listen: " + output[-2000:])

    @classmethod
    def tearDownClass(cls):
        code = cls.node.stop()
        log = read_text(cls.node.log)
        cls.node.remove()
        assert code == 0, code
        # The stored password never reaches the log.
        assert hashlib.md5(PASSWORD.encode()).hexdigest() not in log.lower()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.node.port), timeout=30)
        self.addCleanup(sock.close)
        return sock

    def hello(self, sock, zlib_ok=False, utf8_ok=False, push=False):
        tags = [Tag.string(T_CLIENT_NAME, "pyclient"), Tag.string(T_CLIENT_VERSION, "1.0"),
                Tag.integer(T_PROTOCOL_VERSION, 0x0204)]
        if zlib_ok:
            tags.append(Tag(T_CAN_ZLIB, TYPE_CUSTOM))
        if utf8_ok:
            tags.append(Tag(T_CAN_UTF8, TYPE_CUSTOM))
        if push:
            tags.append(Tag(T_WANT_PUSH, TYPE_CUSTOM))
        sock.sendall(encode_frame(OP_AUTH_REQUEST, tags))
        flags, opcode, named, _ = decode_frame(sock)
        self.assertEqual(OP_AUTH_SALT, opcode)
        # The salt answer already uses UTF-8 numbers when they were offered.
        self.assertEqual(0x22 if utf8_ok else 0x20, flags)
        return named[T_SALT].value()

    def test_login_vector(self):
        self.assertEqual("4c3fc79f7acc66a71f842f42e9029c68", login_digest("secret", 0xFF).hex())
        self.assertEqual(bytes([0xC4, 0xAC]), utf8_number(300))

    def test_every_capability_combination_logs_in_and_is_answered(self):
        for mask in range(8):
            zlib_ok, utf8_ok, push = bool(mask & 1), bool(mask & 2), bool(mask & 4)
            with self.subTest(zlib=zlib_ok, utf8=utf8_ok, push=push):
                sock = self.connect()
                salt = self.hello(sock, zlib_ok, utf8_ok, push)
                send_flags = 0x22 if utf8_ok else 0x20
                sock.sendall(encode_frame(OP_AUTH_PASSWORD, [Tag(T_PASSWORD, TYPE_HASH, login_digest(PASSWORD, salt))],
                                          send_flags))
                _, opcode, named, _ = decode_frame(sock)
                self.assertEqual(OP_AUTH_OK, opcode)
                self.assertEqual("2.3.2", named[T_SERVER_VERSION].value())
                # A request and its answer; a long one compressed by Python
                # when zlib was agreed.
                request_flags = 0x21 if zlib_ok else send_flags
                line = Tag.string(T_STRING, "x" * 3000)
                sock.sendall(encode_frame(OP_ADD_LOGLINE, [line], request_flags))
                flags, opcode, _, tags = answer_frame(sock)
                self.assertEqual(OP_OK, opcode)
                self.assertEqual(send_flags, flags)
                sock.sendall(encode_frame(OP_UNKNOWN, [], send_flags))
                _, opcode, _, tags = answer_frame(sock)
                self.assertEqual(OP_FAILED, opcode)
                self.assertEqual("Invalid opcode (wrong protocol version?)", tags[0].value())

    def test_wrong_password_fails_and_closes(self):
        sock = self.connect()
        salt = self.hello(sock)
        wrong = login_digest("not the secret", salt)
        sock.sendall(encode_frame(OP_AUTH_PASSWORD, [Tag(T_PASSWORD, TYPE_HASH, wrong)]))
        _, opcode, _, tags = decode_frame(sock)
        self.assertEqual(OP_AUTH_FAIL, opcode)
        self.assertEqual("Authentication failed: wrong password.", tags[0].value())
        self.assertIsNone(decode_frame(sock))

    def test_oversized_frame_before_login_closes(self):
        sock = self.connect()
        sock.sendall(struct.pack(">II", 0x20, 2049) + b"\0" * 2049)
        self.assertIsNone(decode_frame(sock))
        # The node is still there for the next one.
        sock = self.connect()
        self.hello(sock)


if __name__ == "__main__":
    TOLVO = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
