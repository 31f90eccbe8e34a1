// The SAM bridge emulator, driven over raw loopback sockets the way a node's
// SAM client drives a router's bridge.
#include "support/SamEmulator.h"

#include "base/I2PAddress.h"
#include "support/Destinations.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

using tolvo_test::SamBridgeEmulator;
using tolvo_test::SamFaults;

namespace {

// The same limit serves SamLink's reads and the waits on the bridge's counters, so a reply that is
// missing costs a test up to ten seconds. Tests that expect silence set a shorter wait.
constexpr int WAIT_MS = 10000;	// generous: the tests run under sanitizers
// ReadLine gives this for a time-out as well as for a hang-up. A test that has to tell the two
// apart asks WaitClosed, which is true only for a hang-up.
const std::string CLOSED = "<closed>";

// One TCP connection to the bridge, with a read buffer so that lines and
// payloads can be taken however the bytes arrive.
class SamLink {
public:
	explicit SamLink(uint16_t port)
	{
		m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		const int one = 1;
		::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));	// commands go out at once
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(port);
		// After a failed connect the descriptor is given back and set to -1. Connected() then says
		// false, and sends, reads and the destructor do nothing.
		if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
			::close(m_fd);
			m_fd = -1;
		}
	}
	~SamLink() { Close(); }
	// The object owns its descriptor, and a copy would close the same number a second time,
	// perhaps after it was given to another socket. Tests pass links around in unique_ptr instead.
	SamLink(const SamLink&) = delete;
	SamLink& operator=(const SamLink&) = delete;

	bool Connected() const { return m_fd >= 0; }
	// How long a read waits for the bridge.
	void SetWait(int ms) { m_waitMs = ms; }

	// Closes this end only. Lines already in the buffer can still be read, and m_closed is left
	// alone because it records a hang-up by the bridge, not by the test.
	void Close()
	{
		if (m_fd >= 0) {
			::close(m_fd);
			m_fd = -1;
		}
	}

	void Send(const std::string& bytes)
	{
		size_t sent = 0;
		// send may take only part of a large payload, so the rest is offered again from where it
		// stopped. MSG_NOSIGNAL turns a write to a connection the bridge has closed into an error;
		// without it SIGPIPE would end the whole test program. An error is not reported here and
		// shows in the replies that follow.
		while (m_fd >= 0 && sent < bytes.size()) {
			const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
			if (n <= 0) {
				return;
			}
			sent += static_cast<size_t>(n);
		}
	}

	// The next line without its "\n"; CLOSED when the bridge hung up first.
	std::string ReadLine()
	{
		size_t end;
		// Bytes are added until a line break turns up. When the wait runs out, a partial line
		// stays in the buffer, so a later call with a longer wait can still complete it.
		while ((end = m_buffer.find('\n')) == std::string::npos) {
			if (!Fill()) {
				return CLOSED;
			}
		}
		const std::string line = m_buffer.substr(0, end);
		// The line break goes too, and what follows it stays for the next call: with "a\nbc"
		// buffered, end is 1, "a" is returned and "bc" is left. ReadBytes relies on this to find a
		// payload right behind its header line.
		m_buffer.erase(0, end + 1);
		return line;
	}

	// Exactly count bytes; fewer when the bridge hung up first.
	std::string ReadBytes(size_t count)
	{
		// A time-out also ends the loop and gives fewer bytes. A count of 0 returns an empty
		// string without touching the socket.
		while (m_buffer.size() < count && Fill()) {
		}
		const std::string bytes = m_buffer.substr(0, count);
		m_buffer.erase(0, bytes.size());
		return bytes;
	}

	// Sends one command line and reads one reply line.
	std::string Ask(const std::string& line)
	{
		Send(line + "\n");
		return ReadLine();
	}

	// The whole reply has to match, so a bridge that picks another version fails here. It has to
	// be the first thing asked on a connection.
	bool Hello() { return Ask("HELLO VERSION MIN=3.0 MAX=3.0") == "HELLO REPLY RESULT=OK VERSION=3.0"; }

	// Whether the bridge closed the connection (all it sent before is read
	// and dropped).
	bool WaitClosed()
	{
		m_buffer.clear();
		while (Fill()) {
			m_buffer.clear();
		}
		// False means that the connection was merely quiet for the wait time. The wait applies to
		// each read, so a bridge that keeps sending prolongs the call.
		return m_closed;
	}

private:
	// The one place that reads the socket: a single wait, then a single recv, appended to the
	// buffer. False means that nothing was added, for a time-out as well as for an ended
	// connection; only the latter sets m_closed.
	bool Fill()
	{
		if (m_fd < 0 || m_closed) {
			return false;
		}
		// The socket is blocking, so recv alone could hang for good on a silent bridge. The poll
		// puts the limit on it.
		pollfd p{m_fd, POLLIN, 0};
		// A time-out leaves m_closed false, so the link can be read again. The accept test in
		// RouterBehaviourSwitches first sees silence and later reads its status on the same link.
		if (::poll(&p, 1, m_waitMs) <= 0) {
			return false;
		}
		char chunk[65536];
		const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
		// 0 is an orderly end and a negative value an error such as a reset, which TCP can send
		// when a side closes with input still unread. Both count as a hang-up.
		if (n <= 0) {
			m_closed = true;
			return false;
		}
		m_buffer.append(chunk, static_cast<size_t>(n));
		return true;
	}

	int m_fd = -1;
	bool m_closed = false;
	int m_waitMs = WAIT_MS;
	std::string m_buffer;
};

std::string ValueOf(const std::string& line, const std::string& key)
{
	// The leading space keeps a key from matching the tail of a longer one: "ID" is not found in
	// "XID=5". It also means that the first word of a line is no key.
	const std::string marker = " " + key + "=";
	const size_t start = line.find(marker);
	if (start == std::string::npos) {
		return std::string();
	}
	const size_t from = start + marker.size();
	// Without a further space find gives npos, and the huge count that results is cut by substr to
	// the end of the line. A quoted value would end at its first space, so this is for keys, sizes
	// and other plain values.
	return line.substr(from, line.find(' ', from) - from);
}

std::vector<uint8_t> Decoded(const std::string& text)
{
	// Base64 text is longer than the bytes it stands for (884 characters give 663 bytes), so a
	// buffer as long as the text is enough. It is then cut to the count the decoder returned.
	std::vector<uint8_t> raw(text.size());
	raw.resize(DecodeI2PBase64(text.data(), text.size(), raw.data(), raw.size()));
	return raw;
}

// Googletest builds a new fixture for each test, so each one has a bridge of its own, with default
// faults, no sessions and counters at their start.
class SamEmulatorTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(m_bridge.Start()); }

	std::unique_ptr<SamLink> Link()
	{
		auto link = std::make_unique<SamLink>(m_bridge.Port());
		// EXPECT and not ASSERT, here and in the helpers below: a fatal assertion returns without
		// a value and compiles only in functions that return void.
		EXPECT_TRUE(link->Connected());
		return link;
	}

	// A connection that said HELLO and created a session; its public
	// destination is stored in pub.
	struct Session {
		// By default the session lives only as long as this connection, so a test has to keep the
		// Session object for as long as it needs the ID or destination to be valid.
		std::unique_ptr<SamLink> link;
		std::string id;
		std::string pub;
	};

	Session Open(const std::string& style, const std::string& id, const std::string& key = "TRANSIENT")
	{
		Session session{Link(), id, std::string()};
		EXPECT_TRUE(session.link->Hello());
		const std::string reply = session.link->Ask(
			"SESSION CREATE STYLE=" + style + " DESTINATION=" + key + " ID=" + id + " i2cp.messageReliability=BestEffort");
		EXPECT_EQ(0u, reply.find("SESSION STATUS RESULT=OK DESTINATION=")) << reply;
		// Asking for ME gives the public destination of this connection's session. Open therefore
		// costs three commands (HELLO, SESSION CREATE, NAMING LOOKUP), which matters to tests that
		// count commands.
		session.pub = ValueOf(session.link->Ask("NAMING LOOKUP NAME=ME"), "VALUE");
		// 384 bytes of keys and a 3-byte null certificate make 387 bytes, and 387 / 3 * 4 = 516
		// characters without padding.
		EXPECT_EQ(516u, session.pub.size());
		return session;
	}

	// A fresh connection after HELLO that sent one STREAM command.
	std::unique_ptr<SamLink> StreamLink(const std::string& command)
	{
		auto link = Link();
		EXPECT_TRUE(link->Hello());
		// The reply is left unread, since callers expect different things here: a status, a late
		// status, silence or a closed connection.
		link->Send(command + "\n");
		return link;
	}

	// A stream from the session "client" to the session "server", accepted
	// at both ends; connectOptions go after the destination.
	struct Stream {
		std::unique_ptr<SamLink> acceptor;
		std::unique_ptr<SamLink> connector;
	};

	Stream Connect(const Session& server, const Session& client, const std::string& connectOptions = std::string())
	{
		Stream stream;
		// The accept comes first and its status is read before the connect goes out, so the
		// connect finds an accept waiting.
		stream.acceptor = StreamLink("STREAM ACCEPT ID=" + server.id);
		EXPECT_EQ("STREAM STATUS RESULT=OK", stream.acceptor->ReadLine());
		// The options are appended as they are, so the caller's text has to start with a space, as
		// in " SILENT=false".
		stream.connector = StreamLink("STREAM CONNECT ID=" + client.id + " DESTINATION=" + server.pub + connectOptions);
		EXPECT_EQ("STREAM STATUS RESULT=OK", stream.connector->ReadLine());
		// The bridge names the connecting peer in a line ahead of the stream's data. Reading it
		// here means that whatever the acceptor reads next is payload.
		EXPECT_EQ(client.pub, stream.acceptor->ReadLine());
		return stream;
	}

	bool WaitForSessions(size_t count)
	{
		// The bridge notices a closed connection a little after the test closes it, so the count
		// has to be waited for and cannot be checked at once.
		return m_bridge.WaitUntil([&] { return m_bridge.SessionCount() == count; }, WAIT_MS);
	}

	// The links held by a test body and the sessions of the derived fixture are destroyed before
	// this member, so the bridge outlives its clients.
	SamBridgeEmulator m_bridge;
};

// --- HELLO and bad input ------------------------------------------------------

TEST_F(SamEmulatorTest, HelloNegotiatesVersion3Only)
{
	struct Case {
		const char* line;
		const char* reply;
		bool closes;
	};
	// The range has to include 3.0: 2.0 to 3.3 does, 3.1 to 3.3 and 1.0 to 2.0 do not. Leaving
	// both bounds out is accepted, a bound that is no number is not.
	const Case cases[] = {
		{"HELLO VERSION MIN=3.0 MAX=3.0", "HELLO REPLY RESULT=OK VERSION=3.0", false},
		{"HELLO VERSION MIN=2.0 MAX=3.3", "HELLO REPLY RESULT=OK VERSION=3.0", false},
		{"HELLO VERSION", "HELLO REPLY RESULT=OK VERSION=3.0", false},
		{"HELLO VERSION MIN=3.1 MAX=3.3", "HELLO REPLY RESULT=NOVERSION", true},
		{"HELLO VERSION MIN=1.0 MAX=2.0", "HELLO REPLY RESULT=NOVERSION", true},
		{"HELLO VERSION MIN=x MAX=3.0", "HELLO REPLY RESULT=NOVERSION", true},
		{"DEST GENERATE", "HELLO REPLY RESULT=I2P_ERROR MESSAGE=\"Must start with HELLO VERSION\"", true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.line);
		auto link = Link();
		EXPECT_EQ(c.reply, link->Ask(c.line));
		if (c.closes) {
			EXPECT_TRUE(link->WaitClosed());
		} else {
			// An answered command proves that the connection is open. WaitClosed would prove it
			// only by waiting out its whole time limit.
			EXPECT_EQ(0u, link->Ask("DEST GENERATE").find("DEST REPLY PUB="));
		}
	}
}

TEST_F(SamEmulatorTest, HostileInputClosesOnlyThatConnection)
{
	// Opened before the bad input and asked again after it, to show that closing one connection
	// leaves the others working.
	auto bystander = Link();
	ASSERT_TRUE(bystander->Hello());

	// The strings are sent as they stand, so each carries its own line break. The one without any
	// has to be stopped by its length alone. The sizes cover text, zero, a number beyond 32 bits
	// and none at all.
	const std::string cases[] = {
		"HELLO VERSION MIN=3.0 MAX=3.0\n",	// a second HELLO
		"PING\n",
		"FROB NICATE\n",
		std::string(SamBridgeEmulator::MAX_LINE + 1, 'A') + "\n",
		std::string(3 * SamBridgeEmulator::MAX_LINE, 'A'),	// no newline at all
		"DATAGRAM SEND DESTINATION=x SIZE=abc\n",
		"DATAGRAM SEND DESTINATION=x SIZE=0\n",
		"DATAGRAM SEND DESTINATION=x SIZE=99999999999\n",
		"DATAGRAM SEND DESTINATION=x\n",
		"DATAGRAM FLY\n",
	};
	for (const std::string& input : cases) {
		SCOPED_TRACE(input.substr(0, 40));
		auto link = Link();
		ASSERT_TRUE(link->Hello());
		link->Send(input);
		EXPECT_TRUE(link->WaitClosed());
	}

	// Known commands with unknown sub words get an error status instead.
	auto link = Link();
	// All four bad commands go over one connection, so each answer also shows that the error
	// before it left the connection open.
	ASSERT_TRUE(link->Hello());
	EXPECT_EQ(0u, link->Ask("SESSION DESTROY").find("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\""));
	EXPECT_EQ(0u, link->Ask("STREAM FORWARD ID=x").find("STREAM STATUS RESULT=I2P_ERROR MESSAGE=\""));
	EXPECT_EQ(0u, link->Ask("NAMING FIND").find("NAMING REPLY RESULT=I2P_ERROR MESSAGE=\""));
	EXPECT_EQ(0u, link->Ask("DEST SHOW").find("DEST REPLY RESULT=I2P_ERROR MESSAGE=\""));

	EXPECT_EQ(0u, bystander->Ask("DEST GENERATE").find("DEST REPLY PUB="));
	EXPECT_TRUE(m_bridge.IsAlive());
}

// --- keys -----------------------------------------------------------------------

TEST_F(SamEmulatorTest, DestGenerateMakesNullCertificateKeysWithDistinctCodes)
{
	auto link = Link();
	ASSERT_TRUE(link->Hello());
	std::set<uint32_t> codes;
	for (int i = 0; i < 40; ++i) {
		const std::string reply = link->Ask("DEST GENERATE");
		ASSERT_EQ(0u, reply.find("DEST REPLY PUB=")) << reply;
		const std::string pub = ValueOf(reply, "PUB");
		const std::string priv = ValueOf(reply, "PRIV");
		ASSERT_EQ(516u, pub.size());
		ASSERT_EQ(884u, priv.size());
		// The public part is 387 bytes, a multiple of three, so no base64 group spans its end. The
		// text of the private key therefore starts with exactly the 516 characters of the public
		// one.
		EXPECT_EQ(pub, priv.substr(0, 516));

		const std::vector<uint8_t> raw = Decoded(priv);
		ASSERT_EQ(663u, raw.size());
		// The certificate follows the 384 key bytes: one byte of type and two of length. All zero
		// is the null certificate with nothing after it.
		EXPECT_EQ(0, raw[384]);
		EXPECT_EQ(0, raw[385]);
		EXPECT_EQ(0, raw[386]);

		const CI2PAddress address(pub.c_str(), pub.size());
		EXPECT_TRUE(address.IsValid());
		EXPECT_EQ(wxString::FromAscii(pub.c_str()), address.GetDestinationText());
		EXPECT_NE(0u, address.hashCode());
		codes.insert(address.hashCode());
	}
	// The set drops repeats, so 40 entries mean that no two of the generated destinations share a
	// hash code.
	EXPECT_EQ(40u, codes.size());
}

TEST_F(SamEmulatorTest, KeyCertificateFormIs524CharactersOfTheSameKeys)
{
	const SamBridgeEmulator::KeyPair keys = m_bridge.GenerateKeys();
	const std::string withCert = SamBridgeEmulator::WithKeyCertificate(keys.publicDestination);
	// The certificate's 4 extra bytes make 391, which is 130 groups of three and one byte over.
	// That last byte takes two characters and two padding signs: 131 * 4 = 524, with the padding
	// at 522.
	ASSERT_EQ(524u, withCert.size());
	EXPECT_EQ("==", withCert.substr(522));

	const std::vector<uint8_t> raw = Decoded(withCert);
	ASSERT_EQ(391u, raw.size());
	const std::vector<uint8_t> plain = Decoded(keys.publicDestination);
	// Only the certificate may differ; the 384 bytes of keys in front of it are the same in both
	// forms.
	EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 384, raw.begin()));
	EXPECT_EQ(5, raw[384]);	// key certificate
	EXPECT_EQ(0, raw[385]);
	EXPECT_EQ(4, raw[386]);	// of 4 bytes

	// A node that knows only null certificates cannot take it for a
	// destination of its own form.
	EXPECT_THROW(CI2PAddress(withCert.c_str(), withCert.size()), CI2PAddress::DataFormatException);
	// Text that is no full destination gives an empty string and no exception.
	EXPECT_EQ("", SamBridgeEmulator::WithKeyCertificate("short"));
}

// --- sessions ----------------------------------------------------------------

TEST_F(SamEmulatorTest, SessionCreateAnswersWithThePrivateKey)
{
	auto link = Link();
	ASSERT_TRUE(link->Hello());
	const std::string reply = link->Ask(
		"SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=Tolvo_abc i2cp.messageReliability=BestEffort "
		"inbound.length=1 outbound.nickname=\"two words\"");
	ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK DESTINATION=")) << reply;
	const std::string priv = ValueOf(reply, "DESTINATION");
	ASSERT_EQ(884u, priv.size());

	const std::string me = link->Ask("NAMING LOOKUP NAME=ME");
	EXPECT_EQ("NAMING REPLY RESULT=OK NAME=ME VALUE=" + priv.substr(0, 516), me);

	const auto sessions = m_bridge.Sessions();
	ASSERT_EQ(1u, sessions.size());
	EXPECT_EQ("Tolvo_abc", sessions[0].id);
	EXPECT_EQ("STREAM", sessions[0].style);
	EXPECT_EQ(priv.substr(0, 516), sessions[0].publicDestination);

	const auto options = m_bridge.LastSessionOptions();
	// STYLE, DESTINATION and ID are not counted as options. The quoted nickname counts as one
	// although it holds a space, and is kept without its quotes.
	EXPECT_EQ(3u, options.size());
	EXPECT_EQ("BestEffort", options.at("i2cp.messageReliability"));
	EXPECT_EQ("1", options.at("inbound.length"));
	EXPECT_EQ("two words", options.at("outbound.nickname"));

	// A second session on the same connection is refused.
	EXPECT_EQ(0u, link->Ask("SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=other")
		.find("SESSION STATUS RESULT=I2P_ERROR MESSAGE="));
}

// As with i2pd (20 s there), a session is never there at once: by default
// the answer comes one router step (100 ms) late, and what was asked after it
// on the connection is answered after it.
TEST_F(SamEmulatorTest, SessionCreateIsAnsweredARouterStepLateByDefault)
{
	const SamFaults defaults;
	EXPECT_EQ(1, defaults.sessionCreateSteps);
	EXPECT_EQ(100, defaults.routerStepMs);
	auto link = Link();
	ASSERT_TRUE(link->Hello());
	// The clock starts after the HELLO, so only the session's own delay is measured.
	const auto start = std::chrono::steady_clock::now();
	// Both commands go out in one write, so the bridge has the lookup in hand while the session is
	// still pending. Answered early, it would come first or find no session for ME.
	link->Send("SESSION CREATE STYLE=DATAGRAM DESTINATION=TRANSIENT ID=late\nNAMING LOOKUP NAME=ME\n");
	EXPECT_EQ(0u, link->ReadLine().find("SESSION STATUS RESULT=OK DESTINATION="));
	// Only a lower bound is checked, because a loaded machine may add any amount of time.
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
	EXPECT_EQ(0u, link->ReadLine().find("NAMING REPLY RESULT=OK NAME=ME VALUE="));
}

TEST_F(SamEmulatorTest, SessionCreateTakesARealRoutersKey)
{
	const auto pairs = tolvo_test::LoadDestinations();
	ASSERT_FALSE(pairs.empty());
	std::vector<std::unique_ptr<SamLink>> links;	// each session lives with its connection
	for (size_t i = 0; i < pairs.size(); ++i) {
		SCOPED_TRACE(i);
		links.push_back(Link());
		SamLink* link = links.back().get();
		ASSERT_TRUE(link->Hello());
		// A given private key comes back unchanged in the reply, just as a generated one would be
		// reported.
		EXPECT_EQ("SESSION STATUS RESULT=OK DESTINATION=" + pairs[i].priv,
			link->Ask("SESSION CREATE STYLE=DATAGRAM DESTINATION=" + pairs[i].priv + " ID=real" + std::to_string(i)));
		EXPECT_EQ("NAMING REPLY RESULT=OK NAME=ME VALUE=" + pairs[i].pub, link->Ask("NAMING LOOKUP NAME=ME"));
	}
	EXPECT_EQ(pairs.size(), m_bridge.SessionCount());

	// The log keeps no private key.
	for (const std::string& line : m_bridge.ReceivedLines()) {
		for (const auto& pair : pairs) {
			EXPECT_EQ(std::string::npos, line.find(pair.priv));
		}
	}
	// Entry 0 is the first link's HELLO and entry 1 its SESSION CREATE. The order is certain
	// because each command waits for its reply before the next is sent.
	EXPECT_NE(std::string::npos, m_bridge.ReceivedLines()[1].find("DESTINATION=[private key] ID=real0"));
}

TEST_F(SamEmulatorTest, SessionCreateRefusals)
{
	const std::string key = m_bridge.GenerateKeys().privateKey;
	// Holds both the ID "taken" and the key for the whole table, so that the two kinds of
	// duplicate can be provoked.
	Session first = Open("STREAM", "taken", key);

	std::vector<uint8_t> raw = Decoded(m_bridge.GenerateKeys().privateKey);
	// The type and length bytes of the certificate are changed in place. The key keeps its 884
	// characters, so a refusal is due to the certificate and not to the length.
	raw[384] = 5;
	raw[386] = 4;
	const std::string keyCertKey = EncodeI2PBase64(raw.data(), raw.size());

	struct Case {
		std::string line;
		std::string reply;
	};
	// Each line breaks one rule only. The duplicate ID comes with a new key, and the duplicate key
	// with a new ID and even another style. The bad keys are one character short, public part
	// only, made of a character outside I2P's base64 alphabet, padded in the middle, or carrying a
	// key certificate.
	const Case cases[] = {
		{"SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=taken", "SESSION STATUS RESULT=DUPLICATED_ID"},
		{"SESSION CREATE STYLE=DATAGRAM DESTINATION=" + key + " ID=fresh", "SESSION STATUS RESULT=DUPLICATED_DEST"},
		{"SESSION CREATE STYLE=STREAM DESTINATION=" + key.substr(0, 883) + " ID=fresh", "SESSION STATUS RESULT=INVALID_KEY"},
		{"SESSION CREATE STYLE=STREAM DESTINATION=" + key.substr(0, 516) + " ID=fresh", "SESSION STATUS RESULT=INVALID_KEY"},
		{"SESSION CREATE STYLE=STREAM DESTINATION=" + std::string(884, '+') + " ID=fresh", "SESSION STATUS RESULT=INVALID_KEY"},
		{"SESSION CREATE STYLE=STREAM DESTINATION=" + key.substr(0, 400) + "=" + key.substr(401) + " ID=fresh",
			"SESSION STATUS RESULT=INVALID_KEY"},
		{"SESSION CREATE STYLE=STREAM DESTINATION=" + keyCertKey + " ID=fresh", "SESSION STATUS RESULT=INVALID_KEY"},
		{"SESSION CREATE STYLE=RAW DESTINATION=TRANSIENT ID=fresh", "SESSION STATUS RESULT=I2P_ERROR"},
		{"SESSION CREATE STYLE=STREAM ID=fresh", "SESSION STATUS RESULT=I2P_ERROR"},
		{"SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT", "SESSION STATUS RESULT=I2P_ERROR"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.reply);
		auto link = Link();
		ASSERT_TRUE(link->Hello());
		// Only the start is compared, as an I2P_ERROR may carry a message after it.
		EXPECT_EQ(0u, link->Ask(c.line).find(c.reply));
	}
	EXPECT_EQ(1u, m_bridge.SessionCount());

	// The session lives as long as its connection; then its ID and key are free.
	first.link->Close();
	// Opening again before the bridge has noticed the close would be refused as a duplicate.
	ASSERT_TRUE(WaitForSessions(0));
	Session again = Open("DATAGRAM", "taken", key);
	EXPECT_EQ(first.pub, again.pub);
}

TEST_F(SamEmulatorTest, SessionCreateFailsOnDemand)
{
	// The count of 1 makes just the next create fail. The quotes in the text have to arrive
	// escaped, or the message would end at the first of them.
	m_bridge.FailSessionCreates(1, "Tunnels \"not\" ready");
	auto link = Link();
	ASSERT_TRUE(link->Hello());
	EXPECT_EQ("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Tunnels \\\"not\\\" ready\"",
		link->Ask("SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=s"));
	// The retry uses the same connection and ID, which shows that a failed create leaves neither
	// of them in use.
	EXPECT_EQ(0u, link->Ask("SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=s").find("SESSION STATUS RESULT=OK"));
}

TEST_F(SamEmulatorTest, RouterBehaviourSwitches)
{
	SamFaults faults;
	faults.sessionCreateSteps = 2;
	faults.routerStepMs = 150;
	faults.unknownNameResult = "INVALID_KEY";
	faults.acceptStatusBeforePeer = false;
	m_bridge.SetFaults(faults);

	// SESSION CREATE is answered after two router steps.
	const auto start = std::chrono::steady_clock::now();
	Session server = Open("STREAM", "server");
	// Two steps of 150 ms. The clock also covers the connect and the HELLO, which can only
	// lengthen the time and so do no harm to a lower bound.
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
	EXPECT_EQ("NAMING REPLY RESULT=INVALID_KEY NAME=nobody.i2p", server.link->Ask("NAMING LOOKUP NAME=nobody.i2p"));

	// As the Java router: the accept's status comes with its peer.
	auto acceptor = StreamLink("STREAM ACCEPT ID=server");
	acceptor->SetWait(200);
	// CLOSED stands for 200 ms of silence here; the connection is still open and is read again
	// below.
	EXPECT_EQ(CLOSED, acceptor->ReadLine());
	// The faults are changed and set again as a whole, so the late accept status stays on while
	// the client's session is created without delay.
	faults.sessionCreateSteps = 0;
	m_bridge.SetFaults(faults);
	Session client = Open("STREAM", "client");
	auto connector = StreamLink("STREAM CONNECT ID=client DESTINATION=" + server.pub);
	EXPECT_EQ("STREAM STATUS RESULT=OK", connector->ReadLine());
	acceptor->SetWait(WAIT_MS);
	EXPECT_EQ("STREAM STATUS RESULT=OK", acceptor->ReadLine());
	EXPECT_EQ(client.pub, acceptor->ReadLine());

	// A bridge that drops every accept right after taking it.
	faults.closeAcceptAfterOk = true;
	m_bridge.SetFaults(faults);
	auto dropped = StreamLink("STREAM ACCEPT ID=server");
	EXPECT_EQ("STREAM STATUS RESULT=OK", dropped->ReadLine());
	EXPECT_TRUE(dropped->WaitClosed());

	// Sessions that outlive their connection.
	faults.closeAcceptAfterOk = false;
	faults.sessionsOutliveConnection = true;
	m_bridge.SetFaults(faults);
	client.link->Close();
	// That nothing happens can only be shown by waiting, so the wait is meant to fail. It is kept
	// at 300 ms, as the test spends that time on each successful run.
	EXPECT_FALSE(m_bridge.WaitUntil([&] { return m_bridge.SessionCount() < 2; }, 300));
}

TEST_F(SamEmulatorTest, NamingLookup)
{
	const std::string known = m_bridge.GenerateKeys().publicDestination;
	m_bridge.SetNamingEntry("peer.i2p", known);

	auto bare = Link();
	ASSERT_TRUE(bare->Hello());
	// ME is the session of the asking connection. This one has created none, so the name is
	// unknown like any other.
	EXPECT_EQ("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=ME", bare->Ask("NAMING LOOKUP NAME=ME"));
	EXPECT_EQ("NAMING REPLY RESULT=OK NAME=peer.i2p VALUE=" + known, bare->Ask("NAMING LOOKUP NAME=peer.i2p"));
	EXPECT_EQ("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=nowhere.i2p", bare->Ask("NAMING LOOKUP NAME=nowhere.i2p"));

	// An empty destination takes the name out again, and the lookup answers as if it had not been
	// set.
	m_bridge.SetNamingEntry("peer.i2p", "");
	EXPECT_EQ("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=peer.i2p", bare->Ask("NAMING LOOKUP NAME=peer.i2p"));
}

// --- streams ----------------------------------------------------------------

TEST_F(SamEmulatorTest, StreamConnectMeetsAcceptAndPipesBothWays)
{
	Session server = Open("STREAM", "server");
	Session client = Open("STREAM", "client");

	auto [acceptor, connector] = Connect(server, client, " SILENT=false");

	// More than SamLink reads at once (65536 bytes), so the data crosses the bridge in several
	// pieces. The pattern runs 7, 38, 69 and so on and repeats only after 256 bytes, so most lost
	// or swapped pieces would show.
	std::string big(300000, '\0');
	for (size_t i = 0; i < big.size(); ++i) {
		big[i] = static_cast<char>(i * 31 + 7);
	}
	// Send returns before the acceptor is read, so the bridge and the socket buffers together have
	// to take up all 300000 bytes.
	connector->Send(big);
	EXPECT_EQ(big, acceptor->ReadBytes(big.size()));
	acceptor->Send("pong\n");
	EXPECT_EQ("pong", connector->ReadLine());
	EXPECT_EQ(1u, m_bridge.Counters().streamsConnected);

	// One end closing closes the other.
	connector->Close();
	EXPECT_TRUE(acceptor->WaitClosed());
}

TEST_F(SamEmulatorTest, StreamConnectWaitsForALateAccept)
{
	Session server = Open("STREAM", "server");
	Session client = Open("STREAM", "client");

	auto connector = StreamLink("STREAM CONNECT ID=client DESTINATION=" + server.pub);
	connector->Send("early bytes\n");	// sent before the stream is up: kept for it
	// Two calls of Open make six commands, and the connector's HELLO and STREAM CONNECT make
	// eight. Waiting for them ensures that the connect was read before the accept exists, which is
	// the case under test.
	ASSERT_TRUE(m_bridge.WaitUntil([&] { return m_bridge.Counters().commands >= 8; }, WAIT_MS));

	auto acceptor = StreamLink("STREAM ACCEPT ID=server");
	EXPECT_EQ("STREAM STATUS RESULT=OK", acceptor->ReadLine());
	EXPECT_EQ(client.pub, acceptor->ReadLine());
	EXPECT_EQ("STREAM STATUS RESULT=OK", connector->ReadLine());
	EXPECT_EQ("early bytes", acceptor->ReadLine());
}

TEST_F(SamEmulatorTest, StreamConnectFailures)
{
	Session server = Open("STREAM", "server");
	Session client = Open("STREAM", "client");
	Session datagrams = Open("DATAGRAM", "datagrams");
	const std::string stranger = m_bridge.GenerateKeys().publicDestination;
	Session refused = Open("STREAM", "refused");
	// The session exists and could be reached; the second argument is the result that the bridge
	// reports in place of connecting.
	m_bridge.RefuseStreamConnect(refused.pub, "TIMEOUT");
	Session unreachable = Open("STREAM", "unreachable");
	m_bridge.RefuseStreamConnect(unreachable.pub, "CANT_REACH_PEER");

	struct Case {
		std::string command;
		std::string reply;
	};
	// The failures differ in where they lie. An unknown or unsuitable target gives
	// CANT_REACH_PEER, a missing session or one of the wrong style on the caller's side gives
	// INVALID_ID, and a destination one character short gives INVALID_KEY.
	const Case cases[] = {
		{"STREAM CONNECT ID=client DESTINATION=" + stranger, "STREAM STATUS RESULT=CANT_REACH_PEER"},
		{"STREAM CONNECT ID=client DESTINATION=" + datagrams.pub, "STREAM STATUS RESULT=CANT_REACH_PEER"},
		{"STREAM CONNECT ID=client DESTINATION=" + unreachable.pub, "STREAM STATUS RESULT=CANT_REACH_PEER"},
		{"STREAM CONNECT ID=client DESTINATION=" + refused.pub, "STREAM STATUS RESULT=TIMEOUT"},
		{"STREAM CONNECT ID=nobody DESTINATION=" + server.pub, "STREAM STATUS RESULT=INVALID_ID"},
		{"STREAM CONNECT ID=datagrams DESTINATION=" + server.pub, "STREAM STATUS RESULT=INVALID_ID"},
		{"STREAM CONNECT ID=client DESTINATION=" + server.pub.substr(1), "STREAM STATUS RESULT=INVALID_KEY"},
		{"STREAM ACCEPT ID=nobody", "STREAM STATUS RESULT=INVALID_ID"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.command.substr(0, 40));
		auto link = StreamLink(c.command);
		EXPECT_EQ(c.reply, link->ReadLine());
	}

	// A stream command on a session's own connection is refused.
	EXPECT_EQ(0u, client.link->Ask("STREAM CONNECT ID=client DESTINATION=" + server.pub)
		.find("STREAM STATUS RESULT=I2P_ERROR"));

	// SILENT=true: no status, a failure closes the connection.
	auto silent = StreamLink("STREAM CONNECT ID=client DESTINATION=" + stranger + " SILENT=true");
	EXPECT_TRUE(silent->WaitClosed());

	// Nobody accepts within the connect time-out.
	SamFaults faults;
	// The server's session is there but has no accept pending, so the connect waits these 200 ms
	// and then gives up.
	faults.connectTimeoutMs = 200;
	m_bridge.SetFaults(faults);
	auto waiting = StreamLink("STREAM CONNECT ID=client DESTINATION=" + server.pub);
	EXPECT_EQ("STREAM STATUS RESULT=TIMEOUT", waiting->ReadLine());

	// The target's session ending while a connect waits.
	faults.connectTimeoutMs = 60000;
	m_bridge.SetFaults(faults);
	auto orphan = StreamLink("STREAM CONNECT ID=client DESTINATION=" + server.pub);
	// StreamLink has already waited for this link's HELLO, so the last logged line is that HELLO
	// until the new connect arrives. The connect found here is therefore not the earlier one.
	ASSERT_TRUE(m_bridge.WaitUntil([&] { return m_bridge.ReceivedLines().back().find("STREAM CONNECT") == 0; }, WAIT_MS));
	server.link->Close();
	EXPECT_EQ("STREAM STATUS RESULT=CANT_REACH_PEER", orphan->ReadLine());
}

TEST_F(SamEmulatorTest, SessionEndClosesItsStreamsAndAccepts)
{
	Session server = Open("STREAM", "server");
	Session client = Open("STREAM", "client");
	auto [acceptor, connector] = Connect(server, client);
	// A second accept on the same session while the first is in use. It has no peer yet and has to
	// be closed along with the running stream.
	auto pending = StreamLink("STREAM ACCEPT ID=server");
	EXPECT_EQ("STREAM STATUS RESULT=OK", pending->ReadLine());

	server.link->Close();
	EXPECT_TRUE(acceptor->WaitClosed());
	EXPECT_TRUE(connector->WaitClosed());
	EXPECT_TRUE(pending->WaitClosed());
	// Only the server's session is gone; the client's stays although its stream was closed.
	EXPECT_EQ(1u, m_bridge.SessionCount());
}

TEST_F(SamEmulatorTest, AcceptedPeerLineCanCarryAKeyCertificate)
{
	SamFaults faults;
	faults.keyCertSenders = true;
	m_bridge.SetFaults(faults);
	Session server = Open("STREAM", "server");
	Session client = Open("STREAM", "client");
	auto acceptor = StreamLink("STREAM ACCEPT ID=server");
	EXPECT_EQ("STREAM STATUS RESULT=OK", acceptor->ReadLine());
	auto connector = StreamLink("STREAM CONNECT ID=client DESTINATION=" + server.pub);
	EXPECT_EQ("STREAM STATUS RESULT=OK", connector->ReadLine());
	const std::string peer = acceptor->ReadLine();
	// The client's own lookup still gave 516 characters, which Open checks. Only the form reported
	// to the other side changes.
	EXPECT_EQ(524u, peer.size());
	EXPECT_EQ(SamBridgeEmulator::WithKeyCertificate(client.pub), peer);
}

// --- datagrams ----------------------------------------------------------------

// Two datagram sessions, with a helper to send from a to b and to read what b
// received.
class SamDatagramTest : public SamEmulatorTest {
protected:
	void SetUp() override
	{
		SamEmulatorTest::SetUp();
		// Both sessions exist before the test body sets any faults, so their creation runs with
		// the defaults. Faults set later still apply to datagrams sent through them.
		m_a = Open("DATAGRAM", "a");
		m_b = Open("DATAGRAM", "b");
	}

	// One write, and the next only once the bridge has read it: i2pd takes
	// one datagram per read (SamFaults::datagramAloneInRead).
	void SendToB(const std::string& payload, const std::string& to = std::string())
	{
		// Header and payload are joined into one string and so into one write. An empty
		// destination stands for b.
		SendFrom(*m_a.link, "DATAGRAM SEND DESTINATION=" + (to.empty() ? m_b.pub : to) + " SIZE="
			+ std::to_string(payload.size()) + "\n" + payload);
	}
	void SendFrom(SamLink& link, const std::string& item)
	{
		// Taken before the write: the bridge may read the datagram at once, and a count taken
		// afterwards could already include it and would not rise again.
		const tolvo_test::SamCounters before = m_bridge.Counters();
		link.Send(item);
		EXPECT_TRUE(m_bridge.WaitUntil([&] {
			const tolvo_test::SamCounters now = m_bridge.Counters();
			// The count of sent datagrams also rises for those that are then lost or
			// undeliverable, so the wait ends for them too. A deafened connection reads no more,
			// hence the second way out. The counters are the bridge's as a whole, so only one
			// sender may be active at a time.
			return now.datagramsSent > before.datagramsSent || now.connectionsDeafened > before.connectionsDeafened;
		}, WAIT_MS));
	}

	// The next datagram b received: its sender and payload.
	std::pair<std::string, std::string> ReceiveAtB()
	{
		const std::string line = m_b.link->ReadLine();
		EXPECT_EQ(0u, line.find("DATAGRAM RECEIVED DESTINATION=")) << line.substr(0, 60);
		const std::string size = ValueOf(line, "SIZE");
		// std::stoul throws on empty text, so a header without SIZE is read as zero bytes and the
		// test's own comparison fails instead.
		return {ValueOf(line, "DESTINATION"), m_b.link->ReadBytes(size.empty() ? 0 : std::stoul(size))};
	}

	Session m_a;
	Session m_b;
};

TEST_F(SamDatagramTest, DeliveredWithTheSendersDestination)
{
	// The length is given because the text starts with a zero byte; 20 covers the 19 bytes written
	// and the literal's closing zero. Line breaks and command words inside show that a payload is
	// taken by its SIZE and not read as commands.
	const std::string binary("\0\n\r DATAGRAM SEND\n\xff", 20);
	SendToB(binary);
	SendToB("second");
	auto [from, payload] = ReceiveAtB();
	EXPECT_EQ(m_a.pub, from);
	EXPECT_EQ(binary, payload);
	EXPECT_EQ("second", ReceiveAtB().second);
	EXPECT_EQ(2u, m_bridge.Counters().datagramsDelivered);

	// A real node decodes the sender.
	const CI2PAddress sender(from.c_str(), from.size());
	EXPECT_EQ(CI2PAddress(m_a.pub.c_str(), m_a.pub.size()), sender);
}

TEST_F(SamDatagramTest, UndeliverableAndOversizedOnesVanishWithoutBreakingTheConnection)
{
	SamFaults faults;
	// Well below the read buffer's limit: 553 bytes of line and 7601 of payload are 8154, less
	// than 8192. The oversized datagram is thus dropped for its size and does not deafen the
	// connection.
	faults.maxDatagramSize = 7600;
	m_bridge.SetFaults(faults);
	Session stream = Open("STREAM", "stream");

	SendToB(std::string(7601, 'x'));	// too big
	SendToB("lost", m_bridge.GenerateKeys().publicDestination);	// nobody there
	SendToB("lost", stream.pub);	// not a datagram session
	SendToB("lost", "garbage");
	SendFrom(*stream.link, "DATAGRAM SEND DESTINATION=" + m_b.pub + " SIZE=4\nlost");	// from a stream session
	SendToB(std::string(7600, 'y'));	// just fits
	EXPECT_EQ(std::string(7600, 'y'), ReceiveAtB().second);

	const auto counters = m_bridge.Counters();
	EXPECT_EQ(1u, counters.datagramsTooBig);
	// The four are the stranger, the stream session as target, the garbage destination and the one
	// sent from a stream session.
	EXPECT_EQ(4u, counters.datagramsUndeliverable);
	EXPECT_EQ(1u, counters.datagramsDelivered);
	// The sending connections are still in step.
	EXPECT_EQ("NAMING REPLY RESULT=OK NAME=ME VALUE=" + m_a.pub, m_a.link->Ask("NAMING LOOKUP NAME=ME"));
	EXPECT_EQ("NAMING REPLY RESULT=OK NAME=ME VALUE=" + stream.pub, stream.link->Ask("NAMING LOOKUP NAME=ME"));
}

TEST_F(SamDatagramTest, DatagramBeyondI2pdsReadBufferDeafensTheConnectionAndItsSessionLingers)
{
	// 553 bytes of line and 7639 of payload fill i2pd's 8192-byte buffer.
	SendToB(std::string(7639, 'f'));
	EXPECT_EQ(std::string(7639, 'f'), ReceiveAtB().second);
	// One byte more makes 8193. SendToB still returns, because it also watches for a deafened
	// connection.
	SendToB(std::string(7640, 'g'));
	ASSERT_TRUE(m_bridge.WaitUntil([&] { return m_bridge.Counters().connectionsDeafened == 1; }, WAIT_MS));
	// Silence is expected from here on, so the wait is cut short.
	m_a.link->SetWait(300);
	EXPECT_EQ(CLOSED, m_a.link->Ask("NAMING LOOKUP NAME=ME"));	// no answer, the connection stays open
	EXPECT_FALSE(m_a.link->WaitClosed());

	// Closed, the session stays: its id is taken, a new id with the same
	// destination is fine.
	m_a.link->Close();
	ASSERT_FALSE(m_bridge.WaitUntil([&] { return m_bridge.SessionCount() < 2; }, 300));
	auto again = Link();
	ASSERT_TRUE(again->Hello());
	EXPECT_EQ("SESSION STATUS RESULT=DUPLICATED_ID", again->Ask("SESSION CREATE STYLE=DATAGRAM DESTINATION=TRANSIENT ID=a"));
	Session fresh = Open("DATAGRAM", "a2");
	// The lingering session a, then b and the new a2.
	EXPECT_EQ(3u, m_bridge.SessionCount());

	// Without the limit (the Java router) such a datagram goes.
	SamFaults faults;
	// 0 switches the limit off. The size limit has to be raised as well, or it could drop the
	// 10240 bytes on its own account.
	faults.bridgeReadBuffer = 0;
	faults.maxDatagramSize = 20000;
	m_bridge.SetFaults(faults);
	fresh.link->Send("DATAGRAM SEND DESTINATION=" + m_b.pub + " SIZE=10240\n" + std::string(10240, 'h'));
	EXPECT_EQ(std::string(10240, 'h'), ReceiveAtB().second);
}

TEST_F(SamDatagramTest, I2pdTakesOneDatagramPerReadAndNothingAfterIt)
{
	const std::string toB = "DATAGRAM SEND DESTINATION=" + m_b.pub + " SIZE=5\n";
	const std::string lookup = "NAMING LOOKUP NAME=ME\n";
	struct Case {
		const char* name;
		std::vector<std::string> writes;	// each waits until the one before was read
		bool i2pd;	// false: the Java router
		uint64_t delivered;
		bool deaf;
	};
	// Each payload is 5 bytes, as SIZE says. With the read buffer on, a datagram counts only if
	// line and payload come in one read, and anything left over deafens the connection; so the
	// split one delivers nothing and the double one delivers its first.
	const std::vector<Case> cases = {
		{"one datagram in one write", {toB + "one.."}, true, 1, false},
		{"two datagrams in one write", {toB + "one.." + toB + "two.."}, true, 1, true},
		{"a datagram and a command in one write", {toB + "one.." + lookup}, true, 1, true},
		{"the line and its payload in two writes", {toB, "one.."}, true, 0, true},
		{"the Java router takes two in one write", {toB + "one.." + toB + "two.."}, false, 2, false},
		{"and a line and its payload apart", {toB, "one.."}, false, 1, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		SamFaults faults;
		faults.bridgeReadBuffer = c.i2pd ? 8192 : 0;
		m_bridge.SetFaults(faults);
		// The index of the case makes the ID unique. Reusing one ID would be refused, since a
		// deafened session outlives its connection.
		Session sender = Open("DATAGRAM", std::string("sender") + std::to_string(&c - cases.data()));
		// The cases share one bridge, so all counts are taken as differences from here.
		const tolvo_test::SamCounters before = m_bridge.Counters();
		for (const std::string& write : c.writes) {
			const tolvo_test::SamCounters last = m_bridge.Counters();
			sender.link->Send(write);
			// Read (a line or a payload taken), or deaf: it reads no more.
			ASSERT_TRUE(m_bridge.WaitUntil([&] {
				const tolvo_test::SamCounters now = m_bridge.Counters();
				return now.commands > last.commands || now.datagramsSent > last.datagramsSent
					|| now.connectionsDeafened > before.connectionsDeafened;
			}, WAIT_MS));
		}
		ASSERT_TRUE(m_bridge.WaitUntil([&] {
			const tolvo_test::SamCounters now = m_bridge.Counters();
			return now.datagramsDelivered - before.datagramsDelivered >= c.delivered
				&& now.connectionsDeafened - before.connectionsDeafened == (c.deaf ? 1u : 0u);
		}, WAIT_MS));
		// b's link is shared by all cases, so what arrived is read out before the next one starts.
		for (uint64_t i = 0; i < c.delivered; ++i) {
			EXPECT_EQ(5u, ReceiveAtB().second.size());
		}
		sender.link->SetWait(c.deaf ? 300 : WAIT_MS);
		// Ask adds the line break itself, so the one in lookup is cut off.
		EXPECT_EQ(c.deaf ? CLOSED : "NAMING REPLY RESULT=OK NAME=ME VALUE=" + sender.pub, sender.link->Ask(lookup.substr(0, lookup.size() - 1)));
		// The wait above accepts any number from the expected one upwards. This check, made after
		// the last answer, rules out a surplus datagram.
		EXPECT_EQ(c.delivered, m_bridge.Counters().datagramsDelivered - before.datagramsDelivered);
	}
}

TEST_F(SamDatagramTest, LossAndReordering)
{
	SamFaults faults;
	faults.datagramDropRate = 1.0;
	m_bridge.SetFaults(faults);
	SendToB("gone 1");
	SendToB("gone 2");
	ASSERT_TRUE(m_bridge.WaitUntil([&] { return m_bridge.Counters().datagramsLost == 2; }, WAIT_MS));

	// Drops are switched off again, as a lost datagram would upset the pairs expected below.
	faults.datagramDropRate = 0.0;
	faults.datagramReorder = true;
	m_bridge.SetFaults(faults);
	SendToB("first");
	SendToB("second");
	SendToB("third");	// left alone: follows after the hold time
	// The first datagram is held until the second has gone and then follows it. The third finds no
	// partner.
	EXPECT_EQ("second", ReceiveAtB().second);
	EXPECT_EQ("first", ReceiveAtB().second);
	EXPECT_EQ("third", ReceiveAtB().second);
	// The two lost at the start do not count as delivered.
	EXPECT_EQ(3u, m_bridge.Counters().datagramsDelivered);
}

// What i2pd does with datagrams of a session to itself and to destinations
// it has not met yet.
TEST_F(SamDatagramTest, NoDatagramComesBackToItsSenderAndTheFirstToAnUnknownDestinationIsLost)
{
	// As ReceiveAtB, for any of the sessions, since here a and c receive as well.
	const auto readAt = [](Session& session) {
		const std::string line = session.link->ReadLine();
		EXPECT_EQ(0u, line.find("DATAGRAM RECEIVED DESTINATION=")) << line.substr(0, 60);
		const std::string size = ValueOf(line, "SIZE");
		return std::make_pair(ValueOf(line, "DESTINATION"), session.link->ReadBytes(size.empty() ? 0 : std::stoul(size)));
	};
	const auto sendFrom = [&](Session& from, const Session& to, const std::string& payload) {
		SendFrom(*from.link, "DATAGRAM SEND DESTINATION=" + to.pub + " SIZE=" + std::to_string(payload.size()) + "\n" + payload);
	};

	// By default a session's datagram to its own destination is dropped.
	sendFrom(m_a, m_a, "to myself");
	sendFrom(m_a, m_b, "to b");
	EXPECT_EQ("to b", ReceiveAtB().second);
	EXPECT_EQ(1u, m_bridge.Counters().datagramsToSelf);
	EXPECT_EQ(1u, m_bridge.Counters().datagramsDelivered);
	// Switched on, it comes back.
	SamFaults faults;
	faults.datagramsToSelf = true;
	m_bridge.SetFaults(faults);
	sendFrom(m_a, m_a, "back");
	// Sender and payload are compared together, so a right text from the wrong sender fails too.
	EXPECT_EQ(std::make_pair(m_a.pub, std::string("back")), readAt(m_a));

	// Losing the first datagram to a destination not yet known: a and b
	// know each other from the datagrams above, c is new to both.
	faults = SamFaults();
	faults.loseFirstDatagram = true;
	m_bridge.SetFaults(faults);
	Session c = Open("DATAGRAM", "c");
	sendFrom(m_a, c, "lost");
	sendFrom(m_a, c, "kept");
	EXPECT_EQ(std::make_pair(m_a.pub, std::string("kept")), readAt(c));
	EXPECT_EQ(1u, m_bridge.Counters().datagramsFirstLost);
	// c heard from a: its reply arrives at once.
	sendFrom(c, m_a, "reply");
	EXPECT_EQ(std::make_pair(c.pub, std::string("reply")), readAt(m_a));
	// b has not met c yet.
	sendFrom(m_b, c, "lost too");
	sendFrom(m_b, c, "second");
	EXPECT_EQ(std::make_pair(m_b.pub, std::string("second")), readAt(c));
	// A datagram to itself is still dropped first, and never delivered.
	sendFrom(c, c, "self");
	// The lost firsts are a to c and b to c. Those to oneself are the very first one and the last;
	// the one that was delivered is not counted. Random loss has a count of its own and stays at
	// 0.
	const tolvo_test::SamCounters counters = m_bridge.Counters();
	EXPECT_EQ(2u, counters.datagramsFirstLost);
	EXPECT_EQ(2u, counters.datagramsToSelf);
	EXPECT_EQ(0u, counters.datagramsLost);
}

TEST_F(SamDatagramTest, SeededLossIsRepeatable)
{
	const auto run = [&]() {
		SamFaults faults;
		faults.datagramDropRate = 0.5;
		faults.seed = 77;
		// Setting the faults with the same seed starts the random choices afresh, so the second
		// run repeats the first.
		m_bridge.SetFaults(faults);
		const auto before = m_bridge.Counters();
		for (int i = 0; i < 40; ++i) {
			SendToB("d" + std::to_string(i));
		}
		SendToB("end");	// may be lost too: wait for all 41 to be counted
		EXPECT_TRUE(m_bridge.WaitUntil([&] { return m_bridge.Counters().datagramsSent == before.datagramsSent + 41; },
			WAIT_MS));
		std::vector<std::string> received;
		const uint64_t delivered = m_bridge.Counters().datagramsDelivered - before.datagramsDelivered;
		// Reading just as many as were delivered avoids waiting for one that will not come, and
		// leaves b's link empty for the second run.
		for (uint64_t i = 0; i < delivered; ++i) {
			received.push_back(ReceiveAtB().second);
		}
		return received;
	};
	const std::vector<std::string> first = run();
	// Half of 41 is about 20. The wide bounds only make sure that some datagrams were lost and
	// some got through.
	EXPECT_GT(first.size(), 5u);
	EXPECT_LT(first.size(), 36u);
	// The texts are compared, so the same datagrams have to be lost and not just the same number.
	EXPECT_EQ(first, run());
}

TEST_F(SamDatagramTest, SendersCanCarryKeyCertificates)
{
	SamFaults faults;
	faults.keyCertSenders = true;
	m_bridge.SetFaults(faults);
	SendToB("hi");
	auto [from, payload] = ReceiveAtB();
	EXPECT_EQ(524u, from.size());
	// The form with the key certificate is built from a's own destination, so the keys inside are
	// still those of the sender.
	EXPECT_EQ(SamBridgeEmulator::WithKeyCertificate(m_a.pub), from);
	EXPECT_EQ("hi", payload);
}

// --- write faults ------------------------------------------------------------

TEST_F(SamDatagramTest, SplitWritesKeepEveryByte)
{
	for (const bool random : {false, true}) {
		SCOPED_TRACE(random ? "random cuts" : "every 7 bytes");
		SamFaults faults;
		faults.splitEvery = random ? 0 : 7;
		faults.splitRandom = random;
		faults.splitPauseMs = 1;
		m_bridge.SetFaults(faults);

		const uint64_t writesBefore = m_bridge.Counters().writes;
		const std::string reply = m_a.link->Ask("NAMING LOOKUP NAME=ME");
		EXPECT_EQ("NAMING REPLY RESULT=OK NAME=ME VALUE=" + m_a.pub, reply);
		const uint64_t writes = m_bridge.Counters().writes - writesBefore;
		if (random) {
			// One to three cuts are expected, wherever they fall.
			EXPECT_GE(writes, 2u);
			EXPECT_LE(writes, 4u);
		} else {
			// Rounds up: the reply has 553 characters and its line break makes 554, so (553 + 1 +
			// 6) / 7 = 80 writes.
			EXPECT_EQ((reply.size() + 1 + 6) / 7, writes);
		}

		// Cuts fall inside the payload too.
		const std::string payload(50, 'p');
		SendToB(payload);
		auto [from, received] = ReceiveAtB();
		EXPECT_EQ(m_a.pub, from);
		EXPECT_EQ(payload, received);
	}
}

TEST_F(SamEmulatorTest, SplitStreamBytesArriveWhole)
{
	SamFaults faults;
	faults.splitEvery = 3;
	faults.splitPauseMs = 0;
	m_bridge.SetFaults(faults);
	Session server = Open("STREAM", "server");
	Session client = Open("STREAM", "client");
	auto [acceptor, connector] = Connect(server, client);
	const std::string data(1000, 's');
	// Taken once the stream is up, so that the split status and peer lines are not counted.
	const uint64_t writesBefore = m_bridge.Counters().writes;
	connector->Send(data);
	EXPECT_EQ(data, acceptor->ReadBytes(data.size()));
	// 1000 bytes in pieces of 3 take 334 writes. There may be more, since the bridge may get the
	// data in several reads and cut each of them on its own.
	EXPECT_GE(m_bridge.Counters().writes - writesBefore, 334u);
}

TEST_F(SamEmulatorTest, JoinedAndDelayedRepliesKeepTheirOrder)
{
	SamFaults faults;
	faults.joinReplies = true;
	faults.joinWindowMs = 100;
	faults.replyDelayMs = 50;
	m_bridge.SetFaults(faults);

	auto link = Link();
	const uint64_t writesBefore = m_bridge.Counters().writes;
	// All three commands arrive together, so their replies fall into one join window.
	link->Send("HELLO VERSION MIN=3.0 MAX=3.0\nDEST GENERATE\nNAMING LOOKUP NAME=nobody\n");
	EXPECT_EQ("HELLO REPLY RESULT=OK VERSION=3.0", link->ReadLine());
	EXPECT_EQ(0u, link->ReadLine().find("DEST REPLY PUB="));
	EXPECT_EQ("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=nobody", link->ReadLine());
	// One write for three replies shows that they were joined; the reads above show that the order
	// was kept.
	EXPECT_EQ(1u, m_bridge.Counters().writes - writesBefore);
}

// --- the bridge dying -----------------------------------------------------------

TEST_F(SamEmulatorTest, KillNowDropsEverythingAndRestartServesAgain)
{
	Session session = Open("DATAGRAM", "s");
	// Has not even said HELLO, to show that the kill also drops connections without a session.
	auto idle = Link();
	const uint16_t port = m_bridge.Port();

	m_bridge.KillNow();
	EXPECT_FALSE(m_bridge.IsAlive());
	EXPECT_TRUE(session.link->WaitClosed());
	EXPECT_TRUE(idle->WaitClosed());
	EXPECT_EQ(0u, m_bridge.SessionCount());
	// With the bridge gone nothing listens on the port, so a new connection has to be refused.
	EXPECT_FALSE(SamLink(port).Connected());

	ASSERT_TRUE(m_bridge.Restart());
	// A client that keeps the bridge's address can connect again without being told of a new port.
	EXPECT_EQ(port, m_bridge.Port());
	Session again = Open("DATAGRAM", "s");	// the old ID is free again
	EXPECT_EQ(1u, m_bridge.SessionCount());
}

TEST_F(SamEmulatorTest, KillAfterCommandsDiesBeforeAnswering)
{
	auto link = Link();
	// HELLO is the first command and DEST GENERATE the second, so the bridge takes the second and
	// dies without a reply. Opening the connection does not count.
	m_bridge.KillAfterCommands(2);
	EXPECT_TRUE(link->Hello());
	link->Send("DEST GENERATE\n");
	EXPECT_EQ(CLOSED, link->ReadLine());
	EXPECT_FALSE(m_bridge.IsAlive());

	// A restarted bridge no longer counts down.
	ASSERT_TRUE(m_bridge.Restart());
	auto fresh = Link();
	// Again two commands, the number that ended the bridge before, and now both are answered.
	EXPECT_TRUE(fresh->Hello());
	EXPECT_EQ(0u, fresh->Ask("DEST GENERATE").find("DEST REPLY PUB="));
}

} // namespace
