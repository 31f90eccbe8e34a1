// A peer telling us that it moved to another server (OP_CHANGE_CLIENT_ID,
// built byte by byte): it may change only the destination it is known
// under and its server, and only to what it can stand for: its own stream's
// destination, or the null one together with a server we know. Whatever
// else it names (another client's destination, one that only shares a
// code with its own or with a known server) changes nothing, and a packet
// that does not hold both destinations is refused.
#include "peers/PeerFixture.h"

#include "base/Exceptions.h"
#include "peers/ClientTCPSocket.h"
#include "servers/Server.h"
#include "servers/ServerList.h"
#include "support/EventLoopFixture.h"
#include "support/LogCapture.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

using namespace tolvo_test;

namespace {

constexpr uint8_t OP_CHANGE_CLIENT_ID = 0x31;

std::string Raw(const CI2PAddress& address)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	address.CopyRawDestination(raw);
	return std::string(reinterpret_cast<const char*>(raw), sizeof(raw));
}

// A destination with the code of another but bytes of its own.
std::string SameCode(const CI2PAddress& address)
{
	std::string raw = Raw(address);
	raw[200] = static_cast<char>(raw[200] ^ 0x33);
	return raw;
}

std::string NullRaw()
{
	return std::string(CI2PAddress::RAW_SIZE, '\0');
}

class PeerClientIdChange : public PeerAppFixture {
protected:
	void SetUp() override
	{
		PeerAppFixture::SetUp();
		m_app->serverList = new CServerList(wxString::FromUTF8(m_dir.Path().c_str()));
		ASSERT_TRUE(m_app->serverList->AddServer(new CServer(m_knownServer)));

		m_socket = new CClientTCPSocket(nullptr);
		m_client = CClientRef(new CPeerClient(m_socket));
		m_socket->SetClient(m_client.Get());
		List().AddClient(m_client.Get());
		m_client->SetPeerDestination(m_own);
		m_other = AddListed(0x7777);
	}

	void TearDown() override
	{
		if (m_socket) {
			m_socket->DetachAndDestroy();
			m_socket = nullptr;
		}
		m_client = CClientRef();
		m_other = CClientRef();
		m_loop.PumpFor(20);
		PeerAppFixture::TearDown();
	}

	// The client as it stood before the packet: known under an earlier
	// destination, no server.
	void Reset()
	{
		m_client->SetUserIdDestination(m_earlier);
		m_client->SetServerDestination(CI2PAddress());
	}

	// The packet through the eD2k dispatch: the kind of refusal ("EOF",
	// "invalid"), empty when it was taken.
	std::string Dispatch(const std::string& payload)
	{
		try {
			EXPECT_TRUE(m_socket->ProcessPacket(OP_CHANGE_CLIENT_ID,
				reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size())));
		} catch (const CEOFException&) {
			return "EOF";
		} catch (const CInvalidPacket&) {
			return "invalid";
		}
		return std::string();
	}

	// The clients filed under the code in the list's user-id map.
	size_t FiledUnder(uint32_t code, const CPeerClient* client) const
	{
		size_t count = 0;
		const auto range = m_app->clientList->GetClientsByUserId().equal_range(code);
		for (auto it = range.first; it != range.second; ++it) {
			count += it->second.Get() == client ? 1 : 0;
		}
		return count;
	}

	TempDir m_dir;
	EventLoopFixture m_loop;
	LogCapture m_log;
	const CI2PAddress m_own = MakeDestination(0x4242);
	const CI2PAddress m_earlier = MakeDestination(0x1313);
	const CI2PAddress m_knownServer = MakeDestination(0x5E5E);
	const CI2PAddress m_unknownServer = MakeDestination(0x6E6E);
	CClientTCPSocket* m_socket = nullptr;
	CClientRef m_client;
	CClientRef m_other;
};

TEST_F(PeerClientIdChange, APeerChangesOnlyItsOwnIdAndOnlyToWhatItCanStandFor)
{
	enum Id { EARLIER, NONE, OWN };
	enum Server { UNCHANGED, KNOWN };
	struct Case {
		const char* what;
		std::string userId;
		std::string server;
		std::string refused;
		Id id;
		Server serverAfter;
	};
	const std::string own = Raw(m_own);
	const std::string known = Raw(m_knownServer);
	const std::string unknown = Raw(m_unknownServer);
	const std::string other = Raw(m_other->GetPeerDestination());
	std::string badCertificate = own;
	badCertificate[384] = 1;
	const Case cases[] = {
		{"the null id with a known server", NullRaw(), known, "", NONE, KNOWN},
		{"the null id with an unknown server", NullRaw(), unknown, "", EARLIER, UNCHANGED},
		{"the null id with a server sharing a known one's code", NullRaw(), SameCode(m_knownServer), "", EARLIER,
			UNCHANGED},
		{"the null id without a server", NullRaw(), NullRaw(), "", EARLIER, UNCHANGED},
		{"its own destination with a known server", own, known, "", OWN, KNOWN},
		{"its own destination with an unknown server", own, unknown, "", OWN, UNCHANGED},
		{"its own destination with a server sharing a known one's code", own, SameCode(m_knownServer), "", OWN,
			UNCHANGED},
		{"another client's destination with a known server", other, known, "", EARLIER, UNCHANGED},
		{"another client's destination with an unknown server", other, unknown, "", EARLIER, UNCHANGED},
		{"a destination sharing only its code with its own", SameCode(m_own), known, "", EARLIER, UNCHANGED},
		{"the destination it was known under before", Raw(m_earlier), known, "", EARLIER, UNCHANGED},
		{"trailing bytes after both", own + known + "xy", "", "", OWN, KNOWN},
		{"no server", own, "", "EOF", EARLIER, UNCHANGED},
		{"a server cut short", own, known.substr(0, 386), "EOF", EARLIER, UNCHANGED},
		{"an id cut short", own.substr(0, 100), "", "EOF", EARLIER, UNCHANGED},
		{"empty", "", "", "EOF", EARLIER, UNCHANGED},
		{"an id with a certificate", badCertificate, known, "invalid", EARLIER, UNCHANGED},
	};
	const CI2PAddress otherBefore = m_other->GetUserIdDestination();
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		Reset();
		EXPECT_EQ(c.refused, Dispatch(c.userId + c.server));

		const CI2PAddress& id = m_client->GetUserIdDestination();
		switch (c.id) {
			case EARLIER: EXPECT_TRUE(IsSameDestination(m_earlier, id)); break;
			case NONE: EXPECT_EQ(0u, id.hashCode()); break;
			case OWN: EXPECT_TRUE(IsSameDestination(m_own, id)); break;
		}
		// Filed once, under the code it now has.
		EXPECT_EQ(1u, FiledUnder(id.hashCode(), m_client.Get()));
		EXPECT_EQ(id.hashCode(), m_client->GetUserIdDestCode());
		if (c.serverAfter == KNOWN) {
			EXPECT_TRUE(IsSameDestination(m_knownServer, m_client->GetServerDestination()));
		} else {
			EXPECT_FALSE(m_client->GetServerDestination().IsValid());
		}
		// The stream's destination never moves, and the other client is
		// as it was, under its own code.
		EXPECT_TRUE(IsSameDestination(m_own, m_client->GetPeerDestination()));
		EXPECT_TRUE(IsSameDestination(otherBefore, m_other->GetUserIdDestination()));
		EXPECT_EQ(1u, FiledUnder(otherBefore.hashCode(), m_other.Get()));
		EXPECT_EQ(m_other.Get(), List().FindByDestCode(0x7777));
	}
}

TEST_F(PeerClientIdChange, ThePacketIsLoggedAsReceivedAndNotAsUnknown)
{
	ScopedDebugCategory remote(LOGCAT_REMOTE_CLIENT_PROTOCOL);
	Reset();
	EXPECT_EQ("", Dispatch(Raw(m_own) + Raw(m_knownServer)));
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(m_log.HasLine(wxT("Remote Client: OP_CHANGE_CLIENT_ID from ") + m_own.GetShortHexText()))
		<< m_log.GetText();
	EXPECT_FALSE(m_log.Contains(wxT("unknown opcode"))) << m_log.GetText();
}

} // namespace
