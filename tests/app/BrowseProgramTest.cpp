// Browsing a running node: node A is the built program in its own process,
// sharing two folders (with "/Pexil/SeeShare" as each case says); node B is
// the core in this process, both on the SAM bridge emulator. B asks A for
// its shared files as a friend and files what arrives per directory; the
// names, sizes and ed2k hashes (by rhash) match A's folders, its incoming
// folder among them. The comment
// and rating A keeps for a file reach B when B downloads it from A.
#include "app/App.h"
#include "app/IPFilter.h"
#include "base/Logger.h"
#include "files/DownloadQueue.h"
#include "net/ListenSocket.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"
#include "servers/SearchFile.h"
#include "servers/SearchList.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/NodeProcess.h"
#include "support/ProgramHelpers.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/SkipOrFail.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

const std::chrono::seconds Patience(120);
const char* const IncomingName = "finished.avi";
constexpr size_t IncomingSize = 7000;
constexpr int WAIT_MS = 60000;

// The pxfriends.met of A naming one friend by destination (hash unknown).
std::string FriendFile(const CI2PAddress& destination)
{
	std::string out(1, '\x0E');
	out += std::string("\x01\0\0\0", 4);
	out += std::string(16, '\0');
	uint8_t raw[CI2PAddress::RAW_SIZE];
	destination.CopyRawDestination(raw);
	out += std::string(reinterpret_cast<const char*>(raw), sizeof(raw));
	out += std::string(8, '\0');
	out += '\0';
	return out;
}

struct SharedFile {
	std::string folder;
	std::string name;
	size_t size;
};

class BrowseProgram : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (std::system("command -v rhash >/dev/null 2>&1") != 0) {
			TOLVO_SKIP_OR_FAIL("rhash is needed to check the listed hashes");
		}
		m_pairs = tolvo_test::LoadDestinations();
		ASSERT_GE(m_pairs.size(), 2u);
		ASSERT_TRUE(m_bridge.Start());
		m_dirA = m_dir.File("a");
		m_dirB = m_dir.File("b");
		for (const char* folder : {"music", "docs"}) {
			::mkdir(m_dir.File(folder).c_str(), 0700);
		}
		m_files = {{"music", "song.mp3", 30000}, {"music", "tune.ogg", 200000}, {"docs", "paper.pdf", 1000}};
		for (const SharedFile& file : m_files) {
			std::string bytes(file.size, '\0');
			for (size_t i = 0; i < bytes.size(); ++i) {
				bytes[i] = static_cast<char>((i * 31 + file.size) & 0xFF);
			}
			const std::string path = m_dir.File(file.folder) + "/" + file.name;
			WriteFileBytes(path, bytes);
			m_hashes[file.name] = Ed2kHashOf(path);
			ASSERT_EQ(32u, m_hashes[file.name].size());
		}
	}

	void TearDown() override
	{
		m_b.Stop();
		m_loop.Pump(0);
		m_bridge.Stop();
	}

	// A with its settings lines added to the "Pexil" group and after it.
	void ConfigureA(const std::string& pexilLines, const std::string& groups)
	{
		tolvo_test::WriteNodeConfig(m_dirA, m_bridge.Port(), "tcpPrivKey=" + m_pairs[0].priv + "\n");
		WriteFileBytes(m_dirA + "/tolvo.conf", ReadFileBytes(m_dirA + "/tolvo.conf") + "Nick=alice\n" + pexilLines
				+ "VerboseDebug=1\n" + groups + "[Debug]\nCat_ED2k Client=1\nCat_Packet Parsing Errors=1\n");
		WriteFileBytes(m_dirA + "/shareddir.dat", m_dir.File("music") + "\n" + m_dir.File("docs") + "\n");
		// A download completed before: in the incoming folder, which is
		// shared without being named in shareddir.dat.
		::mkdir((m_dirA + "/Incoming").c_str(), 0700);
		WriteFileBytes(m_dirA + "/Incoming/" + IncomingName, std::string(IncomingSize, 'i'));
	}

	bool WaitForKnown(tolvo_test::NodeProcess& a)
	{
		return tolvo_test::WaitFor([&] {
			const std::string known = ReadFileBytes(m_dirA + "/known.met");
			for (const SharedFile& file : m_files) {
				if (known.find(file.name) == std::string::npos) {
					return false;
				}
			}
			return known.find(IncomingName) != std::string::npos;
		}, Patience) && a.WaitForLog("Connection to the underlying I2P network successful");
	}

	bool StartB()
	{
		tolvo_test::WriteNodeConfig(m_dirB, m_bridge.Port(), "tcpPrivKey=" + m_pairs[1].priv + "\n");
		WriteFileBytes(m_dirB + "/tolvo.conf", ReadFileBytes(m_dirB + "/tolvo.conf") + "Nick=bobby\n");
		if (!m_b.Start(m_dirB)) {
			return false;
		}
		// Until its lists are loaded the IP filter refuses every peer.
		return Pump([&] {
			return m_b.App().networkReady && m_b.App().listenSocket->HasAccepter() && m_b.App().ipFilter->IsReady();
		});
	}

	bool Pump(const std::function<bool()>& condition)
	{
		return m_loop.PumpUntil([&] {
			theLogger.ProcessPendingEvents();
			return condition();
		}, WAIT_MS);
	}

	CI2PAddress DestinationA() const { return CI2PAddress(wxString::FromUTF8(m_pairs[0].pub.c_str())); }
	CI2PAddress DestinationB() const { return CI2PAddress(wxString::FromUTF8(m_pairs[1].pub.c_str())); }

	tolvo_test::EventLoopFixture m_loop;
	tolvo_test::LogCapture m_log;
	tolvo_test::SamBridgeEmulator m_bridge;
	tolvo_test::TempDir m_dir;
	std::vector<tolvo_test::DestinationPair> m_pairs;
	std::string m_dirA;
	std::string m_dirB;
	std::vector<SharedFile> m_files;
	std::map<std::string, std::string> m_hashes;
	tolvo_test::HeadlessApp m_b;
};

TEST_F(BrowseProgram, AFriendSeesEveryFolderAndOthersAreDenied)
{
	struct Case {
		const char* what;
		int seeShare;
		bool bIsAsFriend;
		bool allowed;
	};
	const Case cases[] = {
		{"everybody", 0, false, true},
		{"friends only, B is a friend", 1, true, true},
		{"friends only, B is a stranger", 1, false, false},
		{"nobody", 2, true, false},
	};
	// B runs throughout and knows A as a friend; A starts afresh for each
	// case with its settings.
	ASSERT_TRUE(StartB());
	CFriendList& friends = *m_b.App().friendList;
	CFriend* alice = friends.AddFriend(CMD4Digest(), DestinationA(), wxT("alice"));
	tolvo_test::ScopedDebugCategory lines(LOGCAT_ED2K_CLIENT);
	tolvo_test::ScopedDebugCategory parsing(LOGCAT_PACKET_PARSING_ERRORS);
	int round = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		// A fresh folder for each A: its log tells when it is up.
		const std::string previous = m_dirA;
		m_dirA = m_dir.File("a" + std::to_string(++round));
		ConfigureA("SeeShare=" + std::to_string(c.seeShare) + "\n", "");
		// The same user: its hash and key go along (B would ban a changed
		// hash at the same destination).
		if (round > 1) {
			for (const char* name : {"/preferences.dat", "/cryptkey.dat"}) {
				WriteFileBytes(m_dirA + name, ReadFileBytes(previous + name));
			}
		}
		if (c.bIsAsFriend) {
			WriteFileBytes(m_dirA + "/pxfriends.met", FriendFile(DestinationB()));
		} else {
			std::remove((m_dirA + "/pxfriends.met").c_str());
		}
		tolvo_test::NodeProcess a(TOLVO_BINARY, m_dirA, {}, Patience);
		ASSERT_TRUE(WaitForKnown(a)) << a.Log();
		m_log.Clear();

		// The friend's client, held here so that its list can be looked up.
		const CClientRef client = friends.StartChatSession(alice);
		ASSERT_TRUE(client.IsLinked());
		CSearchList& search = *m_b.App().searchList;
		const uint32_t id = search.GetClientListSearchId(*client);
		search.DeleteSearchResults(id);
		friends.RequestSharedFiles(alice);

		if (!c.allowed) {
			EXPECT_TRUE(Pump([&] { return m_log.Contains(wxT("denied access to shared directories/files list")); }))
				<< m_log.GetText();
			EXPECT_TRUE(search.GetSearchResults(id).empty());
			EXPECT_EQ(0, client->GetSharedFilesRequests());
		} else {
			EXPECT_TRUE(Pump([&] { return m_log.Contains(wxT("finished sending sharedfiles-list")); }))
				<< m_log.GetText() << a.Log();
			// One answer per folder plus the incomplete files, all filed
			// under the client's id with the folder they came from.
			EXPECT_TRUE(m_log.Contains(wxT("shares directory music")));
			EXPECT_TRUE(m_log.Contains(wxT("shares directory docs")));
			EXPECT_TRUE(m_log.Contains(wxT("shares directory Incoming")));
			EXPECT_TRUE(m_log.Contains(wxT("shares directory !Incomplete Files")));
			const std::vector<CSearchFile*> results = search.GetSearchResults(id);
			std::vector<SharedFile> expected = m_files;
			expected.push_back({"Incoming", IncomingName, IncomingSize});
			ASSERT_EQ(expected.size(), results.size());
			for (const SharedFile& file : expected) {
				const CSearchFile* found = nullptr;
				for (const CSearchFile* result : results) {
					if (result->GetFileName().GetPrintableName() == wxString::FromUTF8(file.name.c_str())) {
						found = result;
					}
				}
				ASSERT_NE(nullptr, found) << file.name;
				EXPECT_EQ(file.size, found->GetFileSize());
				if (m_hashes.count(file.name) == 0) {
					m_hashes[file.name] = Ed2kHashOf(m_dirA + "/Incoming/" + file.name);
				}
				EXPECT_EQ(wxString::FromUTF8(m_hashes[file.name].c_str()), found->GetFileHash().Encode().Upper());
				EXPECT_EQ(wxString::FromUTF8(file.folder.c_str()), found->GetDirectory());
			}
		}
		EXPECT_EQ(0, a.Stop()) << a.Output();
		// B has seen the stream to the stopped A go before the next A.
		EXPECT_TRUE(Pump([&] { return !alice->HasClient() || !alice->GetLinkedClient()->IsConnected(); }));
	}
}

// Both nodes are program processes here: B is handed a link naming A as
// the source, and its log shows what A said of the file.
TEST_F(BrowseProgram, ACommentAndRatingReachTheDownloader)
{
	const std::string hash = m_hashes["tune.ogg"];
	ConfigureA("", "[" + hash + "]\nComment=" + std::string(60, 'w') + "\nRate=4\n");
	tolvo_test::NodeProcess a(TOLVO_BINARY, m_dirA, {}, Patience);
	ASSERT_TRUE(WaitForKnown(a)) << a.Log();

	tolvo_test::WriteNodeConfig(m_dirB, m_bridge.Port(), "tcpPrivKey=" + m_pairs[1].priv + "\n");
	WriteFileBytes(m_dirB + "/tolvo.conf", ReadFileBytes(m_dirB + "/tolvo.conf")
			+ "Nick=bobby\nVerboseDebug=1\n[Debug]\nCat_ED2k Client=1\n");
	WriteFileBytes(m_dirB + "/ED2KLinks",
		"ed2k://|file|tune.ogg|200000|" + hash + "|/|sources," + m_pairs[0].pub + "|/\n");
	tolvo_test::NodeProcess b(TOLVO_BINARY, m_dirB, {}, Patience);
	EXPECT_TRUE(b.WaitForLog("Description for file 'tune.ogg' received: ")) << b.Log() << a.Log();
	const std::string log = b.Log();
	EXPECT_NE(std::string::npos, log.find("Rating for file 'tune.ogg' received: 4"));
	// Fifty characters of the sixty.
	EXPECT_NE(std::string::npos, log.find("received: " + std::string(50, 'w') + "\n"));
	EXPECT_EQ(std::string::npos, log.find(std::string(51, 'w')));
	EXPECT_EQ(0, b.Stop()) << b.Output();
	EXPECT_EQ(0, a.Stop()) << a.Output();
}

// The oracle: a peer written in Python from the byte layouts alone browses
// A folder by folder; what it read is checked here against A's folders and
// rhash's hashes.
TEST_F(BrowseProgram, AnOutsidePeerListsEveryFolderWithItsFiles)
{
	if (std::system("python3 --version > /dev/null 2>&1") != 0) {
		TOLVO_SKIP_OR_FAIL("python3 is needed for the outside peer");
	}
	ConfigureA("", "");
	tolvo_test::NodeProcess a(TOLVO_BINARY, m_dirA, {}, Patience);
	ASSERT_TRUE(WaitForKnown(a)) << a.Log();
	const std::string script = std::string(TOLVO_TEST_DATA_DIR) + "/../../app/peer_browse_oracle.py";
	int exitCode = -1;
	const std::string output = tolvo_test::RunCommand(
		"python3 '" + script + "' " + std::to_string(m_bridge.Port()) + " " + m_pairs[0].pub + " 2>&1", &exitCode);
	ASSERT_EQ(0, exitCode) << output << a.Log();

	// Both shared folders and the incoming folder, the downloads last.
	std::vector<std::string> folders;
	std::map<std::string, std::string> listed;
	size_t at = 0;
	while (at < output.size()) {
		const size_t end = output.find('\n', at);
		const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
		at = end == std::string::npos ? output.size() : end + 1;
		if (line.compare(0, 4, "dir ") == 0) {
			folders.push_back(line.substr(4));
		} else if (line.compare(0, 5, "file ") == 0) {
			const size_t tab = line.find('\t', 5);
			const size_t name = line.find('\t', tab + 1);
			listed[line.substr(5, tab - 5) + "/" + line.substr(tab + 1, name - tab - 1)] = line.substr(name + 1);
		}
	}
	ASSERT_EQ(4u, folders.size()) << output;
	EXPECT_EQ("!Incomplete Files", folders.back());
	EXPECT_EQ((std::set<std::string>{"docs", "music", "Incoming"}), std::set<std::string>(folders.begin(), folders.end() - 1));
	std::map<std::string, std::string> expected;
	for (const SharedFile& file : m_files) {
		expected[file.folder + "/" + file.name] = std::to_string(file.size) + "\t" + m_hashes[file.name];
	}
	expected[std::string("Incoming/") + IncomingName] = std::to_string(IncomingSize) + "\t"
		+ Ed2kHashOf(m_dirA + "/Incoming/" + IncomingName);
	EXPECT_EQ(expected, listed) << output;
	EXPECT_EQ(0, a.Stop()) << a.Output();
}

} // namespace
