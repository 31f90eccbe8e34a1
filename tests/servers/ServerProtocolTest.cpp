// The server stream and datagram packets, fed as bytes to the sockets'
// packet handlers.
#include "servers/ServerSocket.h"
#include "servers/ServerUDPSocket.h"

#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "net/Packet.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"
#include "servers/ServerList.h"
#include "servers/ServerSearchReceiver.h"

#include "ServerTestSupport.h"
#include "support/LogCapture.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

using tolvo_test::LogCapture;
using tolvo_test::MakeDestination;
using tolvo_test::ScopedSetting;
using tolvo_test::TempDir;

namespace {

typedef std::vector<uint8_t> Bytes;

// Lowest byte first, whatever the host's byte order: 0x0411 goes out as 11 04 00 00.
void PutU32(Bytes& out, uint32_t v)
{
	for (int i = 0; i < 4; ++i) {
		out.push_back(static_cast<uint8_t>(v >> (8 * i)));
	}
}

// Also low byte first; the first cast drops the high byte, so 4665 (0x1239) goes out as 39 12.
void PutU16(Bytes& out, uint16_t v)
{
	out.push_back(static_cast<uint8_t>(v));
	out.push_back(static_cast<uint8_t>(v >> 8));
}

// Appends RAW_SIZE bytes with no length before them, so whatever follows sits at a fixed offset.
void PutAddress(Bytes& out, const CI2PAddress& address)
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	address.CopyRawDestination(raw);
	out.insert(out.end(), raw, raw + sizeof(raw));
}

void PutText(Bytes& out, const std::string& text)
{
	out.insert(out.end(), text.begin(), text.end());
}

// Records what the search list would be handed.
class RecordingReceiver : public IServerSearchReceiver {
public:
	// Registers itself for the whole process and unregisters on destruction, so a receiver on a
	// test's stack gets the answers only while that test runs. Use one at a time: a second would
	// replace the first, and its end would leave none set.
	RecordingReceiver() { SetServerSearchReceiver(this); }
	~RecordingReceiver() override { SetServerSearchReceiver(nullptr); }

	void ReadServerSearchAnswer(const uint8_t* payload, uint32_t size, const CI2PAddress&) override
	{
		// Copied before the throw, so a test can see that the packet got here even when reading it
		// fails.
		tcpAnswers.emplace_back(payload, payload + size);
		if (throwOnRead) {
			throw CInvalidPacket(wxT("No filename in search result"));
		}
	}
	void OnLocalSearchFinished() override { ++localFinished; }
	// Gives the same answer for every sender, so a datagram refused while globalRunning is true
	// was refused by the socket, not here.
	bool ExpectsDatagramAnswerFrom(const CI2PAddress&) const override { return globalRunning; }
	// Reads one entry per call and leaves the reader behind it, so the caller can go on with the
	// next. The entry is stored only after its bytes are read: a length past the end must leave
	// nothing in datagramEntries.
	void ReadServerDatagramAnswer(CFileDataIO& reader, const CI2PAddress& server) override
	{
		// A test entry: u8 length and that many bytes.
		const uint8_t length = reader.ReadUInt8();
		std::string entry(length, '\0');
		if (length) {
			reader.Read(&entry[0], length);
		}
		datagramEntries.push_back(entry);
		senders.push_back(server);
	}

	std::vector<Bytes> tcpAnswers;
	std::vector<std::string> datagramEntries;
	std::vector<CI2PAddress> senders;
	int localFinished = 0;
	bool globalRunning = true;
	bool throwOnRead = false;
};

class ServerStreamTest : public ::testing::Test {
protected:
	// The list works in the temporary directory and the socket works on the list, so the members
	// must stay declared in the order dir, list, socket. They are then built in that order and
	// destroyed in reverse.
	ServerStreamTest() : list(wxString::FromUTF8((dir.Path() + "/").c_str())), socket(nullptr, &list)
	{
		record = new CServer(MakeDestination(1));
		record->name = wxT("the server");
		EXPECT_TRUE(list.AddServer(record));
		// The socket gets a copy of the server. Tests therefore look at two objects: record for
		// what reaches the list, and socket.GetServer() for the connection's own state.
		socket.SetServerCopy(*record);
		socket.SetConnectionState(CS_WAITFORLOGIN);
	}

	void Feed(uint8_t opcode, const Bytes& payload)
	{
		// An empty vector's data() need not be null, so an empty payload is passed as an explicit
		// null pointer with size 0.
		socket.ProcessPacket(static_cast<uint32_t>(payload.size()), payload.empty() ? nullptr : payload.data(), opcode);
	}

	TempDir dir;
	CServerList list;
	CServerSocket socket;
	CServer* record;
};

} // namespace

TEST_F(ServerStreamTest, LoginAnswersOfEveryLength)
{
	struct Case {
		size_t length;
		uint32_t id;
		int8_t state;
		uint32_t flags;
		bool udpDestination;
		uint16_t obfuscationPort;
	};
	// The lengths lie on and just below the field ends: the id ends at 4, the flags at 8, the
	// first destination at 395 (8 + 387) and the last number at 786 (8 + 2 * 387 + 4). A field
	// that is cut short counts as absent, and id 0 is an error even in a whole packet.
	const std::vector<Case> cases = {
		{0, 0, CS_DISCONNECTED, 0, false, 0},
		{3, 0, CS_DISCONNECTED, 0, false, 0},
		{4, 77, CS_CONNECTED, 0, false, 0},
		{8, 77, CS_CONNECTED, 0x0411, false, 0},
		{394, 77, CS_CONNECTED, 0x0411, false, 0},
		{395, 77, CS_CONNECTED, 0x0411, true, 0},
		{785, 77, CS_CONNECTED, 0x0411, true, 0},
		{786, 77, CS_CONNECTED, 0x0411, true, 4321},
		{786, 0, CS_ERROR, 0x0411, true, 4321},
	};
	for (const Case& c : cases) {
		// A new copy each turn, so that a destination or port taken in an earlier case cannot pass
		// for one taken in this case.
		socket.SetServerCopy(*record);
		// Preset to a value no case expects: an answer of 4 bytes has no flags and must set them
		// to 0, not leave the old ones.
		socket.GetServer()->tcpFlags = 0xFFFF;
		socket.SetConnectionState(CS_WAITFORLOGIN);
		Bytes payload;
		PutU32(payload, c.id);
		PutU32(payload, 0x0411);
		PutAddress(payload, MakeDestination(50));
		PutAddress(payload, MakeDestination(51));
		// The number is wider than the port: 0x10000 + 4321 is 0x110E1, and its low 16 bits are
		// 0x10E1, which is 4321 again.
		PutU32(payload, 0x10000 + 4321);
		// The payload is built whole, at 786 bytes, then cut to the case's length; no case is
		// longer, so this never pads.
		payload.resize(c.length);
		Feed(OP_IDCHANGE, payload);
		EXPECT_EQ(socket.GetConnectionState(), c.state) << c.length << " id " << c.id;
		if (c.length >= 4) {
			EXPECT_EQ(socket.GetServer()->tcpFlags, c.flags) << c.length;
			EXPECT_EQ(socket.GetServer()->udpDestination == MakeDestination(50), c.udpDestination) << c.length;
			EXPECT_EQ(socket.GetServer()->tcpObfuscationPort, c.obfuscationPort) << c.length;
		}
	}
}

TEST_F(ServerStreamTest, ServerMessagesSetVersionsNamesAndShowLines)
{
	LogCapture log;
	Bytes payload;
	// The length field says 0 although text follows, and the text is still expected in full: the
	// handler has to go by the packet's size.
	PutU16(payload, 0);
	PutText(payload, "server version 17.15   \r\nERROR: bad\nWARNING: careful\r\n\r\nhello \x01world\n"
					 "see [pxDynIP: dyn.example.i2p ] here");
	Feed(OP_SERVERMESSAGE, payload);
	EXPECT_EQ(socket.GetConnectionState(), CS_WAITFORLOGIN);
	// The spaces before the line end are not part of the version, nor are those inside the
	// brackets part of the dynamic name below.
	EXPECT_EQ(record->version, wxT("17.15"));
	EXPECT_EQ(record->dynamicName, wxT("dyn.example.i2p"));
	EXPECT_EQ(socket.GetServer()->dynamicName, wxT("dyn.example.i2p"));
	EXPECT_TRUE(log.HasLine(wxT("ServerMessage: server version 17.15")));
	EXPECT_TRUE(log.HasLine(wxT("Error: the server")));
	// Lines that start with ERROR or WARNING are logged in a form of their own and must not show
	// up a second time as plain server messages.
	EXPECT_FALSE(log.Contains(wxT("ServerMessage: ERROR")));
	EXPECT_FALSE(log.Contains(wxT("ServerMessage: WARNING")));
	// Control characters of the server's text never reach the log raw.
	EXPECT_TRUE(log.HasLine(wxT("ServerMessage: hello ?world")));
	EXPECT_FALSE(log.Contains(wxT("\x01")));

	// Lines of 0 and 100000 bytes, and messages shorter than the length field.
	log.Clear();
	// The first two lack a whole length field, the third has no text and the last has only empty
	// lines; none may write a log line.
	for (const Bytes& odd : {Bytes{}, Bytes{5}, Bytes{0, 0}, Bytes{0, 0, '\n', '\n'}}) {
		Feed(OP_SERVERMESSAGE, odd);
	}
	EXPECT_EQ(log.Count(), 0u);
	Bytes longLine;
	PutU16(longLine, 0);
	longLine.insert(longLine.end(), 100000, 'x');
	Feed(OP_SERVERMESSAGE, longLine);
	EXPECT_TRUE(log.HasLine(wxString(100000, 'x')));
	EXPECT_EQ(socket.GetConnectionState(), CS_WAITFORLOGIN);
}

TEST_F(ServerStreamTest, StatusPacketsShortOrWhole)
{
	for (size_t length = 0; length < 8; ++length) {
		socket.SetConnectionState(CS_CONNECTED);
		// The parentheses matter: this is length bytes of value 1, where braces would make a list
		// of two bytes. Each turn sets the state to connected again, because the turn before has
		// dropped the connection.
		Feed(OP_SERVERSTATUS, Bytes(length, 1));
		EXPECT_EQ(socket.GetConnectionState(), CS_DISCONNECTED) << length;
	}
	socket.SetConnectionState(CS_CONNECTED);
	Bytes payload;
	PutU32(payload, 1234);
	PutU32(payload, 56789);
	Feed(OP_SERVERSTATUS, payload);
	EXPECT_EQ(socket.GetConnectionState(), CS_CONNECTED);
	EXPECT_EQ(record->users, 1234u);
	EXPECT_EQ(record->files, 56789u);
}

TEST_F(ServerStreamTest, ServerListsOnlyWhenAskedAndOnlyWhole)
{
	// A count byte, then that many raw destinations.
	Bytes two;
	two.push_back(2);
	PutAddress(two, MakeDestination(20));
	PutAddress(two, MakeDestination(21));
	{
		ScopedSetting<bool> off(CPreferenceStore::AddServerListFromServer, false);
		Feed(OP_SERVERLIST, two);
		EXPECT_EQ(list.GetServerCount(), 1u);
	}
	ScopedSetting<bool> on(CPreferenceStore::AddServerListFromServer, true);
	Bytes pastTheEnd = two;
	// The count now says three while two destinations follow. The list is refused as a whole, so
	// not even the two complete entries are added and the count stays at 1.
	pastTheEnd[0] = 3;
	Feed(OP_SERVERLIST, pastTheEnd);
	Feed(OP_SERVERLIST, Bytes{});
	EXPECT_EQ(list.GetServerCount(), 1u);
	LogCapture log;
	Feed(OP_SERVERLIST, two);
	EXPECT_EQ(list.GetServerCount(), 3u);
	EXPECT_TRUE(log.HasLine(wxT("Received 2 new servers")));
	// The packet carries no names, so a server added from it is named by the short hex text of its
	// destination.
	EXPECT_EQ(list.GetServerByAddress(MakeDestination(20).GetDestinationText())->name,
		MakeDestination(20).GetShortHexText());
	EXPECT_TRUE(wxFileExists(wxString::FromUTF8(dir.File("server.met").c_str())));
}

TEST_F(ServerStreamTest, SearchAnswersGoToTheReceiverAndNeverDropTheServer)
{
	RecordingReceiver receiver;
	socket.SetConnectionState(CS_CONNECTED);
	Feed(OP_SEARCHRESULT, Bytes{1, 0, 0, 0, 9});
	ASSERT_EQ(receiver.tcpAnswers.size(), 1u);
	EXPECT_EQ(receiver.tcpAnswers[0], (Bytes{1, 0, 0, 0, 9}));
	// One answer also ends the local search, so the receiver is told once.
	EXPECT_EQ(receiver.localFinished, 1);
	// From here the receiver throws CInvalidPacket while it reads; the socket has to catch that
	// and stay connected.
	receiver.throwOnRead = true;
	Feed(OP_SEARCHRESULT, Bytes{0xFF, 0xFF, 0, 0});
	EXPECT_EQ(socket.GetConnectionState(), CS_CONNECTED);
	// Broken found sources keep the connection too; broken idents do not.
	Feed(OP_FOUNDSOURCES, Bytes{1, 2, 3});
	EXPECT_EQ(socket.GetConnectionState(), CS_CONNECTED);
	// The tag count follows 16 + 4 + 2 = 22 bytes, at offsets 22 to 25. Set to 0xFFFFFFFF with
	// just 12 bytes behind it, it makes the tag reading run out of data.
	Bytes ident(38, 0);
	std::fill(ident.begin() + 22, ident.begin() + 26, 0xFF); // a tag count past the end
	Feed(OP_SERVERIDENT, ident);
	EXPECT_EQ(socket.GetConnectionState(), CS_DISCONNECTED);
}

TEST_F(ServerStreamTest, ServerIdentSetsNameAndDescription)
{
	Bytes payload(16, 0x2A);
	PutU32(payload, 0);
	PutU16(payload, 0);
	CMemFile tags;
	tags.WriteUInt32(2);
	CTag(ST_SERVERNAME, wxString(wxT("named"))).WriteTo(tags, STRING_UTF8);
	CTag(ST_DESCRIPTION, wxString(wxT("described"))).WriteTo(tags, STRING_UTF8);
	const std::string bytes = tolvo_test::Bytes(tags);
	payload.insert(payload.end(), bytes.begin(), bytes.end());
	// The ident has no version tag. The version expected below is this one with a prefix, so it
	// has to be set before the packet is fed.
	record->version = wxT("1.0");
	Feed(OP_SERVERIDENT, payload);
	EXPECT_EQ(record->name, wxT("named"));
	EXPECT_EQ(record->description, wxT("described"));
	EXPECT_EQ(record->version, wxT("eFarm 1.0"));
	EXPECT_EQ(socket.GetConnectionState(), CS_WAITFORLOGIN);
}

TEST_F(ServerStreamTest, PackedPacketsInflateWithinTheLimit)
{
	RecordingReceiver receiver;
	// One size well inside the limit and one 1000 bytes over it; only the first may reach the
	// receiver.
	for (const uint32_t size : {1000u, CServerSocket::UnpackLimit + 1000}) {
		receiver.tcpAnswers.clear();
		// Bytes that compress about twice, so that only the limit decides.
		Bytes plain(size);
		uint32_t seed = 12345;
		for (uint8_t& byte : plain) {
			// A fixed seed gives the same bytes on every run. The value is taken from the top byte
			// because the low bits of such a generator repeat after short periods.
			seed = seed * 1103515245u + 12345u;
			byte = static_cast<uint8_t>((seed >> 24) & 0x0F);
		}
		// This goes in as the buffer's size, the worst case for this input, and compress2 changes
		// it to the bytes really written. The packet must be built after that call to get the
		// right length.
		uLongf packedSize = compressBound(size);
		std::unique_ptr<uint8_t[]> packed(new uint8_t[packedSize]);
		ASSERT_EQ(compress2(packed.get(), &packedSize, plain.data(), size, 9), Z_OK);
		std::unique_ptr<CProtocolPacket> packet(
			new CProtocolPacket(OP_PACKEDPROT, OP_SEARCHRESULT, std::move(packed), static_cast<uint32_t>(packedSize)));
		// True is returned for the oversized packet as well; only the receiver shows that it was
		// dropped.
		EXPECT_TRUE(socket.PacketReceived(packet.get()));
		EXPECT_EQ(receiver.tcpAnswers.size(), size == 1000u ? 1u : 0u) << size;
	}
	// Another protocol byte is only logged.
	CProtocolPacket odd(OP_SEARCHRESULT, 4, 0x55);
	EXPECT_TRUE(socket.PacketReceived(&odd));
	// This relies on the loop's order: its last turn cleared the answers and added none, so
	// anything found here came from the odd packet.
	EXPECT_TRUE(receiver.tcpAnswers.empty());
}

// ---- datagrams

namespace {

// Keeps outgoing packets instead of sending them, so the tests need no session. The packets are
// moved in and owned by sent, which keeps their payloads readable until the socket goes.
class CapturingUDPSocket : public CServerUDPSocket {
public:
	explicit CapturingUDPSocket(CServerList* list) : CServerUDPSocket(wxT("test"), list, false) {}
	std::vector<std::pair<CI2PAddress, std::unique_ptr<CProtocolPacket>>> sent;

protected:
	void Dispatch(const CI2PAddress& destination, std::unique_ptr<CProtocolPacket> packet) override
	{
		sent.emplace_back(destination, std::move(packet));
	}
};

// At file scope because the clock is set as a plain function pointer, which cannot carry a
// fixture's state.
uint64_t s_now = 0;
uint64_t FakeClock()
{
	return s_now;
}

class ServerDatagramTest : public ::testing::Test {
protected:
	ServerDatagramTest()
		: list(wxString::FromUTF8((dir.Path() + "/").c_str())), socket(&list),
		  crypt(CPreferenceStore::IsClientCryptLayerSupported, false)
	{
		// Well above zero, so that a tick a little in the past, such as s_now - 250, does not wrap
		// round.
		s_now = 5000000;
		SetServerClock(&FakeClock);
		server = new CServer(MakeDestination(1));
		server->name = wxT("udp server");
		EXPECT_TRUE(list.AddServer(server));
	}
	~ServerDatagramTest() override { SetServerClock(nullptr); }

	void Feed(uint8_t opcode, const Bytes& payload, const CI2PAddress& from)
	{
		socket.ProcessPacket(payload.empty() ? nullptr : payload.data(), static_cast<uint32_t>(payload.size()), opcode,
			from);
	}

	TempDir dir;
	CServerList list;
	CapturingUDPSocket socket;
	ScopedSetting<bool> crypt;
	CServer* server;
};

} // namespace

TEST_F(ServerDatagramTest, StatusAnswersOfEveryLength)
{
	struct Case {
		size_t length;
		bool taken;
		uint32_t maxUsers;
		uint32_t hardFiles;
		uint32_t udpFlags;
		uint32_t udpKey;
	};
	// The challenge, users and files are required and end at 12. Then max users end at 16, soft
	// files at 20, hard files at 24, flags at 28 and the key at 40. At 23 and 39 bytes the last
	// field is one byte short and counts as absent.
	const std::vector<Case> cases = {
		{0, false, 0, 0, 0, 0},   {8, false, 0, 0, 0, 0},    {11, false, 0, 0, 0, 0},
		{12, true, 0, 0, 0, 0},   {16, true, 30, 0, 0, 0},   {23, true, 30, 0, 0, 0},
		{24, true, 30, 60, 0, 0}, {28, true, 30, 60, 0x0200, 0}, {39, true, 30, 60, 0x0200, 0},
		{40, true, 30, 60, 0x0200, 0xABCDEF01},
	};
	for (const Case& c : cases) {
		server->challenge = 0x55AA1234;
		// The ping time is the clock minus this tick, so the answer has to give exactly 250.
		server->pingSentTick = static_cast<uint32_t>(s_now - 250);
		server->failedCount = 2;
		// Preset to 99 so that a short answer must be seen to set the missing fields to 0 instead
		// of leaving old values.
		server->maxUsers = server->udpFlags = server->udpKey = 99;
		server->users = 0;
		Bytes payload;
		PutU32(payload, 0x55AA1234);
		PutU32(payload, 10); // users
		PutU32(payload, 20); // files
		PutU32(payload, 30); // max users
		PutU32(payload, 50); // soft
		PutU32(payload, 60); // hard
		PutU32(payload, 0x0200);
		PutU32(payload, 0);
		PutU16(payload, 4665);
		PutU16(payload, 4662);
		PutU32(payload, 0xABCDEF01);
		payload.resize(c.length);
		Feed(OP_GLOBSERVSTATRES, payload, MakeDestination(1));
		// Any datagram of a known server is a sign of life.
		EXPECT_EQ(server->failedCount, 0u) << c.length;
		if (!c.taken) {
			// A refused answer does not use up the challenge, so a whole one that comes later can
			// still match it.
			EXPECT_EQ(server->challenge, 0x55AA1234u) << c.length;
			continue;
		}
		EXPECT_EQ(server->challenge, 0u) << c.length;
		EXPECT_EQ(server->users, 10u) << c.length;
		EXPECT_EQ(server->maxUsers, c.maxUsers) << c.length;
		EXPECT_EQ(server->hardFiles, c.hardFiles) << c.length;
		EXPECT_EQ(server->udpFlags, c.udpFlags) << c.length;
		EXPECT_EQ(server->udpKey, c.udpKey) << c.length;
		EXPECT_EQ(server->ping, 250u) << c.length;
	}
}

TEST_F(ServerDatagramTest, StaleChallengeIsRefusedAndKeysStayOutOfTheLog)
{
	// Without the category on, the refusal might not be logged, and the checks that no challenge
	// appears would prove nothing.
	tolvo_test::ScopedDebugCategory debug(LOGCAT_SERVER_UDP);
	LogCapture log;
	server->challenge = 0x11112222;
	server->failedCount = 3;
	Bytes payload;
	PutU32(payload, 0x33334444);
	PutU32(payload, 10);
	PutU32(payload, 20);
	Feed(OP_GLOBSERVSTATRES, payload, MakeDestination(1));
	EXPECT_EQ(server->users, 0u);
	EXPECT_EQ(server->challenge, 0x11112222u);
	EXPECT_EQ(server->failedCount, 0u);
	EXPECT_TRUE(log.Contains(wxT("Invalid challenge")));
	EXPECT_FALSE(log.Contains(wxT("11112222")));
	EXPECT_FALSE(log.Contains(wxT("33334444")));
	// The same challenge in decimal, 286335522, since a number could get into the log in either
	// form.
	EXPECT_FALSE(log.Contains(wxString::Format(wxT("%u"), 0x11112222u)));
}

TEST_F(ServerDatagramTest, SenderMustBeTheWholeDestination)
{
	server->challenge = 7;
	Bytes payload;
	PutU32(payload, 7);
	PutU32(payload, 10);
	PutU32(payload, 20);
	// Another destination with the same hash code, which the next line makes sure of. A lookup by
	// hash alone would take it for the server, so the full destination has to be compared.
	const CI2PAddress impostor = MakeDestination(1, 3);
	ASSERT_EQ(impostor.hashCode(), server->GetConnectDestination().hashCode());
	Feed(OP_GLOBSERVSTATRES, payload, impostor);
	EXPECT_EQ(server->challenge, 7u);
	Feed(OP_GLOBSERVSTATRES, payload, MakeDestination(1));
	EXPECT_EQ(server->challenge, 0u);
}

TEST_F(ServerDatagramTest, SearchAnswersOnlyWhereTheSearchListExpectsThem)
{
	RecordingReceiver receiver;
	// Two answers in one datagram: the entry "ab", then a protocol byte and opcode that announce
	// another, then the entry "c". The first opcode is not in the payload, as Feed passes it
	// separately.
	Bytes payload{2, 'a', 'b', OP_EDONKEYPROT, OP_GLOBSEARCHRES, 1, 'c'};
	Feed(OP_GLOBSEARCHRES, payload, MakeDestination(1));
	EXPECT_EQ(receiver.datagramEntries, (std::vector<std::string>{"ab", "c"}));
	EXPECT_TRUE(receiver.senders[0] == MakeDestination(1));

	receiver.datagramEntries.clear();
	// The bytes after the entry do not start another answer, so reading stops there and the entry
	// already read is kept.
	Feed(OP_GLOBSEARCHRES, Bytes{1, 'x', 7, 7, 7, 7}, MakeDestination(1)); // bogus trailer
	EXPECT_EQ(receiver.datagramEntries, (std::vector<std::string>{"x"}));

	receiver.datagramEntries.clear();
	Feed(OP_GLOBSEARCHRES, Bytes{5, 'x'}, MakeDestination(1)); // count past the end
	EXPECT_TRUE(receiver.datagramEntries.empty());

	receiver.globalRunning = false;
	Feed(OP_GLOBSEARCHRES, payload, MakeDestination(1));
	EXPECT_TRUE(receiver.datagramEntries.empty());
	receiver.globalRunning = true;
	Feed(OP_GLOBSEARCHRES, payload, MakeDestination(99)); // unknown server
	EXPECT_TRUE(receiver.datagramEntries.empty());
}

TEST_F(ServerDatagramTest, DescriptionAnswersNeedTheirRequest)
{
	Bytes tagged;
	// The first four bytes must equal the server's descChallenge. It is still unset at the first
	// Feed, so that answer changes nothing; the same bytes are taken once it is set, and taking
	// them clears it.
	PutU32(tagged, 0x1234F0FF);
	PutU32(tagged, 2);
	CMemFile tags;
	CTag(ST_SERVERNAME, wxString(wxT("new name"))).WriteTo(tags, STRING_UTF8);
	// The high half is the major and the low half the minor number, so 0x00020003 reads as 2.3.
	CTag(ST_VERSION, 0x00020003, 32).WriteTo(tags, STRING_UTF8);
	const std::string bytes = tolvo_test::Bytes(tags);
	tagged.insert(tagged.end(), bytes.begin(), bytes.end());

	Feed(OP_SERVER_DESC_RES, tagged, MakeDestination(1));
	EXPECT_EQ(server->name, wxT("udp server"));
	server->descChallenge = 0x1234F0FF;
	Feed(OP_SERVER_DESC_RES, tagged, MakeDestination(1));
	EXPECT_EQ(server->name, wxT("new name"));
	EXPECT_EQ(server->version, wxT("2.3"));
	EXPECT_EQ(server->descChallenge, 0u);

	// The other form has no challenge and no tags: two texts, each after a 16-bit length, the
	// description first and then the name.
	Bytes old;
	PutU16(old, 4);
	PutText(old, "desc");
	PutU16(old, 3);
	PutText(old, "old");
	Feed(OP_SERVER_DESC_RES, old, MakeDestination(1));
	EXPECT_EQ(server->description, wxT("desc"));
	EXPECT_EQ(server->name, wxT("old"));
}

TEST_F(ServerDatagramTest, StatusAnswerAsksForTheDescriptionEveryOtherTime)
{
	for (int round = 0; round < 4; ++round) {
		// Set anew each round, because an accepted answer clears it and the next would otherwise
		// be refused.
		server->challenge = 9;
		Bytes payload;
		PutU32(payload, 9);
		PutU32(payload, 1);
		PutU32(payload, 1);
		Feed(OP_GLOBSERVSTATRES, payload, MakeDestination(1));
	}
	// Four accepted answers lead to two requests, one for every second answer.
	ASSERT_EQ(socket.sent.size(), 2u);
	const CProtocolPacket& request = *socket.sent[0].second;
	EXPECT_EQ(request.GetOpCode(), OP_SERVER_DESC_REQ);
	ASSERT_EQ(request.GetPacketSize(), 4u);
	// The challenge's low half is 0xF0FF, sent low byte first as FF F0, the same ending as the
	// 0x1234F0FF in the description test.
	EXPECT_EQ(request.GetPayload()[0], 0xFF);
	EXPECT_EQ(request.GetPayload()[1], 0xF0);
	EXPECT_TRUE(socket.sent[0].first == MakeDestination(1));
}

TEST_F(ServerDatagramTest, RawDatagramsOfEveryShape)
{
	RecordingReceiver receiver;
	// In turn: nothing at all, a lone first byte, a wrong first byte before a valid search answer,
	// an unknown opcode, and one well-formed answer. Only the last may reach the receiver, and
	// none may crash the handler.
	for (const Bytes& datagram : {Bytes{}, Bytes{2}, Bytes{3, OP_GLOBSEARCHRES, 1, 'a'}, Bytes{2, 0x55, 1},
			 Bytes{2, OP_GLOBSEARCHRES, 1, 'a'}}) {
		// The loop's element is const, so the handler gets a writable copy.
		Bytes copy = datagram;
		socket.OnPacketReceived(MakeDestination(1), copy.empty() ? nullptr : copy.data(),
			static_cast<uint32_t>(copy.size()));
	}
	EXPECT_EQ(receiver.datagramEntries, (std::vector<std::string>{"a"}));
}
