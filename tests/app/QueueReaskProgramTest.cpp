// The upload queue of a whole headless node against the SAM bridge emulator,
// with the downloaders played from the test (raw SAM streams and a raw SAM
// datagram session, packets built from the byte layouts) and the node's
// peer and upload-queue clocks injected, so that the 280 s re-ask and the
// one-hour slot pass without waiting:
// - two downloaders take the node's two slots; a third is told rank 1,
//   re-asks by datagram and is told the same rank, keeps it when its stream
//   drops and comes back, and ahead of a later fourth;
// - past an hour in the first slot that slot ends by time; its holder is
//   told so and queued behind the waiting ones, and the third takes the
//   slot and is sent the blocks it asks for, byte for byte;
// - a slot holder that comes back on a new stream while the node still holds
//   the old one keeps its slot and is sent what it asks for on the new one;
// - a block asked for again is sent again in the ED2Kv2 form, which names
//   only blocks the peer still lacks, and not in the classic form, which
//   repeats the blocks in flight.
#include "app/App.h"
#include "base/I2PAddress.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "net/ListenSocket.h"
#include "peers/ClientUDPSocket.h"
#include "peers/NodeSessionFixture.h"
#include "peers/PeerClient.h"
#include "peers/PeerClock.h"
#include "peers/UploadQueue.h"
#include "support/FileContents.h"
#include "support/ProgramHelpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

constexpr size_t FILE_SIZE = 300000;
// The node's clocks start here; the first slot is handed out at this tick.
constexpr uint32_t START = 10000000;

std::string U16(uint16_t value)
{
	std::string out;
	PutU16(out, value);
	return out;
}

std::string U64(uint64_t value)
{
	std::string out;
	for (int i = 0; i < 8; ++i) {
		out += static_cast<char>((value >> (8 * i)) & 0xFF);
	}
	return out;
}

uint64_t GetU64(const std::string& in, size_t at)
{
	return GetU32(in, at) | (static_cast<uint64_t>(GetU32(in, at + 4)) << 32);
}

// OP_QUEUERANKING's payload: the rank, then ten zero bytes.
std::string Ranking(uint16_t rank)
{
	return U16(rank) + std::string(10, '\0');
}

// A downloader played from the test: its own stream session, a stream to
// the node, the hash and name it says hello with.
struct Downloader {
	std::string id;
	std::string hash;
	std::string name;
	// The hello's datagram destination tag (empty: none).
	std::string udpTag;
	std::unique_ptr<RawSamConnection> session;
	std::unique_ptr<RawSamConnection> stream;
};

class QueueReask : public NodeSessionFixture {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(LoadPairs(3u));
		ASSERT_NO_FATAL_FAILURE(StartBridge());
		const std::string shared = m_dir.File("shared");
		::mkdir(shared.c_str(), 0700);
		m_bytes = RandomBytes(FILE_SIZE, 21);
		WriteFileBytes(shared + "/queued.bin", m_bytes);
		WriteFileBytes(Config() + "/shareddir.dat", shared + "\n");
		// Two slots at full speed.
		WriteFileBytes(Config() + "/tolvo.conf",
			ReadFileBytes(Config() + "/tolvo.conf") + "MaxUpload=60000\nSlotAllocation=30000\n");
		// Every tick of the node's peer side and upload queue is the test's.
		SetPeerClock([this] { return m_now; });
		CUploadQueue::SetClock([this] { return m_now; });
		ASSERT_NO_FATAL_FAILURE(StartNode({LOGCAT_PACKET_PARSING_ERRORS, LOGCAT_CLIENT_UDP_SOCKET}));
		ASSERT_EQ(2, m_app->uploadQueue->GetMaxSlots());
		ASSERT_TRUE(Pump([&] { return m_app->sharedFiles->GetCount() == 1; }));
		std::vector<CKnownFile*> files;
		m_app->sharedFiles->CopyFileList(files);
		ASSERT_EQ(1u, files.size());
		m_fileHash = std::string(reinterpret_cast<const char*>(files.front()->GetFileHash().GetHash()), 16);
		ASSERT_TRUE(Pump([&] { return m_app->clientUDP && m_app->clientUDP->IsOk(); }));
		m_nodeDatagrams = Narrow(m_app->clientUDP->GetLocal().GetDestinationText());
		TakeNodeStream();
		// The core tick hands out the slots and feeds them, as in the program.
		ASSERT_TRUE(m_app->StartCoreTimer());
	}

	void TearDown() override
	{
		m_datagrams.reset();
		for (Downloader* downloader : {&m_first, &m_second, &m_third, &m_fourth}) {
			downloader->stream.reset();
			downloader->session.reset();
		}
		NodeSessionFixture::TearDown();
		SetPeerClock(nullptr);
		CUploadQueue::SetClock(nullptr);
		// The node's settings, now that its threads are gone.
		CPreferenceStore::MaxUpload = m_savedMaxUpload;
		CPreferenceStore::SlotAllocation = m_savedSlotAllocation;
	}

	// The downloader's session, on the destination key given (TRANSIENT:
	// a fresh one).
	void Join(Downloader& downloader, const std::string& id, uint8_t seed, const std::string& key)
	{
		downloader.id = id;
		downloader.hash = FamilyHash(seed);
		downloader.name = id;
		downloader.session = Connection();
		std::string reply;
		ASSERT_TRUE(downloader.session->Request(
			"SESSION CREATE STYLE=STREAM DESTINATION=" + key + " ID=" + id, reply, WAIT_MS));
		ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
	}

	// A new stream to the node with the hello exchanged. The options say:
	// Unicode, datagram version 4, no packed data, extended requests 2,
	// comments 1, multi-packets.
	void Connect(Downloader& downloader)
	{
		downloader.stream = ConnectStream(downloader.id);
		const std::string tags = StringTag(0x10, downloader.name) + U32Tag(0x11, 60) + U32Tag(0x15, 0x07040D00)
			+ U32Tag(0x14, 0x34003212) + StringTag(0x20, "Tolvo SVN ") + downloader.udpTag;
		const uint32_t count = downloader.udpTag.empty() ? 5 : 6;
		ASSERT_TRUE(Send(*downloader.stream, HelloFrame(HelloBody(downloader.hash, count, tags))));
		NodeFrame answer;
		ASSERT_TRUE(ReadUntil(*downloader.stream, 0x30, answer)) << downloader.name;
	}

	// The file request: name (with an empty part map and no complete
	// sources) and status; the node answers both.
	void AskForFile(Downloader& downloader)
	{
		ASSERT_TRUE(Send(*downloader.stream, Frame(0x02, 0x3B, m_fileHash + U64(0) + U16(0))));
		NodeFrame frame;
		ASSERT_TRUE(ReadUntil(*downloader.stream, 0x3C, frame)) << downloader.name;
		EXPECT_EQ(0u, frame.payload.find(m_fileHash + U16(10) + "queued.bin"));
		ASSERT_TRUE(Send(*downloader.stream, Frame(0x02, 0x33, m_fileHash)));
		ASSERT_TRUE(ReadUntil(*downloader.stream, 0x34, frame)) << downloader.name;
		EXPECT_EQ(m_fileHash + U64(0), frame.payload);
	}

	// OP_STARTUPLOADREQ; the node's answer, OP_QUEUERANKING (protocol 4) or
	// OP_ACCEPTUPLOADREQ (protocol 2).
	NodeFrame StartUpload(Downloader& downloader)
	{
		NodeFrame frame;
		EXPECT_TRUE(Send(*downloader.stream, Frame(0x02, 0x37, m_fileHash)));
		EXPECT_TRUE(ReadAnswer(downloader, frame)) << downloader.name;
		return frame;
	}

	// A downloader on a fresh destination: session, hello, file request and
	// OP_STARTUPLOADREQ; the node's answer to that.
	void Arrive(Downloader& downloader, const std::string& id, uint8_t seed, NodeFrame& answer)
	{
		ASSERT_NO_FATAL_FAILURE(Join(downloader, id, seed, "TRANSIENT"));
		ASSERT_NO_FATAL_FAILURE(Connect(downloader));
		ASSERT_NO_FATAL_FAILURE(AskForFile(downloader));
		answer = StartUpload(downloader);
	}

	// A classic block request for the one block [start, end).
	std::string ClassicRequest(uint64_t start, uint64_t end) const
	{
		return Frame(0x02, 0x2B, m_fileHash + U64(start) + U64(0) + U64(0) + U64(end) + U64(0) + U64(0));
	}

	// Whether the data packets next on the stream carry the file's bytes of
	// [start, end), in order and nothing else.
	bool ReceiveInOrder(RawSamConnection& stream, uint64_t start, uint64_t end)
	{
		std::string received;
		NodeFrame frame;
		while (received.size() < end - start) {
			if (!ReadUntil(stream, 0x04, 0x2A, frame, 8) || frame.payload.size() < 32
				|| GetU64(frame.payload, 16) != start + received.size()) {
				break;
			}
			received += frame.payload.substr(32);
		}
		return received == m_bytes.substr(start, end - start);
	}

	// The next OP_QUEUERANKING or OP_ACCEPTUPLOADREQ on the stream.
	bool ReadAnswer(Downloader& downloader, NodeFrame& frame)
	{
		for (int i = 0; i < 8; ++i) {
			if (!ReadFrame(*downloader.stream, frame)) {
				return false;
			}
			if ((frame.protocol == 0x04 && frame.opcode == 0x47) || (frame.protocol == 0x02 && frame.opcode == 0x38)) {
				return true;
			}
		}
		return false;
	}

	CPeerClient* Client(const Downloader& downloader) { return ListedPeer(downloader.hash); }

	// The node's clocks move on; its core tick runs a few times.
	void Advance(uint32_t ms)
	{
		m_now += ms;
		m_loop.PumpFor(400);
	}

	// The third downloader's datagram session.
	void OpenDatagrams()
	{
		m_datagrams = Connection();
		std::string reply;
		ASSERT_TRUE(m_datagrams->Request(
			"SESSION CREATE STYLE=DATAGRAM DESTINATION=" + m_pairs[2].priv + " ID=thirdudp", reply, WAIT_MS));
		ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
	}

	// OP_REASKFILEPING with an empty part map and no complete sources; the
	// node's answer.
	std::string Reask()
	{
		const std::string ping = std::string("\x04\x60", 2) + m_fileHash + U64(0) + U16(0);
		const std::string all = "DATAGRAM SEND DESTINATION=" + m_nodeDatagrams + " SIZE=" + std::to_string(ping.size())
			+ "\n" + ping;
		EXPECT_TRUE(m_datagrams->SendBytes(all.data(), all.size()));
		std::string line;
		if (!m_datagrams->ReadLine(line, WAIT_MS)) {
			return "no answer";
		}
		const std::string prefix = "DATAGRAM RECEIVED DESTINATION=" + m_nodeDatagrams + " SIZE=";
		EXPECT_EQ(0u, line.find(prefix)) << line;
		if (line.find(prefix) != 0) {
			return line;
		}
		std::string answer;
		EXPECT_TRUE(m_datagrams->ReadBytes(answer, std::stoul(line.substr(prefix.size())), WAIT_MS));
		return answer;
	}

	uint32_t m_now = START;
	std::string m_bytes;
	std::string m_fileHash;
	std::string m_nodeDatagrams;
	const uint16_t m_savedMaxUpload = CPreferenceStore::MaxUpload;
	const uint16_t m_savedSlotAllocation = CPreferenceStore::SlotAllocation;
	std::unique_ptr<RawSamConnection> m_datagrams;
	Downloader m_first;
	Downloader m_second;
	Downloader m_third;
	Downloader m_fourth;
};

TEST_F(QueueReask, TheThirdKeepsItsRankAcrossReasksAndReconnectsAndTakesTheSlotThatEndsByTime)
{
	// The first asks while nobody waits and both slots are free: its slot at
	// once, at START.
	NodeFrame answer;
	ASSERT_NO_FATAL_FAILURE(Arrive(m_first, "first", 0x61, answer));
	EXPECT_EQ(0x38, answer.opcode);
	EXPECT_EQ("", answer.payload);
	// The second, within the second of that slot, waits first; a second
	// later the tick gives it the other slot.
	ASSERT_NO_FATAL_FAILURE(Arrive(m_second, "second", 0x62, answer));
	EXPECT_EQ(0x47, answer.opcode);
	EXPECT_EQ(Ranking(1), answer.payload);
	Advance(1000);
	ASSERT_TRUE(ReadAnswer(m_second, answer));
	EXPECT_EQ(0x38, answer.opcode);
	ASSERT_EQ(2u, m_app->uploadQueue->GetUploadCount());

	// The third, with its datagram destination in its hello: rank 1.
	ASSERT_NO_FATAL_FAILURE(Join(m_third, "third", 0x63, m_pairs[1].priv));
	uint8_t raw[CI2PAddress::RAW_SIZE];
	ASSERT_EQ(CI2PAddress::RAW_SIZE, CI2PAddress(Wide(m_pairs[2].pub)).CopyRawDestination(raw));
	m_third.udpTag = AddressTag(0x19, std::string(reinterpret_cast<const char*>(raw), sizeof(raw)));
	ASSERT_NO_FATAL_FAILURE(Connect(m_third));
	ASSERT_NO_FATAL_FAILURE(AskForFile(m_third));
	answer = StartUpload(m_third);
	EXPECT_EQ(0x04, answer.protocol);
	EXPECT_EQ(0x47, answer.opcode);
	EXPECT_EQ(Ranking(1), answer.payload);
	CPeerClient* third = Client(m_third);
	ASSERT_NE(nullptr, third);
	EXPECT_EQ(US_ONUPLOADQUEUE, third->GetUploadState());

	// 280 s later it asks again by datagram: the complete file's zero part
	// count and its rank, and it counts as asking.
	ASSERT_NO_FATAL_FAILURE(OpenDatagrams());
	Advance(280000);
	EXPECT_EQ(std::string("\x04\x61", 2) + U64(0) + U16(1), Reask());
	EXPECT_EQ(m_now, third->GetLastUploadRequest());
	EXPECT_EQ(2u, m_app->uploadQueue->GetUploadCount()) << "no slot ended";

	// A fourth asks now: behind the third.
	ASSERT_NO_FATAL_FAILURE(Arrive(m_fourth, "fourth", 0x64, answer));
	EXPECT_EQ(Ranking(2), answer.payload);

	// Two minutes on, the third's stream drops; it comes back on a new one,
	// says hello and asks again: still first, also after the next sort and
	// its next datagram.
	Advance(120001);
	m_third.stream.reset();
	ASSERT_TRUE(Pump([&] { return Client(m_third) && !Client(m_third)->GetSocket(); }));
	EXPECT_TRUE(m_app->uploadQueue->IsWaiting(Client(m_third))) << "a waiting client stays when its stream drops";
	ASSERT_NO_FATAL_FAILURE(Connect(m_third));
	answer = StartUpload(m_third);
	EXPECT_EQ(Ranking(1), answer.payload);
	Advance(120001);
	EXPECT_EQ(std::string("\x04\x61", 2) + U64(0) + U16(1), Reask());
	third = Client(m_third);
	ASSERT_NE(nullptr, third);
	EXPECT_EQ(2u, m_app->uploadQueue->GetWaitingCount());
	EXPECT_EQ(2, m_app->uploadQueue->GetWaitingPosition(Client(m_fourth)));
	EXPECT_EQ(2u, m_app->uploadQueue->GetUploadCount());

	// An hour and a little after the first slot began it ends by time (the
	// second's, begun a second later, does not): its holder is told so and
	// queued behind the two waiting, with its wait begun anew.
	m_now = START + CUploadQueue::SLOT_TIME_LIMIT + 500;
	ASSERT_TRUE(ReadUntil(*m_first.stream, 0x02, 0x3A, answer, 8));
	EXPECT_EQ("", answer.payload);
	ASSERT_TRUE(ReadAnswer(m_first, answer));
	EXPECT_EQ(0x47, answer.opcode);
	EXPECT_EQ(Ranking(3), answer.payload);

	// The third takes the slot; the first stays behind the fourth.
	ASSERT_TRUE(ReadAnswer(m_third, answer));
	EXPECT_EQ(0x02, answer.protocol);
	EXPECT_EQ(0x38, answer.opcode);
	EXPECT_EQ("", answer.payload);
	EXPECT_TRUE(m_app->uploadQueue->IsDownloading(third));
	EXPECT_TRUE(m_app->uploadQueue->IsDownloading(Client(m_second)));
	EXPECT_FALSE(m_app->uploadQueue->IsDownloading(Client(m_first)));
	EXPECT_EQ(1, m_app->uploadQueue->GetWaitingPosition(Client(m_fourth)));
	EXPECT_EQ(2, m_app->uploadQueue->GetWaitingPosition(Client(m_first)));

	// It asks for the whole file in two blocks and gets every byte.
	const std::string request =
		m_fileHash + U64(0) + U64(184320) + U64(0) + U64(184320) + U64(FILE_SIZE) + U64(0);
	ASSERT_TRUE(Send(*m_third.stream, Frame(0x02, 0x2B, request)));
	std::string received(FILE_SIZE, '\0');
	std::vector<bool> covered(FILE_SIZE, false);
	size_t got = 0;
	while (got < FILE_SIZE) {
		ASSERT_TRUE(ReadUntil(*m_third.stream, 0x04, 0x2A, answer, 8)) << got << " bytes came";
		ASSERT_GE(answer.payload.size(), 32u);
		ASSERT_EQ(m_fileHash, answer.payload.substr(0, 16));
		const uint64_t start = GetU64(answer.payload, 16);
		const uint64_t end = GetU64(answer.payload, 24);
		ASSERT_LT(start, end);
		ASSERT_LE(end, FILE_SIZE);
		ASSERT_EQ(end - start, answer.payload.size() - 32);
		for (uint64_t at = start; at < end; ++at) {
			ASSERT_FALSE(covered[at]) << "byte " << at << " came twice";
			covered[at] = true;
		}
		received.replace(start, end - start, answer.payload.substr(32));
		got += end - start;
	}
	EXPECT_TRUE(received == m_bytes);
}

} // namespace

TEST_F(QueueReask, ASlotHolderBackOnANewStreamIsSentItsBlocksThere)
{
	NodeFrame answer;
	ASSERT_NO_FATAL_FAILURE(Arrive(m_first, "first", 0x61, answer));
	ASSERT_EQ(0x38, answer.opcode);
	CPeerClient* holder = Client(m_first);
	ASSERT_NE(nullptr, holder);
	ASSERT_TRUE(Send(*m_first.stream, ClassicRequest(0, 20000)));
	ASSERT_TRUE(ReceiveInOrder(*m_first.stream, 0, 20000));

	// A new stream from the same destination while the node still holds
	// the old one: the hello finds the known client, which keeps its slot.
	std::unique_ptr<RawSamConnection> old = std::move(m_first.stream);
	ASSERT_NO_FATAL_FAILURE(Connect(m_first));
	ASSERT_TRUE(Pump([&] { return Client(m_first) == holder && holder->GetSocket() && holder->IsConnected(); }));
	EXPECT_TRUE(m_app->uploadQueue->IsDownloading(holder));
	EXPECT_EQ(US_UPLOADING, holder->GetUploadState());

	// What it asks for on the new stream comes on it, also a block the old
	// stream carried (the peer asks again for what it did not get).
	ASSERT_TRUE(Send(*m_first.stream, ClassicRequest(0, 20000)));
	EXPECT_TRUE(ReceiveInOrder(*m_first.stream, 0, 20000));
}

TEST_F(QueueReask, ABlockAskedAgainIsSentAgainOnlyInTheED2Kv2Form)
{
	NodeFrame answer;
	ASSERT_NO_FATAL_FAILURE(Arrive(m_first, "first", 0x61, answer));
	ASSERT_EQ(0x38, answer.opcode);
	ASSERT_TRUE(Send(*m_first.stream, ClassicRequest(0, 20000)));
	ASSERT_TRUE(ReceiveInOrder(*m_first.stream, 0, 20000));

	// The classic form asked again for a block just sent: not sent twice, the
	// next block comes next.
	ASSERT_TRUE(Send(*m_first.stream, ClassicRequest(0, 20000)));
	ASSERT_TRUE(Send(*m_first.stream, ClassicRequest(20000, 40000)));
	EXPECT_TRUE(ReceiveInOrder(*m_first.stream, 20000, 40000));

	// The ED2Kv2 form asks again for the first block (its copy was found bad):
	// it comes again.
	CMemFile v2(64);
	v2.WriteUInt8(1);
	CTag(0, uint64_t(0), 64).WriteTo(v2, STRING_UTF8);
	CTag(0, uint64_t(19999), 64).WriteTo(v2, STRING_UTF8);
	const std::string payload = m_fileHash + std::string(reinterpret_cast<const char*>(v2.GetRawBuffer()), v2.GetLength());
	ASSERT_TRUE(Send(*m_first.stream, Frame(0xF4, 0x2B, payload)));
	EXPECT_TRUE(ReceiveInOrder(*m_first.stream, 0, 20000));
}
