#!/usr/bin/env python3
"""Answers of a running headless tolvo node that are easy to get wrong.

Uses the independent EC client of ec_client_test.py:
- a shared-file list and a full update larger than a frame may carry: a
  front-end that did not offer zlib gets one failure with the reason, one
  that did gets the compressed list; either way the next request gets its
  own answer, and the failure leaves no half-remembered state behind;
- the priority of a static server set over EC is in staticservers.dat and
  survives a restart;
- fetches from a text that is not an http:// URL are refused in the answer;
- a server list of 65535 servers goes out whole, as the answer's own tags
  and as the list inside the full update; with one server more neither
  count field can carry it: one failure with the reason each, the next
  request still gets its own answer, and once the list fits again the full
  update names every server again.
Usage: ec_answers_test.py path/to/tolvo
"""

import base64
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ec_client_test as ec  # noqa: E402
from ec_client_test import Tag  # noqa: E402
import ec_dispatch_test as dispatch  # noqa: E402

OK, FAILED, CONNSTATE, SHARED_FILES, SERVER_LIST = 0x01, 0x05, 0x07, 0x22, 0x2D
GET_CONNSTATE, GET_SHARED, RELOAD_SHARED, GET_UPDATE, GET_SERVERS = 0x0B, 0x10, 0x23, 0x52, 0x2C
SERVER_REMOVE, SERVER_ADD, SERVER_SET_FLAGS, SERVERS_FROM_URL = 0x30, 0x31, 0x56, 0x32
KAD_NODES_FROM_URL, IPFILTER_FROM_URL = 0x4D, 0x51
T_DETAIL_LEVEL, T_SHAREDFILE, T_FILE_NAME, T_SHARED_PATH = 0x0004, 0x0400, 0x0302, 0x040E
T_SERVER, T_SERVER_ADDRESS, T_SERVER_NAME, T_SERVER_STATIC, T_SERVER_PRIO = 0x0500, 0x0501, 0x0502, 0x0503, 0x0504
FRAME_LIMIT = 0x1000000
TOO_LARGE_PLAIN = ("The answer is larger than the 16777216 bytes a frame may carry; "
                   "a front-end that offers zlib receives it compressed.")
TOO_MANY = "The answer has more than 65535 entries in one list, more than one answer can carry."
COUNT_LIMIT = 0xFFFF

# Every shared file's entry carries its folder's path: a deep folder makes
# a list of a few thousand files outgrow a frame.
FOLDER_PARTS = 14
FILE_COUNT = 5000
NAME_LENGTH = 200


def share_folder(cfg):
    parts = ["d%02d" % i + "x" * 240 for i in range(FOLDER_PARTS)]
    return os.path.join(cfg, *parts)


def file_name(i):
    stem = "f%05d_" % i
    return stem + "n" * (NAME_LENGTH - len(stem) - 4) + ".bin"


def prepare_large_share(cfg):
    folder = share_folder(cfg)
    os.makedirs(folder)
    for i in range(FILE_COUNT):
        with open(os.path.join(folder, file_name(i)), "wb") as f:
            f.write(b"%d" % i)
    with open(os.path.join(cfg, "tolvo.conf"), "a") as conf:
        conf.write("[Pexil]\nIncomingDir=%s\nConnectToED2K=0\nConnectToKad=0\nNewVersionCheck=0\n" % folder)


class Session(dispatch.Session):
    """A logged-in connection that may offer zlib; pushed packets are skipped."""

    def __init__(self, node, zlib_ok=False):
        self.sock = ec.socket.create_connection(("127.0.0.1", node.port), timeout=120)
        tags = [Tag.string(ec.T_CLIENT_NAME, "pyclient"), Tag.string(ec.T_CLIENT_VERSION, "1.0"),
                Tag.integer(ec.T_PROTOCOL_VERSION, 0x0204)]
        if zlib_ok:
            tags.append(Tag(ec.T_CAN_ZLIB, ec.TYPE_CUSTOM))
        self.sock.sendall(ec.encode_frame(ec.OP_AUTH_REQUEST, tags))
        salt = ec.decode_frame(self.sock)[2][ec.T_SALT].value()
        digest = ec.login_digest(ec.PASSWORD, salt)
        self.sock.sendall(ec.encode_frame(ec.OP_AUTH_PASSWORD, [Tag(ec.T_PASSWORD, ec.TYPE_HASH, digest)]))
        assert ec.decode_frame(self.sock)[1] == ec.OP_AUTH_OK

    def send(self, opcode, tags=()):
        self.sock.sendall(ec.encode_frame(opcode, list(tags)))

    def answer(self):
        """The next answer: its header flags, payload length as sent, opcode and tags."""
        header = ec.recv_exact(self.sock, 8)
        assert header is not None and len(header) == 8, "connection closed"
        flags, length = ec.struct.unpack(">II", header)
        payload = ec.recv_exact(self.sock, length)
        assert payload is not None and len(payload) == length, "frame cut off"
        if flags & 0x01:
            payload = ec.zlib.decompress(payload)
        reader = ec.Reader(payload, bool(flags & 0x02))
        opcode = reader.number(1)
        tags = [reader.tag() for _ in range(reader.number(2))]
        return flags, length, opcode, tags


def texts(tags):
    return [t.value() for t in tags if t.name == ec.T_STRING]


def child(tag, name):
    for c in tag.children:
        if c.name == name:
            return c
    return None


class LargeAnswersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = ec.Node(prepare_large_share)
        listening = "*** TCP socket (ECServer) listening on 127.0.0.1:%d" % cls.node.port
        if not cls.node.wait_for_log(listening):
            cls.node.stop()
            cls.node.remove()
            raise AssertionError("the node did not listen")
        cls.zipped = Session(cls.node, zlib_ok=True)
        # Every file hashed and shared; counted through the short form.
        end = time.time() + 240
        while True:
            opcode, tags = cls.zipped.ask(GET_SHARED, [Tag.integer(T_DETAIL_LEVEL, 3)])
            assert opcode == SHARED_FILES, opcode
            if len(tags) == FILE_COUNT:
                break
            assert time.time() < end, "only %d of %d files shared" % (len(tags), FILE_COUNT)
            time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.zipped.close()
        code = cls.node.stop()
        cls.node.remove()
        assert code == 0, code

    def test_1_without_zlib_one_failure_and_the_next_answer_is_its_own(self):
        plain = Session(self.node)
        self.addCleanup(plain.close)
        # Both requests leave before the first answer is read: the answers
        # must come one per request, in order.
        for level in ([], [Tag.integer(T_DETAIL_LEVEL, 4)]):
            opcode = GET_SHARED if not level else GET_UPDATE
            with self.subTest(request=hex(opcode)):
                plain.send(opcode, level)
                plain.send(GET_CONNSTATE)
                _, _, first, tags = plain.answer()
                self.assertEqual((FAILED, [TOO_LARGE_PLAIN]), (first, texts(tags)))
                _, _, second, _ = plain.answer()
                self.assertEqual(CONNSTATE, second)
        lines = ec.read_text(self.node.log).splitlines()
        for request in ("0x10", "0x52"):
            line = "External Connection: the answer 0x22 to request %s was not sent: %s" % (request, TOO_LARGE_PLAIN)
            found = [entry for entry in lines if entry.endswith(": " + line)]
            self.assertEqual(1, len(found), line)
            # A normal line (a critical one starts with "!").
            self.assertTrue(found[0].startswith(" "), found[0])

    def test_2_with_zlib_the_list_comes_compressed(self):
        for opcode, level, names in ((GET_SHARED, [], T_SHAREDFILE), (GET_UPDATE, [Tag.integer(T_DETAIL_LEVEL, 4)],
                                                                       T_SHAREDFILE)):
            with self.subTest(request=hex(opcode)):
                fresh = Session(self.node, zlib_ok=True)
                self.addCleanup(fresh.close)
                fresh.send(opcode, level)
                fresh.send(GET_CONNSTATE)
                flags, length, got, tags = fresh.answer()
                self.assertEqual(SHARED_FILES, got)
                self.assertEqual(0x21, flags)
                self.assertLessEqual(length, FRAME_LIMIT)
                files = [t for t in tags if t.name == names]
                self.assertEqual(FILE_COUNT, len(files))
                # Over a frame's length once inflated: it could not have
                # gone out plain.
                plain_size = 3 + sum(t.length() + 7 + (2 if t.children else 0) for t in tags)
                self.assertGreater(plain_size, FRAME_LIMIT)
                self.assertEqual(share_folder(self.node.cfg), child(files[0], T_SHARED_PATH).value())
                self.assertEqual(CONNSTATE, fresh.answer()[2])

    def test_3_after_a_refused_update_the_next_one_is_whole(self):
        plain = Session(self.node)
        self.addCleanup(plain.close)
        plain.send(GET_UPDATE, [Tag.integer(T_DETAIL_LEVEL, 4)])
        self.assertEqual(FAILED, plain.answer()[2])
        # Fewer files: the update fits now, and every file still shared
        # comes with its name, not as an id the front-end never saw.
        folder = share_folder(self.node.cfg)
        kept = 3
        for i in range(kept, FILE_COUNT):
            os.remove(os.path.join(folder, file_name(i)))
        end = time.time() + 120
        while True:
            self.assertEqual(OK, plain.ask(RELOAD_SHARED)[0])
            plain.send(GET_SHARED, [Tag.integer(T_DETAIL_LEVEL, 3)])
            _, _, opcode, tags = plain.answer()
            if opcode == SHARED_FILES and len(tags) == kept:
                break
            self.assertLess(time.time(), end, "the removed files stay shared")
            time.sleep(0.5)
        plain.send(GET_UPDATE, [Tag.integer(T_DETAIL_LEVEL, 4)])
        _, _, opcode, tags = plain.answer()
        self.assertEqual(SHARED_FILES, opcode)
        files = [t for t in tags if t.name == T_SHAREDFILE]
        self.assertEqual(sorted(file_name(i) for i in range(kept)),
                         sorted(child(t, T_FILE_NAME).value() for t in files if child(t, T_FILE_NAME)))


def prepare_servers(cfg):
    with open(os.path.join(cfg, "tolvo.conf"), "a") as conf:
        conf.write("[Pexil]\nConnectToED2K=1\nConnectToKad=0\nAutoconnect=0\nNewVersionCheck=0\nServerlist=0\n"
                   "IPFilterURL=\nIPFilterAutoLoad=0\n")


def start(node):
    listening = "*** TCP socket (ECServer) listening on 127.0.0.1:%d" % node.port
    if not node.wait_for_log(listening):
        node.stop()
        raise AssertionError("the node did not listen")


def servers(session):
    opcode, tags = session.ask(GET_SERVERS)
    assert opcode == SERVER_LIST, opcode
    return {child(t, T_SERVER_NAME).value(): t for t in tags}


def server_ids(session):
    opcode, tags = session.ask(GET_UPDATE, [Tag.integer(T_DETAIL_LEVEL, 4)])
    assert opcode == SHARED_FILES, opcode
    listed = [t for t in tags if t.name == T_SERVER][0].children
    return {child(t, T_SERVER_NAME).value(): t.value() for t in listed}


class StaticServerAndUrlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = ec.Node(prepare_servers)
        try:
            start(cls.node)
        except AssertionError:
            cls.node.remove()
            raise
        cls.ec = Session(cls.node)

    @classmethod
    def tearDownClass(cls):
        cls.ec.close()
        if cls.node.process.poll() is None:
            cls.node.stop()
        cls.node.remove()

    def test_urls_that_cannot_be_fetched_are_refused_in_the_answer(self):
        def refused(url):
            return (FAILED, ["Only http:// addresses can be downloaded, not '%s'" % url])
        rows = []
        for opcode, what in ((KAD_NODES_FROM_URL, "nodes"), (IPFILTER_FROM_URL, "IP filter"),
                             (SERVERS_FROM_URL, "servers")):
            rows += [
                (what + " from ftp", opcode, "ftp://x", refused("ftp://x")),
                (what + " from a text", opcode, "not a url", refused("not a url")),
                (what + " from https", opcode, "https://127.0.0.1:9/f", refused("https://127.0.0.1:9/f")),
                (what + " from http with a user", opcode, "http://me@127.0.0.1:9/f",
                 refused("http://me@127.0.0.1:9/f")),
                # The empty IP-filter URL means the preference, empty here.
                (what + " from nothing", opcode, "", (FAILED, ["Invalid URL."])),
                (what + " from loopback", opcode, "http://127.0.0.1:9/%d.dat" % opcode, (OK, [])),
            ]
        for label, opcode, url, expected in rows:
            with self.subTest(label):
                got, tags = self.ec.ask(opcode, [Tag.string(ec.T_STRING, url)])
                self.assertEqual(expected, (got, texts(tags)))
        conf_urls = ec.read_text(os.path.join(self.node.cfg, "tolvo.conf"))
        # A refused URL is not kept as the address of the next fetch.
        self.assertNotIn("ftp://x", conf_urls)
        # Refused here, no fetch was started to fail later.
        self.assertFalse("not 'ftp://x'" in ec.read_text(self.node.log))

    def test_static_priority_survives_a_restart(self):
        raw, text = dispatch.destination(5)
        raw2, text2 = dispatch.destination(6)
        for address, name in ((text, "static one"), (text2, "plain one")):
            self.assertEqual(OK, self.ec.ask(SERVER_ADD, [Tag.string(T_SERVER_ADDRESS, address),
                                                          Tag.string(T_SERVER_NAME, name)])[0])
        ids = server_ids(self.ec)
        static_id = ids["static one"]

        def flags(*tags):
            return self.ec.ask(SERVER_SET_FLAGS, [Tag.integer(T_SERVER, static_id)] + list(tags))[0]
        # Static first, then the priority alone: the second request must
        # write the file again.
        self.assertEqual(OK, flags(Tag.integer(T_SERVER_STATIC, 1)))
        self.assertEqual(OK, flags(Tag.integer(T_SERVER_PRIO, 2)))
        path = os.path.join(self.node.cfg, "staticservers.dat")
        self.assertEqual(["%s,2,static one" % text], ec.read_text(path).splitlines())
        # Both at once, to high.
        self.assertEqual(OK, flags(Tag.integer(T_SERVER_STATIC, 1), Tag.integer(T_SERVER_PRIO, 1)))
        self.assertEqual(["%s,1,static one" % text], ec.read_text(path).splitlines())

        self.ec.close()
        self.assertEqual(0, self.node.stop())
        # server.met must not be what brings the priority back.
        os.remove(os.path.join(self.node.cfg, "server.met"))
        os.rename(self.node.log, self.node.log + ".first")
        self.node.start()
        start(self.node)
        type(self).ec = Session(self.node)
        listed = servers(self.ec)
        self.assertEqual(["static one"], sorted(listed))
        entry = listed["static one"]
        self.assertEqual(raw, entry.data)
        self.assertEqual(1, child(entry, T_SERVER_STATIC).value())
        self.assertEqual(1, child(entry, T_SERVER_PRIO).value())


def numbered_destination(number):
    """387 raw bytes of a null-certificate destination whose code is the number, and its text."""
    raw = number.to_bytes(4, "little") + dispatch.destination(5)[0][4:]
    return raw, base64.b64encode(raw).decode().replace("+", "-").replace("/", "~")


def server_name(number):
    return "s%05d" % number


def prepare_full_server_list(cfg):
    # server.met from its byte layout: version, count, then per server the
    # destination and a tag list holding the name (a short string tag).
    out = bytearray(b"\xE0") + COUNT_LIMIT.to_bytes(4, "little")
    for number in range(1, COUNT_LIMIT + 1):
        name = server_name(number).encode()
        out += numbered_destination(number)[0]
        out += bytes([1, 0x80 | (0x10 + len(name)), 0x01]) + number.to_bytes(4, "little") + name
    with open(os.path.join(cfg, "server.met"), "wb") as f:
        f.write(out)
    prepare_servers(cfg)


class ServerListPastItsCountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = ec.Node(prepare_full_server_list)
        try:
            start(cls.node)
            if not cls.node.wait_for_log("%d servers in server.met found" % COUNT_LIMIT):
                raise AssertionError("server.met was not read")
        except AssertionError:
            if cls.node.process.poll() is None:
                cls.node.stop()
            cls.node.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        code = cls.node.stop()
        cls.node.remove()
        assert code == 0, code

    def server_list(self, session):
        session.send(GET_SERVERS)
        _, _, opcode, tags = session.answer()
        return opcode, tags

    def full_update(self, session):
        session.send(GET_UPDATE, [Tag.integer(T_DETAIL_LEVEL, 4)])
        _, _, opcode, tags = session.answer()
        if opcode != SHARED_FILES:
            return opcode, tags
        return opcode, [t for t in tags if t.name == T_SERVER][0].children

    def test_a_full_list_whole_one_more_refused(self):
        # zlib offered: the plain list of 65535 destinations would outgrow a
        # frame, so it is the count alone that refuses the larger list.
        session = Session(self.node, zlib_ok=True)
        self.addCleanup(session.close)
        expected = [server_name(n) for n in range(1, COUNT_LIMIT + 1)]

        opcode, tags = self.server_list(session)
        self.assertEqual(SERVER_LIST, opcode)
        self.assertEqual(expected, [child(t, T_SERVER_NAME).value() for t in tags])
        self.assertEqual(numbered_destination(COUNT_LIMIT)[0], tags[-1].data)
        opcode, listed = self.full_update(session)
        self.assertEqual(SHARED_FILES, opcode)
        self.assertEqual(expected, [child(t, T_SERVER_NAME).value() for t in listed])

        extra = COUNT_LIMIT + 1
        raw, text = numbered_destination(extra)
        self.assertEqual(OK, session.ask(SERVER_ADD, [Tag.string(T_SERVER_ADDRESS, text),
                                                      Tag.string(T_SERVER_NAME, server_name(extra))])[0])
        # Both requests and a third leave before the first answer is read:
        # one answer each, in order.
        session.send(GET_SERVERS)
        session.send(GET_UPDATE, [Tag.integer(T_DETAIL_LEVEL, 4)])
        session.send(GET_CONNSTATE)
        for request in ("server list", "full update"):
            with self.subTest(request):
                _, _, opcode, tags = session.answer()
                self.assertEqual((FAILED, [TOO_MANY]), (opcode, texts(tags)))
        self.assertEqual(CONNSTATE, session.answer()[2])
        lines = ec.read_text(self.node.log).splitlines()
        for answer, request in (("0x2d", "0x2c"), ("0x22", "0x52")):
            line = "External Connection: the answer %s to request %s was not sent: %s" % (answer, request, TOO_MANY)
            found = [entry for entry in lines if entry.endswith(": " + line)]
            self.assertEqual(1, len(found), line)
            # A normal line (a critical one starts with "!").
            self.assertTrue(found[0].startswith(" "), found[0])

        # Back to 65535: whole again, and the update names every server,
        # although this connection had them all before the refusal.
        self.assertEqual(OK, session.ask(SERVER_REMOVE, [Tag.integer(T_SERVER, dispatch.dest_code(raw))])[0])
        opcode, listed = self.full_update(session)
        self.assertEqual(SHARED_FILES, opcode)
        self.assertEqual(expected, [child(t, T_SERVER_NAME).value() if child(t, T_SERVER_NAME) else None
                                    for t in listed])


if __name__ == "__main__":
    ec.TOLVO = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
