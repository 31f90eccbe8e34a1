// The EC server on loopback: the login with its vector, every refused step,
// requests after the login, and the limits on connections that have not
// logged in (pending cap, login time-out and the delay after failed logins,
// all on an injected clock).

#include "ec/ECID.h"
#include "ec/ExternalConn.h"
#include "ec/ECRequests.h"
#include "app/App.h"
#include "app/NotifyHooks.h"
#include "base/DownloadCategory.h"
#include "files/DownloadQueue.h"
#include "support/NullGuiUpdates.h"
#include "support/TempDir.h"

#include <wx/fileconf.h>

#include <sys/stat.h>

#include "base/Hash.h"
#include "base/Preferences.h"
#include "support/EventLoopFixture.h"
#include "support/LogCapture.h"
#include "support/ScopedSetting.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using tolvo_test::EventLoopFixture;
using tolvo_test::LogCapture;
using tolvo_test::ScopedSetting;

namespace {

// The setting holds this digest, not the password. The fixture stores it and Client::Login feeds
// the same text to ECLoginDigest, so both ends of a login start from one value.
const char* const SecretDigest = "5eb65d433a752f20d1da4eb86c784c8a"; // MD5 of "secret"

// Two lowercase digits for each byte, high half first: 0x4c gives "4c". The expected vectors are
// written in lowercase for that reason.
std::string Hex(const uint8_t* bytes, size_t size)
{
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	for (size_t i = 0; i < size; ++i) {
		hex.push_back(digits[bytes[i] >> 4]);
		hex.push_back(digits[bytes[i] & 15]);
	}
	return hex;
}

// A plain TCP client on loopback that speaks EC frames.
class Client {
public:
	Client(EventLoopFixture& loop, uint16_t port) : m_loop(loop)
	{
		m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_port = htons(port);
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		// Without waiting: the server runs on this thread.
		::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
		// A non-blocking connect normally returns -1 with EINPROGRESS, which counts as success
		// here. Connected() therefore says that the attempt began, not that the server took it.
		m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
			|| errno == EINPROGRESS;
	}
	~Client()
	{
		// Tests that need several attempts end a client's scope to hang up, as failOnce and
		// refused do below.
		if (m_fd >= 0) {
			::close(m_fd);
		}
	}

	bool Connected() const { return m_connected; }

	void Send(const CECMessage& packet, uint32_t flags = 0x20) { SendBytes(CECSocket::EncodeFrame(packet, flags)); }
	void SendBytes(const std::string& bytes)
	{
		// The connection completes once the loop has turned.
		ASSERT_TRUE(m_loop.PumpUntil([&]() {
			pollfd poll = {m_fd, POLLOUT, 0};
			// The zero time-out only looks: a blocking poll would stop the loop that the server
			// needs to accept. An error or hang-up also makes poll return 1, so a failed
			// connection ends the wait and shows up in send.
			return ::poll(&poll, 1, 0) == 1;
		}, 5000));
		// MSG_NOSIGNAL turns a write to a closed stream into an error instead of a SIGPIPE that
		// would end the whole test run. The frame has to go out in one call; a partial send fails
		// the assertion.
		ASSERT_EQ(ssize_t(bytes.size()), ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
	}

	// The next packet from the server; false when none came or the stream
	// ended.
	bool Receive(CECMessage& packet)
	{
		const bool complete = m_loop.PumpUntil([&]() {
			Fill();
			// End of stream ends the wait too, so a server that closes without answering does not
			// cost the full five seconds.
			return FrameReady() || m_eof;
		}, 5000);
		// FrameReady is asked again, not m_eof: an answer followed at once by a close is still
		// delivered. The refused logins depend on this.
		if (!complete || !FrameReady()) {
			return false;
		}
		// A frame starts with eight bytes: the flags, then the payload length, four bytes each
		// with the highest byte first.
		const uint32_t flags = Number(0);
		const uint32_t length = Number(4);
		const bool ok = CECSocket::DecodePayload(flags, reinterpret_cast<const uint8_t*>(m_buffer.data()) + 8, length,
			CECSocket::MaxPacketLength, packet);
		// Drops exactly one frame, also when decoding failed, so a following frame starts at
		// offset 0 again. A payload of 5 bytes removes 13.
		m_buffer.erase(0, 8 + length);
		return ok;
	}

	// Whether the server has closed the stream, without waiting.
	bool PollClosed()
	{
		Fill();
		return m_eof;
	}

	// Whether the server closed the stream (within a short wait).
	bool Closed()
	{
		return m_loop.PumpUntil([&]() {
			Fill();
			return m_eof;
		}, 3000);
	}

	// Runs the client's side of the login: request, salt, password digest, result. If the first
	// answer is not a salt, that answer is returned as it is, so a caller can check a refusal at
	// either step. A given request replaces the default hello; the salt must be the one the
	// server's salt source hands out.
	CECMessage Login(bool rightPassword, uint64_t salt, const CECMessage* request = nullptr)
	{
		CECMessage hello(ECOP_AUTH_REQUEST);
		hello.AddTag(CECDataTag(ECT_CLIENT_NAME, "test"));
		hello.AddTag(CECDataTag(ECT_CLIENT_VERSION, "1"));
		hello.AddTag(CECDataTag(ECT_PROTOCOL_VERSION, uint64_t(0x0204)));
		Send(request ? *request : hello);
		CECMessage answer;
		if (!Receive(answer) || answer.GetOpCode() != ECOP_AUTH_SALT) {
			return answer;
		}
		EXPECT_EQ(salt, answer.GetTagByNameSafe(ECT_SALT).GetInt());
		uint8_t digest[16];
		// The wrong digest has 32 hex digits as well, because ECLoginDigest refuses other text.
		// The attempt thus reaches the server as a well-formed password step.
		EXPECT_TRUE(ECLoginDigest(wxString::FromAscii(rightPassword ? SecretDigest : "00000000000000000000000000000000"),
			salt, digest));
		CECMessage password(ECOP_AUTH_PASSWORD);
		password.AddTag(CECDataTag::Hash(ECT_PASSWORD, digest));
		Send(password);
		CECMessage result;
		EXPECT_TRUE(Receive(result));
		return result;
	}

private:
	// Takes everything the socket holds now and never waits. Bytes read before the end of the
	// stream stay in m_buffer, so the last answer survives the close.
	void Fill()
	{
		char buffer[65536];
		while (true) {
			const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
			if (got > 0) {
				m_buffer.append(buffer, size_t(got));
				continue;
			}
			// Zero means an orderly close; an error other than "nothing there yet", such as a
			// reset, counts as the end too.
			if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
				m_eof = true;
			}
			return;
		}
	}
	// Reads four bytes, highest first: 00 00 01 02 gives 258. The caller makes sure that at + 4
	// bytes are in the buffer.
	uint32_t Number(size_t at) const
	{
		uint32_t value = 0;
		for (size_t i = 0; i < 4; ++i) {
			// Without the cast a signed char of 0xFF would widen to 0xFFFFFFFF and overwrite the
			// bytes already gathered.
			value = (value << 8) | uint8_t(m_buffer[at + i]);
		}
		return value;
	}
	// The first test keeps Number(4) from reading past a short buffer. The sum is made in size_t,
	// so that with 64 bits a huge length cannot wrap round to a small one.
	bool FrameReady() const { return m_buffer.size() >= 8 && m_buffer.size() >= 8 + size_t(Number(4)); }

	EventLoopFixture& m_loop;
	int m_fd = -1;
	bool m_connected = false;
	bool m_eof = false;
	std::string m_buffer;
};

// A listening server with a clock and a salt under the test's control. The settings are members
// declared before m_server, so they are in place when its constructor runs. m_server is declared
// last and destroyed first, while the loop, the clock value and the salt that its callbacks read
// still exist.
class ECServerTest : public ::testing::Test {
protected:
	ECServerTest()
		: m_accept(CPreferenceStore::AcceptExternalConnections, true)
		, m_password(CPreferenceStore::ECPassword, wxString::FromAscii(SecretDigest))
	{
		wxString message;
		// Port 0 lets the system pick a free port, so parallel runs do not collide; Port() asks
		// the server which one it got.
		m_server.reset(new ExternalConn(wxString(), 0, message));
		m_server->SetClock([this]() { return m_now; });
		m_server->SetSaltSource([this]() { return m_salt; });
		m_message = message;
	}

	uint16_t Port() const { return m_server->GetListenPort(); }

	EventLoopFixture m_loop;
	ScopedSetting<bool> m_accept;
	ScopedSetting<wxString> m_password;
	// In milliseconds. It moves only when a test adds to it, so time limits are checked to the
	// exact millisecond without sleeping.
	uint64_t m_now = 1000000;
	uint64_t m_salt = 0xFF;
	wxString m_message;
	std::unique_ptr<ExternalConn> m_server;
};

// Failure answers carry their message in the first tag.
std::string Text(const CECMessage& packet)
{
	return std::string(packet.GetFirstTagSafe().GetStringData().utf8_str());
}

} // namespace

TEST(ECLogin, DigestVectorAndSaltText)
{
	uint8_t digest[16];
	ASSERT_TRUE(ECLoginDigest(wxT("5eb65d433a752f20d1da4eb86c784c8a"), 0xFF, digest));
	EXPECT_EQ("4c3fc79f7acc66a71f842f42e9029c68", Hex(digest, 16));
	uint8_t upper[16];
	ASSERT_TRUE(ECLoginDigest(wxT("5EBE2294ECD0E0F08EAB7690D2A6EE69"), 0xFF, upper));
	EXPECT_EQ(Hex(digest, 16), Hex(upper, 16));
	// The salt text has uppercase digits and no leading zeros: 0xFF is "FF", not sixteen digits.
	EXPECT_EQ(wxString(wxT("FF")), ECSaltText(0xFF));
	EXPECT_EQ(wxString(wxT("123456789ABCDEF0")), ECSaltText(0x123456789ABCDEF0ull));
	// Refused in turn: 31 digits, a 32nd character that is no hex digit, and a plain password
	// where its digest belongs.
	EXPECT_FALSE(ECLoginDigest(wxT("5ebe2294ecd0e0f08eab7690d2a6ee6"), 0xFF, digest));
	EXPECT_FALSE(ECLoginDigest(wxT("5ebe2294ecd0e0f08eab7690d2a6ee6g"), 0xFF, digest));
	EXPECT_FALSE(ECLoginDigest(wxT("secret"), 0xFF, digest));
}

TEST(ECLogin, ServerIsOffWithoutTheSettingOrPassword)
{
	EventLoopFixture loop;
	{
		ScopedSetting<bool> accept(CPreferenceStore::AcceptExternalConnections, false);
		wxString message;
		ExternalConn server(wxString(), 0, message);
		EXPECT_FALSE(server.IsListening());
		EXPECT_EQ(wxString(wxT("External connections disabled in config file\n")), message);
	}
	{
		ScopedSetting<bool> accept(CPreferenceStore::AcceptExternalConnections, true);
		ScopedSetting<wxString> password(CPreferenceStore::ECPassword, wxString());
		wxString message;
		ExternalConn server(wxString(), 0, message);
		EXPECT_FALSE(server.IsListening());
		EXPECT_EQ(wxString(wxT("External connections disabled due to empty password!\n")), message);
	}
}

TEST_F(ECServerTest, LogsInOnLoopbackAndAnswersRequests)
{
	ASSERT_TRUE(m_server->IsListening());
	// Only the start is compared, since the port that follows differs from run to run.
	EXPECT_TRUE(m_message.StartsWith(wxT("*** TCP socket (ECServer) listening on 127.0.0.1:"))) << m_message;
	LogCapture log;
	Client client(m_loop, Port());
	ASSERT_TRUE(client.Connected());
	const CECMessage ok = client.Login(true, 0xFF);
	ASSERT_EQ(ECOP_AUTH_OK, ok.GetOpCode());
	EXPECT_EQ(wxString(wxT("2.3.2")), ok.GetTagByNameSafe(ECT_SERVER_VERSION).GetStringData());
	EXPECT_TRUE(log.HasLine(wxT("Access granted.")));

	// Opcodes without a handler, a second login request too, are invalid
	// opcodes; the connection stays.
	for (const uint8_t opcode : {uint8_t(0x7E), uint8_t(ECOP_AUTH_REQUEST), uint8_t(0xEE)}) {
		// All three opcodes go over the same client, so each answer also proves that the one
		// before did not close the connection.
		client.Send(CECMessage(opcode));
		CECMessage answer;
		ASSERT_TRUE(client.Receive(answer)) << int(opcode);
		EXPECT_EQ(ECOP_FAILED, answer.GetOpCode());
		EXPECT_EQ("Invalid opcode (wrong protocol version?)", Text(answer));
	}
	// The request line is a debug line, and the stored password is never
	// logged.
	EXPECT_FALSE(log.Contains(wxT("ProcessRequest2")));
	EXPECT_FALSE(log.Contains(wxString::FromAscii(SecretDigest)));
	// The digest is accepted in either case, so an uppercase copy in the log would give it away
	// just as well.
	EXPECT_FALSE(log.Contains(wxT("5EBE2294")));
	ASSERT_EQ(1u, m_server->GetConnectionCount());
	EXPECT_NE(nullptr, m_server->GetConnections().begin()->first->GetLogReader());
}

TEST_F(ECServerTest, RefusedLoginsAnswerAndClose)
{
	struct Case {
		const char* what;
		CECMessage first;
		bool password; // a password step follows the salt
		std::string text;
	};
	std::vector<Case> cases;
	CECMessage hello(ECOP_AUTH_REQUEST);
	hello.AddTag(CECDataTag(ECT_PROTOCOL_VERSION, uint64_t(0x0204)));
	// The one case that gets past the first request: it receives a salt and fails at the password.
	// The others are refused on their first packet.
	cases.push_back({"wrong password", hello, true, "Authentication failed: wrong password."});
	{
		CECMessage password(ECOP_AUTH_PASSWORD);
		password.AddTag(CECDataTag(ECT_PASSWORD, "x"));
		cases.push_back({"password before the request", password, false, "Invalid request, please authenticate first."});
	}
	{
		CECMessage old(ECOP_AUTH_REQUEST);
		old.AddTag(CECDataTag(ECT_PROTOCOL_VERSION, uint64_t(0x0203)));
		// The text names the version received first, then the one expected.
		cases.push_back({"old protocol", old, false, "Invalid protocol version.( 0x0203 != 0x0204 )"});
	}
	{
		CECMessage none(ECOP_AUTH_REQUEST);
		cases.push_back({"no protocol version", none, false, "Missing protocol version tag."});
	}
	{
		CECMessage dev(hello);
		// A tag without data: its presence alone is what the server reacts to.
		dev.AddTag(CECDataTag(ECT_DEV_BUILD, size_t(0), nullptr));
		cases.push_back({"development build", dev, false,
			"You cannot connect to a release version from an arbitrary development snapshot! *sigh* possible crash prevented"});
	}
	for (const Case& c : cases) {
		// Every failure raises the delay of this address: start afresh.
		m_now += 3600 * 1000;
		Client client(m_loop, Port());
		CECMessage answer = c.password ? client.Login(false, m_salt, &c.first) : CECMessage();
		if (!c.password) {
			client.Send(c.first);
			ASSERT_TRUE(client.Receive(answer)) << c.what;
		}
		EXPECT_EQ(ECOP_AUTH_FAIL, answer.GetOpCode()) << c.what;
		EXPECT_EQ(c.text, Text(answer)) << c.what;
		EXPECT_TRUE(client.Closed()) << c.what;
		m_server->CheckLoginTimeouts();
	}
	// The result of the wait is ignored on purpose; the count checked next gives the clearer
	// failure.
	m_loop.PumpUntil([&]() { return m_server->GetConnectionCount() == 0; }, 3000);
	EXPECT_EQ(0u, m_server->GetConnectionCount());
}

TEST_F(ECServerTest, ProtocolVersionCountsOnlyItsLow16Bits)
{
	CECMessage hello(ECOP_AUTH_REQUEST);
	// 0x7A0204 & 0xFFFF is 0x0204, the accepted version; the 0x7A above it is dropped.
	hello.AddTag(CECDataTag(ECT_PROTOCOL_VERSION, uint64_t(0x7A0204)));
	Client client(m_loop, Port());
	EXPECT_EQ(ECOP_AUTH_OK, client.Login(true, 0xFF, &hello).GetOpCode());
}

TEST_F(ECServerTest, CapabilitiesShapeTheAnswers)
{
	// With UTF-8 numbers accepted, the salt comes in that form; with zlib a
	// long answer comes compressed.
	for (const bool utf8 : {false, true}) {
		// A salt that fills all 64 bits: Login compares it whole, so a number cut short in either
		// form would show.
		m_salt = 0x123456789ABCDEF0ull;
		CECMessage hello(ECOP_AUTH_REQUEST);
		hello.AddTag(CECDataTag(ECT_PROTOCOL_VERSION, uint64_t(0x0204)));
		if (utf8) {
			hello.AddTag(CECDataTag(ECT_CAN_UTF8_NUMBERS, size_t(0), nullptr));
		}
		hello.AddTag(CECDataTag(ECT_CAN_ZLIB, size_t(0), nullptr));
		Client client(m_loop, Port());
		EXPECT_EQ(ECOP_AUTH_OK, client.Login(true, m_salt, &hello).GetOpCode()) << utf8;
		ASSERT_EQ(1u, m_server->GetConnectionCount());
		CECServerSocket* socket = m_server->GetConnections().begin()->first;
		// 0x21 in the first round and 0x23 in the second: 0x02 is the bit that the UTF-8 tag adds.
		EXPECT_EQ(uint32_t(0x21 | (utf8 ? 0x02 : 0)), socket->GetAcceptedFlags());
		EXPECT_FALSE(socket->WantsPush());
		socket->Close();
		// The old connection must be gone before the next round, which expects a count of one and
		// takes the first entry as its own.
		m_loop.PumpUntil([&]() { return m_server->GetConnectionCount() == 0; }, 3000);
	}
}

TEST_F(ECServerTest, ClientTextsAreEscapedInTheLog)
{
	LogCapture log;
	CECMessage hello(ECOP_AUTH_REQUEST);
	hello.AddTag(CECDataTag(ECT_CLIENT_NAME, "evil\x1b[31m\nfake line"));
	hello.AddTag(CECDataTag(ECT_CLIENT_VERSION, "1\r2"));
	hello.AddTag(CECDataTag(ECT_PROTOCOL_VERSION, uint64_t(0x0204)));
	Client client(m_loop, Port());
	client.Send(hello);
	CECMessage answer;
	ASSERT_TRUE(client.Receive(answer));
	// Escape, newline and carriage return each become one question mark, and the printable "[31m"
	// stays. The line is logged at the first request, before any password.
	EXPECT_TRUE(log.HasLine(wxT("Connecting client: evil?[31m?fake line 1?2"))) << log.GetText();
	EXPECT_FALSE(log.Contains(wxT("\x1b")));
}

TEST_F(ECServerTest, ConnectionsThatNeverLogInAreCappedAndTimedOut)
{
	std::vector<std::unique_ptr<Client>> idle;
	for (int i = 0; i < 1000; ++i) {
		idle.emplace_back(new Client(m_loop, Port()));
		// One turn of the loop after each connect lets the server accept as they come, instead of
		// leaving a thousand in the listen queue.
		m_loop.Pump(0);
	}
	size_t closed = 0;
	m_loop.PumpUntil([&]() {
		// The condition runs many times, so each pass counts afresh; otherwise a closed client
		// would be counted again and again.
		closed = 0;
		for (auto& client : idle) {
			closed += client->PollClosed() ? 1 : 0;
		}
		return closed >= 1000 - ExternalConn::MaxPendingConnections;
	}, 20000);
	// The wait above stops as soon as enough are closed. This extra time lets a wrongly closed one
	// show up before the exact comparison.
	m_loop.PumpFor(100);
	EXPECT_EQ(1000 - ExternalConn::MaxPendingConnections, closed);
	EXPECT_EQ(ExternalConn::MaxPendingConnections, m_server->GetPendingCount());
	EXPECT_EQ(ExternalConn::MaxPendingConnections, m_server->GetConnectionCount());

	// Just before the time-out they stay, at it they go.
	m_now += ExternalConn::LoginTimeoutMs - 1;
	m_server->CheckLoginTimeouts();
	EXPECT_EQ(ExternalConn::MaxPendingConnections, m_server->GetPendingCount());
	m_now += 1;
	m_server->CheckLoginTimeouts();
	EXPECT_EQ(0u, m_server->GetPendingCount());
	// The pending count drops at once in CheckLoginTimeouts; the connections themselves may need
	// turns of the loop to go.
	m_loop.PumpUntil([&]() { return m_server->GetConnectionCount() == 0; }, 3000);
	EXPECT_EQ(0u, m_server->GetConnectionCount());
	idle.clear();

	// A logged-in connection is not held to the time-out.
	Client client(m_loop, Port());
	ASSERT_EQ(ECOP_AUTH_OK, client.Login(true, 0xFF).GetOpCode());
	m_now += 10 * ExternalConn::LoginTimeoutMs;
	m_server->CheckLoginTimeouts();
	client.Send(CECMessage(ECOP_GET_STATS));
	CECMessage answer;
	EXPECT_TRUE(client.Receive(answer));
}

TEST_F(ECServerTest, RepeatedFailuresFromOneAddressWaitLonger)
{
	EXPECT_EQ(0u, ExternalConn::FailureDelayMs(1));
	EXPECT_EQ(1000u, ExternalConn::FailureDelayMs(2));
	EXPECT_EQ(2000u, ExternalConn::FailureDelayMs(3));
	// The delay doubles from the second failure on. Forty failures would be far beyond 32 bits if
	// doubled without a limit, so this checks that the cap holds.
	EXPECT_EQ(ExternalConn::MaxFailureDelayMs, ExternalConn::FailureDelayMs(40));

	auto failOnce = [&]() {
		Client client(m_loop, Port());
		EXPECT_EQ(ECOP_AUTH_FAIL, client.Login(false, 0xFF).GetOpCode());
	};
	// True when the server closes without a word. When the address is not held back, this request,
	// which lacks the version tag, gets a failure answer instead and counts as one more failure.
	auto refused = [&]() {
		Client client(m_loop, Port());
		client.Send(CECMessage(ECOP_AUTH_REQUEST));
		CECMessage answer;
		return !client.Receive(answer) && client.Closed();
	};
	failOnce();
	EXPECT_FALSE(refused()); // a mistyped password costs nothing yet (that try failed too)
	// Two failures now: one second.
	EXPECT_TRUE(refused());
	m_now += 999;
	// Attempts turned away must not count as failures: otherwise the delay would have grown by now
	// and failOnce, one millisecond later, would get no answer.
	EXPECT_TRUE(refused());
	m_now += 1;
	failOnce(); // the third
	EXPECT_TRUE(refused());
	m_now += 2000;
	// The right password clears the record.
	{
		Client client(m_loop, Port());
		EXPECT_EQ(ECOP_AUTH_OK, client.Login(true, 0xFF).GetOpCode());
	}
	failOnce();
	// With the old record kept, failOnce would have been the fourth failure and this try would be
	// turned away. As the first of a new record it brings no delay.
	EXPECT_FALSE(refused());
}

TEST_F(ECServerTest, TagCachesGoWithTheirObjects)
{
	Client client(m_loop, Port());
	ASSERT_EQ(ECOP_AUTH_OK, client.Login(true, 0xFF).GetOpCode());
	CECServerSocket* socket = m_server->GetConnections().begin()->first;
	std::unique_ptr<CECID> kept(new CECID);
	std::unique_ptr<CECID> gone(new CECID);
	CECID renewed;
	// Kept because RenewECID gives the object another number; the cache under the old one is then
	// as stale as that of a deleted object.
	const uint32_t renewedOld = renewed.GetECID();
	socket->GetTagCache(kept->GetECID());
	socket->GetTagCache(gone->GetECID());
	socket->GetTagCache(renewedOld);
	const uint32_t goneId = gone->GetECID();
	gone.reset();
	renewed.RenewECID();
	m_server->ForgetReleasedObjects();
	EXPECT_TRUE(socket->HasTagCache(kept->GetECID()));
	EXPECT_FALSE(socket->HasTagCache(goneId));
	EXPECT_FALSE(socket->HasTagCache(renewedOld));
	// Only the cache of the untouched object is left: the object that is gone and the renewed one
	// each lost theirs.
	EXPECT_EQ(1u, socket->GetTagCacheCount());
}

namespace {

// Writes down the category calls in order, with their index, so one comparison at the end shows a
// missing, doubled or misdirected call.
class CategoryRecorder : public tolvo_test::NullGuiUpdates {
public:
	void AddCategoryTab() override { events.push_back("added"); }
	void UpdateCategory(unsigned index) override { events.push_back("changed " + std::to_string(index)); }
	void DeleteCategory(unsigned index) override { events.push_back("removed " + std::to_string(index)); }
	std::vector<std::string> events;
};

// The tag tree a remote front-end sends for one category: the index is the value of the outer tag,
// the properties are its children.
CECDataTag CategoryTree(uint32_t index, const wxString& title, const wxString& path)
{
	CECDataTag tree(ECT_CATEGORY, index);
	tree.AddTag(CECDataTag(ECT_CATEGORY_TITLE, title));
	tree.AddTag(CECDataTag(ECT_CATEGORY_PATH, path));
	tree.AddTag(CECDataTag(ECT_CATEGORY_COMMENT, wxString(wxT("from afar"))));
	tree.AddTag(CECDataTag(ECT_CATEGORY_COLOUR, uint32_t(0x00ff00)));
	tree.AddTag(CECDataTag(ECT_CATEGORY_PRIO, uint8_t(0)));
	return tree;
}

} // namespace

// A remote front-end that adds, changes or removes a category: the GUI is
// told each time, so that its tabs follow; the new category's folder is
// made readable by others and writable by its owner only.
TEST_F(ECServerTest, CategoryRequestsTellTheGuiWhatChanged)
{
	tolvo_test::TempDir dir;
	wxFileConfig config(wxString(), wxString(), wxString::FromUTF8((dir.Path() + "/tolvo.conf").c_str()), wxString(),
		wxCONFIG_USE_LOCAL_FILE);
	CdarnoApp app;
	app.preferences = new CPreferenceStore(wxString::FromUTF8((dir.Path() + "/").c_str()), &config);
	app.downloadQueue = new CDownloadQueue();
	// One category exists from the start, so the one created below lands at index 1.
	ASSERT_EQ(1u, app.preferences->GetCatCount());
	CategoryRecorder gui;
	VeskNotify::SetGuiUpdates(&gui);

	Client client(m_loop, Port());
	ASSERT_EQ(ECOP_AUTH_OK, client.Login(true, 0xFF).GetOpCode());
	CECServerSocket* socket = m_server->GetConnections().begin()->first;
	const std::string folder = dir.Path() + "/remote";
	CECMessage create(ECOP_CREATE_CATEGORY);
	create.AddTag(CategoryTree(0, wxT("Remote"), wxString::FromUTF8(folder.c_str())));
	// The request is handed straight to the handler with the logged-in socket, so the changes can
	// be checked at once without turning the loop. The index 0 in the tree does not decide the
	// place: the new category is number 1.
	EXPECT_EQ(ECOP_OK, ProcessRequest2(*socket, &create)->GetOpCode());
	ASSERT_EQ(2u, app.preferences->GetCatCount());
	EXPECT_EQ(wxString(wxT("Remote")), app.preferences->GetCategory(1)->title);
	struct stat info {};
	ASSERT_EQ(0, ::stat(folder.c_str(), &info));
	// 022 is the write bit of group and others: mode 0755 passes, 0775 leaves 020 and fails.
	EXPECT_EQ(0u, info.st_mode & 022);

	CECMessage update(ECOP_UPDATE_CATEGORY);
	update.AddTag(CategoryTree(1, wxT("Renamed"), wxString::FromUTF8(folder.c_str())));
	EXPECT_EQ(ECOP_OK, ProcessRequest2(*socket, &update)->GetOpCode());
	EXPECT_EQ(wxString(wxT("Renamed")), app.preferences->GetCategory(1)->title);

	CECMessage remove(ECOP_DELETE_CATEGORY);
	CECDataTag which(ECT_CATEGORY, uint32_t(0));
	// The category to remove is named by the inner tag: the outer one holds 0, yet "removed 1" is
	// what the GUI is told.
	which.AddTag(CECDataTag(ECT_CATEGORY, uint32_t(1)));
	remove.AddTag(which);
	EXPECT_EQ(ECOP_OK, ProcessRequest2(*socket, &remove)->GetOpCode());
	EXPECT_EQ(1u, app.preferences->GetCatCount());

	EXPECT_EQ((std::vector<std::string>{"added", "changed 1", "removed 1"}), gui.events);
	// The recorder is a local of this test; the hook must not keep pointing to it after the
	// return.
	VeskNotify::SetGuiUpdates(nullptr);
}
