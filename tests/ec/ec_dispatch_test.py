#!/usr/bin/env python3
"""Drives the EC requests of a running headless tolvo node.

Uses the independent EC client of ec_client_test.py. One node answers a
table of requests; each row names the expected answer and, where the request
changes the node, what a later request must show. Usage:
ec_dispatch_test.py path/to/tolvo
"""

import base64
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ec_client_test as ec  # noqa: E402
from ec_client_test import Tag  # noqa: E402

OK, FAILED, CONNSTATE, LOG = 0x01, 0x05, 0x07, 0x38
DOWNLOAD_QUEUE, SHARED_FILES = 0x1F, 0x22
T_DETAIL_LEVEL, T_CONNSTATE, T_LOG_CRITICAL, T_ITEM_ID, T_CATEGORY = 0x0004, 0x0005, 0x0007, 0x000F, 0x1101
T_DOWNLOAD, T_DOWNLOAD_CAT, T_FILE_NAME, T_FILE_HASH = 0x0300, 0x0301, 0x0302, 0x0303
T_FILE_STATUS, T_DOWNLOAD_STOPPED, T_DOWNLOAD_PRIO = 0x0306, 0x0307, 0x030F
T_SHAREDFILE, T_SHARED_PRIO, T_SHARED_COMMENT, T_SHARED_RATING = 0x0400, 0x0408, 0x040F, 0x0410
PS_PAUSED = 7
HASH_A = bytes(range(16))
HASH_B = bytes(range(16, 32))
UNKNOWN = bytes([0xEE] * 16)
WEB_DIGEST = "0123456789ABCDEF0123456789ABCDEF"
WEB_LOW_DIGEST = "FEDCBA9876543210FEDCBA9876543210"
SET_PREFS, GET_PREFS = 0x40, 0x3F
T_PREFS_SELECT, T_PASSWORD = 0x1000, 0x0001
G_CONNECTIONS, G_REMOTE, G_TWEAKS, G_I2P = 0x1300, 0x1500, 0x1D00, 0x1F00
C_MAX_UL, C_SLOTS, C_UDP_DISABLED, C_AUTOCONNECT, C_RECONNECT, C_KAD = 0x1303, 0x1305, 0x1306, 0x1309, 0x130A, 0x130C
I2P_CLIENT_NAME, I2P_IN_HOPS, WEB_GUEST, KEEPALIVE = 0x1F0F, 0x1F0A, 0x1503, 0x1D05
EVERY_GROUP = 0x7FFF
SHARED_TEXT = b"shared over EC\n" * 1000


def link(name, hash_, size=5000000):
    return "ed2k://|file|%s|%d|%s|/" % (name, size, hash_.hex())


def hash_tag(name, hash_, children=None):
    return Tag(name, ec.TYPE_HASH, hash_, children)


def prepare(cfg):
    incoming = os.path.join(cfg, "Incoming")
    os.mkdir(incoming)
    with open(os.path.join(incoming, "shared.txt"), "wb") as f:
        f.write(SHARED_TEXT)
    with open(os.path.join(cfg, "tolvo.conf"), "a") as conf:
        conf.write("[Pexil]\nStartNextFile=0\nAutoconnect=1\nReconnect=1\n[WebServer]\nPassword=%s\nUseLowRightsUser=1\n"
                   "PasswordLow=%s\n" % (WEB_DIGEST, WEB_LOW_DIGEST))


class Session:
    def __init__(self, node, push=False):
        self.sock = ec.socket.create_connection(("127.0.0.1", node.port), timeout=30)
        tags = [Tag.string(ec.T_CLIENT_NAME, "pyclient"), Tag.string(ec.T_CLIENT_VERSION, "1.0"),
                Tag.integer(ec.T_PROTOCOL_VERSION, 0x0204)]
        if push:
            tags.append(Tag(ec.T_WANT_PUSH, ec.TYPE_CUSTOM))
        self.sock.sendall(ec.encode_frame(ec.OP_AUTH_REQUEST, tags))
        salt = ec.decode_frame(self.sock)[2][ec.T_SALT].value()
        digest = ec.login_digest(ec.PASSWORD, salt)
        self.sock.sendall(ec.encode_frame(ec.OP_AUTH_PASSWORD, [Tag(ec.T_PASSWORD, ec.TYPE_HASH, digest)]))
        assert ec.decode_frame(self.sock)[1] == ec.OP_AUTH_OK

    def ask(self, opcode, tags=()):
        self.sock.sendall(ec.encode_frame(opcode, list(tags)))
        answer = ec.decode_frame(self.sock)
        assert answer is not None, "connection closed on opcode %#x" % opcode
        return answer[1], answer[3]

    def close(self):
        self.sock.close()


def child(tag, name):
    for c in tag.children:
        if c.name == name:
            return c
    return None


def texts(tags):
    return [t.value() for t in tags if t.name == ec.T_STRING]


class ECDispatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = ec.Node(prepare)
        listening = "*** TCP socket (ECServer) listening on 127.0.0.1:%d" % cls.node.port
        if not cls.node.wait_for_log(listening):
            cls.node.stop()
            cls.node.remove()
            raise AssertionError("the node did not listen")
        cls.ec = Session(cls.node)

    @classmethod
    def tearDownClass(cls):
        cls.ec.close()
        if cls.node.process.poll() is None:
            cls.node.stop()
        cls.node.remove()

    def downloads(self):
        opcode, tags = self.ec.ask(0x0D)
        self.assertEqual(DOWNLOAD_QUEUE, opcode)
        return {child(t, T_FILE_HASH).data: t for t in tags if t.name == T_DOWNLOAD}

    def shared(self):
        opcode, tags = self.ec.ask(0x10)
        self.assertEqual(SHARED_FILES, opcode)
        return {child(t, T_FILE_NAME).value(): t for t in tags if t.name == T_SHAREDFILE}

    def wait_shared(self, name):
        end = time.time() + 60
        while time.time() < end:
            files = self.shared()
            if name in files:
                return files[name]
            time.sleep(0.2)
        self.fail("%s was never shared" % name)

    def run_table(self, rows):
        for row in rows:
            label, opcode, tags, expected = row[:4]
            with self.subTest(label):
                got, answer = self.ec.ask(opcode, tags)
                self.assertEqual(expected[0], got, texts(answer))
                if len(expected) > 1:
                    self.assertEqual(expected[1], texts(answer))
                if len(row) > 4:
                    row[4](answer)

    def test_1_downloads_and_their_commands(self):
        not_found = "FileHash not found: " + UNKNOWN.hex().upper()
        invalid = "Invalid opcode (wrong protocol version?)"
        self.run_table([
            ("add link", 0x09, [Tag.string(ec.T_STRING, link("a.bin", HASH_A))], (OK,)),
            # A link of a running download only adds its sources to it.
            ("the same link again", 0x09, [Tag.string(ec.T_STRING, link("a.bin", HASH_A))], (OK,)),
            # The reply of the last link counts even though the first was added.
            ("two links, the last invalid", 0x09, [Tag.string(ec.T_STRING, link("b.bin", HASH_B)),
                                                   Tag.string(ec.T_STRING, "ed2k://|file|broken|/")],
             (FAILED, ["Invalid link or already on list."])),
            ("add link without tags", 0x09, [], (FAILED, [invalid])),
            ("link with a wrongly typed tag", 0x09, [Tag.integer(ec.T_STRING, 7)],
             (FAILED, ["Invalid link or already on list."])),
            ("downloads at level 4", 0x0D, [Tag.integer(T_DETAIL_LEVEL, 4)], (FAILED, [invalid])),
            ("pause", 0x19, [hash_tag(T_DOWNLOAD, HASH_A)], (OK,)),
            ("priority high", 0x1C, [hash_tag(T_DOWNLOAD, HASH_A, [Tag.integer(T_DOWNLOAD_PRIO, 2)])], (OK,)),
            ("priority 9", 0x1C, [hash_tag(T_DOWNLOAD, HASH_A, [Tag.integer(T_DOWNLOAD_PRIO, 9)])],
             (FAILED, ["Invalid priority."])),
            ("category beyond the last", 0x1E, [hash_tag(T_DOWNLOAD, HASH_A, [Tag.integer(T_DOWNLOAD_CAT, 3)])],
             (FAILED, ["Invalid category."])),
            ("unknown hash", 0x19, [hash_tag(T_DOWNLOAD, UNKNOWN)], (FAILED, [not_found])),
            # The first download is stopped, the unknown second ends the request.
            ("stop, then an unknown hash", 0x1B, [hash_tag(T_DOWNLOAD, HASH_B), hash_tag(T_DOWNLOAD, UNKNOWN)],
             (FAILED, [not_found])),
            ("hash as a string tag", 0x19, [Tag.string(T_DOWNLOAD, "x")],
             (FAILED, ["FileHash not found: " + "0" * 32])),
            ("reserved command", 0x12, [hash_tag(T_DOWNLOAD, HASH_A)], (FAILED, ["OOPS! OpCode processing error!"])),
            ("A4AF auto", 0x17, [hash_tag(T_DOWNLOAD, HASH_A)], (OK,)),
            ("A4AF to this", 0x16, [hash_tag(T_DOWNLOAD, HASH_A)], (OK,)),
            ("A4AF to others", 0x18, [hash_tag(T_DOWNLOAD, HASH_A)], (OK,)),
        ])
        files = self.downloads()
        self.assertEqual({HASH_A, HASH_B}, set(files))
        a, b = files[HASH_A], files[HASH_B]
        self.assertEqual(PS_PAUSED, child(a, T_FILE_STATUS).value())
        self.assertEqual(2, child(a, T_DOWNLOAD_PRIO).value())
        self.assertEqual(1, child(b, T_DOWNLOAD_STOPPED).value())
        # Only the listed ids.
        opcode, tags = self.ec.ask(0x0D, [Tag.integer(T_DOWNLOAD, a.value())])
        self.assertEqual([a.value()], [t.value() for t in tags])

        self.run_table([
            ("priority 5 is automatic", 0x1C, [hash_tag(T_DOWNLOAD, HASH_A, [Tag.integer(T_DOWNLOAD_PRIO, 5)])], (OK,)),
            ("resume", 0x1A, [hash_tag(T_DOWNLOAD, HASH_A)], (OK,)),
            ("delete", 0x1D, [hash_tag(T_DOWNLOAD, HASH_B)], (OK,)),
            ("delete again", 0x1D, [hash_tag(T_DOWNLOAD, HASH_B)],
             (FAILED, ["FileHash not found: " + HASH_B.hex().upper()])),
        ])
        files = self.downloads()
        self.assertEqual({HASH_A}, set(files))
        self.assertNotEqual(PS_PAUSED, child(files[HASH_A], T_FILE_STATUS).value())
        self.assertGreaterEqual(child(files[HASH_A], T_DOWNLOAD_PRIO).value(), 10)
        # The deleted download's id lists nothing.
        opcode, tags = self.ec.ask(0x0D, [Tag.integer(T_DOWNLOAD, b.value())])
        self.assertEqual([], tags)

    def test_2_shared_files_rename_priority_comment(self):
        entry = self.wait_shared("shared.txt")
        hash_ = child(entry, T_FILE_HASH).data
        incoming = os.path.join(self.node.cfg, "Incoming")
        self.run_table([
            ("rename with a folder part", 0x25, [hash_tag(T_SHAREDFILE, hash_),
                                                 Tag.string(T_FILE_NAME, "../escaped.txt")],
             (FAILED, ["Unable to rename file."])),
            ("rename with a slash", 0x25, [hash_tag(T_SHAREDFILE, hash_), Tag.string(T_FILE_NAME, "sub/x.txt")],
             (FAILED, ["Unable to rename file."])),
            ("rename to ..", 0x25, [hash_tag(T_SHAREDFILE, hash_), Tag.string(T_FILE_NAME, "..")],
             (FAILED, ["Unable to rename file."])),
            ("rename to nothing", 0x25, [hash_tag(T_SHAREDFILE, hash_), Tag.string(T_FILE_NAME, "")],
             (FAILED, ["Invalid file name."])),
            ("rename an unknown file", 0x25, [hash_tag(T_SHAREDFILE, UNKNOWN), Tag.string(T_FILE_NAME, "x")],
             (FAILED, ["File not found."])),
            ("rename without tags", 0x25, [], (FAILED, ["File not found."])),
            ("rename", 0x25, [hash_tag(T_SHAREDFILE, hash_), Tag.string(T_FILE_NAME, "renamed.txt")], (OK,)),
            ("priority high", 0x11, [hash_tag(T_SHAREDFILE, hash_, [Tag.integer(T_SHARED_PRIO, 2)])], (OK,)),
            ("priority 9", 0x11, [hash_tag(T_SHAREDFILE, hash_, [Tag.integer(T_SHARED_PRIO, 9)])],
             (FAILED, ["Invalid priority."])),
            ("comment", 0x55, [hash_tag(T_SHAREDFILE, hash_), Tag.string(T_SHARED_COMMENT, "good one"),
                               Tag.integer(T_SHARED_RATING, 4)], (OK,)),
            ("comment on an unknown file", 0x55, [hash_tag(T_SHAREDFILE, UNKNOWN)], (FAILED, ["File not found."])),
            ("rating 9", 0x55, [hash_tag(T_SHAREDFILE, hash_), Tag.integer(T_SHARED_RATING, 9)],
             (FAILED, ["Invalid rating."])),
            ("shared at level 4", 0x10, [Tag.integer(T_DETAIL_LEVEL, 4)],
             (FAILED, ["Invalid opcode (wrong protocol version?)"])),
        ])
        self.assertEqual(["renamed.txt"], sorted(os.listdir(incoming)))
        self.assertFalse(os.path.exists(os.path.join(self.node.cfg, "escaped.txt")))
        entry = self.shared()["renamed.txt"]
        self.assertEqual(2, child(entry, T_SHARED_PRIO).value())
        self.assertEqual("good one", child(entry, T_SHARED_COMMENT).value())
        self.assertEqual(4, child(entry, T_SHARED_RATING).value())

    def test_3_log_state_categories(self):
        self.run_table([
            ("log line", 0x33, [Tag.string(ec.T_STRING, "first remote line")], (OK,)),
            ("critical log line", 0x33, [Tag.string(ec.T_STRING, "last remote line"), Tag(T_LOG_CRITICAL, 1)], (OK,)),
            ("last log line", 0x3E, [], (LOG,), lambda tags: self.assertRegex(
                texts(tags)[0], r"^!\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: last remote line$")),
            ("log", 0x35, [], (LOG,), lambda tags: self.assertIn("first remote line", texts(tags)[0])),
            ("connection state", 0x0B, [], (CONNSTATE,),
             lambda tags: self.assertEqual(T_CONNSTATE, tags[0].name)),
            ("delete category 0", 0x43, [Tag(T_CATEGORY, ec.TYPE_CUSTOM, b"", [Tag.integer(T_CATEGORY, 0)])],
             (FAILED, ["Invalid category."])),
            ("delete a category beyond the last", 0x43,
             [Tag(T_CATEGORY, ec.TYPE_CUSTOM, b"", [Tag.integer(T_CATEGORY, 5)])], (FAILED, ["Invalid category."])),
            ("delete category without tags", 0x43, [], (FAILED, ["Invalid category."])),
            ("clear completed of unknown ids", 0x53, [Tag.integer(T_ITEM_ID, 999999)], (OK,)),
            ("unknown opcode", 0x7E, [], (FAILED, ["Invalid opcode (wrong protocol version?)"])),
        ])

    def test_3b_categories_and_sources(self):
        folder = os.path.join(self.node.cfg, "films")

        def category(index, title, path=folder, children=()):
            return Tag(T_CATEGORY, ec.TYPE_U8, bytes([index]),
                       [Tag.string(0x1102, path), Tag.string(0x1106, title)] + list(children))

        def delete(index):
            return [Tag(T_CATEGORY, ec.TYPE_CUSTOM, b"", [Tag.integer(T_CATEGORY, index)])]
        self.run_table([
            ("create", 0x41, [category(0, "Films")], (OK,)),
            ("create with two tags", 0x41, [category(0, "A"), category(0, "B")], (FAILED, ["Invalid category."])),
            ("update", 0x42, [category(1, "Movies")], (OK,)),
            ("update beyond the last", 0x42, [category(9, "None")], (FAILED, ["Invalid category."])),
            ("download into it", 0x1E, [hash_tag(T_DOWNLOAD, HASH_A, [Tag.integer(T_DOWNLOAD_CAT, 1)])], (OK,)),
        ])
        self.assertTrue(os.path.isdir(folder))
        groups, _ = self.prefs(0x0001)
        titles = [child(c, 0x1106).value() for c in groups[0x1100].children]
        self.assertEqual("Movies", titles[-1])
        self.assertEqual(1, child(self.downloads()[HASH_A], T_DOWNLOAD_CAT).value())
        self.run_table([
            ("delete it", 0x43, delete(1), (OK,)),
            ("delete it again", 0x43, delete(1), (FAILED, ["Invalid category."])),
            ("swap an unknown client", 0x54, [Tag.integer(0x0600, 999999), hash_tag(T_DOWNLOAD, HASH_A)],
             (FAILED, ["Client not found."])),
        ])
        # Its downloads go back to the first category.
        self.assertEqual(0, child(self.downloads()[HASH_A], T_DOWNLOAD_CAT).value())

    def test_4_log_answer_is_capped(self):
        # Lines of 60 kB: the log file grows past the cap quickly.
        line = "y" * 60000
        for _ in range(20):
            self.assertEqual(OK, self.ec.ask(0x33, [Tag.string(ec.T_STRING, line)])[0])
        self.assertGreater(os.path.getsize(self.node.log), 1024 * 1024)
        opcode, tags = self.ec.ask(0x35)
        self.assertEqual(LOG, opcode)
        self.assertLessEqual(len(texts(tags)[0].encode()), 1024 * 1024)
        self.assertIn(line, texts(tags)[0])

    def prefs(self, selector=EVERY_GROUP, level=None):
        tags = [Tag.integer(T_PREFS_SELECT, selector)]
        if level is not None:
            tags.append(Tag.integer(T_DETAIL_LEVEL, level))
        self.ec.sock.sendall(ec.encode_frame(GET_PREFS, tags))
        header = ec.recv_exact(self.ec.sock, 8)
        payload = ec.recv_exact(self.ec.sock, int.from_bytes(header[4:], "big"))
        reader = ec.Reader(payload, False)
        self.assertEqual(SET_PREFS, reader.number(1))
        groups = {t.name: t for t in (reader.tag() for _ in range(reader.number(2))) if t.name != T_DETAIL_LEVEL}
        return groups, payload

    def set_prefs(self, groups, level=None):
        tags = list(groups)
        if level is not None:
            tags.append(Tag.integer(T_DETAIL_LEVEL, level))
        self.assertEqual(OK, self.ec.ask(SET_PREFS, tags)[0])

    def test_5_preferences(self):
        # Every group at every detail level; the stored password digests
        # never travel, a set password is an empty tag.
        for level in (None, 0, 1, 3, 4):
            with self.subTest(level=level):
                groups, payload = self.prefs(level=level)
                self.assertNotIn(bytes.fromhex(WEB_DIGEST), payload)
                self.assertNotIn(bytes.fromhex(WEB_LOW_DIGEST), payload)
                self.assertNotIn(WEB_DIGEST.encode(), payload)
                remote = groups[G_REMOTE]
                self.assertEqual(b"", child(remote, T_PASSWORD).data)
                self.assertEqual(b"", child(child(remote, WEB_GUEST), T_PASSWORD).data)
                self.assertEqual({0x1200, 0x1300, 0x1400, 0x1500, 0x1600, 0x1700, 0x1800, 0x1900, 0x1A00, 0x1C00,
                                  0x1D00, 0x1E00, 0x1F00}, set(groups))
        groups, _ = self.prefs(0x0400)
        self.assertEqual({}, groups)

        def conn(*children):
            return Tag(G_CONNECTIONS, ec.TYPE_CUSTOM, b"", list(children))

        # Level 2: an absent flag and a flag without data leave theirs; a
        # flag with a value sets it; values are stored with their clamps.
        self.set_prefs([conn(Tag.integer(C_MAX_UL, 77), Tag.integer(C_SLOTS, 0), Tag(C_RECONNECT, ec.TYPE_CUSTOM),
                             Tag.integer(C_UDP_DISABLED, 1), Tag.string(I2P_CLIENT_NAME, "from-connections")),
                        Tag(G_TWEAKS, ec.TYPE_CUSTOM, b"", [Tag.integer(KEEPALIVE, 90000)])])
        groups, _ = self.prefs()
        c = groups[G_CONNECTIONS]
        self.assertEqual(77, child(c, C_MAX_UL).value())
        self.assertEqual(1, child(c, C_SLOTS).value())
        self.assertIsNotNone(child(c, C_AUTOCONNECT))
        self.assertIsNotNone(child(c, C_RECONNECT))
        self.assertIsNotNone(child(c, C_UDP_DISABLED))
        self.assertEqual("from-connections", child(groups[G_I2P], I2P_CLIENT_NAME).value())
        self.assertEqual(60000, child(groups[G_TWEAKS], KEEPALIVE).value())
        # UDP back on by its flag's value; I2P values in their own group.
        self.set_prefs([conn(Tag.integer(C_UDP_DISABLED, 0)),
                        Tag(G_I2P, ec.TYPE_CUSTOM, b"", [Tag.string(I2P_CLIENT_NAME, "from-i2p"),
                                                         Tag.integer(I2P_IN_HOPS, 3)])])
        groups, _ = self.prefs()
        self.assertIsNone(child(groups[G_CONNECTIONS], C_UDP_DISABLED))
        self.assertEqual("from-i2p", child(groups[G_I2P], I2P_CLIENT_NAME).value())
        self.assertEqual(3, child(groups[G_I2P], I2P_IN_HOPS).value())
        # At another level presence is on, absence off.
        self.set_prefs([conn(Tag(C_UDP_DISABLED, ec.TYPE_CUSTOM), Tag(C_KAD, ec.TYPE_CUSTOM))], level=0)
        groups, _ = self.prefs()
        c = groups[G_CONNECTIONS]
        self.assertIsNone(child(c, C_AUTOCONNECT))
        self.assertIsNotNone(child(c, C_UDP_DISABLED))
        self.assertIsNotNone(child(c, C_KAD))
        self.set_prefs([conn(Tag(C_KAD, ec.TYPE_CUSTOM))], level=0)
        # The empty password tags a front-end sends back keep the passwords.
        self.set_prefs([Tag(G_REMOTE, ec.TYPE_CUSTOM, b"", [Tag(T_PASSWORD, ec.TYPE_CUSTOM),
                                                           Tag(WEB_GUEST, ec.TYPE_CUSTOM, b"",
                                                               [Tag(T_PASSWORD, ec.TYPE_CUSTOM)])])])

    def test_6_pushed_updates(self):
        pushed = Session(self.node, push=True)
        self.addCleanup(pushed.close)
        seen = []

        def wait_for(predicate, seconds=30):
            end = time.time() + seconds
            while time.time() < end:
                for frame in seen:
                    if predicate(*frame):
                        return frame
                pushed.sock.settimeout(max(end - time.time(), 0.1))
                frame = ec.decode_frame(pushed.sock)
                self.assertIsNotNone(frame)
                seen.append((frame[1], frame[3]))
            self.fail("no such pushed packet; seen %s" % [(hex(o), [t.name for t in tags]) for o, tags in seen])

        def download_with(hash_):
            return lambda op, tags: op == DOWNLOAD_QUEUE and tags[0].name == T_DOWNLOAD and tags[0].children \
                and child(tags[0], T_FILE_HASH).data == hash_
        # Without asking: the state, every download and every shared file.
        wait_for(lambda op, tags: op == 0x0C and tags[0].name == T_CONNSTATE)
        wait_for(download_with(HASH_A))
        wait_for(lambda op, tags: op == SHARED_FILES and child(tags[0], T_FILE_NAME).value() == "renamed.txt")
        # A download added by another front-end, then its removal.
        hash_c = bytes([0xC0] * 16)
        self.assertEqual(OK, self.ec.ask(0x09, [Tag.string(ec.T_STRING, link("c.bin", hash_c))])[0])
        wait_for(download_with(hash_c))
        self.assertEqual(OK, self.ec.ask(0x1D, [hash_tag(T_DOWNLOAD, hash_c)])[0])
        wait_for(lambda op, tags: op == DOWNLOAD_QUEUE and tags[0].type == ec.TYPE_HASH and tags[0].data == hash_c)
        # Pushing never stands in the way of the connection's own requests.
        seen.clear()
        pushed.sock.sendall(ec.encode_frame(0x0B, []))
        wait_for(lambda op, tags: op == CONNSTATE)

    def test_7_incremental_update(self):
        fresh = Session(self.node)
        self.addCleanup(fresh.close)
        level4 = [Tag.integer(T_DETAIL_LEVEL, 4)]
        opcode, first = fresh.ask(0x52, level4)
        self.assertEqual(SHARED_FILES, opcode)
        files = [t for t in first if t.name in (T_DOWNLOAD, T_SHAREDFILE)]
        self.assertEqual({"a.bin", "renamed.txt"}, {child(t, T_FILE_NAME).value() for t in files})
        self.assertEqual([0x0600, 0x0500, 0x0800], [t.name for t in first[-3:]])
        download = [t for t in files if t.name == T_DOWNLOAD][0]
        # The gap list of the empty download: one gap over the whole file.
        self.assertIsNotNone(child(download, 0x0313))
        # Unchanged: only the ids come again.
        opcode, second = fresh.ask(0x52, level4)
        self.assertEqual([t.value() for t in first if t.name in (T_DOWNLOAD, T_SHAREDFILE)],
                         [t.value() for t in second if t.name in (T_DOWNLOAD, T_SHAREDFILE)])
        for tag in second:
            self.assertEqual([], tag.children, hex(tag.name))
        # A change sends just what changed.
        self.assertEqual(OK, self.ec.ask(0x19, [hash_tag(T_DOWNLOAD, HASH_A)])[0])
        opcode, third = fresh.ask(0x52, level4)
        changed = [t for t in third if t.name == T_DOWNLOAD][0]
        self.assertEqual(PS_PAUSED, child(changed, T_FILE_STATUS).value())
        self.assertIsNone(child(changed, T_FILE_NAME))
        self.assertEqual(OK, self.ec.ask(0x1A, [hash_tag(T_DOWNLOAD, HASH_A)])[0])
        self.assertEqual((FAILED, ["Invalid opcode (wrong protocol version?)"]),
                         (lambda r: (r[0], texts(r[1])))(fresh.ask(0x52, [])))

    def test_9_shutdown_stops_the_node(self):
        self.assertEqual(OK, self.ec.ask(0x08)[0])
        self.assertEqual(0, self.node.process.wait(90))
        self.assertIn("External Connection: shutdown requested", ec.read_text(self.node.log))
        conf = ec.read_text(os.path.join(self.node.cfg, "tolvo.conf"))
        self.assertIn("MaxUpload=77\n", conf)
        self.assertIn("I2PClientName=from-i2p\n", conf)
        self.assertIn("Password=" + WEB_DIGEST + "\n", conf)
        self.assertIn("PasswordLow=" + WEB_LOW_DIGEST + "\n", conf)


def destination(seed):
    """387 raw bytes of a destination with the null certificate, and its text."""
    raw = bytes((seed * 7 + i * 13 + 1) % 251 + 1 for i in range(384)) + b"\0\0\0"
    text = base64.b64encode(raw).decode().replace("+", "-").replace("/", "~")
    return raw, text


def dest_code(raw):
    return int.from_bytes(raw[:4], "little")


STATS, SERVER_LIST, UPLOAD_QUEUE, STRINGS = 0x0C, 0x2D, 0x20, 0x06
SEARCH_RESULTS, SEARCH_PROGRESS, GRAPHS, STATTREE, KAD_CONTACTS = 0x28, 0x29, 0x45, 0x47, 0x5C
T_SERVER, T_SERVER_ADDRESS, T_SERVER_NAME, T_SERVER_STATIC, T_SERVER_PRIO, T_SERVER_DEST_CODE = \
    0x0500, 0x0501, 0x0502, 0x0503, 0x0504, 0x0505
T_STATS_LOGLINES, T_STATS_UL_RATE, T_STATS_UL_LIMIT = 0x0203, 0x0207, 0x0209
T_SEARCH_TEXT, T_SEARCH_PROGRESS, T_SEARCHFILE = 0x0700, 0x0707, 0x0706
T_FRIEND, T_FRIEND_ADD, T_FRIEND_HASH, T_FRIEND_DEST, T_FRIEND_NAME = 0x0800, 0x0801, 0x0802, 0x0803, 0x0804
T_FRIEND_REMOVE, T_FRIEND_SLOT, T_FRIEND_SHARED, T_FRIEND_CLIENT = 0x0805, 0x0806, 0x0807, 0x0808
T_GRAPH_COUNT, T_GRAPH_STEP, T_GRAPH_LAST_TIME, T_GRAPH_DATA = 0x1B01, 0x1B02, 0x1B03, 0x1B04
T_STATTREE_LIMIT, T_STATTREE_NODE, T_STATTREE_NODE_ID = 0x1B05, 0x1B06, 0x1B09
T_KAD_CONTACTS_REQ, T_BOOTSTRAP_DEST, T_CLIENT, T_SERVER_VERSION, T_PREFS_NICK = 0x1E02, 0x0008, 0x0600, 0x050B, 0x1201


FRIEND_NAME = "J\u00fcrgen \u00e9t\u00e9"


def prepare_networks(cfg):
    # No fetch may leave the machine: every URL the node could fetch from on
    # its own is empty or on loopback.
    with open(os.path.join(cfg, "tolvo.conf"), "a") as conf:
        conf.write("[Pexil]\nNick=remote tester\nConnectToED2K=1\nConnectToKad=1\nAutoconnect=0\n"
                   "IPFilterURL=\nIPFilterAutoLoad=0\nNewVersionCheck=0\nServerlist=0\n")


class ECRemainingRequestsTest(unittest.TestCase):
    """Statistics, servers, searches, networks and friends on a node of its own."""

    @classmethod
    def setUpClass(cls):
        cls.node = ec.Node(prepare_networks)
        listening = "*** TCP socket (ECServer) listening on 127.0.0.1:%d" % cls.node.port
        if not cls.node.wait_for_log(listening):
            cls.node.stop()
            cls.node.remove()
            raise AssertionError("the node did not listen")
        cls.ec = Session(cls.node)

    @classmethod
    def tearDownClass(cls):
        cls.ec.close()
        code = cls.node.stop()
        try:
            assert code == 0, code
            # The friend left by test_friends is in the list saved at exit.
            with open(os.path.join(cls.node.cfg, "pxfriends.met"), "rb") as f:
                saved = f.read()
            assert saved[:5] == b"\x0e\x01\0\0\0", saved[:5]
            assert saved[5:21] == HASH_B and saved[21:408] == destination(4)[0], "friend record"
            assert FRIEND_NAME.encode() in saved[416:], saved[416:]
        finally:
            cls.node.remove()

    run_table = ECDispatchTest.run_table

    def full_update(self, session):
        opcode, tags = session.ask(0x52, [Tag.integer(T_DETAIL_LEVEL, 4)])
        self.assertEqual(SHARED_FILES, opcode)
        return {t.name: t for t in tags if t.name in (0x0600, 0x0500, 0x0800)}

    def test_statistics_graphs_and_tree(self):
        for i in range(3):
            self.assertEqual(OK, self.ec.ask(0x33, [Tag.string(ec.T_STRING, "stats line %d" % i)])[0])
        # The history takes one sample a second.
        time.sleep(2.5)

        def stats_full(tags):
            named = {t.name: t for t in tags}
            self.assertIn(T_STATS_UL_RATE, named)
            self.assertEqual(0, named[T_STATS_UL_RATE].value())
            self.assertIn(T_CONNSTATE, named)
            lines = [c.value() for c in named[T_STATS_LOGLINES].children]
            self.assertLessEqual(len(lines), 200)
            self.assertTrue(any("stats line 2" in line for line in lines), lines[-5:])

        def graphs(tags):
            named = {t.name: t for t in tags}
            data = named[T_GRAPH_DATA].data
            self.assertTrue(data and len(data) % 16 == 0, len(data))
            self.assertLessEqual(len(data) // 16, 10)
            self.assertGreater(float(named[T_GRAPH_LAST_TIME].value().decode().rstrip("\0")), 0)

        def tree(tags):
            named = {t.name: t for t in tags}
            root = named[T_STATTREE_NODE]
            self.assertEqual(T_STATTREE_NODE_ID, root.children[0].name)
            self.assertEqual("2.3.2", named[T_SERVER_VERSION].value())
            self.assertEqual("remote tester", named[T_PREFS_NICK].value())
            # Capped: no node shows more than two children of its own.
            nodes = [c for c in root.children if c.name == T_STATTREE_NODE]
            self.assertTrue(nodes)

        detail = "Your client is not configured for this detail level."
        graph_request = [Tag.integer(T_GRAPH_COUNT, 10), Tag.integer(T_GRAPH_STEP, 1)]
        self.run_table([
            ("statistics at level 2", 0x0A, [], (STATS,), stats_full),
            # Level 3: nothing but the connection state.
            ("statistics at level 3", 0x0A, [Tag.integer(T_DETAIL_LEVEL, 3)], (STATS,),
             lambda tags: self.assertEqual([T_CONNSTATE], [t.name for t in tags])),
            ("statistics at level 0", 0x0A, [Tag.integer(T_DETAIL_LEVEL, 0)], (STATS,),
             lambda tags: self.assertNotIn(T_STATS_LOGLINES, [t.name for t in tags])),
            ("graphs at level 0", 0x44, [Tag.integer(T_DETAIL_LEVEL, 0)] + graph_request, (FAILED, [detail])),
            ("graphs at level 4", 0x44, [Tag.integer(T_DETAIL_LEVEL, 4)] + graph_request, (FAILED, [detail])),
            ("graphs at level 9", 0x44, [Tag.integer(T_DETAIL_LEVEL, 9)] + graph_request, (FAILED, [""])),
            ("graphs", 0x44, graph_request, (GRAPHS,), graphs),
            ("graphs with a step of 0", 0x44, [Tag.integer(T_GRAPH_COUNT, 10)], (FAILED, ["No points for graph."])),
            ("graphs with a string count", 0x44, [Tag.string(T_GRAPH_COUNT, "10"), Tag.integer(T_GRAPH_STEP, 1)],
             (FAILED, ["No points for graph."])),
            ("statistics tree", 0x46, [Tag.integer(T_STATTREE_LIMIT, 2), Tag.integer(T_DETAIL_LEVEL, 1)],
             (STATTREE,), tree),
            ("uploads", 0x0E, [], (UPLOAD_QUEUE,), lambda tags: self.assertEqual([], tags)),
            ("uploads of an unknown client", 0x0E, [Tag.integer(T_CLIENT, 999999)], (UPLOAD_QUEUE,),
             lambda tags: self.assertEqual([], tags)),
        ])

    def test_servers(self):
        raw, text = destination(1)
        code = dest_code(raw)
        missing = "server not found: [0.0.0.0:0]"
        self.run_table([
            ("add", 0x31, [Tag.string(T_SERVER_ADDRESS, text), Tag.string(T_SERVER_NAME, "loop server")], (OK,)),
            ("add it again", 0x31, [Tag.string(T_SERVER_ADDRESS, text)], (FAILED, ["Server not added"])),
            ("add without an address", 0x31, [Tag.string(T_SERVER_NAME, "x")], (FAILED, ["Server not added"])),
            ("add with a certificate", 0x31, [Tag.string(T_SERVER_ADDRESS, text[:-4] + "BQAA")],
             (FAILED, ["Server not added"])),
            ("list", 0x2C, [], (SERVER_LIST,), lambda tags: self.assertEqual(
                [(raw, "loop server")], [(t.data, child(t, T_SERVER_NAME).value()) for t in tags])),
            ("connect to an unknown server", 0x2F, [Tag.integer(T_SERVER, 12345)], (FAILED, [missing])),
            ("remove an unknown server", 0x30, [Tag.integer(T_SERVER, 12345)], (FAILED, [missing])),
            ("remove without a server", 0x30, [], (FAILED, ["need to define server to be removed"])),
            ("disconnect while not connected", 0x2E, [], (FAILED, ["Not connected to a server."])),
            ("servers from an empty URL", 0x32, [Tag.string(ec.T_STRING, "")], (FAILED, ["Invalid URL."])),
        ])
        servers = self.full_update(self.ec)[T_SERVER].children
        self.assertEqual(1, len(servers))
        self.assertEqual(code, child(servers[0], T_SERVER_DEST_CODE).value())
        self.assertEqual("loop server", child(servers[0], T_SERVER_NAME).value())
        server_id = servers[0].value()
        self.run_table([
            ("priority 9", 0x56, [Tag.integer(T_SERVER, server_id), Tag.integer(T_SERVER_PRIO, 9)],
             (FAILED, ["Invalid priority."])),
            ("flags of an unknown id", 0x56, [Tag.integer(T_SERVER, 999999), Tag.integer(T_SERVER_PRIO, 1)],
             (FAILED, ["Server not found."])),
            ("static and high", 0x56, [Tag.integer(T_SERVER, server_id), Tag.integer(T_SERVER_STATIC, 1),
                                       Tag.integer(T_SERVER_PRIO, 1)], (OK,)),
            ("list shows the flags", 0x2C, [], (SERVER_LIST,), lambda tags: self.assertEqual(
                (1, 1), (child(tags[0], T_SERVER_STATIC).value(), child(tags[0], T_SERVER_PRIO).value()))),
        ])
        # Only what changed comes again: the two flags.
        servers = self.full_update(self.ec)[T_SERVER].children
        self.assertEqual({T_SERVER_STATIC, T_SERVER_PRIO}, {c.name for c in servers[0].children})
        self.run_table([
            ("remove", 0x30, [Tag.integer(T_SERVER, code)], (OK,)),
            ("remove it again", 0x30, [Tag.integer(T_SERVER, code)], (FAILED, [missing])),
            ("list is empty", 0x2C, [], (SERVER_LIST,), lambda tags: self.assertEqual([], tags)),
            ("flags of the removed server", 0x56, [Tag.integer(T_SERVER, server_id), Tag.integer(T_SERVER_PRIO, 1)],
             (FAILED, ["Server not found."])),
        ])
        self.assertEqual([], self.full_update(self.ec)[T_SERVER].children)
        with open(os.path.join(self.node.cfg, "staticservers.dat"), encoding="utf-8", errors="replace") as f:
            self.assertNotIn(text, f.read())

    def test_searches(self):
        unknown = "Search result not found: " + UNKNOWN.hex().upper()

        def search(type_, text="ubuntu"):
            return [Tag(T_SEARCH_TEXT & 0, ec.TYPE_U8, bytes([type_]), [Tag.string(T_SEARCH_TEXT, text)])]
        self.run_table([
            ("web search", 0x26, search(3), (FAILED, ["WebSearch from remote interface makes no sense."])),
            ("unknown search type", 0x26, search(7), (FAILED, [""])),
            ("local search without a server", 0x26, search(0),
             (FAILED, ["eD2k search can't be done if eD2k is not connected"])),
            ("search without tags", 0x26, [], (FAILED, ["eD2k search can't be done if eD2k is not connected"])),
            ("progress", 0x29, [], (SEARCH_PROGRESS,),
             lambda tags: self.assertEqual([(T_SEARCH_PROGRESS, 0)], [(t.name, t.value()) for t in tags])),
            ("results", 0x28, [], (SEARCH_RESULTS,), lambda tags: self.assertEqual([], tags)),
            ("results at level 4", 0x28, [Tag.integer(T_DETAIL_LEVEL, 4)], (SEARCH_RESULTS,),
             lambda tags: self.assertEqual([], tags)),
            ("download an unknown result", 0x2A, [hash_tag(T_SEARCHFILE, UNKNOWN, [Tag.integer(T_DOWNLOAD_CAT, 0)])],
             (FAILED, [unknown])),
            ("stop", 0x27, [], (CONNSTATE,), lambda tags: self.assertEqual([], tags)),
        ])

    def test_friends(self):
        raw_a, _ = destination(3)
        raw_b, _ = destination(4)
        oops = (FAILED, ["OOPS! OpCode processing error!"])
        bad_dest = (FAILED, ["Friend not added: invalid destination."])

        def add(*children):
            return [Tag(T_FRIEND_ADD, ec.TYPE_CUSTOM, b"", list(children))]

        def record(hash_=HASH_A, dest=raw_a, name="alice"):
            return [hash_tag(T_FRIEND_HASH, hash_), Tag(T_FRIEND_DEST, 10, dest), Tag.string(T_FRIEND_NAME, name)]

        def on(command, friend_id, value=None):
            type_, data = (ec.TYPE_CUSTOM, b"") if value is None else (ec.TYPE_U8, bytes([value]))
            return [Tag(command, type_, data, [Tag.integer(T_FRIEND, friend_id)])]

        self.assertEqual([], self.full_update(self.ec)[T_FRIEND].children)
        self.run_table([
            ("add by destination", 0x57, add(*record()), (OK,)),
            ("add with a UTF-8 name", 0x57, add(*record(HASH_B, raw_b, FRIEND_NAME)), (OK,)),
            ("add an unknown client", 0x57, add(Tag.integer(T_CLIENT, 999999)), oops),
            ("add a client named by a string", 0x57, add(Tag.string(T_CLIENT, "1")), oops),
            ("add without a name", 0x57, add(*record()[:2]), oops),
            ("add without a destination", 0x57, add(record()[0], record()[2]), oops),
            ("add with a string hash", 0x57, add(Tag.string(T_FRIEND_HASH, "x"), *record()[1:]),
             (FAILED, ["Friend not added: invalid user hash or name."])),
            ("add with a numeric name", 0x57, add(*record()[:2], Tag.integer(T_FRIEND_NAME, 7)),
             (FAILED, ["Friend not added: invalid user hash or name."])),
            ("add with a certificate", 0x57, add(*record(dest=raw_a[:384] + b"\5\0\0")), bad_dest),
            ("add with a short destination", 0x57, add(*record(dest=raw_a[:200])), bad_dest),
            ("add with a destination text", 0x57,
             add(record()[0], Tag.string(T_FRIEND_DEST, destination(3)[1]), record()[2]), bad_dest),
            ("shared files", 0x57, [Tag(T_FRIEND_SHARED, ec.TYPE_CUSTOM)],
             (FAILED, ["Request shared files list not implemented yet."])),
            ("no command", 0x57, [], oops),
            ("remove an unknown id", 0x57, on(T_FRIEND_REMOVE, 999999), oops),
            ("remove without an id", 0x57, [Tag(T_FRIEND_REMOVE, ec.TYPE_CUSTOM)], oops),
            ("slot of an unknown id", 0x57, on(T_FRIEND_SLOT, 999999, 1), oops),
        ])
        friends = self.full_update(self.ec)[T_FRIEND].children
        self.assertEqual([("alice", HASH_A, dest_code(raw_a), 0), (FRIEND_NAME, HASH_B, dest_code(raw_b), 0)],
                         [(child(t, T_FRIEND_NAME).value(), child(t, T_FRIEND_HASH).data,
                           child(t, T_FRIEND_DEST).value(), child(t, T_FRIEND_CLIENT).value()) for t in friends])
        alice, bob = friends[0].value(), friends[1].value()
        self.assertNotEqual(alice, bob)
        # Unchanged friends come again as their ids alone.
        again = self.full_update(self.ec)[T_FRIEND].children
        self.assertEqual([(alice, []), (bob, [])], [(t.value(), t.children) for t in again])
        self.run_table([
            # The slot is held by a friend's client: none is connected here.
            ("give the slot to an unconnected friend", 0x57, on(T_FRIEND_SLOT, alice, 1),
             (FAILED, ["The friend is not connected: no friend slot given."])),
            ("take the slot", 0x57, on(T_FRIEND_SLOT, alice, 0), (OK,)),
            ("slot with a string value", 0x57, [Tag.string(T_FRIEND_SLOT, "1")], oops),
            ("slot without a value", 0x57, on(T_FRIEND_SLOT, alice), oops),
            ("remove a friend named by a string", 0x57,
             [Tag(T_FRIEND_REMOVE, ec.TYPE_CUSTOM, b"", [Tag.string(T_FRIEND, str(alice))])], oops),
            ("remove", 0x57, on(T_FRIEND_REMOVE, alice), (OK,)),
            ("remove it again", 0x57, on(T_FRIEND_REMOVE, alice), oops),
            ("slot of the removed friend", 0x57, on(T_FRIEND_SLOT, alice, 0), oops),
        ])
        self.assertEqual([bob], [t.value() for t in self.full_update(self.ec)[T_FRIEND].children])
        # Saved after every change: only the second friend is on disk.
        with open(os.path.join(self.node.cfg, "pxfriends.met"), "rb") as f:
            saved = f.read()
        self.assertEqual(b"\x0e\x01\0\0\0" + HASH_B + raw_b, saved[:408])

    def test_networks_and_friends(self):
        raw, _ = destination(2)
        self.run_table([
            ("bootstrap without a destination", 0x4E, [], (FAILED, ["Invalid destination."])),
            ("bootstrap from a string", 0x4E, [Tag.string(T_BOOTSTRAP_DEST, "x")], (FAILED, ["Invalid destination."])),
            ("bootstrap from a destination with a certificate", 0x4E,
             [Tag(T_BOOTSTRAP_DEST, 10, raw[:384] + b"\5\0\0")], (FAILED, ["Invalid destination."])),
            # No router runs: the I2P network never comes up here.
            ("bootstrap", 0x4E, [Tag(T_BOOTSTRAP_DEST, 10, raw)], (FAILED, ["The I2P network is not ready."])),
            ("Kad start", 0x48, [], (OK,)),
            ("Kad stop", 0x49, [], (OK,)),
            ("contacts without the request tag", 0x5B, [], (FAILED, ["Invalid opcode (wrong protocol version?)"])),
            ("contacts", 0x5B, [Tag.string(T_KAD_CONTACTS_REQ, "all")], (KAD_CONTACTS,),
             lambda tags: self.assertEqual([(T_KAD_CONTACTS_REQ, "all"), (ec.T_STRING, "")],
                                           [(t.name, t.value()) for t in tags])),
            ("IP filter reload", 0x2B, [], (OK,)),
            ("IP filter from the empty preference", 0x51, [Tag.string(ec.T_STRING, "")], (FAILED, ["Invalid URL."])),
            ("IP filter from loopback", 0x51, [Tag.string(ec.T_STRING, "http://127.0.0.1:9/ipfilter.dat")], (OK,)),
            ("nodes from an empty URL", 0x4D, [Tag.string(ec.T_STRING, "")], (FAILED, ["Invalid URL."])),
            ("nodes from loopback", 0x4D, [Tag.string(ec.T_STRING, "http://127.0.0.1:9/nodes.dat")], (OK,)),
            ("disconnect with nothing connected", 0x4B, [], (OK,)),
            ("network stop", 0x59, [], (OK,)),
        ])
        update = self.full_update(self.ec)
        self.assertEqual([], update[T_CLIENT].children)
        # Only loopback was asked for the URLs.
        conf = ec.read_text(os.path.join(self.node.cfg, "tolvo.conf"))
        self.assertNotIn("IPFilterURL=http", conf)


def router_destinations():
    """The public texts of destinations made by a real I2P router."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "data", "destinations.json")
    with open(path) as f:
        return [pair["pub"] for pair in json.load(f)]


def certified(text, cert=b"\5\0\4"):
    """The same destination text with other certificate bytes."""
    raw = base64.b64decode(text.replace("-", "+").replace("~", "/"))[:384] + cert
    return base64.b64encode(raw).decode().replace("+", "-").replace("/", "~")


class ECOutsideTextTest(unittest.TestCase):
    """Destination texts that do not decode, in staticservers.dat and over EC."""

    SKIPPED = "Skipped a server of 'staticservers.dat' with a malformed destination"

    @classmethod
    def setUpClass(cls):
        dests = router_destinations()
        cls.good = dests[:2]
        cls.bad = {"bangs": "!" * 516, "one bang": dests[2][:100] + "!" + dests[2][101:],
                   "certificate": certified(dests[3])}

        def prepare_static(cfg):
            prepare_networks(cfg)
            lines = ["%s,1,good one" % cls.good[0]]
            lines += ["%s,0,%s" % (text, name) for name, text in cls.bad.items()]
            lines.append("%s,2,good two" % cls.good[1])
            with open(os.path.join(cfg, "staticservers.dat"), "w") as f:
                f.write("\r\n".join(lines) + "\r\n")

        cls.node = ec.Node(prepare_static)
        listening = "*** TCP socket (ECServer) listening on 127.0.0.1:%d" % cls.node.port
        if not cls.node.wait_for_log(listening):
            cls.node.stop()
            output = ec.read_text(os.path.join(cls.node.dir, "stdout"))
            cls.node.remove()
            raise AssertionError("the node did not listen:\n" + output[-3000:])
        cls.ec = Session(cls.node)

    @classmethod
    def tearDownClass(cls):
        cls.ec.close()
        if cls.node.process.poll() is None:
            cls.node.stop()
        cls.node.remove()

    run_table = ECDispatchTest.run_table

    def server_names(self):
        opcode, tags = self.ec.ask(0x2C)
        self.assertEqual(SERVER_LIST, opcode)
        return sorted(child(t, T_SERVER_NAME).value() for t in tags)

    def test_bad_destinations_are_refused_and_the_node_lives_on(self):
        # Start-up passed over the three bad lines, one log line each, and
        # loaded the good lines around them.
        self.assertEqual(["good one", "good two"], self.server_names())
        log = ec.read_text(self.node.log)
        for name in self.bad:
            self.assertEqual(1, sum(1 for line in log.splitlines()
                                    if self.SKIPPED in line and "(%s)" % name in line), name)

        third = router_destinations()[4]
        not_added = (FAILED, ["Server not added"])
        self.run_table([
            ("516 bangs", 0x31, [Tag.string(T_SERVER_ADDRESS, "!" * 516)], not_added),
            ("one bang", 0x31, [Tag.string(T_SERVER_ADDRESS, third[:515] + "!")], not_added),
            ("standard base64", 0x31, [Tag.string(T_SERVER_ADDRESS, "+" + third[1:])], not_added),
            ("a non-ASCII character", 0x31, [Tag.string(T_SERVER_ADDRESS, "\u00e9" + third[1:])], not_added),
            ("certificate type 5", 0x31, [Tag.string(T_SERVER_ADDRESS, certified(third))], not_added),
            ("a real destination", 0x31, [Tag.string(T_SERVER_ADDRESS, third), Tag.string(T_SERVER_NAME, "third")],
             (OK,)),
        ])
        self.assertEqual(["good one", "good two", "third"], self.server_names())

        # Shutdown runs in full: the files it writes are written again.
        saved = ["known.met", "clients.met", "statistics.dat", "server.met"]
        for name in saved:
            path = os.path.join(self.node.cfg, name)
            if os.path.exists(path):
                os.remove(path)
        self.assertEqual(OK, self.ec.ask(0x08)[0])
        self.assertEqual(0, self.node.process.wait(90))
        for name in saved:
            self.assertTrue(os.path.exists(os.path.join(self.node.cfg, name)), name)
        with open(os.path.join(self.node.cfg, "server.met"), "rb") as f:
            met = f.read()
        self.assertEqual(b"\xe0\x03\0\0\0", met[:5])
        # The bad lines stay in the file for the user to mend.
        with open(os.path.join(self.node.cfg, "staticservers.dat")) as f:
            static = f.read()
        self.assertIn(self.bad["bangs"], static)


if __name__ == "__main__":
    ec.TOLVO = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
