// Browsing a whole headless node from a peer played by the test (a raw SAM
// stream through the bridge emulator, packets built from the byte layouts):
// the shared-directory list, the files of one directory, the whole list,
// who may browse ("/Pexil/SeeShare" and friend rights), the comment a
// source sends with a file, and public-address requests and answers.
#include "app/App.h"
#include "app/IPFilter.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "net/ListenSocket.h"
#include "peers/ClientList.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"
#include "peers/NodeSessionFixture.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/RawSamPeer.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

std::string Str16(const std::string& text)
{
	std::string out;
	PutU16(out, static_cast<uint16_t>(text.size()));
	return out + text;
}

// Reads a 16-bit length string at pos, moving pos past it.
std::string TakeString(const std::string& in, size_t& pos)
{
	const size_t length = static_cast<uint8_t>(in[pos]) | (static_cast<uint8_t>(in[pos + 1]) << 8);
	std::string text = in.substr(pos + 2, length);
	pos += 2 + length;
	return text;
}

class PeerBrowseSession : public NodeSessionFixture {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(LoadPairs(2u));
		ASSERT_NO_FATAL_FAILURE(StartBridge());
		// Two shared folders: "music" with two files, "docs" with one.
		m_music = m_dir.File("music");
		m_docs = m_dir.File("docs");
		::mkdir(m_music.c_str(), 0700);
		::mkdir(m_docs.c_str(), 0700);
		WriteFileBytes(m_music + "/song.mp3", std::string(3000, 's'));
		WriteFileBytes(m_music + "/tune.ogg", std::string(2000, 't'));
		WriteFileBytes(m_docs + "/paper.pdf", std::string(1000, 'p'));
		WriteFileBytes(Config() + "/shareddir.dat", m_music + "\n" + m_docs + "\n");
		// The incoming folder (the default one in the configuration folder)
		// holds a completed download; it is shared without being named.
		m_incoming = Config() + "/Incoming";
		::mkdir(m_incoming.c_str(), 0700);
		WriteFileBytes(m_incoming + "/done.avi", std::string(4000, 'd'));
		ASSERT_NO_FATAL_FAILURE(StartNode({LOGCAT_ED2K_CLIENT, LOGCAT_PACKET_PARSING_ERRORS}));
		ASSERT_TRUE(Pump([&] { return m_app->sharedFiles->GetCount() == 4; })) << m_app->sharedFiles->GetCount();
		TakeNodeStream();
		ASSERT_NO_FATAL_FAILURE(OpenPeerSession());
	}

	// A stream from the peer to the node, with the hello exchange done.
	std::unique_ptr<RawSamConnection> OpenStream(const std::string& hash)
	{
		std::unique_ptr<RawSamConnection> stream = ConnectStream();
		EXPECT_TRUE(Send(*stream, HelloFrame(HelloBody(hash, 5, FamilyTags("bob")))));
		NodeFrame answer;
		EXPECT_TRUE(ReadUntil(*stream, 0x02, 0x30, answer, 12));
		return stream;
	}

	// Sends a request and reads the first answer of the two opcodes given.
	NodeFrame Ask(RawSamConnection& stream, uint8_t opcode, const std::string& payload)
	{
		const std::string frame = Frame(0x02, opcode, payload);
		EXPECT_TRUE(stream.SendBytes(frame.data(), frame.size()));
		NodeFrame answer;
		for (int i = 0; i < 12 && ReadFrame(stream, answer); ++i) {
			if (answer.protocol == 0x02 && answer.opcode >= 0x2F && answer.opcode <= 0x43) {
				return answer;
			}
		}
		theLogger.ProcessPendingEvents();
		ADD_FAILURE() << "no answer to opcode " << int(opcode) << "\n" << m_log.GetText();
		return answer;
	}

	// The file names of a shared-file list (u32 count first).
	static std::vector<std::string> EntryNames(const std::string& list, size_t pos)
	{
		std::vector<std::string> names;
		const uint32_t count = GetU32(list, pos);
		pos += 4;
		for (uint32_t i = 0; i < count && pos < list.size(); ++i) {
			// Hash, the offering node's destination, a one-byte tag count.
			pos += 16 + 387;
			const uint32_t tags = static_cast<uint8_t>(list[pos]);
			pos += 1;
			for (uint32_t t = 0; t < tags; ++t) {
				const uint8_t type = static_cast<uint8_t>(list[pos]) & 0x7F;
				const uint8_t id = static_cast<uint8_t>(list[pos + 1]);
				pos += 2 + 4;
				std::string value;
				if (type >= 0x11 && type <= 0x20) {
					value = list.substr(pos, type - 0x10);
					pos += type - 0x10;
				} else if (type == 0x02) {
					value = TakeString(list, pos);
				} else if (type == 0x03) {
					pos += 4;
				} else if (type == 0x08) {
					pos += 2;
				} else if (type == 0x09) {
					pos += 1;
				} else if (type == 0x29) {
					pos += 8;
				} else {
					ADD_FAILURE() << "tag type " << int(type);
					return names;
				}
				if (id == 0x23) {
					names.push_back(value);
				}
			}
		}
		EXPECT_EQ(count, names.size());
		return names;
	}

	std::string PublicName(const std::string& folder)
	{
		return Narrow(m_app->sharedFiles->GetPublicDirName(CFilePath(Wide(folder))));
	}

	std::string m_music;
	std::string m_docs;
	std::string m_incoming;
};

TEST_F(PeerBrowseSession, DirectoriesAndTheirFilesAreListed)
{
	// A file above the old size limit, in "music": a peer without 64-bit
	// support does not see it.
	CKnownFile* huge = new CKnownFile();
	huge->SetFileName(CFilePath(wxT("huge.iso")));
	huge->SetFileSize(5000000000ULL);
	huge->SetFileHash(CMD4Digest(reinterpret_cast<const uint8_t*>("0123456789abcdef")));
	huge->SetFilePath(CFilePath(Wide(m_music)));
	ASSERT_TRUE(m_app->sharedFiles->InsertFile(huge));

	auto stream = OpenStream(FamilyHash(0x51));
	NodeFrame dirs = Ask(*stream, 0x3F, "");
	ASSERT_EQ(0x41, dirs.opcode);
	// Both shared folders and the incoming folder, then the downloads.
	ASSERT_EQ(4u, GetU32(dirs.payload, 0));
	size_t pos = 4;
	std::set<std::string> names;
	for (int i = 0; i < 3; ++i) {
		names.insert(TakeString(dirs.payload, pos));
	}
	EXPECT_EQ("!Incomplete Files", TakeString(dirs.payload, pos));
	EXPECT_EQ(dirs.payload.size(), pos);
	EXPECT_EQ("Incoming", PublicName(m_incoming));
	EXPECT_EQ((std::set<std::string>{PublicName(m_music), PublicName(m_docs), "Incoming"}), names);

	NodeFrame incoming = Ask(*stream, 0x40, Str16("Incoming"));
	ASSERT_EQ(0x42, incoming.opcode);
	pos = 0;
	EXPECT_EQ("Incoming", TakeString(incoming.payload, pos));
	EXPECT_EQ(std::vector<std::string>{"done.avi"}, EntryNames(incoming.payload, pos));

	NodeFrame music = Ask(*stream, 0x40, Str16(PublicName(m_music)));
	ASSERT_EQ(0x42, music.opcode);
	pos = 0;
	EXPECT_EQ(PublicName(m_music), TakeString(music.payload, pos));
	const std::vector<std::string> files = EntryNames(music.payload, pos);
	EXPECT_EQ((std::set<std::string>{"song.mp3", "tune.ogg"}), std::set<std::string>(files.begin(), files.end()));

	// A folder nobody shares: its name and no files, and a line.
	NodeFrame none = Ask(*stream, 0x40, Str16("nope"));
	ASSERT_EQ(0x42, none.opcode);
	pos = 0;
	EXPECT_EQ("nope", TakeString(none.payload, pos));
	EXPECT_EQ(0u, GetU32(none.payload, pos));
	EXPECT_EQ(none.payload.size(), pos + 4);
	EXPECT_TRUE(m_log.HasLine(wxT("requested sharedfiles-list for not existing directory 'nope' -> Ignored")))
		<< m_log.GetText();

	// No download runs: the incomplete files are none.
	NodeFrame unfinished = Ask(*stream, 0x40, Str16("!Incomplete Files"));
	pos = 0;
	EXPECT_EQ("!Incomplete Files", TakeString(unfinished.payload, pos));
	EXPECT_EQ(0u, GetU32(unfinished.payload, pos));

	// The whole list, without the huge file.
	NodeFrame all = Ask(*stream, 0x2E, "");
	ASSERT_EQ(0x2F, all.opcode);
	const std::vector<std::string> every = EntryNames(all.payload, 0);
	EXPECT_EQ((std::set<std::string>{"song.mp3", "tune.ogg", "paper.pdf", "done.avi"}),
		std::set<std::string>(every.begin(), every.end()));

	m_app->sharedFiles->RemoveFile(huge);
	delete huge;
}

TEST_F(PeerBrowseSession, SeeShareAndFriendRightsDecideWhoMayBrowse)
{
	struct Case {
		const char* what;
		uint8_t seeShare;
		int friendKind; // 0 none, 1 at the peer's destination, 2 the hash only
		bool allowed;
	};
	const Case cases[] = {
		{"everybody", 0, 0, true},
		{"friends only, a stranger", 1, 0, false},
		{"friends only, the friend", 1, 1, true},
		{"friends only, a friend's hash from elsewhere", 1, 2, false},
		{"nobody, even a friend", 2, 1, false},
	};
	uint8_t seed = 0x60;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		const std::string hash = FamilyHash(++seed);
		CFriend* record = nullptr;
		if (c.friendKind == 1) {
			record = m_app->friendList->AddFriend(CMD4Digest(), m_peer, wxT("pal"));
		} else if (c.friendKind == 2) {
			record = m_app->friendList->AddFriend(CMD4Digest(reinterpret_cast<const uint8_t*>(hash.data())),
				CI2PAddress(Wide(m_pairs[0].pub)), wxT("pal"));
		}
		ScopedSetting<uint8_t> seeShare(CPreferenceStore::SeeShare, c.seeShare);
		auto stream = OpenStream(hash);
		// The whole list and the directory list, or the denial.
		EXPECT_EQ(c.allowed ? 0x2F : 0x43, Ask(*stream, 0x2E, "").opcode);
		EXPECT_EQ(c.allowed ? 0x41 : 0x43, Ask(*stream, 0x3F, "").opcode);
		NodeFrame dir = Ask(*stream, 0x40, Str16(PublicName(m_docs)));
		EXPECT_EQ(c.allowed ? 0x42 : 0x43, dir.opcode);
		EXPECT_TRUE(m_log.HasLine(c.allowed ? wxT("requested your sharedfiles-list -> Accepted")
											: wxT("requested your sharedfiles-list -> Denied")));
		m_log.Clear();
		if (record) {
			m_app->friendList->RemoveFriend(record);
		}
	}
}

TEST_F(PeerBrowseSession, OurCommentGoesWithTheFileCutToFiftyCharacters)
{
	std::vector<CKnownFile*> files;
	m_app->sharedFiles->CopyFileList(files);
	ASSERT_FALSE(files.empty());
	CKnownFile* file = files.front();
	// 49 letters, a two-byte character, then ten more: the cut keeps the
	// whole "ë".
	const wxString comment = wxString(wxT('a'), 49) + wxT("ë") + wxString(wxT('b'), 10);
	file->SetCommentAndRating(comment, 4);

	auto stream = OpenStream(FamilyHash(0x71));
	std::string request(reinterpret_cast<const char*>(file->GetFileHash().GetHash()), 16);
	request += std::string(8, '\0') + std::string(2, '\0');
	const std::string frame = Frame(0x02, 0x3B, request);
	ASSERT_TRUE(stream->SendBytes(frame.data(), frame.size()));
	NodeFrame desc;
	ASSERT_TRUE(ReadUntil(*stream, 0x04, 0x48, desc, 12));
	ASSERT_GE(desc.payload.size(), 5u);
	EXPECT_EQ(4, desc.payload[0]);
	const uint32_t length = GetU32(desc.payload, 1);
	EXPECT_EQ(std::string(49, 'a') + "\xC3\xAB", desc.payload.substr(5, length));
	EXPECT_EQ(desc.payload.size(), 5 + length);
}

TEST_F(PeerBrowseSession, PublicAddressIsAnsweredAndBadAnswersClose)
{
	auto stream = OpenStream(FamilyHash(0x72));
	const std::string ask = Frame(0x04, 0x59, "");
	ASSERT_TRUE(stream->SendBytes(ask.data(), ask.size()));
	NodeFrame answer;
	ASSERT_TRUE(ReadUntil(*stream, 0x04, 0x5A, answer, 12));
	ASSERT_EQ(4u, answer.payload.size());
	EXPECT_EQ(m_peer.hashCode(), GetU32(answer.payload, 0));

	// A four-byte answer is taken and ignored; three bytes close the stream.
	const std::string good = Frame(0x04, 0x5A, "abcd") + Frame(0x04, 0x59, "");
	ASSERT_TRUE(stream->SendBytes(good.data(), good.size()));
	ASSERT_TRUE(ReadUntil(*stream, 0x04, 0x5A, answer, 12));
	const std::string bad = Frame(0x04, 0x5A, "abc");
	ASSERT_TRUE(stream->SendBytes(bad.data(), bad.size()));
	std::string byte;
	while (stream->ReadBytes(byte, 1, WAIT_MS)) {
	}
	EXPECT_TRUE(Pump([&] {
		return m_log.HasLine(wxT("Wrong Packet size on Public IP answer"));
	})) << m_log.GetText();
}

} // namespace
