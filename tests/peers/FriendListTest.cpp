// The friend list: pxfriends.met byte for byte and against damaged files,
// finding friends by hash and destination, friend rights of linked
// clients, the friend slot, and removal.
#include "PeerFixture.h"

#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "peers/FriendList.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using tolvo_test::MakeDestination;
using tolvo_test::ReadFileBytes;
using tolvo_test::WriteFileBytes;

CMD4Digest HashOf(uint8_t seed)
{
	uint8_t bytes[16];
	for (int i = 0; i < 16; ++i) {
		bytes[i] = static_cast<uint8_t>(seed + i);
	}
	return CMD4Digest(bytes);
}

// A destination with the same 32-bit code as MakeDestination(code) but
// other bytes after it.
CI2PAddress LookAlike(uint32_t code)
{
	const CI2PAddress real = MakeDestination(code);
	uint8_t raw[CI2PAddress::RAW_SIZE];
	real.CopyRawDestination(raw);
	raw[40] ^= 0xFF;
	CI2PAddress other;
	other.SetRawDestination(raw);
	return other;
}

uint32_t U32At(const std::string& bytes, size_t at)
{
	uint32_t value = 0;
	for (int i = 3; i >= 0; --i) {
		value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
	}
	return value;
}

class FriendListTest : public tolvo_test::PeerAppFixture {
protected:
	void SetUp() override
	{
		PeerAppFixture::SetUp();
		m_app->friendList = new CFriendList(wxString::FromUTF8(m_dir.Path()));
	}

	CFriendList& Friends() { return *m_app->friendList; }
	std::string MetPath() const { return m_dir.File("pxfriends.met"); }

	// A client at that destination, listed and held by the reference.
	CClientRef ClientAt(const CI2PAddress& destination, const CMD4Digest& hash)
	{
		CClientRef client(new CPeerClient(destination, CI2PAddress(), nullptr, 1));
		client->AssignUserHash(hash);
		List().AddClient(client.Get());
		return client;
	}

	tolvo_test::TempDir m_dir;
};

TEST_F(FriendListTest, FileRoundTripsByteForByte)
{
	CFriend* named = Friends().AddFriend(HashOf(1), MakeDestination(0x11223344), wxT("Zoë"));
	Friends().AddFriend(CMD4Digest(), MakeDestination(0x55667788), wxString());
	named->SetLastChatted(1700000000);
	ASSERT_TRUE(Friends().SaveList());

	const std::string bytes = ReadFileBytes(MetPath());
	ASSERT_GE(bytes.size(), 5u);
	EXPECT_EQ(14, bytes[0]);
	EXPECT_EQ(2u, U32At(bytes, 1));
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(HashOf(1).GetHash()), 16), bytes.substr(5, 16));
	uint8_t raw[CI2PAddress::RAW_SIZE];
	MakeDestination(0x11223344).CopyRawDestination(raw);
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), sizeof(raw)), bytes.substr(21, 387));
	EXPECT_EQ(1700000000u, U32At(bytes, 412));
	// The name tag twice: type STR4 (0x14 | 0x80), id 1, a serial of its
	// own, the 4 UTF-8 bytes of "Zoë"; then the unnamed record.
	EXPECT_EQ(2, bytes[416]);
	const std::string tag1 = bytes.substr(417, 10);
	const std::string tag2 = bytes.substr(427, 10);
	for (const std::string& tag : {tag1, tag2}) {
		EXPECT_EQ('\x94', tag[0]);
		EXPECT_EQ('\x01', tag[1]);
		EXPECT_EQ("Zo\xC3\xAB", tag.substr(6));
	}
	EXPECT_EQ(437u + 16 + 387 + 8 + 1 + 2 * 7, bytes.size());
	// A record made with an empty name shows "?" and stores it.
	EXPECT_EQ(wxT("?"), Friends().GetFriends()[1]->GetName());

	CFriendList loaded(wxString::FromUTF8(m_dir.Path()));
	loaded.LoadFriendFile();
	ASSERT_EQ(2u, loaded.GetFriends().size());
	EXPECT_EQ(HashOf(1), loaded.GetFriends()[0]->GetUserHash());
	EXPECT_TRUE(loaded.GetFriends()[0]->GetDestination().IsSameDestinationAs(MakeDestination(0x11223344)));
	EXPECT_EQ(wxT("Zoë"), loaded.GetFriends()[0]->GetName());
	EXPECT_EQ(1700000000u, loaded.GetFriends()[0]->GetLastChatted());
	EXPECT_FALSE(loaded.GetFriends()[1]->HasHash());

	// Changed and saved again, it reads back changed.
	loaded.RemoveFriend(loaded.GetFriends()[0]);
	CFriendList again(wxString::FromUTF8(m_dir.Path()));
	again.LoadFriendFile();
	ASSERT_EQ(1u, again.GetFriends().size());
	EXPECT_TRUE(again.GetFriends()[0]->GetDestination().IsSameDestinationAs(MakeDestination(0x55667788)));
	EXPECT_EQ(wxT("?"), again.GetFriends()[0]->GetName());
}

TEST_F(FriendListTest, DamagedFilesKeepWhatCameBefore)
{
	CMemFile good;
	{
		CFriendList source(wxString::FromUTF8(m_dir.File("elsewhere")));
		source.AddFriend(HashOf(1), MakeDestination(0x01010101), wxT("first"));
		source.AddFriend(HashOf(2), MakeDestination(0x02020202), wxT("second"));
		source.SaveToStream(good);
	}
	const std::string image(reinterpret_cast<const char*>(good.GetRawBuffer()), good.GetLength());
	// The empty-name record: hash, destination, two times, an empty list.
	std::string emptyName = image.substr(0, 5 + 16 + 387 + 8);
	emptyName[1] = 1;
	emptyName += '\0';

	struct Case {
		const char* what;
		std::string bytes;
		size_t loaded;
		const wxChar* logged;
	};
	std::string v13 = image;
	v13[0] = 13;
	std::string v15 = image;
	v15[0] = 15;
	const Case cases[] = {
		{"version 13", v13, 0, nullptr},
		{"version 15", v15, 0, nullptr},
		{"second record cut short", image.substr(0, image.size() - 5), 1, wxT("IO error while reading 'pxfriends.met': ")},
		{"count beyond the records", image.substr(0, 1) + std::string("\xFF\xFF\xFF\x7F", 4) + image.substr(5), 2,
			wxT("IO error while reading 'pxfriends.met': ")},
		{"empty name", emptyName, 1, nullptr},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		WriteFileBytes(MetPath(), c.bytes);
		tolvo_test::LogCapture log;
		CFriendList list(wxString::FromUTF8(m_dir.Path()));
		list.LoadFriendFile();
		EXPECT_EQ(c.loaded, list.GetFriends().size());
		if (c.logged) {
			EXPECT_TRUE(log.Contains(c.logged)) << log.GetText();
		}
		if (std::string(c.what) == "empty name") {
			ASSERT_EQ(1u, list.GetFriends().size());
			EXPECT_TRUE(list.GetFriends()[0]->GetName().IsEmpty());
		}
	}

	// A file of another version is replaced by the next save.
	WriteFileBytes(MetPath(), v15);
	{
		CFriendList list(wxString::FromUTF8(m_dir.Path()));
		list.LoadFriendFile();
		list.AddFriend(HashOf(3), MakeDestination(0x03030303), wxT("third"));
	}
	const std::string saved = ReadFileBytes(MetPath());
	ASSERT_GE(saved.size(), 5u);
	EXPECT_EQ(14, saved[0]);
	EXPECT_EQ(1u, U32At(saved, 1));
}

TEST_F(FriendListTest, FindsByHashOrWholeDestinationAndLearnsTheHash)
{
	CFriend* byHash = Friends().AddFriend(HashOf(1), MakeDestination(0x10101010), wxT("hashed"));
	CFriend* byDest = Friends().AddFriend(CMD4Digest(), MakeDestination(0x20202020), wxT("dest only"));

	EXPECT_EQ(byHash, Friends().FindFriend(HashOf(1), MakeDestination(0x99999999)));
	EXPECT_EQ(byHash, Friends().FindFriend(CMD4Digest(), MakeDestination(0x10101010)));
	// The 32-bit code is no proof: a look-alike destination matches nobody.
	EXPECT_EQ(nullptr, Friends().FindFriend(CMD4Digest(), LookAlike(0x20202020)));
	EXPECT_EQ(nullptr, Friends().FindFriend(HashOf(9), LookAlike(0x20202020)));
	EXPECT_FALSE(byDest->HasHash());

	// Met at its destination with a hash, the friend keeps the hash, and
	// the file has it at once.
	EXPECT_EQ(byDest, Friends().FindFriend(HashOf(2), MakeDestination(0x20202020)));
	EXPECT_EQ(HashOf(2), byDest->GetUserHash());
	CFriendList loaded(wxString::FromUTF8(m_dir.Path()));
	loaded.LoadFriendFile();
	ASSERT_EQ(2u, loaded.GetFriends().size());
	EXPECT_EQ(HashOf(2), loaded.GetFriends()[1]->GetUserHash());
}

TEST_F(FriendListTest, OnlyTheFriendsOwnDestinationEarnsFriendRights)
{
	CFriend* record = Friends().AddFriend(HashOf(1), MakeDestination(0x30303030), wxT("alice"));

	// A client made for the friend's destination links itself and is the
	// friend.
	CClientRef real = ClientAt(MakeDestination(0x30303030), HashOf(1));
	EXPECT_EQ(record, real->GetFriend());
	EXPECT_TRUE(real->IsFriend());

	// Somebody else claims the friend's user hash from a look-alike
	// destination. While the friend is linked, the claim takes nothing
	// from it.
	CClientRef impostor = ClientAt(LookAlike(0x30303030), HashOf(1));
	impostor->SetUserName(wxT("mallory"));
	ASSERT_EQ(record, Friends().FindFriend(HashOf(1), impostor->GetPeerDestination()));
	Friends().AssignFriendSlot(record, true);
	ASSERT_TRUE(real->IsFriendSlot());
	record->LinkClient(impostor);
	EXPECT_EQ(nullptr, impostor->GetFriend());
	EXPECT_EQ(record, real->GetFriend());
	EXPECT_TRUE(real->IsFriendSlot());

	// With the friend gone the claimant is linked (as the hello does), but
	// gets no rights and cannot move the record to itself.
	real->Destroy();
	record->LinkClient(impostor);
	EXPECT_EQ(record, impostor->GetFriend());
	EXPECT_FALSE(impostor->IsFriend());
	EXPECT_FALSE(impostor->IsFriendSlot());
	EXPECT_TRUE(record->GetDestination().IsSameDestinationAs(MakeDestination(0x30303030)));
	EXPECT_EQ(wxT("alice"), record->GetName());
}

TEST_F(FriendListTest, FriendSlotGoesToOneClientAndMovesWithTheLink)
{
	CFriend* a = Friends().AddFriend(HashOf(1), MakeDestination(0x40404040), wxT("a"));
	CFriend* b = Friends().AddFriend(HashOf(2), MakeDestination(0x50505050), wxT("b"));
	CClientRef ca = ClientAt(MakeDestination(0x40404040), HashOf(1));
	CClientRef cb = ClientAt(MakeDestination(0x50505050), HashOf(2));

	Friends().AssignFriendSlot(a, true);
	EXPECT_TRUE(ca->IsFriendSlot());
	Friends().AssignFriendSlot(b, true);
	EXPECT_FALSE(ca->IsFriendSlot());
	EXPECT_TRUE(cb->IsFriendSlot());

	// A new client of b (the same destination) takes the slot over.
	CClientRef cb2(new CPeerClient(MakeDestination(0x50505050), CI2PAddress(), nullptr, 0));
	b->LinkClient(cb2);
	EXPECT_TRUE(cb2->IsFriendSlot());
	EXPECT_FALSE(cb->IsFriendSlot());
	EXPECT_EQ(nullptr, cb->GetFriend());

	// A destroyed client lets go of its friend.
	cb2->Destroy();
	EXPECT_FALSE(b->HasClient());
	EXPECT_EQ(nullptr, cb2->GetFriend());
}

TEST_F(FriendListTest, RemovedFriendIsGoneAndItsClientForgetsIt)
{
	CFriend* record = Friends().AddFriend(HashOf(1), MakeDestination(0x60606060), wxT("gone"));
	CClientRef client = ClientAt(MakeDestination(0x60606060), HashOf(1));
	Friends().AssignFriendSlot(record, true);
	ASSERT_TRUE(client->IsFriendSlot());

	Friends().RemoveFriend(record);
	EXPECT_TRUE(Friends().GetFriends().empty());
	EXPECT_EQ(nullptr, client->GetFriend());
	EXPECT_FALSE(client->IsFriend());
	EXPECT_FALSE(client->IsFriendSlot());
	// Null and unknown records are ignored.
	Friends().RemoveFriend(nullptr);
	Friends().AssignFriendSlot(nullptr, true);
	EXPECT_FALSE(Friends().StartChatSession(nullptr).IsLinked());

	CFriendList loaded(wxString::FromUTF8(m_dir.Path()));
	loaded.LoadFriendFile();
	EXPECT_TRUE(loaded.GetFriends().empty());
}

TEST_F(FriendListTest, ChatSessionMakesAListedClientForTheFriend)
{
	CFriend* record = Friends().AddFriend(HashOf(1), MakeDestination(0x70707070), wxT("chatty"));
	const CClientRef client = Friends().StartChatSession(record);
	ASSERT_TRUE(client.IsLinked());
	EXPECT_EQ(record, client->GetFriend());
	EXPECT_EQ(wxT("chatty"), client->GetUserName());
	EXPECT_EQ(1, client->GetListState());
	EXPECT_TRUE(client->IsFriend());
	EXPECT_EQ(client, Friends().StartChatSession(record));
}

} // namespace
