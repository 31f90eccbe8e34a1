// Chat between two nodes on the SAM bridge emulator: node B is the built
// program in its own process with its headless chat front-end (it shows
// what it receives in its log); node A runs in the test, with a recording
// chat front-end in place of a chat window, and writes to B through the
// client list. B reads a stranger's messages until they flood, and with
// captchas on asks A to solve one first: a right answer lets A's message
// through, a wrong one does not.
#include "app/App.h"
#include "base/Logger.h"
#include "net/ListenSocket.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "support/ChatRecorder.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/NodeProcess.h"
#include "support/ProgramHelpers.h"
#include "support/SamEmulator.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;

const std::chrono::seconds PatienceLimit(90);
constexpr int WAIT_MS = 90000;

using Node = tolvo_test::PatientNode<PatienceLimit>;

wxString Wide(const std::string& text)
{
	return wxString::FromUTF8(text.c_str(), text.size());
}

class ChatProgram : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_pairs = tolvo_test::LoadDestinations();
		ASSERT_GE(m_pairs.size(), 2u);
		ASSERT_TRUE(m_bridge.Start());
		SetQuitRequested(false);
		m_dirA = m_dir.File("a");
		m_dirB = m_dir.File("b");
		tolvo_test::WriteNodeConfig(m_dirA, m_bridge.Port(), "tcpPrivKey=" + m_pairs[1].priv + "\n");
		tolvo_test::WriteFileBytes(m_dirA + "/tolvo.conf", ReadFileBytes(m_dirA + "/tolvo.conf") + "Nick=alice\n");
		m_bDestination = CI2PAddress(Wide(m_pairs[0].pub));
	}

	void TearDown() override
	{
		m_a.Stop();
		m_loop.Pump(0);
		if (m_b) {
			EXPECT_EQ(0, m_b->Stop()) << m_b->Output();
		}
		m_bridge.Stop();
	}

	// Starts B with the settings lines given (of its "[Pexil]" group), then A.
	void StartNodes(const std::string& settings)
	{
		tolvo_test::WriteNodeConfig(m_dirB, m_bridge.Port(), "tcpPrivKey=" + m_pairs[0].priv + "\n");
		tolvo_test::WriteFileBytes(m_dirB + "/tolvo.conf", ReadFileBytes(m_dirB + "/tolvo.conf") + "Nick=bobby\n"
				+ settings + "VerboseDebug=1\n[Debug]\nCat_ED2k Client=1\n"
				+ "Cat_Local Client Protocol=1\nCat_Remote Client Protocol=1\n");
		m_b.reset(new Node(m_dirB, {}));
		ASSERT_TRUE(m_b->WaitForLog("Connection to the underlying I2P network successful")) << m_b->Log();
		ASSERT_TRUE(m_a.Start(m_dirA));
		ASSERT_TRUE(Pump([&] { return g_app->networkReady && g_app->listenSocket->HasAccepter(); }));
	}

	bool Pump(const std::function<bool()>& condition)
	{
		return m_loop.PumpUntil([&] {
			theLogger.ProcessPendingEvents();
			return condition();
		}, WAIT_MS);
	}

	// Pumps A until B's log holds the text.
	bool BLogs(const std::string& text)
	{
		return Pump([&] { return m_b->Log().find(text) != std::string::npos; });
	}

	CPeerClient* ClientOfB() { return g_app->clientList->FindByDestCode(m_bDestination.hashCode()); }

	// What B logs for a message of A shown to its user.
	std::string Shown(const std::string& text) const
	{
		return "New message from 'alice' (IP:" + m_pairs[1].pub + "): " + text;
	}

	// The key of the captcha B sent last, from its log line.
	std::string CaptchaKey() const
	{
		const std::string log = m_b->Log();
		const size_t at = log.rfind("sent Captcha ");
		return at == std::string::npos ? std::string() : log.substr(at + 13, 4);
	}

	tolvo_test::EventLoopFixture m_loop;
	tolvo_test::SamBridgeEmulator m_bridge;
	TempDir m_dir;
	std::vector<tolvo_test::DestinationPair> m_pairs;
	std::string m_dirA;
	std::string m_dirB;
	CI2PAddress m_bDestination;
	tolvo_test::ChatRecorder m_chat;
	tolvo_test::HeadlessApp m_a;
	std::unique_ptr<Node> m_b;
};

TEST_F(ChatProgram, MessagesReachTheOtherNodeUntilAStrangerFloods)
{
	StartNodes("MessageUseCaptchas=0\n");
	// Two messages written before the stream is open go as one.
	EXPECT_FALSE(g_app->clientList->SendChatMessage(m_bDestination, wxT("hello bob\x01")));
	EXPECT_FALSE(g_app->clientList->SendChatMessage(m_bDestination, wxT("it is alice")));
	// B escapes the peer's text in its log: the line feed and the control
	// character are shown as "?".
	ASSERT_TRUE(BLogs(Shown("hello bob??it is alice"))) << m_b->Log();
	ASSERT_TRUE(Pump([&] { return ClientOfB() && ClientOfB()->GetChatState() == 1; }));

	for (const char* text : {"third", "fourth", "fifth"}) {
		EXPECT_TRUE(g_app->clientList->SendChatMessage(m_bDestination, Wide(text)));
		ASSERT_TRUE(BLogs(Shown(text))) << m_b->Log();
	}
	// The fifth message B gets from a stranger it never answered.
	EXPECT_TRUE(g_app->clientList->SendChatMessage(m_bDestination, wxT("sixth")));
	ASSERT_TRUE(BLogs("'alice' has been marked as spammer")) << m_b->Log();
	EXPECT_EQ(std::string::npos, m_b->Log().find(Shown("sixth")));
}

TEST_F(ChatProgram, ARightCaptchaAnswerLetsTheFirstMessageThrough)
{
	StartNodes("");
	m_chat.OpenSession(m_bDestination);
	EXPECT_FALSE(g_app->clientList->SendChatMessage(m_bDestination, wxT("hi bob, alice here")));
	ASSERT_TRUE(Pump([&] { return m_chat.captchas.size() == 1; })) << m_b->Log();
	EXPECT_TRUE(IsSameDestination(m_bDestination, m_chat.captchas[0].peer));
	EXPECT_EQ(110u, m_chat.captchas[0].image.width);
	EXPECT_EQ(40u, m_chat.captchas[0].image.height);
	EXPECT_EQ(std::string::npos, m_b->Log().find(Shown("hi bob, alice here")));

	// The user reads the key and answers as in the captcha dialog. B logs
	// the key after sending, so the line may follow the captcha itself.
	ASSERT_TRUE(BLogs("sent Captcha ")) << m_b->Log();
	const std::string key = CaptchaKey();
	ASSERT_EQ(4u, key.size()) << m_b->Log();
	EXPECT_TRUE(g_app->clientList->SendChatMessage(m_bDestination, Wide(key + " ")));
	ASSERT_TRUE(Pump([&] { return m_chat.outcomes.size() == 1; })) << m_b->Log();
	EXPECT_TRUE(m_chat.outcomes[0].passed);
	ASSERT_TRUE(BLogs(Shown("hi bob, alice here"))) << m_b->Log();
	EXPECT_NE(std::string::npos, m_b->Log().find("Captcha solved, showing withheld message"));

	// B's packet trace names both captcha opcodes.
	EXPECT_NE(std::string::npos, m_b->Log().find("Packet (OP_PEXILPROT, OP_CHATCAPTCHAREQ), size ")) << m_b->Log();
	EXPECT_NE(std::string::npos, m_b->Log().find("Packet (OP_PEXILPROT, OP_CHATCAPTCHARES), size ")) << m_b->Log();
	EXPECT_EQ(std::string::npos, m_b->Log().find("unknown(165)")) << m_b->Log();
	EXPECT_EQ(std::string::npos, m_b->Log().find("unknown(166)")) << m_b->Log();
}

TEST_F(ChatProgram, AWrongCaptchaAnswerKeepsTheMessageOut)
{
	StartNodes("");
	m_chat.OpenSession(m_bDestination);
	EXPECT_FALSE(g_app->clientList->SendChatMessage(m_bDestination, wxT("hi bob, alice here")));
	ASSERT_TRUE(Pump([&] { return m_chat.captchas.size() == 1; })) << m_b->Log();
	ASSERT_TRUE(BLogs("sent Captcha ")) << m_b->Log();
	std::string answer = CaptchaKey();
	ASSERT_EQ(4u, answer.size()) << m_b->Log();
	// The key in another letter case (its digits made letters too, so that
	// it differs).
	for (char& c : answer) {
		c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : 'x');
	}
	EXPECT_TRUE(g_app->clientList->SendChatMessage(m_bDestination, Wide(answer)));
	ASSERT_TRUE(Pump([&] { return m_chat.outcomes.size() == 1; })) << m_b->Log();
	EXPECT_FALSE(m_chat.outcomes[0].passed);
	ASSERT_TRUE(BLogs("Captcha answer failed")) << m_b->Log();
	EXPECT_EQ(std::string::npos, m_b->Log().find("New message from 'alice'"));
}

} // namespace
