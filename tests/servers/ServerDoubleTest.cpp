// The node's server connection against the server double on the SAM bridge
// emulator: real streams, the login and its answer, the server's status and
// messages, the keep-alive offer, and a double that misbehaves. Time limits
// run on the server clock.
#include "servers/ServerConnectionManager.h"

#include "base/FileDataIO.h"
#include "base/MemFile.h"
#include "base/Tag.h"
#include "base/Preferences.h"
#include "net/I2PSocketServer.h"
#include "net/Packet.h"
#include "net/SamConnection.h"
#include "net/UploadBandwidthThrottler.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"
#include "servers/SearchList.h"
#include "servers/ServerList.h"
#include "servers/ServerSearchReceiver.h"
#include "servers/ServerUDPSocket.h"

#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/LogCapture.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/ServerDouble.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>

using tolvo_test::ScopedSetting;
using tolvo_test::ServerDouble;

namespace {

// Hands the server datagram socket its events, as the application does.
class DatagramEvents : public wxEvtHandler {
public:
	explicit DatagramEvents(CServerUDPSocket* socket) : m_socket(socket)
	{
		Bind(wxEVT_I2P_SOCKET, &DatagramEvents::OnEvent, this);
	}

private:
	// Input leads to OnReceive and output to OnSend, both with error code 0; other socket events
	// are dropped.
	void OnEvent(CI2PSocketEvent& event)
	{
		if (event.GetSocketEvent() == wxSOCKET_INPUT) {
			m_socket->OnReceive(0);
		} else if (event.GetSocketEvent() == wxSOCKET_OUTPUT) {
			m_socket->OnSend(0);
		}
	}
	CServerUDPSocket* m_socket;
};

// Stands in for the search list: takes datagram answers while its global
// search runs; an entry here is a length byte and that many bytes.
class DatagramAnswers : public IServerSearchReceiver {
public:
	// The receiver is one global place. The destructor sets it to null rather than to an earlier
	// receiver, so this object must not overlap with a CSearchList, which registers itself there
	// too.
	DatagramAnswers() { SetServerSearchReceiver(this); }
	~DatagramAnswers() override { SetServerSearchReceiver(nullptr); }
	void ReadServerSearchAnswer(const uint8_t*, uint32_t, const CI2PAddress&) override {}
	void OnLocalSearchFinished() override {}
	bool ExpectsDatagramAnswerFrom(const CI2PAddress&) const override { return true; }
	// Takes exactly one entry and leaves the reader at the next, so an answer with several entries
	// leads to several calls. The bytes 3, 'o', 'n', 'e' give "one"; a length of zero gives an
	// empty entry without a read. Both vectors grow together, so servers[i] is the sender of
	// entries[i].
	void ReadServerDatagramAnswer(CFileDataIO& reader, const CI2PAddress& server) override
	{
		const uint8_t length = reader.ReadUInt8();
		std::string entry(length, '\0');
		if (length) {
			reader.Read(&entry[0], length);
		}
		entries.push_back(entry);
		servers.push_back(server);
	}
	std::vector<std::string> entries;
	std::vector<CI2PAddress> servers;
};

// The search list's way to the servers, as the node gives it: the
// connection manager for the request and the datagrams, a queue over the
// server list; the rounds run when the test says.
class ManagerSearchNetwork : public ISearchNetwork {
public:
	ManagerSearchNetwork(CServerConnectionManager& manager, CServerList& list) : m_manager(manager), m_list(list) {}
	~ManagerSearchNetwork() override { m_queue.Detach(); }
	// The assignment is intended: it marks the timer as running and returns true in one step.
	bool StartGlobalSearchTimer() override { return timer = true; }
	void StopGlobalSearchTimer() override { timer = false; }
	// The timer counts as due whenever it runs, so each call of ProcessGlobalSearchTimer does a
	// round at once and the test sets the pace.
	bool IsGlobalSearchTimerDue() override { return timer; }
	bool IsServerQueueAttached() override { return m_queue.IsAttached(); }
	void AttachServerQueue() override { m_list.AttachObserver(&m_queue); }
	void DetachServerQueue() override { m_queue.Detach(); }
	// Copies only what the search needs from the next queued server. When the queue is empty it
	// returns false and leaves the argument as it was.
	bool TakeNextServer(SearchServer& server) override
	{
		const CServer* next = m_queue.TakeNext();
		if (next) {
			server.destination = next->GetConnectDestination();
			server.udpFlags = next->udpFlags;
		}
		return next != nullptr;
	}
	size_t GetServerQueueSize() override { return m_queue.GetRemainingCount(); }
	size_t GetServerCount() override { return m_list.GetServerCount(); }
	// Without a current server this gives a default-constructed address instead of following a
	// null pointer.
	CI2PAddress GetConnectedServerDest() override
	{
		return m_manager.GetCurrentServer() ? m_manager.GetCurrentServer()->GetConnectDestination() : CI2PAddress();
	}
	// The search list knows a server only by its destination, so the record is looked up again
	// here. release() gives the packet up, and the manager has it from then on.
	void SendServerDatagram(std::unique_ptr<CProtocolPacket> packet, const CI2PAddress& server) override
	{
		m_manager.SendUDPPacket(packet.release(), m_list.GetServerByUDPDestination(server), true);
	}
	bool IsServerConnected() override { return m_manager.IsConnected(); }
	bool IsKademliaRunning() override { return false; }
	void SendServerPacket(std::unique_ptr<CProtocolPacket> packet) override
	{
		m_manager.SendSearchRequest(packet.release());
	}
	// Kademlia is reported as not running, so this and the stop call are only there to complete
	// the interface.
	uint32_t StartKadKeywordSearch(const wxString&, const CMemFile&, uint32_t) override { return 0; }
	void StopKadSearch(uint32_t, bool) override {}

	bool timer = false;

private:
	CServerConnectionManager& m_manager;
	CServerList& m_list;
	CQueueObserver<CServer*> m_queue;
};

// One result entry as servers send it: hash, the sharer's destination and
// the name and size tags.
std::string ResultEntry(uint8_t hashByte, const std::string& sharer, const wxString& name, uint32_t size)
{
	CMemFile data;
	uint8_t hash[16];
	// One byte repeated sixteen times makes the hash, so two entries describe the same file
	// exactly when their hashByte is equal, whatever their sharers are.
	std::fill(hash, hash + 16, hashByte);
	data.WriteHash(CMD4Digest(hash));
	uint8_t raw[CI2PAddress::RAW_SIZE];
	CI2PAddress(wxString::FromAscii(sharer.c_str())).CopyRawDestination(raw);
	data.Write(raw, sizeof(raw));
	TagList tags;
	tags.push_back(CTag(0x23, name));
	tags.push_back(CTag(0x24, uint64_t(size), 32));
	tags.WriteTo(data);
	// The length is passed explicitly because the hash, the destination and the tags may contain
	// zero bytes, at which a plain C string would end.
	return std::string(reinterpret_cast<const char*>(data.GetRawBuffer()), data.GetLength());
}

uint64_t s_now = 0;
uint64_t FakeClock()
{
	return s_now;
}

class ServerDoubleTest : public ::testing::Test {
protected:
	// Nick is set so that the login can be checked for it. A keep-alive timeout of 1 means one
	// minute, which the first test passes by moving the clock 60000 ms.
	ServerDoubleTest()
		: ed2k(CPreferenceStore::ConnectToED2K, true), crypt(CPreferenceStore::IsClientCryptLayerSupported, false),
		  nick(CPreferenceStore::Nick, wxString(wxT("double tester"))),
		  keepAlive(CPreferenceStore::ServerKeepAliveTimeout, 1u),
		  list(wxString::FromUTF8((dir.Path() + "/").c_str()))
	{
		s_now = 1000000;
		SetServerClock(&FakeClock);
	}

	// The order is fixed: the bridge must run before its port is known, the double must be
	// listening before a connection is tried, and the node's session must be up because outgoing
	// streams go through it. Pair 0 is the double, pair 1 the node.
	void SetUp() override
	{
		ASSERT_TRUE(bridge.Start());
		CSamConnection::SetBridgeAddress(wxT("127.0.0.1"), bridge.Port());
		keys = tolvo_test::LoadDestinations();
		ASSERT_GE(keys.size(), 2u);
		ASSERT_TRUE(server.Start(bridge.Port(), keys[0].priv));
		// The node's own stream session, which its outgoing streams use.
		node = new wxI2PSocketServer(wxString::FromAscii(keys[1].priv.c_str()));
		node->SetEventHandler(nodeEvents);
		ASSERT_TRUE(loop.PumpUntil([&] { return node->IsConnected(); }));
		record = new CServer(CI2PAddress(wxString::FromAscii(keys[0].pub.c_str())));
		record->name = wxT("the double");
		ASSERT_TRUE(list.AddServer(record));
		throttler.reset(new UploadBandwidthThrottler());
		manager.reset(new CServerConnectionManager(&list));
		// The manager gets a plain pointer, so the throttler has to outlive it; TearDown keeps to
		// that.
		manager->SetThrottler(throttler.get());
	}

	// Takes things down against the order of SetUp. The manager leaves first, then the node's
	// socket; the pump lets their closing events run while the throttler and the double still
	// exist. The bridge address is global state and is set back for later tests, as is the clock.
	void TearDown() override
	{
		manager.reset();
		if (node) {
			node->Destroy();
		}
		loop.PumpFor(50);
		throttler.reset();
		server.Stop();
		CSamConnection::SetBridgeAddress(wxT("127.0.0.1"), 7656);
		SetServerClock(nullptr);
	}

	tolvo_test::EventLoopFixture loop;
	tolvo_test::SamBridgeEmulator bridge;
	ServerDouble server;
	tolvo_test::TempDir dir;
	std::vector<tolvo_test::DestinationPair> keys;
	ScopedSetting<bool> ed2k;
	ScopedSetting<bool> crypt;
	ScopedSetting<wxString> nick;
	ScopedSetting<uint32_t> keepAlive;
	CServerList list;
	wxEvtHandler nodeEvents;
	// Held by a plain pointer and ended with Destroy() in TearDown, not with delete; null if SetUp
	// failed before creating it.
	wxI2PSocketServer* node = nullptr;
	CServer* record = nullptr;
	std::unique_ptr<UploadBandwidthThrottler> throttler;
	std::unique_ptr<CServerConnectionManager> manager;
};

} // namespace

TEST_F(ServerDoubleTest, LogsInTakesTheStatusAndKeepsTheConnectionAlive)
{
	tolvo_test::LogCapture log;
	manager->ConnectToAnyServer(false, false);
	ASSERT_TRUE(loop.PumpUntil([&] { return manager->IsConnected(); }, 20000)) << log.GetText();
	EXPECT_EQ(server.LoginCount(), 1u);
	EXPECT_EQ(server.LastNick(), "double tester");
	EXPECT_EQ(manager->GetClientId(), 0x01020304u);
	// Status and version come in packets of their own and may arrive after the login answer, so
	// being connected does not mean that they are there yet.
	ASSERT_TRUE(loop.PumpUntil([&] { return record->users == 2; }, 10000));
	EXPECT_EQ(record->files, 10u);
	EXPECT_EQ(record->version, wxT("1.0"));
	EXPECT_TRUE(log.HasLine(wxT("Welcome to the double")));

	// An idle minute later the empty offer keeps the connection.
	s_now += 60000;
	manager->SendKeepAlive();
	ASSERT_TRUE(loop.PumpUntil([&] { return !server.Offers().empty(); }, 10000));
	EXPECT_EQ(server.Offers()[0].fileCount, 0u);
	// Four bytes are the file count alone, here 0, with no file entries behind it.
	EXPECT_EQ(server.Offers()[0].payload.size(), 4u);
	EXPECT_TRUE(manager->IsConnected());
}

TEST_F(ServerDoubleTest, ClientIdZeroIsAFailedLogin)
{
	server.SetLoginMode(ServerDouble::LoginMode::IdZero);
	tolvo_test::LogCapture log;
	manager->ConnectToAnyServer(false, false);
	// The double is the only server in the list, so one failed login uses up the pass and the
	// manager goes into its retry delay.
	ASSERT_TRUE(loop.PumpUntil([&] { return manager->IsRetryPending(); }, 20000)) << log.GetText();
	EXPECT_EQ(server.LoginCount(), 1u);
	EXPECT_FALSE(manager->IsConnected());
	EXPECT_TRUE(log.HasLine(wxT("Failed to connect to all servers listed. Making another pass.")));
}

TEST_F(ServerDoubleTest, UnansweredLoginEndsAtItsTimeLimit)
{
	server.SetLoginMode(ServerDouble::LoginMode::Silent);
	manager->ConnectToAnyServer(false, false);
	// Waits until the double has really received the login. Moving the clock earlier would test
	// the connect limit instead of the login limit.
	ASSERT_TRUE(loop.PumpUntil([&] { return server.LoginCount() == 1; }, 20000));
	EXPECT_EQ(manager->GetAttemptCount(), 1u);
	s_now += CServerConnectionManager::LoginTimeoutMs;
	manager->SendKeepAlive();
	// The loop is not pumped here: the attempt must end inside SendKeepAlive itself.
	EXPECT_EQ(manager->GetAttemptCount(), 0u);
	EXPECT_EQ(record->failedCount, 1u);
	EXPECT_TRUE(manager->IsRetryPending());
}

TEST_F(ServerDoubleTest, StreamClosedAtTheLoginMovesOn)
{
	server.SetLoginMode(ServerDouble::LoginMode::Close);
	manager->ConnectToAnyServer(false, false);
	ASSERT_TRUE(loop.PumpUntil([&] { return manager->IsRetryPending(); }, 20000));
	EXPECT_FALSE(manager->IsConnected());
}

TEST_F(ServerDoubleTest, StatusPingsCountUsersAndDeadServersGo)
{
	// The double takes streams and datagrams under one destination.
	bridge.AllowSharedDestinations(true);
	ASSERT_TRUE(server.StartDatagrams());
	server.SetStatus(42, 4242);
	// The manager from SetUp has no part in this test; one built with the second argument supplies
	// the datagram socket. The throttler has to be given again, both to the new manager and to its
	// socket.
	manager.reset(new CServerConnectionManager(&list, wxT("test")));
	manager->SetThrottler(throttler.get());
	CServerUDPSocket* udp = manager->GetUDPSocket();
	ASSERT_NE(udp, nullptr);
	udp->SetThrottler(throttler.get());
	DatagramEvents events(udp);
	udp->SetEventHandler(events, 1);
	ASSERT_TRUE(loop.PumpUntil([&] { return udp->IsOk(); }, 5000)) << [&] {
		std::string lines;
		for (const std::string& line : bridge.ReceivedLines()) {
			lines += line + "\n";
		}
		return lines;
	}();

	manager->ConnectToAnyServer(false, false);
	ASSERT_TRUE(loop.PumpUntil([&] { return manager->IsConnected(); }, 20000));
	// Sends a ping to one server only, and at this point the double is the only one in the list.
	list.SendNextStatusPing();
	ASSERT_TRUE(loop.PumpUntil([&] { return record->users == 42; }, 20000))
		<< "pings " << server.PingCount() << " sent " << bridge.Counters().datagramsSent << " delivered "
		<< bridge.Counters().datagramsDelivered << " undeliverable " << bridge.Counters().datagramsUndeliverable
		<< " queued " << udp->GetQueuedCount() << " waiting " << udp->GetWaitingCount();
	EXPECT_EQ(record->files, 4242u);
	EXPECT_EQ(record->maxUsers, 1000u);
	// An answered ping leaves neither a failure nor an open challenge on the record.
	EXPECT_EQ(record->failedCount, 0u);
	EXPECT_EQ(record->challenge, 0u);

	// A second server that never answers: each unanswered ping is a
	// failure, and at the limit it is removed.
	ScopedSetting<uint16_t> retry(CPreferenceStore::DeadServerRetry, 2);
	ScopedSetting<bool> remove(CPreferenceStore::RemoveDeadServer, true);
	CServer* silent = new CServer(CI2PAddress(wxString::FromAscii(keys[2 % keys.size()].pub.c_str())));
	silent->name = wxT("silent");
	ASSERT_TRUE(list.AddServer(silent));
	// The text is copied now because the record is gone once the list has removed it; the checks
	// below must not touch the silent pointer.
	const wxString silentAddress = silent->GetAddressText();
	// Stops as soon as the silent server is gone and gives up after three rounds, so a server that
	// is never removed fails the test instead of hanging it.
	for (int round = 0; round < 3 && list.GetServerCount() == 2; ++round) {
		// Moves the clock by 16203600 ms, a little over four and a half hours, so that both
		// servers are due for a ping again.
		s_now += 16200000 + 3600;
		list.SendNextStatusPing(); // the double, answered
		list.SendNextStatusPing(); // the silent one
		loop.PumpFor(50);
	}
	EXPECT_EQ(list.GetServerCount(), 1u);
	EXPECT_EQ(list.GetServerByAddress(silentAddress), nullptr);
	EXPECT_NE(list.GetServerByAddress(record->GetAddressText()), nullptr);
	// One ping came before the loop and at least one more in it, since the loop starts with two
	// servers in the list.
	EXPECT_GE(server.PingCount(), 2u);
}

TEST_F(ServerDoubleTest, GlobalSearchReachesASecondServerByDatagram)
{
	bridge.AllowSharedDestinations(true);
	ServerDouble second;
	ASSERT_TRUE(second.Start(bridge.Port(), keys[2].priv));
	ASSERT_TRUE(second.StartDatagrams());
	second.SetSearchAnswer({std::string("\x03one", 4), std::string("\x03two", 4)});
	CServer* other = new CServer(CI2PAddress(wxString::FromAscii(keys[2].pub.c_str())));
	other->name = wxT("second");
	ASSERT_TRUE(list.AddServer(other));

	manager.reset(new CServerConnectionManager(&list, wxT("test")));
	manager->SetThrottler(throttler.get());
	CServerUDPSocket* udp = manager->GetUDPSocket();
	udp->SetThrottler(throttler.get());
	DatagramEvents events(udp);
	udp->SetEventHandler(events, 1);
	ASSERT_TRUE(loop.PumpUntil([&] { return udp->IsOk(); }, 20000));
	// With one attempt at a time the pass takes the double, which SetUp added first. The second
	// server stays unconnected and can only be reached by datagram.
	ScopedSetting<bool> safe(CPreferenceStore::SafeServerConnect, true);
	manager->ConnectToAnyServer(false, false);
	ASSERT_TRUE(loop.PumpUntil([&] { return manager->IsConnected(); }, 20000));
	ASSERT_EQ(manager->GetCurrentServer()->GetAddressText(), record->GetAddressText());

	// The packed request as the search list hands it over.
	DatagramAnswers search;
	// The two bytes after the first hold the length of the word, low byte first: 0x03, 0x00 for
	// the three letters of "abc".
	const uint8_t request[] = {0x01, 0x03, 0x00, 'a', 'b', 'c'};
	std::unique_ptr<uint8_t[]> payload(new uint8_t[sizeof(request)]);
	std::copy(request, request + sizeof(request), payload.get());
	manager->SendUDPPacket(new CProtocolPacket(OP_EDONKEYPROT, OP_GLOBSEARCHREQ, std::move(payload), sizeof(request)),
		other, true);
	ASSERT_TRUE(loop.PumpUntil([&] { return search.entries.size() == 2; }, 20000));
	EXPECT_EQ(search.entries, (std::vector<std::string>{"one", "two"}));
	EXPECT_TRUE(search.servers[0] == other->GetConnectDestination());
	EXPECT_EQ(second.SearchCount(), 1u);
	// The datagram goes to the server named in the call alone; the connected double must see no
	// search.
	EXPECT_EQ(server.SearchCount(), 0u);
	second.Stop();
}

TEST_F(ServerDoubleTest, SearchListAsksTheConnectedServerThenTheOthersByDatagram)
{
	bridge.AllowSharedDestinations(true);
	ServerDouble second;
	ASSERT_TRUE(second.Start(bridge.Port(), keys[2].priv));
	ASSERT_TRUE(second.StartDatagrams());
	const std::string sharer = keys[1].pub;
	// Both servers report hash 0x11 with different sharers, so that file has to be merged; hash
	// 0x22 comes from the second server only.
	server.SetSearchAnswer({ResultEntry(0x11, sharer, wxT("holiday song.mp3"), 4000000)});
	second.SetSearchAnswer({ResultEntry(0x11, keys[2].pub, wxT("holiday song.mp3"), 4000000),
		ResultEntry(0x22, keys[2].pub, wxT("holiday film.avi"), 700000000)});
	CServer* other = new CServer(CI2PAddress(wxString::FromAscii(keys[2].pub.c_str())));
	other->name = wxT("second");
	other->udpFlags = 0x02;
	ASSERT_TRUE(list.AddServer(other));

	manager.reset(new CServerConnectionManager(&list, wxT("test")));
	manager->SetThrottler(throttler.get());
	CServerUDPSocket* udp = manager->GetUDPSocket();
	udp->SetThrottler(throttler.get());
	DatagramEvents events(udp);
	udp->SetEventHandler(events, 1);
	ASSERT_TRUE(loop.PumpUntil([&] { return udp->IsOk(); }, 20000));
	ScopedSetting<bool> safe(CPreferenceStore::SafeServerConnect, true);
	manager->ConnectToAnyServer(false, false);
	ASSERT_TRUE(loop.PumpUntil([&] { return manager->IsConnected(); }, 20000));
	ASSERT_EQ(manager->GetCurrentServer()->GetAddressText(), record->GetAddressText());

	// Declared before searches, which keeps a pointer to it, and therefore destroyed after it.
	ManagerSearchNetwork network(*manager, list);
	CSearchList searches(&network);
	// The list has registered itself as the receiver for answers, so this test needs no
	// DatagramAnswers.
	EXPECT_EQ(GetServerSearchReceiver(), &searches);
	SearchCriteria criteria;
	criteria.query = wxT("holiday");
	uint32_t id = 7;
	// An empty string means that the search has started; otherwise the text is the error.
	ASSERT_EQ(searches.StartSearch(id, GlobalSearch, criteria), wxString());

	// The connected server gets the packed request on its stream; its answer
	// is filed and the rounds to the other servers begin.
	ASSERT_TRUE(loop.PumpUntil([&] { return network.timer; }, 20000));
	// One type byte, two length bytes and seven letters make 10. The count must be given because
	// the high length byte is zero and would otherwise end the string after two bytes.
	const std::string request("\x01\x07\x00holiday", 10);
	EXPECT_EQ(server.StreamSearches(), std::vector<std::string>{request});
	std::vector<CSearchFile*> results = searches.GetSearchResults(id);
	ASSERT_EQ(results.size(), 1u);
	EXPECT_EQ(results[0]->GetFileName().GetPrintableName(), wxT("holiday song.mp3"));
	EXPECT_TRUE(results[0]->GetClientDest() == CI2PAddress(wxString::FromAscii(sharer.c_str())));
	EXPECT_TRUE(results[0]->GetServerDest() == record->GetConnectDestination());
	// Nothing goes out by datagram until the first timer round, which the test has not run yet.
	EXPECT_EQ(second.SearchCount(), 0u);

	// First round: the connected server is passed over, the second one is
	// asked; its answer merges the same file and adds the other.
	searches.ProcessGlobalSearchTimer();
	// Three entries have arrived in all, but the two with hash 0x11 are one result, which leaves
	// 2.
	ASSERT_TRUE(loop.PumpUntil([&] { return searches.GetSearchResults(id).size() == 2; }, 20000));
	EXPECT_EQ(second.SearchCount(), 1u);
	EXPECT_EQ(searches.GetSearchResults(id)[1]->GetFileName().GetPrintableName(), wxT("holiday film.avi"));
	// Progress reaches 100 once the last server has been asked, yet the search stays open for late
	// answers until a further round finds the queue empty.
	EXPECT_TRUE(searches.IsSearchRunning());
	EXPECT_EQ(searches.GetSearchProgress(), 100u);

	// Next round: nobody is left, the search ends.
	searches.ProcessGlobalSearchTimer();
	EXPECT_FALSE(searches.IsSearchRunning());
	EXPECT_FALSE(network.timer);
	// Ending the search also drops the stored request packet, and the unchanged counts below show
	// that the last round sent nothing.
	EXPECT_EQ(searches.GetGlobalSearchPacket(), nullptr);
	EXPECT_EQ(server.StreamSearches().size(), 1u);
	EXPECT_EQ(second.SearchCount(), 1u);
	second.Stop();
}
