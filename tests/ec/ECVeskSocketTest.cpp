// The EC client socket against the real EC server on loopback: the salted
// login and a request with its answer, plain and with UTF-8 numbers and
// zlib, event-driven and by waiting; a refused connection and an empty host
// as clean errors; and no event reaching a socket that is gone or closed.

#include "ec/ECVeskSocket.h"
#include "ec/ExternalConn.h"

#include "base/Hash.h"
#include "base/Preferences.h"
#include "support/EventLoopFixture.h"
#include "support/ScopedSetting.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using tolvo_test::EventLoopFixture;
using tolvo_test::ScopedSetting;

namespace {

const char* const Password = "secret";

// A front-end's socket as a test sees it.
class Client : public CECVeskSocket {
public:
	// deleted and lost, when given, outlive the socket: set by its
	// destructor, counted by OnLost.
	explicit Client(bool eventDriven = true, bool* deleted = nullptr, int* lost = nullptr)
		: CECVeskSocket(eventDriven), m_deleted(deleted), m_lost(lost)
	{
	}
	~Client() override
	{
		if (m_deleted) {
			*m_deleted = true;
		}
	}

	using CECVeskSocket::SocketConnect;
	using CECVeskSocket::SocketDestroy;
	using CECVeskSocket::SocketIsConnected;
	using CECVeskSocket::SocketWaitConnect;
	using CECVeskSocket::SocketWaitRead;

	void Send(const CECMessage& packet)
	{
		ASSERT_NE(0u, WritePacket(packet));
		OnOutput();
	}

	std::vector<CECMessage> received;
	int connects = 0;
	int losses = 0;
	int errors = 0;
	int drained = 0;

protected:
	std::unique_ptr<CECMessage> OnPacketReceived(const CECMessage& packet, uint32_t) override
	{
		received.push_back(packet);
		return nullptr;
	}
	void OnConnect() override { ++connects; }
	void OnLost() override
	{
		++losses;
		if (m_lost) {
			++*m_lost;
		}
	}
	void OnError() override { ++errors; }
	void OnOutputQueueEmpty() override { ++drained; }

private:
	bool* m_deleted;
	int* m_lost;
};

// The login digest as a front-end computes it from the password it was
// given: MD5(lower-hex MD5(password) + lower-hex MD5(upper-hex salt)).
std::string LoginDigest(const wxString& password, uint64_t salt)
{
	const wxString saltText = wxString::Format(wxT("%llX"), static_cast<unsigned long long>(salt));
	const CMD5Digest digest(CMD5Digest(password).GetHexText().Lower() + CMD5Digest(saltText).GetHexText().Lower());
	return std::string(reinterpret_cast<const char*>(digest.GetHash()), 16);
}

class ECVeskSocketTest : public ::testing::Test {
protected:
	ECVeskSocketTest()
		: m_accept(CPreferenceStore::AcceptExternalConnections, true)
		, m_password(CPreferenceStore::ECPassword, CMD5Digest(wxString::FromAscii(Password)).GetHexText())
	{
		wxString message;
		m_server.reset(new ExternalConn(wxString(), 0, message));
		m_server->SetSaltSource([]() { return uint64_t(0x0123456789ABCDEFull); });
	}

	// The next packet, by pumping the loop or, for a waiting socket, by its
	// own read waits (the loop still turns for the server on this thread).
	bool Next(Client& client, bool waiting, CECMessage& packet)
	{
		const size_t before = client.received.size();
		if (waiting) {
			for (int i = 0; i < 250 && client.received.size() == before; ++i) {
				m_loop.Pump(0);
				if (client.SocketWaitRead(0, 20)) {
					client.OnInput();
				}
			}
		} else {
			m_loop.PumpUntil([&]() { return client.received.size() > before; }, 5000);
		}
		if (client.received.size() == before) {
			return false;
		}
		packet = client.received[before];
		return true;
	}

	EventLoopFixture m_loop;
	ScopedSetting<bool> m_accept;
	ScopedSetting<wxString> m_password;
	std::unique_ptr<ExternalConn> m_server;
};

} // namespace

TEST_F(ECVeskSocketTest, LogsInAndExchangesPackets)
{
	ASSERT_TRUE(m_server->IsListening());
	struct Case {
		const char* what;
		bool eventDriven;
		bool capabilities; // offers UTF-8 numbers and zlib, and uses them once logged in
	};
	const Case cases[] = {
		{"plain, event-driven", true, false},
		{"UTF-8 numbers and zlib, event-driven", true, true},
		{"plain, waiting", false, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		const bool waiting = !c.eventDriven;
		std::unique_ptr<Client> client(new Client(c.eventDriven));
		if (waiting) {
			// A front-end without events: under way at once, then its waits
			// alone drive it.
			EXPECT_FALSE(client->SocketConnect(wxT("127.0.0.1"), m_server->GetListenPort(), false));
			EXPECT_EQ(7, int(client->LastError()));
			ASSERT_TRUE(client->SocketWaitConnect(5, 0));
			client->Notify(false);
		} else {
			client->SocketConnect(wxT("127.0.0.1"), m_server->GetListenPort(), false);
			m_loop.PumpUntil([&]() { return client->connects > 0; }, 5000);
			EXPECT_EQ(1, client->connects);
		}
		ASSERT_TRUE(client->SocketIsConnected());

		CECMessage hello(ECOP_AUTH_REQUEST);
		hello.AddTag(CECDataTag(ECT_CLIENT_NAME, "tolvo test"));
		hello.AddTag(CECDataTag(ECT_CLIENT_VERSION, "1"));
		hello.AddTag(CECDataTag(ECT_PROTOCOL_VERSION, uint64_t(EC_CURRENT_PROTOCOL_VERSION)));
		if (c.capabilities) {
			hello.AddTag(CECDataTag(ECT_CAN_UTF8_NUMBERS, size_t(0), nullptr));
			hello.AddTag(CECDataTag(ECT_CAN_ZLIB, size_t(0), nullptr));
		}
		client->Send(hello);
		CECMessage salt;
		ASSERT_TRUE(Next(*client, waiting, salt));
		ASSERT_EQ(ECOP_AUTH_SALT, salt.GetOpCode());
		EXPECT_EQ(0x0123456789ABCDEFull, salt.GetTagByNameSafe(ECT_SALT).GetInt());

		if (c.capabilities) {
			client->AddAcceptedFlags(EC_FLAG_ZLIB | EC_FLAG_UTF8_NUMBERS);
		}
		CECMessage password(ECOP_AUTH_PASSWORD);
		const std::string digest = LoginDigest(wxString::FromAscii(Password), salt.GetTagByNameSafe(ECT_SALT).GetInt());
		password.AddTag(CECDataTag::Hash(ECT_PASSWORD, reinterpret_cast<const uint8_t*>(digest.data())));
		client->Send(password);
		CECMessage ok;
		ASSERT_TRUE(Next(*client, waiting, ok));
		ASSERT_EQ(ECOP_AUTH_OK, ok.GetOpCode()) << ok.GetFirstTagSafe().GetStringData();
		EXPECT_EQ(wxString(wxT("2.3.2")), ok.GetTagByNameSafe(ECT_SERVER_VERSION).GetStringData());
		ASSERT_EQ(1u, m_server->GetConnectionCount());
		EXPECT_EQ(ECLS_AUTHORIZED, m_server->GetConnections().begin()->first->GetLoginState());

		// A request past the compression threshold, which no node answers
		// with anything but its error text.
		CECMessage request(0xEE);
		request.AddTag(CECDataTag(ECT_STRING, wxString(wxT('x'), 4000)));
		EXPECT_EQ(c.capabilities ? 0x21u : 0x20u, CECSocket::SendFlags(request, client->GetAcceptedFlags()));
		client->Send(request);
		CECMessage answer;
		ASSERT_TRUE(Next(*client, waiting, answer));
		EXPECT_EQ(ECOP_FAILED, answer.GetOpCode());
		EXPECT_EQ(wxString(wxT("Invalid opcode (wrong protocol version?)")), answer.GetFirstTagSafe().GetStringData());
		EXPECT_EQ(0, client->errors);
		EXPECT_GT(client->drained, 0);

		// Closing here ends the server's side of it.
		client->SocketDestroy();
		client.release();
		m_loop.PumpUntil([&]() { return m_server->GetConnectionCount() == 0; }, 5000);
		EXPECT_EQ(0u, m_server->GetConnectionCount());
	}
}

TEST_F(ECVeskSocketTest, RefusedConnectionAndEmptyHostAreCleanErrors)
{
	// A port that is bound but not listening: refused, and nobody else can
	// take it meanwhile.
	const int bound = ::socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(bound, 0);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, ::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address));
	socklen_t size = sizeof address;
	ASSERT_EQ(0, ::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &size));
	const uint16_t deadPort = ntohs(address.sin_port);

	struct Case {
		const char* what;
		const wxChar* host;
		bool wait;
		bool lost;        // the failure arrives as a loss
		const char* text; // the error text right after the call, when fixed
	};
	const Case cases[] = {
		{"empty host", wxT(""), false, false, "Invalid address passed to wxSocket"},
		{"empty host, waiting", wxT(""), true, false, "Invalid address passed to wxSocket"},
		{"nothing listening", wxT("127.0.0.1"), false, true, nullptr},
		{"nothing listening, waiting", wxT("127.0.0.1"), true, true, nullptr},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		bool deleted = false;
		Client* client = new Client(true, &deleted);
		EXPECT_FALSE(client->SocketConnect(c.host, deadPort, c.wait));
		if (c.text) {
			EXPECT_EQ(wxString::FromAscii(c.text), client->GetLastErrorText());
		}
		if (c.lost) {
			m_loop.PumpUntil([&]() { return client->losses > 0; }, 5000);
		} else {
			m_loop.PumpFor(50);
		}
		EXPECT_EQ(c.lost ? 1 : 0, client->losses);
		EXPECT_EQ(0, client->connects);
		EXPECT_FALSE(client->SocketIsConnected());
		// Nothing goes out on it, and nothing breaks.
		client->WritePacket(CECMessage(ECOP_GET_CONNSTATE));
		client->OnOutput();
		EXPECT_FALSE(client->SocketIsConnected());
		client->SocketDestroy();
		m_loop.PumpUntil([&]() { return deleted; }, 3000);
		EXPECT_TRUE(deleted);
	}
	EXPECT_EQ(0u, m_server->GetConnectionCount());
	::close(bound);
}

TEST_F(ECVeskSocketTest, EventsForSocketsGoneOrClosedAreDropped)
{
	CECVeskSocketHandler& handler = CECVeskSocketHandler::Get();
	const size_t live = handler.GetSocketCount();
	auto queue = [&](Client& client, wxSocketNotify kind) {
		wxSocketEvent event(CECVeskSocket::EventId);
		event.m_event = kind;
		event.m_clientData = client.GetClientData();
		event.SetEventObject(&client);
		handler.AddPendingEvent(event);
	};

	// Delivered while the socket lives.
	std::unique_ptr<Client> kept(new Client);
	EXPECT_EQ(live + 1, handler.GetSocketCount());
	queue(*kept, wxSOCKET_LOST);
	m_loop.Pump(0);
	EXPECT_EQ(1, kept->losses);

	// Deleted at once with events queued: they find nothing (the sanitizer
	// would see any touch of the freed socket).
	bool deleted = false;
	int lost = 0;
	Client* gone = new Client(true, &deleted, &lost);
	for (wxSocketNotify kind : {wxSOCKET_INPUT, wxSOCKET_OUTPUT, wxSOCKET_CONNECTION, wxSOCKET_LOST}) {
		queue(*gone, kind);
	}
	delete gone;
	EXPECT_TRUE(deleted);
	m_loop.Pump(0);
	EXPECT_EQ(0, lost);

	// Destroyed the toolkit's way: it lives until the queued events are
	// through, and they are not delivered to it any more.
	deleted = false;
	Client* destroyed = new Client(true, &deleted, &lost);
	queue(*destroyed, wxSOCKET_LOST);
	destroyed->SocketDestroy();
	EXPECT_FALSE(deleted);
	m_loop.PumpUntil([&]() { return deleted; }, 3000);
	EXPECT_TRUE(deleted);
	EXPECT_EQ(0, lost);

	// An event carrying a live socket's key but another socket is not ours.
	wxSocketClient stranger;
	wxSocketEvent event(CECVeskSocket::EventId);
	event.m_event = wxSOCKET_LOST;
	event.m_clientData = kept->GetClientData();
	event.SetEventObject(&stranger);
	handler.AddPendingEvent(event);
	m_loop.Pump(0);
	EXPECT_EQ(1, kept->losses);

	kept.reset();
	EXPECT_EQ(live, handler.GetSocketCount());
}
