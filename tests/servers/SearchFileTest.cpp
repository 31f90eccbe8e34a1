#include "servers/SearchFixture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tolvo_test;

namespace {

std::unique_ptr<CSearchFile> Result(const wxString& name, uint32_t sources, bool kad, uint64_t rating = 0,
	uint32_t code = 1, uint8_t hash = 1, uint64_t size = 100)
{
	TagList tags = ResultTags(name, size, sources);
	if (rating) {
		tags.emplace_back(0x50, rating, 0);
	}
	CMemFile entry;
	WriteEntry(entry, {HashOf(hash), RawDestination(code), tags});
	entry.ResetPosition();
	return std::unique_ptr<CSearchFile>(new CSearchFile(wxString(), entry, 4, CI2PAddress(), kad));
}

TEST(SearchFileTest, ChildrenOfKademliaAndServerResults)
{
	for (bool kad : {false, true}) {
		SCOPED_TRACE(kad);
		std::unique_ptr<CSearchFile> parent = Result(wxT("a.avi"), 10, kad, 15, 1);
		std::unique_ptr<CSearchFile> b = Result(wxT("b.avi"), 20, kad, 6, 2);
		b->SetKadPublishInfo(0x02030010);
		CSearchFile::AddDuplicate(parent.get(), std::move(b));
		CSearchFile::AddDuplicate(parent.get(), Result(wxT("c.avi"), 20, kad, 0, 3));
		ASSERT_EQ(parent->GetChildren().size(), 3u);
		// The first child with the most sources names the parent.
		EXPECT_EQ(parent->GetFileName().GetPrintableName(), wxT("b.avi"));
		EXPECT_EQ(parent->GetSourceCount(), kad ? 20u : 50u);
		// Ratings 5 and 2 of the rated children: 3; publish info of the one
		// child that has it.
		EXPECT_EQ(parent->GetReportedRating(), 3);
		EXPECT_EQ(parent->GetKadPublishInfo(), 0x02030010u);
		EXPECT_EQ(parent->GetClients().size(), 3u);

		// A copy has children of its own, whose parent it is.
		const CSearchFile copy(*parent);
		ASSERT_EQ(copy.GetChildren().size(), 3u);
		EXPECT_EQ(copy.GetChildren()[2]->GetParent(), &copy);
		EXPECT_NE(copy.GetECID(), parent->GetECID());
		EXPECT_NE(copy.GetChildren()[0].get(), parent->GetChildren()[0].get());
	}
}

TEST(SearchFileTest, DuplicatesThatCannotBeFiled)
{
	std::unique_ptr<CSearchFile> result = Result(wxT("a.avi"), 10, false);
	CSearchFile::AddDuplicate(result.get(), Result(wxT("a.avi"), 5, false, 0, 2, 9));     // other hash
	CSearchFile::AddDuplicate(result.get(), Result(wxT("a.avi"), 5, false, 0, 2, 1, 7));  // other size
	CSearchFile::AddDuplicate(result.get(), nullptr);
	EXPECT_EQ(result->GetSourceCount(), 10u);
	EXPECT_FALSE(result->HasChildren());

	// A child is no top-level result: nothing is filed under it.
	CSearchFile::AddDuplicate(result.get(), Result(wxT("b.avi"), 5, false, 0, 2));
	CSearchFile* child = result->GetChildren()[1].get();
	CSearchFile::AddDuplicate(child, Result(wxT("c.avi"), 5, false, 0, 3));
	EXPECT_FALSE(child->HasChildren());
	EXPECT_EQ(result->GetChildren().size(), 2u);

	// The same name again merges into its child; the parent is recomputed.
	CSearchFile::AddDuplicate(result.get(), Result(wxT("b.avi"), 30, false, 0, 4));
	EXPECT_EQ(result->GetChildren().size(), 2u);
	EXPECT_EQ(child->GetSourceCount(), 35u);
	EXPECT_EQ(result->GetSourceCount(), 45u);
	EXPECT_EQ(result->GetFileName().GetPrintableName(), wxT("b.avi"));
	EXPECT_EQ(result->GetClients().size(), 3u);
}

TEST(SearchFileTest, ASourceIsKnownAgainOnlyByItsWholeDestination)
{
	// Results of one file from two peers whose destinations share the code.
	auto result = [](uint8_t mark) {
		std::vector<uint8_t> raw = RawDestination(0x0A0B0C0D);
		raw[300] = mark;
		CMemFile entry;
		WriteEntry(entry, {HashOf(1), raw, ResultTags(wxT("a.avi"), 100, 1)});
		entry.ResetPosition();
		return std::unique_ptr<CSearchFile>(new CSearchFile(wxString(), entry, 4, CI2PAddress(), false));
	};
	std::unique_ptr<CSearchFile> parent = result(1);
	CSearchFile::AddDuplicate(parent.get(), result(1));
	CSearchFile::AddDuplicate(parent.get(), result(2));
	ASSERT_EQ(parent->GetClients().size(), 2u);
	EXPECT_TRUE(parent->GetClients()[0].destination == parent->GetClients()[1].destination);
	EXPECT_FALSE(parent->GetClients()[0].destination.IsSameDestinationAs(parent->GetClients()[1].destination));
}

} // namespace
