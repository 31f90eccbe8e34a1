/*
 * Checks CProtocolPacket in both directions: packets built for sending, packets made from received
 * bytes, copies, and packing and unpacking through zlib. The helpers turn frames and payloads into
 * byte vectors that compare whole, and make repeatable input that compresses well, moderately or
 * not at all. Expected packed bytes come from a direct zlib call, so Pack is measured against an
 * independent result. The order of calls matters around framing: detaching the frame of a built
 * packet with a payload hands its buffer away, so a test that still needs the payload frames a
 * copy.
 */
#include "net/Packet.h"

#include "base/Exceptions.h"
#include "base/MemFile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const uint8_t* data, size_t length)
{
	return std::vector<uint8_t>(data, data + length);
}

std::vector<uint8_t> Frame(CProtocolPacket& packet)
{
	// Counts the payload plus the 6 header bytes, so 3 payload bytes give a frame of 9. A built
	// packet with a payload loses its buffer in the next step and cannot go through here twice.
	const size_t length = size_t(packet.GetPacketSize()) + PACKET_STREAM_HEADER_SIZE;
	const std::unique_ptr<uint8_t[]> frame = packet.DetachFrame();
	return Bytes(frame.get(), length);
}

std::vector<uint8_t> Header(uint32_t lengthField, uint8_t protocol = OP_EDONKEYPROT, uint8_t opcode = 0x01)
{
	// The length goes out low byte first and counts the opcode as well as the payload: 2000001
	// becomes 81 84 1E 00 and announces 2000000 payload bytes.
	return {protocol, uint8_t(lengthField), uint8_t(lengthField >> 8), uint8_t(lengthField >> 16),
		uint8_t(lengthField >> 24), opcode};
}

// Text that compresses well.
std::vector<uint8_t> Text(size_t length)
{
	const std::string line = "Tolvo shares files over I2P; every part is checked against its hash.\n";
	std::vector<uint8_t> text(length);
	for (size_t i = 0; i < length; ++i) {
		text[i] = static_cast<uint8_t>(line[i % line.size()]);
	}
	return text;
}

// Text from a small vocabulary: packs to about a third, well within the
// tenfold room a receiver offers.
std::vector<uint8_t> Words(size_t length)
{
	static const char* const kWords[] = {"part", "file", "source", "server", "hash", "queue", "search", "node",
		"share", "kademlia", "upload", "download", "complete", "release"};
	std::string text;
	// The fixed seed makes the text the same on every run. It must not be zero, because the shifts
	// and xors below would then yield zero forever.
	uint32_t x = 0x9E3779B9u;
	while (text.size() < length) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		text += kWords[x % 14];
		text += ' ';
	}
	return std::vector<uint8_t>(text.begin(), text.begin() + length);
}

// Bytes that do not compress.
std::vector<uint8_t> Noise(size_t length)
{
	std::vector<uint8_t> noise(length);
	uint32_t x = 0x2545F491u;
	for (auto& b : noise) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		b = static_cast<uint8_t>(x >> 7);
	}
	return noise;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data)
{
	uLongf length = compressBound(data.size());
	std::vector<uint8_t> packed(length);
	// Pack is compared with this output byte for byte, so the level must be the one Pack uses. The
	// call lowers length from the worst case to the size really written, and the buffer is cut to
	// it.
	EXPECT_EQ(compress2(packed.data(), &length, data.data(), data.size(), 9), Z_OK);
	packed.resize(length);
	return packed;
}

// A received packet holding exactly these payload bytes.
std::unique_ptr<CProtocolPacket> Received(uint8_t protocol, const std::vector<uint8_t>& payload)
{
	std::unique_ptr<uint8_t[]> bytes(new uint8_t[payload.size()]);
	std::memcpy(bytes.get(), payload.data(), payload.size());
	return std::make_unique<CProtocolPacket>(protocol, 0x40, std::move(bytes), uint32_t(payload.size()));
}

std::vector<uint8_t> Payload(const CProtocolPacket& packet)
{
	return Bytes(packet.GetPayload(), packet.GetPacketSize());
}

} // namespace

TEST(Packet, StreamFrameOfABuiltPacket)
{
	CProtocolPacket packet(0x58, 3, OP_PEXILPROT);
	EXPECT_FALSE(packet.IsSplit() || packet.IsLastSplit() || packet.IsPacked() || packet.IsFromPartFile());
	const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
	packet.CopyToPayload(0, payload, 3);

	// The length field is 4, the opcode plus three payload bytes, and the opcode follows it.
	EXPECT_EQ(Frame(packet), (std::vector<uint8_t>{0x04, 0x04, 0x00, 0x00, 0x00, 0x58, 0xAA, 0xBB, 0xCC}));
	// The buffer went with the frame; the size stays for the sender's count.
	EXPECT_EQ(packet.GetPayload(), nullptr);
	EXPECT_EQ(packet.GetPacketSize(), 3u);
	EXPECT_THROW(packet.DetachFrame(), CInvalidStateEx);
}

TEST(Packet, EmptyPacketHasNoBufferAndASixByteFrame)
{
	CProtocolPacket packet(0x38, 0, OP_EDONKEYPROT);
	EXPECT_EQ(packet.GetPayload(), nullptr);
	const std::vector<uint8_t> expected{0x02, 0x01, 0x00, 0x00, 0x00, 0x38};
	EXPECT_EQ(Frame(packet), expected);
	// Nothing was handed over, so it can frame again.
	EXPECT_EQ(Frame(packet), expected);
}

TEST(Packet, ReceivedPacketFramesACopyAndKeepsItsPayload)
{
	const std::vector<uint8_t> payload{1, 2, 3, 4};
	std::unique_ptr<CProtocolPacket> packet = Received(OP_ED2KV2PROT, payload);
	// The received array is exactly as long as its payload, with no room for a header in front, so
	// the frame is a new buffer and the packet keeps its own. The length field is 5 for the opcode
	// and four bytes.
	EXPECT_EQ(Frame(*packet), (std::vector<uint8_t>{0xF4, 0x05, 0x00, 0x00, 0x00, 0x40, 1, 2, 3, 4}));
	EXPECT_EQ(Payload(*packet), payload);

	EXPECT_THROW(CProtocolPacket(OP_EDONKEYPROT, 1, nullptr, 4), CInvalidParamsEx);
}

TEST(Packet, SplitPieceKeepsTheHeaderBytesOfItsBuffer)
{
	CProtocolPacket packet(0x46, 2, OP_EDONKEYPROT);
	packet.SetSplit(true, false);
	// For a split piece the header is not written when framing: the 6 header bytes and the 2
	// payload bytes still hold the zeros of the fresh buffer.
	EXPECT_EQ(Frame(packet), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Packet, DatagramHeader)
{
	CProtocolPacket packet(0x21, 5, OP_KADEMLIAHEADER);
	const uint8_t* header = packet.GetUDPHeader();
	EXPECT_EQ(Bytes(header, 2), (std::vector<uint8_t>{OP_KADEMLIAHEADER, 0x21}));
	packet.SetOpCode(0x22);
	// A datagram header is just protocol and opcode, without a length. It is fetched again because
	// a changed opcode has to show in the next header.
	EXPECT_EQ(Bytes(packet.GetUDPHeader(), 2), (std::vector<uint8_t>{OP_KADEMLIAHEADER, 0x22}));
}

TEST(Packet, BuiltFromMemoryFileAndCopied)
{
	CMemFile file(16);
	for (uint8_t b = 1; b <= 20; ++b) {
		file.WriteUInt8(b);
	}
	// Position 7 shows that the packet takes the whole file from its start, all 20 bytes and not
	// the last 13, and leaves the position where it was.
	file.Seek(7);
	CProtocolPacket packet(file, OP_EDONKEYPROT, 0x15);
	EXPECT_EQ(file.GetPosition(), 7u);
	ASSERT_EQ(packet.GetPacketSize(), 20u);
	EXPECT_EQ(Payload(packet), Bytes(file.GetRawBuffer(), 20));

	packet.SetSplit(true, true);
	CProtocolPacket copy(packet);
	EXPECT_NE(copy.GetPayload(), packet.GetPayload());
	EXPECT_EQ(Payload(copy), Payload(packet));
	EXPECT_TRUE(copy.IsSplit() && copy.IsLastSplit());
	EXPECT_EQ(copy.GetOpCode(), 0x15);
	// The copy has its own frame buffer, headed as the original's.
	EXPECT_EQ(Frame(copy), Frame(packet));

	const std::vector<uint8_t> received{9, 8, 7};
	std::unique_ptr<CProtocolPacket> plain = Received(OP_PEXILPROT, received);
	CProtocolPacket plainCopy(*plain);
	EXPECT_EQ(Payload(plainCopy), received);
	EXPECT_NE(plainCopy.GetPayload(), plain->GetPayload());
}

TEST(Packet, CopyIntoPayloadIsBoundsChecked)
{
	CProtocolPacket packet(0x01, 20);
	uint8_t hash[16];
	for (uint8_t i = 0; i < 16; ++i) {
		hash[i] = uint8_t(0xA0 + i);
	}
	packet.CopyHashToPayload(hash);
	packet.CopyToPayload(16, hash, 4);
	EXPECT_EQ(Bytes(packet.GetPayload(), 16), Bytes(hash, 16));
	EXPECT_EQ(Bytes(packet.GetPayload() + 16, 4), Bytes(hash, 4));

	EXPECT_THROW(packet.CopyToPayload(17, hash, 4), CInvalidParamsEx);
	// In 32 bits this offset plus 0x20 wraps round to 0x10, which would look as if it fitted into
	// 20 bytes; the check has to hold without relying on that sum.
	EXPECT_THROW(packet.CopyToPayload(0xFFFFFFF0u, hash, 0x20), CInvalidParamsEx);
	CProtocolPacket small(0x01, 8);
	EXPECT_THROW(small.CopyHashToPayload(hash), CInvalidParamsEx);
	CProtocolPacket empty(0x01, 0);
	EXPECT_THROW(empty.CopyToPayload(0, hash, 1), CInvalidParamsEx);
	EXPECT_NO_THROW(empty.CopyToPayload(0, hash, 0));
}

TEST(Packet, StreamHeaderLengths)
{
	struct Case {
		uint32_t lengthField;
		uint32_t sizeFromHeader;
		bool accepted;
		uint32_t acceptedSize;
	};
	const Case cases[] = {
		{0, 0, false, 0},                  // not even an opcode
		{1, 0, true, 0},                   // an opcode without payload
		{2, 1, true, 1},
		{2000001, 2000000, true, 2000000}, // the largest payload taken
		{2000002, 2000001, false, 0},
		{0x7FFFFFEF, 0x7FFFFFEE, false, 0},
		{0x7FFFFFF0, 0, false, 0},
		{0xFFFFFFFF, 0, false, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.lengthField);
		const std::vector<uint8_t> header = Header(c.lengthField);
		// The size is the field less one for the opcode, but the fields 0, 1, 0x7FFFFFF0 and
		// 0xFFFFFFFF here all give 0. It takes CheckStreamHeader to tell a valid empty packet from
		// a bad length.
		EXPECT_EQ(CProtocolPacket::GetSizeFromHeader(header.data()), c.sizeFromHeader);
		// A marker value: a refused header must leave the caller's size untouched.
		uint32_t size = 0xDEADBEEF;
		EXPECT_EQ(CProtocolPacket::CheckStreamHeader(header.data(), size), c.accepted);
		EXPECT_EQ(size, c.accepted ? c.acceptedSize : 0xDEADBEEF);
	}
}

TEST(Packet, StreamProtocolBytes)
{
	// The counter is wider than a byte, since a uint8_t would wrap from 255 to 0 and the loop
	// would not end.
	for (unsigned value = 0; value < 256; ++value) {
		const bool known = value == 0x02 || value == 0x03 || value == 0x04 || value == 0xF4 || value == 0xF5;
		EXPECT_EQ(CProtocolPacket::IsStreamProtocol(uint8_t(value)), known) << value;
	}
}

TEST(Packet, PackKeepsOnlyASmallerFormAndUnpackRestoresIt)
{
	struct Case {
		uint8_t protocol;
		uint8_t packedProtocol;
	};
	const Case cases[] = {
		{OP_EDONKEYPROT, OP_PACKEDPROT},
		{OP_PEXILPROT, OP_PACKEDPROT},
		{OP_ED2KV2PROT, OP_PACKEDPROT},
		{OP_KADEMLIAHEADER, OP_KADEMLIAPACKEDPROT},
	};
	const std::vector<uint8_t> text = Words(5000);
	for (const Case& c : cases) {
		SCOPED_TRACE(int(c.protocol));
		CProtocolPacket packet(0x33, uint32_t(text.size()), c.protocol);
		packet.CopyToPayload(0, text.data(), uint32_t(text.size()));
		packet.Pack();
		EXPECT_TRUE(packet.IsPacked());
		EXPECT_EQ(packet.GetProtocol(), c.packedProtocol);
		EXPECT_LT(packet.GetPacketSize(), text.size());
		EXPECT_EQ(Payload(packet), Deflate(text));

		// The packed packet frames with its packed size.
		CProtocolPacket sent(packet);
		const std::vector<uint8_t> frame = Frame(sent);
		EXPECT_EQ(frame.size(), packet.GetPacketSize() + 6u);
		EXPECT_EQ(CProtocolPacket::GetSizeFromHeader(frame.data()), packet.GetPacketSize());

		ASSERT_TRUE(packet.Unpack(50000));
		// Unpacking does not restore the first protocol: in all four cases the result is
		// OP_PEXILPROT, the Kademlia one included.
		EXPECT_EQ(packet.GetProtocol(), OP_PEXILPROT);
		EXPECT_EQ(Payload(packet), text);
	}
}

// Packing reuses one zlib stream per thread: whatever was packed before
// (a long payload filling the window, a small one, noise), each packet gets
// exactly the bytes of a fresh level-9 stream of its own payload, on every
// thread.
TEST(Packet, EachPackGivesTheBytesOfAFreshStreamWhateverCameBefore)
{
	const std::vector<uint8_t> words = Words(100000);
	// The tail repeats the end of the long payload packed just before it. A stream that kept its
	// window could refer back to those bytes and would give shorter, different output.
	std::vector<uint8_t> tail(words.end() - 3000, words.end());
	std::vector<uint8_t> mixed = Noise(900);
	mixed.insert(mixed.end(), words.begin(), words.begin() + 900);
	const std::vector<std::vector<uint8_t>> payloads = {
		words, tail, std::vector<uint8_t>(4096, 0), mixed, Noise(5000), Words(250), tail, words,
		std::vector<uint8_t>(201, 7)};
	auto packAll = [&payloads]() {
		size_t packed = 0;
		for (size_t i = 0; i < payloads.size(); ++i) {
			SCOPED_TRACE(i);
			const std::vector<uint8_t>& payload = payloads[i];
			CProtocolPacket packet(0x33, uint32_t(payload.size()), OP_KADEMLIAHEADER);
			packet.CopyToPayload(0, payload.data(), uint32_t(payload.size()));
			packet.Pack();
			const std::vector<uint8_t> fresh = Deflate(payload);
			// A packed form is kept only if it is strictly smaller; at equal size the packet stays
			// plain.
			if (fresh.size() < payload.size()) {
				EXPECT_TRUE(packet.IsPacked());
				EXPECT_EQ(Payload(packet), fresh);
				++packed;
			} else {
				EXPECT_FALSE(packet.IsPacked());
				EXPECT_EQ(Payload(packet), payload);
			}
		}
		return packed;
	};
	EXPECT_EQ(payloads.size() - 1, packAll()) << "all but the noise pack smaller";
	size_t onOtherThread = 0;
	// The second thread starts with a zlib stream of its own. Its count is read after join, which
	// makes the plain variable enough.
	std::thread other([&]() { onOtherThread = packAll(); });
	other.join();
	EXPECT_EQ(payloads.size() - 1, onOtherThread);
}

TEST(Packet, PackLeavesIncompressibleAndEmptyPayloads)
{
	// zlib's header and checksum alone take 6 bytes, so short payloads grow, and noise of 10240
	// bytes gains nothing to make up for them.
	for (const size_t length : {size_t(0), size_t(1), size_t(12), size_t(10240)}) {
		SCOPED_TRACE(length);
		const std::vector<uint8_t> noise = Noise(length);
		CProtocolPacket packet(0x33, uint32_t(length), OP_KADEMLIAHEADER);
		packet.CopyToPayload(0, noise.data(), uint32_t(length));
		packet.Pack();
		EXPECT_FALSE(packet.IsPacked());
		EXPECT_EQ(packet.GetProtocol(), OP_KADEMLIAHEADER);
		EXPECT_EQ(packet.GetPacketSize(), length);
		if (length > 0) {
			EXPECT_EQ(Payload(packet), noise);
		}
	}
}

TEST(Packet, UnpackOffersTenTimesThePayloadPlus300UpToTheLimit)
{
	struct Case {
		size_t packedSize;   // the payload is padded to this size
		uint32_t limit;
		size_t plainSize;
		bool fits;
	};
	const Case cases[] = {
		{100, 50000, 1300, true},     // 100 * 10 + 300
		{100, 50000, 1301, false},
		{100, 1000, 1000, true},      // the limit is lower
		{100, 1000, 1001, false},
		{10000, 50000, 50000, true},  // 10000 * 10 + 300 is lowered to the limit
		{10000, 50000, 50001, false},
		{10000, 250000, 100300, true},
		{10000, 250000, 100301, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(std::to_string(c.packedSize) + "/" + std::to_string(c.limit) + "/" + std::to_string(c.plainSize));
		const std::vector<uint8_t> plain = Text(c.plainSize);
		std::vector<uint8_t> packed = Deflate(plain);
		// The room offered depends on the packed size, so padding lets each case choose it. The
		// text must pack to no more than that size, or the resize would cut into the stream
		// instead of padding it.
		ASSERT_LE(packed.size(), c.packedSize);
		// zlib stops at the end of its stream; what follows is ignored.
		packed.resize(c.packedSize, 0xEE);
		std::unique_ptr<CProtocolPacket> packet = Received(OP_PACKEDPROT, packed);
		EXPECT_EQ(packet->Unpack(c.limit), c.fits);
		if (c.fits) {
			EXPECT_EQ(Payload(*packet), plain);
			EXPECT_EQ(packet->GetProtocol(), OP_PEXILPROT);
		} else {
			EXPECT_EQ(Payload(*packet), packed);
			EXPECT_EQ(packet->GetProtocol(), OP_PACKEDPROT);
		}
	}
}

TEST(Packet, UnpackRefusesBadDataAndLeavesThePacket)
{
	std::vector<uint8_t> corrupt = Deflate(Text(3000));
	corrupt[corrupt.size() / 2] ^= 0x55;
	std::vector<uint8_t> truncated = Deflate(Text(3000));
	truncated.resize(truncated.size() - 5);
	// 2 MB of zeros packs into about 2 KB: far more than any limit.
	const std::vector<uint8_t> bomb = Deflate(std::vector<uint8_t>(2000000, 0));

	const std::vector<std::vector<uint8_t>> inputs{corrupt, truncated, bomb, Noise(64), {0x78}};
	for (const std::vector<uint8_t>& input : inputs) {
		SCOPED_TRACE(input.size());
		std::unique_ptr<CProtocolPacket> packet = Received(OP_PACKEDPROT, input);
		// Even the highest limit used here does not help the zeros: about 2 KB packed offers some
		// 20 KB of room, against 2 MB needed.
		EXPECT_FALSE(packet->Unpack(250000));
		EXPECT_EQ(packet->GetProtocol(), OP_PACKEDPROT);
		EXPECT_EQ(Payload(*packet), input);
	}

	CProtocolPacket empty(0x01, 0, OP_PACKEDPROT);
	EXPECT_FALSE(empty.Unpack(50000));
	EXPECT_FALSE(Received(OP_PACKEDPROT, Deflate(Text(10)))->Unpack(0));
}

TEST(Packet, UnpackOfPackedEd2kV2GivesTheExtendedProtocol)
{
	// 700 bytes fit once the packed form has 40 or more, as 40 * 10 + 300 = 700.
	const std::vector<uint8_t> text = Text(700);
	std::unique_ptr<CProtocolPacket> packet = Received(OP_ED2KV2PACKEDPROT, Deflate(text));
	ASSERT_TRUE(packet->Unpack(50000));
	EXPECT_EQ(packet->GetProtocol(), OP_PEXILPROT);
	EXPECT_EQ(Payload(*packet), text);
}
