// Stream obfuscation between two packet sockets on an in-memory stream, and
// against an independent model of the other end: the peer handshake (both
// roles), the server Diffie-Hellman handshake (the model is the server),
// bad handshakes and plain first bytes, and the locking rules of the
// writable handler and of failures.
#include "base/Preferences.h"
#include "net/EncryptedStreamSocket.h"

#include "StreamTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace stream_test;

const uint8_t kUserHash[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
	0xF0, 0x0F};

bool s_loginPending = false;
bool LoginPending(const CI2PAddress&)
{
	return s_loginPending;
}

class StreamObfuscation : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_savedHash = CPreferenceStore::UserHash;
		m_savedSupported = CPreferenceStore::IsClientCryptLayerSupported;
		m_savedRequested = CPreferenceStore::IsCryptLayerRequested;
		m_savedRequired = CPreferenceStore::IsClientCryptLayerRequired;
		m_savedPadding = CPreferenceStore::CryptoPaddingLenght;
		CPreferenceStore::UserHash = CMD4Digest(kUserHash);
		CPreferenceStore::IsClientCryptLayerSupported = true;
		CPreferenceStore::IsCryptLayerRequested = false;
		CPreferenceStore::IsClientCryptLayerRequired = false;
		CPreferenceStore::CryptoPaddingLenght = 254;
		s_loginPending = false;
		CEncryptedStreamSocket::SetLoginPendingCheck(&LoginPending);
	}

	void TearDown() override
	{
		CPreferenceStore::UserHash = m_savedHash;
		CPreferenceStore::IsClientCryptLayerSupported = m_savedSupported;
		CPreferenceStore::IsCryptLayerRequested = m_savedRequested;
		CPreferenceStore::IsClientCryptLayerRequired = m_savedRequired;
		CPreferenceStore::CryptoPaddingLenght = m_savedPadding;
		CEncryptedStreamSocket::SetLoginPendingCheck(nullptr);
	}

	// The initiator's first message to the model and the model's keys.
	PeerHello StartPeer(SocketPair& pair)
	{
		const CMD4Digest target(kUserHash);
		pair.a.ConfigureObfuscation(&target, true, false);
		pair.a.OnSend(0);
		return ParsePeerHello(pair.toB.log, kUserHash, m_toReceiver, m_toInitiator);
	}

	// The model's first message of a peer link to a receiver.
	Bytes ModelHello(uint32_t keyPart, uint32_t magic, uint8_t padding)
	{
		const ModelKeys keys = PeerKeys(kUserHash, keyPart);
		m_toReceiver.reset(new ModelRc4(keys.toReceiver));
		m_toInitiator.reset(new ModelRc4(keys.toInitiator));
		Bytes hello{0x77};
		PutUInt32(hello, keyPart);
		Bytes secret;
		PutUInt32(secret, magic);
		secret.push_back(0);
		secret.push_back(0);
		secret.push_back(padding);
		secret.resize(secret.size() + padding, 0xAB);
		secret = m_toReceiver->Crypt(secret);
		hello.insert(hello.end(), secret.begin(), secret.end());
		return hello;
	}

	// A reply (magic, method, padding) encrypted with a model stream.
	static Bytes Reply(ModelRc4& cipher, uint32_t magic, uint8_t method, uint8_t padding)
	{
		Bytes reply;
		PutUInt32(reply, magic);
		reply.push_back(method);
		reply.push_back(padding);
		reply.resize(reply.size() + padding, 0x5C);
		return cipher.Crypt(reply);
	}

	std::unique_ptr<ModelRc4> m_toReceiver;
	std::unique_ptr<ModelRc4> m_toInitiator;

private:
	CMD4Digest m_savedHash;
	bool m_savedSupported = false;
	bool m_savedRequested = false;
	bool m_savedRequired = false;
	uint8_t m_savedPadding = 0;
};

Bytes Payload(size_t size, uint8_t seed)
{
	Bytes payload(size);
	for (size_t i = 0; i < size; ++i) {
		payload[i] = uint8_t(seed + i * 7);
	}
	return payload;
}

CProtocolPacket* MakePacket(uint8_t opcode, const Bytes& payload)
{
	CProtocolPacket* packet = new CProtocolPacket(opcode, uint32_t(payload.size()), OP_EDONKEYPROT);
	if (!payload.empty()) {
		packet->CopyToPayload(0, payload.data(), uint32_t(payload.size()));
	}
	return packet;
}

void ExpectPacket(const CProtocolPacket& packet, uint8_t opcode, const Bytes& payload)
{
	EXPECT_EQ(opcode, packet.GetOpCode());
	ASSERT_EQ(payload.size(), packet.GetPacketSize());
	if (!payload.empty()) {
		EXPECT_EQ(0, std::memcmp(payload.data(), packet.GetPayload(), payload.size()));
	}
}

// ---- the peer handshake ---------------------------------------------------------

struct PeerCase {
	uint8_t maxPadding;
	size_t readCap;
};

class StreamObfuscationPeer : public StreamObfuscation, public ::testing::WithParamInterface<PeerCase> {};

// Both ends agree, and what went over the wire in each direction decodes
// with the model: the hello, the reply, and the packets behind them.
TEST_P(StreamObfuscationPeer, BothEndsMatchTheModel)
{
	CPreferenceStore::CryptoPaddingLenght = GetParam().maxPadding;
	for (int run = 0; run < 6; ++run) {
		SCOPED_TRACE(run);
		SocketPair pair;
		pair.a.readCap = pair.b.readCap = GetParam().readCap;
		const PeerHello hello = StartPeer(pair);
		ASSERT_TRUE(hello.ok);
		EXPECT_LE(hello.padding, GetParam().maxPadding);
		EXPECT_EQ(CRYPT_NEGOTIATING, pair.a.GetCryptState());
		EXPECT_EQ(CRYPT_UNKNOWN, pair.b.GetCryptState());

		pair.b.OnSend(0);
		pair.Exchange();
		ASSERT_EQ(CRYPT_ESTABLISHED, pair.a.GetCryptState());
		ASSERT_EQ(CRYPT_ESTABLISHED, pair.b.GetCryptState());
		EXPECT_EQ(NEGOTIATION_COMPLETE, pair.a.GetNegotiationState());
		EXPECT_EQ(NEGOTIATION_COMPLETE, pair.b.GetNegotiationState());
		EXPECT_EQ(0, pair.a.GetMethodSet());
		EXPECT_EQ(0, pair.b.GetMethodsSupported());
		EXPECT_EQ(0, pair.b.GetMethodPreferred());

		const Bytes request = Payload(300, 1);
		const Bytes answer = Payload(5000, 2);
		pair.a.SendPacket(MakePacket(0x10, request));
		pair.b.SendPacket(MakePacket(0x20, answer), true, false);
		pair.Exchange();
		ASSERT_EQ(1u, pair.b.received.size());
		ASSERT_EQ(1u, pair.a.received.size());
		ExpectPacket(*pair.b.received[0], 0x10, request);
		ExpectPacket(*pair.a.received[0], 0x20, answer);
		EXPECT_TRUE(pair.a.errors.empty());
		EXPECT_TRUE(pair.b.errors.empty());

		// Initiator to receiver: the hello, then the frame.
		Bytes forward(pair.toB.log.begin() + long(hello.length), pair.toB.log.end());
		EXPECT_EQ(Frame(OP_EDONKEYPROT, 0x10, request), m_toReceiver->Crypt(forward));
		// Receiver to initiator: the reply, then the frame.
		Bytes backward = m_toInitiator->Crypt(pair.toA.log);
		ASSERT_GE(backward.size(), 6u);
		EXPECT_EQ(kMagic, GetUInt32(backward.data()));
		EXPECT_EQ(0, backward[4]);
		EXPECT_LE(backward[5], GetParam().maxPadding);
		ASSERT_EQ(6u + backward[5] + 6u + answer.size(), backward.size());
		EXPECT_EQ(Frame(OP_EDONKEYPROT, 0x20, answer), Bytes(backward.begin() + 6 + backward[5], backward.end()));
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamObfuscationPeer,
	::testing::Values(PeerCase{0, SIZE_MAX}, PeerCase{16, SIZE_MAX}, PeerCase{255, SIZE_MAX}, PeerCase{255, 1},
		PeerCase{0, 1}),
	[](const ::testing::TestParamInfo<PeerCase>& info) {
		return "Padding" + std::to_string(info.param.maxPadding) + (info.param.readCap == 1 ? "ByteReads" : "");
	});

// Packet bytes that follow the reply in the same read come back decrypted.
TEST_F(StreamObfuscation, ReplyAndFirstPacketInOneRead)
{
	SocketPair pair;
	StartPeer(pair);
	pair.b.ReadAll();
	ASSERT_EQ(CRYPT_ESTABLISHED, pair.b.GetCryptState());
	pair.b.OnSend(0);
	pair.b.SendPacket(MakePacket(0x33, Payload(40, 9)));
	pair.b.Send(100000, 1300, true);

	uint8_t buffer[4096];
	const int read = pair.a.ReadRaw(buffer, sizeof(buffer));
	EXPECT_EQ(CRYPT_ESTABLISHED, pair.a.GetCryptState());
	ASSERT_EQ(46, read);
	EXPECT_EQ(Frame(OP_EDONKEYPROT, 0x33, Payload(40, 9)), Bytes(buffer, buffer + read));
	EXPECT_TRUE(pair.a.errors.empty());
}

// A reply without padding completes the handshake on its sixth byte, and a
// hello without padding is answered at once.
TEST_F(StreamObfuscation, NoPaddingCompletesAtOnce)
{
	SocketPair pair;
	const PeerHello hello = StartPeer(pair);
	ASSERT_TRUE(hello.ok);
	pair.toA.Push(Reply(*m_toInitiator, kMagic, 0, 0));
	pair.a.ReadAll();
	EXPECT_EQ(CRYPT_ESTABLISHED, pair.a.GetCryptState());
	EXPECT_TRUE(pair.a.errors.empty());

	SocketPair other;
	other.toB.Push(ModelHello(0x01020304, kMagic, 0));
	other.b.ReadAll();
	EXPECT_EQ(CRYPT_ESTABLISHED, other.b.GetCryptState());
	const Bytes reply = m_toInitiator->Crypt(other.toA.log);
	ASSERT_GE(reply.size(), 6u);
	EXPECT_EQ(kMagic, GetUInt32(reply.data()));
	EXPECT_EQ(6u + reply[5], reply.size());
}

// ---- bad handshakes ---------------------------------------------------------------

struct BadCase {
	const char* name;
	bool receiverSide;	// the socket under test receives the hello
	uint32_t magic;
	uint8_t method;
	bool extraBytes;	// bytes behind the hello in the same read
};

class StreamObfuscationBad : public StreamObfuscation, public ::testing::WithParamInterface<BadCase> {};

// Each is one handshake failure, reported once and only after the send lock
// was let go; the link then reads nothing more.
TEST_P(StreamObfuscationBad, IsReportedOnceOutsideTheLock)
{
	const BadCase& bad = GetParam();
	SocketPair pair;
	PipeSocket& tested = bad.receiverSide ? pair.b : pair.a;
	tested.probeLocks = true;
	if (bad.receiverSide) {
		Bytes hello = ModelHello(0xCAFE0001, bad.magic, 3);
		if (bad.extraBytes) {
			hello.push_back(0xEE);
		}
		pair.toB.Push(hello);
		uint8_t buffer[512];
		EXPECT_EQ(0, pair.b.ReadRaw(buffer, sizeof(buffer)));
	} else {
		ASSERT_TRUE(StartPeer(pair).ok);
		pair.toA.Push(Reply(*m_toInitiator, bad.magic, bad.method, 2));
		pair.a.ReadAll();
	}
	EXPECT_EQ(std::vector<int>{OBFUSCATION_ERROR_HANDSHAKE}, tested.errors);
	EXPECT_FALSE(tested.lockHeldInOnError);
	if (!bad.extraBytes) {
		EXPECT_NE(CRYPT_ESTABLISHED, tested.GetCryptState());
	}

	const size_t packets = tested.received.size();
	(bad.receiverSide ? pair.toB : pair.toA).Push(Frame(OP_EDONKEYPROT, 1, Payload(10, 1)));
	tested.ReadAll();
	EXPECT_EQ(packets, tested.received.size());
	EXPECT_EQ(1u, tested.errors.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamObfuscationBad,
	::testing::Values(BadCase{"ReceiverWrongMagic", true, kMagic ^ 1, 0, false},
		BadCase{"ReceiverBytesBeforeDone", true, kMagic, 0, true},
		BadCase{"InitiatorWrongMagic", false, 0x12345678, 0, false},
		BadCase{"InitiatorUnknownMethod", false, kMagic, 1, false}),
	[](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// ---- plain incoming links ---------------------------------------------------------

struct PlainCase {
	uint8_t protocol;
	bool required;
	bool loginPending;
	bool accepted;
};

class StreamObfuscationPlain : public StreamObfuscation, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(StreamObfuscationPlain, FirstByteDecides)
{
	const PlainCase& plain = GetParam();
	CPreferenceStore::IsCryptLayerRequested = plain.required;
	CPreferenceStore::IsClientCryptLayerRequired = plain.required;
	s_loginPending = plain.loginPending;
	SocketPair pair;
	pair.b.probeLocks = true;
	pair.toB.Push(Frame(plain.protocol, 0x42, Payload(20, 3)));
	pair.toB.Push(Frame(OP_EDONKEYPROT, 0x43, Payload(0, 0)));
	pair.b.ReadAll();
	EXPECT_EQ(CRYPT_NONE, pair.b.GetCryptState());
	if (plain.accepted) {
		ASSERT_EQ(2u, pair.b.received.size());
		ExpectPacket(*pair.b.received[0], 0x42, Payload(20, 3));
		EXPECT_EQ(plain.protocol, pair.b.received[0]->GetProtocol());
		EXPECT_TRUE(pair.b.errors.empty());
	} else {
		EXPECT_TRUE(pair.b.received.empty());
		EXPECT_EQ(std::vector<int>{OBFUSCATION_ERROR_PLAIN_REFUSED}, pair.b.errors);
		EXPECT_FALSE(pair.b.lockHeldInOnError);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamObfuscationPlain,
	::testing::Values(PlainCase{OP_EDONKEYPROT, false, false, true}, PlainCase{OP_PACKEDPROT, false, false, true},
		PlainCase{OP_PEXILPROT, false, false, true}, PlainCase{OP_EDONKEYPROT, true, false, false},
		PlainCase{OP_PACKEDPROT, true, false, false}, PlainCase{OP_PEXILPROT, true, false, false},
		PlainCase{OP_PACKEDPROT, true, true, true}));

// ---- the server handshake ---------------------------------------------------------

class StreamObfuscationServer : public StreamObfuscation {
protected:
	// The client's first message, read by the model server: its public
	// value A after checking the layout.
	bool ReadClientHello(const Bytes& wire, CryptoPP::Integer& clientValue)
	{
		if (wire.size() < 98 || wire[0] == 2 || wire[0] == 3 || wire[0] == 4) {
			return false;
		}
		clientValue = CryptoPP::Integer(&wire[1], 96);
		const uint8_t padding = wire[97];
		return padding < 16 && wire.size() == 98u + padding;
	}

	// The model server's answer: B, then magic, methods and padding.
	Bytes ServerAnswer(const CryptoPP::Integer& clientValue, uint32_t magic, uint8_t padding,
		const CryptoPP::Integer* forcedValue = nullptr)
	{
		CryptoPP::AutoSeededRandomPool random;
		const CryptoPP::Integer prime = Oakley1Prime();
		const CryptoPP::Integer exponent(random, 160);
		const CryptoPP::Integer serverValue = a_exp_b_mod_c(CryptoPP::Integer(2), exponent, prime);
		const ModelKeys keys = ServerKeys(a_exp_b_mod_c(clientValue, exponent, prime));
		m_toReceiver.reset(new ModelRc4(keys.toReceiver));
		m_toInitiator.reset(new ModelRc4(keys.toInitiator));
		Bytes answer(96);
		(forcedValue != nullptr ? *forcedValue : serverValue).Encode(answer.data(), 96);
		Bytes secret;
		PutUInt32(secret, magic);
		secret.push_back(0);
		secret.push_back(0);
		secret.push_back(padding);
		secret.resize(secret.size() + padding, 0x3D);
		secret = m_toInitiator->Crypt(secret);
		answer.insert(answer.end(), secret.begin(), secret.end());
		return answer;
	}
};

// The group is the 768-bit Oakley group 1 with generator 2: the model's own
// copy of it gives the client's keys. The client's reply waits for its first
// packet and leaves with it in one write.
TEST_F(StreamObfuscationServer, MatchesTheModelServer)
{
	const CryptoPP::Integer prime = Oakley1Prime();
	ASSERT_EQ(768u, prime.BitCount());
	for (size_t readCap : {SIZE_MAX, size_t(1)}) {
		for (uint8_t padding : {0, 15}) {
			SCOPED_TRACE(padding);
			SocketPair pair;
			pair.a.readCap = readCap;
			pair.a.ConfigureObfuscation(nullptr, true, true);
			EXPECT_TRUE(pair.a.IsServerLink());
			EXPECT_EQ(CRYPT_PENDING_SERVER, pair.a.GetCryptState());
			pair.a.OnSend(0);
			CryptoPP::Integer clientValue;
			ASSERT_TRUE(ReadClientHello(pair.toB.log, clientValue));
			EXPECT_GT(clientValue, CryptoPP::Integer::One());
			EXPECT_LT(clientValue, prime - CryptoPP::Integer::One());
			const size_t helloLength = pair.toB.log.size();

			pair.toA.Push(ServerAnswer(clientValue, kMagic, padding));
			pair.a.ReadAll();
			ASSERT_EQ(CRYPT_ESTABLISHED, pair.a.GetCryptState());
			EXPECT_EQ(NEGOTIATION_SERVER_DELAYED_REPLY, pair.a.GetNegotiationState());
			EXPECT_TRUE(pair.a.IsObfuscationReady());
			EXPECT_EQ(helloLength, pair.toB.log.size());

			const Bytes login = Payload(100, 5);
			const size_t writes = pair.a.writes;
			pair.a.SendPacket(MakePacket(0x01, login));
			pair.a.Send(100000, 1300, true);
			EXPECT_EQ(writes + 1, pair.a.writes);
			EXPECT_EQ(NEGOTIATION_COMPLETE, pair.a.GetNegotiationState());
			const Bytes sent = m_toReceiver->Crypt(Bytes(pair.toB.log.begin() + long(helloLength), pair.toB.log.end()));
			ASSERT_GE(sent.size(), 6u);
			EXPECT_EQ(kMagic, GetUInt32(sent.data()));
			EXPECT_EQ(0, sent[4]);
			EXPECT_LT(sent[5], 16);
			EXPECT_EQ(Frame(OP_EDONKEYPROT, 0x01, login), Bytes(sent.begin() + 6 + sent[5], sent.end()));

			// And the server's packets come through.
			pair.toA.Push(m_toInitiator->Crypt(Frame(OP_EDONKEYPROT, 0x34, Payload(700, 6))));
			pair.a.ReadAll();
			ASSERT_EQ(1u, pair.a.received.size());
			ExpectPacket(*pair.a.received[0], 0x34, Payload(700, 6));
			EXPECT_TRUE(pair.a.errors.empty());
		}
	}
}

// A wrong magic, and public values that would give a guessable secret, are
// handshake failures.
TEST_F(StreamObfuscationServer, BadAnswersFail)
{
	const CryptoPP::Integer prime = Oakley1Prime();
	const CryptoPP::Integer values[] = {CryptoPP::Integer::Zero(), CryptoPP::Integer::One(),
		prime - CryptoPP::Integer::One(), prime};
	for (int bad = -1; bad < 4; ++bad) {
		SCOPED_TRACE(bad);
		SocketPair pair;
		pair.a.probeLocks = true;
		pair.a.ConfigureObfuscation(nullptr, true, true);
		pair.a.OnSend(0);
		CryptoPP::Integer clientValue;
		ASSERT_TRUE(ReadClientHello(pair.toB.log, clientValue));
		pair.toA.Push(bad < 0 ? ServerAnswer(clientValue, kMagic + 1, 4) : ServerAnswer(clientValue, kMagic, 4, &values[bad]));
		pair.a.ReadAll();
		EXPECT_EQ(std::vector<int>{OBFUSCATION_ERROR_HANDSHAKE}, pair.a.errors);
		EXPECT_FALSE(pair.a.lockHeldInOnError);
		EXPECT_NE(CRYPT_ESTABLISHED, pair.a.GetCryptState());
	}
}

// ---- locking and markers ----------------------------------------------------------

// The writable handler writes handshake bytes (and those the stream did not
// take at first) with the send lock held; no packet goes out before them.
TEST_F(StreamObfuscation, WritableHandlerWritesUnderTheSendLock)
{
	SocketPair pair;
	pair.a.probeLocks = true;
	pair.a.writeRoom = 3;
	const CMD4Digest target(kUserHash);
	pair.a.ConfigureObfuscation(&target, true, false);
	pair.a.SendPacket(MakePacket(0x01, Payload(10, 1)));
	pair.a.OnSend(0);
	EXPECT_EQ(3u, pair.toB.log.size());
	EXPECT_FALSE(pair.a.IsObfuscationReady());
	EXPECT_EQ(0u, pair.a.Send(100000, 1300, true).sentBytesControl);

	EXPECT_EQ(3u, pair.toB.log.size());

	pair.a.writeRoom = SIZE_MAX;
	pair.a.OnSend(0);
	EXPECT_FALSE(pair.a.lockFreeInWrite);
	const PeerHello hello = ParsePeerHello(pair.toB.log, kUserHash, m_toReceiver, m_toInitiator);
	ASSERT_TRUE(hello.ok);
	EXPECT_EQ(hello.length, pair.toB.log.size());
}

TEST_F(StreamObfuscation, MarkerIsNeverAPlainProtocolByte)
{
	for (int i = 0; i < 5000; ++i) {
		const uint8_t marker = CEncryptedStreamSocket::GetSemiRandomNotProtocolMarker();
		ASSERT_TRUE(marker != OP_EDONKEYPROT && marker != OP_PACKEDPROT && marker != OP_PEXILPROT) << int(marker);
	}
}

// A socket that writes before it reads while unknown becomes plain; a
// configured socket whose peer speaks first becomes plain too.
TEST_F(StreamObfuscation, WhoSpeaksFirstWithoutHandshakeIsPlain)
{
	SocketPair pair;
	pair.b.OnSend(0);
	pair.b.SendPacket(MakePacket(0x05, Payload(8, 2)));
	pair.b.Send(100000, 1300, true);
	EXPECT_EQ(CRYPT_NONE, pair.b.GetCryptState());
	EXPECT_EQ(Frame(OP_EDONKEYPROT, 0x05, Payload(8, 2)), pair.toA.log);

	const CMD4Digest target(kUserHash);
	pair.a.ConfigureObfuscation(&target, true, false);
	pair.a.ReadAll();
	EXPECT_EQ(CRYPT_NONE, pair.a.GetCryptState());
	ASSERT_EQ(1u, pair.a.received.size());
}

} // namespace
