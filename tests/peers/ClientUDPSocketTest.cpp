// The client UDP socket of a whole headless node against the SAM bridge
// emulator: a peer played from the test (a raw SAM datagram session,
// datagrams built from the byte layouts) re-asks for files, answers the
// node's re-asks and speaks Kademlia to it. The re-ask timing runs on an
// injected peer clock.
#include "app/App.h"
#include "app/IPFilter.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "base/FilePath.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"
#include "net/ListenSocket.h"
#include "kademlia/Kademlia.h"
#include "kademlia/KademliaUDPListener.h"
#include "kademlia/RoutingZone.h"
#include "net/EncryptedDatagramSocket.h"
#include "net/OwnDestination.h"
#include "peers/ClientUDPSocket.h"
#include "peers/PeerClient.h"
#include "peers/PeerClock.h"
#include "peers/PeerWire.h"
#include "peers/UploadQueue.h"
#include "peers/UploadQueueTestAccess.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/RawSamPeer.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

constexpr int WAIT_MS = 20000; // a guard only: the tests run under sanitizers
// Long enough for an answer that is not coming to have come.
constexpr int SILENCE_MS = 1500;

wxString Wide(const std::string& text)
{
	return wxString::FromAscii(text.c_str());
}

std::string Narrow(const wxString& text)
{
	return std::string(text.ToAscii().data());
}

std::string Bytes(std::initializer_list<uint8_t> bytes)
{
	return std::string(bytes.begin(), bytes.end());
}

std::string U16(uint16_t value)
{
	return Bytes({uint8_t(value), uint8_t(value >> 8)});
}

std::string U64(uint64_t value)
{
	std::string out;
	for (int i = 0; i < 8; ++i) {
		out += char(uint8_t(value >> (8 * i)));
	}
	return out;
}

std::string HashBytes(const CMD4Digest& hash)
{
	return std::string(reinterpret_cast<const char*>(hash.GetHash()), 16);
}

CMD4Digest HashOf(uint8_t first)
{
	uint8_t raw[16] = {first, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
	return CMD4Digest(raw);
}

struct Datagram {
	std::string sender;
	std::string bytes;
};

class ClientDatagrams : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_pairs = LoadDestinations();
		ASSERT_GE(m_pairs.size(), 3u);
		ASSERT_TRUE(m_bridge.Start());
		SetQuitRequested(false);
		SetPeerClock([this] { return m_now; });
		CUploadQueue::SetClock([] { return 500u; });
		WriteNodeConfig(m_dir.File("cfg"), m_bridge.Port(), "");
		if (KadOn()) {
			std::string config = ReadFileBytes(m_dir.File("cfg") + "/tolvo.conf");
			config.replace(config.find("Autoconnect=0"), 13, "Autoconnect=1\nConnectToKad=1\nConnectToED2K=0");
			WriteFileBytes(m_dir.File("cfg") + "/tolvo.conf", config);
		}
		ASSERT_TRUE(m_node.Start(m_dir.File("cfg")));
		m_app = &m_node.App();
		// A slot went out at tick 0: with the queue's clock at 500 the
		// clients wait.
		CUploadQueueTestAccess::SetLastSlotTick(*m_app->uploadQueue, 0);
		m_udpLog.reset(new ScopedDebugCategory(LOGCAT_CLIENT_UDP_SOCKET));
		m_kadLog.reset(new ScopedDebugCategory(LOGCAT_CLIENT_KAD_UDP));
		ASSERT_TRUE(Pump([&] { return m_app->networkReady && m_app->clientUDP && m_app->clientUDP->IsOk(); }));
		ASSERT_TRUE(Pump([&] { return m_app->ipFilter->IsReady(); }));
		if (KadOn()) {
			ASSERT_TRUE(Pump([] { return CKademlia::IsRunning(); }));
		}
		m_nodeDatagrams = Narrow(m_app->clientUDP->GetLocal().GetDestinationText());
		m_peerSession.reset(new RawSamConnection([this] { m_loop.Pump(0); }));
		ASSERT_TRUE(m_peerSession->ConnectAndHello(m_bridge.Port(), WAIT_MS));
		std::string reply;
		ASSERT_TRUE(m_peerSession->Request(
			"SESSION CREATE STYLE=DATAGRAM DESTINATION=" + m_pairs[1].priv + " ID=peerudp", reply, WAIT_MS));
		ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
		m_peer = CI2PAddress(Wide(m_pairs[1].pub));
	}

	void TearDown() override
	{
		if (m_app && m_app->uploadQueue) {
			for (CClientRef& client : m_waiting) {
				m_app->uploadQueue->DropWaitingClient(client.Get());
				client->SelectUploadFile(nullptr);
			}
		}
		m_waiting.clear();
		if (m_app && m_app->sharedFiles) {
			for (CKnownFile* file : m_shared) {
				m_app->sharedFiles->RemoveFile(file);
			}
		}
		m_peerSession.reset();
		m_node.Stop();
		for (CKnownFile* file : m_shared) {
			delete file;
		}
		m_shared.clear();
		m_kadLog.reset();
		m_udpLog.reset();
		m_app = nullptr;
		m_loop.Pump(0);
		m_bridge.Stop();
		SetPeerClock(nullptr);
		CUploadQueue::SetClock(nullptr);
	}

	virtual bool KadOn() const { return false; }

	bool Pump(const std::function<bool()>& condition, int timeoutMs = WAIT_MS)
	{
		return m_loop.PumpUntil([&] {
			theLogger.ProcessPendingEvents();
			return condition();
		}, timeoutMs);
	}

	// The peer sends one datagram to the node (line and payload in one
	// write, as a bridge takes it).
	void Send(const std::string& datagram)
	{
		const std::string line =
			"DATAGRAM SEND DESTINATION=" + m_nodeDatagrams + " SIZE=" + std::to_string(datagram.size()) + "\n";
		const std::string all = line + datagram;
		const uint64_t before = m_bridge.Counters().datagramsSent;
		ASSERT_TRUE(m_peerSession->SendBytes(all.data(), all.size()));
		// A bridge takes one datagram a read: the next waits until this one
		// was taken.
		ASSERT_TRUE(Pump([&] { return m_bridge.Counters().datagramsSent > before; }));
	}

	// The next datagram the node sent the peer; false when none came in
	// time.
	bool Receive(Datagram& datagram, int timeoutMs = WAIT_MS)
	{
		std::string line;
		if (!m_peerSession->ReadLine(line, timeoutMs)) {
			return false;
		}
		const std::string prefix = "DATAGRAM RECEIVED DESTINATION=";
		const size_t size = line.find(" SIZE=");
		EXPECT_EQ(0u, line.find(prefix)) << line;
		if (line.find(prefix) != 0 || size == std::string::npos) {
			return false;
		}
		datagram.sender = line.substr(prefix.size(), size - prefix.size());
		return m_peerSession->ReadBytes(datagram.bytes, std::stoul(line.substr(size + 6)), WAIT_MS);
	}

	// A complete shared file of size bytes.
	CKnownFile* Share(uint8_t hashByte, uint64_t size)
	{
		CKnownFile* file = new CKnownFile();
		file->SetFileHash(HashOf(hashByte));
		file->SetFileName(CFilePath(wxT("shared.bin")));
		file->SetFilePath(CFilePath(Wide(m_dir.Path())));
		file->SetFileSize(size);
		m_shared.push_back(file);
		EXPECT_TRUE(m_app->sharedFiles->InsertFile(file));
		return file;
	}

	// A client waiting in the upload queue for file, known to datagram at
	// udpDestination.
	CPeerClient* Waiting(const CI2PAddress& udpDestination, CKnownFile* file, uint32_t code)
	{
		uint8_t raw[CI2PAddress::RAW_SIZE] = {uint8_t(code), uint8_t(code >> 8), 0x44, 0x55, 0x66};
		CI2PAddress tcp;
		tcp.SetRawDestination(raw);
		CClientRef client(new CPeerClient(tcp, CI2PAddress(), nullptr, 1));
		client->SetUserName(wxT("waiting"));
		client->SetUDPDestination(udpDestination);
		client->SelectUploadFile(file);
		m_waiting.push_back(client);
		m_app->uploadQueue->AddClientToQueue(client.Get());
		EXPECT_TRUE(m_app->uploadQueue->IsWaiting(client.Get()));
		return client.Get();
	}

	std::string Ping(const CMD4Digest& hash, const std::string& extended = std::string())
	{
		return Bytes({OP_PEXILPROT, OP_REASKFILEPING}) + HashBytes(hash) + extended;
	}

	bool Logged(const wxString& text)
	{
		return Pump([&] { return m_log.Contains(text); });
	}

	std::vector<DestinationPair> m_pairs;
	SamBridgeEmulator m_bridge;
	TempDir m_dir;
	EventLoopFixture m_loop;
	LogCapture m_log;
	HeadlessApp m_node;
	CdarnoApp* m_app = nullptr;
	std::unique_ptr<ScopedDebugCategory> m_udpLog;
	std::unique_ptr<ScopedDebugCategory> m_kadLog;
	std::string m_nodeDatagrams;
	std::unique_ptr<RawSamConnection> m_peerSession;
	CI2PAddress m_peer;
	uint32_t m_now = 5000000;
	std::vector<CKnownFile*> m_shared;
	std::vector<CClientRef> m_waiting;
};

TEST_F(ClientDatagrams, ReaskPingsAreAnsweredFromTheSharedFilesAndTheWaitingList)
{
	CKnownFile* file = Share(0x5A, 3 * 9728000 + 5);
	CKnownFile* other = Share(0x5B, 1000);
	CPeerClient* first = Waiting(CI2PAddress(Wide(m_pairs[2].pub)), file, 1);
	CPeerClient* asker = Waiting(m_peer, file, 2);
	m_app->uploadQueue->AddUpNextClient(nullptr);
	const uint16_t rank = m_app->uploadQueue->GetWaitingPosition(asker);
	ASSERT_GT(rank, 0);
	Datagram answer;

	// A file that is not shared: not found, even to a stranger.
	Send(Ping(HashOf(0x01)));
	ASSERT_TRUE(Receive(answer));
	EXPECT_EQ(m_nodeDatagrams, answer.sender);
	EXPECT_EQ(Bytes({OP_PEXILPROT, OP_FILENOTFOUND}), answer.bytes);

	// The asker's own file: the complete file's zero part count, then its
	// rank; the asker is counted and stamped.
	m_now += 1234;
	const uint32_t askedBefore = asker->GetAskedCount();
	Send(Ping(file->GetFileHash(), U64(0) + U16(3)));
	ASSERT_TRUE(Receive(answer));
	EXPECT_EQ(Bytes({OP_PEXILPROT, OP_REASKACK}) + U64(0) + U16(rank), answer.bytes);
	EXPECT_EQ(askedBefore + 1, asker->GetAskedCount());
	EXPECT_EQ(m_now, asker->GetLastUploadRequest());

	// A file the asker did not ask for gets no answer: the next answer is
	// the one to the ping after it.
	Send(Ping(other->GetFileHash()));
	Send(Ping(HashOf(0x02)));
	ASSERT_TRUE(Receive(answer));
	EXPECT_EQ(Bytes({OP_PEXILPROT, OP_FILENOTFOUND}), answer.bytes);
	EXPECT_TRUE(Logged(wxT("Client UDP socket; ReaskFilePing; reqfile does not match")));
	EXPECT_EQ(1, m_app->uploadQueue->GetWaitingPosition(first));
}

TEST_F(ClientDatagrams, AStrangerIsToldTheQueueIsFullOnlyPastItsMargin)
{
	ScopedSetting<uint8_t> queueSize(CPreferenceStore::QueueSizePref, 1);
	CKnownFile* file = Share(0x6A, 1000);
	// 100 x 1 - 50 waiting: a stranger is not told anything.
	for (uint32_t i = 0; i < 50; ++i) {
		Waiting(CI2PAddress(Wide(m_pairs[2].pub)), file, 100 + i);
	}
	ASSERT_EQ(50u, m_app->uploadQueue->GetWaitingCount());
	Datagram answer;
	Send(Ping(file->GetFileHash()));
	EXPECT_FALSE(Receive(answer, SILENCE_MS));

	// One more: the queue is full for it.
	Waiting(CI2PAddress(Wide(m_pairs[2].pub)), file, 200);
	Send(Ping(file->GetFileHash()));
	ASSERT_TRUE(Receive(answer));
	EXPECT_EQ(Bytes({OP_PEXILPROT, OP_QUEUEFULL}), answer.bytes);
}

TEST_F(ClientDatagrams, AWaitingClientIsNotTakenForASenderWithTheSameCodeOnly)
{
	CKnownFile* file = Share(0x7A, 1000);
	// A waiting client whose datagram destination shares the peer's code
	// but not the rest of it.
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	ASSERT_EQ(CI2PAddress::RAW_SIZE, m_peer.CopyRawDestination(raw));
	raw[200] ^= 0xFF;
	CI2PAddress lookalike;
	lookalike.SetRawDestination(raw);
	ASSERT_EQ(m_peer.hashCode(), lookalike.hashCode());
	CPeerClient* waiting = Waiting(lookalike, file, 3);
	const uint32_t asked = waiting->GetAskedCount();

	ScopedSetting<uint8_t> queueSize(CPreferenceStore::QueueSizePref, 50);
	Send(Ping(file->GetFileHash()));
	Datagram answer;
	EXPECT_FALSE(Receive(answer, SILENCE_MS)) << "a stranger with room in the queue is told nothing";
	EXPECT_EQ(asked, waiting->GetAskedCount());
	EXPECT_TRUE(IsSameDestination(lookalike, waiting->GetUDPDestination()));
}

TEST_F(ClientDatagrams, MalformedAndUnknownDatagramsAreLoggedAndDropped)
{
	const struct {
		std::string datagram;
		const wxChar* line;
	} cases[] = {
		{Bytes({OP_PEXILPROT, OP_REASKFILEPING, 1, 2, 3}), wxT("Malformed packet encountered while parsing UDP packet: ")},
		{Bytes({0x07, 0x01, 0x02}), wxT("Unknown opcode on received packet: 0x7")},
		{Bytes({OP_KADEMLIAHEADER, 0x0F}), nullptr},
	};
	for (const auto& c : cases) {
		m_log.Clear();
		Send(c.datagram);
		if (c.line) {
			EXPECT_TRUE(Logged(c.line)) << m_log.GetText();
		}
	}
	// Kademlia is not running here: its datagrams go nowhere, and the node
	// still answers peers.
	Send(Ping(HashOf(0x03)));
	Datagram answer;
	ASSERT_TRUE(Receive(answer));
	EXPECT_EQ(Bytes({OP_PEXILPROT, OP_FILENOTFOUND}), answer.bytes);
}

// A download with one source at the peer's datagram destination, on the
// node's queue.
class ClientReasks : public ClientDatagrams {
protected:
	void SetUp() override
	{
		ClientDatagrams::SetUp();
		// The core tick runs the download's processing, as in the program.
		ASSERT_TRUE(m_app->StartCoreTimer());
		const CMD4Digest hash = HashOf(0x42);
		const wxString link = wxT("ed2k://|file|reask.bin|") + wxString::Format(wxT("%u"), 2 * 9728000u + 7)
			+ wxT("|") + hash.Encode() + wxT("|/");
		ASSERT_TRUE(m_app->downloadQueue->AddLinkFromText(link, 0));
		m_file = m_app->downloadQueue->GetFileByHash(hash);
		ASSERT_NE(nullptr, m_file);
		ASSERT_TRUE(Pump([&] { return m_file->GetStatus() == PS_READY || m_file->GetStatus() == PS_EMPTY; }))
			<< int(m_file->GetStatus());
		// The source's stream destination is held by nobody.
		CClientRef source(new CPeerClient(CI2PAddress(Wide(m_pairs[2].pub)), CI2PAddress::null, m_file, 1));
		source->SetUDPDestination(m_peer);
		m_app->downloadQueue->AddSourceClient(m_file, source.Get());
		m_source = source;
		ASSERT_EQ(m_source.Get(), m_app->downloadQueue->GetSourceByDest(m_peer));
		// It has us in its queue, asked just now.
		m_source->ChangeDownloadState(DS_ONQUEUE);
		m_source->SetLastAskedTime(m_now);
	}
	void TearDown() override
	{
		m_source = CClientRef();
		m_file = nullptr;
		ClientDatagrams::TearDown();
	}

	// Moves the peer clock and lets the download's processing run.
	void Advance(uint32_t ms)
	{
		m_now += ms;
		Pump([] { return false; }, 600);
	}

	std::string Expected(const std::string& rest) const
	{
		// The download has three parts, none complete; no complete sources.
		return Bytes({OP_PEXILPROT, OP_REASKFILEPING}) + HashBytes(m_file->GetFileHash()) + U64(3) + Bytes({0})
			+ U16(0) + rest;
	}

	CPartFile* m_file = nullptr;
	CClientRef m_source;
};

TEST_F(ClientReasks, AQueuedSourceIsPingedEvery280SecondsAndAskedByStreamWhenSilent)
{
	const uint32_t asked = m_now;
	Datagram ping;
	// Not before 280 s have passed.
	Advance(280000);
	EXPECT_FALSE(Receive(ping, SILENCE_MS));
	m_now = asked + 280001;
	ASSERT_TRUE(Receive(ping)) << "state " << int(m_source->GetDownloadState());
	EXPECT_EQ(m_nodeDatagrams, ping.sender);
	EXPECT_EQ(Expected(""), ping.bytes);
	EXPECT_TRUE(m_source->IsUDPReaskPending());

	// Its answer: the part map (parts 0 and 2) and rank 7.
	Send(Bytes({OP_PEXILPROT, OP_REASKACK}) + U64(3) + Bytes({0x05}) + U16(7));
	ASSERT_TRUE(Pump([&] { return !m_source->IsUDPReaskPending(); }));
	EXPECT_EQ(7, m_source->GetRemoteQueueRank());
	EXPECT_EQ(DS_ONQUEUE, m_source->GetDownloadState());
	EXPECT_EQ(m_now, m_source->GetLastAskedTime());
	EXPECT_TRUE(m_source->GetPartStatus().Get(0));
	EXPECT_FALSE(m_source->GetPartStatus().Get(1));
	EXPECT_TRUE(m_source->GetPartStatus().Get(2));

	// The next ping 280 s later goes unanswered: no second ping while it
	// is pending, and 300 s after the last answer the source is asked by
	// stream.
	const uint32_t answered = m_now;
	m_now = answered + 280001;
	ASSERT_TRUE(Receive(ping));
	Advance(19000);
	EXPECT_FALSE(Receive(ping, SILENCE_MS));
	EXPECT_EQ(DS_ONQUEUE, m_source->GetDownloadState());
	m_now = answered + 300001;
	ASSERT_TRUE(Pump([&] { return m_source->GetDownloadState() != DS_ONQUEUE; }));
	EXPECT_FALSE(m_source->IsUDPReaskPending());
	EXPECT_EQ(m_now, m_source->GetLastAskedTime());
}

TEST_F(ClientReasks, AnswersCountOnlyForAPendingPing)
{
	// Unasked, a rank is not taken.
	Send(Bytes({OP_PEXILPROT, OP_REASKACK}) + U64(0) + U16(9));
	Send(Bytes({OP_PEXILPROT, OP_FILENOTFOUND}));
	Pump([] { return false; }, SILENCE_MS);
	EXPECT_EQ(0, m_source->GetRemoteQueueRank());
	EXPECT_EQ(m_source.Get(), m_app->downloadQueue->GetSourceByDest(m_peer));

	// Queue full: no rank, asked again in 280 s.
	Advance(280001);
	Datagram ping;
	ASSERT_TRUE(Receive(ping));
	Send(Bytes({OP_PEXILPROT, OP_QUEUEFULL}));
	ASSERT_TRUE(Pump([&] { return m_source->IsRemoteQueueFull(); }));
	EXPECT_FALSE(m_source->IsUDPReaskPending());
	EXPECT_EQ(m_now, m_source->GetLastAskedTime());

	// Not found: the source leaves the download and is blocked there.
	Advance(280001);
	ASSERT_TRUE(Receive(ping));
	Send(Bytes({OP_PEXILPROT, OP_FILENOTFOUND}));
	ASSERT_TRUE(Pump([&] { return m_app->downloadQueue->GetSourceByDest(m_peer) == nullptr; }));
	EXPECT_TRUE(m_file->GetDeadSourceRegistry().IsBlocked(*m_source));
}

TEST_F(ClientReasks, APeerThatAsksForObfuscationIsPingedObfuscatedForItsUserHash)
{
	// The node made its datagram destination public once the session was
	// up, and the source supports and requests obfuscation.
	const CI2PAddress own = m_app->clientUDP->GetLocal();
	ASSERT_TRUE(own.IsValid());
	EXPECT_TRUE(m_app->GetPublicDestination(true).IsSameDestinationAs(own));
	uint32_t ownCode = 0;
	ASSERT_TRUE(COwnDestinationCode::Get(ownCode));
	EXPECT_EQ(own.hashCode(), ownCode);
	uint8_t hash[16] = {0xA1, 0xB2, 0xC3, 0xD4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	m_source->AssignUserHash(CMD4Digest(hash));
	m_source->ApplyConnectOptionBits(0x03);
	ASSERT_TRUE(m_source->UsesObfuscatedDatagrams());

	m_now += 280001;
	Datagram ping;
	ASSERT_TRUE(Receive(ping));
	ASSERT_EQ(Expected("").size() + CEncryptedDatagramSocket::ClientHeaderLength, ping.bytes.size());
	EXPECT_NE(OP_PEXILPROT, uint8_t(ping.bytes[0]));
	// The peer opens it with its own user hash and the node's code.
	DatagramOwnKeys keys;
	std::memcpy(keys.userHash, hash, sizeof(hash));
	std::vector<uint8_t> bytes(ping.bytes.begin(), ping.bytes.end());
	uint8_t* start = nullptr;
	uint32_t receiverKey = 0;
	uint32_t senderKey = 0;
	const uint32_t length = CEncryptedDatagramSocket::DecodeClientDatagram(
		bytes.data(), uint32_t(bytes.size()), start, own, &receiverKey, &senderKey, keys);
	EXPECT_EQ(Expected(""), std::string(reinterpret_cast<const char*>(start), length));
}

// The same node with Kademlia running.
class KadDatagrams : public ClientDatagrams {
protected:
	bool KadOn() const override { return true; }

	// Reads datagrams until one of the Kademlia opcode arrives (the node
	// greets a sender first while its routing tree is empty).
	bool ReceiveKad(uint8_t opcode, Datagram& datagram, int timeoutMs = WAIT_MS)
	{
		while (Receive(datagram, timeoutMs)) {
			if (datagram.bytes.size() >= 2 && uint8_t(datagram.bytes[1]) == opcode) {
				return true;
			}
		}
		return false;
	}
};

std::string Packed(uint8_t opcode, const std::string& payload)
{
	uLongf size = compressBound(payload.size());
	std::string out(size, '\0');
	EXPECT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(payload.data()),
		payload.size(), 9));
	out.resize(size);
	return Bytes({OP_KADEMLIAPACKEDPROT, opcode}) + out;
}

TEST_F(KadDatagrams, PlainAndPackedKademliaDatagramsReachTheNodeWithinTheInflateBound)
{
	Datagram answer;
	// A plain ping of two bytes is answered with a pong.
	Send(Bytes({OP_KADEMLIAHEADER, Kademlia::KADEMLIA2_PING}));
	ASSERT_TRUE(ReceiveKad(Kademlia::KADEMLIA2_PONG, answer));
	EXPECT_EQ(Bytes({OP_KADEMLIAHEADER, Kademlia::KADEMLIA2_PONG}), answer.bytes);
	EXPECT_TRUE(m_log.Contains(wxT("KadNullPacket sent to ")));

	// A packed datagram whose content needs more than ten times its size
	// and 300 bytes is dropped unanswered.
	const std::string bomb = Packed(Kademlia::KADEMLIA2_PING, std::string(200000, '\0'));
	ASSERT_LT(bomb.size() * 10 + 300, 200000u);
	m_log.Clear();
	Send(bomb);
	EXPECT_TRUE(Logged(wxT("Failed to uncompress Kademlia packet")));
	// And garbage that is no zlib stream.
	m_log.Clear();
	Send(Bytes({OP_KADEMLIAPACKEDPROT, Kademlia::KADEMLIA2_PING, 0x12, 0x34, 0x56}));
	EXPECT_TRUE(Logged(wxT("Failed to uncompress Kademlia packet")));

	// The node still answers; a packed ping inflates to a ping.
	Send(Packed(Kademlia::KADEMLIA2_PING, std::string()));
	ASSERT_TRUE(ReceiveKad(Kademlia::KADEMLIA2_PONG, answer));
	EXPECT_TRUE(m_log.Contains(wxT("Correctly uncompressed Kademlia packet")));

	// Both directions count as Kademlia overhead.
	ASSERT_NE(nullptr, CStatisticsCore::StatNodes.DownOverheadKad);
	EXPECT_GE(CStatisticsCore::StatNodes.DownOverheadKad->GetPackets(), 4u);
	EXPECT_GE(CStatisticsCore::StatNodes.UpOverheadKad->GetPackets(), 2u);
}

TEST_F(KadDatagrams, HandlerErrorsAreLoggedWithTheSender)
{
	const struct {
		std::string datagram;
		wxString line;
	} cases[] = {
		// An opcode the node only sends.
		{Bytes({OP_KADEMLIAHEADER, Kademlia::KADEMLIA2_PUBLISH_RES_ACK}),
			wxT("Error while parsing UDP packet from ") + m_peer.GetDestinationText()
				+ wxT(": Unknown opcode 1c on CKademliaUDPListener::ProcessPacket()")},
		// A hello whose contact is cut short.
		{Bytes({OP_KADEMLIAHEADER, Kademlia::KADEMLIA2_HELLO_REQ, 8, 1, 2}),
			wxT("Malformed packet encountered while parsing UDP packet: ") + m_peer.GetDestinationText()},
	};
	for (const auto& c : cases) {
		m_log.Clear();
		Send(c.datagram);
		EXPECT_TRUE(Logged(c.line)) << m_log.GetText();
	}
}

// A peer met over a stream names its datagram destination in its hello:
// the node, not yet in Kademlia, bootstraps from it there (both request
// forms), and only once within the minute however often the peer says
// hello.
size_t LinesWith(const LogCapture& log, const wxString& text)
{
	size_t count = 0;
	for (size_t at = log.GetText().find(text); at != wxString::npos; at = log.GetText().find(text, at + 1)) {
		++count;
	}
	return count;
}

TEST_F(KadDatagrams, APeersHelloNamingItsDatagramDestinationBootstrapsKademlia)
{
	ScopedDebugCategory main(LOGCAT_KAD_MAIN_THREAD);
	ASSERT_EQ(0u, CKademlia::GetRoutingZone()->CountContacts());
	RawSamConnection session([this] { m_loop.Pump(0); });
	ASSERT_TRUE(session.ConnectAndHello(m_bridge.Port(), WAIT_MS));
	std::string reply;
	ASSERT_TRUE(session.Request(
		"SESSION CREATE STYLE=STREAM DESTINATION=" + m_pairs[2].priv + " ID=peertcp", reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
	uint8_t raw[CI2PAddress::RAW_SIZE];
	m_peer.CopyRawDestination(raw);
	const std::string udpTag = AddressTag(0x19, std::string(reinterpret_cast<const char*>(raw), sizeof(raw)));
	const std::string hello = HelloFrame(HelloBody(FamilyHash(0x41), 6, FamilyTags("kim") + udpTag));

	const std::string node = Narrow(m_app->listenSocket->GetLocal().GetDestinationText());
	std::vector<std::unique_ptr<RawSamConnection>> streams;
	for (int i = 0; i < 2; ++i) {
		streams.emplace_back(new RawSamConnection([this] { m_loop.Pump(0); }));
		ASSERT_TRUE(streams.back()->ConnectAndHello(m_bridge.Port(), WAIT_MS));
		ASSERT_TRUE(streams.back()->Request("STREAM CONNECT ID=peertcp DESTINATION=" + node, reply, WAIT_MS));
		ASSERT_EQ(0u, reply.find("STREAM STATUS RESULT=OK")) << reply;
		ASSERT_TRUE(streams.back()->SendBytes(hello.data(), hello.size()));
	}

	Datagram request;
	ASSERT_TRUE(ReceiveKad(Kademlia::KADEMLIA2_BOOTSTRAP_REQ, request)) << m_log.GetText();
	EXPECT_EQ(m_nodeDatagrams, request.sender);
	EXPECT_EQ(2u, request.bytes.size());
	// The old form carries the node's own contact record.
	ASSERT_TRUE(ReceiveKad(Kademlia::KADEMLIA_BOOTSTRAP_REQ_DEPRECATED, request)) << m_log.GetText();
	EXPECT_EQ(2u + 791u, request.bytes.size());
	// The second hello is read too, but asks nothing more.
	ASSERT_TRUE(Pump([&] { return LinesWith(m_log, wxT("CKademlia::bootstrap")) >= 2; })) << m_log.GetText();
	EXPECT_EQ(1u, LinesWith(m_log, wxT("Bootstrap requested to ")));
	EXPECT_FALSE(Receive(request, SILENCE_MS));
}

} // namespace
