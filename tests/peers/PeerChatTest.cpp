// Chat with a whole headless node against the SAM bridge emulator: peers
// played from the test (raw SAM streams, packets built from the byte
// layouts) send chat messages, captcha answers and captchas of every kind,
// and read what the node sends back; a recording front-end stands for the
// chat window.
#include "app/App.h"
#include "app/IPFilter.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "net/ListenSocket.h"
#include "peers/BmpBytes.h"
#include "peers/Captcha.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/PeerClient.h"
#include "peers/NodeSessionFixture.h"
#include "support/ChatRecorder.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/RawSamPeer.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

// OP_MESSAGE travels under protocol byte 0x02, the two captcha opcodes under 0x04. The protocol
// passed to Frame and ReadUntil has to follow that split.
constexpr uint8_t OP_MESSAGE = 0x32;
constexpr uint8_t OP_CHATCAPTCHAREQ = 0xA5;
constexpr uint8_t OP_CHATCAPTCHARES = 0xA6;
// Options 2 of a peer that does chat captchas (bit 11) and large files.
constexpr uint32_t OPTIONS2_CAPTCHAS = (1u << 11) | (1u << 4);

// The length goes along with the pointer, so a null character inside the text would not cut the
// copy short.
std::string Utf8(const wxString& text)
{
	const wxScopedCharBuffer buffer = text.utf8_str();
	return std::string(buffer.data(), buffer.length());
}

// The length field counts bytes, not characters, and has 16 bits: "hello" gives a 5 and then five
// bytes. A text above 65535 bytes would wrap the field and no longer match its payload.
std::string MessageFrame(const std::string& text)
{
	std::string payload;
	PutU16(payload, static_cast<uint16_t>(text.size()));
	return Frame(0x02, OP_MESSAGE, payload + text);
}

// One peer of the test: its SAM session and a stream to the node.
struct Peer {
	// A SAM session lasts only as long as the connection that created it, so this one stays open
	// for as long as the peer's destination is in use.
	std::unique_ptr<RawSamConnection> session;
	// Null until ConnectedPeer fills it. In tests where the node opens the stream it stays null,
	// and the accepting connection is used directly; Send must not be called for such a peer.
	std::unique_ptr<RawSamConnection> stream;
	CI2PAddress destination;
	std::string hash;
};

// ReadUntil here takes the opcode first and an optional protocol last, unlike the one the browsing
// tests call, which takes the protocol first. The members declared here hide inherited ones of the
// same name, so calls in these tests follow this order.
class PeerChat : public NodeSessionFixture {
protected:
	// A fatal failure inside a helper returns from that helper only; the wrapping macros carry it
	// up, so that no later step runs on a half-built node.
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(LoadPairs(5u));
		ASSERT_NO_FATAL_FAILURE(StartBridge());
		ASSERT_NO_FATAL_FAILURE(
			StartNode({LOGCAT_ED2K_CLIENT, LOGCAT_REMOTE_CLIENT_PROTOCOL, LOGCAT_PACKET_PARSING_ERRORS}));
		TakeNodeStream();
		// The filters the node starts with; each test turns on what it needs.
		m_captchas.reset(new ScopedSetting<bool>(CPreferenceStore::MessageUseCaptchas, false));
		m_spam.reset(new ScopedSetting<bool>(CPreferenceStore::AdvancedSpamFilter, true));
	}

	// The peers' connections go first, while the fixture is still up. The two settings are
	// released after the base teardown, so the values the test ran with hold until it is over.
	void TearDown() override
	{
		m_peers.clear();
		NodeSessionFixture::TearDown();
		m_captchas.reset();
		m_spam.reset();
	}

	// Counts occurrences rather than lines: the search resumes one character after each hit, so a
	// line holding the text twice counts as two.
	size_t CountLines(const wxString& text)
	{
		size_t count = 0;
		for (size_t at = m_log.GetText().find(text); at != wxString::npos; at = m_log.GetText().find(text, at + 1)) {
			++count;
		}
		return count;
	}

	// Pumps the event loop until the line turns up, since the node logs only after it has handled
	// a packet. To check that a line is absent, ask m_log directly once a later event has been
	// seen; waiting here would use up the whole timeout.
	bool Logged(const wxString& text)
	{
		return Pump([&] { return m_log.HasLine(text); });
	}

	// Peer index (1 and up: a destination pair of its own) with a SAM
	// session, not connected yet.
	Peer& NewPeer(size_t index)
	{
		std::unique_ptr<Peer> peer(new Peer);
		peer->session = Connection();
		std::string reply;
		// The session ID is "peer" plus the index. ConnectedPeer and the STREAM ACCEPT lines in
		// the tests build or spell out the same ID, so a change here has to reach them too.
		const std::string id = "peer" + std::to_string(index);
		EXPECT_TRUE(peer->session->Request(
			"SESSION CREATE STYLE=STREAM DESTINATION=" + m_pairs[index].priv + " ID=" + id, reply, WAIT_MS));
		EXPECT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
		peer->destination = CI2PAddress(Wide(m_pairs[index].pub));
		// Each index gives a hash of its own (index 1 gives the seed 0x41), which is how Client
		// tells the peers of one test apart.
		peer->hash = FamilyHash(static_cast<uint8_t>(0x40 + index));
		// The vector holds pointers, so the reference returned stays valid when later peers make
		// it grow.
		m_peers.push_back(std::move(peer));
		return *m_peers.back();
	}

	// A peer that opens a stream to the node and says hello as name, with
	// the options 2 given.
	Peer& ConnectedPeer(size_t index, const std::string& name, uint32_t options2)
	{
		Peer& peer = NewPeer(index);
		peer.stream = ConnectStream("peer" + std::to_string(index));
		// The number given to HelloBody is the count of tags that follow: 5 for FamilyTags alone,
		// 6 with the options tag 0x17 added. Adding a tag means raising it.
		const std::string hello = HelloFrame(HelloBody(peer.hash, 6, FamilyTags(name) + U32Tag(0x17, options2)));
		EXPECT_TRUE(peer.stream->SendBytes(hello.data(), hello.size()));
		NodeFrame answer;
		EXPECT_TRUE(ReadUntil(*peer.stream, 0x30, answer));
		// The hello answer alone does not prove that the client can be looked up yet. Waiting for
		// it here lets the tests use Client(peer) straight away.
		EXPECT_TRUE(Pump([&] { return Client(peer) != nullptr; }));
		return peer;
	}

	// Looks the client up anew on each call and gives null when the node lists none with this
	// hash.
	CPeerClient* Client(const Peer& peer) { return ListedPeer(peer.hash); }

	// A failed assertion ends only this helper, not the calling test, which then goes on to its
	// own waits.
	void Send(Peer& peer, const std::string& frame) { ASSERT_TRUE(peer.stream->SendBytes(frame.data(), frame.size())); }

	// The header is a protocol byte, a 32-bit length and the opcode. The length counts the opcode,
	// which is already read with the header, so a length of 8 leaves 7 payload bytes. A length of
	// 1 is a frame without payload, and 0 is refused.
	bool ReadFrame(RawSamConnection& stream, NodeFrame& frame, int timeoutMs = WAIT_MS)
	{
		std::string header;
		if (!stream.ReadBytes(header, 6, timeoutMs)) {
			return false;
		}
		frame.protocol = static_cast<uint8_t>(header[0]);
		frame.opcode = static_cast<uint8_t>(header[5]);
		const uint32_t length = GetU32(header, 1);
		frame.payload.clear();
		return length >= 1 && (length == 1 || stream.ReadBytes(frame.payload, length - 1, timeoutMs));
	}

	// Frames until one with the protocol and opcode arrives.
	bool ReadUntil(RawSamConnection& stream, uint8_t opcode, NodeFrame& frame, uint8_t protocol = 0)
	{
		// Frames that do not match are read and dropped, so a test must ask for answers in the
		// order the node sends them. Twelve frames without a match count as failure; a protocol of
		// 0 accepts any.
		for (int i = 0; i < 12; ++i) {
			if (!ReadFrame(stream, frame)) {
				return false;
			}
			if (frame.opcode == opcode && (protocol == 0 || frame.protocol == protocol)) {
				return true;
			}
		}
		return false;
	}

	// The text of an OP_MESSAGE the node sent.
	static std::string MessageText(const NodeFrame& frame)
	{
		// A payload too short for the length field gives an empty text. A wrong length is reported
		// as a test failure, but the text is still returned for the caller's comparison.
		if (frame.payload.size() < 2) {
			return std::string();
		}
		const size_t length = static_cast<uint8_t>(frame.payload[0]) | (static_cast<uint8_t>(frame.payload[1]) << 8);
		EXPECT_EQ(length + 2, frame.payload.size());
		return frame.payload.substr(2);
	}

	// The node closes the stream (whatever it sent first).
	bool Closes(RawSamConnection& stream)
	{
		// Whatever still arrives is read and dropped byte by byte until a read fails. The limit of
		// 100000 bytes ends the loop on a stream that keeps delivering, and the result is then
		// false.
		std::string byte;
		int bytes = 0;
		while (stream.ReadBytes(byte, 1, WAIT_MS) && ++bytes < 100000) {
		}
		return bytes < 100000;
	}

	ChatRecorder m_chat;
	// Held by pointer so that SetUp can create the settings after the node has started and
	// TearDown can choose when they end.
	std::unique_ptr<ScopedSetting<bool>> m_captchas;
	std::unique_ptr<ScopedSetting<bool>> m_spam;
	std::vector<std::unique_ptr<Peer>> m_peers;
};

TEST_F(PeerChat, AStrangerGetsFourMessagesShownAndTheFifthMarksHimAsSpammer)
{
	Peer& peer = ConnectedPeer(1, "bob", OPTIONS2_CAPTCHAS);
	CPeerClient* client = Client(peer);
	ASSERT_NE(nullptr, client);
	// Control characters reach the front-end as sent and the log as "?".
	const std::vector<std::string> texts = {"hello", "are you there?", "line\x01two", "still here"};
	for (const std::string& text : texts) {
		Send(peer, MessageFrame(text));
	}
	ASSERT_TRUE(Pump([&] { return m_chat.messages.size() == 4; }));
	for (size_t i = 0; i < texts.size(); ++i) {
		EXPECT_EQ(Wide(texts[i]), m_chat.messages[i].text);
		EXPECT_EQ(wxT("bob"), m_chat.messages[i].userName);
		EXPECT_TRUE(IsSameDestination(peer.destination, m_chat.messages[i].peer));
	}
	EXPECT_TRUE(Logged(wxT("New message from 'bob' (IP:") + peer.destination.GetDestinationText() + wxT("): hello")));
	EXPECT_TRUE(Logged(wxT("): line?two")));
	// This check does not wait. It means something because the line with "?" has already been
	// seen, so the message has been logged by now.
	EXPECT_FALSE(m_log.Contains(wxT("line\x01two")));
	EXPECT_FALSE(client->IsSpammer());

	Send(peer, MessageFrame("one more"));
	ASSERT_TRUE(Logged(wxT("'bob' has been marked as spammer")));
	// The fifth message was handled before the mark was logged, so a count still at 4 shows that
	// it was withheld.
	EXPECT_EQ(4u, m_chat.messages.size());
	EXPECT_TRUE(client->IsSpammer());
	EXPECT_TRUE(m_app->clientList->IsAddressBanned(peer.destination.hashCode()));
	ASSERT_EQ(1u, m_chat.closed.size());
	EXPECT_TRUE(IsSameDestination(peer.destination, m_chat.closed[0]));
	// Once marked, every message is dropped.
	Send(peer, MessageFrame("hi"));
	// Six packets were sent: four shown, the fifth that brought the mark, and "hi". Waiting for
	// the sixth log line makes sure "hi" has been handled before the counts below are read.
	ASSERT_TRUE(Pump([&] { return CountLines(wxT("Remote Client: OP_MESSAGE")) == 6; }));
	EXPECT_EQ(4u, m_chat.messages.size());
	// Neither the fifth message nor the dropped one after it was added to the count.
	EXPECT_EQ(4, client->GetMessagesReceived());

	// Writing to him lifts the mark and the ban, and he is read again.
	EXPECT_TRUE(m_app->clientList->SendChatMessage(peer.destination, wxT("sorry")));
	NodeFrame sent;
	ASSERT_TRUE(ReadUntil(*peer.stream, OP_MESSAGE, sent, 0x02));
	EXPECT_EQ("sorry", MessageText(sent));
	EXPECT_FALSE(client->IsSpammer());
	EXPECT_FALSE(m_app->clientList->IsAddressBanned(peer.destination.hashCode()));
	Send(peer, MessageFrame("see www.example.org"));
	ASSERT_TRUE(Pump([&] { return m_chat.messages.size() == 5; }));
	// This text holds a link, which would mark a stranger as spammer. It passes because we have
	// written to him since.
	EXPECT_EQ(wxT("see www.example.org"), m_chat.messages[4].text);
}

TEST_F(PeerChat, ThePreferenceFiltersDropAStrangersMessageButNotAnAnswerToUs)
{
	ScopedSetting<bool> wordFilter(CPreferenceStore::FilterWordMessages, true);
	ScopedSetting<wxString> words(CPreferenceStore::MessageFilter, wxString(wxT("casino, cheap")));
	struct Case {
		const char* what;
		std::string name;
		std::string text;
		bool friendsOnly;
		bool filtered;
	};
	const Case cases[] = {
		{"a plain message", "bob", "hello", false, false},
		{"a filtered word in other letter case", "bob", "visit our CASINO", false, true},
		{"no user name", "", "hello", false, true},
		// Nobody is a friend until friend records are linked.
		{"friends only", "bob", "hello", true, true},
	};
	// Each case takes a new peer, because a filtered message leaves its sender marked as spammer
	// and would spoil the next case.
	size_t index = 1;
	for (const Case& c : cases) {
		ScopedSetting<bool> friendsOnly(CPreferenceStore::MessagesFromFriendsOnly, c.friendsOnly);
		m_log.Clear();
		m_chat.messages.clear();
		Peer& peer = ConnectedPeer(index++, c.name, OPTIONS2_CAPTCHAS);
		Send(peer, MessageFrame(c.text));
		if (c.filtered) {
			ASSERT_TRUE(Logged(wxT("Message filtered from '") + Wide(c.name) + wxT("' (IP:")
				+ peer.destination.GetDestinationText() + wxT(")"))) << c.what;
			EXPECT_TRUE(Client(peer)->IsSpammer()) << c.what;
		} else {
			ASSERT_TRUE(Pump([&] { return m_chat.messages.size() == 1; })) << c.what;
		}
		// Leaves time for a message that should have been filtered to show up late, before the
		// count is checked.
		m_loop.PumpFor(100);
		EXPECT_EQ(c.filtered ? 0u : 1u, m_chat.messages.size()) << c.what;
	}

	// A chat we opened is not filtered by them.
	ScopedSetting<bool> friendsOnly(CPreferenceStore::MessagesFromFriendsOnly, true);
	m_chat.messages.clear();
	Peer& peer = ConnectedPeer(index++, "bob", OPTIONS2_CAPTCHAS);
	EXPECT_TRUE(m_app->clientList->SendChatMessage(peer.destination, wxT("hi bob")));
	// "cheap" is on the word list and the sender is no friend, so either filter would stop this
	// text from a stranger.
	Send(peer, MessageFrame("cheap answer"));
	ASSERT_TRUE(Pump([&] { return m_chat.messages.size() == 1; }));
}

TEST_F(PeerChat, LinksFromAStrangerAreSpamUntilWeHaveWrittenToHim)
{
	const std::vector<std::string> spam = {"get it at ed2k://|file|x|1|00|/", "http://example.com", "see example.com now",
		"ftp.example.net", "www.example", "try https://x", "visit site.info"};
	size_t index = 1;
	for (const std::string& text : {spam[0], spam[1], spam[2], spam[3]}) {
		// One peer for each link: the first link already gets the sender marked and his address
		// banned.
		Peer& peer = ConnectedPeer(index++, "eve", OPTIONS2_CAPTCHAS);
		Send(peer, MessageFrame(text));
		ASSERT_TRUE(Pump([&] { return Client(peer) && Client(peer)->IsSpammer(); })) << text;
		EXPECT_TRUE(m_app->clientList->IsAddressBanned(peer.destination.hashCode())) << text;
	}
	EXPECT_TRUE(m_chat.messages.empty());
	// Case matters, and a fragment must be whole.
	Peer& plain = ConnectedPeer(index++, "ann", OPTIONS2_CAPTCHAS);
	for (const std::string& text : {std::string("ED2K: is a network"), std::string("dotcom")}) {
		Send(plain, MessageFrame(text));
	}
	ASSERT_TRUE(Pump([&] { return m_chat.messages.size() == 2; }));
	EXPECT_FALSE(Client(plain)->IsSpammer());
	// Once we wrote first, his links pass.
	EXPECT_TRUE(m_app->clientList->SendChatMessage(plain.destination, wxT("send me a link")));
	// The very link that marked the first peer as spammer above.
	Send(plain, MessageFrame(spam[0]));
	ASSERT_TRUE(Pump([&] { return m_chat.messages.size() == 3; }));
	EXPECT_EQ(Wide(spam[0]), m_chat.messages[2].text);
}

TEST_F(PeerChat, MessageLengthMustMatchThePayloadAndLongTextsAreCutOnCharacters)
{
	Peer& peer = ConnectedPeer(1, "bob", OPTIONS2_CAPTCHAS);
	// 449 letters, a euro sign (3 bytes) and one letter more: 451
	// characters, where the 450th byte is inside the euro sign.
	const std::string euro = "\xE2\x82\xAC";
	const std::string text = std::string(449, 'a') + euro + "z";
	Send(peer, MessageFrame(text));
	// All in two-byte letters: 451 of them.
	std::string umlauts;
	for (int i = 0; i < 451; ++i) {
		umlauts += "\xC3\xA4";
	}
	Send(peer, MessageFrame(umlauts));
	ASSERT_TRUE(Pump([&] { return m_chat.messages.size() == 2; }));
	// The limit counts characters, not bytes: 449 letters and the euro sign make 450 characters in
	// 452 bytes, and only the "z" is dropped.
	EXPECT_EQ(Wide(std::string(449, 'a') + euro), m_chat.messages[0].text);
	EXPECT_EQ(450u, m_chat.messages[1].text.length());
	// 451 letters of two bytes are 902 bytes; the 450 that are kept take 900.
	EXPECT_EQ(Wide(umlauts.substr(0, 900)), m_chat.messages[1].text);
	EXPECT_TRUE(Logged(wxT("' (IP:") + peer.destination.GetDestinationText() + wxT(") exceeds limit by 1 chars, truncated.")));

	// A length field that is not the payload's closes the stream.
	std::string payload;
	// The field says 5 while six bytes follow. The next peer does the reverse, 9 for five bytes,
	// and the third sends one byte, too few for the field itself. Each needs a new peer since the
	// stream is closed.
	PutU16(payload, 5);
	Send(peer, Frame(0x02, OP_MESSAGE, payload + "hello!"));
	EXPECT_TRUE(Closes(*peer.stream));
	EXPECT_TRUE(Logged(wxT("invalid message packet")));

	Peer& other = ConnectedPeer(2, "ann", OPTIONS2_CAPTCHAS);
	std::string shorter;
	PutU16(shorter, 9);
	Send(other, Frame(0x02, OP_MESSAGE, shorter + "hello"));
	EXPECT_TRUE(Closes(*other.stream));
	Peer& third = ConnectedPeer(3, "joe", OPTIONS2_CAPTCHAS);
	Send(third, Frame(0x02, OP_MESSAGE, "x"));
	EXPECT_TRUE(Closes(*third.stream));
	EXPECT_EQ(2u, m_chat.messages.size());
}

TEST_F(PeerChat, AStrangerSolvesOurCaptchaAndHisFirstMessageIsShown)
{
	ScopedSetting<bool> captchas(CPreferenceStore::MessageUseCaptchas, true);
	Peer& peer = ConnectedPeer(1, "bob", OPTIONS2_CAPTCHAS);
	Send(peer, MessageFrame("hi, it is bob"));
	NodeFrame request;
	ASSERT_TRUE(ReadUntil(*peer.stream, OP_CHATCAPTCHAREQ, request, 0x04));
	ASSERT_GE(request.payload.size(), 2u);
	// The first byte is the number of tags. It is 0 here, so the image starts right at the second
	// byte.
	EXPECT_EQ(0, request.payload[0]);
	CCaptchaImage image;
	ASSERT_EQ(captcha::BmpCheck::OK, captcha::CheckAndDecodeBmp(
		reinterpret_cast<const uint8_t*>(request.payload.data()) + 1, request.payload.size() - 1, image));
	EXPECT_EQ(captcha::IMAGE_WIDTH, image.width);
	// The key is in the node's log line, as for its user.
	ASSERT_TRUE(Logged(wxT("sent Captcha ")));
	const int at = m_log.GetText().Find(wxT("sent Captcha "));
	ASSERT_NE(wxNOT_FOUND, at);
	// "sent Captcha " is 13 characters long, and the key is the four after it.
	const wxString key = m_log.GetText().Mid(at + 13, 4);
	EXPECT_TRUE(Logged(wxString::Format(wxT("sent Captcha %s (%u)"), key, unsigned(request.payload.size()))));
	EXPECT_TRUE(m_chat.messages.empty());

	// Text before the key and blanks after it do not matter.
	Send(peer, MessageFrame("the answer: " + Utf8(key) + "  \t "));
	NodeFrame result;
	ASSERT_TRUE(ReadUntil(*peer.stream, OP_CHATCAPTCHARES, result, 0x04));
	ASSERT_EQ(1u, result.payload.size());
	// Result 0 means solved. The test of wrong answers sees 1 for a refusal with another try left
	// and 2 for the last one.
	EXPECT_EQ(0, result.payload[0]);
	ASSERT_TRUE(Pump([&] { return m_chat.messages.size() == 1; }));
	// What appears is the message held back at the start; the answer with the key is not shown as
	// chat.
	EXPECT_EQ(wxT("hi, it is bob"), m_chat.messages[0].text);
	EXPECT_TRUE(Logged(wxT("Captcha solved, showing withheld message")));
	// Solved once: no more captchas.
	Send(peer, MessageFrame("and more"));
	ASSERT_TRUE(Pump([&] { return m_chat.messages.size() == 2; }));
	// One captcha went out, yet the counter reads 0 once it is solved; after three refusals it
	// stands at 3.
	EXPECT_EQ(0, Client(peer)->GetCaptchaChallengesSent());
	EXPECT_EQ(2, Client(peer)->GetCaptchaState());
}

TEST_F(PeerChat, WrongCaptchaAnswersGetThreeChancesThenSilence)
{
	ScopedSetting<bool> captchas(CPreferenceStore::MessageUseCaptchas, true);
	// Fixes the key, so that the wrong answers below can be chosen to miss it by little.
	FixedCaptchaSource source(wxT("K7QZ"));
	Peer& peer = ConnectedPeer(1, "bob", OPTIONS2_CAPTCHAS);
	// The key in another letter case, a key cut short, a key with more
	// after it: each wrong; the third refusal tells him there is no more.
	const std::vector<std::pair<std::string, uint8_t>> answers = {{"k7qz", 1}, {"K7Q", 1}, {"K7QZ!", 2}};
	// Every round needs a message of its own: "let me in" brings a new captcha, and the next
	// message is taken as the answer to it.
	for (const auto& answer : answers) {
		Send(peer, MessageFrame("let me in"));
		NodeFrame request;
		ASSERT_TRUE(ReadUntil(*peer.stream, OP_CHATCAPTCHAREQ, request, 0x04));
		Send(peer, MessageFrame(answer.first));
		NodeFrame result;
		ASSERT_TRUE(ReadUntil(*peer.stream, OP_CHATCAPTCHARES, result, 0x04)) << answer.first;
		ASSERT_EQ(1u, result.payload.size());
		EXPECT_EQ(answer.second, static_cast<uint8_t>(result.payload[0])) << answer.first;
	}
	EXPECT_TRUE(Logged(wxT("Key was 'K7QZ', answer was 'k7qz'.")));
	EXPECT_EQ(3, Client(peer)->GetCaptchaChallengesSent());
	// No fourth captcha; nothing is shown.
	Send(peer, MessageFrame("please"));
	NodeFrame frame;
	// Silence for 1.5 seconds passes, and so does one frame of another kind; only a further
	// captcha request fails.
	EXPECT_FALSE(ReadFrame(*peer.stream, frame, 1500) && frame.opcode == OP_CHATCAPTCHAREQ);
	EXPECT_TRUE(m_chat.messages.empty());
}

TEST_F(PeerChat, APeerWithoutCaptchasIsToldOnceAndStaysFiltered)
{
	ScopedSetting<bool> captchas(CPreferenceStore::MessageUseCaptchas, true);
	// Bit 4 alone: large files are supported, but bit 11 for chat captchas is missing.
	Peer& peer = ConnectedPeer(1, "old", 1u << 4);
	Send(peer, MessageFrame("hello"));
	NodeFrame notice;
	ASSERT_TRUE(ReadUntil(*peer.stream, OP_MESSAGE, notice, 0x02));
	EXPECT_EQ(0u, MessageText(notice).find("In order to avoid spam messages, this user requires you to solve a captcha"));
	EXPECT_TRUE(Logged(wxT("Received message from client not supporting captchas, filtered and sent notifier")));
	// Our notice is no answer of the user: the next message is filtered too.
	Send(peer, MessageFrame("hello again"));
	EXPECT_TRUE(Logged(wxT("Received message from client not supporting captchas, filtered, didn't send notifier")));
	EXPECT_TRUE(m_chat.messages.empty());
	EXPECT_EQ(0, Client(peer)->GetMessagesSent());
}

TEST_F(PeerChat, CaptchasFromAPeerAreCheckedBeforeTheyAreShown)
{
	Peer& peer = ConnectedPeer(1, "bob", OPTIONS2_CAPTCHAS);
	// Builds the payload as tag count, tags, image. The count is not derived from the tags, so the
	// caller has to keep the two in step.
	auto captchaFrame = [](const std::string& bmp, const std::string& tags = std::string(), uint8_t count = 0) {
		return Frame(0x04, OP_CHATCAPTCHAREQ, std::string(1, static_cast<char>(count)) + tags + bmp);
	};
	BmpFields good;
	const std::string goodBmp = MakeBmp(good);

	// Before we wrote to him, a captcha is not taken.
	Send(peer, captchaFrame(goodBmp));
	ASSERT_TRUE(Logged(wxT("Received captcha request from client, but don't accepting it at this time")));

	m_chat.OpenSession(peer.destination);
	EXPECT_TRUE(m_app->clientList->SendChatMessage(peer.destination, wxT("hi bob")));
	NodeFrame sent;
	ASSERT_TRUE(ReadUntil(*peer.stream, OP_MESSAGE, sent, 0x02));
	EXPECT_EQ("hi bob", MessageText(sent));

	struct Case {
		const char* what;
		std::string bmp;
		wxString line;
	};
	auto padded = [](size_t size) {
		BmpFields f;
		f.width = 11;
		f.height = 11;
		// The inner MakeBmp runs before any padding is set and gives the bare size; the difference
		// fills the image up to exactly the size asked for. That size must not be below the bare
		// one, as the subtraction is unsigned.
		f.padding = size - MakeBmp(f).size();
		return MakeBmp(f);
	};
	BmpFields wide;
	wide.width = 150;
	BmpFields huge;
	// Width times height is 2 to the power of 60, whose low 32 bits are all zero, so a 32-bit
	// product would look harmless. The row size is set to 600 so that the data built does not
	// follow the claimed width.
	huge.width = 0x40000000;
	huge.height = 0x40000000;
	huge.rowBytes = 600;
	const Case refused[] = {
		{"128 bytes", padded(128), wxT("size sanitize check failed (128)")},
		{"4096 bytes", padded(4096), wxT("size sanitize check failed (4096)")},
		{"150 pixels wide", MakeBmp(wide), wxT("processing image failed or invalid pixel size")},
		{"a header claiming a huge image", MakeBmp(huge), wxT("processing image failed or invalid pixel size")},
	};
	for (const Case& c : refused) {
		// The last two cases expect the same line. Without clearing, the line of the third would
		// satisfy the fourth.
		m_log.Clear();
		Send(peer, captchaFrame(c.bmp));
		EXPECT_TRUE(Logged(c.line)) << c.what;
	}
	EXPECT_TRUE(m_chat.captchas.empty());

	// Tags before the image are read and passed over.
	Send(peer, captchaFrame(goodBmp, StringTag(0x01, "x"), 1));
	ASSERT_TRUE(Pump([&] { return m_chat.captchas.size() == 1; }));
	EXPECT_TRUE(Logged(wxT(") with (1) tags")));
	EXPECT_EQ(60u, m_chat.captchas[0].image.width);
	EXPECT_EQ(20u, m_chat.captchas[0].image.height);
	// The front-end receives the image bytes exactly as the peer sent them, beside the decoded
	// picture.
	EXPECT_EQ(goodBmp, std::string(m_chat.captchas[0].image.bmp.begin(), m_chat.captchas[0].image.bmp.end()));
	EXPECT_EQ(4, Client(peer)->GetCaptchaState());

	// The user's answer goes back as a message; the result reaches the
	// front-end.
	EXPECT_TRUE(m_app->clientList->SendChatMessage(peer.destination, wxT("X4RT")));
	ASSERT_TRUE(ReadUntil(*peer.stream, OP_MESSAGE, sent, 0x02));
	EXPECT_EQ("X4RT", MessageText(sent));
	// The byte is built with a count because a literal "\0" would turn into an empty string. 0
	// reports success, as in the node's own results.
	Send(peer, Frame(0x04, OP_CHATCAPTCHARES, std::string(1, '\0')));
	ASSERT_TRUE(Pump([&] { return m_chat.outcomes.size() == 1; }));
	EXPECT_TRUE(m_chat.outcomes[0].passed);
	// A result nobody waits for is only logged.
	Send(peer, Frame(0x04, OP_CHATCAPTCHARES, std::string(1, '\1')));
	EXPECT_TRUE(Logged(wxT("Received captcha result from client, but not accepting it at this time")));
	// The first result ended the wait, so the second one does not reach the front-end.
	EXPECT_EQ(1u, m_chat.outcomes.size());
}

TEST_F(PeerChat, MessagesWrittenBeforeTheStreamOpensGoOutAsOne)
{
	Peer& peer = NewPeer(1);
	// The accept is placed before the first message, so that the node's connection attempt finds
	// someone listening.
	std::unique_ptr<RawSamConnection> accept = Connection();
	ASSERT_TRUE(accept->SendLine("STREAM ACCEPT ID=peer1"));

	// False means not sent yet: without an open stream the text is kept and a connection is
	// started. On an open stream the same call returns true.
	EXPECT_FALSE(m_app->clientList->SendChatMessage(peer.destination, wxT("one")));
	EXPECT_FALSE(m_app->clientList->SendChatMessage(peer.destination, wxT("two")));
	CPeerClient* client = m_app->clientList->FindByDestCode(peer.destination.hashCode());
	ASSERT_NE(nullptr, client);
	EXPECT_EQ(2, client->GetChatState());
	EXPECT_EQ(wxT("one\ntwo"), client->GetPendingChatMessage());

	std::string line;
	ASSERT_TRUE(accept->ReadLine(line, WAIT_MS));
	// The bridge may first confirm the accept with a status line, and the line announcing the
	// caller comes after it. Both must be read as lines, so that the bytes that follow start with
	// the node's hello frame.
	if (line.find("STREAM STATUS") == 0) {
		ASSERT_NE(std::string::npos, line.find("RESULT=OK")) << line;
		ASSERT_TRUE(accept->ReadLine(line, WAIT_MS));
	}
	NodeFrame hello;
	ASSERT_TRUE(ReadUntil(*accept, 0x29, hello, 0x02));
	// Here the node opened the stream and says hello first (0x29), so the peer replies with 0x30
	// instead of sending a hello of its own.
	const std::string answer = Frame(0x02, 0x30, HelloBody(peer.hash, 6, FamilyTags("bob") + U32Tag(0x17, OPTIONS2_CAPTCHAS)));
	ASSERT_TRUE(accept->SendBytes(answer.data(), answer.size()));
	NodeFrame sent;
	ASSERT_TRUE(ReadUntil(*accept, OP_MESSAGE, sent, 0x02));
	EXPECT_EQ("one\ntwo", MessageText(sent));
	// The state goes from 2, while the connection is being made, to 1 once the kept text has gone
	// out.
	EXPECT_EQ(1, client->GetChatState());
	EXPECT_TRUE(client->GetPendingChatMessage().IsEmpty());
}

TEST_F(PeerChat, AFailedConnectionDropsThePendingMessageAndTheNextOneTriesAgain)
{
	// The peer is not on the network yet: the attempt fails.
	const CI2PAddress destination(Wide(m_pairs[1].pub));
	EXPECT_FALSE(m_app->clientList->SendChatMessage(destination, wxT("are you there")));
	CPeerClient* client = m_app->clientList->FindByDestCode(destination.hashCode());
	ASSERT_NE(nullptr, client);
	// Holds a reference so that the client outlives the failed attempt even if the node lets go of
	// it; the raw pointer is read in the wait and after it.
	const CClientRef hold(client);
	// A failing connection can take much longer than an answer from a live peer, hence the limit
	// of a full minute.
	ASSERT_TRUE(Pump([&] { return client->GetPendingChatMessage().IsEmpty(); }, 60000));
	EXPECT_NE(0, client->GetChatState());
	EXPECT_NE(2, client->GetChatState());

	Peer& peer = NewPeer(1);
	std::unique_ptr<RawSamConnection> accept = Connection();
	ASSERT_TRUE(accept->SendLine("STREAM ACCEPT ID=peer1"));
	// Gives the bridge time to register the accept; otherwise the node's attempt could come too
	// early and fail again.
	m_loop.PumpFor(200);
	EXPECT_FALSE(m_app->clientList->SendChatMessage(peer.destination, wxT("now?")));
	NodeFrame hello;
	std::string line;
	ASSERT_TRUE(accept->ReadLine(line, WAIT_MS));
	if (line.find("STREAM STATUS") == 0) {
		ASSERT_TRUE(accept->ReadLine(line, WAIT_MS));
	}
	ASSERT_TRUE(ReadUntil(*accept, 0x29, hello, 0x02));
	const std::string answer = Frame(0x02, 0x30, HelloBody(peer.hash, 5, FamilyTags("bob")));
	ASSERT_TRUE(accept->SendBytes(answer.data(), answer.size()));
	NodeFrame sent;
	ASSERT_TRUE(ReadUntil(*accept, OP_MESSAGE, sent, 0x02));
	// Only the new text arrives. "are you there" was dropped with the failed attempt, or the two
	// would come joined by a line break.
	EXPECT_EQ("now?", MessageText(sent));
}

} // namespace
