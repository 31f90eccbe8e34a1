#include "ec/ECUpdateMarks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

CMD4Digest Hash(uint8_t last)
{
	uint8_t bytes[16] = {};
	bytes[15] = last;
	return CMD4Digest(bytes);
}

alignas(8) char s_files[4][8];

const CPartFile* File(int index)
{
	return reinterpret_cast<const CPartFile*>(s_files[index]);
}

// Takes every pending entry, as flags "NCR" (new, changed, removed) per hash.
std::string Drain(CECDownloadUpdateSource& source)
{
	std::string out;
	CMD4Digest hash;
	CECDownloadUpdateSource::Entry entry;
	while (source.TakeNext(hash, entry)) {
		out += std::to_string(hash.GetHash()[15]) + ":" + (entry.isNew ? "N" : "-") + (entry.isChanged ? "C" : "-") +
		       (entry.isRemoved ? "R" : "-") + " ";
	}
	return out;
}

TEST(ECUpdateMarksTest, EntriesAreTakenInHashOrderAndRemovedOnesErased)
{
	CECDownloadUpdateSource source;
	source.MarkAdded(Hash(3), File(3));
	source.MarkAdded(Hash(1), File(1));
	source.MarkRemoved(Hash(2));
	EXPECT_EQ(Drain(source), "1:NC- 2:--R 3:NC- ");

	// Taken entries stay, without marks, until removed.
	EXPECT_EQ(source.GetCount(), 2u);
	EXPECT_EQ(Drain(source), "");
	ASSERT_NE(source.Find(Hash(3)), nullptr);
	EXPECT_EQ(source.Find(Hash(3))->file, File(3));
	EXPECT_EQ(source.Find(Hash(2)), nullptr);
}

TEST(ECUpdateMarksTest, MarkSemantics)
{
	CECDownloadUpdateSource source;

	// Added then removed before anything was sent: announced as removed.
	source.MarkAdded(Hash(1), File(1));
	source.MarkRemoved(Hash(1));
	EXPECT_EQ(Drain(source), "1:NCR ");
	EXPECT_EQ(source.GetCount(), 0u);

	// Adding again replaces the whole entry, clearing a removed mark.
	source.MarkRemoved(Hash(2));
	source.MarkAdded(Hash(2), File(2));
	EXPECT_EQ(Drain(source), "2:NC- ");

	// A change needs an entry.
	EXPECT_TRUE(source.MarkChanged(Hash(2)));
	EXPECT_FALSE(source.MarkChanged(Hash(3)));
	EXPECT_EQ(Drain(source), "2:-C- ");
}

TEST(ECUpdateMarksTest, EveryConnectionHearsOfDownloadsChangesOnlyThosePushing)
{
	const size_t before = theECUpdateMarks.GetSources().size();
	CECDownloadUpdateSource first;
	auto second = std::make_unique<CECDownloadUpdateSource>();
	second->SetPushesUpdates(true);
	ASSERT_EQ(theECUpdateMarks.GetSources().size(), before + 2);
	EXPECT_EQ(theECUpdateMarks.GetSources()[before], &first);

	theECUpdateMarks.DownloadAdded(Hash(1), File(1));
	EXPECT_EQ(Drain(first), "1:NC- ");
	EXPECT_EQ(Drain(*second), "1:NC- ");

	theECUpdateMarks.DownloadChanged(Hash(1));
	theECUpdateMarks.DownloadChanged(Hash(2));
	EXPECT_EQ(Drain(first), "");
	EXPECT_EQ(Drain(*second), "1:-C- ");

	theECUpdateMarks.DownloadRemoved(Hash(2));
	EXPECT_EQ(Drain(first), "2:--R ");

	// A closed connection leaves the set.
	second.reset();
	EXPECT_EQ(theECUpdateMarks.GetSources().size(), before + 1);
	theECUpdateMarks.DownloadRemoved(Hash(1));
	EXPECT_EQ(Drain(first), "1:--R ");
}

} // namespace
