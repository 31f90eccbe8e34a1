#include "net/EncryptedDatagramSocket.h"
#include "net/Sam.h"

#include "base/Hash.h"
#include "base/Preferences.h"
#include "base/KadId128.h"
#include "base/I2PAddress.h"
#include "net/OwnDestination.h"
#include "net/RC4EncryptableBuffer.h"
#include "support/DatagramKeys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The fixed values of the wire format. Every node must use the same ones, so
// these tests pin them: a change here breaks the network.
constexpr uint32_t kPeerMagic = 0x4B3D19E7u;
// The magic is the first encrypted field, and a wrong key turns it into something else, which is
// how a decoder notices that it used the wrong key. Peer and server datagrams have different
// magics, so one kind is not accepted as the other.
constexpr uint32_t kServerMagic = 0x71C2A85Du;
// Last byte of the method 1 key material, behind the user hash and the sender code.
constexpr uint8_t kPeerRole = 0x6B;
// The two server roles give each direction its own RC4 key even though both share the same 32-bit
// server key.
constexpr uint8_t kServerToClientRole = 0xA5;
constexpr uint8_t kClientToServerRole = 0x6C;

// First bytes that mark a datagram as plain. The encoder must not pick one of them as marker, and
// the client decoder must leave datagrams that start with one alone.
const uint8_t kPlainMarkers[] = {0x03, 0x04, 0x05, 0x06, 0xA3, 0xB2};

// Writes the low byte first whatever the byte order of the host: 0x12345678 becomes 78 56 34 12.
void AppendUInt32(std::vector<uint8_t>& out, uint32_t value)
{
	for (int shift = 0; shift < 32; shift += 8) {
		out.push_back(static_cast<uint8_t>(value >> shift));
	}
}

using tolvo_test::FakeVerifyKey;

// An obfuscated datagram built from the format alone: marker, key part, then
// under RC4 (keyed with the MD5 of material + key part, no discard) the
// magic, the padding length byte, padding, the verify keys for Kademlia and
// the plain datagram.
struct Sealed {
	// The low bits name the method to try first: bit 0 set means method 1, 00 means method 0 and
	// 10 means method 2. The default 0x11 is odd and so stands for method 1.
	uint8_t marker = 0x11;
	uint16_t keyPart = 0xBEEF;
	// Chooses the method or the server direction; the fixture's Method0, Method1, Method2 and
	// Server produce it.
	std::vector<uint8_t> material; // without the key part
	uint32_t magic = kPeerMagic;
	// Kept apart from paddingLength so that a test can announce more padding than there is, or set
	// high bits that a server datagram ignores.
	uint8_t paddingByte = 0;       // as written
	uint8_t paddingLength = 0;     // padding bytes that follow
	// Set for Kademlia datagrams only. The two keys add 8 bytes, so the header grows from 8 to 16
	// bytes.
	bool verifyKeys = false;
	uint32_t receiverKey = 0;
	uint32_t senderKey = 0;
	std::vector<uint8_t> plain;

	std::vector<uint8_t> Build() const
	{
		// The key part enters the hash low byte first, in the same order as it is sent. 0xBEEF
		// goes in as EF BE.
		std::vector<uint8_t> keyMaterial = material;
		keyMaterial.push_back(uint8_t(keyPart));
		keyMaterial.push_back(uint8_t(keyPart >> 8));
		const CMD5Digest key(keyMaterial.data(), keyMaterial.size());

		// Field order matters, since RC4 is a stream cipher: a byte decrypts properly only at the
		// position at which it was encrypted.
		std::vector<uint8_t> body;
		AppendUInt32(body, magic);
		body.push_back(paddingByte);
		for (uint8_t i = 0; i < paddingLength; ++i) {
			body.push_back(uint8_t(0xC0 + i));
		}
		if (verifyKeys) {
			AppendUInt32(body, receiverKey);
			AppendUInt32(body, senderKey);
		}
		body.insert(body.end(), plain.begin(), plain.end());

		CRC4EncryptableBuffer rc4;
		rc4.SetKey(key.GetHash(), true);
		// One pass covers the header fields and the payload with a single running key stream. A
		// datagram cut short therefore still decrypts properly up to the cut.
		rc4.RC4Crypt(body.data(), body.data(), uint32_t(body.size()));
		// These three bytes stay readable, because the receiver needs the key part before it can
		// derive the key. With the magic and the padding length byte they make up the 8 byte
		// header.
		std::vector<uint8_t> out{marker, uint8_t(keyPart), uint8_t(keyPart >> 8)};
		out.insert(out.end(), body.begin(), body.end());
		return out;
	}
};

// Result of one decoder call. It keeps an offset instead of the decoder's pointer, so it stays
// valid when the struct and its buffer are copied.
struct Decoded {
	uint32_t length = 0;
	size_t offset = 0; // of the data start in the buffer
	uint32_t receiverKey = 0;
	uint32_t senderKey = 0;
	// Own copy of the input, since the decoder works in place and the tests need the original for
	// comparison.
	std::vector<uint8_t> buffer;

	// Needs offset + length to lie within the buffer, which holds both for a decoded datagram and
	// for one returned whole.
	std::vector<uint8_t> Data() const
	{
		return std::vector<uint8_t>(buffer.begin() + offset, buffer.begin() + offset + length);
	}
};

class DatagramObfuscation : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (uint8_t i = 0; i < 16; ++i) {
			m_receiver.userHash[i] = uint8_t(0x10 + i);
		}
		m_receiverId = CKadId128(0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u);
		// Method 0 is keyed with this byte form of the id. The encoder's target and Method0 both
		// read it from m_receiver.kadId, so they agree on the byte order.
		CEncryptedDatagramSocket::KadIdToKeyBytes(m_receiverId, m_receiver.kadId);
		m_receiver.kademliaRunning = true;
		m_receiver.verifyKey = FakeVerifyKey;

		// The first four bytes, read low byte first, give 0x12345678, the same value as
		// SenderCode. The encoder takes the sender from COwnDestinationCode and the decoder takes
		// it from m_sender, so the two must match or method 1 and method 2 keys would differ.
		uint8_t raw[CI2PAddress::RAW_SIZE] = {};
		raw[0] = 0x78;
		raw[1] = 0x56;
		raw[2] = 0x34;
		raw[3] = 0x12;
		raw[100] = 0x42;
		m_sender.SetRawDestination(raw);
		ASSERT_TRUE(m_sender.IsValid());
		COwnDestinationCode::Set(SenderCode());

		// Saved because the preference is global and one test switches it off; TearDown puts it
		// back.
		m_savedSupported = CPreferenceStore::IsClientCryptLayerSupported;
		CPreferenceStore::IsClientCryptLayerSupported = true;
		// Taking a counter also resets it. Emptying both here keeps bytes counted by an earlier
		// test out of the exact values expected later.
		CEncryptedDatagramSocket::TakeUploadOverhead();
		CEncryptedDatagramSocket::TakeDownloadOverhead();
	}

	void TearDown() override
	{
		COwnDestinationCode::Clear();
		CPreferenceStore::IsClientCryptLayerSupported = m_savedSupported;
	}

	uint32_t SenderCode() const { return 0x12345678u; }

	// A plain Kademlia or peer datagram: protocol, opcode, payload.
	static std::vector<uint8_t> Plain(size_t payload, uint8_t protocol = OP_PEXILPROT)
	{
		// The result is two bytes longer than the payload asked for: Plain(30) has 32 bytes and
		// Plain(1) has 3.
		std::vector<uint8_t> datagram{protocol, 0x90};
		for (size_t i = 0; i < payload; ++i) {
			datagram.push_back(uint8_t(i * 7 + 1));
		}
		return datagram;
	}

	// Runs the client decoder on a copy of the datagram, with m_sender as the source address.
	Decoded DecodeClient(const std::vector<uint8_t>& datagram, const DatagramOwnKeys& own) const
	{
		Decoded result;
		result.buffer = datagram;
		uint8_t* start = nullptr;
		uint8_t* buffer = result.buffer.empty() ? nullptr : result.buffer.data();
		// Neither value is one the tests expect back, so a 0 in the result shows that the decoder
		// really wrote the output.
		result.receiverKey = 0xFFFFFFFF;
		result.senderKey = 0xFFFFFFFF;
		result.length = CEncryptedDatagramSocket::DecodeClientDatagram(buffer, uint32_t(datagram.size()), start,
			m_sender, &result.receiverKey, &result.senderKey, own);
		// For an empty datagram both pointers must be null, which gives offset 0; the decoder
		// therefore has to set start even when there is nothing to decode.
		result.offset = size_t(start - buffer);
		return result;
	}

	// Server datagrams carry no verify keys, so those two fields of the result stay 0.
	Decoded DecodeServer(const std::vector<uint8_t>& datagram, uint32_t key) const
	{
		Decoded result;
		result.buffer = datagram;
		uint8_t* start = nullptr;
		uint8_t* buffer = result.buffer.empty() ? nullptr : result.buffer.data();
		result.length = CEncryptedDatagramSocket::DecodeServerDatagram(buffer, uint32_t(datagram.size()), start, key);
		result.offset = size_t(start - buffer);
		return result;
	}

	// The key material of the three client methods and the server, as the
	// receiver derives it.
	std::vector<uint8_t> Method0() const { return {m_receiver.kadId, m_receiver.kadId + 16}; }
	// 21 bytes: the user hash at 0 to 15, the sender code at 16 to 19 and the role at 20.
	// DecoderTakesBadHeadersAsPlain changes single bytes by these positions.
	std::vector<uint8_t> Method1() const
	{
		std::vector<uint8_t> material(m_receiver.userHash, m_receiver.userHash + 16);
		AppendUInt32(material, SenderCode());
		material.push_back(kPeerRole);
		return material;
	}
	// Only the four bytes of the verify key the receiver computes for this sender. The encoder
	// gets the same number as its receiverKey argument.
	std::vector<uint8_t> Method2() const
	{
		std::vector<uint8_t> material;
		AppendUInt32(material, FakeVerifyKey(SenderCode()));
		return material;
	}
	// Five bytes, the server key and the role for the direction.
	static std::vector<uint8_t> Server(uint32_t key, uint8_t role)
	{
		std::vector<uint8_t> material;
		AppendUInt32(material, key);
		material.push_back(role);
		return material;
	}

	// Expects the whole input back. The buffer check matters because the decoder may try several
	// keys, and a failed try must not leave half decrypted bytes behind for the plain datagram
	// handler.
	static void ExpectPlain(const Decoded& decoded, const std::vector<uint8_t>& input)
	{
		EXPECT_EQ(decoded.length, input.size());
		EXPECT_EQ(decoded.offset, 0u);
		EXPECT_EQ(decoded.buffer, input); // scratch decryption left it alone
	}

	DatagramOwnKeys m_receiver;
	CKadId128 m_receiverId;
	CI2PAddress m_sender;
	bool m_savedSupported = true;
};

} // namespace

// Sends a peer datagram through encoder and decoder, then compares the encoded bytes with the
// reference build. The round trip alone would miss a format change made on both sides.
TEST_F(DatagramObfuscation, PeerDatagramRoundTrip)
{
	const std::vector<uint8_t> plain = Plain(30);
	std::vector<uint8_t> datagram = plain;
	EXPECT_EQ(CEncryptedDatagramSocket::EncodeClientDatagram(datagram, m_receiver.userHash, false, 0, 0),
		plain.size() + 8);
	ASSERT_EQ(datagram.size(), plain.size() + 8);
	EXPECT_EQ(datagram[0] & 0x01, 0x01);
	EXPECT_EQ(CEncryptedDatagramSocket::TakeUploadOverhead(), 8u);

	// The receiver does not need Kademlia for peer datagrams.
	DatagramOwnKeys own = m_receiver;
	own.kademliaRunning = false;
	const Decoded decoded = DecodeClient(datagram, own);
	EXPECT_EQ(decoded.Data(), plain);
	EXPECT_EQ(decoded.offset, 8u);
	EXPECT_EQ(decoded.receiverKey, 0u);
	EXPECT_EQ(decoded.senderKey, 0u);
	EXPECT_EQ(CEncryptedDatagramSocket::TakeDownloadOverhead(), 8u);

	// Pinned format: the reference build with the same marker and key part
	// gives the very same bytes.
	Sealed reference;
	// The encoder chooses the marker and the key part itself, so they are read from its output;
	// the rest of the datagram then follows from them.
	reference.marker = datagram[0];
	reference.keyPart = uint16_t(datagram[1] | (datagram[2] << 8));
	reference.material = Method1();
	reference.plain = plain;
	EXPECT_EQ(reference.Build(), datagram);
}

// The encoder prefers the id and turns to the verify key when the id is missing or all zero. In
// each case the receiver key it was given also travels in the header and comes out of the decoder
// again.
TEST_F(DatagramObfuscation, KademliaRoundTripsWithIdAndWithVerifyKey)
{
	uint8_t zeroId[16] = {};
	struct Case {
		const char* name;
		const uint8_t* target;
		uint32_t receiverKey;
		uint8_t markerBits;
	};
	const Case cases[] = {
		{"id known", m_receiver.kadId, 0, 0x00},
		{"id and key known", m_receiver.kadId, FakeVerifyKey(SenderCode()), 0x00},
		{"key only", nullptr, FakeVerifyKey(SenderCode()), 0x02},
		{"zero id, key", zeroId, FakeVerifyKey(SenderCode()), 0x02},
	};
	const std::vector<uint8_t> plain = Plain(40, OP_KADEMLIAHEADER);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> datagram = plain;
		ASSERT_EQ(CEncryptedDatagramSocket::EncodeClientDatagram(datagram, c.target, true, c.receiverKey, 0xCAFEF00Du),
			plain.size() + 16);
		EXPECT_EQ(datagram[0] & 0x03, c.markerBits);
		// Read in every round, which also resets the counter; otherwise the second case would see
		// 32.
		EXPECT_EQ(CEncryptedDatagramSocket::TakeUploadOverhead(), 16u);

		const Decoded decoded = DecodeClient(datagram, m_receiver);
		EXPECT_EQ(decoded.Data(), plain);
		EXPECT_EQ(decoded.offset, 16u);
		EXPECT_EQ(decoded.receiverKey, c.receiverKey);
		EXPECT_EQ(decoded.senderKey, 0xCAFEF00Du);
		EXPECT_EQ(CEncryptedDatagramSocket::TakeDownloadOverhead(), 16u);
	}
}

// Without usable key material the encoder must return the size it was given, keep the bytes and
// count no overhead. Since nothing changes, one datagram can serve all the calls.
TEST_F(DatagramObfuscation, EncodersLeaveDatagramsTheyCannotKey)
{
	const std::vector<uint8_t> plain = Plain(10);
	uint8_t zeroId[16] = {};

	std::vector<uint8_t> datagram = plain;
	EXPECT_EQ(CEncryptedDatagramSocket::EncodeClientDatagram(datagram, nullptr, true, 0, 5), plain.size());
	EXPECT_EQ(CEncryptedDatagramSocket::EncodeClientDatagram(datagram, zeroId, true, 0, 5), plain.size());
	// A peer datagram needs the receiver's hash and our own destination code.
	EXPECT_EQ(CEncryptedDatagramSocket::EncodeClientDatagram(datagram, nullptr, false, 0, 0), plain.size());
	// The receiver hash is there this time, so the missing own code alone must stop the encoder.
	COwnDestinationCode::Clear();
	EXPECT_EQ(CEncryptedDatagramSocket::EncodeClientDatagram(datagram, m_receiver.userHash, false, 0, 0),
		plain.size());
	EXPECT_EQ(datagram, plain);
	EXPECT_EQ(CEncryptedDatagramSocket::TakeUploadOverhead(), 0u);
}

TEST_F(DatagramObfuscation, MarkersNameTheMethodAndAvoidPlainValues)
{
	// The mask selects the marker bits that matter. Method 1 fixes bit 0 only, while the Kademlia
	// methods fix the two lowest bits.
	struct Case {
		const uint8_t* target;
		bool kademlia;
		uint32_t receiverKey;
		uint8_t mask;
		uint8_t bits;
	};
	const Case cases[] = {
		{m_receiver.userHash, false, 0, 0x01, 0x01},
		{m_receiver.kadId, true, 0, 0x03, 0x00},
		{nullptr, true, 77, 0x03, 0x02},
	};
	for (const Case& c : cases) {
		// Markers can differ from call to call, so many rounds are needed. Each method has plain
		// values that fit its bits: 0x03, 0x05 and 0xA3 for method 1, 0x04 for method 0, and 0x06
		// and 0xB2 for method 2.
		for (int n = 0; n < 300; ++n) {
			std::vector<uint8_t> datagram = Plain(1);
			CEncryptedDatagramSocket::EncodeClientDatagram(datagram, c.target, c.kademlia, c.receiverKey, 0);
			const uint8_t marker = datagram[0];
			ASSERT_EQ(marker & c.mask, c.bits) << int(marker);
			for (const uint8_t plainMarker : kPlainMarkers) {
				ASSERT_NE(marker, plainMarker);
			}
		}
	}
	for (int n = 0; n < 300; ++n) {
		std::vector<uint8_t> datagram = Plain(1, OP_EDONKEYPROT);
		// Three plain bytes and the 8 byte header make 11.
		ASSERT_EQ(CEncryptedDatagramSocket::EncodeServerDatagram(datagram, 0x600DF00Du), 11u);
		ASSERT_NE(datagram[0], OP_EDONKEYPROT);
	}
}

// The marker is only a hint about which method to try first. With Kademlia running, the decoder
// goes on to the other methods when the magic does not match; with it stopped, only method 1 is
// left.
TEST_F(DatagramObfuscation, DecoderTriesTheOtherMethodsOnlyWithKademliaRunning)
{
	// Marker 0x11 names method 1; the datagram is keyed with another method.
	const std::vector<uint8_t> plain = Plain(1, OP_KADEMLIAHEADER);
	DatagramOwnKeys stopped = m_receiver;
	stopped.kademliaRunning = false;

	for (const auto& material : {Method2(), Method0()}) {
		Sealed sealed;
		sealed.marker = 0x11;
		sealed.material = material;
		sealed.verifyKeys = true;
		sealed.receiverKey = 1;
		sealed.senderKey = 2;
		sealed.plain = plain;
		const std::vector<uint8_t> datagram = sealed.Build();

		const Decoded running = DecodeClient(datagram, m_receiver);
		EXPECT_EQ(running.Data(), plain);
		EXPECT_EQ(running.receiverKey, 1u);
		EXPECT_EQ(running.senderKey, 2u);
		ExpectPlain(DecodeClient(datagram, stopped), datagram);
	}

	// With Kademlia stopped a peer datagram decodes whatever its marker says.
	Sealed peer;
	// 0x10 names method 0, yet the datagram is keyed with method 1. A running receiver reaches it
	// by trying on, a stopped one goes to method 1 directly.
	peer.marker = 0x10;
	peer.material = Method1();
	peer.plain = Plain(5);
	EXPECT_EQ(DecodeClient(peer.Build(), stopped).Data(), peer.plain);
	EXPECT_EQ(DecodeClient(peer.Build(), m_receiver).Data(), peer.plain);

	// Method 2 cannot be tried without the verify keys.
	Sealed byKey;
	byKey.marker = 0x12;
	byKey.material = Method2();
	byKey.verifyKeys = true;
	byKey.plain = plain;
	DatagramOwnKeys noVerify = m_receiver;
	// Without the function the receiver cannot compute its key for this sender. The methods that
	// remain find no matching magic, so the datagram counts as plain.
	noVerify.verifyKey = nullptr;
	ExpectPlain(DecodeClient(byKey.Build(), noVerify), byKey.Build());
}

// The data must start behind the announced padding, and the padding counts as overhead. With 200
// padding bytes a peer datagram starts its data at 208, and a Kademlia datagram at 216.
TEST_F(DatagramObfuscation, DecoderSkipsPadding)
{
	const std::vector<uint8_t> plain = Plain(6);
	for (const uint8_t padding : {uint8_t(0), uint8_t(1), uint8_t(7), uint8_t(200)}) {
		SCOPED_TRACE(int(padding));
		Sealed peer;
		peer.material = Method1();
		peer.paddingByte = padding;
		peer.paddingLength = padding;
		peer.plain = plain;
		const Decoded decoded = DecodeClient(peer.Build(), m_receiver);
		EXPECT_EQ(decoded.Data(), plain);
		EXPECT_EQ(decoded.offset, 8u + padding);
		EXPECT_EQ(CEncryptedDatagramSocket::TakeDownloadOverhead(), 8u + padding);

		// Takes over the padding and the plain data from the peer case. The verify keys follow the
		// padding, so the decoder must skip it before it reads them.
		Sealed kad = peer;
		kad.marker = 0x10;
		kad.material = Method0();
		kad.verifyKeys = true;
		kad.receiverKey = 3;
		kad.senderKey = 4;
		const Decoded kadDecoded = DecodeClient(kad.Build(), m_receiver);
		EXPECT_EQ(kadDecoded.Data(), plain);
		EXPECT_EQ(kadDecoded.receiverKey, 3u);
		EXPECT_EQ(kadDecoded.senderKey, 4u);
		EXPECT_EQ(CEncryptedDatagramSocket::TakeDownloadOverhead(), 16u + padding);
	}

	// A server pads by the low four bits only: 0x23 means 3 bytes.
	Sealed server;
	server.marker = 0x77;
	server.material = Server(0x600DF00Du, kServerToClientRole);
	server.magic = kServerMagic;
	server.paddingByte = 0x23;
	server.paddingLength = 3;
	server.plain = Plain(4, OP_EDONKEYPROT);
	const Decoded decoded = DecodeServer(server.Build(), 0x600DF00Du);
	EXPECT_EQ(decoded.Data(), server.plain);
	// 8 header bytes and 3 padding bytes.
	EXPECT_EQ(decoded.offset, 11u);
}

TEST_F(DatagramObfuscation, DecodeFailuresForLengthsUpTo20)
{
	// For every total length 0..20: garbage, and genuine datagrams of each
	// method cut to that length. Whatever does not decode comes back whole.
	for (size_t length = 0; length <= 20; ++length) {
		SCOPED_TRACE(length);
		std::vector<uint8_t> garbage(length);
		for (size_t i = 0; i < length; ++i) {
			// Starts with 0x11, which is not a plain marker, so the decoder cannot turn the data
			// away by its first byte.
			garbage[i] = uint8_t(0x11 + i * 31);
		}
		ExpectPlain(DecodeClient(garbage, m_receiver), garbage);
		ExpectPlain(DecodeServer(garbage, 0x600DF00Du), garbage);

		struct Case {
			const char* name;
			std::vector<uint8_t> material;
			uint8_t marker;
			bool kademlia;
			// Bytes in front of the data. A datagram needs at least one byte more than this to
			// decode.
			size_t header;
		};
		const Case cases[] = {
			{"method 1", Method1(), 0x11, false, 8},
			{"method 0", Method0(), 0x10, true, 16},
			{"method 2", Method2(), 0x12, true, 16},
		};
		for (const Case& c : cases) {
			SCOPED_TRACE(c.name);
			Sealed sealed;
			sealed.marker = c.marker;
			sealed.material = c.material;
			sealed.verifyKeys = c.kademlia;
			sealed.receiverKey = 9;
			sealed.senderKey = 10;
			sealed.plain = Plain(20);
			std::vector<uint8_t> datagram = sealed.Build();
			// Cuts the finished datagram, not the plain data, so the header fields that remain are
			// still genuine.
			datagram.resize(length);
			const Decoded decoded = DecodeClient(datagram, m_receiver);
			// The comparison is strict: a method 1 datagram of 8 bytes has a complete header but
			// no data and comes back whole, while 9 bytes give one data byte. For the Kademlia
			// methods, lengths 9 to 16 cover a matching magic with the verify keys or the data
			// missing.
			if (length > c.header) {
				EXPECT_EQ(decoded.length, length - c.header);
				EXPECT_EQ(decoded.offset, c.header);
				EXPECT_EQ(decoded.Data(), std::vector<uint8_t>(sealed.plain.begin(),
													   sealed.plain.begin() + (length - c.header)));
			} else {
				ExpectPlain(decoded, datagram);
				// The decoder must clear both keys on failure too, so a caller does not take over
				// old values.
				EXPECT_EQ(decoded.receiverKey, 0u);
				EXPECT_EQ(decoded.senderKey, 0u);
			}
		}

		Sealed server;
		server.marker = 0x77;
		server.material = Server(0x600DF00Du, kServerToClientRole);
		server.magic = kServerMagic;
		server.plain = Plain(20, OP_EDONKEYPROT);
		std::vector<uint8_t> datagram = server.Build();
		datagram.resize(length);
		const Decoded decoded = DecodeServer(datagram, 0x600DF00Du);
		if (length > 8) {
			EXPECT_EQ(decoded.length, length - 8);
		} else {
			ExpectPlain(decoded, datagram);
		}
	}
}

// Starts from a datagram known to decode and changes one thing at a time, so each failure can be
// put down to that one change.
TEST_F(DatagramObfuscation, DecoderTakesBadHeadersAsPlain)
{
	Sealed good;
	good.material = Method1();
	good.plain = Plain(12);
	ASSERT_EQ(DecodeClient(good.Build(), m_receiver).Data(), good.plain);

	std::vector<Sealed> bad;
	for (const uint8_t marker : kPlainMarkers) {
		Sealed s = good;
		s.marker = marker; // plain protocol bytes are never decrypted
		bad.push_back(s);
	}
	Sealed wrongMagic = good;
	// A single wrong bit is enough to reject the datagram.
	wrongMagic.magic = kPeerMagic ^ 1;
	bad.push_back(wrongMagic);
	Sealed serverMagic = good;
	serverMagic.magic = kServerMagic;
	bad.push_back(serverMagic);
	Sealed wrongRole = good;
	// Index 20 is the role byte behind the hash and the sender code.
	wrongRole.material[20] = kClientToServerRole;
	bad.push_back(wrongRole);
	Sealed otherSender = good;
	otherSender.material[16] ^= 0xFF; // keyed for a different sender code
	bad.push_back(otherSender);
	Sealed paddingTooLong = good;
	// 12 payload bytes make 14 plain bytes, and a padding length of 14 would use them all up.
	paddingTooLong.paddingByte = uint8_t(good.plain.size()); // no byte left behind the padding
	bad.push_back(paddingTooLong);
	Sealed paddingMax = good;
	// 255 reaches past the end of the datagram, so the length must be checked before the decoder
	// moves on by it.
	paddingMax.paddingByte = 255;
	bad.push_back(paddingMax);

	for (size_t i = 0; i < bad.size(); ++i) {
		SCOPED_TRACE(i);
		const std::vector<uint8_t> datagram = bad[i].Build();
		ExpectPlain(DecodeClient(datagram, m_receiver), datagram);
	}

	// Without the verify-key outputs everything is plain.
	std::vector<uint8_t> datagram = good.Build();
	// The receiver key output is null here while the sender key output is given, so one missing
	// pointer is enough to keep the datagram plain.
	uint8_t* start = nullptr;
	uint32_t key = 0;
	EXPECT_EQ(CEncryptedDatagramSocket::DecodeClientDatagram(datagram.data(), uint32_t(datagram.size()), start,
				  m_sender, nullptr, &key, m_receiver),
		datagram.size());
	EXPECT_EQ(start, datagram.data());
	EXPECT_EQ(datagram, good.Build());
}

// Covers both directions. Since the decoder only knows the server's role, the encoder's output
// cannot be checked by a round trip and is compared with the reference build instead.
TEST_F(DatagramObfuscation, ServerDatagrams)
{
	const uint32_t key = 0x600DF00Du;
	const std::vector<uint8_t> plain = Plain(25, OP_EDONKEYPROT);

	// What we send is keyed for the server's direction: the reference
	// build with the client-to-server role reproduces it.
	std::vector<uint8_t> sent = plain;
	ASSERT_EQ(CEncryptedDatagramSocket::EncodeServerDatagram(sent, key), plain.size() + 8);
	EXPECT_EQ(CEncryptedDatagramSocket::TakeUploadOverhead(), 8u);
	Sealed reference;
	reference.marker = sent[0];
	reference.keyPart = uint16_t(sent[1] | (sent[2] << 8));
	reference.material = Server(key, kClientToServerRole);
	reference.magic = kServerMagic;
	reference.plain = plain;
	EXPECT_EQ(reference.Build(), sent);
	// ... so it does not decode as an answer of the server.
	ExpectPlain(DecodeServer(sent, key), sent);

	Sealed answer;
	answer.marker = 0x98;
	answer.material = Server(key, kServerToClientRole);
	answer.magic = kServerMagic;
	answer.plain = plain;
	const std::vector<uint8_t> received = answer.Build();
	const Decoded decoded = DecodeServer(received, key);
	EXPECT_EQ(decoded.Data(), plain);
	EXPECT_EQ(CEncryptedDatagramSocket::TakeDownloadOverhead(), 8u);

	// Neither key 0 nor a neighbouring key may open the datagram.
	ExpectPlain(DecodeServer(received, 0), received);
	ExpectPlain(DecodeServer(received, key + 1), received);
	Sealed plainMarker = answer;
	plainMarker.marker = OP_EDONKEYPROT;
	ExpectPlain(DecodeServer(plainMarker.Build(), key), plainMarker.Build());
	Sealed peerMagic = answer;
	peerMagic.magic = kPeerMagic;
	ExpectPlain(DecodeServer(peerMagic.Build(), key), peerMagic.Build());
	Sealed padding = answer;
	padding.paddingByte = 0xFF; // the high bits do not count: 15 bytes
	padding.paddingLength = 15;
	EXPECT_EQ(DecodeServer(padding.Build(), key).Data(), plain);
	Sealed paddingTooLong = answer;
	// The padding uses up exactly these 3 bytes and leaves no data.
	paddingTooLong.plain = Plain(1, OP_EDONKEYPROT); // 3 bytes behind the header
	paddingTooLong.paddingByte = 0x03;
	ExpectPlain(DecodeServer(paddingTooLong.Build(), key), paddingTooLong.Build());

	// Comes last, since from here on even the answer that decoded above must be returned as it is.
	CPreferenceStore::IsClientCryptLayerSupported = false;
	ExpectPlain(DecodeServer(received, key), received);
}

// Leaves out the last decoder argument, so the receiver's hash has to come from the preferences
// and not from m_receiver.
TEST_F(DatagramObfuscation, DefaultOwnKeysUseTheUserHash)
{
	const CMD4Digest saved = CPreferenceStore::UserHash;
	CPreferenceStore::UserHash = CMD4Digest(m_receiver.userHash);
	const std::vector<uint8_t> plain = Plain(3);
	std::vector<uint8_t> datagram = plain;
	CEncryptedDatagramSocket::EncodeClientDatagram(datagram, m_receiver.userHash, false, 0, 0);

	uint8_t* start = nullptr;
	// Start at 1 so that the zeros expected below must have been written by the decoder.
	uint32_t receiverKey = 1;
	uint32_t senderKey = 1;
	const uint32_t length = CEncryptedDatagramSocket::DecodeClientDatagram(
		datagram.data(), uint32_t(datagram.size()), start, m_sender, &receiverKey, &senderKey);
	// Restored before the first ASSERT, because a failing ASSERT leaves the test at once and would
	// let the changed hash reach other tests.
	CPreferenceStore::UserHash = saved;
	ASSERT_EQ(length, plain.size());
	EXPECT_EQ(std::vector<uint8_t>(start, start + length), plain);
	EXPECT_EQ(receiverKey, 0u);
	EXPECT_EQ(senderKey, 0u);
}

// Ties the payload limit to the send limit. Protocol and opcode take 2 bytes and the Kademlia
// header 16, so the largest payload must be exactly 18 bytes below UDP_MAX_SEND_SIZE.
TEST_F(DatagramObfuscation, LargestKademliaDatagramStillFitsThroughTheBridge)
{
	std::vector<uint8_t> datagram = Plain(GetMaxUDPPayloadSize(), OP_KADEMLIAHEADER);
	EXPECT_EQ(CEncryptedDatagramSocket::EncodeClientDatagram(datagram, m_receiver.kadId, true, 5, 6),
		UDP_MAX_SEND_SIZE);
	EXPECT_EQ(CSam::MAX_DATAGRAM_SIZE, UDP_MAX_SEND_SIZE);
}
