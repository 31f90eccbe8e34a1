// Reading hellos and info packets into a peer client (built byte by byte),
// and the software detection that follows from them.
#include "peers/PeerFixture.h"

#include "peers/ClientTCPSocket.h"
#include "peers/PeerWire.h"
#include "base/Preferences.h"
#include "servers/Server.h"
#include "servers/ServerList.h"
#include "support/EventLoopFixture.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace tolvo_test;

namespace {

// Feeds hellos and info packets, built byte by byte, to a peer client and checks the software,
// versions, flags and destinations it reads from them. A fixture keeps one stream and one client
// tied to each other, and its helpers hand a payload straight to the client's handlers without any
// network traffic. Cases that must not see earlier state replace the pair first, while others
// reuse the client on purpose to show that a later packet overrides an earlier one. The last test
// adds a server list, to follow a source's server into it.
class PeerHello : public PeerAppFixture {
protected:
	void SetUp() override
	{
		PeerAppFixture::SetUp();
		Fresh();
	}
	void TearDown() override
	{
		Drop();
		// Lets events left over from dropping the stream run while the application object still
		// exists; the base class destroys it next.
		m_loop.PumpFor(20);
		PeerAppFixture::TearDown();
	}

	// A new accepted stream with a client of its own (names and mod texts
	// outlive a hello, so each case starts afresh).
	void Fresh()
	{
		Drop();
		m_socket = new CClientTCPSocket(nullptr);
		m_client = CClientRef(new CPeerClient(m_socket));
		m_socket->SetClient(m_client.Get());
	}
	// Can be called with nothing held: the stream is skipped when null and the reference is just
	// emptied. The stream is detached before the client reference is released.
	void Drop()
	{
		if (m_socket) {
			m_socket->DetachAndDestroy();
			m_socket = nullptr;
		}
		m_client = CClientRef();
	}

	// Puts the byte 0x10 in front, so the body must come without it. Exceptions are not caught
	// here: a refused hello fails the calling test.
	void Hello(const std::string& body)
	{
		const std::string payload = std::string(1, '\x10') + body;
		m_client->HandleHello(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()));
	}

	bool Info(const std::string& payload)
	{
		return m_client->HandlePexilInfo(
			reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()));
	}

	EventLoopFixture m_loop;
	CClientTCPSocket* m_socket = nullptr;
	CClientRef m_client;
};

// Sixteen bytes of fill, with bytes 5 and 14 overwritten. The defaults keep them free of a mark;
// passing 13 and 110 makes the old ancestor mark.
std::string PlainHash(uint8_t fill, uint8_t byte5 = 1, uint8_t byte14 = 1)
{
	std::string hash(16, static_cast<char>(fill));
	hash[5] = static_cast<char>(byte5);
	hash[14] = static_cast<char>(byte14);
	return hash;
}

TEST_F(PeerHello, SoftwareIsRecognisedFromHashMarksTagsAndTrailers)
{
	struct Case {
		const char* what;
		std::string hash;
		std::string tags;
		// Sent as given and not derived from the tags, so it has to be changed together with them.
		uint32_t tagCount;
		std::string trailer;
		uint8_t software;
		uint32_t version;
		const wchar_t* softwareText;
		const wchar_t* versionText;
	};
	// Version tags are scaled by the kind of software: 60 and, for the classic client, 6000 both
	// end as 60000 (v0.60), while 60 without a name stays 60. In 203200 the digits stand for 2 *
	// 100000 + 3 * 1000 + 2 * 100, shown as v2.3.2 or v2.3c. The compatible client's 0x77 is the
	// top byte of its version tag.
	const Case cases[] = {
		{"this product", FamilyHash(1), FamilyTags("t"), 5, "", 7, 203200, L"Tolvo SVN ", L"v2.3.2"},
		{"hybrid", PlainHash(2), StringTag(0x10, "h") + U32Tag(0x11, 10050), 2, "ABCD", 50, 5000, L"Hybrid Donkey",
			L"v0.5"},
		{"ML client", PlainHash(3), StringTag(0x10, "m") + U32Tag(0x11, 60), 2, "MLDK", 52, 60000, L"MLDrive", L"v0.60"},
		{"old ancestor mark", PlainHash(4, 13, 110), StringTag(0x10, "o") + U32Tag(0x11, 60), 2, "", 53, 60000,
			L"Pexil", L"v0.60"},
		{"classic", PlainHash(5), StringTag(0x10, "c") + U32Tag(0x11, 6000), 2, "", 51, 60000, L"Classic Donkey",
			L"v0.60"},
		{"unknown compatible client", FamilyHash(6), StringTag(0x10, "u") + U32Tag(0x15, 0x77040D00), 2, "", 255,
			203200, L"Pexil Compat(0x77)", L"v2.3c"},
		{"no name", FamilyHash(7), U32Tag(0x11, 60), 1, "", 54, 60, L"Unknown", L"Unknown"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		Fresh();
		Hello(HelloBody(c.hash, c.tagCount, c.tags, c.trailer));
		EXPECT_EQ(c.software, m_client->GetSoftwareId());
		EXPECT_EQ(c.version, m_client->GetClientVersion());
		EXPECT_EQ(wxString(c.softwareText), m_client->GetSoftwareText());
		EXPECT_EQ(wxString(c.versionText), m_client->GetPlainVersionText());
	}
}

TEST_F(PeerHello, ObfuscationBitsKeepTheirOrder)
{
	struct Case {
		uint32_t options;
		bool supports;
		bool requests;
		bool requires;
	};
	// Each bit counts only if the one before it does: with 7 and 9 set but not 8, only support
	// remains, and with 8 and 9 but not 7, nothing does.
	const Case cases[] = {
		{1u << 7 | 1u << 8 | 1u << 9, true, true, true},
		{1u << 7 | 1u << 9, true, false, false},
		{1u << 8 | 1u << 9, false, false, false},
		{1u << 7 | 1u << 8, true, true, false},
	};
	// The same client takes all four hellos, so flags set by the first case must be cleared again
	// by the next ones.
	for (const Case& c : cases) {
		SCOPED_TRACE(c.options);
		Hello(HelloBody(FamilyHash(9), 2, StringTag(0x10, "x") + U32Tag(0x17, c.options)));
		EXPECT_EQ(c.supports, m_client->HasFlag(PEER_SUPPORTS_CRYPT));
		EXPECT_EQ(c.requests, m_client->HasFlag(PEER_REQUESTS_CRYPT));
		EXPECT_EQ(c.requires, m_client->HasFlag(PEER_REQUIRES_CRYPT));
	}
}

TEST_F(PeerHello, InfoPacketVersionsAndCompression)
{
	std::string udp(CI2PAddress::RAW_SIZE, '\0');
	udp[0] = 0x12;
	udp[1] = 0x34;
	// Version 43 reads as 34; compression 0 drops the datagram destination
	// even when it came in the same packet.
	std::string info;
	info += static_cast<char>(43);
	info += '\x01';
	PutU32(info, 2);
	info += AddressTag(0x19, udp) + U32Tag(0x18, 0);
	EXPECT_FALSE(Info(info));
	EXPECT_EQ(34, m_client->GetPexilVersion());
	EXPECT_TRUE(m_client->IsExtendedProtocol());
	EXPECT_FALSE(m_client->GetUDPDestination().IsValid());
	EXPECT_EQ(1, m_client->GetSourceExchange1Version());
	EXPECT_EQ(2, m_client->GetInfoPacketsReceived() & 2);

	// Protocol 2: no tags are read.
	std::string other;
	other += static_cast<char>(0x47);
	other += '\x02';
	PutU32(other, 1);
	other += U32Tag(0x18, 1);
	EXPECT_FALSE(Info(other));
	// The first packet had turned this on for the same client, so this packet must have turned it
	// off.
	EXPECT_FALSE(m_client->IsExtendedProtocol());

	// The OS-info form.
	std::string os;
	os += static_cast<char>(0x47);
	os += '\xFF';
	PutU32(os, 1);
	os += StringTag(0x22, "Plan 9");
	// Of the three packets only this form returns true.
	EXPECT_TRUE(Info(os));
	EXPECT_EQ(wxT("Plan 9"), m_client->GetOsInfoText());
}

TEST_F(PeerHello, HelloWithoutSocketIsRefused)
{
	// Made from a destination alone, so no stream was ever attached to it.
	CClientRef lonely(new CountedClient(0x1234));
	const std::string payload = std::string(1, '\x10') + HelloBody(FamilyHash(3), 1, StringTag(0x10, "x"));
	try {
		lonely->HandleHello(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()));
		FAIL() << "no exception";
	} catch (const wxString& text) {
		EXPECT_EQ(wxT("Huh, socket failure. Avoided crash this time."), text);
	}
}

} // namespace

namespace {

// A source learnt from a server, saying hello on its stream: with
// "/Pexil/AddServerListFromClient" on, its server joins the server list
// once, under its address text; a source without a known server adds
// nothing, and with the switch off nothing is added.
TEST_F(PeerHello, TheServerOfASourceJoinsTheListWhenAsked)
{
	TempDir dir;
	m_app->serverList = new CServerList(wxString::FromUTF8(dir.Path().c_str()));
	const CI2PAddress server = MakeDestination(0x5E5E);
	// Fresh() does not fit here, since the server has to be given when the client is constructed.
	// Such a client starts without a stream, so both directions are linked by hand before the
	// hello, which would otherwise be refused.
	auto helloFrom = [&](const CI2PAddress& serverDestination) {
		Drop();
		m_socket = new CClientTCPSocket(nullptr);
		m_client = CClientRef(new CPeerClient(MakeDestination(0x4242), serverDestination, nullptr, 1));
		m_client->SetSocket(m_socket);
		m_socket->SetClient(m_client.Get());
		Hello(HelloBody(FamilyHash(9), 1, StringTag(0x10, "src")));
	};

	{
		ScopedSetting<bool> off(CPreferenceStore::AddServerListFromClient, false);
		helloFrom(server);
		EXPECT_EQ(0u, m_app->serverList->GetServerCount());
	}
	ScopedSetting<bool> on(CPreferenceStore::AddServerListFromClient, true);
	// Runs before the known server is offered, so that a count of 0 still proves nothing was
	// added.
	helloFrom(CI2PAddress());
	EXPECT_EQ(0u, m_app->serverList->GetServerCount());
	helloFrom(server);
	ASSERT_EQ(1u, m_app->serverList->GetServerCount());
	const CServer* added = m_app->serverList->GetServerByAddress(server.GetDestinationText());
	ASSERT_NE(nullptr, added);
	EXPECT_EQ(added->GetAddressText(), added->name);
	EXPECT_TRUE(IsSameDestination(server, added->tcpDestination));
	// The same server again is refused (and the offered record freed).
	helloFrom(server);
	EXPECT_EQ(1u, m_app->serverList->GetServerCount());
	// Releases the client while the setting and the directory are still in place; the call in
	// TearDown() then finds nothing to do.
	Drop();
}

} // namespace
