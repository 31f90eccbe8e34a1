// The SAM client's protocol: commands, reply parsing and dispatch, state
// reporting, the session registry, option texts and log blanking. The bridge
// is replaced by a scripted byte stream, so every split of the input can be
// chosen exactly.
#include "net/Sam.h"

#include "base/Platform.h"
#include "base/Preferences.h"
#include "net/SamSessionRegistry.h"
#include "support/ByteStringSam.h"
#include "support/Destinations.h"
#include "support/SamEmulator.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using tolvo_test::DestinationPair;

// The scripted bridge with the ways the tests feed it.
class ScriptedSam : public tolvo_test::ByteStringSam {
public:
	using ByteStringSam::ByteStringSam;

	// The bytes arrive in one read, announced by one input event.
	void Feed(const std::string& bytes)
	{
		// Appends instead of replacing, so bytes that the connection left unread stay ahead of the
		// new ones. Tests that check what remains in input depend on this.
		input += bytes;
		Deliver(wxSOCKET_INPUT);
	}
	// The same bytes, one read and one event per byte.
	void FeedBytewise(const std::string& bytes)
	{
		// Every prefix of a reply is thus offered to the parser once, which shows up any event
		// raised before the line or payload is complete.
		for (const char c : bytes) {
			Feed(std::string(1, c));
		}
	}
	// No socket really connects here, so the state is raised by hand. Its value 1 stays the last
	// state value until something else is raised, and tests read it as "nothing went wrong".
	void Connected() { RaiseState(SAM_STATE_CONNECTED, wxEmptyString, 1); }
	// Runs the output as an output event of the socket would.
	void Flush() { Deliver(wxSOCKET_OUTPUT); }
	// Runs the output and lets the pacing gap pass after every item, until
	// nothing more is written.
	void FlushPaced()
	{
		// Ends when the queue is empty or after two rounds in a row that wrote nothing. One idle
		// round proves little: it may fall inside the gap after an earlier write, or only notice
		// that the kernel has drained. The clock then moves on and the next round can write. The
		// second idle round means that the transport takes nothing, so a blocked queue can't loop
		// forever.
		for (int idle = 0; idle < 2 && GetQueuedBytes() > 0;) {
			const size_t before = written.size();
			Deliver(wxSOCKET_OUTPUT);
			now += DATAGRAM_GAP_MS;
			idle = written.size() == before ? idle + 1 : 0;
		}
	}

	// The pacing clock and what the kernel still holds of the writes.
	uint64_t now = 1000000;
	// While this is above zero the bridge counts as not having taken the last write, and pacing
	// holds back the next item.
	size_t unsent = 0;
	// What each write took, in order.
	std::vector<std::string> writes;

protected:
	// Pacing runs on the scripted clock, whereas CheckTimeout() is given its time as an argument.
	// A test that uses both has to bring them together itself.
	uint64_t NowMs() const override { return now; }
	size_t TransportUnsentBytes() const override { return unsent; }
	uint32_t TransportWrite(const void* buffer, uint32_t size, wxSocketError& error) override
	{
		// The base class decides how much is taken, so the growth of written is what this call
		// really moved. With room for 1000 of 3553 bytes the entry holds 1000. A call that takes
		// nothing adds no entry, so writes.size() counts only the writes that made progress.
		const size_t before = written.size();
		const uint32_t count = ByteStringSam::TransportWrite(buffer, size, error);
		if (written.size() > before) {
			writes.push_back(written.substr(before));
		}
		return count;
	}
};

// A copy of one event's contents, since the event itself doesn't outlive its handler.
struct State {
	int kind;
	int value;
	wxString message;
};

// The owner: keeps every state event, and may act on one.
class Owner : public wxEvtHandler {
public:
	Owner() { Bind(wxEVT_SAM_STATE, &Owner::OnState, this); }

	std::vector<State> states;
	// Runs after the state has been stored, so a callback that throws or releases the connection
	// still leaves its state on record. A callback that captures locals of a test must be reset
	// before they go out of scope, because the owner outlives them.
	std::function<void(CSam&, const wxSamEvent&)> onState;

private:
	void OnState(wxSamEvent& event)
	{
		states.push_back(State{event.GetKind(), event.GetValue(), event.GetMessage()});
		if (onState) {
			// The cast is unchecked: it relies on the event object of a state event being the
			// connection that raised it.
			onState(*static_cast<CSam*>(event.GetEventObject()), event);
		}
	}
};

// Keeps the lines of the session area from a level on (notices by
// default: the trace dumps of byte-by-byte input are long).
class CaptureLog : public CSamLogger {
public:
	std::vector<std::pair<int, wxString>> lines;
	int lowest = SAM_LOG_NOTICE;

	// Keeps whatever it is given. The level limit works only through ShouldLog(), so it takes
	// effect where the sender asks that first.
	void Log(int level, const wxString& text) override { lines.emplace_back(level, text); }
	bool ShouldLog(int level) const override { return level >= lowest; }

	bool Has(const wxString& part) const
	{
		// The part has to lie within one logged line; text spread over two lines is not found.
		return std::any_of(lines.begin(), lines.end(),
			[&](const std::pair<int, wxString>& line) { return line.second.Contains(part); });
	}
};

wxString Wide(const std::string& text)
{
	// Meant for ASCII only. The text ends at the first NUL, so payloads are compared as
	// std::string instead.
	return wxString::FromAscii(text.c_str());
}

std::string Narrow(const wxString& text)
{
	// ToAscii() returns a temporary buffer, which lives just long enough here for the string to
	// copy it.
	return std::string(text.ToAscii().data());
}

// The text of a destination made of filler bytes with the given certificate.
std::string DestinationText(uint8_t first, uint8_t certType = 0)
{
	std::vector<uint8_t> raw(CI2PAddress::RAW_SIZE);
	for (size_t i = 0; i < raw.size(); ++i) {
		// The cast keeps the low byte: with first = 5, index 20 gives 5 + 260 = 265, stored as 9.
		// Different values of first give different destinations.
		raw[i] = static_cast<uint8_t>(first + i * 13);
	}
	// An I2P destination is a 256-byte and a 128-byte key followed by a certificate, so the
	// certificate starts at byte 384 with its type, then two bytes of length. This must come after
	// the filling loop, which has put filler there. Length 0 means that nothing follows.
	raw[384] = certType;
	raw[385] = 0;
	raw[386] = 0;
	return EncodeI2PBase64(raw.data(), raw.size());
}

// Each test gets connections from Connected() and reads their events from m_owner and their log
// lines from m_log. The connections live until TearDown(), even when the test only holds a
// reference in an inner block, so several can be alive at once, for instance one per table row.
class SamProtocol : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_pairs = tolvo_test::LoadDestinations();
		// A fatal failure in SetUp() skips the test body, so tests may use the first two pairs
		// without checking.
		ASSERT_GE(m_pairs.size(), 2u);
		SetSamLogSink(SAM_AREA_SESSION, &m_log);
	}

	void TearDown() override
	{
		// Drops the hold that Connected() took. A test that releases its connection itself must
		// create it with new and leave it out of m_sams, or it would be released twice.
		for (ScriptedSam* sam : m_sams) {
			CSam::ReleaseSession(sam, &m_owner);
		}
		m_sams.clear();
		wxTheApp->ProcessIdle();	// deletes the released ones
		// Comes last, so that lines logged while the connections are being deleted still reach a
		// living m_log. Leaving it out would keep a pointer to a member of a fixture that is about
		// to go.
		SetSamLogSink(SAM_AREA_SESSION, nullptr);
	}

	// A new connection owned by m_owner, its TCP connection up.
	ScriptedSam& Connected(const wxString& key = wxEmptyString, const wxString& options = wxEmptyString)
	{
		ScriptedSam* sam = new ScriptedSam(key, options);
		// The connection is reference counted: this takes the hold that keeps it alive, and
		// ReleaseSession() in TearDown() gives it back.
		CSam::AttachOwner(sam, &m_owner);
		m_sams.push_back(sam);
		sam->Connected();
		// Forgets the connected state just raised, so tests count from zero. It also drops the
		// states of earlier connections in the same test, which the table loops rely on.
		m_owner.states.clear();
		return *sam;
	}

	std::vector<DestinationPair> m_pairs;
	Owner m_owner;
	CaptureLog m_log;
	std::vector<ScriptedSam*> m_sams;
};

// ---- replies ----------------------------------------------------------------

enum class Ask { Nothing, Hello, Session, Naming, Dest, Stream };

// One line from the bridge and what must come of it. The kind and value are compared both with the
// raised event and with what the connection remembers as its last state.
struct ReplyCase {
	const char* name;
	// The command issued before the reply is fed. With Nothing the connection awaits no reply, so
	// a line that is valid in itself turns into an error.
	Ask ask;
	std::string reply;
	bool raises;	// false: no state event at all
	int kind;
	int value;
	const char* message;	// null: not checked
	int namingCode;	// -1: not checked
};

// Every row runs twice on fresh connections, once as one read and once byte by byte, and must give
// the same single state either way. Fresh ones are needed because an error ends a connection for
// good.
TEST_F(SamProtocol, EachReplyRaisesItsStateWholeAndSplitAtEveryByte)
{
	const std::string pub = m_pairs[1].pub;
	const std::string priv = m_pairs[0].priv;
	// Each session claims an id of its own: this stands for the one it sent.
	const std::string ownId = "@OWN_ID@";
	const std::string keyCert = tolvo_test::SamBridgeEmulator::WithKeyCertificate(pub);
	std::string badCharacter = pub;
	// I2P's Base64 uses '-' and '~' where the common alphabet has '+' and '/'. The length stays
	// right, so only a check of the characters can catch this one.
	badCharacter[100] = '+';

	// The expected texts are exact down to the blanks: MESSAGE=busy comes out as "busy " with a
	// blank at its end, and the two blanks in "in  use" come out as one. A failed name lookup is
	// still a naming reply with value 1; its failure shows only in the naming code, so the session
	// goes on. A destination that can't be decoded, in contrast, is an error of the connection.
	const std::vector<ReplyCase> cases = {
		{"hello", Ask::Hello, "HELLO REPLY RESULT=OK VERSION=3.0", true, SAM_STATE_HELLO_OK, 1, "", -1},
		{"hello of another version", Ask::Hello, "HELLO REPLY RESULT=OK VERSION=3.1", true, SAM_STATE_ERROR, SAM_BAD_VERSION, "Bad SAM version in your I2P router (the bridge answered: HELLO REPLY RESULT=OK VERSION=3.1)", -1},
		{"hello with a longer version", Ask::Hello, "HELLO REPLY RESULT=OK VERSION=3.01", true, SAM_STATE_ERROR, SAM_BAD_VERSION, "Bad SAM version in your I2P router (the bridge answered: HELLO REPLY RESULT=OK VERSION=3.01)", -1},
		{"hello refused", Ask::Hello, "HELLO REPLY RESULT=NOVERSION", true, SAM_STATE_ERROR, SAM_BAD_VERSION, "Bad SAM version in your I2P router (the bridge answered: HELLO REPLY RESULT=NOVERSION)", -1},
		{"hello refused for want of a login", Ask::Hello, "HELLO REPLY RESULT=I2P_ERROR MESSAGE=\"USER and PASSWORD required\"", true, SAM_STATE_ERROR, SAM_I2P_ERROR, "The SAM bridge refused HELLO: HELLO REPLY RESULT=I2P_ERROR MESSAGE=\"USER and PASSWORD required\"", -1},
		{"hello never asked for", Ask::Nothing, "HELLO REPLY RESULT=OK VERSION=3.0", true, SAM_STATE_ERROR, SAM_SOCKET_ERROR, "Sam has received HELLO but did not ask for it", -1},
		{"session created", Ask::Session, "SESSION STATUS RESULT=OK DESTINATION=" + priv, true, SAM_STATE_SESSION_CREATED, 1, "", -1},
		{"session of its own id", Ask::Session, "SESSION STATUS RESULT=OK ID=" + ownId, true, SAM_STATE_SESSION_CREATED, 1, "", -1},
		{"session id taken", Ask::Session, "SESSION STATUS RESULT=DUPLICATED_ID MESSAGE=busy", true, SAM_STATE_ERROR, SAM_DUPLICATED_ID, "busy ", -1},
		{"destination taken", Ask::Session, "SESSION STATUS RESULT=DUPLICATED_DEST MESSAGE=\"in  use\" now", true, SAM_STATE_ERROR, SAM_DUPLICATED_DEST, "\"in use\" now", -1},
		{"router error", Ask::Session, "SESSION STATUS RESULT=I2P_ERROR", true, SAM_STATE_ERROR, SAM_I2P_ERROR, "I2P error", -1},
		{"invalid key", Ask::Session, "SESSION STATUS RESULT=INVALID_KEY MESSAGE=bad", true, SAM_STATE_ERROR, SAM_INVALID_KEY, "bad ", -1},
		{"unknown session status", Ask::Session, "SESSION STATUS RESULT=MAYBE", true, SAM_STATE_ERROR, SAM_UNKNOWN, "SESSION STATUS answer received with unknown status", -1},
		{"session reply never asked for", Ask::Nothing, "SESSION STATUS RESULT=OK", true, SAM_STATE_ERROR, SAM_PARSE_FAILED, nullptr, -1},
		{"session reply for another id", Ask::Session, "SESSION STATUS RESULT=OK ID=Tolvo_someoneelse", true, SAM_STATE_ERROR, SAM_PARSE_FAILED, nullptr, -1},
		{"name found", Ask::Naming, "NAMING REPLY RESULT=OK NAME=ME VALUE=" + pub, true, SAM_STATE_NAMING_REPLY, 1, "", SAM_OK},
		{"name not found", Ask::Naming, "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=x.i2p", true, SAM_STATE_NAMING_REPLY, 1, "", SAM_KEY_NOT_FOUND},
		{"name invalid", Ask::Naming, "NAMING REPLY RESULT=INVALID_KEY NAME=x", true, SAM_STATE_NAMING_REPLY, 1, "", SAM_INVALID_KEY},
		{"name lookup failed otherwise", Ask::Naming, "NAMING REPLY RESULT=I2P_ERROR", true, SAM_STATE_NAMING_REPLY, 1, "", SAM_UNKNOWN},
		{"name reply without result", Ask::Naming, "NAMING REPLY NAME=ME", false, 0, 0, nullptr, -1},
		{"name value with a key certificate", Ask::Naming, "NAMING REPLY RESULT=OK NAME=ME VALUE=" + keyCert, true, SAM_STATE_ERROR, SAM_PARSE_FAILED, nullptr, -1},
		{"name value with a bad character", Ask::Naming, "NAMING REPLY RESULT=OK NAME=ME VALUE=" + badCharacter, true, SAM_STATE_ERROR, SAM_PARSE_FAILED, nullptr, -1},
		{"name reply never asked for", Ask::Nothing, "NAMING REPLY RESULT=OK NAME=ME VALUE=" + pub, true, SAM_STATE_ERROR, SAM_PARSE_FAILED, nullptr, -1},
		{"stream up", Ask::Stream, "STREAM STATUS RESULT=OK", true, SAM_STATE_STREAM_OK, 1, "", -1},
		{"peer unreachable", Ask::Stream, "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=gone", true, SAM_STATE_ERROR, SAM_CANT_REACH_PEER, "gone ", -1},
		{"stream timed out", Ask::Stream, "STREAM STATUS RESULT=TIMEOUT", true, SAM_STATE_ERROR, SAM_TIMEOUT, "Timeout", -1},
		{"stream router error", Ask::Stream, "STREAM STATUS RESULT=I2P_ERROR", true, SAM_STATE_ERROR, SAM_I2P_ERROR, nullptr, -1},
		{"stream invalid key", Ask::Stream, "STREAM STATUS RESULT=INVALID_KEY", true, SAM_STATE_ERROR, SAM_INVALID_KEY, nullptr, -1},
		{"stream invalid id", Ask::Stream, "STREAM STATUS RESULT=INVALID_ID", true, SAM_STATE_ERROR, SAM_UNKNOWN, nullptr, -1},
		{"stream status never asked for", Ask::Nothing, "STREAM STATUS RESULT=OK", true, SAM_STATE_ERROR, SAM_PARSE_FAILED, nullptr, -1},
		{"other stream line", Ask::Nothing, "STREAM SOMETHING ELSE", false, 0, 0, nullptr, -1},
		{"keys generated", Ask::Dest, "DEST REPLY PUB=" + m_pairs[0].pub + " PRIV=" + priv, true, SAM_STATE_DEST_GENERATED, 1, "", -1},
		{"dest reply without keys", Ask::Dest, "DEST REPLY RESULT=I2P_ERROR", true, SAM_STATE_ERROR, SAM_UNKNOWN, "DEST answer received without keys", -1},
		{"dest reply with a key certificate", Ask::Dest, "DEST REPLY PUB=" + keyCert + " PRIV=" + priv, true, SAM_STATE_ERROR, SAM_UNKNOWN, nullptr, -1},
		{"dest reply with a broken private key", Ask::Dest, "DEST REPLY PUB=" + pub + " PRIV=ab\"cd", true, SAM_STATE_ERROR, SAM_UNKNOWN, "DEST answer received without keys", -1},
		{"other dest line", Ask::Dest, "DEST SOMETHING", true, SAM_STATE_ERROR, SAM_UNKNOWN, "DEST answer received without keys", -1},
		{"dest reply never asked for", Ask::Nothing, "DEST REPLY PUB=" + pub + " PRIV=" + priv, true, SAM_STATE_ERROR, SAM_PARSE_FAILED, nullptr, -1},
		{"unknown command", Ask::Nothing, "PING 1234", true, SAM_STATE_ERROR, SAM_PARSE_FAILED, "Failed parsing input from SAM", -1},
		{"unknown session line", Ask::Session, "SESSION CREATED RESULT=OK", true, SAM_STATE_ERROR, SAM_PARSE_FAILED, "Failed parsing input from SAM", -1},
		{"unknown naming line", Ask::Naming, "NAMING LOOKUP NAME=ME", true, SAM_STATE_ERROR, SAM_PARSE_FAILED, "Failed parsing input from SAM", -1},
		{"unknown datagram line", Ask::Nothing, "DATAGRAM SEND DESTINATION=x", true, SAM_STATE_ERROR, SAM_PARSE_FAILED, "Failed parsing input from SAM", -1},
		{"empty line", Ask::Nothing, "", false, 0, 0, nullptr, -1},
		{"blank line", Ask::Nothing, " \t ", false, 0, 0, nullptr, -1},
	};

	for (const ReplyCase& c : cases) {
		for (const bool bytewise : {false, true}) {
			SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : " (one read)"));
			// All rows share one key while the earlier connections are still alive, so their
			// session ids differ. That is why a row can't spell out the id and uses the
			// placeholder.
			ScriptedSam& sam = Connected(Wide(priv));
			// No output event is delivered in this test, so issuing the command is enough for its
			// reply to be expected.
			switch (c.ask) {
				case Ask::Nothing: break;
				case Ask::Hello: sam.SendHello(); break;
				case Ask::Session: sam.CreateDatagramSession(); break;
				case Ask::Naming: sam.NamingLookup(wxT("ME")); break;
				case Ask::Dest: sam.DestGenerate(); break;
				case Ask::Stream: sam.StreamConnect(CI2PAddress(Wide(pub))); break;
			}
			// Sending must raise nothing by itself, or the count of one below would prove nothing
			// about the reply.
			ASSERT_TRUE(m_owner.states.empty());
			std::string line = c.reply + "\n";
			// Filled in only now, because the id is known once the session command has been
			// issued. Rows without the placeholder are left as they are.
			const size_t own = line.find(ownId);
			if (own != std::string::npos) {
				line.replace(own, ownId.size(), Narrow(sam.GetSessionId()));
			}
			if (bytewise) {
				sam.FeedBytewise(line);
			} else {
				sam.Feed(line);
			}
			if (!c.raises) {
				EXPECT_TRUE(m_owner.states.empty());
				// Still the 1 that Connected() left behind: the line was ignored and not taken as
				// an error.
				EXPECT_EQ(1, sam.GetLastStateValue());
				continue;
			}
			// Exactly one event, which in the bytewise run also shows that no incomplete line was
			// acted on.
			ASSERT_EQ(1u, m_owner.states.size());
			EXPECT_EQ(c.kind, m_owner.states[0].kind);
			EXPECT_EQ(c.value, m_owner.states[0].value);
			EXPECT_EQ(c.kind, sam.GetLastStateKind());
			EXPECT_EQ(c.value, sam.GetLastStateValue());
			if (c.message != nullptr) {
				EXPECT_EQ(Wide(c.message), m_owner.states[0].message);
			}
			if (c.namingCode >= 0) {
				EXPECT_EQ(c.namingCode, sam.GetNamingResult());
				// Only a successful lookup carries an address. For the other codes the value has
				// to be the null destination and not something left over or half decoded.
				EXPECT_EQ(c.namingCode == SAM_OK ? CI2PAddress(Wide(pub)) : CI2PAddress::null, sam.GetNamingValue());
			}
		}
	}
}

TEST_F(SamProtocol, RepliesStoreWhatTheyCarry)
{
	ScriptedSam& sam = Connected();
	sam.DestGenerate();
	sam.Feed("DEST REPLY PUB=" + m_pairs[0].pub + " PRIV=" + m_pairs[0].priv + "\n");
	EXPECT_EQ(Wide(m_pairs[0].pub), sam.GetGeneratedPublicDestination());
	EXPECT_EQ(Wide(m_pairs[0].priv), sam.GetGeneratedPrivateKey());

	sam.NamingLookup(wxT("ME"));
	// The message holds a blank without quotation marks and must still be kept whole.
	sam.Feed("NAMING REPLY RESULT=OK NAME=ME VALUE=" + m_pairs[1].pub + " MESSAGE=found it\n");
	EXPECT_EQ(wxT("ME"), sam.GetNamingName());
	EXPECT_EQ(wxT("found it"), sam.GetNamingMessage());
	EXPECT_EQ(SAM_OK, sam.GetNamingResult());
	EXPECT_EQ(Wide(m_pairs[1].pub), sam.GetNamingValue().GetDestinationText());
}

TEST_F(SamProtocol, HelloIsAcceptedOnceRightAfterConnecting)
{
	ScriptedSam& sam = Connected();
	sam.SendHello();
	sam.Feed("HELLO REPLY RESULT=OK VERSION=3.0\n");
	// This second HELLO goes out like the first, yet its reply is treated as unasked: the reply
	// counts only as the first step after connecting, not whenever one was sent.
	sam.SendHello();
	sam.Feed("HELLO REPLY RESULT=OK VERSION=3.0\n");
	ASSERT_EQ(2u, m_owner.states.size());
	EXPECT_EQ(SAM_STATE_HELLO_OK, m_owner.states[0].kind);
	EXPECT_EQ(SAM_STATE_ERROR, m_owner.states[1].kind);
	EXPECT_EQ(SAM_SOCKET_ERROR, m_owner.states[1].value);
	EXPECT_EQ(wxT("Sam has received HELLO but did not ask for it"), m_owner.states[1].message);
}

TEST_F(SamProtocol, SeveralRepliesInOneReadAreHandledInTheSameEvent)
{
	ScriptedSam& sam = Connected(Wide(m_pairs[0].priv));
	// Three commands are issued before any answer, so the connection has to keep track of several
	// awaited replies at once.
	sam.SendHello();
	sam.CreateStreamSession();
	sam.NamingLookup(wxT("ME"));
	sam.Feed("HELLO REPLY RESULT=OK VERSION=3.0\nSESSION STATUS RESULT=OK\nNAMING REPLY RESULT=OK NAME=ME VALUE="
		+ m_pairs[0].pub + "\n");
	ASSERT_EQ(3u, m_owner.states.size());
	EXPECT_EQ(SAM_STATE_HELLO_OK, m_owner.states[0].kind);
	EXPECT_EQ(SAM_STATE_SESSION_CREATED, m_owner.states[1].kind);
	EXPECT_EQ(SAM_STATE_NAMING_REPLY, m_owner.states[2].kind);
	// The whole read was worked off in one event. Lines left in the buffer would have to wait for
	// a further input event, which a quiet bridge might not cause.
	EXPECT_TRUE(sam.input.empty());
	EXPECT_FALSE(sam.IsWaitingForBridge());
}

TEST_F(SamProtocol, AnErrorStopsAllFurtherInputAndOutput)
{
	ScriptedSam& sam = Connected();
	sam.Feed("PING\n");
	ASSERT_EQ(1u, m_owner.states.size());
	// After the error even a command issued by the owner has no effect: it is not written by the
	// output event that follows.
	sam.SendHello();
	sam.Flush();
	EXPECT_TRUE(sam.written.empty());
	sam.Feed("HELLO REPLY RESULT=OK VERSION=3.0\n");
	EXPECT_EQ(1u, m_owner.states.size());
	EXPECT_FALSE(sam.input.empty());	// not even read
}

// ---- payloads ---------------------------------------------------------------

TEST_F(SamProtocol, DatagramIsRaisedOnlyWhenItsLastPayloadByteArrived)
{
	ScriptedSam& sam = Connected();
	// Two of the three announced bytes. The line is complete, but a datagram counts only together
	// with its payload.
	sam.Feed("DATAGRAM RECEIVED DESTINATION=" + m_pairs[1].pub + " SIZE=3\nab");
	EXPECT_TRUE(m_owner.states.empty());
	// A payload that is still missing counts as waiting, so a bridge that stalls halfway falls
	// under the time-out.
	EXPECT_TRUE(sam.IsWaitingForBridge());
	sam.Feed("c");
	ASSERT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(SAM_STATE_DATAGRAM_RECEIVED, m_owner.states[0].kind);

	SamDatagram datagram = sam.TakeDatagram();
	EXPECT_EQ(3u, datagram.GetSize());
	EXPECT_EQ("abc", std::string(datagram.data.begin(), datagram.data.end()));
	EXPECT_EQ(CI2PAddress(Wide(m_pairs[1].pub)), datagram.source);
	EXPECT_EQ(Wide(m_pairs[1].pub), datagram.source.GetDestinationText());

	// Taking a datagram hands it over: a second call gives an empty one with the null destination,
	// not the same one again.
	const SamDatagram none = sam.TakeDatagram();
	EXPECT_EQ(0u, none.GetSize());
	EXPECT_EQ(CI2PAddress::null, none.source);
	EXPECT_FALSE(sam.IsWaitingForBridge());
}

TEST_F(SamProtocol, LargePayloadInPiecesIsDispatchedOnceAfterTheLastPiece)
{
	ScriptedSam& sam = Connected();
	std::string payload(1000, '\0');
	for (size_t i = 0; i < payload.size(); ++i) {
		// The cast keeps the low byte, so index 37 gives 259, stored as 3. As 7 is odd and there
		// are 1000 bytes, every byte value occurs, NUL and line feed included.
		payload[i] = static_cast<char>(i * 7);
	}
	payload[10] = '\n';	// line feeds inside a payload are data
	const std::string line = "DATAGRAM RECEIVED DESTINATION=" + m_pairs[1].pub + " SIZE=1000\n";
	sam.Feed(line + payload.substr(0, 300));
	sam.Feed(payload.substr(300, 300));
	sam.Feed(payload.substr(600, 300));
	EXPECT_TRUE(m_owner.states.empty());
	// The last 100 payload bytes and a further datagram in one read. With SIZE=0 that datagram is
	// complete as soon as its line is, so both are raised within this call.
	sam.Feed(payload.substr(900) + "DATAGRAM RECEIVED DESTINATION=" + m_pairs[0].pub + " SIZE=0\n");
	ASSERT_EQ(2u, m_owner.states.size());
	const SamDatagram datagram = sam.TakeDatagram();	// the second, empty one replaced the first
	EXPECT_EQ(0u, datagram.GetSize());
	EXPECT_EQ(CI2PAddress(Wide(m_pairs[0].pub)), datagram.source);
}

TEST_F(SamProtocol, PayloadBytesSurviveAnyCutOfTheInput)
{
	// The length is given because the text contains a NUL, at which the constructor would
	// otherwise stop: x, line feed, y, NUL and z make five bytes.
	const std::string payload("x\ny\0z", 5);
	const std::string first = "DATAGRAM RECEIVED DESTINATION=" + m_pairs[1].pub + " SIZE=5\n" + payload;
	const std::string second = "DATAGRAM RECEIVED DESTINATION=" + m_pairs[0].pub + " SIZE=2\nok";
	const std::string all = first + second;
	// Both ends are included. At 0 and at all.size() one of the two feeds is empty, which is an
	// input event with nothing to read, and it must do no harm.
	for (size_t cut = 0; cut <= all.size(); ++cut) {
		SCOPED_TRACE(cut);
		ScriptedSam& sam = Connected();
		std::vector<std::string> received;
		// The datagram is taken inside the event, since the next one replaces it and both may
		// arrive in the same read.
		m_owner.onState = [&received](CSam& s, const wxSamEvent& event) {
			if (event.GetKind() == SAM_STATE_DATAGRAM_RECEIVED) {
				const SamDatagram datagram = s.TakeDatagram();
				received.emplace_back(datagram.data.begin(), datagram.data.end());
			}
		};
		sam.Feed(all.substr(0, cut));
		sam.Feed(all.substr(cut));
		// The callback refers to the local received, so it is removed before anything can leave
		// the loop body.
		m_owner.onState = nullptr;
		ASSERT_EQ(2u, received.size());
		EXPECT_EQ(payload, received[0]);
		EXPECT_EQ("ok", received[1]);
	}
}

TEST_F(SamProtocol, UnusableSizeFailsTheConnection)
{
	// 65537 is a proper number but too large. 4294967296 is 2 to the power of 32, which would turn
	// into 0 if it were cut to 32 bits, and the datagram would pass as an empty one.
	for (const char* size : {"", "abc", "-1", "+5", "12x", "0x10", "65537", "99999999999", "4294967296"}) {
		SCOPED_TRACE(size);
		ScriptedSam& sam = Connected();
		// Without a usable size nobody knows where the payload ends and the next line begins, so
		// the connection fails instead of guessing. The bytes after the line must not produce a
		// second state.
		sam.Feed("DATAGRAM RECEIVED DESTINATION=" + m_pairs[1].pub + " SIZE=" + size + "\nabcDATAGRAM RECEIVED\n");
		ASSERT_EQ(1u, m_owner.states.size());
		EXPECT_EQ(SAM_STATE_ERROR, m_owner.states[0].kind);
		EXPECT_EQ(SAM_PARSE_FAILED, m_owner.states[0].value);
	}
}

TEST_F(SamProtocol, SizeLargerThanWhatFollowsWaitsAndThenTimesOut)
{
	ScriptedSam& sam = Connected();
	// 29 bytes follow the line (17 and 12 with their line feeds), so 71 of the announced 100 are
	// missing.
	sam.Feed("DATAGRAM RECEIVED DESTINATION=" + m_pairs[1].pub + " SIZE=100\nonly a few bytes\nHELLO REPLY\n");
	EXPECT_TRUE(m_owner.states.empty());	// what follows is taken as payload, not as replies
	ASSERT_TRUE(sam.IsWaitingForBridge());

	EXPECT_FALSE(sam.CheckTimeout(GetMillisecondTicks()));
	// The time is passed in, so the time-out can be tested without sleeping. The result is true
	// only for the call that finds the connection expired.
	EXPECT_TRUE(sam.CheckTimeout(GetMillisecondTicks() + CSam::GetBridgeTimeout()));
	ASSERT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(SAM_STATE_ERROR, m_owner.states[0].kind);
	EXPECT_EQ(SAM_TIMEOUT, m_owner.states[0].value);
	EXPECT_FALSE(sam.CheckTimeout(GetMillisecondTicks() + 2 * CSam::GetBridgeTimeout()));	// reported once
}

// A sender that can't be decoded costs only its own datagram, and the connection goes on. In a
// naming or key reply the same kind of destination is an error.
TEST_F(SamProtocol, DatagramFromAnUndecodableSenderIsConsumedAndDropped)
{
	std::string badCharacter = m_pairs[1].pub;
	badCharacter[7] = '/';
	// A plain destination has 387 bytes, which is 516 characters. A key certificate adds four
	// bytes, and 391 bytes give 524 characters. The text cut to 515 is one character short.
	const std::vector<std::pair<const char*, std::string>> senders = {
		{"key certificate (524 characters)", tolvo_test::SamBridgeEmulator::WithKeyCertificate(m_pairs[1].pub)},
		{"bad base64 character", badCharacter},
		{"certificate that is not null", DestinationText(5, 5)},
		{"too short", m_pairs[1].pub.substr(0, 515)},
		{"empty", ""},
	};
	for (const auto& sender : senders) {
		SCOPED_TRACE(sender.first);
		ScriptedSam& sam = Connected();
		// Cleared for each sender, so the message looked for below has to come from this one.
		m_log.lines.clear();
		// The payload "lost" has no line feed after it. If the line alone were skipped, the next
		// line would be read as "lostDATAGRAM RECEIVED" and the good datagram would be lost as
		// well.
		sam.Feed("DATAGRAM RECEIVED DESTINATION=" + sender.second + " SIZE=4\nlostDATAGRAM RECEIVED DESTINATION="
			+ m_pairs[0].pub + " SIZE=4\nkept");
		ASSERT_EQ(1u, m_owner.states.size());
		EXPECT_EQ(SAM_STATE_DATAGRAM_RECEIVED, m_owner.states[0].kind);
		const SamDatagram datagram = sam.TakeDatagram();
		EXPECT_EQ("kept", std::string(datagram.data.begin(), datagram.data.end()));
		EXPECT_EQ(CI2PAddress(Wide(m_pairs[0].pub)), datagram.source);
		EXPECT_TRUE(m_log.Has(wxT("Dropping a datagram whose sender cannot be decoded: CI2PAddress::DataFormatException")));
	}
}

TEST_F(SamProtocol, DatagramWithoutSizeIsDropped)
{
	ScriptedSam& sam = Connected();
	// A missing SIZE is treated more mildly than an empty one: the line is ignored, while "SIZE="
	// with nothing behind it fails the connection.
	sam.Feed("DATAGRAM RECEIVED DESTINATION=" + m_pairs[1].pub + "\n");
	EXPECT_TRUE(m_owner.states.empty());
	EXPECT_EQ(1, sam.GetLastStateValue());
}

// ---- line input ---------------------------------------------------------------

TEST_F(SamProtocol, OverlongLineIsDroppedWholeAndReadingGoesOn)
{
	ScriptedSam& sam = Connected();
	sam.SendHello();
	// The tail of the long line would be a valid reply on its own.
	const std::string longLine = std::string(2100, 'A') + " HELLO REPLY RESULT=OK VERSION=3.0\n";
	// The limit is passed in the middle of a line, and the rest comes with a later read. The
	// connection has to remember that it is skipping until the line feed; otherwise the tail would
	// count as the awaited HELLO reply and the real reply would then be an error.
	sam.Feed(longLine.substr(0, 1500));
	sam.Feed(longLine.substr(1500) + "HELLO REPLY RESULT=OK VERSION=3.0\n");
	EXPECT_TRUE(m_log.Has(wxT("sam_handle_input_reentrant() buf full")));
	ASSERT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(SAM_STATE_HELLO_OK, m_owner.states[0].kind);
}

TEST_F(SamProtocol, LineOfExactlyTheBufferSizeIsStillParsed)
{
	ScriptedSam& sam = Connected();
	std::string line = "STREAM STATUS RESULT=FOO PADDING=";
	// Pads the line to one byte below the buffer size, so that with its line feed it fills the
	// buffer exactly. One byte more would make it overlong.
	line += std::string(CSam::LINE_BUFFER_SIZE - 1 - line.size(), 'p');
	ASSERT_EQ(CSam::LINE_BUFFER_SIZE, line.size() + 1);
	sam.Feed(line + "\n");
	EXPECT_FALSE(m_log.Has(wxT("buf full")));
	ASSERT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(SAM_PARSE_FAILED, m_owner.states[0].value);	// a status nobody asked for, but a whole line
}

TEST_F(SamProtocol, CarriageReturnBeforeTheLineFeedIsIgnored)
{
	ScriptedSam& sam = Connected();
	sam.SendHello();
	// If the carriage return stayed in the line it would belong to the version value, which has to
	// match exactly.
	sam.Feed("HELLO REPLY RESULT=OK VERSION=3.0\r\n");
	ASSERT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(SAM_STATE_HELLO_OK, m_owner.states[0].kind);
}

TEST_F(SamProtocol, AcceptLineInTheSameReadAsTheStatusIsLeftForTheStreamOwner)
{
	// The peer's destination line (here too short to be one) and the first
	// stream bytes come with the status.
	const std::string peerLine = m_pairs[1].pub.substr(0, 100) + "\n";
	// Starts with text that would be a valid reply line. Were it parsed, a further state would be
	// raised, so a single state proves that the stream was left alone.
	const std::string data = "SESSION STATUS RESULT=OK\nstream bytes";
	ScriptedSam& sam = Connected();
	sam.StreamAccept(CSam::MakeSessionId(Wide(m_pairs[0].priv)));
	// Once the status is read the connection must stop at its line feed: everything behind it
	// belongs to the peer's stream, even if it came in the same read.
	sam.Feed("STREAM STATUS RESULT=OK\n" + peerLine + data);
	ASSERT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(SAM_STATE_STREAM_OK, m_owner.states[0].kind);
	EXPECT_EQ(peerLine + data, sam.input);
	// The bytes came together with the status, so the one who takes the stream over has to be told
	// that they are there. One notice is enough; later input adds none from here.
	EXPECT_EQ(1, sam.inputNotices);

	// Later input events leave the stream alone.
	sam.Feed("more");
	EXPECT_EQ(peerLine + data + "more", sam.input);
	EXPECT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(1, sam.inputNotices);
}

TEST_F(SamProtocol, StreamOwnerTakesTheSocketOverFromTheStateEvent)
{
	const size_t live = CSam::GetLiveCount();
	ScriptedSam* sam = new ScriptedSam(Wide(m_pairs[0].priv));
	CSam::AttachOwner(sam, &m_owner);
	CSam::AttachOwner(sam, &m_owner);	// a second hold keeps it for the checks below
	sam->Connected();
	// Fetched beforehand, because the connection no longer knows the socket after the transfer and
	// the test has to destroy it.
	wxSocketClient* socket = sam->GetSocket();
	m_owner.onState = [](CSam&, const wxSamEvent& event) {
		if (event.GetKind() == SAM_STATE_STREAM_OK) {
			// Throwing this from the state event is how the handler says that it has taken the
			// socket. The connection then lets go of the socket, of its owner and of the owner's
			// hold.
			throw CSam::SocketTransferred();
		}
	};
	sam->StreamConnect(CI2PAddress(Wide(m_pairs[1].pub)));
	sam->Feed("STREAM STATUS RESULT=OK\nfirst data");
	m_owner.onState = nullptr;

	EXPECT_EQ(1, sam->inputNotices);	// the first data is announced to the new owner
	EXPECT_EQ("first data", sam->input);
	EXPECT_EQ(nullptr, sam->GetSocket());
	// Two holds were taken above and the transfer gave one back.
	EXPECT_EQ(1, sam->GetReferenceCount());	// the owner's hold was released
	EXPECT_EQ(nullptr, sam->GetOwner());
	// The owner was already detached by the transfer, so the remaining hold is released without
	// naming one.
	CSam::ReleaseSession(sam, nullptr);
	EXPECT_EQ(live, CSam::GetLiveCount());
	socket->Destroy();	// now the owner's
}

TEST_F(SamProtocol, OwnerMayLetGoOfTheConnectionFromWithinItsEvent)
{
	const size_t live = CSam::GetLiveCount();
	// Not made by Connected(), because the callback below gives up the only hold and TearDown()
	// must not release it again.
	ScriptedSam* sam = new ScriptedSam();
	CSam::AttachOwner(sam, &m_owner);
	sam->Connected();
	m_owner.states.clear();
	// Drops the last reference while the connection is still in the middle of handling its input.
	// It has to survive until the event returns and must not touch the rest of the read, so the
	// PING raises nothing.
	m_owner.onState = [this](CSam& s, const wxSamEvent&) { CSam::ReleaseSession(&s, &m_owner); };
	sam->SendHello();
	// The reply, an error after it and more input: the connection is gone
	// once the event that released it is over.
	sam->Feed("HELLO REPLY RESULT=OK VERSION=3.0\nPING\n");
	m_owner.onState = nullptr;
	EXPECT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(live, CSam::GetLiveCount());
}

TEST_F(SamProtocol, ReadFailureEndsTheRunQuietly)
{
	ScriptedSam& sam = Connected();
	// A failed read only leaves log lines. The owner hears of it once, through the lost event, so
	// one broken connection isn't reported twice.
	sam.failReads = true;
	sam.Feed("anything");
	EXPECT_TRUE(m_log.Has(wxT("Read(p,1) failed. wxSOCKET error : Input/Output error.")));
	EXPECT_TRUE(m_log.Has(wxT("SAM session just died")));
	EXPECT_TRUE(m_owner.states.empty());	// the lost event reports it
	sam.Deliver(wxSOCKET_LOST);
	ASSERT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(SAM_DISCONNECTED, m_owner.states[0].value);
	EXPECT_EQ(wxT("SAM socket has been disconnected"), m_owner.states[0].message);
}

TEST_F(SamProtocol, LostEventAfterAnErrorIsNotReportedAgain)
{
	ScriptedSam& sam = Connected();
	sam.Feed("PING\n");
	// The owner already knows from the parse error that the connection is finished, so the count
	// stays at one.
	sam.Deliver(wxSOCKET_LOST);
	EXPECT_EQ(1u, m_owner.states.size());
}

// ---- commands and output ------------------------------------------------------

TEST_F(SamProtocol, CommandsAreWrittenAsSpecifiedLines)
{
	const wxString key = Wide(m_pairs[0].priv);
	ScriptedSam& sam = Connected(key, wxT("inbound.length=2 outbound.length=3"));
	const std::string id = "Tolvo_" + m_pairs[0].priv.substr(0, 10);
	const CI2PAddress peer(Wide(m_pairs[1].pub));
	sam.SendHello();
	sam.DestGenerate();
	sam.CreateDatagramSession();
	// A key's first session goes by the id made of the key; every further
	// SESSION CREATE with it claims a fresh one.
	ASSERT_EQ(Wide(id), sam.GetSessionId());
	sam.CreateStreamSession();
	const std::string second = Narrow(sam.GetSessionId());
	// Nine characters more than the plain id: an underscore and eight hexadecimal digits.
	ASSERT_EQ(id.size() + 9, second.size());
	EXPECT_EQ(id + "_", second.substr(0, id.size() + 1));
	EXPECT_EQ(std::string::npos, second.find_first_not_of("0123456789abcdef", id.size() + 1));
	sam.NamingLookup(wxT("ME"));
	// StreamAccept() names the session it is given, here the first one, while StreamConnect()
	// below uses the connection's own current id, which is the second.
	sam.StreamAccept(Wide(id));
	sam.StreamConnect(peer);
	sam.Flush();
	// The one comparison covers the exact texts and their order. No datagram is queued, so there
	// is no pacing and a single output event writes all the commands.
	EXPECT_EQ("HELLO VERSION MIN=3.0 MAX=3.0\n"
		"DEST GENERATE\n"
		"SESSION CREATE STYLE=DATAGRAM DESTINATION=" + m_pairs[0].priv + " ID=" + id
			+ " i2cp.messageReliability=BestEffort inbound.length=2 outbound.length=3\n"
		"SESSION CREATE STYLE=STREAM DESTINATION=" + m_pairs[0].priv + " ID=" + second
			+ " i2cp.messageReliability=BestEffort inbound.length=2 outbound.length=3\n"
		"NAMING LOOKUP NAME=ME\n"
		"STREAM ACCEPT ID=" + id + "\n"
		"STREAM CONNECT ID=" + second + " DESTINATION=" + m_pairs[1].pub + "\n",
		sam.written);
	EXPECT_TRUE(m_owner.states.empty());
}

TEST_F(SamProtocol, SessionIdIsTheFirstTenCharactersOfTheKey)
{
	EXPECT_EQ(wxT("Tolvo_ABCDEFGHIJ"), CSam::MakeSessionId(wxT("ABCDEFGHIJKLMNOP")));
	// A key shorter than ten characters is used whole, and an empty one leaves just the prefix.
	EXPECT_EQ(wxT("Tolvo_ABC"), CSam::MakeSessionId(wxT("ABC")));
	EXPECT_EQ(wxT("Tolvo_"), CSam::MakeSessionId(wxEmptyString));
	ScriptedSam& sam = Connected(Wide(m_pairs[2].priv));
	// The private key text begins with the public destination, so the first ten characters are the
	// same whichever of the two is used.
	EXPECT_EQ(Wide("Tolvo_" + m_pairs[2].pub.substr(0, 10)), sam.GetSessionId());
}

TEST_F(SamProtocol, DatagramSendTakesWhatFitsIntoTheBridgeReadBuffer)
{
	// i2pd takes a DATAGRAM SEND only with its line and payload in its
	// 8192-byte read buffer; the node's line is 553 bytes long.
	static_assert(CSam::MAX_DATAGRAM_SIZE == 7639, "8192 - 553");
	ScriptedSam& sam = Connected();
	const CI2PAddress peer(Wide(m_pairs[1].pub));
	// 0x5A is the letter Z, which the comparison of the written bytes below relies on.
	const std::vector<uint8_t> data(10240, 0x5A);
	// Refusals come back as a return value and leave nothing in the queue. Size 0 is refused with
	// the same code as a size that is too large.
	EXPECT_EQ(SAM_OK, sam.DatagramSend(peer, data.data(), 7639));
	EXPECT_EQ(SAM_DATA_TOO_BIG, sam.DatagramSend(peer, data.data(), 7640));
	EXPECT_EQ(SAM_DATA_TOO_BIG, sam.DatagramSend(peer, data.data(), 10240));
	EXPECT_EQ(SAM_DATA_TOO_BIG, sam.DatagramSend(peer, data.data(), 0));
	EXPECT_EQ(SAM_INVALID_KEY, sam.DatagramSend(CI2PAddress::null, data.data(), 10));
	EXPECT_TRUE(m_log.Has(wxT("Invalid data send size (7640 bytes)")));
	EXPECT_TRUE(m_log.Has(wxT("Invalid data send size (0 bytes)")));
	sam.Flush();
	const std::string line = "DATAGRAM SEND DESTINATION=" + m_pairs[1].pub + " SIZE=7639\n";
	EXPECT_EQ(CSam::MAX_DATAGRAM_SEND_LINE, line.size());
	EXPECT_EQ(CSam::BRIDGE_READ_BUFFER, line.size() + 7639);
	EXPECT_EQ(line + std::string(7639, 'Z'), sam.written);
	EXPECT_FALSE(sam.IsWaitingForBridge());	// datagrams get no reply
}

TEST_F(SamProtocol, SessionCreationHasItsOwnLongerTimeLimit)
{
	// Both limits are shared by all connections, so the old values are kept here and put back at
	// the end.
	const uint32_t bridge = CSamConnection::GetBridgeTimeout();
	const uint32_t create = CSamConnection::GetSessionCreateTimeout();
	CSamConnection::SetBridgeTimeout(1000);
	CSamConnection::SetSessionCreateTimeout(5000);
	{
		ScriptedSam& sam = Connected(Wide(m_pairs[0].priv));
		sam.CreateDatagramSession();
		// Taken after the command, so start + 5000 lies at least 5000 ms behind the beginning of
		// the wait.
		const uint64_t start = GetMillisecondTicks();
		// A router answers SESSION CREATE once the tunnels are built.
		EXPECT_FALSE(sam.CheckTimeout(start + 4000));
		EXPECT_TRUE(m_owner.states.empty());
		EXPECT_TRUE(sam.CheckTimeout(start + 5000));
		ASSERT_EQ(1u, m_owner.states.size());
		EXPECT_EQ(SAM_TIMEOUT, m_owner.states[0].value);
	}
	m_owner.states.clear();
	{
		ScriptedSam& sam = Connected(Wide(m_pairs[0].priv));
		// The same 1000 ms that a session creation may exceed ends an ordinary lookup.
		sam.NamingLookup(wxT("ME"));
		const uint64_t start = GetMillisecondTicks();
		EXPECT_TRUE(sam.CheckTimeout(start + 1000));
	}
	// The limit is never shorter than the bridge time-out.
	CSamConnection::SetSessionCreateTimeout(10);
	EXPECT_EQ(1000u, CSamConnection::GetSessionCreateTimeout());
	CSamConnection::SetBridgeTimeout(bridge);
	CSamConnection::SetSessionCreateTimeout(create);
}

// Values are put into a line whose parts are split by blanks and which ends at a line feed. A key
// such as "abc\nDEST GENERATE" would therefore become two commands, so it is refused before
// anything is queued. These commands return nothing, so the refusal is raised as an error state,
// unlike DatagramSend(), which returns its code.
TEST_F(SamProtocol, CommandThatWouldNotBeOneSafeLineIsRefused)
{
	const wxString key = Wide(m_pairs[0].priv);
	struct Case {
		const char* name;
		wxString key;
		wxString options;
		std::function<void(ScriptedSam&)> send;
		int code;
	};
	const auto createDatagram = [](ScriptedSam& s) { s.CreateDatagramSession(); };
	// A key, session id or destination that can't be used gives SAM_INVALID_KEY, bad options and
	// names give SAM_UNKNOWN. The name temp_1 has no forbidden character, but it is one that the
	// registry hands out to sessions without a key, so it must not go to the bridge as one.
	const std::vector<Case> cases = {
		{"empty key", wxEmptyString, wxEmptyString, [](ScriptedSam& s) { s.CreateStreamSession(); }, SAM_INVALID_KEY},
		{"key with a blank", wxT("abc STYLE=RAW"), wxEmptyString, createDatagram, SAM_INVALID_KEY},
		{"key with a line feed", wxT("abc\nDEST GENERATE"), wxEmptyString, createDatagram, SAM_INVALID_KEY},
		{"registry name as key", wxT("temp_1"), wxEmptyString, createDatagram, SAM_INVALID_KEY},
		{"options with a line feed", key, wxT("a=b\nDEST GENERATE"), createDatagram, SAM_UNKNOWN},
		{"options with a NUL", key, wxString(wxT("a=b")) + wxUniChar(0) + wxT("c"), createDatagram, SAM_UNKNOWN},
		{"name with a blank", key, wxEmptyString, [](ScriptedSam& s) { s.NamingLookup(wxT("a b")); }, SAM_UNKNOWN},
		{"name with a line feed", key, wxEmptyString, [](ScriptedSam& s) { s.NamingLookup(wxT("a\nDEST GENERATE")); }, SAM_UNKNOWN},
		{"name with a quotation mark", key, wxEmptyString, [](ScriptedSam& s) { s.NamingLookup(wxT("a\"b")); }, SAM_UNKNOWN},
		{"empty name", key, wxEmptyString, [](ScriptedSam& s) { s.NamingLookup(wxEmptyString); }, SAM_UNKNOWN},
		{"accept id with a blank", key, wxEmptyString, [](ScriptedSam& s) { s.StreamAccept(wxT("Tolvo_ab cd")); }, SAM_INVALID_KEY},
		{"connect to the null destination", key, wxEmptyString, [](ScriptedSam& s) { s.StreamConnect(CI2PAddress::null); }, SAM_INVALID_KEY},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		ScriptedSam& sam = Connected(c.key, c.options);
		c.send(sam);
		sam.Flush();
		EXPECT_TRUE(sam.written.empty());
		ASSERT_EQ(1u, m_owner.states.size());
		EXPECT_EQ(SAM_STATE_ERROR, m_owner.states[0].kind);
		EXPECT_EQ(c.code, m_owner.states[0].value);
	}
}

TEST_F(SamProtocol, WriteThatWouldBlockKeepsTheRestForTheNextOutputEvent)
{
	ScriptedSam& sam = Connected();
	const CI2PAddress peer(Wide(m_pairs[1].pub));
	const std::string first(3000, 'a');
	const std::string second(2000, 'b');
	ASSERT_EQ(SAM_OK, sam.DatagramSend(peer, first.data(), 3000));
	ASSERT_EQ(SAM_OK, sam.DatagramSend(peer, second.data(), 2000));
	const std::string header1 = "DATAGRAM SEND DESTINATION=" + m_pairs[1].pub + " SIZE=3000\n";
	const std::string header2 = "DATAGRAM SEND DESTINATION=" + m_pairs[1].pub + " SIZE=2000\n";

	// writeRoom is a budget that all following writes use up together, not a limit for each single
	// one.
	sam.writeRoom = 1000;
	sam.Flush();
	EXPECT_EQ(1000u, sam.written.size());
	EXPECT_TRUE(m_log.Has(wxT("sam_handle_ouput exit")));
	// The first item is 553 + 3000 = 3553 bytes long. After 1000 and 2500 bytes, 53 of it are
	// still to come, and the writer has to continue at that very byte.
	sam.writeRoom = 2500;
	sam.Flush();
	EXPECT_EQ(3500u, sam.written.size());
	sam.writeRoom = SIZE_MAX;
	// Writes only the 53 bytes left of the first datagram. The second is a new item and has to
	// wait for the gap, which FlushPaced() lets pass.
	sam.Flush();
	EXPECT_EQ(header1 + first, sam.written);
	sam.FlushPaced();
	EXPECT_EQ(header1 + first + header2 + second, sam.written);
}

// Receives the room events of a write queue.
class RoomWatcher : public wxEvtHandler {
public:
	RoomWatcher() { Bind(wxEVT_SOCKET, &RoomWatcher::OnEvent, this); }
	int outputs = 0;
	wxObject* from = nullptr;

private:
	void OnEvent(wxSocketEvent& event)
	{
		// Counts output events only, but remembers the sender of any socket event.
		outputs += event.GetSocketEvent() == wxSOCKET_OUTPUT ? 1 : 0;
		from = event.GetEventObject();
	}
};

TEST_F(SamProtocol, WriteQueueRefusesDatagramsBeyondItsBoundAndTellsWhenItHasRoom)
{
	ScriptedSam& sam = Connected();
	RoomWatcher room;
	sam.SetWriteRoomHandler(&room);
	const CI2PAddress peer(Wide(m_pairs[1].pub));
	const size_t size = CSam::MAX_DATAGRAM_SIZE;
	const std::string header = "DATAGRAM SEND DESTINATION=" + m_pairs[1].pub + " SIZE=" + std::to_string(size) + "\n";
	// Line and payload of the largest datagram together fill the bridge's read buffer: 553 + 7639
	// = 8192 bytes.
	const size_t item = header.size() + size;
	const size_t fits = CSam::MAX_QUEUED_BYTES / item;

	// The bridge takes nothing: datagrams queue up to the bound, the next
	// one is refused and nothing of it is kept.
	sam.writeRoom = 0;
	std::string expected;
	for (size_t i = 0; i < fits; ++i) {
		// Each datagram is filled with a letter of its own, so a lost or swapped one shows up in
		// the final comparison.
		const std::string data(size, char('a' + i));
		ASSERT_EQ(SAM_OK, sam.DatagramSend(peer, data.data(), size)) << i;
		expected += header + data;
	}
	const std::string refused(size, 'x');
	EXPECT_EQ(CSam::DATAGRAM_QUEUE_FULL, sam.DatagramSend(peer, refused.data(), size));
	EXPECT_EQ(fits * item, sam.GetQueuedBytes());
	EXPECT_TRUE(m_log.Has(wxT("SAM write queue full")));
	// The session's own commands still go in.
	sam.SendHello();
	expected += "HELLO VERSION MIN=3.0 MAX=3.0\n";
	EXPECT_EQ(expected.size(), sam.GetQueuedBytes());
	// Guards the unsigned subtraction below, which would wrap to a huge number if less than that
	// were queued.
	ASSERT_GT(expected.size(), CSam::MAX_QUEUED_BYTES / 2 + 1);

	// Written down to one byte above half the bound: no room event yet; at
	// half: one, from the connection.
	sam.writeRoom = expected.size() - (CSam::MAX_QUEUED_BYTES / 2 + 1);
	// Comes to an end although the queue isn't empty, because two rounds in a row write nothing
	// once the budget is used up.
	sam.FlushPaced();
	// The room event is queued for the handler and not called directly, so it has to be fetched
	// before counting. Without this line a count of 0 would mean nothing.
	room.ProcessPendingEvents();
	EXPECT_EQ(CSam::MAX_QUEUED_BYTES / 2 + 1, sam.GetQueuedBytes());
	EXPECT_EQ(0, room.outputs);
	// One more byte brings the queue to exactly half of the bound, where the waiting sender is
	// told.
	sam.writeRoom = 1;
	sam.FlushPaced();
	room.ProcessPendingEvents();
	EXPECT_EQ(1, room.outputs);
	sam.writeRoom = SIZE_MAX;
	sam.FlushPaced();
	room.ProcessPendingEvents();
	// One refusal is answered by one event; draining the rest doesn't repeat it.
	EXPECT_EQ(1, room.outputs);
	EXPECT_EQ(static_cast<wxObject*>(&sam), room.from);
	EXPECT_EQ(0u, sam.GetQueuedBytes());
	EXPECT_EQ(expected, sam.written);	// the refused one never went

	// Without a refusal the queue drains without a word; without a handler
	// a refusal is only logged.
	ASSERT_EQ(SAM_OK, sam.DatagramSend(peer, refused.data(), size));
	sam.FlushPaced();
	room.ProcessPendingEvents();
	EXPECT_EQ(1, room.outputs);
	// Also needed because the watcher is a local, while the connection lives on until TearDown().
	sam.SetWriteRoomHandler(nullptr);
	sam.writeRoom = 0;
	// Runs fits + 1 times, so that the last send is one that is refused.
	for (size_t i = 0; i <= fits; ++i) {
		sam.DatagramSend(peer, refused.data(), size);
	}
	sam.writeRoom = SIZE_MAX;
	sam.FlushPaced();
	room.ProcessPendingEvents();
	EXPECT_EQ(1, room.outputs);
}

TEST_F(SamProtocol, DatagramConnectionWritesEachItemAloneAndWaitsForTheBridgeAndTheGap)
{
	// Commands alone (the bring-up, stream connections) go back to back.
	ScriptedSam& commands = Connected();
	commands.SendHello();
	commands.DestGenerate();
	commands.Flush();
	EXPECT_FALSE(commands.IsPaced());
	EXPECT_EQ(2u, commands.writes.size());

	ScriptedSam& sam = Connected();
	const CI2PAddress peer(Wide(m_pairs[1].pub));
	const std::string line = "DATAGRAM SEND DESTINATION=" + m_pairs[1].pub + " SIZE=100\n";
	const std::string first(100, '1');
	const std::string second(100, '2');
	ASSERT_EQ(SAM_OK, sam.DatagramSend(peer, first.data(), 100));
	ASSERT_EQ(SAM_OK, sam.DatagramSend(peer, second.data(), 100));
	// Queued behind the datagrams on purpose: on a connection that has sent datagrams, a command
	// is paced as well.
	sam.NamingLookup(wxT("ME"));
	EXPECT_TRUE(sam.IsPaced());

	// The first datagram: its line and payload in one write, nothing after.
	sam.Flush();
	ASSERT_EQ(1u, sam.writes.size());
	EXPECT_EQ(line + first, sam.writes[0]);
	sam.Flush();
	// One millisecond short of the gap, so still nothing may follow.
	sam.now += CSam::DATAGRAM_GAP_MS - 1;
	sam.Flush();
	EXPECT_EQ(1u, sam.writes.size());
	// While the kernel still holds bytes the bridge has not taken, nothing
	// follows, however long; the gap counts from when they are gone. A
	// command waits like a datagram.
	sam.now += 1;
	// Set after the first datagram has been seen gone and its gap has passed, so the second is
	// still written. From then on the 300 bytes stand for what the bridge has not taken of the
	// second one.
	sam.unsent = 300;
	sam.Flush();
	ASSERT_EQ(2u, sam.writes.size());
	EXPECT_EQ(line + second, sam.writes[1]);
	sam.now += 10 * CSam::DATAGRAM_GAP_MS;
	sam.Flush();
	EXPECT_EQ(2u, sam.writes.size());
	EXPECT_TRUE(sam.IsWaitingForBridge());
	sam.unsent = 0;
	// Writes nothing: this event only notices that the kernel is empty, and the gap starts here.
	// After one millisecond less than the gap there is still no write, and with the last
	// millisecond the lookup goes out.
	sam.Flush();
	sam.now += CSam::DATAGRAM_GAP_MS - 1;
	sam.Flush();
	EXPECT_EQ(2u, sam.writes.size());
	sam.now += 1;
	sam.Flush();
	ASSERT_EQ(3u, sam.writes.size());
	EXPECT_EQ("NAMING LOOKUP NAME=ME\n", sam.writes[2]);
	EXPECT_EQ(0u, sam.GetQueuedBytes());
}

// Runs on invented times: each step moves the time given to CheckTimeout() or the pacing clock and
// looks at the probe count. The intervals count from the last answer of the bridge, not from the
// last received bytes.
TEST_F(SamProtocol, QuietReadyDatagramSessionIsProbedAndTimesOutWhenTheBridgeNoLongerAnswers)
{
	const std::string pub = m_pairs[0].pub;
	const std::string naming = "NAMING REPLY RESULT=OK NAME=ME VALUE=" + pub + "\n";
	uint64_t answered = 0;	// when the bridge last answered
	// Brings a session to the ready state with all its replies answered and its output written,
	// then clears writes and states, so that what is counted afterwards comes from probing.
	auto bringUp = [&](bool datagrams) -> ScriptedSam& {
		// A key of this test's own: session ids are claimed process-wide.
		ScriptedSam& sam = Connected(Wide((datagrams ? "ProbeDgram" : "ProbeStrea") + m_pairs[0].priv));
		// Sets the scripted clock to the real one, since the time of the last answer is taken from
		// it while the waits are measured against times near the real clock.
		sam.now = GetMillisecondTicks();
		sam.SendHello();
		sam.Feed("HELLO REPLY RESULT=OK VERSION=3.0\n");
		if (datagrams) {
			sam.CreateDatagramSession();
		} else {
			sam.CreateStreamSession();
		}
		sam.Feed("SESSION STATUS RESULT=OK\n");
		sam.NamingLookup(wxT("ME"));
		sam.Feed(naming);
		answered = sam.now;
		// The reply to the lookup alone doesn't make the session ready; the owner sets this kind,
		// and the test stands in for the owner.
		sam.SetLastStateKind(SAM_STATE_READY);
		sam.FlushPaced();
		sam.writes.clear();
		m_owner.states.clear();
		return sam;
	};

	// A stream session is never probed: its bridge connection only
	// accepts streams.
	ScriptedSam& stream = bringUp(false);
	// Has to come before the next bringUp(), which overwrites answered.
	EXPECT_FALSE(stream.CheckTimeout(answered + CSam::LIVENESS_PROBE_INTERVAL_MS));
	EXPECT_EQ(0u, stream.GetProbeCount());

	ScriptedSam& sam = bringUp(true);
	const uint64_t ready = answered;
	// Datagrams that keep arriving say nothing of whether the bridge
	// still reads what the node writes.
	sam.Feed("DATAGRAM RECEIVED DESTINATION=" + m_pairs[1].pub + " SIZE=2\nhi");
	EXPECT_FALSE(sam.CheckTimeout(ready + CSam::LIVENESS_PROBE_INTERVAL_MS - 1));
	EXPECT_EQ(0u, sam.GetProbeCount());
	// Sending a probe is no time-out, so the result is false and only the probe count tells.
	EXPECT_FALSE(sam.CheckTimeout(ready + CSam::LIVENESS_PROBE_INTERVAL_MS));
	EXPECT_EQ(1u, sam.GetProbeCount());
	sam.FlushPaced();
	ASSERT_EQ(1u, sam.writes.size());
	EXPECT_EQ("NAMING LOOKUP NAME=ME\n", sam.writes[0]);
	// One probe at a time.
	EXPECT_FALSE(sam.CheckTimeout(ready + CSam::LIVENESS_PROBE_INTERVAL_MS + 1000));
	EXPECT_EQ(1u, sam.GetProbeCount());

	// Its answer is no state of the session, and the next probe waits
	// for another quiet interval.
	sam.now = ready + CSam::LIVENESS_PROBE_INTERVAL_MS;
	sam.Feed(naming);
	ASSERT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(SAM_STATE_DATAGRAM_RECEIVED, m_owner.states[0].kind);
	EXPECT_EQ(SAM_STATE_DATAGRAM_RECEIVED, sam.GetLastStateKind());
	EXPECT_FALSE(sam.CheckTimeout(sam.now + CSam::LIVENESS_PROBE_INTERVAL_MS - 1));
	EXPECT_EQ(1u, sam.GetProbeCount());
	EXPECT_FALSE(sam.CheckTimeout(sam.now + CSam::LIVENESS_PROBE_INTERVAL_MS));
	EXPECT_EQ(2u, sam.GetProbeCount());

	// Unanswered for the bridge time-out: the connection fails, and its
	// owner replaces the session.
	const uint64_t probed = sam.now + CSam::LIVENESS_PROBE_INTERVAL_MS;
	// The probe is an ordinary awaited reply and falls under the bridge time-out, counted from
	// when it was sent.
	EXPECT_FALSE(sam.CheckTimeout(probed + CSam::GetBridgeTimeout() - 1));
	EXPECT_TRUE(sam.CheckTimeout(probed + CSam::GetBridgeTimeout()));
	ASSERT_EQ(2u, m_owner.states.size());
	EXPECT_EQ(SAM_STATE_ERROR, m_owner.states[1].kind);
	EXPECT_EQ(SAM_TIMEOUT, m_owner.states[1].value);
	EXPECT_EQ(wxT("The SAM bridge did not answer in time"), m_owner.states[1].message);
}

TEST_F(SamProtocol, ConnectedTimeOutWaitsForEveryAskedReply)
{
	ScriptedSam& sam = Connected();
	EXPECT_FALSE(sam.IsWaitingForBridge());
	sam.SendHello();
	EXPECT_TRUE(sam.IsWaitingForBridge());
	EXPECT_FALSE(sam.CheckTimeout(GetMillisecondTicks()));
	sam.Feed("HELLO REPLY RESULT=OK VERSION=3.0\n");
	EXPECT_FALSE(sam.IsWaitingForBridge());
	// With no reply outstanding, no amount of time makes the connection expire.
	EXPECT_FALSE(sam.CheckTimeout(GetMillisecondTicks() + 10 * CSam::GetBridgeTimeout()));

	sam.DestGenerate();
	// Goes through the connections and returns how many expired in this call. The one that has
	// already failed is not counted again below.
	EXPECT_EQ(1u, CSam::CheckTimeouts(GetMillisecondTicks() + CSam::GetBridgeTimeout()));
	ASSERT_EQ(2u, m_owner.states.size());
	EXPECT_EQ(SAM_TIMEOUT, m_owner.states[1].value);
	EXPECT_EQ(wxT("The SAM bridge did not answer in time"), m_owner.states[1].message);
	EXPECT_EQ(0u, CSam::CheckTimeouts(GetMillisecondTicks() + 10 * CSam::GetBridgeTimeout()));
}

TEST_F(SamProtocol, BridgeThatStopsTakingDataTimesOut)
{
	const uint32_t bridge = CSamConnection::GetBridgeTimeout();
	CSamConnection::SetBridgeTimeout(1000);
	ScriptedSam& sam = Connected();
	const CI2PAddress peer(Wide(m_pairs[1].pub));
	const std::string data(3000, 'a');
	ASSERT_EQ(SAM_OK, sam.DatagramSend(peer, data.data(), 3000));
	// Takes 1000 of the 3553 bytes and then blocks.
	sam.writeRoom = 1000;
	sam.Flush();
	const uint64_t blocked = GetMillisecondTicks();
	// A datagram gets no reply, but a write that is stuck halfway counts as waiting too.
	EXPECT_TRUE(sam.IsWaitingForBridge());
	EXPECT_FALSE(sam.CheckTimeout(blocked + 500));
	// Progress restarts the wait.
	sam.writeRoom = 500;
	sam.Flush();
	const uint64_t again = GetMillisecondTicks();
	// 900 ms after the last progress. Had the wait not been restarted by the 500 bytes, the limit
	// would be judged from the first block.
	EXPECT_FALSE(sam.CheckTimeout(again + 900));
	EXPECT_TRUE(m_owner.states.empty());
	// A bridge that takes nothing for the whole time-out is given up.
	EXPECT_TRUE(sam.CheckTimeout(again + 1000));
	ASSERT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(SAM_TIMEOUT, m_owner.states[0].value);
	EXPECT_EQ(wxT("The SAM bridge took no data in time"), m_owner.states[0].message);
	CSamConnection::SetBridgeTimeout(bridge);
}

TEST_F(SamProtocol, ErrorTextsAndSocketErrorTexts)
{
	// Pins the texts to the numbers themselves. 0 and 19 lie just outside the table and must give
	// the general text, as the codes 16 and 17 do.
	const std::vector<std::pair<int, const char*>> errors = {
		{1, "Ok"}, {2, "Can't reach peer"}, {3, "Duplicated destination"}, {4, "Duplicated ID"},
		{5, "I2P error"}, {6, "Invalid key"}, {7, "Key not found"}, {8, "Peer not found"}, {9, "Timeout"},
		{10, "Unknown error"}, {11, "Bad connection style"}, {12, "Not a SAM port, or bad SAM version"},
		{13, "Callbacks unset"}, {14, "Socket error"}, {15, "Data size too big"}, {16, "Unknown error"},
		{17, "Unknown error"}, {18, "SAM socket has been disconnected"}, {0, "Unknown error"}, {19, "Unknown error"},
	};
	for (const auto& error : errors) {
		EXPECT_EQ(Wide(error.second), SamErrorText(error.first)) << error.first;
	}
	EXPECT_EQ(wxT("No error happened."), SocketErrorText(wxSOCKET_NOERROR));
	EXPECT_EQ(wxT("The socket is non-blocking and the operation would block."), SocketErrorText(wxSOCKET_WOULDBLOCK));
	EXPECT_EQ(wxT("Memory exhausted."), SocketErrorText(wxSOCKET_MEMERR));
	EXPECT_EQ(wxT("Unknown socket error."), SocketErrorText(wxSOCKET_OPTERR));
}

TEST_F(SamProtocol, RaisedErrorWithoutMessageCarriesTheCodeText)
{
	ScriptedSam& sam = Connected();
	// An empty message is replaced by the text of the code, so the owner and the log get the same
	// words.
	sam.RaiseError(SAM_I2P_ERROR, wxEmptyString);
	ASSERT_EQ(1u, m_owner.states.size());
	EXPECT_EQ(wxT("I2P error"), m_owner.states[0].message);
	EXPECT_TRUE(m_log.Has(wxT("I2P error message: I2P error")));
	EXPECT_FALSE(sam.IsClosed());	// the owner decides
	EXPECT_EQ(SAM_STATE_ERROR, sam.GetLastStateKind());
}

TEST_F(SamProtocol, OwnerThatMarksTheConnectionReadyDuringAnErrorGetsItClosed)
{
	ScriptedSam& sam = Connected();
	// Overwrites the last state while the error is still being raised. Afterwards the connection
	// is closed and its last state is the error again, so a failed connection can't pass as ready.
	m_owner.onState = [](CSam& s, const wxSamEvent&) { s.SetLastStateKind(SAM_STATE_READY); };
	sam.RaiseError(SAM_TIMEOUT, wxEmptyString);
	m_owner.onState = nullptr;
	EXPECT_TRUE(sam.IsClosed());
	EXPECT_EQ(SAM_STATE_ERROR, sam.GetLastStateKind());
}

// ---- private keys never reach the log ------------------------------------------

TEST(SamSecrets, ValuesOfPrivAndDestinationAreBlanked)
{
	// A value ends at a blank, a tab or a line feed. The name has to match as a whole word, so
	// XPRIV and MYDESTINATION keep theirs. The names themselves stay, which leaves the log
	// readable.
	const std::vector<std::pair<const char*, const char*>> cases = {
		{"SESSION CREATE STYLE=STREAM DESTINATION=abc~-= ID=x", "SESSION CREATE STYLE=STREAM DESTINATION= ID=x"},
		{"DEST REPLY PUB=pp PRIV=secret", "DEST REPLY PUB=pp PRIV="},
		{"PRIV=a\tDESTINATION=b\nDESTINATION=c", "PRIV=\tDESTINATION=\nDESTINATION="},
		{"XPRIV=visible MYDESTINATION=visible", "XPRIV=visible MYDESTINATION=visible"},
		{"no keys here", "no keys here"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(Wide(c.second), BlankSamSecrets(Wide(c.first))) << c.first;
	}
	// A slice that starts inside a key shows none of it.
	const std::string line = "SESSION CREATE DESTINATION=ABCDEFGHIJ ID=x";
	// The key covers positions 27 to 36, so a slice from 30 starts at its fourth character. Only
	// the whole line, which is passed along, tells that these bytes belong to a key.
	EXPECT_EQ(" ID=x", BlankSamSecrets(line.data(), line.size(), 30, line.size()));
	EXPECT_EQ("SESSION", BlankSamSecrets(line.data(), line.size(), 0, 7));
}

TEST(SamSecrets, HexDumpLayout)
{
	// The literal is split before "abc" because those letters are hexadecimal digits and would be
	// read as part of the \x7f escape.
	const std::string bytes = "HELLO VERSION\n\x01\x7f" "abc";
	// A row holds 16 bytes. The second has three, so 13 are missing at three columns each, plus
	// the two separating blanks: 39 + 2 = 41. In the text column the line feed becomes a blank and
	// the other two control characters become dots.
	EXPECT_EQ(wxString(wxT("*WW* - ok=true, 19 bytes\n"
						   "00000000  48 45 4c 4c 4f 20 56 45  52 53 49 4f 4e 0a 01 7f  |HELLO VERSION ..|\n"
						   "00000010  61 62 63 "))
			+ wxString(' ', 41) + wxT("|abc             |\n"),
		SamHexDump(wxT("*WW*"), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
	EXPECT_EQ(wxT("0 bytes\n"), SamHexDump(wxEmptyString, nullptr, 0));
}

TEST_F(SamProtocol, NoLogLineOrDumpShowsAPrivateKey)
{
	const std::string& priv = m_pairs[0].priv;
	// The first TEXT_LENGTH characters are the public destination, which may appear in a log. The
	// secret begins right behind them.
	const std::string secretPart = priv.substr(CI2PAddress::TEXT_LENGTH, 40);
	// The dumps are written at trace level, which the sink leaves out by default.
	m_log.lowest = SAM_LOG_TRACE;
	ScriptedSam& sam = Connected(Wide(priv));
	sam.CreateStreamSession();
	// The command has 40 characters before the key, so 560 of the key go out first, past its 516
	// public ones. The second write then begins in the middle of the secret, where no
	// "DESTINATION=" precedes it.
	sam.writeRoom = 600;	// the key is written in two pieces
	sam.Flush();
	sam.writeRoom = SIZE_MAX;
	sam.Flush();
	// The same on the reading side: the second read begins inside the key.
	sam.Feed("SESSION STATUS RESULT=OK DESTINATION=" + priv.substr(0, 700));
	sam.Feed(priv.substr(700) + "\n");
	sam.DestGenerate();
	sam.Flush();
	sam.Feed("DEST REPLY PUB=" + m_pairs[1].pub + " PRIV=" + m_pairs[1].priv + "\n");
	ASSERT_EQ(2u, m_owner.states.size());
	EXPECT_EQ(SAM_STATE_DEST_GENERATED, m_owner.states[1].kind);

	// Makes sure that dumps of both directions were logged at all; without them the search below
	// would find nothing and prove nothing.
	EXPECT_TRUE(m_log.Has(wxT("*WW*")));
	EXPECT_TRUE(m_log.Has(wxT("*RR*")));
	for (const auto& line : m_log.lines) {
		EXPECT_FALSE(line.second.Contains(Wide(secretPart))) << line.second;
		EXPECT_FALSE(line.second.Contains(Wide(m_pairs[1].priv.substr(CI2PAddress::TEXT_LENGTH, 40)))) << line.second;
		// Not even a hex dump row of it.
		EXPECT_FALSE(line.second.Contains(Wide(priv.substr(600, 16)))) << line.second;
	}
}

TEST(SamSecrets, SystemLogSinksFollowTheirCategory)
{
	std::vector<wxString> lines;
	// These settings belong to the whole process, so they are kept and put back before the
	// assertions, which could leave the test early.
	const bool verbose = CPreferenceStore::VerboseDebug;
	const bool enabled = theLogger.IsCategoryEnabled(LOGCAT_SAM_SESSION);
	theLogger.SetGuiSink([&lines](const wxString& line) { lines.push_back(line); });
	UseSystemLogForSam();
	const CSamLogged logged(SAM_AREA_SESSION);

	CPreferenceStore::VerboseDebug = true;
	// With its category off an error is dropped, but a critical line still gets through, and it is
	// blanked on this path as well.
	theLogger.SetCategoryEnabled(LOGCAT_SAM_SESSION, false);
	logged.SamLog(SAM_LOG_ERROR, wxT("hidden"));
	logged.SamLog(SAM_LOG_CRITICAL, wxT("always DESTINATION=secret"));
	theLogger.SetCategoryEnabled(LOGCAT_SAM_SESSION, true);
	logged.SamLog(SAM_LOG_TRACE, wxT("trace now"));

	// Silencing goes further than switching the category off: not even a critical line passes.
	SilenceSamLog();
	logged.SamLog(SAM_LOG_CRITICAL, wxT("silent"));
	// The sink writes into the local vector, so it has to be removed before the test ends.
	theLogger.SetGuiSink(nullptr);
	theLogger.SetCategoryEnabled(LOGCAT_SAM_SESSION, enabled);
	CPreferenceStore::VerboseDebug = verbose;

	ASSERT_EQ(2u, lines.size());
	EXPECT_TRUE(lines[0].Contains(wxT("always DESTINATION=")));
	EXPECT_FALSE(lines[0].Contains(wxT("secret")));
	EXPECT_TRUE(lines[1].Contains(wxT("trace now")));
}

// ---- session options ------------------------------------------------------------

TEST(SamOptions, OptionTextIsSortedQuotedAndCleaned)
{
	// Entries with a blank, an equals sign or nothing as key are left out whole, as are values
	// with a line feed, a carriage return or a quotation mark. A value with a blank or a tab is
	// quoted. The nickname is handled differently: its blanks and its characters beyond ASCII are
	// removed, so "My Node\xe9_UDP" becomes MyNode_UDP.
	const SamOptionList options = {
		{wxT("outbound.length"), wxT("3")},
		{wxT("inbound.nickname"), wxT("My Node\xe9_UDP")},
		{wxT("inbound.length"), wxT("2")},
		{wxT("note"), wxT("two words")},
		{wxT("tabbed"), wxT("a\tb")},
		{wxT("evil"), wxT("x\nDEST GENERATE")},
		{wxT("cr"), wxT("x\ry")},
		{wxT("quote"), wxT("a\"b")},
		{wxT("bad key"), wxT("1")},
		{wxT("k=v"), wxT("1")},
		{wxT(""), wxT("1")},
		{wxT("inbound.length"), wxT("4")},	// the later one wins
	};
	EXPECT_EQ(wxT(" inbound.length=4 inbound.nickname=MyNode_UDP note=\"two words\" outbound.length=3 tabbed=\"a\tb\""),
		CSam::BuildSessionOptionText(options));
	// Nothing is left of this nickname after cleaning, so the option disappears instead of going
	// out without a value.
	EXPECT_EQ(wxEmptyString, CSam::BuildSessionOptionText({{wxT("outbound.nickname"), wxT("\xe9\xe8")}}));
}

TEST(SamOptions, RouterPropertiesSetTheBridgeAddress)
{
	// Address and options are shared by the process. If they weren't put back, the test of the
	// defaults, which runs in the same process, would see 7777.
	const wxString host = CSam::GetBridgeHost();
	const uint16_t port = CSam::GetBridgePort();
	const wxString options = CSam::GetSessionOptionText();

	// The first list goes into the options of a session, the second only sets the address. The
	// host is taken from sam.host; i2cp.tcp.host has no influence on it.
	CSam::SetSamOptions({{wxT("inbound.quantity"), wxT("2")}},
		{{wxT("i2cp.tcp.host"), wxT("10.1.1.1")}, {wxT("sam.host"), wxT("192.0.2.7")}, {wxT("sam.tcp.port"), wxT("7777")}});
	EXPECT_EQ(wxT(" inbound.quantity=2"), CSam::GetSessionOptionText());
	EXPECT_EQ(wxT("192.0.2.7"), CSam::GetBridgeHost());
	EXPECT_EQ(7777, CSam::GetBridgePort());

	for (const wxChar* bad : {wxT("0"), wxT("65536"), wxT("12ab"), wxT(""), wxT("-1")}) {
		// An unusable port or host leaves the earlier setting in place and doesn't fall back to
		// the default.
		CSam::SetSamOptions({}, {{wxT("sam.tcp.port"), bad}, {wxT("sam.host"), wxT("bad host")}});
		EXPECT_EQ(7777, CSam::GetBridgePort()) << bad;
		EXPECT_EQ(wxT("192.0.2.7"), CSam::GetBridgeHost());
	}
	CSam::SetBridgeAddress(host, port);
	CSam::SetSessionOptionText(options);
}

TEST(SamOptions, BridgeDefaults)
{
	// Nothing in this process has changed them before this test.
	EXPECT_EQ(wxT("127.0.0.1"), CSam::GetBridgeHost());
	EXPECT_EQ(7656, CSam::GetBridgePort());
	EXPECT_EQ(CSam::DEFAULT_BRIDGE_TIMEOUT_MS, CSam::GetBridgeTimeout());
}

// ---- session registry -------------------------------------------------------------

class SamRegistry : public ::testing::Test {
protected:
	// Requires that each test has given back every hold it took; a session left in the registry
	// would disturb the tests after it.
	void TearDown() override
	{
		wxTheApp->ProcessIdle();
		EXPECT_EQ(0u, CSamSessionRegistry::Count());
	}
	Owner m_first;
	Owner m_second;
};

TEST_F(SamRegistry, UnnamedSessionsGetNumberedNamesButNoKey)
{
	CSam* a = CSam::CreateSession(wxEmptyString, wxT(" x=1"), &m_first);
	CSam* b = CSam::CreateSession(wxEmptyString, wxEmptyString, &m_second);
	ASSERT_NE(nullptr, a);
	ASSERT_NE(nullptr, b);
	long long first = 0;
	long long second = 0;
	ASSERT_TRUE(a->GetRegistryKey().StartsWith(wxT("temp_")));
	// Skips the five characters of "temp_". Only the step from one number to the next is fixed,
	// not the first number.
	ASSERT_TRUE(a->GetRegistryKey().Mid(5).ToLongLong(&first));
	ASSERT_TRUE(b->GetRegistryKey().Mid(5).ToLongLong(&second));
	EXPECT_GE(first, 1);
	EXPECT_EQ(first + 1, second);
	// The name is the registry's only: a key is generated for the session.
	EXPECT_TRUE(a->GetDestinationKey().empty());
	EXPECT_EQ(wxT(" x=1"), a->GetOptions());
	EXPECT_EQ(&m_first, a->GetOwner());
	EXPECT_EQ(1, a->GetReferenceCount());
	EXPECT_EQ(2u, CSamSessionRegistry::Count());
	CSam::ReleaseSession(a, &m_first);
	CSam::ReleaseSession(b, &m_second);
}

TEST_F(SamRegistry, TakenNameGivesNone)
{
	CSam* a = CSam::CreateSession(wxT("KEYA"), wxEmptyString, &m_first);
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(wxT("KEYA"), a->GetDestinationKey());
	// The refused call gives neither a second session nor a further hold on the first, so one
	// release below is enough.
	EXPECT_EQ(nullptr, CSam::CreateSession(wxT("KEYA"), wxEmptyString, &m_second));
	CSam::ReleaseSession(a, &m_first);
}

TEST_F(SamRegistry, FindGivesTheNamedOrTheFirstSessionWithOneMoreReference)
{
	EXPECT_EQ(nullptr, CSam::FindSession(wxEmptyString));
	// Created in reverse order on purpose: for an empty name the registry gives the first by key,
	// KEYA, and not the one created first.
	CSam* b = CSam::CreateSession(wxT("KEYB"), wxEmptyString, &m_first);
	CSam* a = CSam::CreateSession(wxT("KEYA"), wxEmptyString, &m_first);
	EXPECT_EQ(a, CSam::FindSession(wxEmptyString));
	EXPECT_EQ(b, CSam::FindSession(wxT("KEYB")));
	EXPECT_EQ(nullptr, CSam::FindSession(wxT("KEYC")));
	EXPECT_EQ(2, a->GetReferenceCount());
	EXPECT_EQ(2, b->GetReferenceCount());
	// Each session has two holds, one from its creation and one from being found, so each is
	// released twice.
	for (CSam* sam : {a, a, b, b}) {
		CSam::ReleaseSession(sam, &m_first);
	}
}

TEST_F(SamRegistry, SessionHeldByTwoLivesUntilTheSecondRelease)
{
	const size_t live = CSam::GetLiveCount();
	CSam* sam = CSam::CreateSession(wxT("KEYA"), wxEmptyString, &m_first);
	// Makes the second handler the owner and adds a hold, without taking away the one of the
	// first.
	CSam::AttachOwner(sam, &m_second);
	EXPECT_EQ(&m_second, sam->GetOwner());
	CSam::ReleaseSession(sam, &m_first);	// not the owner: the owner stays
	wxTheApp->ProcessIdle();
	EXPECT_EQ(&m_second, sam->GetOwner());
	// Being found adds a hold even inside an expectation. The count therefore goes from 1 to 2
	// here and back to 1 with the next release.
	EXPECT_EQ(sam, CSam::FindSession(wxT("KEYA")));
	CSam::ReleaseSession(sam, &m_second);
	// A release by the owner clears the owner even though a hold is left, so no events go to a
	// handler that has let go.
	EXPECT_EQ(nullptr, sam->GetOwner());
	EXPECT_EQ(1, sam->GetReferenceCount());
	CSam::ReleaseSession(sam, nullptr);
	// The entry disappears with the last release, before the idle run that follows.
	EXPECT_EQ(nullptr, CSam::FindSession(wxT("KEYA")));
	wxTheApp->ProcessIdle();
	EXPECT_EQ(live, CSam::GetLiveCount());
}

TEST_F(SamRegistry, RenamedSessionIsFoundAndReleasedUnderItsNewKey)
{
	CSam* sam = CSam::CreateSession(wxEmptyString, wxEmptyString, &m_first);
	CSam::RenameSession(sam, wxT("GENERATEDKEY"));
	EXPECT_EQ(wxT("GENERATEDKEY"), sam->GetDestinationKey());
	EXPECT_EQ(wxT("GENERATEDKEY"), sam->GetRegistryKey());
	EXPECT_EQ(sam, CSam::FindSession(wxT("GENERATEDKEY")));
	// Two releases, one for the creation and one for the search above.
	CSam::ReleaseSession(sam, &m_first);
	CSam::ReleaseSession(sam, &m_first);
	// No entry is left pointing at the deleted session.
	EXPECT_EQ(nullptr, CSam::FindSession(wxT("GENERATEDKEY")));
	// An empty name matches any session, so this shows that neither the old temp_ entry nor the
	// new one is left.
	EXPECT_EQ(nullptr, CSam::FindSession(wxEmptyString));
}

TEST_F(SamRegistry, RenameOntoATakenKeyKeepsBothEntries)
{
	CSam* a = CSam::CreateSession(wxT("KEYA"), wxEmptyString, &m_first);
	CSam* b = CSam::CreateSession(wxT("KEYB"), wxEmptyString, &m_second);
	// The key of the session changes, but KEYA already belongs to the other one, so the registry
	// keeps this session as KEYB. Overwriting the entry would make the first session impossible to
	// find.
	CSam::RenameSession(b, wxT("KEYA"));
	EXPECT_EQ(wxT("KEYA"), b->GetDestinationKey());
	EXPECT_EQ(wxT("KEYB"), b->GetRegistryKey());
	CSam* found = CSam::FindSession(wxT("KEYA"));
	EXPECT_EQ(a, found);
	CSam::ReleaseSession(found, &m_first);
	CSam::ReleaseSession(a, &m_first);
	CSam::ReleaseSession(b, &m_second);
}

TEST_F(SamRegistry, UnregisteredConnectionOnlyChangesItsKey)
{
	// Built directly and not through CreateSession(), so it has no registry entry, and renaming
	// must not create one. AttachOwner() gives it the hold that the release below drops.
	CSam* sam = new CSam(wxEmptyString, wxEmptyString);
	CSam::AttachOwner(sam, &m_first);
	CSam::RenameSession(sam, wxT("NEWKEY"));
	EXPECT_EQ(wxT("NEWKEY"), sam->GetDestinationKey());
	EXPECT_EQ(0u, CSamSessionRegistry::Count());
	CSam::ReleaseSession(sam, &m_first);
}

} // namespace
