// The packet stream socket: framing, limits and bad frames on an in-memory
// stream; the send rules (fragments, control behind a half-sent frame,
// would-block, counters); and two sockets over the SAM bridge emulator with
// the real throttler exchanging 10,000 packets plain, with the peer
// handshake and with the server handshake (the accepting end then plays the
// server through an independent model).
#include "base/Preferences.h"
#include "net/I2PSocketServer.h"
#include "net/UploadBandwidthThrottler.h"
#include "net/SamConnection.h"

#include "StreamTestSupport.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/SamEmulator.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace stream_test;

Bytes Payload(size_t size, uint32_t seed)
{
	Bytes payload(size);
	uint32_t state = seed * 2654435761u + 1;
	for (size_t i = 0; i < size; ++i) {
		state = state * 1103515245u + 12345u;
		payload[i] = uint8_t(state >> 16);
	}
	return payload;
}

CProtocolPacket* MakePacket(uint8_t opcode, const Bytes& payload, uint8_t protocol = OP_EDONKEYPROT,
	bool fromPartFile = false)
{
	CProtocolPacket* packet = new CProtocolPacket(opcode, uint32_t(payload.size()), protocol, fromPartFile);
	if (!payload.empty()) {
		packet->CopyToPayload(0, payload.data(), uint32_t(payload.size()));
	}
	return packet;
}

Bytes PacketBytes(const CProtocolPacket& packet)
{
	const uint8_t* payload = packet.GetPayload();
	return payload == nullptr ? Bytes() : Bytes(payload, payload + packet.GetPacketSize());
}

class EMSocket : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_savedSupported = CPreferenceStore::IsClientCryptLayerSupported;
		CPreferenceStore::IsClientCryptLayerSupported = false;
	}
	void TearDown() override { CPreferenceStore::IsClientCryptLayerSupported = m_savedSupported; }

	// Both sockets plain and connected.
	void Connect(SocketPair& pair)
	{
		pair.a.OnSend(0);
		pair.b.OnSend(0);
	}

private:
	bool m_savedSupported = false;
};

// ---- receiving ------------------------------------------------------------------

// A length field of 1 is an opcode without payload: the packet comes in the
// same call that completed the header.
TEST_F(EMSocket, FrameOfLengthOneIsAnEmptyPacket)
{
	SocketPair pair;
	pair.toB.Push(Frame(OP_EDONKEYPROT, 0x55, Bytes()));
	pair.b.OnReceive(0);
	ASSERT_EQ(1u, pair.b.received.size());
	EXPECT_EQ(0x55, pair.b.received[0]->GetOpCode());
	EXPECT_EQ(0u, pair.b.received[0]->GetPacketSize());
	EXPECT_EQ(CEMSocket::EMS_CONNECTED, pair.b.GetConnectionState());
}

// Reads of two bytes: the header takes three calls, and the call that
// completes it goes on with the payload.
TEST_F(EMSocket, HeaderInPiecesIsAssembled)
{
	SocketPair pair;
	pair.b.readCap = 2;
	pair.toB.Push(Frame(OP_PEXILPROT, 0x66, Payload(5, 1)));
	for (int call = 0; call < 2; ++call) {
		pair.b.OnReceive(0);
		EXPECT_TRUE(pair.b.received.empty());
		EXPECT_EQ(11u - 2u * (call + 1), pair.toB.pending.size());
	}
	pair.b.OnReceive(0);
	EXPECT_TRUE(pair.toB.pending.empty());
	ASSERT_EQ(1u, pair.b.received.size());
	EXPECT_EQ(OP_PEXILPROT, pair.b.received[0]->GetProtocol());
	EXPECT_EQ(Payload(5, 1), PacketBytes(*pair.b.received[0]));
}

// In a busy stream each packet takes one read: the payload comes with the
// next frame's header behind it. One packet per call (the next waits for
// the stream's next report), except an empty frame that was read ahead
// whole, which no new data would announce.
TEST_F(EMSocket, EachPacketTakesOneReadWithTheNextHeader)
{
	SocketPair pair;
	const std::vector<Bytes> frames = {Frame(OP_EDONKEYPROT, 0x01, Payload(100, 1)),
		Frame(OP_PEXILPROT, 0x02, Payload(10240, 2)), Frame(OP_EDONKEYPROT, 0x03, Payload(3000, 3)),
		Frame(OP_EDONKEYPROT, 0x04, Bytes()), Frame(OP_EDONKEYPROT, 0x05, Payload(7, 5))};
	for (const Bytes& frame : frames) {
		pair.toB.Push(frame);
	}
	// The first frame's header alone, then its payload and the next header.
	pair.b.OnReceive(0);
	ASSERT_EQ(1u, pair.b.received.size());
	EXPECT_EQ(2u, pair.b.reads);
	size_t left = pair.toB.log.size() - frames[0].size() - 6;
	EXPECT_EQ(left, pair.toB.pending.size());
	pair.b.OnReceive(0);
	ASSERT_EQ(2u, pair.b.received.size());
	EXPECT_EQ(3u, pair.b.reads);
	left -= frames[1].size();
	EXPECT_EQ(left, pair.toB.pending.size());
	// The third brings the empty fourth frame whole: both come.
	pair.b.OnReceive(0);
	ASSERT_EQ(4u, pair.b.received.size());
	EXPECT_EQ(4u, pair.b.reads);
	EXPECT_EQ(0u, pair.b.received[3]->GetPacketSize());
	EXPECT_EQ(frames[4].size(), pair.toB.pending.size());
	pair.b.OnReceive(0);
	ASSERT_EQ(5u, pair.b.received.size());
	EXPECT_TRUE(pair.toB.pending.empty());
	for (size_t i = 0; i < frames.size(); ++i) {
		EXPECT_EQ(uint8_t(i + 1), pair.b.received[i]->GetOpCode());
		EXPECT_EQ(Bytes(frames[i].begin() + 6, frames[i].end()), PacketBytes(*pair.b.received[i]));
	}
	EXPECT_TRUE(pair.b.errors.empty());
}

// A header read ahead whole is looked at once: a refused length is reported
// right away; one that announces a payload waits for it.
TEST_F(EMSocket, HeaderReadAheadIsCheckedAtOnce)
{
	SocketPair pair;
	Bytes refused{OP_EDONKEYPROT};
	PutUInt32(refused, 0);
	refused.push_back(0x01);
	pair.toB.Push(Frame(OP_EDONKEYPROT, 0x61, Payload(20, 1)));
	pair.toB.Push(refused);
	pair.b.OnReceive(0);
	ASSERT_EQ(1u, pair.b.received.size());
	EXPECT_EQ(std::vector<int>{CEMSocket::PACKET_ERROR_BAD_LENGTH}, pair.b.errors);
	// The bytes behind start a frame of their own.
	pair.toB.Push(Frame(OP_EDONKEYPROT, 0x62, Payload(30, 2)));
	pair.b.ReadAll();
	ASSERT_EQ(2u, pair.b.received.size());
	EXPECT_EQ(Payload(30, 2), PacketBytes(*pair.b.received[1]));
}

// A handler that closes the stream ends the reading: an empty frame read
// ahead behind its packet is not handed out.
class ClosingSocket : public PipeSocket {
public:
	using PipeSocket::PipeSocket;
	bool PacketReceived(CProtocolPacket* packet) override
	{
		PipeSocket::PacketReceived(packet);
		if (packet->GetOpCode() == 0x66) {
			OnClose(0);
		}
		return true;
	}
};

TEST_F(EMSocket, ReadingStopsWhenAHandlerClosesTheStream)
{
	Wire in;
	Wire out;
	ClosingSocket socket(in, out);
	in.Push(Frame(OP_EDONKEYPROT, 0x66, Payload(20, 2)));
	in.Push(Frame(OP_EDONKEYPROT, 0x67, Bytes()));
	in.Push(Frame(OP_EDONKEYPROT, 0x68, Payload(20, 3)));
	socket.OnReceive(0);
	ASSERT_EQ(1u, socket.received.size());
	EXPECT_EQ(0x66, socket.received[0]->GetOpCode());
	EXPECT_EQ(CEMSocket::EMS_DISCONNECTED, socket.GetConnectionState());
	socket.OnReceive(0);
	EXPECT_EQ(1u, socket.received.size());
	EXPECT_TRUE(socket.errors.empty());
}

// With a limit of 100 bytes a 1000-byte payload is read 100 bytes at a time,
// each step waiting for the limit to be raised; lifting the limit goes on at
// once.
TEST_F(EMSocket, DownloadLimitReadsInSteps)
{
	SocketPair pair;
	pair.toB.Push(Frame(OP_EDONKEYPROT, 0x01, Payload(1000, 2)));
	pair.b.SetDownloadLimit(100);
	pair.b.OnReceive(0);
	EXPECT_EQ(1006u - 100u, pair.toB.pending.size());
	pair.b.OnReceive(0);
	EXPECT_EQ(1006u - 100u, pair.toB.pending.size());
	for (int step = 2; step <= 5; ++step) {
		pair.b.SetDownloadLimit(100);
		EXPECT_EQ(1006u - 100u * step, pair.toB.pending.size());
	}
	EXPECT_TRUE(pair.b.received.empty());
	pair.b.DisableDownloadLimit();
	ASSERT_EQ(1u, pair.b.received.size());
	EXPECT_EQ(Payload(1000, 2), PacketBytes(*pair.b.received[0]));
	EXPECT_TRUE(pair.toB.pending.empty());
}

// A handler that lifts the limit (a source leaving its transfer) finishes
// before the packet held back by the limit is read; that packet follows in
// the same notification.
class LiftingSocket : public PipeSocket {
public:
	using PipeSocket::PipeSocket;
	size_t receivedDuringLift = 0;
	bool PacketReceived(CProtocolPacket* packet) override
	{
		PipeSocket::PacketReceived(packet);
		if (received.size() == 1) {
			DisableDownloadLimit();
			receivedDuringLift = received.size();
		}
		return true;
	}
};

TEST_F(EMSocket, LimitLiftedByAPacketHandlerReadsOnAfterIt)
{
	Wire in;
	Wire out;
	LiftingSocket socket(in, out);
	in.Push(Frame(OP_EDONKEYPROT, 0x3A, Bytes()));
	in.Push(Frame(OP_PEXILPROT, 0x47, Payload(12, 3)));
	// The first frame and one byte of the second.
	socket.SetDownloadLimit(7);
	socket.OnReceive(0);
	EXPECT_EQ(1u, socket.receivedDuringLift);
	ASSERT_EQ(2u, socket.received.size());
	EXPECT_EQ(0x47, socket.received[1]->GetOpCode());
	EXPECT_EQ(Payload(12, 3), PacketBytes(*socket.received[1]));
	EXPECT_TRUE(in.pending.empty());
}

struct BadFrame {
	const char* name;
	uint8_t protocol;
	uint32_t lengthField;
	int error;	// 0: the packet is taken
};

class EMSocketBadFrames : public EMSocket, public ::testing::WithParamInterface<BadFrame> {};

// Bad lengths are refused from the header; an unknown protocol byte once the
// packet is complete. The error comes outside the send lock, and a good frame
// behind a refused length is read as a frame of its own.
TEST_P(EMSocketBadFrames, AreErrors)
{
	const BadFrame& bad = GetParam();
	SocketPair pair;
	pair.b.probeLocks = true;
	Bytes frame{bad.protocol};
	PutUInt32(frame, bad.lengthField);
	frame.push_back(0x07);
	const size_t payload = bad.lengthField == 0 || bad.error == 2 ? 0 : bad.lengthField - 1;
	frame.resize(frame.size() + payload, 0x61);
	pair.toB.Push(frame);
	pair.b.ReadAll();
	if (bad.error == 0) {
		ASSERT_EQ(1u, pair.b.received.size());
		EXPECT_EQ(payload, pair.b.received[0]->GetPacketSize());
		EXPECT_TRUE(pair.b.errors.empty());
	} else {
		EXPECT_TRUE(pair.b.received.empty());
		EXPECT_EQ(std::vector<int>{bad.error}, pair.b.errors);
		EXPECT_FALSE(pair.b.lockHeldInOnError);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, EMSocketBadFrames,
	::testing::Values(BadFrame{"LengthZero", OP_EDONKEYPROT, 0, 2}, BadFrame{"LengthOne", OP_EDONKEYPROT, 1, 0},
		BadFrame{"LargestPayload", OP_PACKEDPROT, 2000001, 0}, BadFrame{"PayloadTooLarge", OP_EDONKEYPROT, 2000002, 2},
		BadFrame{"LengthHuge", OP_EDONKEYPROT, 0xFFFFFFFF, 2}, BadFrame{"HeaderProtocol", OP_EDONKEYHEADER, 9, 1},
		BadFrame{"KademliaProtocol", OP_KADEMLIAHEADER, 9, 1}, BadFrame{"UnknownProtocol", 0xE3, 1, 1},
		BadFrame{"ExtendedProtocol", OP_ED2KV2PROT, 3, 0}, BadFrame{"PackedExtended", OP_ED2KV2PACKEDPROT, 3, 0}),
	[](const ::testing::TestParamInfo<BadFrame>& info) { return std::string(info.param.name); });

// Packed payloads arrive as they are; corrupt data and data that would
// inflate beyond the receiver's limit do not unpack and leave the packet
// alone.
TEST_F(EMSocket, PackedPayloadsThatDoNotUnpackAreLeftAlone)
{
	const Bytes zeros(400000, 0);
	uLongf packedLength = compressBound(uLong(zeros.size()));
	Bytes bomb(packedLength);
	ASSERT_EQ(Z_OK, compress2(bomb.data(), &packedLength, zeros.data(), uLong(zeros.size()), 9));
	bomb.resize(packedLength);
	const Bytes corrupt = Payload(200, 5);

	for (const Bytes& payload : {bomb, corrupt}) {
		SocketPair pair;
		pair.toB.Push(Frame(OP_PACKEDPROT, 0x40, payload));
		pair.b.ReadAll();
		ASSERT_EQ(1u, pair.b.received.size());
		CProtocolPacket& packet = *pair.b.received[0];
		EXPECT_FALSE(packet.Unpack(50000));
		EXPECT_EQ(OP_PACKEDPROT, packet.GetProtocol());
		EXPECT_EQ(payload, PacketBytes(packet));
	}
}

// ---- sending --------------------------------------------------------------------

// A packet the caller keeps is copied: sending leaves it whole.
TEST_F(EMSocket, PacketTheCallerKeepsIsCopied)
{
	SocketPair pair;
	Connect(pair);
	std::unique_ptr<CProtocolPacket> kept(MakePacket(0x21, Payload(50, 3)));
	pair.a.SendPacket(kept.get(), false);
	pair.a.SendPacket(kept.get(), false, false, 50);
	pair.Exchange();
	ASSERT_EQ(2u, pair.b.received.size());
	EXPECT_EQ(Payload(50, 3), PacketBytes(*kept));
	EXPECT_EQ(Payload(50, 3), PacketBytes(*pair.b.received[1]));
}

// A limit below the fragment size counts as one fragment.
TEST_F(EMSocket, BudgetIsRoundedUpToAFragment)
{
	SocketPair pair;
	Connect(pair);
	pair.a.SendPacket(MakePacket(0x01, Payload(5000, 1)), true, false, 5000);
	const SendResult result = pair.a.Send(1000, 1300, false);
	EXPECT_TRUE(result.success);
	EXPECT_EQ(1300u, result.sentBytesStandard);
	EXPECT_EQ(0u, result.sentBytesControl);
	EXPECT_EQ(1300u, pair.toB.log.size());
}

// A control packet queued while a file-data frame is half written follows
// right after that frame. Control-only calls do not go on with the file
// frame (the socket wrote a moment ago) and write nothing else in between.
TEST_F(EMSocket, ControlFollowsTheHalfSentFrame)
{
	SocketPair pair;
	Connect(pair);
	const Bytes first = Payload(3000, 1);
	const Bytes control = Payload(10, 2);
	const Bytes second = Payload(2000, 3);
	pair.a.SendPacket(MakePacket(0x31, first), true, false, 3000);
	EXPECT_EQ(1300u, pair.a.Send(1300, 1300, false).sentBytesStandard);
	pair.a.SendPacket(MakePacket(0x32, control));
	pair.a.SendPacket(MakePacket(0x33, second), true, false, 2000);

	const SendResult onlyControl = pair.a.Send(100000, 1300, true);
	EXPECT_EQ(0u, onlyControl.sentBytesControl + onlyControl.sentBytesStandard);

	const SendResult all = pair.a.Send(100000, 1300, false);
	EXPECT_EQ(16u, all.sentBytesControl);
	EXPECT_EQ(3006u - 1300u + 2006u, all.sentBytesStandard);
	Bytes expected = Frame(OP_EDONKEYPROT, 0x31, first);
	for (const Bytes& frame : {Frame(OP_EDONKEYPROT, 0x32, control), Frame(OP_EDONKEYPROT, 0x33, second)}) {
		expected.insert(expected.end(), frame.begin(), frame.end());
	}
	EXPECT_EQ(expected, pair.toB.log);
	EXPECT_EQ(5000u, pair.a.TakeSentPayloadBytes());
	EXPECT_EQ(0u, pair.a.TakeSentPayloadBytes());
}

// Would-block makes the socket busy until the stream has room again (it
// looks for room on each call); a write error fails the call. Written file
// bytes are counted by origin.
TEST_F(EMSocket, WouldBlockAndWriteErrors)
{
	SocketPair pair;
	Connect(pair);
	pair.a.SendPacket(MakePacket(0x01, Payload(100, 1), OP_EDONKEYPROT, true), true, false, 100);
	pair.a.SendPacket(MakePacket(0x02, Payload(200, 2)), true, false, 200);
	pair.a.writeRoom = 10;
	SendResult result = pair.a.Send(100000, 1300, false);
	EXPECT_TRUE(result.success);
	EXPECT_EQ(10u, result.sentBytesStandard);
	const size_t writes = pair.a.writes;
	result = pair.a.Send(100000, 1300, false);
	EXPECT_TRUE(result.success);
	EXPECT_EQ(0u, result.sentBytesStandard);
	EXPECT_EQ(writes, pair.a.writes);
	pair.a.writeRoom = SIZE_MAX;
	result = pair.a.Send(100000, 1300, false);
	EXPECT_EQ(106u - 10u + 206u, result.sentBytesStandard);
	uint64_t complete = 0;
	uint64_t part = 0;
	pair.a.TakeSentFileBytes(complete, part);
	EXPECT_EQ(106u, part);
	EXPECT_EQ(206u, complete);
	pair.b.ReadAll();
	ASSERT_EQ(2u, pair.b.received.size());

	pair.a.SendPacket(MakePacket(0x03, Payload(10, 3)));
	pair.a.writeError = wxSOCKET_IOERR;
	result = pair.a.Send(100000, 1300, false);
	EXPECT_FALSE(result.success);
	EXPECT_EQ(0u, result.sentBytesControl);
}

// A closed socket sends and reads nothing; packets handed to it are freed.
TEST_F(EMSocket, ClosedSocketDropsEverything)
{
	SocketPair pair;
	Connect(pair);
	pair.a.SendPacket(MakePacket(0x01, Payload(10, 1)));
	pair.a.SendPacket(MakePacket(0x02, Payload(10, 1)), true, false, 10);
	pair.a.OnClose(0);
	EXPECT_EQ(CEMSocket::EMS_DISCONNECTED, pair.a.GetConnectionState());
	pair.a.SendPacket(MakePacket(0x03, Payload(10, 1)));
	EXPECT_FALSE(pair.a.Send(100000, 1300, false).success);
	EXPECT_EQ(0u, pair.a.GetBytesWanted());
	EXPECT_TRUE(pair.toB.log.empty());

	pair.toA.Push(Frame(OP_EDONKEYPROT, 0x01, Payload(4, 1)));
	pair.a.OnReceive(0);
	EXPECT_TRUE(pair.a.received.empty());
}

// ---- over the bridge ------------------------------------------------------------

using tolvo_test::SamBridgeEmulator;

enum class LinkKind { Plain, Peer, Server };

constexpr wxSocketEventFlags kAllEvents =
	wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG;
constexpr uint32_t kPacketsEachWay = 5000;
constexpr size_t kByteReads = 2048;

struct Expected {
	uint8_t opcode;
	Bytes payload;
};

// A packet socket on the bridge that reads its first bytes one at a time,
// keeps what went over the wire and checks every packet against what the
// other end sent, per queue (control and file data keep their own order).
class BridgeSocket : public CEMSocket {
public:
	std::deque<Expected> expectControl;
	std::deque<Expected> expectStandard;
	size_t receivedCount = 0;
	size_t mismatches = 0;
	std::vector<int> errors;
	bool closed = false;

	Bytes WireOut()
	{
		std::lock_guard<std::mutex> lock(m_sendLock);
		return m_wireOut;
	}
	Bytes WireIn()
	{
		std::lock_guard<std::mutex> lock(m_sendLock);
		return m_wireIn;
	}
	// The toolkit socket's own descriptor of the stream (-1 once closed).
	int ToolkitDescriptor() const { return m_bridge != nullptr ? int(m_bridge->GetSocket()) : -1; }

	// Read notifications taken, and reads from the stream.
	size_t receiveCalls = 0;
	size_t streamReads = 0;

	void OnReceive(int errorCode) override
	{
		++receiveCalls;
		CEMSocket::OnReceive(errorCode);
	}
	bool PacketReceived(CProtocolPacket* packet) override
	{
		std::deque<Expected>& queue = packet->GetOpCode() < 0x80 ? expectControl : expectStandard;
		if (queue.empty() || queue.front().opcode != packet->GetOpCode() || queue.front().payload != PacketBytes(*packet)) {
			++mismatches;
		}
		if (!queue.empty()) {
			queue.pop_front();
		}
		++receivedCount;
		return true;
	}
	void OnError(int errorCode) override { errors.push_back(errorCode); }
	void OnClose(int errorCode) override
	{
		closed = true;
		CEMSocket::OnClose(errorCode);
	}

protected:
	int ReadFromStream(void* buffer, uint32_t length) override
	{
		if (m_wireIn.size() < kByteReads) {
			length = 1;
		}
		++streamReads;
		const int read = RawRead(buffer, length);
		if (read > 0) {
			const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
			m_wireIn.insert(m_wireIn.end(), bytes, bytes + read);
		}
		return read;
	}
	int WriteToStream(const void* buffer, uint32_t length) override
	{
		const int written = RawWrite(buffer, length);
		if (written > 0) {
			const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
			m_wireOut.insert(m_wireOut.end(), bytes, bytes + written);
		}
		return written;
	}

	int RawRead(void* buffer, uint32_t length) { return CEMSocket::ReadFromStream(buffer, length); }
	int RawWrite(const void* buffer, uint32_t length) { return CEMSocket::WriteToStream(buffer, length); }

	Bytes m_wireOut;
	Bytes m_wireIn;
};

// The accepting end of a server link: the model plays the server's side of
// the Diffie-Hellman handshake on the raw stream and encrypts and decrypts
// for a plain packet socket above it.
class ModelServerSocket : public BridgeSocket {
public:
	bool handshakeDone = false;
	bool handshakeFailed = false;

	void OnSend(int errorCode) override
	{
		{
			std::lock_guard<std::mutex> lock(m_sendLock);
			Flush();
		}
		BridgeSocket::OnSend(errorCode);
	}

	// The model drains the raw stream, so no new input notification comes
	// for what it holds decrypted: read on while it holds some.
	void OnReceive(int errorCode) override
	{
		uint64_t served;
		do {
			served = m_served;
			BridgeSocket::OnReceive(errorCode);
		} while (!m_plain.empty() && m_served > served);
	}

protected:
	int ReadFromStream(void* buffer, uint32_t length) override
	{
		// Always from the raw stream first: its notifications come again only
		// once it was read.
		uint8_t raw[4096];
		const int read = RawRead(raw, sizeof(raw));
		if (read > 0) {
			Feed(raw, size_t(read));
		}
		if (m_plain.empty()) {
			return read > 0 ? 0 : read;
		}
		const size_t count = std::min<size_t>(length, m_plain.size());
		std::copy(m_plain.begin(), m_plain.begin() + long(count), static_cast<uint8_t*>(buffer));
		m_plain.erase(m_plain.begin(), m_plain.begin() + long(count));
		m_served += count;
		return int(count);
	}

	int WriteToStream(const void* buffer, uint32_t length) override
	{
		m_fakeBlock = false;
		if (!handshakeDone || !Flush()) {
			m_fakeBlock = true;
			return -1;
		}
		const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
		m_out.insert(m_out.end(), bytes, bytes + length);
		m_toInitiator->Crypt(m_out.data() + m_out.size() - length, length);
		Flush();
		return int(length);
	}

	wxSocketError GetStreamError() const override
	{
		return m_fakeBlock ? wxSOCKET_WOULDBLOCK : BridgeSocket::GetStreamError();
	}

private:
	// Writes what waits for the raw stream; true when nothing is left.
	bool Flush()
	{
		while (!m_out.empty()) {
			const int written = RawWrite(m_out.data(), uint32_t(m_out.size()));
			if (written <= 0) {
				return false;
			}
			m_out.erase(m_out.begin(), m_out.begin() + written);
		}
		return true;
	}

	void Feed(const uint8_t* bytes, size_t length)
	{
		m_raw.insert(m_raw.end(), bytes, bytes + length);
		if (m_stage == 0 && m_raw.size() >= 98 && m_raw.size() >= 98u + m_raw[97]) {
			// The client's hello: marker, A, padding.
			const CryptoPP::Integer prime = Oakley1Prime();
			const CryptoPP::Integer clientValue(&m_raw[1], 96);
			handshakeFailed |= m_raw[0] == 2 || m_raw[0] == 3 || m_raw[0] == 4 || m_raw[97] >= 16
				|| clientValue <= CryptoPP::Integer::One() || clientValue >= prime - CryptoPP::Integer::One();
			CryptoPP::AutoSeededRandomPool random;
			const CryptoPP::Integer exponent(random, 160);
			const ModelKeys keys = ServerKeys(a_exp_b_mod_c(clientValue, exponent, prime));
			m_toReceiver.reset(new ModelRc4(keys.toReceiver));
			m_toInitiator.reset(new ModelRc4(keys.toInitiator));
			Bytes answer(96);
			a_exp_b_mod_c(CryptoPP::Integer(2), exponent, prime).Encode(answer.data(), 96);
			Bytes secret;
			PutUInt32(secret, kMagic);
			secret.insert(secret.end(), {0, 0, 7});
			secret.resize(secret.size() + 7, 0x44);
			secret = m_toInitiator->Crypt(secret);
			answer.insert(answer.end(), secret.begin(), secret.end());
			m_out.insert(m_out.end(), answer.begin(), answer.end());
			Flush();
			m_raw.erase(m_raw.begin(), m_raw.begin() + 98 + m_raw[97]);
			m_stage = 1;
		}
		if (m_stage == 1 && m_raw.size() >= 6) {
			// The client's reply: magic, method, padding; then packets.
			Bytes head(m_raw.begin(), m_raw.begin() + 6);
			ModelRc4 probe = *m_toReceiver;
			probe.Crypt(head.data(), head.size());
			if (m_raw.size() >= 6u + head[5]) {
				m_toReceiver->Crypt(m_raw.data(), 6u + head[5]);
				handshakeFailed |= GetUInt32(head.data()) != kMagic || head[4] != 0 || head[5] >= 16;
				m_raw.erase(m_raw.begin(), m_raw.begin() + 6 + head[5]);
				m_stage = 2;
				handshakeDone = true;
			}
		}
		if (m_stage == 2 && !m_raw.empty()) {
			m_toReceiver->Crypt(m_raw.data(), m_raw.size());
			m_plain.insert(m_plain.end(), m_raw.begin(), m_raw.end());
			m_raw.clear();
		}
	}

	int m_stage = 0;
	Bytes m_raw;
	std::deque<uint8_t> m_plain;
	uint64_t m_served = 0;
	Bytes m_out;
	bool m_fakeBlock = false;
	std::unique_ptr<ModelRc4> m_toReceiver;
	std::unique_ptr<ModelRc4> m_toInitiator;
};

// Hands the socket events of the test's sockets to their handlers.
class SocketEvents : public wxEvtHandler {
public:
	SocketEvents() { Bind(wxEVT_I2P_SOCKET, &SocketEvents::OnEvent, this); }

private:
	void OnEvent(CI2PSocketEvent& event)
	{
		CEMSocket* socket = dynamic_cast<CEMSocket*>(event.GetSocket());
		if (socket == nullptr) {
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
				socket->OnClose(0);
				break;
			default:
				break;
		}
	}
};

class EMSocketOverBridge : public ::testing::TestWithParam<LinkKind> {
protected:
	void SetUp() override
	{
		m_savedSupported = CPreferenceStore::IsClientCryptLayerSupported;
		m_savedHash = CPreferenceStore::UserHash;
		m_savedMaxUpload = CPreferenceStore::MaxUpload;
		CPreferenceStore::IsClientCryptLayerSupported = GetParam() != LinkKind::Plain;
		uint8_t hash[16];
		for (uint8_t i = 0; i < 16; ++i) {
			hash[i] = uint8_t(0xA0 + i);
		}
		CPreferenceStore::UserHash = CMD4Digest(hash);
		// Read by the throttler's thread once it starts.
		CPreferenceStore::MaxUpload = 32768;
		ASSERT_TRUE(m_bridge.Start());
		CSamConnection::SetBridgeAddress(wxT("127.0.0.1"), m_bridge.Port());
		CSamConnection::SetSessionOptionText(wxEmptyString);
		m_keys = tolvo_test::LoadDestinations();
		ASSERT_FALSE(m_keys.empty());
	}

	void TearDown() override
	{
		// The sockets go while the throttler still runs, as they do in the
		// program: each leaves the throttler before it is deleted.
		for (wxI2PSocketBase* socket : m_sockets) {
			socket->Destroy();
		}
		m_loop.Pump(0);
		m_loop.Pump(0);
		m_throttler.reset();
		CSamConnection::SetBridgeAddress(wxT("127.0.0.1"), 7656);
		CPreferenceStore::IsClientCryptLayerSupported = m_savedSupported;
		CPreferenceStore::UserHash = m_savedHash;
		CPreferenceStore::MaxUpload = m_savedMaxUpload;
	}

	template <typename T>
	T* Own(T* socket)
	{
		m_sockets.push_back(socket);
		socket->SetEventHandler(m_events, int(m_sockets.size()));
		socket->SetNotify(kAllEvents);
		socket->Notify(true);
		return socket;
	}

	// Queues the packets of one direction on from and what to expect on to.
	static void QueuePackets(BridgeSocket& from, BridgeSocket& to, uint32_t seed)
	{
		std::mt19937 random(seed);
		for (uint32_t i = 0; i < kPacketsEachWay; ++i) {
			const uint32_t pick = random() % 100;
			const size_t size = pick < 60 ? random() % 65 : pick < 95 ? 65 + random() % 1936 : 2001 + random() % 18000;
			const bool control = random() % 2 == 0;
			const uint8_t opcode = uint8_t(control ? random() % 0x80 : 0x80 + random() % 0x80);
			Bytes payload = Payload(size, seed * 100000 + i);
			(control ? to.expectControl : to.expectStandard).push_back(Expected{opcode, payload});
			from.SendPacket(MakePacket(opcode, payload, OP_EDONKEYPROT, !control && random() % 2 == 0), true, control,
				uint32_t(size));
		}
	}

	tolvo_test::EventLoopFixture m_loop;
	SamBridgeEmulator m_bridge;
	SocketEvents m_events;
	std::vector<wxI2PSocketBase*> m_sockets;
	std::vector<tolvo_test::DestinationPair> m_keys;
	std::unique_ptr<UploadBandwidthThrottler> m_throttler;

private:
	bool m_savedSupported = false;
	CMD4Digest m_savedHash;
	uint16_t m_savedMaxUpload = 0;
};

TEST_P(EMSocketOverBridge, ExchangesTenThousandPackets)
{
	const LinkKind kind = GetParam();
	wxI2PSocketServer* server = Own(new wxI2PSocketServer(wxString::FromAscii(m_keys[0].priv.c_str())));
	server->SetNotify(wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return server->IsConnected(); }));
	m_throttler.reset(new UploadBandwidthThrottler());

	BridgeSocket* client = Own(new BridgeSocket);
	client->SetThrottler(m_throttler.get());
	if (kind == LinkKind::Peer) {
		client->ConfigureObfuscation(&CPreferenceStore::UserHash, true, false);
	} else if (kind == LinkKind::Server) {
		client->ConfigureObfuscation(nullptr, true, true);
	}
	client->Connect(server->GetLocal());
	ASSERT_TRUE(m_loop.PumpUntil([&] { return server->HasArrivedPeer(); }));

	BridgeSocket* accepted = kind == LinkKind::Server ? new ModelServerSocket : new BridgeSocket;
	Own(accepted);
	accepted->SetThrottler(m_throttler.get());
	if (kind == LinkKind::Server) {
		accepted->ConfigureObfuscation(nullptr, false, false);
	}
	ASSERT_TRUE(server->AcceptWith(*accepted));
	accepted->OnSend(0);
	m_throttler->InsertFileSocket(0, client);
	m_throttler->InsertFileSocket(1, accepted);

	const StreamCryptState expected = kind == LinkKind::Plain ? CRYPT_NONE : CRYPT_ESTABLISHED;
	auto ready = [&](BridgeSocket* socket) {
		if (socket == accepted && kind == LinkKind::Server) {
			return static_cast<ModelServerSocket*>(accepted)->handshakeDone;
		}
		return socket->GetConnectionState() == CEMSocket::EMS_CONNECTED
			&& (kind == LinkKind::Plain || socket->GetCryptState() == expected);
	};
	bool clientQueued = false;
	bool acceptedQueued = false;
	const bool done = m_loop.PumpUntil(
		[&] {
			// Each end starts once its handshake is done (a server link
			// completes with the client's first packet).
			if (!clientQueued && ready(client)) {
				QueuePackets(*client, *accepted, 1);
				clientQueued = true;
			}
			if (!acceptedQueued && ready(accepted)) {
				QueuePackets(*accepted, *client, 2);
				acceptedQueued = true;
			}
			return client->receivedCount == kPacketsEachWay && accepted->receivedCount == kPacketsEachWay;
		},
		240000);
	EXPECT_TRUE(done) << client->receivedCount << " and " << accepted->receivedCount << " packets";
	EXPECT_EQ(0u, client->mismatches);
	EXPECT_EQ(0u, accepted->mismatches);
	EXPECT_TRUE(client->errors.empty());
	EXPECT_TRUE(accepted->errors.empty());
	EXPECT_FALSE(client->closed || accepted->closed);
	EXPECT_EQ(expected, client->GetCryptState());

	// What went over the wire, read by the model.
	const Bytes out = client->WireOut();
	if (kind != LinkKind::Server) {
		EXPECT_EQ(out, accepted->WireIn());
	}
	if (kind == LinkKind::Peer) {
		EXPECT_EQ(CRYPT_ESTABLISHED, accepted->GetCryptState());
		std::unique_ptr<ModelRc4> toReceiver;
		std::unique_ptr<ModelRc4> toInitiator;
		const PeerHello hello = ParsePeerHello(out, CPreferenceStore::UserHash.GetHash(), toReceiver, toInitiator);
		ASSERT_TRUE(hello.ok);
		// Behind the hello: frames only, which parse to the packets sent.
		Bytes frames = toReceiver->Crypt(Bytes(out.begin() + long(hello.length), out.end()));
		size_t at = 0;
		size_t count = 0;
		while (at + 6 <= frames.size()) {
			ASSERT_EQ(OP_EDONKEYPROT, frames[at]);
			at += 5 + GetUInt32(&frames[at + 1]);
			++count;
		}
		EXPECT_EQ(frames.size(), at);
		EXPECT_EQ(kPacketsEachWay, count);
		const Bytes reply = toInitiator->Crypt(accepted->WireOut());
		ASSERT_GE(reply.size(), 6u);
		EXPECT_EQ(kMagic, GetUInt32(reply.data()));
		EXPECT_EQ(0, reply[4]);
	} else if (kind == LinkKind::Server) {
		EXPECT_FALSE(static_cast<ModelServerSocket*>(accepted)->handshakeFailed);
		EXPECT_EQ(NEGOTIATION_COMPLETE, client->GetNegotiationState());
	} else {
		ASSERT_GE(out.size(), 1u);
		EXPECT_EQ(OP_EDONKEYPROT, out[0]);
	}
	uint64_t control = 0;
	EXPECT_GT(m_throttler->TakeSentBytes(&control), control);
	EXPECT_GT(control, 0u);
}

// ---- a stalled bridge and a stream lost while it is written ---------------------

class EMSocketOverStalledBridge : public EMSocketOverBridge {
protected:
	// A stream from client to accepted through the emulator, the client an
	// upload socket of the throttler, both connected.
	void ConnectPair(wxI2PSocketServer*& server, BridgeSocket*& client, BridgeSocket*& accepted)
	{
		if (server == nullptr) {
			server = Own(new wxI2PSocketServer(wxString::FromAscii(m_keys[0].priv.c_str())));
			server->SetNotify(wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
			ASSERT_TRUE(m_loop.PumpUntil([&] { return server->IsConnected(); }));
		}
		if (!m_throttler) {
			m_throttler.reset(new UploadBandwidthThrottler());
		}
		client = Own(new BridgeSocket);
		client->SetThrottler(m_throttler.get());
		client->Connect(server->GetLocal());
		ASSERT_TRUE(m_loop.PumpUntil([&] { return server->HasArrivedPeer(); }));
		accepted = Own(new BridgeSocket);
		accepted->SetThrottler(m_throttler.get());
		ASSERT_TRUE(server->AcceptWith(*accepted));
		accepted->OnSend(0);
		ASSERT_TRUE(m_loop.PumpUntil([&] { return client->GetConnectionState() == CEMSocket::EMS_CONNECTED; }));
		m_throttler->InsertFileSocket(0, client);
	}

	// Queues count file-data packets of size bytes on from, expected on to.
	static uint64_t QueueFileData(BridgeSocket& from, BridgeSocket& to, unsigned count, size_t size, uint32_t seed)
	{
		for (unsigned i = 0; i < count; ++i) {
			Bytes payload = Payload(size, seed + i);
			to.expectStandard.push_back(Expected{0x90, payload});
			from.SendPacket(MakePacket(0x90, payload), true, false, uint32_t(size));
		}
		return uint64_t(count) * (size + 6);
	}

	void Forget(wxI2PSocketBase* socket)
	{
		m_sockets.erase(std::remove(m_sockets.begin(), m_sockets.end(), socket), m_sockets.end());
	}
};

TEST_P(EMSocketOverStalledBridge, StreamWaitsForABridgeThatStopsReadingAndLosesNothing)
{
	wxI2PSocketServer* server = nullptr;
	BridgeSocket* client = nullptr;
	BridgeSocket* accepted = nullptr;
	ConnectPair(server, client, accepted);
	ASSERT_NE(nullptr, accepted);

	m_bridge.SetStalled(true);
	const unsigned count = 600;
	const uint64_t total = QueueFileData(*client, *accepted, count, 20000, 7);
	// The kernel's buffers fill, then the stream takes nothing: the
	// throttler (32 MB/s here) only tries again now and then.
	uint64_t sentWhileStalled = 0;
	bool settled = false;
	for (int window = 0; window < 300 && !settled; ++window) {
		m_loop.PumpFor(100);
		const uint64_t sent = m_throttler->TakeSentBytes();
		sentWhileStalled += sent;
		settled = sent < 65536 && sentWhileStalled > 0;
	}
	ASSERT_TRUE(settled);
	EXPECT_LT(sentWhileStalled, total);
	EXPECT_LT(accepted->receivedCount, count);
	EXPECT_TRUE(client->errors.empty());
	EXPECT_FALSE(client->closed);

	m_bridge.SetStalled(false);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return accepted->receivedCount == count; }, 120000)) << accepted->receivedCount;
	EXPECT_EQ(0u, accepted->mismatches);
	EXPECT_EQ(client->WireOut(), accepted->WireIn());
	EXPECT_TRUE(client->errors.empty());
	EXPECT_FALSE(client->closed || accepted->closed);
}

// Packets that wait in the stream take one read each (the payload with the
// next header; before, a read for the header and another for the payload,
// each followed by changes of the toolkit's poll entry), still one packet
// per read notification; and the stream still reports data, and its end,
// after reads that go past the toolkit.
TEST_P(EMSocketOverStalledBridge, WaitingPacketsTakeOneReadEachAndTheEndIsStillReported)
{
	wxI2PSocketServer* server = nullptr;
	BridgeSocket* client = nullptr;
	BridgeSocket* accepted = nullptr;
	ConnectPair(server, client, accepted);
	ASSERT_NE(nullptr, accepted);
	// Past the fixture's first bytes, which are read one at a time.
	QueueFileData(*client, *accepted, 1, kByteReads, 3);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return accepted->receivedCount == 1; }));

	for (int round = 0; round < 3; ++round) {
		SCOPED_TRACE(round);
		// 64 frames of 1006 bytes, all in the receiving end's descriptor
		// before the event loop runs again.
		const unsigned count = 64;
		const uint64_t total = QueueFileData(*client, *accepted, count, 1000, 100 + 100 * round);
		const int descriptor = accepted->ToolkitDescriptor();
		ASSERT_GE(descriptor, 0);
		int waiting = 0;
		for (int tries = 0; tries < 20000 && uint64_t(waiting) < total; ++tries) {
			ASSERT_EQ(0, ::ioctl(descriptor, FIONREAD, &waiting));
			if (uint64_t(waiting) < total) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		}
		ASSERT_EQ(total, uint64_t(waiting));
		const size_t calls = accepted->receiveCalls;
		const size_t reads = accepted->streamReads;
		const size_t expected = accepted->receivedCount + count;
		ASSERT_TRUE(m_loop.PumpUntil([&] { return accepted->receivedCount == expected; }));
		m_loop.Pump(0);
		// The first header alone, then one read a packet (the last one's
		// finds nothing behind it).
		EXPECT_EQ(size_t(count) + 1, accepted->streamReads - reads);
		EXPECT_EQ(size_t(count), accepted->receiveCalls - calls);
	}
	EXPECT_EQ(0u, accepted->mismatches);
	EXPECT_TRUE(accepted->errors.empty());

	Forget(client);
	client->Destroy();
	EXPECT_TRUE(m_loop.PumpUntil([&] { return accepted->closed; }));
}

// Counts every byte that reaches it on any connection, while another
// thread keeps opening connections to it: the numbers of descriptors this
// process closes are taken again at once.
class DescriptorReuser {
public:
	DescriptorReuser()
	{
		m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(address);
		m_ok = m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) == 0
			&& ::listen(m_listener, 128) == 0
			&& ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
		m_port = ntohs(address.sin_port);
		if (m_ok) {
			m_reader = std::thread([this] { Read(); });
			m_opener = std::thread([this] { Open(); });
		}
	}
	~DescriptorReuser()
	{
		m_stop = true;
		if (m_opener.joinable()) {
			m_opener.join();
		}
		if (m_reader.joinable()) {
			m_reader.join();
		}
		if (m_listener >= 0) {
			::close(m_listener);
		}
	}
	bool Ok() const { return m_ok; }
	uint64_t StrayBytes() const { return m_stray; }
	uint64_t Opened() const { return m_opened; }

private:
	void Read()
	{
		std::vector<int> accepted;
		while (!m_stop) {
			std::vector<pollfd> fds{pollfd{m_listener, POLLIN, 0}};
			for (int fd : accepted) {
				fds.push_back(pollfd{fd, POLLIN, 0});
			}
			::poll(fds.data(), fds.size(), 5);
			for (size_t i = 1; i < fds.size(); ++i) {
				if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
					continue;
				}
				char buffer[4096];
				const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
				if (n > 0) {
					m_stray += uint64_t(n);
				} else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
					::close(fds[i].fd);
					accepted.erase(std::find(accepted.begin(), accepted.end(), fds[i].fd));
				}
			}
			for (;;) {
				const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
				if (fd < 0) {
					break;
				}
				accepted.push_back(fd);
			}
		}
		for (int fd : accepted) {
			::close(fd);
		}
	}

	void Open()
	{
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(m_port);
		std::deque<int> open;
		while (!m_stop) {
			const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
			if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
				open.push_back(fd);
				++m_opened;
			} else if (fd >= 0) {
				::close(fd);
			}
			if (open.size() > 4) {
				::close(open.front());
				open.pop_front();
			}
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		for (int fd : open) {
			::close(fd);
		}
	}

	int m_listener = -1;
	uint16_t m_port = 0;
	bool m_ok = false;
	std::atomic<bool> m_stop{false};
	std::atomic<uint64_t> m_stray{0};
	std::atomic<uint64_t> m_opened{0};
	std::thread m_reader;
	std::thread m_opener;
};

TEST_P(EMSocketOverStalledBridge, StreamClosedOrLostWhileTheThrottlerWritesNeverReachesAReusedDescriptor)
{
	DescriptorReuser reuser;
	ASSERT_TRUE(reuser.Ok());
	wxI2PSocketServer* server = nullptr;
	for (int round = 0; round < 6; ++round) {
		SCOPED_TRACE(round);
		BridgeSocket* client = nullptr;
		BridgeSocket* accepted = nullptr;
		ConnectPair(server, client, accepted);
		ASSERT_NE(nullptr, accepted);
		QueueFileData(*client, *accepted, 200, 20000, uint32_t(round) * 1000);
		ASSERT_TRUE(m_loop.PumpUntil([&] { return accepted->receivedCount >= 3; }));

		const int toolkitDescriptor = client->ToolkitDescriptor();
		ASSERT_GE(toolkitDescriptor, 0);
		if (round % 2 == 0) {
			// The far end goes while the throttler writes: the bridge closes
			// the client's stream, and the toolkit closes its descriptor on
			// this thread as soon as it sees that.
			Forget(accepted);
			accepted->Destroy();
			ASSERT_TRUE(m_loop.PumpUntil([&] { return client->closed; }));
		} else {
			// The client closes its stream while the throttler writes.
			client->Close();
			Forget(accepted);
			accepted->Destroy();
		}
		m_loop.PumpFor(20);

		// The stream's former number is free again: taken by new sockets
		// (here or by the other thread), writes from another thread go
		// nowhere.
		std::vector<int> taken;
		for (int i = 0; i < 64; ++i) {
			const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
			taken.push_back(fd);
			if (fd == toolkitDescriptor) {
				break;
			}
		}
		std::vector<std::pair<int, wxSocketError>> results;
		std::thread([&] {
			const char bytes[] = "must not arrive anywhere";
			for (int i = 0; i < 20; ++i) {
				wxSocketError error = wxSOCKET_NOERROR;
				const int written = client->WriteFromAnyThread(bytes, sizeof(bytes), error);
				results.emplace_back(written, error);
			}
		}).join();
		for (const auto& result : results) {
			EXPECT_EQ(-1, result.first);
			EXPECT_EQ(wxSOCKET_INVSOCK, result.second);
		}
		for (int fd : taken) {
			if (fd >= 0) {
				::close(fd);
			}
		}
		Forget(client);
		client->Destroy();
		m_loop.Pump(0);
	}
	EXPECT_GT(reuser.Opened(), 0u);
	EXPECT_EQ(0u, reuser.StrayBytes());
}

INSTANTIATE_TEST_SUITE_P(Plain, EMSocketOverStalledBridge, ::testing::Values(LinkKind::Plain),
	[](const ::testing::TestParamInfo<LinkKind>&) { return std::string("Plain"); });

INSTANTIATE_TEST_SUITE_P(Links, EMSocketOverBridge,
	::testing::Values(LinkKind::Plain, LinkKind::Peer, LinkKind::Server),
	[](const ::testing::TestParamInfo<LinkKind>& info) {
		return std::string(info.param == LinkKind::Plain ? "Plain" : info.param == LinkKind::Peer ? "Peer" : "Server");
	});

} // namespace
