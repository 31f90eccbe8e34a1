// nodes.dat: every edition read and written, an outside reader and writer
// of the byte layouts, bad and hostile files, the bootstrap edition, and
// the rules that keep a poorer table from overwriting a richer file.

#include "base/MemFile.h"
#include "kademlia/NodeFixture.h"
#include "kademlia/RoutingBin.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/MemFileBytes.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <wx/tokenzr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

using Kademlia::CContact;
using kad_test::MakeDestination;
using kad_test::NodeFixture;
using tolvo_test::ReadFileBytes;
using tolvo_test::WriteFileBytes;

namespace {

// key, keyCode and verified reach the file only in V2 and V3, and V0 leaves out version as well.
// Setting them for another layout has no effect on the bytes.
struct Rec {
	uint8_t version;
	CKadId128 id;
	uint32_t code;
	uint8_t verified = 1;
	uint32_t key = 0;
	uint32_t keyCode = 0;
};

// A nodes.dat: layout 0, 1, 2, 3 (edition 2) or "bootstrap" (3, edition 1).
enum Layout { V0, V1, V2, V3, BOOTSTRAP };

// V0 starts directly with its record count. The other layouts start with a zero in that place,
// followed by the version number, and V3 and BOOTSTRAP put an edition between version and count.
// The header is therefore 4 bytes for V0, 12 for V1 and V2, and 16 for V3 and BOOTSTRAP.
std::string NodesFile(Layout layout, const std::vector<Rec>& records)
{
	CMemFile file(1 << 20);
	switch (layout) {
		case V0: file.WriteUInt32(uint32_t(records.size())); break;
		case V1: file.WriteUInt32(0); file.WriteUInt32(1); file.WriteUInt32(uint32_t(records.size())); break;
		case V2: file.WriteUInt32(0); file.WriteUInt32(2); file.WriteUInt32(uint32_t(records.size())); break;
		case V3:
		case BOOTSTRAP:
			file.WriteUInt32(0);
			file.WriteUInt32(3);
			file.WriteUInt32(layout == BOOTSTRAP ? 1 : 2);
			file.WriteUInt32(uint32_t(records.size()));
			break;
	}
	for (const Rec& r : records) {
		if (layout == V0) {
			file.WriteUInt128(r.id);
			file.WriteAddress(MakeDestination(r.code));
			// Flipping the top bit gives the second destination a code different from the first:
			// 0x1000 becomes 0x80001000.
			file.WriteAddress(MakeDestination(r.code ^ 0x80000000u));
			file.WriteUInt8(0);
			continue;
		}
		file.WriteUInt8(r.version);
		file.WriteUInt128(r.id);
		file.WriteAddress(MakeDestination(r.code));
		// V1 and BOOTSTRAP records end after the address, at 1 + 16 + 387 = 404 bytes. The two
		// keys and the flag add 4 + 4 + 1, which makes 413.
		if (layout == V2 || layout == V3) {
			file.WriteUInt32(r.key);
			file.WriteUInt32(r.keyCode);
			file.WriteUInt8(r.verified);
		}
	}
	const std::vector<uint8_t> bytes = tolvo_test::MemFileBytes(file);
	return std::string(bytes.begin(), bytes.end());
}

// Records with ids spread over the top of the id space (so that a small
// tree takes them all) and codes from 0x1000.
std::vector<Rec> SpreadRecords(size_t count, uint8_t verified = 1, uint32_t seed = 1)
{
	std::mt19937 random(seed);
	std::vector<Rec> records;
	for (size_t i = 0; i < count; ++i) {
		// Versions cycle through 2 to 8: i = 6 gives 8 and i = 7 gives 2 again. The key differs
		// per record, so a mix-up between records shows. The same seed yields the same ids, which
		// lets a test call this again to find out what it wrote.
		Rec r{uint8_t(2 + i % 7), kad_test::RandomId(random), uint32_t(0x1000 + i), verified, uint32_t(i), 0x99};
		records.push_back(r);
	}
	return records;
}

std::string ScriptPath()
{
	return std::string(TOLVO_TEST_DATA_DIR) + "/../../kademlia/nodes_dat.py";
}

// Runs the outside reader and writer; its output, or "" and a failure.
std::string RunScript(const std::string& arguments, int* status)
{
	// Error output is merged into the result, so a failed run can show its reason in the assertion
	// message. The arguments reach the shell unquoted, so paths in them must not contain spaces.
	const std::string command = "python3 " + ScriptPath() + " " + arguments + " 2>&1";
	std::string out;
	FILE* pipe = ::popen(command.c_str(), "r");
	if (!pipe) {
		*status = -1;
		return out;
	}
	char buffer[4096];
	size_t read;
	while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
		out.append(buffer, read);
	}
	*status = ::pclose(pipe);
	return out;
}

bool HavePython()
{
	// Imports struct as well as starting the interpreter; a zero status means both worked.
	return std::system("python3 -c 'import struct' >/dev/null 2>&1") == 0;
}

} // namespace

TEST(KadNodesDat, WrittenFileRoundTripsThroughTheNode)
{
	NodeFixture f;
	WriteFileBytes(f.File("nodes.dat"), NodesFile(V2, SpreadRecords(40)));
	tolvo_test::LogCapture log;
	f.Start();
	ASSERT_EQ(40u, f.Contacts());
	EXPECT_TRUE(log.HasLine(wxT("Read 40 Kad contacts")));
	std::vector<CContact> before;
	f.node->RoutingZone().CopyAllContacts(before);
	// Destroying the node is what writes the file, so the checks on the written bytes have to come
	// after this.
	f.Stop();
	EXPECT_TRUE(log.HasLine(wxT("Wrote 40 Kad contacts")));
	const std::string written = ReadFileBytes(f.File("nodes.dat"));
	// 12 bytes of header and 413 for each record, 16532 in all.
	EXPECT_EQ(12u + 40 * 413, written.size());

	f.Start();
	std::vector<CContact> after;
	f.node->RoutingZone().CopyAllContacts(after);
	ASSERT_EQ(before.size(), after.size());
	// Compared index by index, so the reloaded tree must also list its contacts in the same order
	// as before.
	for (size_t i = 0; i < before.size(); ++i) {
		EXPECT_EQ(before[i].GetKadId(), after[i].GetKadId());
		EXPECT_EQ(before[i].GetVersion(), after[i].GetVersion());
		EXPECT_EQ(kad_test::RawBytes(before[i].GetUDPDest()), kad_test::RawBytes(after[i].GetUDPDest()));
		EXPECT_EQ(before[i].GetUDPKey(), after[i].GetUDPKey());
		EXPECT_EQ(before[i].IsVerified(), after[i].IsVerified());
	}
	EXPECT_FALSE(tolvo_test::PathExists(f.File("nodes.dat.new"))) << "the safe write completed";
}

TEST(KadNodesDat, OutsideWriterAndReaderAgreeWithTheNode)
{
	if (!HavePython()) {
		// Where the CI variable is set a missing interpreter fails the test, so the comparison
		// cannot drop out there unnoticed; elsewhere the test is skipped.
		ASSERT_EQ(nullptr, std::getenv("CI")) << "python3 is needed for the nodes.dat oracle";
		GTEST_SKIP() << "python3 missing";
	}
	for (const char* layout : {"v0", "v1", "v2", "v3"}) {
		SCOPED_TRACE(layout);
		NodeFixture f;
		int status = 0;
		RunScript(std::string("write ") + f.File("nodes.dat") + " " + layout + " 30 7", &status);
		ASSERT_EQ(0, status);
		const std::string listed = RunScript("read " + f.File("nodes.dat"), &status);
		ASSERT_EQ(0, status) << listed;
		f.Start();
		ASSERT_EQ(30u, f.Contacts());
		// Each record of the outside reader is a contact of the node.
		std::istringstream lines(listed);
		std::string line;
		size_t records = 0;
		while (std::getline(lines, line)) {
			std::istringstream fields(line);
			unsigned version;
			std::string id;
			std::string code;
			fields >> version >> id;
			fields >> code;
			bool found = false;
			// The lambda returns its vector by value, and the loop keeps that temporary alive
			// until it ends. Contacts are matched by id, since the tree need not list them in file
			// order.
			for (const CContact& c : [&] { std::vector<CContact> all; f.node->RoutingZone().CopyAllContacts(all); return all; }()) {
				if (std::string(c.GetKadId().HexText().mb_str()) == id) {
					found = true;
					EXPECT_EQ(version, c.GetVersion());
					EXPECT_EQ(std::stoul(code, nullptr, 16), c.GetUDPCode());
				}
			}
			EXPECT_TRUE(found) << line;
			++records;
		}
		EXPECT_EQ(30u, records);
		f.Stop();

		// What the node wrote reads back outside: version 2, every record
		// whole, verified where the old layouts had no flag.
		const std::string written = RunScript("read " + f.File("nodes.dat"), &status);
		ASSERT_EQ(0, status) << written;
		std::istringstream out(written);
		size_t count = 0;
		while (std::getline(out, line)) {
			++count;
			// The flag is the last character of a line. V2 and v3 files bring flags of their own,
			// so only the layouts without one are expected to come back as verified throughout.
			if (std::string(layout) != "v2" && std::string(layout) != "v3") {
				EXPECT_EQ('1', line.back()) << line;
			}
		}
		EXPECT_EQ(30u, count);
		// The zero and the version 2, each four bytes with the lowest first. This holds for a v3
		// input too, so the node writes version 2 whatever it has read. The explicit length 8 is
		// needed because the literal contains zero bytes.
		EXPECT_EQ(std::string("\0\0\0\0\2\0\0\0", 8), ReadFileBytes(f.File("nodes.dat")).substr(0, 8));
	}
}

TEST(KadNodesDat, HeadersThatHoldNothing)
{
	struct Case {
		const char* name;
		std::string bytes;
	};
	// The lengths are passed explicitly, as a string built from the bare literal would stop at its
	// first zero byte.
	const Case cases[] = {
		{"four zero bytes", std::string(4, '\0')},
		{"short count", std::string("\0\0\0", 3)},
		{"count 0 in 7 bytes", std::string(7, '\0')},
		{"version 4", std::string("\0\0\0\0\4\0\0\0", 8)},
		{"version 2 without count", std::string("\0\0\0\0\2\0\0\0", 8)},
		{"empty", std::string()},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		NodeFixture f;
		WriteFileBytes(f.File("nodes.dat"), c.bytes);
		tolvo_test::LogCapture log;
		f.Start();
		EXPECT_EQ(0u, f.Contacts());
		f.Stop();
		// An empty table never replaces the file.
		EXPECT_EQ(c.bytes, ReadFileBytes(f.File("nodes.dat")));
	}
	// Here no file is written at all, in contrast to the cases above, where one exists but yields
	// no contacts.
	NodeFixture missing;
	tolvo_test::LogCapture log;
	missing.Start();
	EXPECT_TRUE(log.HasLine(wxT("No contacts found, please bootstrap, or download a nodes.dat file.")));
}

TEST(KadNodesDat, ACutInAnyFieldKeepsTheWholeRecordsBeforeIt)
{
	const std::vector<Rec> records = SpreadRecords(3);
	for (Layout layout : {V0, V1, V2}) {
		const std::string full = NodesFile(layout, records);
		const size_t header = layout == V0 ? 4 : 12;
		// Sums of the field widths listed below: 16 + 387 + 387 + 1 = 791 for V0, 404 for V1 and
		// 413 for V2. A change to a layout must be made in both places.
		const size_t size = layout == V0 ? 791 : layout == V1 ? 404 : 413;
		ASSERT_EQ(header + 3 * size, full.size());
		// Cuts at, just after and just before the end of every field.
		std::vector<size_t> fields = layout == V0 ? std::vector<size_t>{4} : std::vector<size_t>{4, 8, 12};
		const std::vector<size_t> recordFields = layout == V0 ? std::vector<size_t>{16, 387, 387, 1}
			: layout == V1 ? std::vector<size_t>{1, 16, 387} : std::vector<size_t>{1, 16, 387, 4, 4, 1};
		for (size_t r = 0; r < 3; ++r) {
			size_t at = header + r * size;
			for (size_t width : recordFields) {
				at += width;
				fields.push_back(at);
			}
		}
		// A set, because the cuts of neighbouring fields coincide: in V2 the header ends at 12 and
		// the version byte at 13, so 13 arises from both.
		std::set<size_t> cuts = {0};
		for (size_t end : fields) {
			cuts.insert(end - 1);
			cuts.insert(end);
			// Clamped because the last field ends at the end of the file, where one byte more does
			// not exist.
			cuts.insert(std::min(end + 1, full.size()));
		}
		for (size_t length : cuts) {
			SCOPED_TRACE(testing::Message() << "layout " << layout << " cut at " << length);
			NodeFixture f;
			WriteFileBytes(f.File("nodes.dat"), full.substr(0, length));
			f.Start();
			// Integer division drops the record that was cut. In V2 a cut at 426 leaves 414 bytes
			// behind the header and so one whole record, while a cut at 424 leaves 412 and none.
			// Lengths below the header are handled first, as the unsigned subtraction would wrap.
			const size_t whole = length < header ? 0 : (length - header) / size;
			ASSERT_EQ(whole, f.Contacts());
			f.Stop();
		}
	}
}

TEST(KadNodesDat, HostileRecords)
{
	std::vector<Rec> records = SpreadRecords(6);
	// A duplicate id, a duplicate code, a zero id, a kad version 0 and 1.
	records[1].id = records[0].id;
	records[2].code = records[0].code;
	records[3].id = CKadId128();
	records[4].version = 0;
	records[5].version = 1;
	NodeFixture f;
	WriteFileBytes(f.File("nodes.dat"), NodesFile(V2, records));
	tolvo_test::LogCapture log;
	f.Start();
	EXPECT_EQ(3u, f.Contacts());
	// The message counts from one, so contact 4 is records[3].
	EXPECT_TRUE(log.HasLine(wxT("Kad contact 4 has a null client id. Discarded.")));
	EXPECT_TRUE(log.HasLine(wxT("Read 3 Kad contacts")));
	f.Stop();

	// A record of a newer version ends the reading; those before stay.
	std::vector<Rec> newer = SpreadRecords(5);
	// One above the highest version SpreadRecords() produces. Records 0 to 2 stay, and record 4 is
	// lost although it is well formed, because reading stops at the bad one.
	newer[3].version = 9;
	NodeFixture g;
	WriteFileBytes(g.File("nodes.dat"), NodesFile(V2, newer));
	tolvo_test::LogCapture log2;
	g.Start();
	EXPECT_EQ(3u, g.Contacts());
	EXPECT_TRUE(log2.Contains(wxT("is corrupted. You should download a new one if you have trouble connecting to Kad.")));
	EXPECT_TRUE(log2.Contains(wxT("Error message : CContact::BadVersionException : version=9")));
}

TEST(KadNodesDat, AHundredThousandContactsFillTheTreeAndNoMore)
{
	std::vector<Rec> records = SpreadRecords(100000, 1, 3);
	NodeFixture f;
	WriteFileBytes(f.File("nodes.dat"), NodesFile(V2, records));
	f.Start();
	const size_t stored = f.Contacts();
	// Loose bounds, since how many contacts fit depends on how their ids fall into the tree. The
	// exact check is the next one, that the tree and the context's own counter agree.
	EXPECT_GT(stored, 100u);
	EXPECT_LT(stored, 5000u);
	EXPECT_EQ(stored, f.node->Context().RoutingContactCount());
	f.Stop();
	// At most 200 are written back.
	EXPECT_EQ(12u + 200 * 413, ReadFileBytes(f.File("nodes.dat")).size());
}

TEST(KadNodesDat, VerifiedFlagsOfOldFilesAndTheOwnDestination)
{
	struct Case {
		Layout layout;
		uint8_t verified;
		bool allVerified;
	};
	// The V2 and V3 rows carry the rule: when no record in the file has the flag set, every
	// contact is loaded as verified. V1 and V0 do not store the flag, so the value given for them
	// never reaches the file.
	const Case cases[] = {{V2, 0, true}, {V1, 1, true}, {V0, 1, true}, {V3, 0, true}};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.layout);
		NodeFixture f;
		WriteFileBytes(f.File("nodes.dat"), NodesFile(c.layout, SpreadRecords(12, c.verified)));
		f.Start();
		std::vector<CContact> all;
		f.node->RoutingZone().CopyAllContacts(all);
		ASSERT_EQ(12u, all.size());
		for (const CContact& contact : all) {
			EXPECT_EQ(c.allVerified, contact.IsVerified());
		}
	}
	// A mix keeps the flags as they are.
	std::vector<Rec> mixed = SpreadRecords(12, 0);
	// One set flag is enough to switch that rule off: the other eleven contacts stay unverified.
	mixed[5].verified = 1;
	NodeFixture f;
	WriteFileBytes(f.File("nodes.dat"), NodesFile(V2, mixed));
	f.Start();
	size_t verified = 0;
	std::vector<CContact> all;
	f.node->RoutingZone().CopyAllContacts(all);
	for (const CContact& contact : all) {
		verified += contact.IsVerified() ? 1 : 0;
	}
	EXPECT_EQ(1u, verified);
	f.Stop();

	// The node's own UDP destination is skipped.
	NodeFixture own;
	// Codes start at 0x1000, so 0x1003 belongs to record 3. It is set before Start(), which builds
	// the node from env.
	own.env.udpDestination = []() { return MakeDestination(0x1003); };
	WriteFileBytes(own.File("nodes.dat"), NodesFile(V2, SpreadRecords(12)));
	own.Start();
	EXPECT_EQ(11u, own.Contacts());
	EXPECT_TRUE(own.node->RoutingZone().FindContact(SpreadRecords(12)[3].id).IsNull());
}

TEST(KadNodesDat, APoorerTableDoesNotOverwriteARicherFile)
{
	struct Case {
		size_t loaded;
		size_t added;
		size_t left;
		bool rewritten;
	};
	// The number left does not decide alone: 10 contacts are refused after 40 were loaded, yet
	// accepted after 5. A loss by itself is no obstacle either, as 25 left of 40 are written. An
	// empty table is refused in both of its rows.
	const Case cases[] = {{40, 0, 10, false}, {5, 5, 10, true}, {40, 0, 25, true}, {30, 0, 0, false}, {0, 0, 0, false}};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.loaded << " loaded, " << c.left << " left");
		NodeFixture f;
		// With nothing to load, the file holds three bytes, too short for a count, and these must
		// survive unchanged.
		const std::string file = c.loaded ? NodesFile(V2, SpreadRecords(c.loaded)) : std::string("old");
		WriteFileBytes(f.File("nodes.dat"), file);
		tolvo_test::LogCapture log;
		f.Start();
		ASSERT_EQ(c.loaded, f.Contacts());
		// A different seed and codes from 0x9000 keep the added contacts apart from the loaded
		// ones, which use seed 1 and codes from 0x1000.
		const std::vector<Rec> more = SpreadRecords(c.added, 1, 77);
		for (size_t i = 0; i < more.size(); ++i) {
			bool verified = false;
			ASSERT_TRUE(f.node->RoutingZone().AddNewContact(CContact(more[i].id, MakeDestination(0x9000 + uint32_t(i)),
				CI2PAddress::null, 8, 0, 0, true, f.node->Context().OwnId(), f.now), verified, false, false, false));
		}
		std::vector<CContact> all;
		f.node->RoutingZone().CopyAllContacts(all);
		// Drops every contact from index left onwards. The list is a copy, so removing contacts
		// from the tree does not disturb the loop.
		for (size_t i = c.left; i < all.size(); ++i) {
			Kademlia::CRoutingZone* zone = &f.node->RoutingZone();
			// Walks down to the leaf responsible for the contact: at each level the bit of its
			// distance with that number selects the subzone. Only a leaf's bin is asked to drop
			// it.
			while (!zone->IsLeaf()) {
				zone = zone->GetSubZone(all[i].GetDistance().GetBit(zone->GetLevel()));
			}
			zone->GetBin()->DropContact(all[i]);
		}
		f.Stop();
		const std::string after = ReadFileBytes(f.File("nodes.dat"));
		if (c.rewritten) {
			EXPECT_EQ(12u + c.left * 413, after.size());
		} else {
			EXPECT_EQ(file, after);
			EXPECT_TRUE(log.HasLine(wxString::Format(wxT("Only %d Kad contact"), int(c.left))));
		}
	}
}

TEST(KadNodesDat, WritingMyselfPutsTheOwnRecordFirst)
{
	NodeFixture f;
	f.env.writeMyselfToNodesDat = []() { return true; };
	f.env.udpDestination = []() { return MakeDestination(0xABCDEF); };
	WriteFileBytes(f.File("nodes.dat"), NodesFile(V2, SpreadRecords(30)));
	f.Start();
	const CKadId128 own = f.node->Context().OwnId();
	const wxString text = f.node->RoutingZone().ExportContactsText();
	// The 30 loaded contacts and the node itself. Tokenizing at newlines skips empty tokens here,
	// so a newline at the end would not raise the count.
	EXPECT_EQ(31u, wxStringTokenize(text, wxT("\n")).size());
	EXPECT_TRUE(text.StartsWith(MakeDestination(0xABCDEF).GetDestinationText() + wxT("\n")));
	f.Stop();
	const std::string bytes = ReadFileBytes(f.File("nodes.dat"));
	ASSERT_EQ(12u + 31 * 413, bytes.size());
	CMemFile file(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
	// Reads in file order: zero, version, count, then the first record with its version, id and
	// destination. The calls depend on each other's position, so none can be moved or left out.
	EXPECT_EQ(0u, file.ReadUInt32());
	EXPECT_EQ(2u, file.ReadUInt32());
	EXPECT_EQ(31u, file.ReadUInt32());
	EXPECT_EQ(8, file.ReadUInt8());
	EXPECT_EQ(own, file.ReadUInt128());
	EXPECT_EQ(0xABCDEFu, file.ReadAddress().hashCode());
	// The own record does not count as loaded: 30 stay the mark.
	f.Start();
	EXPECT_EQ(30u, f.Contacts());
}

TEST(KadNodesDat, BootstrapEditionGivesTheFiftyClosest)
{
	std::vector<Rec> records = SpreadRecords(130, 1, 9);
	for (size_t i = 0; i < 10; ++i) {
		// Gives the first ten records versions 0 and 1 in turn. They must not appear in the list,
		// which leaves 120 candidates for the 50 places.
		records[i].version = uint8_t(i % 2);
	}
	NodeFixture f;
	WriteFileBytes(f.File("nodes.dat"), NodesFile(BOOTSTRAP, records));
	const std::string file = ReadFileBytes(f.File("nodes.dat"));
	tolvo_test::LogCapture log;
	f.Start();
	EXPECT_EQ(0u, f.Contacts()) << "a bootstrap edition does not fill the tree";
	// A reference into the running node, so it must not be used after Stop().
	const std::vector<CContact>& list = f.node->Context().bootstrapList;
	ASSERT_EQ(50u, list.size());
	EXPECT_TRUE(log.HasLine(wxT("Read 50 Kad contacts")));

	std::vector<CKadId128> expected;
	for (size_t i = 10; i < records.size(); ++i) {
		// Computes the expected list independently: the XOR distance to the node's id, sorted
		// ascending and cut to 50. It can only be done after Start(), when that id is known.
		expected.push_back(CKadId128::XorOf(records[i].id, f.node->Context().OwnId()));
	}
	std::sort(expected.begin(), expected.end());
	expected.resize(50);
	for (size_t i = 0; i < 50; ++i) {
		// Comparing by position checks the order as well as the choice: the closest contact has to
		// come first.
		EXPECT_EQ(expected[i], list[i].GetDistance()) << i;
		EXPECT_GE(list[i].GetVersion(), 2);
	}
	f.Stop();
	EXPECT_EQ(file, ReadFileBytes(f.File("nodes.dat"))) << "an unfinished bootstrap is not overwritten";
}
