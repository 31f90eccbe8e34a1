// Peer sessions of a whole headless node against the SAM bridge emulator:
// a peer played from the test (a raw SAM stream, packets built from the
// byte layouts) says hello, is recognised and listed; hostile peers send
// malformed, unexpected and oversized packets, each of which closes the
// stream or is ignored with one log line while the node keeps running.
#include "app/App.h"
#include "app/IPFilter.h"
#include "base/Platform.h"
#include "base/Logger.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "base/Preferences.h"
#include "net/I2PConnectionManager.h"
#include "net/ListenSocket.h"
#include "peers/ClientCredits.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/PeerClient.h"
#include "peers/NodeSessionFixture.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/RawSamPeer.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

// Plays remote peers against a running node and judges it from two sides: the frames that come
// back on the raw stream, and the node's own state in its client list, open sockets and log. The
// usual path is OpenStream, a hello frame, a wait for the 0x30 answer, then a look-up of the
// client the node filed. For outgoing streams the peer first waits in STREAM ACCEPT and the node
// is made to connect. Pump covers state that changes without a frame to read, and pending logger
// events are delivered before exact log lines are looked for.
class PeerSession : public PlayedPeerFixture {
};

TEST_F(PeerSession, HelloIsAnsweredAndThePeerIsListedAndRecognised)
{
	auto stream = OpenStream();
	const std::string hash = FamilyHash(0x21);
	// Options 2 with "requires" but not "requests" obfuscation, and compat
	// options asking for the OS info.
	const std::string tags = FamilyTags("bob") + U32Tag(0x17, 0x0C38 | (1u << 7) | (1u << 9)) + U32Tag(0x13, 1);
	// The frame is built twice, once for its bytes and once for its size. Both temporaries live
	// until the whole call has returned, so the pointer stays valid while the bytes are sent.
	ASSERT_TRUE(stream->SendBytes(HelloFrame(HelloBody(hash, 7, tags)).data(), HelloFrame(HelloBody(hash, 7, tags)).size()));

	NodeFrame answer;
	ASSERT_TRUE(ReadUntil(*stream, 0x30, answer));
	EXPECT_EQ(0x02, answer.protocol);
	// Sixteen bytes of user hash and a 32-bit number make the 20. The answer has no length byte
	// before the hash, so the number is read at offset 16; in the node's own 0x29 hello, checked
	// further down, it sits at 17.
	ASSERT_GE(answer.payload.size(), 20u);
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(CPreferenceStore::UserHash.GetHash()), 16),
		answer.payload.substr(0, 16));
	EXPECT_EQ(8u, GetU32(answer.payload, 16));
	// The OS info follows, as the peer supports it.
	NodeFrame osInfo;
	ASSERT_TRUE(ReadUntil(*stream, 0x44, osInfo));
	EXPECT_EQ(0x04, osInfo.protocol);
	ASSERT_GE(osInfo.payload.size(), 2u);
	// Both sides are plain char, so the comparison holds whether or not char is signed on the
	// platform; comparing with the integer 0xFF would not.
	EXPECT_EQ('\xFF', osInfo.payload[1]);

	CPeerClient* client = nullptr;
	// The answer on the stream does not promise that the client is already listed, so the list is
	// polled. The lambda assigns the pointer as it tests it, which leaves it set when Pump
	// succeeds.
	ASSERT_TRUE(Pump([&] { return (client = ListedPeer(hash)) != nullptr; }));
	EXPECT_EQ(wxT("bob"), client->GetUserName());
	EXPECT_EQ(SOFT_TOLVO, client->GetSoftwareId());
	// The number packs the version shown as text below: 2 * 100000 + 3 * 1000 + 2 * 100 = 203200
	// for v2.3.2.
	EXPECT_EQ(203200u, client->GetClientVersion());
	EXPECT_EQ(wxT("Tolvo SVN "), client->GetSoftwareText());
	EXPECT_EQ(wxT("v2.3.2"), client->GetVersionText());
	// 0x0C38 sets bits 3, 4, 5, 10 and 11, so with bits 7 and 9 added bit 8 stays clear. A peer
	// that requires without requesting is not taken as requiring, while its support still counts.
	EXPECT_FALSE(client->HasFlag(PEER_REQUIRES_CRYPT));
	EXPECT_TRUE(client->HasFlag(PEER_SUPPORTS_CRYPT));
	EXPECT_TRUE(IsSameDestination(m_peer, client->GetTCPDestination()));
	EXPECT_TRUE(IsSameDestination(m_peer, client->GetUserIdDestination()));
	EXPECT_EQ(client, Clients().FindByDestCode(m_peer.hashCode()));
	ASSERT_NE(nullptr, client->GetCredits());
	EXPECT_EQ(client->GetUserHash(), client->GetCredits()->GetUserHash());
	EXPECT_TRUE(m_log.Contains(wxT("Hello answered: Client bob on Dest: ")));

	// A second hello on the same stream keeps the same client.
	const std::string again = HelloFrame(HelloBody(hash, 5, FamilyTags("bob2")));
	ASSERT_TRUE(stream->SendBytes(again.data(), again.size()));
	ASSERT_TRUE(ReadUntil(*stream, 0x30, answer));
	// The same object must be updated in place: a changed name does not make a new user, and the
	// hash must not end up filed twice.
	EXPECT_EQ(client, ListedPeer(hash));
	EXPECT_EQ(wxT("bob2"), client->GetUserName());
	EXPECT_EQ(1u, Clients().GetClientsByUserHash(client->GetUserHash()).size());

	// Unknown opcodes of every protocol are ignored with a line; the stream
	// stays and still answers.
	ScopedDebugCategory protocolLines(LOGCAT_REMOTE_CLIENT_PROTOCOL);
	// 0x99 is 153 in decimal, and the expected log lines show both forms, as "153 99".
	for (uint8_t protocol : {uint8_t(0x02), uint8_t(0x04), uint8_t(0xF4)}) {
		const std::string unknown = Frame(protocol, 0x99, "xyz");
		ASSERT_TRUE(stream->SendBytes(unknown.data(), unknown.size()));
	}
	// This hello also serves as a fence. The stream keeps its order, so once it is answered the
	// three unknown packets before it have been read, and their lines can be expected without a
	// timed wait.
	const std::string third = HelloFrame(HelloBody(hash, 5, FamilyTags("bob")));
	ASSERT_TRUE(stream->SendBytes(third.data(), third.size()));
	ASSERT_TRUE(ReadUntil(*stream, 0x30, answer));
	EXPECT_EQ(1u, m_app->listenSocket->GetOpenSockets());
	// Log lines can still be waiting as pending events on the logger; they have to be delivered
	// before HasLine searches for them.
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(m_log.HasLine(wxT("Edonkey packet: unknown opcode: 153 99 from ")));
	EXPECT_TRUE(m_log.HasLine(wxT("Pexil packet : unknown opcode: 153 99 from ")));
	EXPECT_TRUE(m_log.HasLine(wxT("ED2Kv2 packet : unknown opcode: 153 99 from ")));
}

TEST_F(PeerSession, TrailersTellMLClientsAndHybridsApart)
{
	// The length of the trailer decides first: exactly four bytes after the tags count, and three
	// or five mean nothing. Of the four-byte ones "MLDK" marks an ML client and another value,
	// such as "XYZW", a hybrid.
	struct Case {
		std::string trailer;
		bool ml;
		bool hybrid;
	};
	const Case cases[] = {
		{"", false, false},
		{"MLD", false, false},
		{"MLDK", true, false},
		{"XYZW", false, true},
		{"MLDKX", false, false},
	};
	uint8_t seed = 0x40;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.trailer);
		auto stream = OpenStream();
		// Each case gets a hash of its own, from sixteen bytes 0x41 up to sixteen bytes 0x45, so
		// ListedPeer cannot return the client of an earlier case although all come from the same
		// destination.
		const std::string hash(16, static_cast<char>(++seed));
		// A classic peer: no family marks, just a name and a version.
		const std::string tags = StringTag(0x10, "old") + U32Tag(0x11, 60);
		const std::string hello = HelloFrame(HelloBody(hash, 2, tags, c.trailer));
		ASSERT_TRUE(stream->SendBytes(hello.data(), hello.size()));
		NodeFrame answer;
		ASSERT_TRUE(ReadUntil(*stream, 0x30, answer));
		CPeerClient* client = nullptr;
		ASSERT_TRUE(Pump([&] { return (client = ListedPeer(hash)) != nullptr; }));
		EXPECT_EQ(c.ml, client->IsMLClient());
		EXPECT_EQ(c.hybrid, client->IsHybrid());
		EXPECT_EQ(c.hybrid, client->HasFlag(PEER_SHARED_DIRECTORIES));
	}
}

TEST_F(PeerSession, HostileFirstPacketsCloseTheStreamWithOneClearLine)
{
	const std::string good = FamilyHash(0x31);
	std::string ownHash(reinterpret_cast<const char*>(CPreferenceStore::UserHash.GetHash()), 16);
	std::string bigLength;
	bigLength += '\x02';
	// Just the six header bytes are sent, so the node has to refuse on the announced length alone
	// and not wait for a body. The length counts the opcode byte too: 2000002 announces 2000001
	// bytes of payload.
	PutU32(bigLength, 2000002);
	bigLength += '\x29';
	// An I2P destination is at least 387 bytes long, so this one ends a single byte too early and
	// reading it must run out of data.
	std::string udp386(386, '\x11');
	struct Case {
		const char* what;
		std::string bytes;
		const wchar_t* line;
	};
	const Case cases[] = {
		{"not a hello first", Frame(0x02, 0x2E, ""), L"Asks for something without saying hello"},
		{"extended packet first", Frame(0x04, 0x44, std::string(6, '\0')),
			L"Unknown clients sends extended protocol packet"},
		{"hash length 15", HelloFrame(HelloBody(good, 0, ""), 15),
			L"Other userhash sizes than 16 are not implemented"},
		{"truncated tags", HelloFrame(HelloBody(good, 3, StringTag(0x10, "x"))), L"EOF exception: "},
		{"tag cut in its value", HelloFrame(HelloBody(good, 1, StringTag(0x10, "abcdef").substr(0, 10))),
			L"EOF exception: "},
		{"name as an integer", HelloFrame(HelloBody(good, 1, U32Tag(0x10, 7))), L"String tag expected"},
		{"options as a string", HelloFrame(HelloBody(good, 1, StringTag(0x14, "x"))), L"Integer tag expected"},
		{"destination of 386 bytes", HelloFrame(HelloBody(good, 1, AddressTag(0x19, udp386))), L"EOF exception: "},
		{"our own user hash", HelloFrame(HelloBody(ownHash, 1, StringTag(0x10, "me"))),
			L"Refused a hello with our own user hash"},
		{"neither a frame nor a handshake", Frame(0x07, 0x29, "abc"), L"Obfuscation handshake failed from "},
		{"unknown protocol after the hello", HelloFrame(HelloBody(good, 5, FamilyTags("p"))) + Frame(0x07, 0x29, "abc"),
			L"Unknown protocol from "},
		{"frame above the limit", bigLength, L"Frame length out of bounds"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		// Without this a line left by an earlier case could satisfy the check: several cases
		// expect the same "EOF exception: " text.
		m_log.Clear();
		auto stream = OpenStream();
		ASSERT_TRUE(stream->SendBytes(c.bytes.data(), c.bytes.size()));
		EXPECT_TRUE(Closes(*stream));
		// The peer can see its stream end before the node has dropped the socket from its count,
		// so the count is polled. It must reach 0 here, or the next case would start with a
		// leftover stream.
		EXPECT_TRUE(Pump([&] { return m_app->listenSocket->GetOpenSockets() == 0; }));
		theLogger.ProcessPendingEvents();
		EXPECT_TRUE(m_log.HasLine(c.line)) << m_log.GetText();
		// Nothing of the peer is kept.
		EXPECT_EQ(nullptr, Clients().FindByDestCode(m_peer.hashCode()));
	}
	// The node still serves a well-behaved peer.
	auto stream = OpenStream();
	const std::string hello = HelloFrame(HelloBody(good, 5, FamilyTags("fine")));
	ASSERT_TRUE(stream->SendBytes(hello.data(), hello.size()));
	NodeFrame answer;
	EXPECT_TRUE(ReadUntil(*stream, 0x30, answer));
}

TEST_F(PeerSession, ControlCharactersOfPeerTextsNeverReachTheLog)
{
	auto stream = OpenStream();
	const std::string hash = FamilyHash(0x51);
	const std::string tags = StringTag(0x10, "eve\r\n2026-01-01 00:00:00: forged line") + U32Tag(0x11, 60)
		+ U32Tag(0x15, 0x07040D00) + StringTag(0x20, "mod\nline");
	const std::string hello = HelloFrame(HelloBody(hash, 4, tags));
	ASSERT_TRUE(stream->SendBytes(hello.data(), hello.size()));
	NodeFrame answer;
	ASSERT_TRUE(ReadUntil(*stream, 0x30, answer));
	theLogger.ProcessPendingEvents();
	// Each control character turns into one question mark, so CR and LF give two, and the rest of
	// the name stays on the line it belongs to instead of starting one that looks genuine.
	EXPECT_TRUE(m_log.Contains(wxT("eve??2026-01-01 00:00:00: forged line")));
	EXPECT_FALSE(m_log.Contains(wxT("\n2026-01-01 00:00:00: forged line")));
	EXPECT_FALSE(m_log.Contains(wxT("mod\nline")));
	// The user name itself is kept as sent.
	CPeerClient* client = ListedPeer(hash);
	ASSERT_NE(nullptr, client);
	// The stored name still holds the raw characters, so they are replaced on the way to the log
	// and not when the hello is read. Code that logs a peer's text by another way must keep to
	// that rule.
	EXPECT_TRUE(client->GetUserName().Contains(wxT("\r\n")));
}

TEST_F(PeerSession, ZeroUserHashIsServedButNotFiledOrCredited)
{
	auto stream = OpenStream();
	const std::string hello = HelloFrame(HelloBody(std::string(16, '\0'), 2, StringTag(0x10, "anon") + U32Tag(0x11, 60)));
	ASSERT_TRUE(stream->SendBytes(hello.data(), hello.size()));
	NodeFrame answer;
	ASSERT_TRUE(ReadUntil(*stream, 0x30, answer));
	CPeerClient* client = nullptr;
	// The look-up goes by destination because a client without a valid hash is not filed under
	// one. The last check below makes sure that nameless users are not lumped together as a single
	// user either.
	ASSERT_TRUE(Pump([&] { return (client = Clients().FindByDestCode(m_peer.hashCode())) != nullptr; }));
	EXPECT_FALSE(client->HasValidHash());
	EXPECT_EQ(nullptr, client->GetCredits());
	EXPECT_TRUE(Clients().GetClientsByUserHash(CMD4Digest()).empty());
}

TEST_F(PeerSession, BannedDestinationIsRefusedForTheBanTime)
{
	const uint32_t code = m_peer.hashCode();
	// The time is taken once and reused, so the two checks at the end of the ban fall exactly on
	// its last tick and on the one after.
	const uint32_t now = static_cast<uint32_t>(GetMillisecondTicks());
	Clients().BanAddress(code, now);
	m_log.Clear();
	{
		std::unique_ptr<RawSamConnection> stream = Connection();
		std::string reply;
		// The bridge still grants the connection; the refusal shows when the node closes the
		// accepted stream. That is why the request has to succeed here and Closes is checked next.
		ASSERT_TRUE(stream->Request("STREAM CONNECT ID=peer DESTINATION=" + m_nodeStream, reply, WAIT_MS));
		EXPECT_TRUE(Closes(*stream));
		theLogger.ProcessPendingEvents();
		EXPECT_TRUE(m_log.HasLine(wxT("(Banned IP)"))) << m_log.GetText();
		EXPECT_EQ(0u, m_app->listenSocket->GetOpenSockets());
	}
	// Once the ban time has passed the entry goes and the peer is served.
	EXPECT_TRUE(Clients().IsAddressBanned(code, now + CClientList::BanTime - 1));
	// The end of the ban is exclusive: at BanTime - 1 it holds, at BanTime it is over. Asking with
	// that later time also drops the entry, and this is what lets the stream below be served
	// although hardly any real time has passed.
	EXPECT_FALSE(Clients().IsAddressBanned(code, now + CClientList::BanTime));
	auto stream = OpenStream();
	const std::string hello = HelloFrame(HelloBody(FamilyHash(0x61), 5, FamilyTags("back")));
	ASSERT_TRUE(stream->SendBytes(hello.data(), hello.size()));
	NodeFrame answer;
	EXPECT_TRUE(ReadUntil(*stream, 0x30, answer));
}

TEST_F(PeerSession, SilentStreamClosesAfterTheIdleTimeout)
{
	auto stream = OpenStream();
	ASSERT_EQ(1u, m_app->listenSocket->GetOpenSockets());
	// The assertion above leaves exactly one open socket, so the first element is the one that
	// belongs to this stream.
	CClientTCPSocket* socket = dynamic_cast<CClientTCPSocket*>(*m_app->listenSocket->GetSockets().begin());
	ASSERT_NE(nullptr, socket);
	const uint32_t start = socket->GetLastActivity();
	EXPECT_FALSE(socket->HandleIdleTimeout(start + CEMSocket::DefaultTimeout));
	// The times are handed in relative to the last activity, so nothing has to be waited for. A
	// silence of exactly DefaultTimeout is still allowed; one tick more closes the stream.
	EXPECT_TRUE(socket->HandleIdleTimeout(start + CEMSocket::DefaultTimeout + 1));
	// Closing marks the socket and leaves its deletion to the event loop. The pointer can
	// therefore be used for the second close, but no longer once the loop has been pumped below.
	EXPECT_TRUE(socket->IsMarkedForDeletion());
	// A second close does nothing.
	socket->CloseWithReason(wxT("again"));
	EXPECT_TRUE(Closes(*stream));
	EXPECT_TRUE(Pump([&] { return m_app->listenSocket->GetOpenSockets() == 0; }));
}

TEST_F(PeerSession, ClientDestroyedWhileItsStreamHasInputQueuedIsNotUsed)
{
	auto stream = OpenStream();
	const std::string hash = FamilyHash(0x71);
	const std::string hello = HelloFrame(HelloBody(hash, 5, FamilyTags("gone")));
	ASSERT_TRUE(stream->SendBytes(hello.data(), hello.size()));
	NodeFrame answer;
	ASSERT_TRUE(ReadUntil(*stream, 0x30, answer));
	CPeerClient* client = ListedPeer(hash);
	ASSERT_NE(nullptr, client);
	// More input is on its way while the client goes.
	const std::string more = Frame(0x02, 0x99, "more");
	ASSERT_TRUE(stream->SendBytes(more.data(), more.size()));
	{
		// The reference holds the client for the length of the Destroy call. The block lets go of
		// it before the loop is waited on, so the test itself does not keep the client in being
		// while the queued input is handled.
		const CClientRef hold(client);
		client->Destroy();
	}
	EXPECT_TRUE(Closes(*stream));
	EXPECT_TRUE(Pump([&] { return m_app->listenSocket->GetOpenSockets() == 0; }));
	EXPECT_EQ(nullptr, ListedPeer(hash));
}

TEST_F(PeerSession, OutgoingStreamSaysHelloAndChecksTheAnswerAgainstTheKnownUser)
{
	struct Case {
		const char* what;
		bool paranoid;
		bool sameHash;
		bool stays;
	};
	const Case cases[] = {
		{"the user we knew", true, true, true},
		{"another user hash, paranoid", true, false, false},
		{"another user hash, not paranoid", false, false, true},
	};
	uint8_t seed = 0x80;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		ScopedSetting<bool> paranoid(CPreferenceStore::ParanoidFiltering, c.paranoid);
		m_log.Clear();
		auto pending = Connection();
		std::string reply;
		// The accept must be in place before TryToConnect further down, or the node's stream would
		// find nobody listening at the peer's destination.
		ASSERT_TRUE(pending->Request("STREAM ACCEPT ID=peer", reply, WAIT_MS));
		ASSERT_EQ(0u, reply.find("STREAM STATUS RESULT=OK")) << reply;

		// The seed moves on for every hash made, so no hash returns in a later case: the first
		// uses 0x81, the second 0x82 and 0x83, the third 0x84 and 0x85.
		const std::string known = FamilyHash(++seed);
		const std::string claimed = c.sameHash ? known : FamilyHash(++seed);
		CClientRef client(new CPeerClient(m_peer, CI2PAddress(), nullptr, 0));
		client->AssignUserHash(CMD4Digest(reinterpret_cast<const uint8_t*>(known.data())));
		Clients().AddClient(client.Get());
		ASSERT_TRUE(client->TryToConnect(true));

		std::string from;
		// On an accepted stream the SAM bridge first sends a text line with the destination of the
		// caller. It has to be taken off before the binary frames can be read.
		ASSERT_TRUE(pending->ReadLine(from, WAIT_MS));
		EXPECT_EQ(m_nodeStream, from);
		NodeFrame hello;
		ASSERT_TRUE(ReadFrame(*pending, hello));
		EXPECT_EQ(0x02, hello.protocol);
		EXPECT_EQ(0x29, hello.opcode);
		// One length byte, sixteen bytes of hash and a 32-bit number make 21. The length byte is
		// what moves the number to offset 17.
		ASSERT_GE(hello.payload.size(), 21u);
		EXPECT_EQ(16, hello.payload[0]);
		EXPECT_EQ(8u, GetU32(hello.payload, 17));
		// The pending state must be seen before the answer is sent. Otherwise the wait for its end
		// below could succeed at once, before the node had begun to expect an answer.
		ASSERT_TRUE(Pump([&] { return client->IsHelloAnswerPending(); }));

		const std::string answer = Frame(0x02, 0x30, HelloBody(claimed, 5, FamilyTags("carol")));
		ASSERT_TRUE(pending->SendBytes(answer.data(), answer.size()));
		if (c.stays) {
			ASSERT_TRUE(Pump([&] { return !client->IsHelloAnswerPending(); }));
			EXPECT_EQ(wxT("carol"), client->GetUserName());
			EXPECT_TRUE(client->IsConnected());
			EXPECT_TRUE(m_log.Contains(wxT("Hello answer received: Client carol")));
		} else {
			EXPECT_TRUE(Closes(*pending));
			theLogger.ProcessPendingEvents();
			EXPECT_TRUE(m_log.HasLine(wxT("Client claims a different user hash from the one known for this stream")));
			EXPECT_EQ(nullptr, client->GetSocket());
		}
		// The cases share one peer destination, so the client and the stream both have to go
		// before the next round, and the socket count must be back at 0.
		client->Destroy();
		pending.reset();
		EXPECT_TRUE(Pump([&] { return m_app->listenSocket->GetOpenSockets() == 0; }));
	}
}

TEST_F(PeerSession, ManyStreamsFromOneDestinationStopAtTheLimitAndOthersAreStillServed)
{
	// Each stream takes three descriptors here (peer, bridge, node).
	rlimit files{};
	ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &files));
	files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
	::setrlimit(RLIMIT_NOFILE, &files);
	// 300 descriptors are kept back for everything else and the rest is shared out by three. A
	// limit of 1024 gives (1024 - 300) / 3 = 241 streams, 8192 would give 2630 and is capped at
	// 1000. Below 900 descriptors the assertion after this fails, as the flood would be too small.
	const int streams = static_cast<int>(std::min<rlim_t>(1000, (files.rlim_cur - 300) / 3));
	ASSERT_GE(streams, 200);

	// A peer that is served before the flood, from another destination.
	std::string reply;
	// A SAM session lasts as long as the connection that created it, so this one has to stay open
	// while streams with ID=other are in use.
	auto session = Connection();
	ASSERT_TRUE(session->Request(
		"SESSION CREATE STYLE=STREAM DESTINATION=" + m_pairs[2].priv + " ID=other", reply, WAIT_MS));
	auto other = Connection();
	ASSERT_TRUE(other->Request("STREAM CONNECT ID=other DESTINATION=" + m_nodeStream, reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("STREAM STATUS RESULT=OK")) << reply;
	const std::string hello = HelloFrame(HelloBody(FamilyHash(0x91), 5, FamilyTags("other")));
	ASSERT_TRUE(other->SendBytes(hello.data(), hello.size()));
	NodeFrame answer;
	ASSERT_TRUE(ReadUntil(*other, 0x30, answer));

	ScopedSetting<uint16_t> limit(CPreferenceStore::MaxConnections, 40);
	std::vector<std::unique_ptr<RawSamConnection>> flood;
	// All at once: the streams are asked for before the node sees any.
	for (int i = 0; i < streams; ++i) {
		flood.push_back(Connection());
		// The line is sent without waiting for its reply. Past the limit the node stops listening,
		// and a test that waited for each stream in turn would no longer deliver them together.
		ASSERT_TRUE(flood.back()->SendLine("STREAM CONNECT ID=peer DESTINATION=" + m_nodeStream));
	}
	// The condition is never true, so this simply runs the event loop for the full 1500 ms and
	// lets the node meet the whole flood.
	Pump([&] { return false; }, 1500);
	EXPECT_LE(m_app->listenSocket->GetOpenSockets(), 41u);
	EXPECT_FALSE(m_app->listenSocket->IsListening());

	// The peer already connected is still answered meanwhile.
	ASSERT_TRUE(other->SendBytes(hello.data(), hello.size()));
	EXPECT_TRUE(ReadUntil(*other, 0x30, answer));

	// A ban of the flooding destination refuses what still comes.
	Clients().BanAddress(m_peer.hashCode());
	flood.clear();
	// One socket may remain, that of the well-behaved peer, whose connection is still held open.
	ASSERT_TRUE(Pump([&] { return m_app->listenSocket->GetOpenSockets() <= 1; }));
	// Room under the limit does not by itself reopen the listener here; Process is called directly
	// so that the next check need not wait for a timer.
	m_app->listenSocket->Process();
	EXPECT_TRUE(m_app->listenSocket->IsListening());
	auto late = Connection();
	ASSERT_TRUE(late->Request("STREAM CONNECT ID=peer DESTINATION=" + m_nodeStream, reply, WAIT_MS));
	EXPECT_TRUE(Closes(*late));
	EXPECT_EQ(1u, m_app->listenSocket->GetOpenSockets());
}

} // namespace

namespace {

TEST_F(PeerSession, LinkSourceIsAskedOverAStream)
{
	ScopedDebugCategory queue(LOGCAT_DOWNLOAD_QUEUE);
	ScopedDebugCategory parts(LOGCAT_PART_FILES);
	auto pending = Connection();
	std::string reply;
	ASSERT_TRUE(pending->Request("STREAM ACCEPT ID=peer", reply, WAIT_MS));
	const std::string link =
		"ed2k://|file|peer.bin|100000|31D6CFE0D16AE931B73C59D7E0C089C0|sources," + m_pairs[1].pub + "|/";
	ASSERT_TRUE(m_app->downloadQueue->AddLinkFromText(Wide(link), 0));
	// The core tick's download processing asks the source.
	for (int tick = 0; tick < 12; ++tick) {
		m_app->downloadQueue->Process();
	}
	std::string from;
	// The result is kept instead of asserted at once, so that the pending log lines are delivered
	// first and a failure prints them. Any line will do: the bridge sends one as soon as the node
	// has connected.
	const bool connected = pending->ReadLine(from, 5000);
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(connected) << m_log.GetText();
}

// A source read under a download limit tells the node it has no more block
// requests (it stops sending): the limit goes with the transfer, so the
// queue rank the source sends right behind is read at once and not held
// back until the stream times out.
TEST_F(PeerSession, LeavingTheTransferLiftsTheSourcesDownloadLimit)
{
	// The download queue runs only when the test turns it, so nothing else
	// sets the source's limit.
	m_app->StopCoreTimer();
	auto pending = Connection();
	std::string reply;
	ASSERT_TRUE(pending->Request("STREAM ACCEPT ID=peer", reply, WAIT_MS));
	const std::string fileHash = "31D6CFE0D16AE931B73C59D7E0C089C0";
	const std::string link = "ed2k://|file|peer.bin|100000|" + fileHash + "|sources," + m_pairs[1].pub + "|/";
	ASSERT_TRUE(m_app->downloadQueue->AddLinkFromText(Wide(link), 0));
	for (int tick = 0; tick < 12; ++tick) {
		m_app->downloadQueue->Process();
	}
	std::string from;
	ASSERT_TRUE(pending->ReadLine(from, WAIT_MS)) << m_log.GetText();

	// The hello exchange, the file request answered with the name: a
	// one-part file needs nothing more before the upload request.
	NodeFrame frame;
	ASSERT_TRUE(ReadUntil(*pending, 0x29, frame));
	const std::string hash = FamilyHash(0xB1);
	ASSERT_TRUE(Send(*pending, Frame(0x02, 0x30, HelloBody(hash, 5, FamilyTags("source")))));
	ASSERT_TRUE(ReadUntil(*pending, 0x04, 0x54, frame, 8));
	CMD4Digest digest;
	ASSERT_TRUE(digest.Decode(Wide(fileHash)));
	const std::string rawHash(reinterpret_cast<const char*>(digest.GetHash()), 16);
	// The answer to the file request is laid out as the raw 16-byte file hash, a 16-bit length and
	// the name; "peer.bin" has 8 characters.
	std::string name = rawHash;
	PutU16(name, 8);
	ASSERT_TRUE(Send(*pending, Frame(0x02, 0x3C, name + "peer.bin")));
	ASSERT_TRUE(ReadUntil(*pending, 0x02, 0x37, frame, 8));
	CPeerClient* source = ListedPeer(hash);
	ASSERT_NE(nullptr, source);
	ASSERT_EQ(DS_ONQUEUE, source->GetDownloadState());

	// Accepted: the node asks for blocks; its download limit on the
	// stream allows the next packet and one byte more.
	ASSERT_TRUE(Send(*pending, Frame(0x02, 0x38, "")));
	ASSERT_TRUE(Pump([&] { return source->GetDownloadState() == DS_DOWNLOADING; }));
	ASSERT_NE(nullptr, source->GetSocket());
	// An empty packet is its six header bytes, so 7 lets the 0x3A packet through with one byte
	// left. The rank packet behind it needs 6 + 12 = 18 bytes and stays unread as long as this
	// limit stands.
	source->GetSocket()->SetDownloadLimit(7);

	std::string ranking;
	PutU16(ranking, 5);
	ranking += std::string(10, '\0');
	// Both packets go out in one write, so the rank is already behind the first when that ends the
	// transfer. No new event from the peer follows that could hide a limit still in force.
	ASSERT_TRUE(Send(*pending, Frame(0x02, 0x3A, "") + Frame(0x04, 0x47, ranking)));
	EXPECT_TRUE(Pump([&] { return source->GetRemoteQueueRank() == 5; })) << m_log.GetText();
	EXPECT_EQ(DS_ONQUEUE, source->GetDownloadState());
	ASSERT_TRUE(m_app->StartCoreTimer());
}

TEST_F(PeerSession, SameUserHashFromAnotherDestinationCannotTakeOverAConnectedClient)
{
	const std::string hash = FamilyHash(0xA1);
	auto first = OpenStream();
	const std::string hello = HelloFrame(HelloBody(hash, 5, FamilyTags("owner")));
	ASSERT_TRUE(first->SendBytes(hello.data(), hello.size()));
	NodeFrame answer;
	ASSERT_TRUE(ReadUntil(*first, 0x30, answer));
	CPeerClient* owner = ListedPeer(hash);
	ASSERT_NE(nullptr, owner);

	// Another destination claims the same user hash while the owner is
	// connected: it is answered as a client of its own, and the owner
	// keeps its stream and its identity.
	std::string reply;
	auto session = Connection();
	ASSERT_TRUE(session->Request(
		"SESSION CREATE STYLE=STREAM DESTINATION=" + m_pairs[2].priv + " ID=thief", reply, WAIT_MS));
	auto thief = Connection();
	ASSERT_TRUE(thief->Request("STREAM CONNECT ID=thief DESTINATION=" + m_nodeStream, reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("STREAM STATUS RESULT=OK")) << reply;
	const std::string claim = HelloFrame(HelloBody(hash, 5, FamilyTags("thief")));
	ASSERT_TRUE(thief->SendBytes(claim.data(), claim.size()));
	ASSERT_TRUE(ReadUntil(*thief, 0x30, answer));
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(m_log.HasLine(wxT("WARNING! Found matching client, to a currently connected client: ")));
	const std::vector<CClientRef> listed =
		Clients().GetClientsByUserHash(CMD4Digest(reinterpret_cast<const uint8_t*>(hash.data())));
	// The vector holds references, so the plain pointers taken from it below stay valid to the end
	// of the test. The owner was filed first and comes first.
	ASSERT_EQ(2u, listed.size());
	EXPECT_EQ(owner, listed[0].Get());
	CPeerClient* other = listed[1].Get();
	EXPECT_EQ(wxT("thief"), other->GetUserName());
	EXPECT_TRUE(IsSameDestination(CI2PAddress(Wide(m_pairs[2].pub)), other->GetTCPDestination()));
	// The hash counts as unproven for the later claimant alone. The owner, checked further down,
	// keeps it proven even after repeating its hello while the rival is connected.
	EXPECT_TRUE(other->IsHashUnproven());
	EXPECT_EQ(wxT("owner"), owner->GetUserName());
	EXPECT_TRUE(IsSameDestination(m_peer, owner->GetTCPDestination()));
	EXPECT_FALSE(owner->IsHashUnproven());
	ASSERT_TRUE(first->SendBytes(hello.data(), hello.size()));
	EXPECT_TRUE(ReadUntil(*first, 0x30, answer));
	// The owner's own hello again leaves it holding the hash.
	EXPECT_FALSE(owner->IsHashUnproven());
	EXPECT_EQ(2u, m_app->listenSocket->GetOpenSockets());
}

} // namespace

namespace {

// The raw hash of 32 hexadecimal characters.
std::string RawHash(const std::string& hex)
{
	std::string raw;
	// The bound stops before an odd last character, which is dropped: "A1B" gives the single byte
	// 0xA1. Characters that are not hexadecimal digits at the start of a pair make std::stoi
	// throw.
	for (size_t i = 0; i + 1 < hex.size(); i += 2) {
		raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
	}
	return raw;
}

// The client is listed with the download: as one of its sources, or as a
// source asked for another file first.
bool IsListedWith(const CPartFile* download, const CPeerClient* client)
{
	for (const CClientRef& source : download->GetSourceList()) {
		if (source.Get() == client) {
			return true;
		}
	}
	for (const CClientRef& source : download->GetA4AFList()) {
		if (source.Get() == client) {
			return true;
		}
	}
	return false;
}

TEST_F(PeerSession, APeerAskingForAFileWeDownloadBecomesItsSource)
{
	struct Case {
		const char* what;
		const char* hash;
		uint64_t size;
		uint16_t maxSources;
		bool multiPacket;
		bool answered;
		bool listed;
	};
	// 9728000 bytes is the size of one eD2k part, so the first file has just one part and 12000000
	// bytes make two. In the second case the limit of 0 sources is already reached: the peer gets
	// its answer but is not taken as a source.
	const Case cases[] = {
		{"one part only: not offered, not taken", "A1000000000000000000000000000001", 9728000, 300, false, false, false},
		{"sources enough", "A1000000000000000000000000000002", 12000000, 0, false, true, false},
		{"a file name request", "A1000000000000000000000000000003", 12000000, 300, false, true, true},
		{"a multi-packet", "A1000000000000000000000000000004", 12000000, 300, true, true, true},
	};
	auto stream = OpenStream();
	const std::string user = FamilyHash(0x33);
	ASSERT_TRUE(Send(*stream, HelloFrame(HelloBody(user, 5, FamilyTags("bob")))));
	NodeFrame frame;
	ASSERT_TRUE(ReadUntil(*stream, 0x02, 0x30, frame, 12));
	CPeerClient* client = nullptr;
	ASSERT_TRUE(Pump([&] { return (client = ListedPeer(user)) != nullptr; }));

	// The downloads the node asks the peer for, over the same stream.
	std::set<std::string> asked;
	// Notes the file hash, the first 16 bytes of the payload, of the frames by which the node
	// itself asks for a file. These can arrive between its answers, so every frame read below is
	// passed through here.
	auto note = [&](const NodeFrame& sent) {
		if ((sent.protocol == 0x04 && (sent.opcode == 0x54 || sent.opcode == 0x65))
			|| (sent.protocol == 0x02 && sent.opcode == 0x3B)) {
			asked.insert(sent.payload.substr(0, 16));
		}
	};
	const std::string marker = RawHash("31D6CFE0D16AE931B73C59D7E0C089C0");
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		ScopedSetting<uint16_t> maxSources(CPreferenceStore::MaxSourcesPerFile, c.maxSources);
		const std::string link = std::string("ed2k://|file|wanted.bin|") + std::to_string(c.size) + "|" + c.hash + "|/";
		ASSERT_TRUE(m_app->downloadQueue->AddLinkFromText(Wide(link), 0));
		CPartFile* download = m_app->downloadQueue->GetFileByHash(
			CMD4Digest(reinterpret_cast<const uint8_t*>(RawHash(c.hash).data())));
		ASSERT_NE(nullptr, download);
		// The link names no sources, so a client listed with the download afterwards can only have
		// come from its own request.
		ASSERT_EQ(0u, download->GetSourceCount());

		// The extended part of the request: no part status, no complete
		// sources.
		const std::string extended = std::string(8, '\0') + std::string(2, '\0');
		// Both forms carry the same request. The multi-packet puts the hash first, then 0x3B as an
		// inner opcode, then the extended part; the plain packet has 0x3B as its own opcode.
		const std::string request = c.multiPacket
			? Frame(0x04, 0x54, RawHash(c.hash) + std::string(1, '\x3B') + extended)
			: Frame(0x02, 0x3B, RawHash(c.hash) + extended);
		ASSERT_TRUE(Send(*stream, request));
		// The same peer then asks for a file nobody has: the node's "no
		// such file" answer closes the round.
		ASSERT_TRUE(Send(*stream, Frame(0x02, 0x33, marker)));
		bool answered = false;
		for (int i = 0; i < 12; ++i) {
			ASSERT_TRUE(ReadFrame(*stream, frame));
			note(frame);
			// Comparing from position 0 is defined even for an empty payload, and a short one just
			// counts as different, so frames of any size can be tested here.
			if (frame.payload.compare(0, 16, RawHash(c.hash)) == 0
				&& ((frame.protocol == 0x02 && frame.opcode == 0x3C) || (frame.protocol == 0x04 && frame.opcode == 0x55))) {
				answered = true;
			}
			// Requests are answered in order on the stream, so the reply for the marker shows that
			// the one before it has been dealt with. If no answer was seen by then, none is
			// coming.
			if (frame.protocol == 0x02 && frame.opcode == 0x2C && frame.payload == marker) {
				break;
			}
		}
		EXPECT_EQ(c.answered, answered);
		EXPECT_EQ(c.listed, IsListedWith(download, client));
		// The peer can be listed with two downloads by the last case but has a single request
		// file, so its origin is checked just where this download is that file.
		if (c.listed && client->GetRequestFile() == download) {
			EXPECT_EQ(SO_PASSIVE, client->GetSourceFrom());
		}
	}

	// The node then asks its new source for the downloads it took it for.
	const std::string wanted = RawHash(cases[2].hash);
	for (int round = 0; round < 40 && asked.count(wanted) == 0; ++round) {
		m_app->downloadQueue->Process();
		m_loop.Pump(0);
		std::string header;
		// The header is read by hand with a short wait, so that a quiet stream leads back to
		// Process for another turn. At 250 ms a round, 40 rounds wait about ten seconds for
		// headers at most.
		if (!stream->ReadBytes(header, 6, 250)) {
			continue;
		}
		frame.protocol = static_cast<uint8_t>(header[0]);
		frame.opcode = static_cast<uint8_t>(header[5]);
		frame.payload.clear();
		// The length in header bytes 1 to 4 includes the opcode, which has already been read as
		// the sixth byte: a length of 17 leaves 16 bytes of payload.
		ASSERT_TRUE(stream->ReadBytes(frame.payload, GetU32(header, 1) - 1, WAIT_MS));
		note(frame);
	}
	theLogger.ProcessPendingEvents();
	EXPECT_EQ(1u, asked.count(wanted)) << m_log.GetText();
	EXPECT_EQ(0u, asked.count(RawHash(cases[1].hash)));
}

} // namespace
