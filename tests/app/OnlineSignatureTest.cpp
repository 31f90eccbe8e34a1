// The online signature files: their normal and zero forms, server names that
// try to add fields or lines, and the folder and file failures that switch
// the feature off.
#include "app/OnlineSignature.h"

#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

using tolvo_test::LogCapture;
using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;

namespace {

// Copies the bytes into a std::string before the temporary buffer from utf8_str() goes away, so
// results can be compared byte for byte with plain literals.
std::string Utf8(const wxString& text)
{
	return std::string(text.utf8_str());
}

COnlineSigState ConnectedState()
{
	COnlineSigState state;
	state.server = COnlineSigState::Connected;
	state.serverName = wxT("Big Server");
	state.serverDestination = wxT("AbCd~-xyz");
	state.highId = true;
	state.kadConnected = true;
	// Rates appear divided by 1024 with one decimal: 1536 becomes "1.5" and the 512 below becomes
	// "0.5".
	state.downloadRate = 1536;
	state.uploadRate = 512;
	state.waitingUploads = 3;
	state.sharedFiles = 12;
	state.nick = wxT("me");
	// Larger than 32 bits can hold (4294967295), so a total cut to 32 bits would show up in the
	// expected text.
	state.totalDownloaded = 10000000000ULL;
	state.totalUploaded = 5;
	state.sessionDownloaded = 100;
	state.sessionUploaded = 200;
	state.uptimeSeconds = 3600;
	return state;
}

// Must stay in step with ConnectedState(), field by field. The version, 2.3.2, is not part of the
// state, so this literal and those in the tests below depend on the built program.
const char* const ConnectedTolvoSig =
	"1\r\nBig Server\r\nAbCd~-xyz\r\nAbCd~-xyz\r\nH\r\n2\r\n1.5\r\n0.5\r\n3\r\n12\r\n"
	"me\r\n10000000000\r\n5\r\n2.3.2\r\n100\r\n200\r\n3600\r\n";

TEST(OnlineSignatureText, ServerStatesInBothFiles)
{
	COnlineSigState state = ConnectedState();
	EXPECT_EQ("1|Big Server|AbCd~-xyz|AbCd~-xyz\n1.5|0.5|3\r\n", Utf8(COnlineSignature::BuildOnlineSigText(state, false)));
	EXPECT_EQ(ConnectedTolvoSig, Utf8(COnlineSignature::BuildTolvoSigText(state, false)));

	struct Case {
		COnlineSigState::ServerState server;
		bool highId;
		bool kad;
		const char* onlineSig;
		const char* tolvoSigStart;
	};
	// The Connecting row sets highId but expects 0 in the ID field, as an ID counts only while
	// connected. The NotConnected row still expects 2 for Kademlia, which does not depend on the
	// server. Connecting is 2 in the Tolvo file but plain 0 in the other.
	const Case cases[] = {
		{ COnlineSigState::Connected, false, false, "1|Big Server|AbCd~-xyz|AbCd~-xyz\n",
			"1\r\nBig Server\r\nAbCd~-xyz\r\nAbCd~-xyz\r\nL\r\n0\r\n" },
		{ COnlineSigState::Connecting, true, false, "0\n", "2\n0\n0\n0\n0\r\n0\r\n" },
		{ COnlineSigState::NotConnected, false, true, "0\n", "0\n0\n0\n0\n0\r\n2\r\n" },
	};
	// The state keeps its server name and destination throughout, so the zeros in the last two
	// rows show that leftover values are not written.
	for (const Case& c : cases) {
		state.server = c.server;
		state.highId = c.highId;
		state.kadConnected = c.kad;
		EXPECT_EQ(std::string(c.onlineSig) + "1.5|0.5|3\r\n", Utf8(COnlineSignature::BuildOnlineSigText(state, false)));
		// Position 0 means the text starts with the expected fields; a match further on fails too.
		EXPECT_EQ(0u, Utf8(COnlineSignature::BuildTolvoSigText(state, false)).find(c.tolvoSigStart)) << c.tolvoSigStart;
	}
}

// The state passed in is still connected; the second argument alone selects the zero form. Session
// counts and uptime become 0 as well.
TEST(OnlineSignatureText, ZeroFormKeepsNickTotalsAndVersion)
{
	const COnlineSigState state = ConnectedState();
	EXPECT_EQ("0\n0.0|0.0|0\r\n", Utf8(COnlineSignature::BuildOnlineSigText(state, true)));
	EXPECT_EQ("0\n0\n0\n0\n0\n0\n0.0\n0.0\n0\n0\r\nme\r\n10000000000\r\n5\r\n2.3.2\r\n0\r\n0\r\n0\r\n",
		Utf8(COnlineSignature::BuildTolvoSigText(state, true)));
}

// The bar separates fields in one file and line breaks do so in the other, so server texts lose
// both: "Evil|1|fake\r\n0\nname" becomes "Evil1fake0name". The nick goes only into the line-based
// file, so it loses its line breaks but keeps its bar.
TEST(OnlineSignatureText, ServerNamesCannotAddFieldsOrLines)
{
	COnlineSigState state = ConnectedState();
	state.serverName = wxT("Evil|1|fake\r\n0\nname");
	state.serverDestination = wxT("dest|x\n");
	state.nick = wxT("my\r\nnick|bar");
	EXPECT_EQ("1|Evil1fake0name|destx|destx\n1.5|0.5|3\r\n", Utf8(COnlineSignature::BuildOnlineSigText(state, false)));
	EXPECT_EQ("1\r\nEvil1fake0name\r\ndestx\r\ndestx\r\nH\r\n2\r\n1.5\r\n0.5\r\n3\r\n12\r\n"
			  "mynick|bar\r\n10000000000\r\n5\r\n2.3.2\r\n100\r\n200\r\n3600\r\n",
		Utf8(COnlineSignature::BuildTolvoSigText(state, false)));
}

TEST(OnlineSignatureFiles, FolderDecidesWhetherFilesAreWritten)
{
	TempDir dir;
	COnlineSignature signature;

	EXPECT_TRUE(signature.SetFolder(false, CFilePath(wxString::FromUTF8(dir.Path().c_str()))));
	EXPECT_FALSE(signature.IsActive());
	// Update returns true when there is nothing to do; false is kept for a failed write.
	EXPECT_TRUE(signature.Update(true, false, ConnectedState()));
	EXPECT_FALSE(PathExists(dir.File("onlinesig.dat")));

	EXPECT_FALSE(signature.SetFolder(true, CFilePath(wxString::FromUTF8(dir.File("missing").c_str()))));
	EXPECT_FALSE(signature.IsActive());

	// The same object can be switched on after a refused folder.
	ASSERT_TRUE(signature.SetFolder(true, CFilePath(wxString::FromUTF8(dir.Path().c_str()))));
	EXPECT_EQ(dir.File("onlinesig.dat"), Utf8(signature.GetOnlineSigPath().GetFileSystemName()));
	EXPECT_EQ(dir.File("tolvosig.dat"), Utf8(signature.GetTolvoSigPath().GetFileSystemName()));

	// Switched off in the preferences: nothing is written.
	EXPECT_TRUE(signature.Update(false, false, ConnectedState()));
	EXPECT_FALSE(PathExists(dir.File("onlinesig.dat")));

	ASSERT_TRUE(signature.Update(true, false, ConnectedState()));
	EXPECT_EQ("1|Big Server|AbCd~-xyz|AbCd~-xyz\n1.5|0.5|3\r\n", ReadFileBytes(dir.File("onlinesig.dat")));
	EXPECT_EQ(ConnectedTolvoSig, ReadFileBytes(dir.File("tolvosig.dat")));

	// The zero form replaces both files.
	ASSERT_TRUE(signature.Update(true, true, ConnectedState()));
	// The new text is shorter than the old, so full equality also proves that no tail of the
	// earlier content remains.
	EXPECT_EQ("0\n0.0|0.0|0\r\n", ReadFileBytes(dir.File("onlinesig.dat")));
	EXPECT_EQ(0u, ReadFileBytes(dir.File("tolvosig.dat")).find("0\n0\n0\n0\n0\n0\n0.0\n0.0\n0\n0\r\nme\r\n"));
}

TEST(OnlineSignatureFiles, FileThatCannotBeCreatedSwitchesTheFeatureOff)
{
	struct Case {
		const char* blocked;
		const char* logged;
	};
	// The files are tried in this order, which the check on the second message below relies on.
	const Case cases[] = {
		{ "onlinesig.dat", "Failed to create OnlineSig File" },
		{ "tolvosig.dat", "Failed to create Tolvo OnlineSig File" },
	};
	for (const Case& c : cases) {
		// A new folder for each case keeps files written in one from affecting the next.
		TempDir dir;
		// A folder in the file's place can be neither removed nor
		// replaced by a file.
		ASSERT_EQ(0, ::mkdir(dir.File(c.blocked).c_str(), 0700));
		COnlineSignature signature;
		ASSERT_TRUE(signature.SetFolder(true, CFilePath(wxString::FromUTF8(dir.Path().c_str()))));

		LogCapture log;
		EXPECT_FALSE(signature.Update(true, false, ConnectedState()));
		EXPECT_TRUE(log.Contains(wxString::FromUTF8(c.logged))) << c.blocked;
		// A failure on the first file ends the update before the second is tried.
		if (std::string(c.blocked) == "onlinesig.dat") {
			EXPECT_FALSE(log.Contains(wxT("Failed to create Tolvo OnlineSig File")));
		}
		EXPECT_FALSE(signature.IsActive());

		// Off for the rest of the session, even once the way is clear.
		::rmdir(dir.File(c.blocked).c_str());
		EXPECT_TRUE(signature.Update(true, false, ConnectedState()));
		// Also fails if the rmdir above did not work, since its result is not checked.
		EXPECT_FALSE(PathExists(dir.File(c.blocked)));
	}
}

} // namespace
