#include "kademlia/SearchExpression.h"

#include "base/Exceptions.h"
#include "base/MemFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Kademlia;

namespace {

std::unique_ptr<SearchTermNode> Read(const std::vector<uint8_t>& bytes)
{
	static const uint8_t none = 0;
	CMemFile data(bytes.empty() ? &none : bytes.data(), static_cast<uint32_t>(bytes.size()));
	return CreateSearchExpressionTree(data);
}

// n boolean AND nodes above one string term, each right child a term.
std::vector<uint8_t> Chain(int booleans)
{
	std::vector<uint8_t> bytes;
	for (int i = 0; i < booleans; ++i) {
		bytes.insert(bytes.end(), {0x00, 0x00, 0x01, 0x01, 0x00, 'a'});
	}
	bytes.insert(bytes.end(), {0x01, 0x01, 0x00, 'b'});
	return bytes;
}

TEST(SearchExpressionTest, DepthLimitCountsNodesOnAPath)
{
	// 23 booleans above a term: 24 nodes on the longest path.
	EXPECT_TRUE(Read(Chain(23)));
	EXPECT_FALSE(Read(Chain(24)));
}

TEST(SearchExpressionTest, TermsAndTheirNodeTypes)
{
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
		node = Read({0x03, 0xE8, 0x03, 0x00, 0x00, code, 0x24});
		ASSERT_TRUE(node);
		EXPECT_EQ(node->type, types[code]);
		EXPECT_EQ(node->tag->GetInteger(), 1000u);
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
	EXPECT_THROW(Read({0x00, 0x00, 0x01, 0x01, 0x00, 'a'}), CEOFException);
	EXPECT_THROW(Read({0x01, 0x05, 0x00, 'a'}), CEOFException);
	EXPECT_THROW(Read({0x08, 1, 2, 3}), CEOFException);
}

} // namespace
