// The EC socket over an in-memory stream: frame flags and lengths before and
// after the login, compressed frames against Python's zlib in both
// directions, the inflate limits and the choice of encoding when sending.

#include "ec/ECSocket.h"

#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

using tolvo_test::LogCapture;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

class MemorySocket : public CECSocket {
public:
	std::string input;
	size_t readPos = 0;
	size_t maxRead = 1 << 30;
	std::string written;
	size_t writeRoom = std::string::npos;
	bool closed = false;
	bool authorized = false;
	bool echo = false;
	// Answers by request opcode, when set (instead of the echo).
	std::map<uint8_t, CECMessage> answers;
	std::vector<CECMessage> received;
	int refusedReplies = 0;

	// Queues a packet nobody asked for.
	bool Push(const CECMessage& packet) { return WriteUpdate(packet); }

	void Feed(const std::string& bytes)
	{
		input += bytes;
		OnInput();
	}
	void Drain() { OnOutput(); }

protected:
	std::unique_ptr<CECMessage> OnPacketReceived(const CECMessage& packet, uint32_t) override
	{
		received.push_back(packet);
		auto answer = answers.find(packet.GetOpCode());
		if (answer != answers.end()) {
			return std::unique_ptr<CECMessage>(new CECMessage(answer->second));
		}
		return echo ? std::unique_ptr<CECMessage>(new CECMessage(packet)) : nullptr;
	}
	void OnReplyRefused() override { ++refusedReplies; }
	void OnOutputQueueEmpty() override {}
	uint32_t SocketLastCount() override { return m_lastCount; }
	bool SocketWaitWrite(long, long) override { return false; }
	int SocketLastError() override { return m_error; }
	void SocketClose() override { closed = true; }
	bool SocketHasError() override { return m_error != 0; }
	void SocketRead(void* buffer, uint32_t count) override
	{
		const size_t take = std::min<size_t>({count, input.size() - readPos, maxRead});
		std::copy(input.begin() + std::ptrdiff_t(readPos), input.begin() + std::ptrdiff_t(readPos + take),
			static_cast<char*>(buffer));
		readPos += take;
		m_lastCount = uint32_t(take);
		m_error = take == 0 ? 7 : 0;
	}
	void SocketWrite(const void* buffer, uint32_t count) override
	{
		const size_t take = std::min<size_t>(count, writeRoom);
		written.append(static_cast<const char*>(buffer), take);
		if (writeRoom != std::string::npos) {
			writeRoom -= take;
		}
		m_lastCount = uint32_t(take);
		m_error = take < count ? 7 : 0;
	}
	bool SocketIsConnected() override { return !closed; }
	void SocketDestroy() override {}
	bool IsAuthorized() const override { return authorized; }

private:
	uint32_t m_lastCount = 0;
	int m_error = 0;
};

std::string Header(uint32_t flags, uint32_t length)
{
	std::string header;
	for (uint32_t value : {flags, length}) {
		for (int shift = 24; shift >= 0; shift -= 8) {
			header.push_back(char(value >> shift));
		}
	}
	return header;
}

// A plain payload of exactly size bytes (at least 10): one custom tag.
std::string PayloadOfSize(size_t size)
{
	const size_t data = size - 10;
	std::string payload = {char(ECOP_ADD_LOGLINE), 0, 1, 0, 0, 1};
	for (int shift = 24; shift >= 0; shift -= 8) {
		payload.push_back(char(uint32_t(data) >> shift));
	}
	payload.append(data, 'p');
	return payload;
}

std::string Compress(const std::string& bytes)
{
	uLongf size = compressBound(uLong(bytes.size()));
	std::string out(size, '\0');
	compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()), uLong(bytes.size()));
	out.resize(size);
	return out;
}

// Runs a Python snippet that reads the file "in" and writes the file "out".
std::string RunPython(const std::string& snippet, const std::string& input)
{
	TempDir dir;
	WriteFileBytes(dir.File("in"), input);
	WriteFileBytes(dir.File("script.py"), "import sys, zlib\ndata = open(sys.argv[1], 'rb').read()\n" + snippet
		+ "\nopen(sys.argv[2], 'wb').write(out)\n");
	const std::string command = "python3 " + dir.File("script.py") + " " + dir.File("in") + " " + dir.File("out");
	EXPECT_EQ(0, std::system(command.c_str())) << "python3 is needed for the zlib oracle";
	return ReadFileBytes(dir.File("out"));
}

CECMessage PacketWithTreeLength(size_t treeLength)
{
	// One custom tag: its share of the tree is data + 7.
	CECMessage packet(ECOP_ADD_LOGLINE);
	std::string data;
	for (size_t i = 0; i + 7 < treeLength; ++i) {
		data.push_back(char('a' + i % 23));
	}
	packet.AddTag(CECDataTag(ECT_STRING, data.size(), data.data()));
	return packet;
}

// The frames of a byte stream, decoded (inflated without a limit of its
// own: the other side may well inflate past a frame's length).
std::vector<CECMessage> DecodeFrames(const std::string& stream, std::vector<uint32_t>* flags = nullptr)
{
	std::vector<CECMessage> packets;
	size_t at = 0;
	while (at + 8 <= stream.size()) {
		uint32_t header[2] = {0, 0};
		for (size_t i = 0; i < 8; ++i) {
			header[i / 4] = (header[i / 4] << 8) | uint8_t(stream[at + i]);
		}
		EXPECT_LE(header[1], CECSocket::MaxPacketLength);
		if (at + 8 + header[1] > stream.size()) {
			ADD_FAILURE() << "a frame cut off";
			break;
		}
		CECMessage packet;
		EXPECT_TRUE(CECSocket::DecodePayload(header[0], reinterpret_cast<const uint8_t*>(stream.data()) + at + 8,
			header[1], 4 * size_t(CECSocket::MaxPacketLength), packet));
		packets.push_back(packet);
		if (flags) {
			flags->push_back(header[0]);
		}
		at += 8 + header[1];
	}
	EXPECT_EQ(stream.size(), at);
	return packets;
}

// An answer with one custom tag of size bytes: repeated text (compresses
// well) or random bytes (does not compress).
CECMessage AnswerOfSize(size_t size, bool compressible)
{
	std::string data(size, 'a');
	if (!compressible) {
		std::mt19937 random(7);
		for (char& c : data) {
			c = char(random());
		}
	}
	CECMessage packet(ECOP_SHARED_FILES);
	packet.AddTag(CECDataTag(ECT_STRING, data.size(), data.data()));
	return packet;
}

} // namespace

TEST(ECSocket, FlagCombinationsBeforeAndAfterTheLogin)
{
	const std::string plain = PayloadOfSize(12);
	struct Case {
		uint32_t flags;
		bool authorized;
		uint32_t accepted;
		bool delivered;
	};
	const std::vector<Case> cases = {
		{0x20, false, 0x20, true},
		{0x00, false, 0x20, false},        // 0x20 missing
		{0x60, true, 0x23, false},         // 0x40 set
		{0x28, true, 0x23, false},         // 0x08 set
		{0x20 | 0x04 | 0x10 | 0x80 | 0x8000 | 0x800000, false, 0x20, true}, // ignored bits
		{0x20 | 0x100, true, 0x23, false}, // a bit of the forbidden mask
		{0x22, false, 0x20, false},        // UTF-8 numbers not negotiated
		{0x21, false, 0x20, false},        // compression not negotiated
		{0x22, false, 0x22, true},
		{0x21, false, 0x21, true},
		{0x23, false, 0x23, true},
		{0x22, true, 0x20, true},          // after the login every encoding is read
		{0x21, true, 0x20, true},
		{0x23, true, 0x20, true},
	};
	for (const Case& c : cases) {
		MemorySocket socket;
		socket.authorized = c.authorized;
		socket.AddAcceptedFlags(c.accepted);
		CECMessage packet(ECOP_ADD_LOGLINE);
		packet.AddTag(CECDataTag(ECT_STRING, "hi"));
		ECStringTagWriter writer((c.flags & EC_FLAG_UTF8_NUMBERS) != 0);
		ASSERT_TRUE(writer.WritePacket(packet));
		const std::string payload = (c.flags & EC_FLAG_ZLIB) ? Compress(writer.bytes) : writer.bytes;
		socket.Feed(Header(c.flags, uint32_t(payload.size())) + payload);
		EXPECT_EQ(c.delivered ? 1u : 0u, socket.received.size()) << std::hex << c.flags << " " << c.authorized;
		EXPECT_EQ(!c.delivered, socket.closed) << std::hex << c.flags;
		if (c.delivered) {
			EXPECT_EQ(wxString(wxT("hi")), socket.received[0].GetFirstTagSafe().GetStringData());
		}
	}
}

TEST(ECSocket, EveryHeaderBitAloneBesideTheBlankFlag)
{
	// Bits a reader ignores; 0x01 and 0x02 change the payload's encoding.
	const uint32_t ignored = 0x04 | 0x10 | 0x80 | 0x8000 | 0x800000;
	for (int bit = 0; bit < 32; ++bit) {
		const uint32_t flags = EC_FLAG_BLANK | (1u << bit);
		const bool expected = (flags & ~(ignored | EC_FLAG_BLANK | EC_FLAG_ZLIB | EC_FLAG_UTF8_NUMBERS)) == 0;
		EXPECT_EQ(expected, CECSocket::FlagsValid(flags, true, 0x20)) << std::hex << flags;
		EXPECT_EQ(expected && (1u << bit) != EC_FLAG_ZLIB && (1u << bit) != EC_FLAG_UTF8_NUMBERS,
			CECSocket::FlagsValid(flags, false, 0x20)) << std::hex << flags;
	}
}

TEST(ECSocket, PayloadLengthsBeforeAndAfterTheLogin)
{
	struct Case {
		uint32_t length;
		bool authorized;
		bool delivered;
	};
	const std::vector<Case> cases = {
		{0, false, false}, {0, true, false},
		{7, false, false}, // a tag cannot fit
		{12, false, true},
		{2048, false, true}, {2049, false, false}, {2049, true, true},
		{0x1000000, true, true},
		{0x1000001, true, false}, {0x1000001, false, false},
	};
	for (const Case& c : cases) {
		MemorySocket socket;
		socket.authorized = c.authorized;
		const std::string payload = c.length >= 10 ? PayloadOfSize(std::min<uint32_t>(c.length, 0x1000000))
			: std::string(c.length, '\x01');
		socket.Feed(Header(0x20, c.length) + payload);
		EXPECT_EQ(c.delivered ? 1u : 0u, socket.received.size()) << c.length << " " << c.authorized;
		EXPECT_EQ(!c.delivered, socket.closed) << c.length << " " << c.authorized;
	}
}

TEST(ECSocket, InflateLimitsAndBrokenZlib)
{
	struct Case {
		const char* what;
		std::string payload;
		bool authorized;
		bool delivered;
	};
	const std::string bomb = Compress(PayloadOfSize(20 * 1024 * 1024));
	const std::string whole = Compress(PayloadOfSize(500));
	const std::vector<Case> cases = {
		{"2048 inflated before the login", Compress(PayloadOfSize(2048)), false, true},
		{"2049 inflated before the login", Compress(PayloadOfSize(2049)), false, false},
		{"2049 inflated after the login", Compress(PayloadOfSize(2049)), true, true},
		{"16 MiB inflated after the login", Compress(PayloadOfSize(0x1000000)), true, true},
		{"16 MiB + 1 inflated after the login", Compress(PayloadOfSize(0x1000001)), true, false},
		{"zlib bomb of 20 MiB", bomb, true, false},
		{"not zlib", std::string("this is not a zlib stream"), true, false},
		{"cut off", whole.substr(0, whole.size() / 2), true, false},
	};
	EXPECT_LT(bomb.size(), 64u * 1024);
	for (const Case& c : cases) {
		MemorySocket socket;
		socket.authorized = c.authorized;
		socket.AddAcceptedFlags(EC_FLAG_ZLIB);
		socket.Feed(Header(0x21, uint32_t(c.payload.size())) + c.payload);
		EXPECT_EQ(c.delivered ? 1u : 0u, socket.received.size()) << c.what;
		EXPECT_EQ(!c.delivered, socket.closed) << c.what;
	}
}

TEST(ECSocket, SendingPicksTheEncodingByTreeLength)
{
	struct Case {
		size_t treeLength;
		uint32_t accepted;
		uint32_t flags;
	};
	const std::vector<Case> cases = {
		{1024, 0x23, 0x22}, {1025, 0x23, 0x21}, {1025, 0x22, 0x22}, {1025, 0x20, 0x20}, {1024, 0x21, 0x20},
	};
	for (const Case& c : cases) {
		const CECMessage packet = PacketWithTreeLength(c.treeLength);
		ASSERT_EQ(c.treeLength, packet.GetTagLen());
		EXPECT_EQ(c.flags, CECSocket::SendFlags(packet, c.accepted)) << c.treeLength << " " << c.accepted;
		const std::string frame = CECSocket::EncodeFrame(packet, c.accepted);
		ASSERT_GE(frame.size(), 8u);
		EXPECT_EQ(Header(c.flags, uint32_t(frame.size() - 8)), frame.substr(0, 8));
		// Whatever it chose, the other side reads the same packet.
		MemorySocket reader;
		reader.authorized = true;
		reader.Feed(frame);
		ASSERT_EQ(1u, reader.received.size());
		EXPECT_TRUE(reader.received[0] == packet);
	}
}

TEST(ECSocket, CompressedFramesAgainstPythonZlib)
{
	// What the node compresses, Python inflates to the plain encoding.
	const CECMessage packet = PacketWithTreeLength(50000);
	const std::string frame = CECSocket::EncodeFrame(packet, 0x21);
	ASSERT_EQ(Header(0x21, uint32_t(frame.size() - 8)), frame.substr(0, 8));
	ECStringTagWriter plain(false);
	ASSERT_TRUE(plain.WritePacket(packet));
	EXPECT_EQ(plain.bytes, RunPython("out = zlib.decompress(data)", frame.substr(8)));

	// What Python compresses, the node reads, at every compression level.
	for (const int level : {1, 9}) {
		const std::string compressed = RunPython("out = zlib.compress(data, " + std::to_string(level) + ")", plain.bytes);
		MemorySocket socket;
		socket.authorized = true;
		socket.Feed(Header(0x21, uint32_t(compressed.size())) + compressed);
		ASSERT_EQ(1u, socket.received.size()) << level;
		EXPECT_TRUE(socket.received[0] == packet);
	}
}

TEST(ECSocket, FragmentedInputAndQueuedOutput)
{
	MemorySocket socket;
	socket.authorized = true;
	socket.echo = true;
	socket.AddAcceptedFlags(EC_FLAG_ZLIB | EC_FLAG_UTF8_NUMBERS);
	const CECMessage big = PacketWithTreeLength(9000);
	CECMessage small(ECOP_GET_STATS, ECDL_INCREMENTAL);
	const std::string frames = CECSocket::EncodeFrame(small, 0x22) + CECSocket::EncodeFrame(big, 0x20);
	// One byte per read, and a stream that takes 10 bytes at a time.
	socket.maxRead = 1;
	socket.writeRoom = 10;
	socket.Feed(frames);
	ASSERT_EQ(2u, socket.received.size());
	EXPECT_TRUE(socket.received[0] == small);
	EXPECT_TRUE(socket.received[1] == big);
	EXPECT_TRUE(socket.HasPendingOutput());
	while (socket.HasPendingOutput()) {
		socket.writeRoom = 10;
		socket.Drain();
	}
	EXPECT_EQ(CECSocket::EncodeFrame(small, 0x23) + CECSocket::EncodeFrame(big, 0x23), socket.written);
	EXPECT_FALSE(socket.closed);
}

TEST(ECSocket, EveryRequestGetsOneAnswerEvenWhenItsAnswerOutgrowsAFrame)
{
	const wxString plainText = wxT("The answer is larger than the 16777216 bytes a frame may carry; a front-end that offers zlib receives it compressed.");
	const wxString zlibText = wxT("The answer is larger than the 16777216 bytes a frame may carry, even compressed.");
	const size_t over = CECSocket::MaxPacketLength + 1;
	struct Case {
		const char* what;
		size_t size;
		bool compressible;
		uint32_t accepted;
		// Empty: the answer itself goes out.
		wxString refusal;
	};
	const std::vector<Case> cases = {
		{"just fits plain", CECSocket::MaxPacketLength - 10, true, 0x20, wxString()},
		{"one byte over plain", CECSocket::MaxPacketLength - 9, true, 0x20, plainText},
		{"over, UTF-8 numbers only", over, true, 0x22, plainText},
		{"over, compressible, zlib offered", 3 * over, true, 0x21, wxString()},
		{"over, compressible, zlib and UTF-8 offered", over, true, 0x23, wxString()},
		{"over, random bytes, zlib offered", over, false, 0x23, zlibText},
	};
	for (const Case& c : cases) {
		LogCapture log;
		MemorySocket socket;
		socket.authorized = true;
		socket.AddAcceptedFlags(c.accepted);
		const CECMessage big = AnswerOfSize(c.size, c.compressible);
		socket.answers[ECOP_GET_SHARED] = big;
		socket.answers[ECOP_GET_CONNSTATE] = CECMessage(ECOP_CONNSTATE);
		const uint32_t requestFlags = c.accepted & ~uint32_t(EC_FLAG_ZLIB);
		socket.Feed(CECSocket::EncodeFrame(CECMessage(ECOP_GET_SHARED), requestFlags)
			+ CECSocket::EncodeFrame(CECMessage(ECOP_GET_CONNSTATE), requestFlags));
		ASSERT_EQ(2u, socket.received.size()) << c.what;
		std::vector<uint32_t> flags;
		const std::vector<CECMessage> answers = DecodeFrames(socket.written, &flags);
		// One answer per request, in order, and nothing else.
		ASSERT_EQ(2u, answers.size()) << c.what;
		EXPECT_EQ(ECOP_CONNSTATE, answers[1].GetOpCode()) << c.what;
		EXPECT_FALSE(socket.closed) << c.what;
		if (c.refusal.empty()) {
			EXPECT_TRUE(answers[0] == big) << c.what;
			EXPECT_EQ(0, socket.refusedReplies) << c.what;
			EXPECT_FALSE(log.Contains(wxT("was not sent"))) << c.what;
			continue;
		}
		EXPECT_EQ(ECOP_FAILED, answers[0].GetOpCode()) << c.what;
		EXPECT_EQ(1u, answers[0].GetChildCount()) << c.what;
		EXPECT_EQ(c.refusal, answers[0].GetFirstTagSafe().GetStringData()) << c.what;
		EXPECT_EQ(1, socket.refusedReplies) << c.what;
		EXPECT_TRUE(log.HasLine(wxT("External Connection: the answer 0x22 to request 0x10 was not sent: ") + c.refusal))
			<< c.what << ": " << log.GetText();
	}
}

TEST(ECSocket, AnUpdateTooLargeForAFrameIsLeftOutAndTheNextGoesOut)
{
	LogCapture log;
	MemorySocket socket;
	socket.authorized = true;
	CECMessage small(ECOP_DOWNLOAD_QUEUE);
	small.AddTag(CECDataTag(ECT_STRING, "next"));
	EXPECT_TRUE(socket.Push(AnswerOfSize(CECSocket::MaxPacketLength, true)));
	EXPECT_FALSE(socket.HasPendingOutput());
	EXPECT_TRUE(log.HasLine(wxT("External Connection: the update 0x22 was left out: The answer is larger than")))
		<< log.GetText();
	EXPECT_TRUE(socket.Push(small));
	socket.Drain();
	const std::vector<CECMessage> sent = DecodeFrames(socket.written);
	ASSERT_EQ(1u, sent.size());
	EXPECT_TRUE(sent[0] == small);
	EXPECT_EQ(0, socket.refusedReplies);
}

namespace {

// A list of small ids, as the shared-file list and the full update
// hold them: at the packet's top level, or inside a container (depth 1),
// optionally behind a first tag of filler bytes.
CECMessage AnswerWithList(size_t entries, int depth, size_t filler = 0)
{
	CECMessage packet(ECOP_SHARED_FILES);
	if (filler > 0) {
		const std::string data(filler, 'f');
		packet.AddTag(CECDataTag(ECT_STRING, data.size(), data.data()));
	}
	CECDataTag list(ECT_CLIENT, size_t(0), nullptr);
	CECDataTag& target = depth == 0 ? static_cast<CECDataTag&>(packet) : list;
	for (size_t i = 0; i < entries; ++i) {
		target.AddTag(CECDataTag(ECT_ITEM_ID, uint64_t(i)));
	}
	if (depth > 0) {
		packet.AddTag(std::move(list));
	}
	return packet;
}

} // namespace

TEST(ECSocket, AnAnswerWithAListPastItsCountGetsOneFailureWithTheReason)
{
	const wxString tooMany = wxT("The answer has more than 65535 entries in one list, more than one answer can carry.");
	const size_t full = CECDataTag::MaxChildren;
	struct Case {
		const char* what;
		size_t entries;
		int depth;
		size_t filler;
		uint32_t accepted;
		// Empty: the answer itself goes out.
		wxString refusal;
	};
	const std::vector<Case> cases = {
		{"65535 at the top, plain", full, 0, 0, 0x20, wxString()},
		{"65535 at the top, zlib offered", full, 0, 0, 0x23, wxString()},
		{"65535 in a container, UTF-8 numbers", full, 1, 0, 0x22, wxString()},
		{"65536 at the top, plain", full + 1, 0, 0, 0x20, tooMany},
		{"65536 at the top, zlib offered", full + 1, 0, 0, 0x23, tooMany},
		{"65536 in a container, plain", full + 1, 1, 0, 0x20, tooMany},
		{"65536 in a container, zlib offered", full + 1, 1, 0, 0x23, tooMany},
		// The frame is full before the list is reached: the count is still
		// the reason, as no encoding would carry the list.
		{"65536 behind a frame's worth, plain", full + 1, 1, CECSocket::MaxPacketLength, 0x20, tooMany},
	};
	for (const Case& c : cases) {
		LogCapture log;
		MemorySocket socket;
		socket.authorized = true;
		socket.AddAcceptedFlags(c.accepted);
		const CECMessage answer = AnswerWithList(c.entries, c.depth, c.filler);
		socket.answers[ECOP_GET_UPDATE] = answer;
		socket.answers[ECOP_GET_CONNSTATE] = CECMessage(ECOP_CONNSTATE);
		const uint32_t requestFlags = c.accepted & ~uint32_t(EC_FLAG_ZLIB);
		socket.Feed(CECSocket::EncodeFrame(CECMessage(ECOP_GET_UPDATE), requestFlags)
			+ CECSocket::EncodeFrame(CECMessage(ECOP_GET_CONNSTATE), requestFlags));
		ASSERT_EQ(2u, socket.received.size()) << c.what;
		const std::vector<CECMessage> answers = DecodeFrames(socket.written);
		// One answer per request, in order, and nothing else.
		ASSERT_EQ(2u, answers.size()) << c.what;
		EXPECT_EQ(ECOP_CONNSTATE, answers[1].GetOpCode()) << c.what;
		EXPECT_FALSE(socket.closed) << c.what;
		if (c.refusal.empty()) {
			// Whole: every entry, none cut off.
			EXPECT_TRUE(answers[0] == answer) << c.what;
			EXPECT_EQ(0, socket.refusedReplies) << c.what;
			EXPECT_FALSE(log.Contains(wxT("was not sent"))) << c.what;
			continue;
		}
		EXPECT_EQ(ECOP_FAILED, answers[0].GetOpCode()) << c.what;
		EXPECT_EQ(1u, answers[0].GetChildCount()) << c.what;
		EXPECT_EQ(c.refusal, answers[0].GetFirstTagSafe().GetStringData()) << c.what;
		EXPECT_EQ(1, socket.refusedReplies) << c.what;
		EXPECT_TRUE(log.HasLine(wxT("External Connection: the answer 0x22 to request 0x52 was not sent: ") + c.refusal))
			<< c.what << ": " << log.GetText();
	}
}

TEST(ECSocket, AnUpdateWithAListPastItsCountIsLeftOutAndTheNextGoesOut)
{
	LogCapture log;
	MemorySocket socket;
	socket.authorized = true;
	socket.AddAcceptedFlags(0x23);
	CECMessage small(ECOP_DOWNLOAD_QUEUE);
	small.AddTag(CECDataTag(ECT_STRING, "next"));
	CECMessage overfull = AnswerWithList(CECDataTag::MaxChildren + 1, 0);
	overfull.SetOpCode(ECOP_DOWNLOAD_QUEUE);
	EXPECT_TRUE(socket.Push(overfull));
	EXPECT_FALSE(socket.HasPendingOutput());
	EXPECT_TRUE(log.HasLine(wxT("External Connection: the update 0x1f was left out: The answer has more than 65535 entries in one list, more than one answer can carry.")))
		<< log.GetText();
	EXPECT_TRUE(socket.Push(small));
	socket.Drain();
	const std::vector<CECMessage> sent = DecodeFrames(socket.written);
	ASSERT_EQ(1u, sent.size());
	EXPECT_TRUE(sent[0] == small);
	EXPECT_EQ(0, socket.refusedReplies);
}
