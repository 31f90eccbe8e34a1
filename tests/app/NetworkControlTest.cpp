// Network control of the application object: the log lines of connection
// changes, the network-size text, the log text for remote front-ends, the
// deferral of Kademlia and server starts until the IP filter has loaded, and
// stopping and restarting the network of a headless node against the SAM
// bridge emulator.
#include "app/App.h"

#include "app/IPFilter.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "net/I2PConnectionManager.h"
#include "net/OwnDestination.h"
#include "net/Sam.h"
#include "servers/ServerConnectionManager.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/SamEmulator.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>

#include <string>
#include <vector>

namespace {

constexpr int WAIT_MS = 20000;	// a guard only: the tests run under sanitizers

std::vector<wxString> Lines(std::initializer_list<const wxChar*> texts)
{
	std::vector<wxString> lines;
	for (const wxChar* text : texts) {
		lines.push_back(text);
	}
	return lines;
}

} // namespace

TEST(ConnectionState, ChangeLinesFollowTheChangedBits)
{
	struct Case {
		uint32_t from;
		uint32_t to;
		bool highId;
		bool connecting;
		std::vector<wxString> expected;
	};
	const Case cases[] = {
		{0, 1, true, false, Lines({wxT("Connected to Srv with HighID")})},
		{0, 1, false, false, Lines({wxT("Connected to Srv with LowID")})},
		{1, 0, false, true, Lines({wxT("Connecting to Srv")})},
		{1, 0, false, false, Lines({wxT("Disconnected from eD2k")})},
		{0, 2, false, false, Lines({wxT("Kad started.")})},
		{2, 0, false, false, Lines({wxT("Kad stopped.")})},
		// Running to connected and back: Kademlia runs all along.
		{2, 4, false, false, Lines({wxT("Connected to Kad (ok)")})},
		{4, 2, false, false, Lines({wxT("Disconnected from Kad")})},
		{4, 0, false, false, Lines({wxT("Disconnected from Kad"), wxT("Kad stopped.")})},
		{0, 5, true, false,
			Lines({wxT("Connected to Srv with HighID"), wxT("Kad started."), wxT("Connected to Kad (ok)")})},
		{5, 0, false, false, Lines({wxT("Disconnected from eD2k"), wxT("Disconnected from Kad"), wxT("Kad stopped.")})},
		{5, 5, true, false, {}},
		{0, 0, false, false, {}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
		EXPECT_EQ(c.expected,
			CdarnoApp::BuildConnectionChangeLines(c.from, c.to, wxT("Srv"), c.highId, c.connecting));
	}
}

TEST(ConnectionState, NetworkSizeTextNamesTheSelectedNetworks)
{
	EXPECT_EQ(wxT("Users: E: 999 K: 2.50M | Files: E: 7 K: 0"),
		CdarnoApp::BuildNetworkSizeText(true, true, 999, 7, 2500000, 0));
	EXPECT_EQ(wxT("Users: 999 | Files: 7"), CdarnoApp::BuildNetworkSizeText(true, false, 999, 7, 2500000, 0));
	EXPECT_EQ(wxT("Users: 2.50M | Files: 0"), CdarnoApp::BuildNetworkSizeText(false, true, 999, 7, 2500000, 0));
	EXPECT_EQ(wxT("No networks selected"), CdarnoApp::BuildNetworkSizeText(false, false, 999, 7, 2500000, 0));
}

namespace {

// A headless node in a folder given on the command line, with the SAM
// bridge emulator at hand.
class NetworkControl : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_host = CSam::GetBridgeHost();
		m_port = CSam::GetBridgePort();
		ASSERT_TRUE(m_bridge.Start());
		SetQuitRequested(false);
		tolvo_test::WriteNodeConfig(ConfigDir(), m_bridge.Port());
		ASSERT_TRUE(m_node.Start(ConfigDir(), [](CdarnoApp& app) { app.i2pConnectionManager->SetRetryDelay(300); }));
		m_app = &m_node.App();
		// No fetch of the version file while the network comes up.
		CPreferenceStore::NewVersionCheck = false;
	}

	void TearDown() override
	{
		m_node.Stop();
		m_loop.Pump(0);
		m_bridge.Stop();
		CSam::SetBridgeAddress(m_host, m_port);
		CPreferenceStore::NewVersionCheck = true;
		CPreferenceStore::ConnectToKad = true;
		CPreferenceStore::ConnectToED2K = false;
		CPreferenceStore::UDPEnable = true;
	}

	std::string ConfigDir() const { return m_dir.File("cfg"); }
	std::string LogFile() const { return ConfigDir() + "/logfile"; }

	bool Pump(const std::function<bool()>& condition)
	{
		return m_loop.PumpUntil([&] {
			theLogger.ProcessPendingEvents();
			return condition();
		}, WAIT_MS);
	}

	// Replaces the log file by these bytes (the logger lets go of it).
	void WriteLogFile(const std::string& bytes)
	{
		theLogger.CloseLogFile();
		tolvo_test::WriteFileBytes(LogFile(), bytes);
	}

	tolvo_test::EventLoopFixture m_loop;
	tolvo_test::LogCapture m_log;
	tolvo_test::SamBridgeEmulator m_bridge;
	tolvo_test::TempDir m_dir;
	tolvo_test::HeadlessApp m_node;
	CdarnoApp* m_app = nullptr;
	wxString m_host;
	uint16_t m_port = 0;
};

} // namespace

TEST_F(NetworkControl, LogTextIsReadFromTheFolderChosenAtStartup)
{
	const wxString configDir = m_app->GetConfigDir();
	ASSERT_TRUE(configDir.StartsWith(wxString::FromUTF8(ConfigDir().c_str())));

	struct Case {
		const char* name;
		std::string bytes;
		wxString expected;
	};
	const Case cases[] = {
		{"utf8", "Gr\xc3\xbc\xc3\x9f" "e marker\n", wxString::FromUTF8("Gr\xc3\xbc\xc3\x9f" "e marker\n")},
		// One byte pairs with a zero: 16-bit wide text.
		{"one byte", "A", wxT("A")},
		{"wide", std::string("H\0i\0", 4), wxT("Hi")},
		{"empty", "", wxT("WARNING: logfile is empty. Something is wrong.")},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		WriteLogFile(c.bytes);
		EXPECT_EQ(c.expected, m_app->GetLogText(false));
		EXPECT_EQ(configDir, m_app->GetConfigDir());
	}

	ASSERT_TRUE(wxRemoveFile(wxString::FromUTF8(LogFile().c_str())));
	EXPECT_EQ(wxT("ERROR: can't open logfile"), m_app->GetLogText(false));
	EXPECT_EQ(configDir, m_app->GetConfigDir());
}

TEST_F(NetworkControl, LogResetStartsTheFileAfresh)
{
	WriteLogFile("old line\n");
	EXPECT_EQ(wxT("old line\n"), m_app->GetLogText(true));
	EXPECT_EQ(wxString::FromUTF8(LogFile().c_str()), theLogger.GetLogFilePath());
	const std::string after = tolvo_test::ReadFileBytes(LogFile());
	EXPECT_EQ(std::string::npos, after.find("old line"));
	EXPECT_NE(std::string::npos, after.find("Log has been reset"));
}

TEST_F(NetworkControl, ServerMessagesEndWithALineFeed)
{
	m_app->AddServerMessage(wxT("first"));
	m_app->AddServerMessage(wxT("welcome"));
	EXPECT_TRUE(m_log.HasLine(wxT("ServerMessage: welcome")));
	EXPECT_EQ(wxT("first\nwelcome\n"), m_app->GetServerInfoText(true));
	EXPECT_EQ(wxString(), m_app->GetServerInfoText(false));
}

TEST_F(NetworkControl, KadAndServerStartsWaitForTheIPFilter)
{
	CIPFilter& filter = *m_app->ipFilter;
	// The lists load on a worker: nothing has been delivered yet.
	ASSERT_FALSE(filter.IsReady());

	CPreferenceStore::ConnectToED2K = true;
	// The server connection of the network start-up, before it exists.
	CServerConnectionManager servers;

	m_app->StartKadNetwork();
	EXPECT_TRUE(filter.IsStartKadWhenReady());
	servers.ConnectToAnyServer(true, false);
	EXPECT_TRUE(filter.IsConnectToAnyServerWhenReady());

	ASSERT_TRUE(Pump([&] { return filter.IsReady(); }));
	EXPECT_FALSE(filter.IsStartKadWhenReady());
	EXPECT_FALSE(filter.IsConnectToAnyServerWhenReady());
	EXPECT_TRUE(m_log.HasLine(wxT("Connecting")));

	// Once loaded, a start is no longer put off.
	m_app->StartKadNetwork();
	EXPECT_FALSE(filter.IsStartKadWhenReady());
	servers.ConnectToAnyServer(true, false);
	EXPECT_FALSE(filter.IsConnectToAnyServerWhenReady());
}

TEST_F(NetworkControl, KadStartRefusedByThePreferences)
{
	CPreferenceStore::UDPEnable = false;
	m_app->StartKadNetwork();
	EXPECT_TRUE(m_log.HasLine(wxT("Kad network cannot be used if UDP port is disabled on preferences, not starting.")));
	EXPECT_FALSE(m_app->ipFilter->IsStartKadWhenReady());

	CPreferenceStore::ConnectToKad = false;
	m_app->StartKadNetwork();
	EXPECT_TRUE(m_log.HasLine(wxT("Kad network disabled on preferences, not connecting.")));
	EXPECT_FALSE(m_app->ipFilter->IsStartKadWhenReady());

	CPreferenceStore::ConnectToED2K = false;
	CServerConnectionManager servers;
	servers.ConnectToAnyServer(true, false);
	EXPECT_TRUE(m_log.HasLine(wxT("eD2k network disabled on preferences, not connecting.")));
	EXPECT_FALSE(m_app->ipFilter->IsConnectToAnyServerWhenReady());
}

TEST_F(NetworkControl, StopRestartAndStateOfANodeWithoutConnections)
{
	ASSERT_TRUE(Pump([&] { return m_app->networkReady; }));
	// Sessions up, but neither a server nor Kademlia: nothing connected.
	EXPECT_FALSE(m_app->IsNetworkConnected());
	EXPECT_TRUE(m_app->IsUnreachable());
	EXPECT_EQ(0u, m_app->GetServerClientId());
	EXPECT_TRUE(m_app->GetTcpDestination().IsValid());
	// Its datagram destination is the one peers see.
	const CI2PAddress udp = m_app->GetUdpDestination();
	ASSERT_TRUE(udp.IsValid());
	EXPECT_TRUE(m_app->GetPublicDestination(true).IsSameDestinationAs(udp));
	uint32_t code = 0;
	ASSERT_TRUE(COwnDestinationCode::Get(code));
	EXPECT_EQ(udp.hashCode(), code);
	// A server disconnect forgets the public one; the second copy stays.
	m_app->ClearPublicDestination();
	EXPECT_FALSE(m_app->GetPublicDestination(true).IsValid());
	EXPECT_TRUE(m_app->GetPublicDestination(false).IsSameDestinationAs(udp));
	EXPECT_TRUE(COwnDestinationCode::Get(code));
	// Setting the null destination clears both, and the code.
	m_app->SetPublicDestination(CI2PAddress::null);
	EXPECT_FALSE(m_app->GetPublicDestination(false).IsValid());
	EXPECT_FALSE(COwnDestinationCode::Get(code));

	// A refresh without a change logs nothing.
	m_log.Clear();
	m_app->RefreshConnectionState(true);
	EXPECT_EQ(0u, m_app->GetConnectionState());
	EXPECT_EQ(0u, m_log.Count());

	// A restart of a ready network brings it up again.
	m_app->RestartNetwork();
	EXPECT_FALSE(m_app->networkReady);
	ASSERT_TRUE(Pump([&] { return m_app->networkReady; }));
	// Under the same, stored key, and public again.
	EXPECT_TRUE(m_app->GetUdpDestination().IsSameDestinationAs(udp));
	EXPECT_TRUE(m_app->GetPublicDestination(true).IsSameDestinationAs(udp));

	// A restart while neither ready nor connecting only stops.
	m_app->StopNetwork();
	EXPECT_EQ(I2PConnectionManager::Idle, m_app->i2pConnectionManager->GetState());
	m_app->RestartNetwork();
	m_loop.PumpFor(200);
	EXPECT_EQ(I2PConnectionManager::Idle, m_app->i2pConnectionManager->GetState());
	EXPECT_FALSE(m_app->networkReady);
	EXPECT_FALSE(m_app->connecting);
}
