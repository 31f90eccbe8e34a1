/*
 * These tests drive the server list from outside: they build servers or raw file images, hand them
 * to CServerList, and check the list, the files on disk, the log and the datagrams it sends. The
 * helpers make small inputs from numbered destinations, so equal numbers mean equal servers. The
 * file tests work in a temporary folder, often with one list writing and a second one reading, so
 * that the disk alone links them. The ping tests replace the network with callbacks and the clock
 * with a settable variable, which a test must advance before a further ping can come due.
 */
#include "servers/ServerList.h"

#include "base/File.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "net/Packet.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"

#include "ServerTestSupport.h"
#include "support/LogCapture.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using tolvo_test::LogCapture;
using tolvo_test::MakeDestination;
using tolvo_test::ScopedSetting;
using tolvo_test::TempDir;

namespace {

// Text that is not valid UTF-8 comes out as an empty string, so tests that need raw Latin-1 bytes
// put them in a file with WriteFile instead.
wxString W(const std::string& text)
{
	return wxString::FromUTF8(text.c_str());
}

// Binary mode keeps the bytes and the \r\n pairs exactly as given on each platform. The stream
// closes on return, so the list can open the file straight after.
void WriteFile(const std::string& path, const std::string& bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so callers check the size or content they
// expect.
std::string ReadFile(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// Returns an owning raw pointer. A successful AddServer hands it to the list and the test must not
// delete it; where a refusal is expected, the test keeps it in a unique_ptr.
CServer* NewServer(uint32_t n, const wxString& name = wxString())
{
	CServer* server = new CServer(MakeDestination(n));
	server->name = name.empty() ? wxString::Format(wxT("server %u"), n) : name;
	return server;
}

// A server.met image: header, count and entries of a destination and tags.
std::string MetImage(uint8_t header, uint32_t count, const std::vector<std::pair<uint32_t, TagList>>& entries)
{
	// The count is written as given and never compared with the number of entries, which lets a
	// test claim 100000 servers and supply two.
	CMemFile file(1024 * 1024);
	file.WriteUInt8(header);
	file.WriteUInt32(count);
	for (const auto& entry : entries) {
		file.WriteAddress(MakeDestination(entry.first));
		entry.second.WriteTo(file);
	}
	return tolvo_test::Bytes(file);
}

TagList NameTags(const wxString& name, const wxString& description = wxString())
{
	TagList tags;
	tags.push_back(CTag(ST_SERVERNAME, name, STRING_UTF8));
	if (!description.empty()) {
		tags.push_back(CTag(ST_DESCRIPTION, description, STRING_UTF8));
	}
	return tags;
}

// Shared by FakeClock and the tests: adding to it is the only way time passes under a ScopedClock.
uint64_t s_now = 0;
uint64_t FakeClock()
{
	return s_now;
}

// Sets the start time before installing the clock, so the first reading is already right. The
// destructor takes FakeClock out again, or later tests would run on a time that stands still.
struct ScopedClock {
	explicit ScopedClock(uint64_t start)
	{
		s_now = start;
		SetServerClock(&FakeClock);
	}
	~ScopedClock() { SetServerClock(nullptr); }
};

} // namespace

// ---- the record

TEST(ServerRecordTest, NameOnlyRecordHasNoConnectDestination)
{
	// An address made from a host name is no destination: the name goes to dynamicName and serves
	// as the address text, and there is nothing to connect to until it is resolved.
	CServer server(CI2PAddress(wxString(wxT("servers.example.i2p"))));
	EXPECT_EQ(server.dynamicName, wxT("servers.example.i2p"));
	EXPECT_EQ(server.GetAddressText(), wxT("servers.example.i2p"));
	EXPECT_FALSE(server.GetConnectDestination().IsValid());
	EXPECT_EQ(server.version, CServer::UnknownVersion());
}

TEST(ServerRecordTest, TagListAppliesVersionsAuxTextAndLimits)
{
	struct Case {
		const char* what;
		std::vector<CTag> tags;
		wxString version;
	};
	// The rule depends on the order of the tags. Text sets the version only while none is known,
	// whereas an integer replaces what is there. An integer holds the major number in its upper 16
	// bits and the minor in its lower: 0x00110022 gives 17 and 34, so "17.34".
	const std::vector<Case> cases = {
		{"string after string keeps the first", {CTag(ST_VERSION, wxString(wxT("a"))), CTag(ST_VERSION, wxString(wxT("b")))},
			wxT("a")},
		{"integer always overwrites", {CTag(ST_VERSION, wxString(wxT("a"))), CTag(ST_VERSION, 0x00110022, 32)},
			wxT("17.34")},
		{"string after integer keeps the integer", {CTag(ST_VERSION, 0x00010002, 32), CTag(ST_VERSION, wxString(wxT("x")))},
			wxT("1.2")},
	};
	for (const Case& c : cases) {
		CServer server(MakeDestination(7));
		TagList tags;
		tags.assign(c.tags.begin(), c.tags.end());
		CMemFile file;
		tags.WriteTo(file);
		// Writing leaves the position at the end, so without the rewind ReadTagList would find no
		// tags.
		file.Seek(0);
		ASSERT_TRUE(server.ReadTagList(&file)) << c.what;
		EXPECT_EQ(server.version, c.version) << c.what;
	}

	CServer server(MakeDestination(8));
	TagList tags;
	tags.push_back(CTag(ST_AUXPORTSLIST, wxString(wxT("whatever"))));
	// One bit too wide for a port: only the low 16 bits are kept, so 0x12345 is stored as 0x2345.
	tags.push_back(CTag(ST_TCPPORTOBFUSCATION, 0x12345, 0));
	tags.push_back(CTag(ST_USERS, 11, 0));
	tags.push_back(CTag(0x77, 5, 0)); // unknown: skipped
	CMemFile file;
	tags.WriteTo(file);
	file.Seek(0);
	ASSERT_TRUE(server.ReadTagList(&file));
	EXPECT_TRUE(server.udpDestination == server.tcpDestination);
	EXPECT_EQ(server.auxText, wxT("whatever"));
	EXPECT_EQ(server.tcpObfuscationPort, 0x2345);
	EXPECT_EQ(server.users, 11u);
	// A null file is reported by the return value, unlike a malformed tag, which throws.
	EXPECT_FALSE(server.ReadTagList(nullptr));
}

TEST(ServerRecordTest, WrongTagTypeIsAnInvalidPacket)
{
	CServer server(MakeDestination(9));
	TagList tags;
	// The name tag carries an integer where text is required. Unlike an unknown tag, which is
	// skipped, a known tag of the wrong type ends the reading.
	tags.push_back(CTag(ST_SERVERNAME, 5, 0));
	CMemFile file;
	tags.WriteTo(file);
	file.Seek(0);
	EXPECT_THROW(server.ReadTagList(&file), CInvalidPacket);
}

TEST(ServerRecordTest, CopyKeepsIdAndDropsLookupState)
{
	CServer server(MakeDestination(10));
	server.name = wxT("x");
	server.lookupFailed = true;
	server.lastLookupTick = 99;
	server.udpKey = 5;
	server.udpKeyCode = 0x1234;
	const CServer copy(server);
	EXPECT_EQ(copy.id, server.id);
	EXPECT_EQ(copy.name, wxT("x"));
	EXPECT_FALSE(copy.lookupFailed);
	EXPECT_EQ(copy.lastLookupTick, 0u);
	// Without a node destination matching the key's code only force gives it.
	EXPECT_EQ(copy.GetUDPKey(false), 0u);
	EXPECT_EQ(copy.GetUDPKey(true), 5u);
	// Two servers built from the same destination still differ in id, so the id marks the record
	// and its copies, not the address.
	EXPECT_NE(CServer(MakeDestination(10)).id, server.id);
}

// ---- server.met

class ServerMetTest : public ::testing::Test {
protected:
	TempDir dir;
	std::string MetPath() const { return dir.File("server.met"); }
	// Ends in a slash because the list gets its folder in this form; the file it saves is then the
	// one MetPath names.
	wxString Folder() const { return W(dir.Path() + "/"); }
};

TEST_F(ServerMetTest, SaveAndLoadRoundTripEveryField)
{
	{
		// The inner scope destroys this list before the file is examined, so the second list can
		// know only what was written.
		CServerList list(Folder());
		CServer* a = NewServer(1, W("Alpha \xC3\xA9"));
		a->description = wxT("first");
		a->dynamicName = wxT("alpha.i2p");
		a->users = 100;
		a->files = 2000;
		a->maxUsers = 300;
		a->softFiles = 4;
		a->hardFiles = 5;
		a->preference = SRV_PR_HIGH;
		a->ping = 77;
		a->pingSentTick = 123456;
		a->failedCount = 2;
		a->version = wxT("17.15");
		a->udpFlags = 0x0600;
		// The top bit is set, so a key that passed through a signed or narrower type on the way
		// would not compare equal.
		a->udpKey = 0xCAFEBABE;
		a->udpKeyCode = 0x11223344;
		a->tcpObfuscationPort = 4662;
		a->udpObfuscationPort = 4665;
		ASSERT_TRUE(list.AddServer(a));
		CServer* b = NewServer(2);
		b->udpDestination = MakeDestination(3);
		b->auxText = wxT("aux");
		ASSERT_TRUE(list.AddServer(b));
		ASSERT_TRUE(list.SaveServerMet());
	}
	const std::string bytes = ReadFile(MetPath());
	// Five bytes are the least a file can have: one for the header and four for the count.
	ASSERT_GE(bytes.size(), 5u);
	EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xE0);

	CServerList list(Folder());
	ASSERT_TRUE(list.LoadServerMet(W(MetPath())));
	ASSERT_EQ(list.GetServerCount(), 2u);
	const CServer* a = list.GetServerByAddress(MakeDestination(1).GetDestinationText());
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->name, W("Alpha \xC3\xA9"));
	EXPECT_EQ(a->description, wxT("first"));
	EXPECT_EQ(a->dynamicName, wxT("alpha.i2p"));
	EXPECT_EQ(a->users, 100u);
	EXPECT_EQ(a->files, 2000u);
	EXPECT_EQ(a->maxUsers, 300u);
	EXPECT_EQ(a->softFiles, 4u);
	EXPECT_EQ(a->hardFiles, 5u);
	EXPECT_EQ(a->preference, static_cast<uint32_t>(SRV_PR_HIGH));
	EXPECT_EQ(a->ping, 77u);
	EXPECT_EQ(a->pingSentTick, 123456u);
	EXPECT_EQ(a->failedCount, 2u);
	EXPECT_EQ(a->version, wxT("17.15"));
	EXPECT_EQ(a->udpFlags, 0x0600u);
	EXPECT_EQ(a->udpKey, 0xCAFEBABEu);
	EXPECT_EQ(a->udpKeyCode, 0x11223344u);
	EXPECT_EQ(a->tcpObfuscationPort, 4662);
	EXPECT_EQ(a->udpObfuscationPort, 4665);
	// The second server is written under its connect (UDP) destination and
	// comes back with both destinations equal to it.
	const CServer* b = list.GetServerByAddress(MakeDestination(3).GetDestinationText());
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->auxText, wxT("aux"));
	EXPECT_TRUE(b->udpDestination == MakeDestination(3));
}

TEST_F(ServerMetTest, OldHeaderDuplicatesAndMissingNames)
{
	// The older header 0x0E is accepted too. Destination 1 comes twice, and the second entry
	// updates the first instead of adding a server, so three entries leave two servers. The entry
	// without tags gets a name made from its destination. The log counts entries read, hence 3 and
	// not 2.
	WriteFile(MetPath(), MetImage(0x0E, 3,
		{{1, NameTags(wxT("one"))}, {1, NameTags(wxT("renamed"), wxT("desc"))}, {2, TagList()}}));
	CServerList list(Folder());
	LogCapture log;
	ASSERT_TRUE(list.LoadServerMet(W(MetPath())));
	ASSERT_EQ(list.GetServerCount(), 2u);
	const CServer* one = list.GetServerByAddress(MakeDestination(1).GetDestinationText());
	EXPECT_EQ(one->name, wxT("renamed"));
	EXPECT_EQ(one->description, wxT("desc"));
	const CServer* two = list.GetServerByAddress(MakeDestination(2).GetDestinationText());
	EXPECT_EQ(two->name, wxT("Server ") + MakeDestination(2).GetDestinationText());
	EXPECT_TRUE(log.HasLine(wxT("3 servers in server.met found")));

	// Saving does not preserve the header that was loaded; it writes 0xE0.
	ASSERT_TRUE(list.SaveServerMet());
	EXPECT_EQ(static_cast<uint8_t>(ReadFile(MetPath())[0]), 0xE0);
}

TEST_F(ServerMetTest, DamagedFilesKeepWhatWasReadAndNeverThrow)
{
	const std::string good = MetImage(0xE0, 2, {{1, NameTags(wxT("one"))}, {2, NameTags(wxT("two"))}});
	// Every truncation: header, count, destination, tag count, tag type,
	// name, serial, length and text of each field.
	for (size_t length = 0; length < good.size(); ++length) {
		WriteFile(MetPath(), good.substr(0, length));
		CServerList list(Folder());
		EXPECT_FALSE(list.LoadServerMet(W(MetPath()))) << "length " << length;
		// The second entry is always cut somewhere, so at most the first can be complete. The load
		// fails even when that one is kept, so false does not mean an empty list.
		EXPECT_LE(list.GetServerCount(), 1u) << "length " << length;
	}
	struct Case {
		const char* what;
		std::string bytes;
		size_t servers;
	};
	std::string badVersion = good;
	// Only the first byte differs from a good image, so the refusal must come from the header and
	// happen before any entry is added.
	badVersion[0] = '\x0F';
	const std::vector<Case> cases = {
		{"wrong version", badVersion, 0},
		{"count of 100000 with two entries", MetImage(0xE0, 100000, {{1, NameTags(wxT("a"))}, {2, TagList()}}), 2},
		{"text", "hello world", 0},
	};
	for (const Case& c : cases) {
		WriteFile(MetPath(), c.bytes);
		CServerList list(Folder());
		EXPECT_FALSE(list.LoadServerMet(W(MetPath()))) << c.what;
		EXPECT_EQ(list.GetServerCount(), c.servers) << c.what;
	}
}

TEST_F(ServerMetTest, HundredThousandServersLoad)
{
	std::vector<std::pair<uint32_t, TagList>> entries;
	entries.reserve(100000);
	// The numbers are distinct because repeated destinations would be merged and lower the count.
	for (uint32_t i = 1; i <= 100000; ++i) {
		entries.emplace_back(i, TagList());
	}
	WriteFile(MetPath(), MetImage(0xE0, 100000, entries));
	CServerList list(Folder());
	ASSERT_TRUE(list.LoadServerMet(W(MetPath())));
	EXPECT_EQ(list.GetServerCount(), 100000u);
}

TEST_F(ServerMetTest, DamagedServerMetFallsBackToItsBackup)
{
	const std::string good = MetImage(0xE0, 2, {{1, NameTags(wxT("one"))}, {2, NameTags(wxT("two"))}});
	WriteFile(MetPath() + ".bak", good);
	// After 5 bytes of header and count only 35 are left, far less than one destination, so both
	// servers found below must come from the backup.
	WriteFile(MetPath(), good.substr(0, 40));
	{
		CServerList list(Folder());
		LogCapture log;
		EXPECT_TRUE(list.Init());
		EXPECT_EQ(list.GetServerCount(), 2u);
		EXPECT_TRUE(log.Contains(wxT("server.met.bak")));
		// The save replaces the damaged file and keeps the backup it came from.
		ASSERT_TRUE(list.SaveServerMet());
		EXPECT_EQ(ReadFile(MetPath() + ".bak"), good);
		// A later save makes the (now sound) list the backup.
		const std::string saved = ReadFile(MetPath());
		ASSERT_TRUE(list.SaveServerMet());
		EXPECT_EQ(ReadFile(MetPath() + ".bak"), saved);
	}
	// No leftover .new file may remain in the folder once the saves have succeeded.
	EXPECT_FALSE(wxFileExists(W(MetPath() + ".new")));
}

TEST_F(ServerMetTest, GzippedListIsUnpackedAndOtherContentRefused)
{
	const std::string good = MetImage(0xE0, 1, {{5, NameTags(wxT("zipped"))}});
	WriteFile(MetPath(), good);
	const std::string gz = MetPath() + ".gz";
	// Runs the gzip program through the shell, so it must be installed. With -c the source file
	// stays in place. The rest of the test needs the archive, hence ASSERT.
	ASSERT_EQ(system(("gzip -c '" + MetPath() + "' > '" + gz + "'").c_str()), 0);
	CServerList list(Folder());
	ASSERT_TRUE(list.LoadServerMet(W(gz)));
	EXPECT_EQ(list.GetServerCount(), 1u);

	WriteFile(MetPath(), std::string("\x01\x02\x03\x04", 4));
	LogCapture log;
	EXPECT_FALSE(list.LoadServerMet(W(MetPath())));
	EXPECT_TRUE(log.Contains(wxT("unknown format encountered")));
}

// ---- staticservers.dat

TEST_F(ServerMetTest, StaticServersRoundTripNamesWithCommasPercentAndNul)
{
	// A NUL read from the file stays in the name and is written back
	// (a formatted line would end the name there).
	const wxString tricky = W("Big, fast, 100% \xC3\xBC ") + wxString(L"and\0after", 9);
	{
		CServerList list(Folder());
		// The file does not exist yet, which must do no harm. No save is called later on either:
		// the static servers must have reached the disk by the time this list is destroyed.
		list.LoadStaticServers(W(dir.File("staticservers.dat")));
		CServer* a = NewServer(1, tricky);
		ASSERT_TRUE(list.AddServer(a));
		CServer* b = NewServer(2, wxT("plain"));
		b->preference = SRV_PR_LOW;
		ASSERT_TRUE(list.AddServer(b));
		ASSERT_TRUE(list.AddServer(NewServer(3)));
		list.SetStaticServer(a, true);
		list.SetStaticServer(b, true);
	}
	const std::string text = ReadFile(dir.File("staticservers.dat"));
	// One line for each static server. The third server is not static and must be absent, and the
	// commas in the first name must not have split or added a line.
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

	CServerList list(Folder());
	list.LoadStaticServers(W(dir.File("staticservers.dat")));
	ASSERT_EQ(list.GetServerCount(), 2u);
	const CServer* a = list.GetServerByAddress(MakeDestination(1).GetDestinationText());
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->name, tricky);
	EXPECT_TRUE(a->isStatic);
	EXPECT_EQ(list.GetServerByAddress(MakeDestination(2).GetDestinationText())->preference,
		static_cast<uint32_t>(SRV_PR_LOW));
}

TEST_F(ServerMetTest, StaticServerLinesOfOtherShapes)
{
	const std::string d1 = MakeDestination(1).GetDestinationText().ToStdString();
	const std::string d2 = MakeDestination(2).GetDestinationText().ToStdString();
	const std::string d3 = MakeDestination(3).GetDestinationText().ToStdString();
	const std::string d4 = MakeDestination(4).GetDestinationText().ToStdString();
	const std::string d5 = MakeDestination(5).GetDestinationText().ToStdString();
	// Lines starting with # or / are passed over, and so are those without exactly three fields,
	// which is why a comma inside a name has to be escaped. The lines of d3, d4 and d5 remain.
	// Blanks around a field are dropped, and %25 turns back into a percent sign.
	WriteFile(dir.File("staticservers.dat"),
		"# comment\r\n/" + d1 + ",0,skipped\r\n"
		+ d1 + ",1\n"                   // two fields
		+ d2 + ",1,a,b\n"               // four fields
		+ "  " + d3 + " , 7 , old 50%25 name \n" // priority 7, old unescaped text
		+ d4 + ",2,\n"                  // empty name
		+ d5 + ",x,\xE9t\xE9\n");       // not UTF-8: read as Latin-1
	CServerList list(Folder());
	list.LoadStaticServers(W(dir.File("staticservers.dat")));
	// The Latin-1 byte makes the whole file Latin-1; the server still loads.
	ASSERT_EQ(list.GetServerCount(), 3u);
	const CServer* three = list.GetServerByAddress(W(d3));
	ASSERT_NE(three, nullptr);
	// Priority 7 is not kept as read but becomes 0, and the line is still accepted.
	EXPECT_EQ(three->preference, 0u);
	EXPECT_EQ(three->name, wxT("old 50% name"));
	// An empty name is replaced by the bare destination text, without the "Server " prefix that a
	// nameless server.met entry gets.
	EXPECT_EQ(list.GetServerByAddress(W(d4))->name, W(d4));
	EXPECT_EQ(list.GetServerByAddress(W(d5))->name, W("\xC3\xA9t\xC3\xA9"));
}

// A line whose destination does not decode is passed over with one log
// line; the servers of the lines around it load.
TEST_F(ServerMetTest, StaticServerLinesWithMalformedDestinationsAreSkipped)
{
	const std::string good1 = MakeDestination(1).GetDestinationText().ToStdString();
	const std::string good2 = MakeDestination(2).GetDestinationText().ToStdString();
	uint8_t raw[CI2PAddress::RAW_SIZE];
	MakeDestination(3).CopyRawDestination(raw);
	// Bytes 384 and up hold the certificate: its type, then its length with the high byte first.
	// Changing them leaves the text at 516 valid characters, so only a check of the certificate
	// itself can refuse it.
	raw[384] = 5;
	raw[385] = 4;
	const std::string certified = EncodeI2PBase64(raw, sizeof(raw));
	std::string withBang = good2;
	// These variants replace one character and keep the length at 516; another length would make
	// the text a name and take the silent path. The plus sign is refused because the I2P alphabet
	// uses - and ~ in place of + and /.
	withBang[200] = '!';
	std::string withPlus = good2;
	withPlus[0] = '+';
	std::string latin1 = good2;
	latin1[300] = '\xE9';
	struct Case {
		const char* what;
		std::string destination;
		bool logged;
	};
	const Case cases[] = {
		{"516 bangs", std::string(CI2PAddress::TEXT_LENGTH, '!'), true},
		{"one bang", withBang, true},
		{"standard base64 plus", withPlus, true},
		{"certificate type 5", certified, true},
		{"a non-ASCII character", latin1, true},
		// Not 516 characters: a name, which a server needs no more than a
		// destination without a port: not added, nothing to report.
		{"515 characters", good2.substr(1), false},
		{"517 characters", good2 + "A", false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		// The broken line stands between two good ones, so finding the last server proves that
		// reading went on after the skip.
		WriteFile(dir.File("staticservers.dat"),
			good1 + ",1,first\r\n" + c.destination + ",0,broken\r\n" + good2 + ",2,last\r\n");
		LogCapture log;
		CServerList list(Folder());
		list.LoadStaticServers(W(dir.File("staticservers.dat")));
		ASSERT_EQ(list.GetServerCount(), 2u);
		const CServer* first = list.GetServerByAddress(W(good1));
		const CServer* last = list.GetServerByAddress(W(good2));
		ASSERT_TRUE(first && last);
		EXPECT_EQ(first->name, wxT("first"));
		EXPECT_EQ(last->name, wxT("last"));
		EXPECT_TRUE(last->isStatic);
		EXPECT_EQ(last->preference, static_cast<uint32_t>(SRV_PR_LOW));
		size_t skipped = 0;
		for (const wxString& line : wxSplit(log.GetText(), '\n')) {
			// Each matching line adds 1, since a plain search of the log could not tell one report
			// from several. The text in brackets is the name field of the line.
			skipped += line.Contains(wxT("Skipped a server of 'staticservers.dat' with a malformed destination (broken)"));
		}
		EXPECT_EQ(skipped, c.logged ? 1u : 0u) << log.GetText();
	}
}

TEST(StaticNameEscapeTest, EscapesReadBack)
{
	// The name %2C is the telling one: if the percent sign itself were not escaped, it would read
	// back as a comma. The others cover an empty name, a lone percent at the end, line breaks and
	// neighbouring special characters.
	for (const wxString& name : {wxString(wxT("")), wxString(wxT("a,b")), wxString(wxT("%2C")), wxString(wxT("50%")),
			 wxString(wxT("x\r\ny")), wxString(wxT("%%,,"))}) {
		const wxString escaped = CServerList::EscapeStaticName(name);
		EXPECT_EQ(escaped.Find(','), wxNOT_FOUND);
		EXPECT_EQ(CServerList::UnescapeStaticName(escaped), name) << name;
	}
}

// ---- the list

TEST(ServerListTest, AddRefusesInvalidAndDuplicateAndResetsFailures)
{
	TempDir dir;
	CServerList list(W(dir.Path() + "/"));
	LogCapture log;
	std::unique_ptr<CServer> named(new CServer(CI2PAddress(wxString(wxT("name.i2p")))));
	EXPECT_FALSE(list.AddServer(named.get(), true));
	EXPECT_TRUE(log.Contains(wxT("does not specify a valid port")));

	CServer* first = NewServer(1);
	first->failedCount = 3;
	ASSERT_TRUE(list.AddServer(first));
	std::unique_ptr<CServer> again(NewServer(1));
	EXPECT_FALSE(list.AddServer(again.get(), true));
	// The refused duplicate clears the failures of the server already in the list, so seeing a
	// server again gives the old record a fresh start. Adding it the first time had left its count
	// alone.
	EXPECT_EQ(first->failedCount, 0u);
	EXPECT_TRUE(log.Contains(wxT("found in list")));
}

TEST(ServerListTest, DatagramSenderIsMatchedByTheWholeDestination)
{
	TempDir dir;
	CServerList list(W(dir.Path() + "/"));
	ASSERT_TRUE(list.AddServer(NewServer(1)));
	// Same first four bytes, other destination.
	const CI2PAddress impostor = MakeDestination(1, 9);
	// Makes sure the hashes really collide; otherwise a lookup that compared only hashes would
	// pass unnoticed.
	ASSERT_EQ(impostor.hashCode(), MakeDestination(1).hashCode());
	EXPECT_EQ(list.GetServerByUDPDestination(impostor), nullptr);
	EXPECT_NE(list.GetServerByUDPDestination(MakeDestination(1)), nullptr);
}

TEST(ServerListTest, RotationsSortAndRemoval)
{
	TempDir dir;
	CServerList list(W(dir.Path() + "/"));
	std::vector<CServer*> servers;
	const uint32_t prefs[] = {SRV_PR_LOW, SRV_PR_NORMAL, SRV_PR_HIGH, SRV_PR_NORMAL, SRV_PR_HIGH};
	for (uint32_t i = 0; i < 5; ++i) {
		CServer* server = NewServer(i + 1);
		server->preference = prefs[i];
		ASSERT_TRUE(list.AddServer(server));
		servers.push_back(server);
	}
	// Just these two servers qualify when GetNextServer is given true: one has the TCP flag and a
	// port, the other only the UDP flag.
	servers[3]->tcpObfuscationPort = 1;
	servers[3]->udpFlags = SRV_UDPFLG_TCPOBFUSCATION;
	servers[0]->udpFlags = SRV_UDPFLG_UDPOBFUSCATION;

	list.SortByPriority();
	const std::vector<CServer*> sorted = list.CopyServers();
	// High comes first, then normal, then low, and servers of equal preference keep the order in
	// which they were added: 2 before 4, and 1 before 3.
	EXPECT_EQ(sorted, (std::vector<CServer*>{servers[2], servers[4], servers[1], servers[3], servers[0]}));

	list.ResetConnectPosition();
	EXPECT_EQ(list.GetNextServer(true), servers[3]);
	EXPECT_EQ(list.GetNextServer(true), servers[0]);
	EXPECT_EQ(list.GetNextServer(true), nullptr);
	// Both forms share one position, so once it has reached the end even the unfiltered call finds
	// nothing until ResetConnectPosition.
	EXPECT_EQ(list.GetNextServer(false), nullptr); // no wrap

	// Removing the server under the status position moves it on.
	EXPECT_EQ(list.GetNextStatusServer(), servers[2]);
	// The position now rests on servers[4], so removal has to advance it to servers[1]; otherwise
	// the next call would use a server that has left the list.
	list.RemoveServer(servers[4]);
	EXPECT_EQ(list.GetNextStatusServer(), servers[1]);
	EXPECT_EQ(list.GetNextStatusServer(), servers[3]);
	EXPECT_EQ(list.GetNextStatusServer(), servers[0]);
	EXPECT_EQ(list.GetNextStatusServer(), servers[2]); // wraps
}

TEST(ServerListTest, StatisticsAndTotals)
{
	TempDir dir;
	CServerList list(W(dir.Path() + "/"));
	CServer* a = NewServer(1);
	a->users = 10;
	a->files = 100;
	a->maxUsers = 40;
	CServer* b = NewServer(2);
	b->users = 5;
	b->files = 50;
	b->failedCount = 1;
	ASSERT_TRUE(list.AddServer(a));
	ASSERT_TRUE(list.AddServer(b));
	const ServerListStatistics stats = list.GetServerStatistics();
	EXPECT_EQ(stats.totalUsers, 15u);
	EXPECT_EQ(stats.totalFiles, 150u);
	EXPECT_EQ(stats.failed, 1u);
	EXPECT_EQ(stats.workingUsers, 10u);
	// Only the working server counts: 10 users of at most 40 make 25 percent. Including the failed
	// one would give 37.5.
	EXPECT_FLOAT_EQ(stats.occupation, 25.0f);
	uint64_t users = 0;
	uint64_t files = 0;
	// These totals leave out servers with failures, unlike totalUsers and totalFiles above, so
	// they give 10 and 100 instead of 15 and 150.
	list.GetUserFileTotals(users, files);
	EXPECT_EQ(users, 10u);
	EXPECT_EQ(files, 100u);
}

// ---- status pings

class StatusPingTest : public ::testing::Test {
protected:
	StatusPingTest()
		: list(W(dir.Path() + "/")), crypt(CPreferenceStore::IsClientCryptLayerSupported, true),
		  clock(1000000)
	{
		CServerList::Transport transport;
		// Reads the member at each call, so a test can cut the connection later by changing the
		// flag. No isPublicDestinationKnown callback is set here, and the pings of this fixture go
		// out plain unless a test supplies one.
		transport.isConnected = [this] { return connected; };
		transport.sendDatagram = [this](CProtocolPacket* packet, CServer* server) {
			// The callback takes ownership of the packet and frees it with the entry. The server
			// pointer is only borrowed and is valid no longer than the list keeps the server.
			sent.emplace_back(server, std::unique_ptr<CProtocolPacket>(packet));
		};
		list.SetTransport(transport);
	}

	// The order of the members matters: the folder must exist before the list is built from its
	// path, and it is destroyed after the list.
	TempDir dir;
	CServerList list;
	ScopedSetting<bool> crypt;
	ScopedClock clock;
	bool connected = true;
	std::vector<std::pair<CServer*, std::unique_ptr<CProtocolPacket>>> sent;
};

TEST_F(StatusPingTest, PlainPingCarriesTheChallengeAndCountsAFailure)
{
	CServer* server = NewServer(1);
	ASSERT_TRUE(list.AddServer(server));
	list.SendNextStatusPing();
	ASSERT_EQ(sent.size(), 1u);
	const CProtocolPacket& packet = *sent[0].second;
	EXPECT_EQ(packet.GetProtocol(), OP_EDONKEYPROT);
	EXPECT_EQ(packet.GetOpCode(), 0x96);
	ASSERT_EQ(packet.GetPacketSize(), 4u);
	uint32_t challenge = 0;
	std::memcpy(&challenge, packet.GetPayload(), 4);
	EXPECT_EQ(challenge, server->challenge);
	EXPECT_EQ(challenge & 0xFFFF0000u, 0x55AA0000u);
	// The failure is counted when the ping is sent, before an answer could arrive.
	EXPECT_EQ(server->failedCount, 1u);
	EXPECT_EQ(server->pingSentTick, 1000000u);
	// The due tick may lie up to 3600 before the sending. The subtraction is unsigned, so a due
	// tick after the sending would wrap to a huge number and fail as well.
	EXPECT_LE(1000000u - server->pingDueTick, 3600u);

	// Pinged moments ago: nothing is due.
	list.SendNextStatusPing();
	EXPECT_EQ(sent.size(), 1u);
	// Due again 4.5 hours later.
	s_now += 16200000 + 3600;
	list.SendNextStatusPing();
	EXPECT_EQ(sent.size(), 2u);
}

TEST_F(StatusPingTest, ObfuscatedPingFirstThenPlainWhenUnanswered)
{
	struct Case {
		const char* what;
		bool publicKnown;
		bool cryptSupported;
		bool obfuscated;
	};
	const Case cases[] = {
		{"public destination known", true, true, true},
		{"public destination unknown", false, true, false},
		{"obfuscation not supported", true, false, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		ScopedSetting<bool> supported(CPreferenceStore::IsClientCryptLayerSupported, c.cryptSupported);
		// The list outlives each round, so servers and recorded packets of the previous case must
		// go first, or the counts and sent[0] would refer to them.
		list.RemoveAllServers();
		sent.clear();
		CServerList::Transport transport;
		transport.isConnected = [] { return true; };
		transport.sendDatagram = [this](CProtocolPacket* packet, CServer* server) {
			sent.emplace_back(server, std::unique_ptr<CProtocolPacket>(packet));
		};
		transport.isPublicDestinationKnown = [&c] { return c.publicKnown; };
		list.SetTransport(transport);
		CServer* server = NewServer(1);
		ASSERT_TRUE(list.AddServer(server));
		tolvo_test::ScopedDebugCategory lines(LOGCAT_SERVER_UDP);
		tolvo_test::LogCapture log;

		list.SendNextStatusPing();
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(server->cryptPingPending, c.obfuscated);
		if (!c.obfuscated) {
			EXPECT_EQ(sent[0].second->GetOpCode(), 0x96);
			EXPECT_EQ(server->failedCount, 1u);
			EXPECT_EQ(log.Contains(wxT("CryptPing skipped because our public IP is unknown for server ")),
				c.cryptSupported);
			continue;
		}
		// The whole datagram is the challenge and 0 to 15 random bytes; the
		// challenge is never 0 (it keys the answer).
		const CProtocolPacket& ping = *sent[0].second;
		// The protocol and opcode bytes are not in the packet size, though here they carry the
		// first two bytes of the challenge. Adding them gives the 4 to 19 bytes on the wire.
		const uint32_t length = ping.GetPacketSize() + 2;
		EXPECT_GE(length, 4u);
		EXPECT_LE(length, 19u);
		EXPECT_NE(server->challenge, 0u);
		// The challenge goes out lowest byte first: 0x11223344 would give protocol 0x44 and opcode
		// 0x33.
		EXPECT_EQ(ping.GetProtocol(), static_cast<uint8_t>(server->challenge));
		EXPECT_EQ(ping.GetOpCode(), static_cast<uint8_t>(server->challenge >> 8));
		EXPECT_EQ(server->failedCount, 0u);
		// The challenge keys the answer, so its value must not appear in the log.
		EXPECT_FALSE(log.Contains(wxString::Format(wxT("%u"), server->challenge)));

		// Unanswered: due again 20 ms later, then a plain ping.
		s_now += 19;
		list.SendNextStatusPing();
		EXPECT_EQ(sent.size(), 1u);
		s_now += 1;
		list.SendNextStatusPing();
		ASSERT_EQ(sent.size(), 2u);
		EXPECT_EQ(sent[1].second->GetOpCode(), 0x96);
		EXPECT_FALSE(server->cryptPingPending);
		EXPECT_EQ(server->failedCount, 1u);
		EXPECT_TRUE(log.Contains(wxT("CryptPing failed for server ")));
	}
}

TEST_F(StatusPingTest, NothingWhileDisconnected)
{
	ASSERT_TRUE(list.AddServer(NewServer(1)));
	connected = false;
	list.SendNextStatusPing();
	EXPECT_TRUE(sent.empty());
}

TEST_F(StatusPingTest, DeadServersAreRemovedUnlessStaticOrKept)
{
	ScopedSetting<uint16_t> retry(CPreferenceStore::DeadServerRetry, 3);
	struct Case {
		bool isStatic;
		bool removeDead;
		bool removed;
	};
	// A count of 3 against a limit of 3 is enough for removal. Being static or having the setting
	// off each saves the server, which is then still pinged, while a removed one is not. After a
	// removal the server pointer is no longer used, so the checks go through the list and the sent
	// packets.
	for (const Case& c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, false}}) {
		ScopedSetting<bool> remove(CPreferenceStore::RemoveDeadServer, c.removeDead);
		list.RemoveAllServers();
		sent.clear();
		CServer* server = NewServer(1);
		server->failedCount = 3;
		server->isStatic = c.isStatic;
		ASSERT_TRUE(list.AddServer(server));
		list.SendNextStatusPing();
		EXPECT_EQ(list.GetServerCount(), c.removed ? 0u : 1u);
		EXPECT_EQ(sent.size(), c.removed ? 0u : 1u);
	}
}
