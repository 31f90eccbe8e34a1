// The upload queue's packets and the callback request of a whole headless
// node against the SAM bridge emulator, with peers played from the test
// (raw SAM streams, packets built from the byte layouts):
// - a peer asking for a slot while none is free is told its rank in a
//   12-byte OP_QUEUERANKING; a rank the peer sends is taken in each of its
//   three forms, an OP_QUEUERANKING of 11 or 13 bytes closes the stream;
// - OP_CALLBACK opens a stream only for a file the node has, within the
//   connection limit and once a minute per sender and destination: a flood
//   of 1000 callbacks from 100 senders opens a bounded number of streams
//   and keeps bounded records.
#include "app/App.h"
#include "app/IPFilter.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "net/ListenSocket.h"
#include "peers/ClientList.h"
#include "peers/PeerCallback.h"
#include "peers/PeerClient.h"
#include "peers/NodeSessionFixture.h"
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

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

// A 128-bit id in the stream form: four little-endian words, the most
// significant first.
std::string IdBytes(const CKadId128& id)
{
	std::string out;
	for (unsigned word = 0; word < 4; ++word) {
		PutU32(out, id.GetWord(word));
	}
	return out;
}

// A file hash as the id the callback names (the hash read big-endian).
std::string FileIdBytes(const CMD4Digest& hash)
{
	std::string out;
	const uint8_t* bytes = hash.GetHash();
	for (int word = 0; word < 4; ++word) {
		PutU32(out, (uint32_t(bytes[4 * word]) << 24) | (uint32_t(bytes[4 * word + 1]) << 16)
				| (uint32_t(bytes[4 * word + 2]) << 8) | bytes[4 * word + 3]);
	}
	return out;
}

// The 387 raw bytes of a destination whose first four bytes are code.
std::string RawDestination(uint32_t code)
{
	std::string raw(387, '\x5A');
	// The null certificate: type 0, length 0.
	raw[384] = raw[385] = raw[386] = '\0';
	for (int i = 0; i < 4; ++i) {
		raw[i] = static_cast<char>(code >> (8 * i));
	}
	return raw;
}

size_t Count(const wxString& text, const wxString& what)
{
	size_t count = 0;
	for (size_t at = text.find(what); at != wxString::npos; at = text.find(what, at + 1)) {
		++count;
	}
	return count;
}

class UploadSlotSession : public NodeSessionFixture {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(StartBridge());
		const std::string shared = m_dir.File("shared");
		::mkdir(shared.c_str(), 0700);
		WriteFileBytes(shared + "/offered.bin", std::string(300000, 'o'));
		WriteFileBytes(Config() + "/shareddir.dat", shared + "\n");
		ASSERT_NO_FATAL_FAILURE(StartNode({LOGCAT_PACKET_PARSING_ERRORS, LOGCAT_REMOTE_CLIENT_PROTOCOL}));
		ASSERT_TRUE(Pump([&] { return m_app->sharedFiles->GetCount() == 1; }));
		std::vector<CKnownFile*> files;
		m_app->sharedFiles->CopyFileList(files);
		ASSERT_EQ(1u, files.size());
		m_fileHash = files.front()->GetFileHash();
		TakeNodeStream();
	}

	void TearDown() override
	{
		CUploadQueue::SetClock(nullptr);
		SetPeerCallbackClock(nullptr);
		m_streams.clear();
		m_sessions.clear();
		NodeSessionFixture::TearDown();
	}

	// A peer of its own (a fresh destination), with a stream to the node
	// that said hello and got the answer.
	RawSamConnection* HelloPeer(const std::string& id, uint8_t seed, const std::string& name)
	{
		std::unique_ptr<RawSamConnection> session = Connection();
		std::string reply;
		EXPECT_TRUE(session->Request("SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=" + id, reply, WAIT_MS));
		EXPECT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
		m_sessions.push_back(std::move(session));
		std::unique_ptr<RawSamConnection> stream = ConnectStream(id);
		EXPECT_TRUE(Send(*stream, HelloFrame(HelloBody(FamilyHash(seed), 5, FamilyTags(name)))));
		NodeFrame answer;
		EXPECT_TRUE(ReadUntil(*stream, 0x30, answer)) << name;
		m_streams.push_back(std::move(stream));
		return m_streams.back().get();
	}

	CPeerClient* Listed(uint8_t seed) { return ListedPeer(FamilyHash(seed)); }

	std::string StartUpload() const
	{
		return Frame(0x02, 0x37, std::string(reinterpret_cast<const char*>(m_fileHash.GetHash()), 16));
	}

	// The STREAM CONNECTs the node sent to the bridge.
	size_t NodeConnects() const
	{
		size_t count = 0;
		for (const std::string& line : m_bridge.ReceivedLines()) {
			if (line.find("STREAM CONNECT") == 0 && line.find(m_nodeStream) == std::string::npos) {
				++count;
			}
		}
		return count;
	}

	CMD4Digest m_fileHash;
	std::vector<std::unique_ptr<RawSamConnection>> m_sessions;
	std::vector<std::unique_ptr<RawSamConnection>> m_streams;
};

// A file request whose part status stops short closes the stream; the part
// map read up to there stays counted in the file's availability, and the
// client that goes with the stream takes out just what it put in: the
// counts always equal a fresh count over the clients that ask for the file.
TEST_F(UploadSlotSession, ATruncatedFileRequestKeepsTheAvailabilityInStepWithTheClients)
{
	CKnownFile* file = m_app->sharedFiles->GetFileByHash(m_fileHash);
	ASSERT_NE(nullptr, file);
	ASSERT_EQ(1u, file->GetPartCount());
	const std::string hash(reinterpret_cast<const char*>(m_fileHash.GetHash()), 16);
	auto request = [&](const std::string& tail) { return Frame(0x02, 0x3B, hash + tail); };
	std::string count;
	PutU32(count, 1);
	PutU32(count, 0);
	const std::string hasPart = count + std::string(1, '\x01');
	const std::string noPart = count + std::string(1, '\x00');
	const std::string sources = std::string(2, '\0');
	auto fresh = [&] {
		uint16_t peers = 0;
		for (const auto& entry : Clients().GetClientsByUserId()) {
			const CPeerClient& client = *entry.second;
			if (client.GetUploadFile() == file && client.GetUploadPartStatus().Get(0)) {
				++peers;
			}
		}
		return peers;
	};
	auto inStep = [&] { return file->GetAvailability() == std::vector<uint16_t>{fresh()}; };

	// A peer with the part, asking in full.
	RawSamConnection* steady = HelloPeer("steady", 0x70, "steady");
	ASSERT_TRUE(Send(*steady, request(hasPart + sources)));
	NodeFrame answer;
	ASSERT_TRUE(ReadUntil(*steady, 0x3C, answer));
	ASSERT_EQ(std::vector<uint16_t>{1}, file->GetAvailability());

	const struct {
		const char* what;
		std::string tail;
	} cases[] = {
		{"no complete-source count", hasPart},
		{"no part bits", count},
	};
	uint8_t seed = 0x71;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		const std::string id = "short" + std::to_string(seed);
		RawSamConnection* cut = HelloPeer(id, seed, id);
		ASSERT_TRUE(Send(*cut, request(c.tail)));
		EXPECT_TRUE(Closes(*cut));
		EXPECT_TRUE(inStep()) << file->GetAvailability()[0] << " != " << fresh();

		// Back with a request in full, now without the part: only the
		// steady peer counts.
		m_streams.push_back(ConnectStream(id));
		RawSamConnection* again = m_streams.back().get();
		ASSERT_TRUE(Send(*again, HelloFrame(HelloBody(FamilyHash(seed), 5, FamilyTags(id)))));
		ASSERT_TRUE(ReadUntil(*again, 0x30, answer));
		ASSERT_TRUE(Send(*again, request(noPart + sources)));
		ASSERT_TRUE(ReadUntil(*again, 0x3C, answer));
		EXPECT_EQ(std::vector<uint16_t>{1}, file->GetAvailability());
		EXPECT_TRUE(inStep());
		++seed;
	}
}

TEST_F(UploadSlotSession, QueueRanksGoBothWaysAndWrongSizesCloseTheStream)
{
	// Less than a second after the last slot tick: no slot is free now.
	CUploadQueue::SetClock([] { return 500u; });
	CUploadQueueTestAccess::SetLastSlotTick(*m_app->uploadQueue, 0);
	RawSamConnection* first = HelloPeer("first", 0x61, "first");
	RawSamConnection* second = HelloPeer("second", 0x62, "second");
	ASSERT_TRUE(first->SendBytes(StartUpload().data(), StartUpload().size()));
	NodeFrame rank;
	ASSERT_TRUE(ReadUntil(*first, 0x47, rank));
	EXPECT_EQ(0x04, rank.protocol);
	EXPECT_EQ(std::string("\x01\x00", 2) + std::string(10, '\0'), rank.payload);
	ASSERT_TRUE(second->SendBytes(StartUpload().data(), StartUpload().size()));
	ASSERT_TRUE(ReadUntil(*second, 0x47, rank));
	EXPECT_EQ(std::string("\x02\x00", 2) + std::string(10, '\0'), rank.payload);
	EXPECT_EQ(2u, m_app->uploadQueue->GetWaitingCount());
	// Asking again: the same rank, still two waiting.
	ASSERT_TRUE(first->SendBytes(StartUpload().data(), StartUpload().size()));
	ASSERT_TRUE(ReadUntil(*first, 0x47, rank));
	EXPECT_EQ(std::string("\x01\x00", 2) + std::string(10, '\0'), rank.payload);
	EXPECT_EQ(2u, m_app->uploadQueue->GetWaitingCount());

	// The rank a peer gives us, in each of its forms.
	CPeerClient* client = Listed(0x61);
	ASSERT_NE(nullptr, client);
	std::string ranking;
	PutU16(ranking, 7);
	ranking += std::string(10, '\0');
	ASSERT_TRUE(first->SendBytes(Frame(0x04, 0x47, ranking).data(), ranking.size() + 6));
	EXPECT_TRUE(Pump([&] { return client->GetRemoteQueueRank() == 7; }));
	std::string classic;
	PutU32(classic, 9);
	ASSERT_TRUE(first->SendBytes(Frame(0x02, 0x3E, classic).data(), classic.size() + 6));
	EXPECT_TRUE(Pump([&] { return client->GetRemoteQueueRank() == 9; }));
	const std::string v2 = std::string(1, '\0') + U32Tag(0x00, 11);
	ASSERT_TRUE(first->SendBytes(Frame(0xF4, 0x3E, v2).data(), v2.size() + 6));
	EXPECT_TRUE(Pump([&] { return client->GetRemoteQueueRank() == 11; }));

	// 11 and 13 bytes are refused with the connection.
	for (size_t size : {size_t(11), size_t(13)}) {
		SCOPED_TRACE(size);
		m_log.Clear();
		RawSamConnection* peer = HelloPeer("bad" + std::to_string(size), static_cast<uint8_t>(0x70 + size), "bad");
		const std::string bad = Frame(0x04, 0x47, std::string(size, '\x01'));
		ASSERT_TRUE(peer->SendBytes(bad.data(), bad.size()));
		EXPECT_TRUE(Closes(*peer));
		theLogger.ProcessPendingEvents();
		EXPECT_TRUE(m_log.HasLine(wxT("Invalid size (OP_QUEUERANKING)"))) << m_log.GetText();
	}
	// The waiting peers' streams stay.
	ASSERT_TRUE(second->SendBytes(StartUpload().data(), StartUpload().size()));
	ASSERT_TRUE(ReadUntil(*second, 0x47, rank));
}

TEST_F(UploadSlotSession, CallbackFloodOpensFewStreamsAndKeepsBoundedRecords)
{
	rlimit files{};
	ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &files));
	files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
	::setrlimit(RLIMIT_NOFILE, &files);
	uint32_t now = 1000000;
	SetPeerCallbackClock([&now] { return now; });
	CKademlia::Start();
	ASSERT_TRUE(Pump([] { return CKademlia::IsRunning(); }));
	const CKadId128 own = CKademlia::GetPreferences()->GetKadID();
	const CKadId128 ones(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
	const std::string toUs = IdBytes(CKadId128::XorOf(own, ones));
	auto callback = [&](const std::string& id, const CMD4Digest& file, uint32_t target) {
		return Frame(0x04, 0x5B, id + FileIdBytes(file) + RawDestination(target));
	};

	// Refused at once: not our id, a file we do not have.
	RawSamConnection* probe = HelloPeer("probe", 0x20, "probe");
	CMD4Digest unknown;
	unknown.GetHash()[0] = 0xEE;
	for (const std::string& packet :
		{callback(IdBytes(own), m_fileHash, 0x51000001), callback(toUs, unknown, 0x51000002)}) {
		ASSERT_TRUE(probe->SendBytes(packet.data(), packet.size()));
	}
	ASSERT_TRUE(Pump([&] { return m_log.Contains(wxT("a file we neither share nor download")); })) << m_log.GetText();
	EXPECT_TRUE(m_log.Contains(wxT("not meant for us")));
	EXPECT_EQ(0u, NodeConnects());

	// 100 senders, 10 callbacks each, every one naming another target.
	const size_t clientsBefore = m_app->clientList->GetClientCount();
	std::vector<RawSamConnection*> senders;
	for (int i = 0; i < 100; ++i) {
		senders.push_back(HelloPeer("s" + std::to_string(i), static_cast<uint8_t>(0x80 + i), "s" + std::to_string(i)));
	}
	uint32_t target = 0x52000000;
	auto flood = [&] {
		m_log.Clear();
		for (RawSamConnection* sender : senders) {
			std::string packets;
			for (int j = 0; j < 10; ++j) {
				packets += callback(toUs, m_fileHash, ++target);
			}
			ASSERT_TRUE(sender->SendBytes(packets.data(), packets.size()));
		}
		ASSERT_TRUE(Pump([&] { return Count(m_log.GetText(), wxT("Remote Client: OP_CALLBACK from")) >= 1000; }))
			<< m_log.GetText();
		m_loop.Pump(200);
	};
	auto reasons = [&] {
		return std::to_string(Count(m_log.GetText(), wxT("refused: too many connections"))) + " over the limit, "
			+ std::to_string(Count(m_log.GetText(), wxT("refused: asked within a minute"))) + " too soon, "
			+ std::to_string(Count(m_log.GetText(), wxT("Calling back "))) + " called";
	};

	// The hundred new streams of the senders already use up the rate of new
	// connections: hardly any callback gets through.
	flood();
	const size_t first = NodeConnects();
	EXPECT_LE(first, size_t(CPreferenceStore::MaxConnectionsPerFiveSeconds) * 2) << reasons();

	// With room for connections, each sender is called back once a minute
	// whatever it sends: 100 streams for 1000 callbacks.
	ScopedSetting<uint16_t> rate(CPreferenceStore::MaxConnectionsPerFiveSeconds, 10000);
	ScopedSetting<uint16_t> total(CPreferenceStore::MaxConnections, 2000);
	now += CCallbackGate::INTERVAL;
	flood();
	const size_t opened = NodeConnects() - first;
	EXPECT_EQ(100u, opened) << reasons();
	EXPECT_EQ(900u, Count(m_log.GetText(), wxT("refused: asked within a minute"))) << reasons();
	EXPECT_LE(PeerCallbackGate().GetRecordCount(), 2 * (first + opened));
	EXPECT_LE(m_app->clientList->GetClientCount(), clientsBefore + 100 + first + opened);
	// Within the same minute nobody gets through again.
	flood();
	EXPECT_EQ(first + opened, NodeConnects()) << reasons();

	// A minute later the same sender may ask once more, and only once.
	const size_t beforeLater = NodeConnects();
	now += CCallbackGate::INTERVAL;
	m_log.Clear();
	const std::string again = callback(toUs, m_fileHash, 0x53000001) + callback(toUs, m_fileHash, 0x53000002);
	ASSERT_TRUE(probe->SendBytes(again.data(), again.size()));
	ASSERT_TRUE(Pump([&] { return Count(m_log.GetText(), wxT("Remote Client: OP_CALLBACK from")) >= 2; })) << m_log.GetText();
	m_loop.Pump(200);
	EXPECT_LE(NodeConnects(), beforeLater + 1);
	CKademlia::Stop();
}

TEST(CallbackGate, OneCallbackPerSenderAndTargetAMinuteWithBoundedRecords)
{
	CCallbackGate gate;
	const uint32_t t = 5000000;
	EXPECT_TRUE(gate.Admit(1, 100, t));
	EXPECT_FALSE(gate.Admit(1, 101, t + 1)) << "the same sender";
	EXPECT_FALSE(gate.Admit(2, 100, t + 1)) << "the same target";
	EXPECT_TRUE(gate.Admit(2, 101, t + 1));
	EXPECT_FALSE(gate.Admit(1, 102, t + CCallbackGate::INTERVAL - 1));
	EXPECT_TRUE(gate.Admit(1, 102, t + CCallbackGate::INTERVAL));
	// Across the wrap of the tick.
	EXPECT_TRUE(gate.Admit(3, 103, 0xFFFFFF00u));
	EXPECT_FALSE(gate.Admit(3, 104, 0x100u));

	// A flood of new senders fills the records, then waits for them to age.
	CCallbackGate flood;
	size_t admitted = 0;
	for (uint32_t i = 0; i < 100000; ++i) {
		admitted += flood.Admit(1000 + i, 900000 + i, t + i / 100) ? 1 : 0;
	}
	EXPECT_LE(flood.GetRecordCount(), CCallbackGate::MAX_RECORDS);
	EXPECT_LE(admitted, CCallbackGate::MAX_RECORDS);
	EXPECT_TRUE(flood.Admit(1, 2, t + 1000 + CCallbackGate::INTERVAL));
	EXPECT_EQ(2u, flood.GetRecordCount());
}

} // namespace
