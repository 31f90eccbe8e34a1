// The UDP socket base against the SAM bridge emulator on loopback: its
// queue with expiry and byte budget, sending through the upload throttler,
// the payload limit, obfuscation, banned and short datagrams, and the
// recreation of a datagram socket whose session was lost.
#include "net/VeskUDPSocket.h"

#include "base/Preferences.h"

#include "net/EncryptedDatagramSocket.h"
#include "net/I2PDatagramSocket.h"
#include "net/OwnDestination.h"
#include "net/SamConnection.h"
#include "net/SamSessionRegistry.h"
#include "net/UploadBandwidthThrottler.h"

#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/SamEmulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using tolvo_test::SamBridgeEmulator;

constexpr wxSocketEventFlags ALL_EVENTS =
	wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG;
constexpr uint64_t kStart = 1000000;

wxString Wide(const std::string& text)
{
	return wxString::FromAscii(text.c_str());
}

struct Received {
	wxString sender;
	std::vector<uint8_t> bytes;
};

class TestUDPSocket;

// Hands the datagram sockets' events to their endpoint, as the application
// does for the node's endpoints. Events of an endpoint that is gone are
// stale and ignored.
class Dispatcher : public wxEvtHandler {
public:
	Dispatcher() { Bind(wxEVT_I2P_SOCKET, &Dispatcher::OnEvent, this); }
	void OnEvent(CI2PSocketEvent& event);

	std::set<TestUDPSocket*> live;
	// Whether a lost session is recreated at once.
	bool recreate = true;
};

class TestUDPSocket : public CVeskUDPSocket {
public:
	TestUDPSocket(const wxString& key, Dispatcher& dispatcher)
		: CVeskUDPSocket(wxT("Test UDP-Socket"), 7, key, nullptr), m_dispatcher(dispatcher)
	{
		m_dispatcher.live.insert(this);
		SetClientData(this);
		SetEventHandler(dispatcher, 7);
		SetNotify(ALL_EVENTS);
		Notify(true);
	}
	~TestUDPSocket() override
	{
		DetachFromThrottler();
		m_dispatcher.live.erase(this);
	}

	void OnPacketReceived(const CI2PAddress& sender, uint8_t* buffer, uint32_t length) override
	{
		received.push_back({sender.GetDestinationText(), std::vector<uint8_t>(buffer, buffer + length)});
	}

	std::atomic<uint64_t> now{kStart};
	std::set<uint32_t> banned;
	std::vector<Received> received;
	int lost = 0;

protected:
	uint64_t GetTicks() const override { return now.load(); }
	bool IsSenderBanned(const CI2PAddress& sender) override { return banned.count(sender.hashCode()) > 0; }

private:
	Dispatcher& m_dispatcher;
};

void Dispatcher::OnEvent(CI2PSocketEvent& event)
{
	TestUDPSocket* socket = static_cast<TestUDPSocket*>(event.GetClientData());
	if (live.count(socket) == 0) {
		return;
	}
	switch (event.GetSocketEvent()) {
		case wxSOCKET_INPUT:
			socket->OnReceive(0);
			break;
		case wxSOCKET_OUTPUT:
			socket->OnSend(0);
			break;
		case wxSOCKET_LOST:
			++socket->lost;
			if (recreate) {
				socket->OnDisconnected();
			}
			break;
		default:
			break;
	}
}

// A packet whose payload bytes count up from seed.
std::unique_ptr<CProtocolPacket> MakePacket(uint8_t opcode, uint32_t size, uint8_t seed = 0,
	uint8_t protocol = OP_EDONKEYPROT)
{
	auto packet = std::make_unique<CProtocolPacket>(opcode, size, protocol);
	for (uint32_t i = 0; i < size; ++i) {
		packet->GetPayload()[i] = static_cast<uint8_t>(seed + i);
	}
	return packet;
}

std::vector<uint8_t> Datagram(const CProtocolPacket& packet)
{
	std::vector<uint8_t> bytes{packet.GetProtocol(), packet.GetOpCode()};
	bytes.insert(bytes.end(), packet.GetPayload(), packet.GetPayload() + packet.GetPacketSize());
	return bytes;
}

class VeskUDPSocketTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_savedMaxUpload = CPreferenceStore::MaxUpload;
		ASSERT_EQ(0u, CSamSessionRegistry::Count());
		ASSERT_TRUE(m_bridge.Start());
		CSamConnection::SetBridgeAddress(wxT("127.0.0.1"), m_bridge.Port());
		CSamConnection::SetSessionOptionText(wxEmptyString);
		m_keys = tolvo_test::LoadDestinations();
		ASSERT_GE(m_keys.size(), 3u);
		COwnDestinationCode::Clear();
	}

	void TearDown() override
	{
		m_sockets.clear();
		m_loop.Pump(0);
		m_loop.Pump(0);
		m_throttler.reset();
		CPreferenceStore::MaxUpload = m_savedMaxUpload;
		EXPECT_EQ(0u, CSamSessionRegistry::Count());
		CSamConnection::SetBridgeAddress(wxT("127.0.0.1"), 7656);
		COwnDestinationCode::Clear();
	}

	// An open endpoint with key number index, ready.
	TestUDPSocket* Endpoint(size_t index)
	{
		m_sockets.push_back(std::make_unique<TestUDPSocket>(Wide(m_keys[index].priv), m_dispatcher));
		TestUDPSocket* socket = m_sockets.back().get();
		socket->Open();
		EXPECT_TRUE(m_loop.PumpUntil([&] { return socket->IsOk(); }));
		return socket;
	}

	bool PumpUntilReceived(TestUDPSocket* socket, size_t count)
	{
		return m_loop.PumpUntil([&] { return socket->received.size() >= count; });
	}

	// Waits until every datagram the bridge read has been handed on, then
	// lets the receivers read what came.
	void Settle()
	{
		m_loop.PumpUntil([&] {
			const tolvo_test::SamCounters counters = m_bridge.Counters();
			return counters.datagramsSent == counters.datagramsDelivered + counters.datagramsTooBig;
		});
		m_loop.PumpFor(50);
	}

	SamBridgeEmulator m_bridge;
	tolvo_test::EventLoopFixture m_loop;
	std::vector<tolvo_test::DestinationPair> m_keys;
	Dispatcher m_dispatcher;
	// Outlives the endpoints, which leave it when they are deleted.
	std::unique_ptr<UploadBandwidthThrottler> m_throttler;
	std::vector<std::unique_ptr<TestUDPSocket>> m_sockets;
	uint16_t m_savedMaxUpload = 0;
};

TEST_F(VeskUDPSocketTest, QueuedEntriesExpireAfterThirtySeconds)
{
	TestUDPSocket* a = Endpoint(0);
	TestUDPSocket* b = Endpoint(1);
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(1, 50), false, nullptr, false, 0));
	a->now = kStart + 29999;
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(2, 60), false, nullptr, false, 0));
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(3, 70), false, nullptr, false, 0));
	EXPECT_EQ(3u, a->GetQueuedCount());

	// The first waited exactly 30 s and goes without a word; the others are
	// sent while the budget lasts: the second fills it.
	a->now = kStart + 30000;
	SendResult result = a->SendControlOnly(62, 1300);
	EXPECT_TRUE(result.success);
	EXPECT_EQ(0u, result.sentBytesStandard);
	EXPECT_EQ(62u, result.sentBytesControl);
	EXPECT_EQ(1u, a->GetQueuedCount());

	// 30 s after the later two were queued they are stale as well.
	a->now = kStart + 29999 + 30000;
	result = a->SendControlOnly(std::numeric_limits<uint32_t>::max(), 1300);
	EXPECT_EQ(0u, result.sentBytesControl);
	EXPECT_EQ(0u, a->GetQueuedCount());

	Settle();
	ASSERT_EQ(1u, b->received.size());
	EXPECT_EQ(Datagram(*MakePacket(2, 60)), b->received[0].bytes);
	EXPECT_EQ(a->GetLocal().GetDestinationText(), b->received[0].sender);
}

TEST_F(VeskUDPSocketTest, BudgetIsSpentDatagramByDatagramInOrder)
{
	TestUDPSocket* a = Endpoint(0);
	TestUDPSocket* b = Endpoint(1);
	for (uint8_t opcode = 1; opcode <= 3; ++opcode) {
		ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(opcode, 100, opcode), false, nullptr, false, 0));
	}
	// A budget of one byte still sends a whole datagram; a budget that the
	// first datagram used up stops before the next.
	EXPECT_EQ(102u, a->SendControlOnly(1, 1300).sentBytesControl);
	EXPECT_EQ(102u, a->SendControlOnly(102, 1300).sentBytesControl);
	EXPECT_EQ(1u, a->GetQueuedCount());
	EXPECT_EQ(102u, a->SendControlOnly(103, 1300).sentBytesControl);
	EXPECT_EQ(0u, a->SendControlOnly(1000, 1300).sentBytesControl);

	ASSERT_TRUE(PumpUntilReceived(b, 3));
	for (uint8_t opcode = 1; opcode <= 3; ++opcode) {
		EXPECT_EQ(Datagram(*MakePacket(opcode, 100, opcode)), b->received[opcode - 1].bytes);
	}
}

TEST_F(VeskUDPSocketTest, ThrottlerSendsTheQueue)
{
	TestUDPSocket* a = Endpoint(0);
	TestUDPSocket* b = Endpoint(1);
	m_throttler = std::make_unique<UploadBandwidthThrottler>();
	a->SetThrottler(m_throttler.get());
	for (uint8_t opcode = 1; opcode <= 5; ++opcode) {
		ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(opcode, 200, opcode), false, nullptr, false, 0));
	}
	ASSERT_TRUE(PumpUntilReceived(b, 5));
	EXPECT_EQ(0u, a->GetQueuedCount());
	for (uint8_t opcode = 1; opcode <= 5; ++opcode) {
		EXPECT_EQ(Datagram(*MakePacket(opcode, 200, opcode)), b->received[opcode - 1].bytes);
	}
	uint64_t control = 0;
	EXPECT_EQ(5u * 202u, m_throttler->TakeSentBytes(&control));
	EXPECT_EQ(5u * 202u, control);
}

TEST_F(VeskUDPSocketTest, ThrottlerBacksOffFromAStalledBridgeAndLosesNothing)
{
	TestUDPSocket* a = Endpoint(0);
	TestUDPSocket* b = Endpoint(1);
	// Read by the throttler's thread once it starts (put back by TearDown).
	CPreferenceStore::MaxUpload = 32768;
	m_throttler = std::make_unique<UploadBandwidthThrottler>();
	a->SetThrottler(m_throttler.get());
	// Far more than the kernel buffers of the bridge connection hold, once
	// they no longer grow.
	const unsigned count = 1200;
	const uint32_t size = 7000;
	// What piles up in the kernel while the bridge does not read reaches it
	// in reads of many datagrams: i2pd would go deaf (the liveness probe
	// replaces such a session), the Java router takes them all.
	tolvo_test::SamFaults faults;
	faults.datagramAloneInRead = false;
	m_bridge.SetFaults(faults);
	m_bridge.SetStalled(true);
	for (unsigned i = 0; i < count; ++i) {
		auto packet = MakePacket(static_cast<uint8_t>(i), size, static_cast<uint8_t>(i * 7));
		packet->GetPayload()[0] = static_cast<uint8_t>(i);
		packet->GetPayload()[1] = static_cast<uint8_t>(i >> 8);
		ASSERT_TRUE(a->SendPacket(b->GetLocal(), std::move(packet), false, nullptr, false, 0));
	}

	// The sending stops with the queue of the bridge connection full: the
	// rest waits in the endpoint's queue, the throttler spends nothing more.
	CSamConnection* sam = a->GetDatagramSocket()->GetSam();
	ASSERT_NE(nullptr, sam);
	size_t mostQueued = 0;
	size_t waiting = count;
	int stillTurns = 0;
	ASSERT_TRUE(m_loop.PumpUntil([&] {
		mostQueued = std::max(mostQueued, sam->GetQueuedBytes());
		const size_t now = a->GetQueuedCount();
		const bool still = now == waiting && sam->GetQueuedBytes() > CSamConnection::MAX_QUEUED_BYTES / 2;
		stillTurns = still ? stillTurns + 1 : 0;
		waiting = now;
		return stillTurns >= 10;
	}, 60000));
	// The kernel may still take some (its send buffer grows on a busy
	// machine); the throttler no longer pushes: unchecked it would send
	// 32 MB/s, some 10 MB in these 300 ms.
	m_throttler->TakeSentBytes();
	m_loop.PumpFor(300);
	mostQueued = std::max(mostQueued, sam->GetQueuedBytes());
	EXPECT_GT(a->GetQueuedCount(), 0u);
	EXPECT_LT(m_throttler->TakeSentBytes(), 1024u * 1024u);
	EXPECT_LE(mostQueued, CSamConnection::MAX_QUEUED_BYTES);
	EXPECT_TRUE(a->IsOk());

	// Reading again, the bridge gets every datagram, in order and whole.
	m_bridge.SetStalled(false);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_bridge.Counters().datagramsSent == count; }, 120000))
		<< m_bridge.Counters().datagramsSent;
	EXPECT_EQ(0u, a->GetQueuedCount());
	Settle();
	// The receiving end reads its bridge connection at its own pace (slowly
	// under a thread checker): wait for the last one to be read.
	ASSERT_TRUE(m_loop.PumpUntil([&] {
		if (b->received.empty() || b->received.back().bytes.size() < 4) {
			return false;
		}
		const std::vector<uint8_t>& last = b->received.back().bytes;
		return (last[2] | (unsigned(last[3]) << 8)) == count - 1;
	}, 60000));
	unsigned previous = 0;
	for (size_t i = 0; i < b->received.size(); ++i) {
		const std::vector<uint8_t>& bytes = b->received[i].bytes;
		ASSERT_EQ(size + 2u, bytes.size());
		const unsigned number = bytes[2] | (unsigned(bytes[3]) << 8);
		EXPECT_TRUE(i == 0 || number > previous) << number << " after " << previous;
		previous = number;
		auto expected = MakePacket(static_cast<uint8_t>(number), size, static_cast<uint8_t>(number * 7));
		expected->GetPayload()[0] = static_cast<uint8_t>(number);
		expected->GetPayload()[1] = static_cast<uint8_t>(number >> 8);
		EXPECT_EQ(Datagram(*expected), bytes);
	}
	EXPECT_EQ(count - 1, previous);	// the last one came
}

TEST_F(VeskUDPSocketTest, RecreatedSocketSendsThoughTheOldOneHadBackedOff)
{
	TestUDPSocket* a = Endpoint(0);
	TestUDPSocket* b = Endpoint(1);
	CPreferenceStore::MaxUpload = 32768;
	m_throttler = std::make_unique<UploadBandwidthThrottler>();
	a->SetThrottler(m_throttler.get());
	m_bridge.SetStalled(true);
	for (unsigned i = 0; i < 1200; ++i) {
		ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(1, 7000), false, nullptr, false, 0));
	}
	CSamConnection* sam = a->GetDatagramSocket()->GetSam();
	ASSERT_TRUE(m_loop.PumpUntil([&] { return sam->GetQueuedBytes() > CSamConnection::MAX_QUEUED_BYTES / 2; }, 60000));

	// The datagram socket is made again before the old one had room: the
	// new one has refused nothing, so the endpoint sends through it.
	a->OnDisconnected();
	m_bridge.SetStalled(false);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return a->IsOk(); }));
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(2, 100, 9), false, nullptr, false, 0));
	ASSERT_TRUE(m_loop.PumpUntil([&] { return a->GetQueuedCount() == 0; }, 60000)) << a->GetQueuedCount();
	ASSERT_TRUE(m_loop.PumpUntil([&] {
		return !b->received.empty() && b->received.back().bytes == Datagram(*MakePacket(2, 100, 9));
	}));
}

TEST_F(VeskUDPSocketTest, PayloadMustFitWithHeaderAndObfuscation)
{
	TestUDPSocket* a = Endpoint(0);
	TestUDPSocket* b = Endpoint(1);
	const uint32_t max = GetMaxUDPPayloadSize();
	struct Case {
		uint32_t size;
		bool queued;
	};
	const Case cases[] = {{0, true}, {max, true}, {max + 1, false}, {UDP_MAX_SEND_SIZE, false}, {UDP_BUFFER_SIZE, false}, {UDP_BUFFER_SIZE + 1, false}};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.size);
		EXPECT_EQ(c.queued, a->SendPacket(b->GetLocal(), MakePacket(9, c.size), false, nullptr, false, 0));
	}
	EXPECT_EQ(2u, a->GetQueuedCount());

	// The largest payload, obfuscated for Kademlia with a verify key, is
	// still a datagram the bridge takes.
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(9, max, 0, OP_KADEMLIAHEADER), true, nullptr, true, 0x12345678));
	EXPECT_EQ(2u + (max + 2) + (max + 2 + CEncryptedDatagramSocket::KademliaHeaderLength),
		a->SendControlOnly(std::numeric_limits<uint32_t>::max(), 1300).sentBytesControl);
	ASSERT_TRUE(PumpUntilReceived(b, 3));
	EXPECT_EQ(2u, b->received[0].bytes.size());
	EXPECT_EQ(max + 2, b->received[1].bytes.size());
	EXPECT_EQ(UDP_MAX_SEND_SIZE, b->received[2].bytes.size());
	EXPECT_EQ(0u, m_bridge.Counters().datagramsTooBig);
}

TEST_F(VeskUDPSocketTest, PacketsThatCannotBeQueuedAreRefused)
{
	TestUDPSocket* b = Endpoint(1);
	m_sockets.push_back(std::make_unique<TestUDPSocket>(Wide(m_keys[0].priv), m_dispatcher));
	TestUDPSocket* closed = m_sockets.back().get();
	EXPECT_FALSE(closed->SendPacket(b->GetLocal(), MakePacket(1, 10), false, nullptr, false, 0));
	EXPECT_FALSE(b->SendPacket(CI2PAddress::null, MakePacket(1, 10), false, nullptr, false, 0));
	EXPECT_FALSE(b->SendPacket(b->GetLocal(), nullptr, false, nullptr, false, 0));
	EXPECT_EQ(0u, closed->GetQueuedCount());
	EXPECT_EQ(0u, b->GetQueuedCount());
}

TEST_F(VeskUDPSocketTest, PeerDatagramsAreObfuscatedOnceTheOwnDestinationIsKnown)
{
	TestUDPSocket* a = Endpoint(0);
	TestUDPSocket* b = Endpoint(1);
	uint8_t hash[16];
	for (uint8_t i = 0; i < 16; ++i) {
		hash[i] = static_cast<uint8_t>(0xA0 + i);
	}
	const std::vector<uint8_t> plain = Datagram(*MakePacket(4, 40, 3));

	// Without the own destination a peer datagram goes plain; Kademlia ones
	// without an id or verify key are not obfuscated either.
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(4, 40, 3), true, hash, false, 0));
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(4, 40, 3), true, nullptr, true, 0));
	a->SendControlOnly(std::numeric_limits<uint32_t>::max(), 1300);
	COwnDestinationCode::Set(a->GetLocal().hashCode());
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(4, 40, 3), true, hash, false, 0));
	a->SendControlOnly(std::numeric_limits<uint32_t>::max(), 1300);

	ASSERT_TRUE(PumpUntilReceived(b, 3));
	EXPECT_EQ(plain, b->received[0].bytes);
	EXPECT_EQ(plain, b->received[1].bytes);
	std::vector<uint8_t> obfuscated = b->received[2].bytes;
	ASSERT_EQ(plain.size() + CEncryptedDatagramSocket::ClientHeaderLength, obfuscated.size());

	// The receiver whose user hash it was keyed for reads it back.
	DatagramOwnKeys own;
	std::memcpy(own.userHash, hash, sizeof(hash));
	uint8_t* start = nullptr;
	uint32_t receiverKey = 0;
	uint32_t senderKey = 0;
	const uint32_t length = CEncryptedDatagramSocket::DecodeClientDatagram(obfuscated.data(),
		static_cast<uint32_t>(obfuscated.size()), start, a->GetLocal(), &receiverKey, &senderKey, own);
	EXPECT_EQ(plain, std::vector<uint8_t>(start, start + length));
}

TEST_F(VeskUDPSocketTest, BannedSendersAreDropped)
{
	TestUDPSocket* a = Endpoint(0);
	TestUDPSocket* b = Endpoint(1);
	TestUDPSocket* c = Endpoint(2);
	b->banned.insert(a->GetLocal().hashCode());
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(1, 10), false, nullptr, false, 0));
	ASSERT_TRUE(c->SendPacket(b->GetLocal(), MakePacket(2, 10), false, nullptr, false, 0));
	a->SendControlOnly(1000, 1300);
	c->SendControlOnly(1000, 1300);
	Settle();
	ASSERT_EQ(1u, b->received.size());
	EXPECT_EQ(c->GetLocal().GetDestinationText(), b->received[0].sender);
	EXPECT_EQ(2, b->received[0].bytes[1]);
}

TEST_F(VeskUDPSocketTest, ShortDatagramsAreDroppedCleanly)
{
	TestUDPSocket* b = Endpoint(1);
	// A read notification with nothing waiting reads 0 bytes.
	b->OnReceive(0);
	EXPECT_TRUE(b->received.empty());
	EXPECT_TRUE(b->IsOk());

	// A raw sender: datagrams of 1 to 20 bytes (0 cannot be sent).
	std::unique_ptr<wxI2PDatagramSocket, void (*)(wxI2PDatagramSocket*)> raw(
		new wxI2PDatagramSocket(Wide(m_keys[0].priv), wxSOCKET_NOWAIT), [](wxI2PDatagramSocket* s) { s->Destroy(); });
	ASSERT_TRUE(m_loop.PumpUntil([&] { return raw->IsConnected(); }));
	std::vector<uint8_t> bytes(20);
	for (uint8_t i = 0; i < 20; ++i) {
		bytes[i] = static_cast<uint8_t>(0xF0 + i);
	}
	for (uint32_t length = 1; length <= 20; ++length) {
		raw->SendTo(b->GetLocal(), bytes.data(), length);
		ASSERT_FALSE(raw->Error());
	}
	ASSERT_TRUE(PumpUntilReceived(b, 19));
	Settle();
	ASSERT_EQ(19u, b->received.size());
	for (uint32_t length = 2; length <= 20; ++length) {
		SCOPED_TRACE(length);
		EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length), b->received[length - 2].bytes);
	}
	EXPECT_TRUE(b->IsOk());
	raw.reset();
}

TEST_F(VeskUDPSocketTest, ReadErrorRecreatesTheDatagramSocketWithItsSettings)
{
	TestUDPSocket* a = Endpoint(0);
	TestUDPSocket* b = Endpoint(1);
	const CI2PAddress local = b->GetLocal();
	const wxI2PDatagramSocket* before = b->GetDatagramSocket();
	b->OnReceive(4);
	const wxI2PDatagramSocket* after = b->GetDatagramSocket();
	ASSERT_NE(nullptr, after);
	EXPECT_NE(before, after);
	EXPECT_EQ(static_cast<wxEvtHandler*>(&m_dispatcher), after->GetEventHandler());
	EXPECT_EQ(7, after->GetId());
	EXPECT_EQ(static_cast<void*>(b), after->GetClientData());
	EXPECT_EQ(ALL_EVENTS, after->GetNotifyFlags());
	EXPECT_TRUE(after->IsNotifyOn());

	ASSERT_TRUE(m_loop.PumpUntil([&] { return b->IsOk(); }));
	EXPECT_EQ(local.GetDestinationText(), b->GetLocal().GetDestinationText());
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(5, 30), false, nullptr, false, 0));
	a->SendControlOnly(1000, 1300);
	ASSERT_TRUE(PumpUntilReceived(b, 1));
}

TEST_F(VeskUDPSocketTest, LostSessionIsRecreated)
{
	TestUDPSocket* a = Endpoint(0);
	TestUDPSocket* b = Endpoint(1);
	m_dispatcher.recreate = false;
	m_bridge.KillNow();
	ASSERT_TRUE(m_loop.PumpUntil([&] { return a->lost > 0 && b->lost > 0; }));
	EXPECT_FALSE(a->IsOk());

	// While the socket is not ok packets are refused, not queued.
	EXPECT_FALSE(a->SendPacket(b->GetLocal(), MakePacket(1, 10), false, nullptr, false, 0));

	ASSERT_TRUE(m_bridge.Restart());
	m_dispatcher.recreate = true;
	a->OnDisconnected();
	b->OnDisconnected();
	ASSERT_TRUE(m_loop.PumpUntil([&] { return a->IsOk() && b->IsOk(); }));
	ASSERT_TRUE(a->SendPacket(b->GetLocal(), MakePacket(6, 30), false, nullptr, false, 0));
	a->SendControlOnly(1000, 1300);
	ASSERT_TRUE(PumpUntilReceived(b, 1));
	EXPECT_EQ(6, b->received[0].bytes[1]);
}

} // namespace
