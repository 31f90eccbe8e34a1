/*
 * Feeds hand-written bytes to CreateSearchExpressionTree and checks the trees, the refusals and
 * how entries match. Read wraps the bytes, while Chain and NameThenSize build longer expressions.
 * Failure has two forms: a null tree for contents that are not accepted, and CEOFException when
 * the bytes run out. The matching test runs each tree as read, then again after ClearOrder, and
 * expects equal answers.
 */
#include "kademlia/SearchExpression.h"

#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "kademlia/Entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Kademlia;

namespace {

std::unique_ptr<SearchTermNode> Read(const std::vector<uint8_t>& bytes)
{
	// An empty vector may have a null data pointer, so a static byte stands in with length 0.
	static const uint8_t none = 0;
	CMemFile data(bytes.empty() ? &none : bytes.data(), static_cast<uint32_t>(bytes.size()));
	return CreateSearchExpressionTree(data);
}

// n boolean AND nodes above one string term, each right child a term.
std::vector<uint8_t> Chain(int booleans)
{
	std::vector<uint8_t> bytes;
	for (int i = 0; i < booleans; ++i) {
		// The left operand follows its operator directly, so each AND takes the term "a" on its
		// left and the rest of the chain on its right.
		bytes.insert(bytes.end(), {0x00, 0x00, 0x01, 0x01, 0x00, 'a'});
	}
	bytes.insert(bytes.end(), {0x01, 0x01, 0x00, 'b'});
	return bytes;
}

void ClearOrder(SearchTermNode& node)
{
	node.rightFirst = false;
	if (node.left) {
		ClearOrder(*node.left);
	}
	if (node.right) {
		ClearOrder(*node.right);
	}
}

// A name term on the left of each operator, a size term on the right.
std::vector<uint8_t> NameThenSize(uint8_t op, const char* word, uint8_t size, uint8_t comparison)
{
	// The word length takes two bytes, low byte first, so words have to stay under 256 characters.
	std::vector<uint8_t> bytes = {0x00, op, 0x01, uint8_t(strlen(word)), 0x00};
	bytes.insert(bytes.end(), word, word + strlen(word));
	bytes.insert(bytes.end(), {0x03, size, 0x00, 0x00, 0x00, comparison, 0x24});
	return bytes;
}

TEST(SearchExpressionTest, CheaperSideFirstGivesTheSameAnswers)
{
	std::vector<std::unique_ptr<CEntry>> entries;
	for (const wchar_t* name : {L"Holiday film.avi", L"other song.mp3", L"holiday.avi", L""}) {
		for (uint64_t size : {10u, 20u, 30u}) {
			std::unique_ptr<CEntry> entry(new CEntry);
			if (*name) {
				entry->SetFileName(name);
			}
			entry->size = size;
			entries.push_back(std::move(entry));
		}
	}
	// One entry carries its size as its own tag, which wins over the field.
	entries.back()->tags.push_back(CTag(TAG_FILESIZE, 25, 32));

	int matched = 0;
	for (uint8_t op : {0x00, 0x01, 0x02}) {
		for (const char* word : {"holiday", "song", "nothing"}) {
			for (uint8_t comparison : {0x00, 0x01, 0x03, 0x05}) {
				std::unique_ptr<SearchTermNode> tree = Read(NameThenSize(op, word, 20, comparison));
				ASSERT_TRUE(tree);
				// The size term is tried first.
				EXPECT_TRUE(tree->rightFirst);
				std::vector<bool> reordered;
				for (const auto& entry : entries) {
					// The answers are taken first because ClearOrder changes this same tree.
					reordered.push_back(entry->MatchesExpression(*tree));
				}
				ClearOrder(*tree);
				for (size_t i = 0; i < entries.size(); ++i) {
					SCOPED_TRACE(testing::Message() << int(op) << ' ' << word << ' ' << int(comparison) << ' ' << i);
					EXPECT_EQ(reordered[i], entries[i]->MatchesExpression(*tree));
					matched += reordered[i] ? 1 : 0;
				}
			}
		}
	}
	// Without a single match, both orders could agree simply by refusing everything.
	EXPECT_GT(matched, 0);

	// A name term after a size term keeps its place.
	const std::vector<uint8_t> sizeThenName = {0x00, 0x00, 0x03, 20, 0x00, 0x00, 0x00, 0x03, 0x24, 0x01, 0x01, 0x00, 'a'};
	EXPECT_FALSE(Read(sizeThenName)->rightFirst);
}

TEST(SearchExpressionTest, DepthLimitCountsNodesOnAPath)
{
	// 23 booleans above a term: 24 nodes on the longest path.
	EXPECT_TRUE(Read(Chain(23)));
	EXPECT_FALSE(Read(Chain(24)));
}

TEST(SearchExpressionTest, TermsAndTheirNodeTypes)
{
	// 0x0B is the length, 11 bytes. The text is split at "_" and "-" and put in lower case.
	std::unique_ptr<SearchTermNode> node = Read({0x01, 0x0B, 0x00, 'F', 'o', 'o', '_', 'B', 'a', 'r', '-', 'b', 'a', 'z'});
	ASSERT_TRUE(node);
	EXPECT_EQ(node->type, SEARCH_STRING);
	EXPECT_EQ(node->words, std::vector<wxString>({wxT("foo"), wxT("bar"), wxT("baz")}));

	node = Read({0x02, 0x03, 0x00, 'A', 'V', 'I', 0x26});
	ASSERT_TRUE(node);
	EXPECT_EQ(node->type, SEARCH_META);
	EXPECT_EQ(node->tag->GetNameID(), 0x26);
	EXPECT_EQ(node->tag->GetString(), wxT("avi"));

	const SearchTermType types[] = {
		SEARCH_EQUAL, SEARCH_GREATER, SEARCH_LESS, SEARCH_GREATER_EQUAL, SEARCH_LESS_EQUAL, SEARCH_NOT_EQUAL};
	for (uint8_t code = 0; code < 6; ++code) {
		SCOPED_TRACE(int(code));
		// The bytes E8 03 00 00 are 0x3E8, or 1000, low byte first, and the next byte is the
		// comparison, used here as the index into types.
		node = Read({0x03, 0xE8, 0x03, 0x00, 0x00, code, 0x24});
		ASSERT_TRUE(node);
		EXPECT_EQ(node->type, types[code]);
		EXPECT_EQ(node->tag->GetInteger(), 1000u);
		// Kind 0x08 has an eight-byte value. Its first and fifth bytes are 1, which gives
		// 0x100000001 and shows that the upper half is kept.
		node = Read({0x08, 1, 0, 0, 0, 1, 0, 0, 0, code, 0x24});
		ASSERT_TRUE(node);
		EXPECT_EQ(node->tag->GetInteger(), 0x100000001ULL);
	}
}

TEST(SearchExpressionTest, RefusedAndTruncatedExpressions)
{
	EXPECT_FALSE(Read({0x03, 0xE8, 0x03, 0x00, 0x00, 6, 0x24}));   // comparison 6
	EXPECT_FALSE(Read({0x00, 0x03, 0x01, 0x01, 0x00, 'a'}));          // boolean operator 3
	EXPECT_FALSE(Read({0x04}));                                        // unknown kind
	EXPECT_FALSE(Read({0x00, 0x00, 0x01, 0x01, 0x00, 'a', 0x07}));    // bad right operand
	EXPECT_THROW(Read({}), CEOFException);
	// The AND has its left operand, but the bytes end where the right one should begin.
	EXPECT_THROW(Read({0x00, 0x00, 0x01, 0x01, 0x00, 'a'}), CEOFException);
	// The length says 5, but only one character follows.
	EXPECT_THROW(Read({0x01, 0x05, 0x00, 'a'}), CEOFException);
	EXPECT_THROW(Read({0x08, 1, 2, 3}), CEOFException);
}

} // namespace
