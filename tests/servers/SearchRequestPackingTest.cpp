// The packed search requests: exact bytes of the server form, the Kademlia
// form read back by the Kademlia side's reader, and the server form checked
// by an independent reader written from the byte layout.
#include "servers/SearchList.h"

#include "base/MemFile.h"
#include "kademlia/SearchExpression.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Two lower-case digits for each byte, the high half first. It reads the raw buffer, so the file's
// position neither matters nor changes.
std::string Hex(const CMemFile& data)
{
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	const uint8_t* bytes = data.GetRawBuffer();
	for (uint64_t i = 0; i < data.GetLength(); ++i) {
		hex += digits[bytes[i] >> 4];
		hex += digits[bytes[i] & 15];
	}
	return hex;
}

// Expected bytes in hex; blanks are ignored and "ssssssss" stands for the
// four bytes of a tag's serial number, which changes with every tag written.
bool SameBytes(const std::string& actual, const std::string& pattern)
{
	std::string expected;
	for (char c : pattern) {
		if (c != ' ') {
			expected += c;
		}
	}
	// Comparing the lengths first keeps the index below valid for both strings, and a missing or
	// extra byte cannot hide behind the wildcards.
	if (actual.size() != expected.size()) {
		return false;
	}
	for (size_t i = 0; i < actual.size(); ++i) {
		// The letter s is no hex digit, so it cannot be mistaken for an expected one. It stands
		// for a single digit, hence eight of them for four bytes.
		if (expected[i] != 's' && expected[i] != actual[i]) {
			return false;
		}
	}
	return true;
}

// Zero and the empty string mean that a condition is not set, and its term is then left out of the
// request: with just a query, the packed bytes are the string term alone.
SearchCriteria Criteria(const char* query, const char* type = "", uint64_t sizeMin = 0, uint64_t sizeMax = 0,
	uint32_t sourcesMin = 0, const char* extension = "")
{
	SearchCriteria criteria;
	criteria.query = wxString::FromUTF8(query);
	criteria.fileType = wxString::FromUTF8(type);
	criteria.sizeMin = sizeMin;
	criteria.sizeMax = sizeMax;
	criteria.sourcesMin = sourcesMin;
	criteria.fileExtension = wxString::FromUTF8(extension);
	return criteria;
}

std::unique_ptr<CMemFile> Pack(const SearchCriteria& criteria, CSearchList::RequestForm form,
	std::vector<wxString>* errors = nullptr)
{
	// Starts as true so that the check below shows the function has written false to it. That is
	// expected for both request forms, also where a size limit lies above 4 GiB.
	bool largeFiles = true;
	std::vector<wxString> ignored;
	// Errors end up in a throwaway list unless the caller passes one, so a test that cares about
	// the messages has to hand in its own.
	std::unique_ptr<CMemFile> data =
		CSearchList::PackSearchRequest(criteria, largeFiles, form, errors ? *errors : ignored);
	if (data) {
		EXPECT_FALSE(largeFiles);
	}
	return data;
}

struct PackCase {
	const char* what;
	SearchCriteria criteria;
	const char* bytes;
};

// Pieces of the expected bytes.
#define AND "0000 "
// An operator takes two bytes and stands before its two operands, so "a OR b" is written OR, a, b
// and needs no brackets.
#define OR "0001 "
#define NOT "0002 "
// A string term is the byte 01, a two-byte length with the low byte first, and the text. The
// trailing blank keeps joined pieces readable and is dropped by SameBytes.
#define S_ABC "01 0300 616263 "
#define S_A "01 0100 61 "
#define S_B "01 0100 62 "
#define S_C "01 0100 63 "

// Two ways of nesting are pinned down. A simple search chains to the right, with an AND before
// each term but the last: AND abc AND type size. With operators in the query, the ANDs for the
// conditions all come first and the expression and the conditions follow, so five conditions on "a
// NOT b" start with five ANDs.
TEST(SearchRequestPackingTest, ServerFormBytes)
{
	// In a number term, 03 is followed by 01 for a minimum or 02 for a maximum, then the tag with
	// its type byte, its id and its serial. The value is stored low byte first in the smallest
	// type that fits: 5 takes one byte (89), 1000 is e8 03 (88), 70000 is 70 11 01 00 (83) and
	// 0x100000000 takes eight bytes (a9).
	const PackCase cases[] = {
		{"one word", Criteria("abc"), S_ABC},
		{"AND-only words travel as one string", Criteria("a b AND c"), "01 0500 6120622063"},
		{"word, type and minimum size", Criteria("abc", "Audio", 1000),
			AND S_ABC AND "02 0500 417564696f 0100 25 " "03 01 88 24 ssssssss e803"},
		{"OR with an extension", Criteria("a OR b", "", 0, 0, 0, "avi"),
			AND OR S_A S_B "02 0300 617669 0100 26"},
		{"Arc becomes Pro in a simple search", Criteria("abc", "Arc"), AND S_ABC "02 0300 50726f 0100 25"},
		{"Iso becomes Pro in a simple search", Criteria("abc", "Iso"), AND S_ABC "02 0300 50726f 0100 25"},
		{"Arc stays Arc in an expression", Criteria("a OR b", "Arc"), AND OR S_A S_B "02 0300 417263 0100 25"},
		{"Latin-1 type text", Criteria("abc", "Vid\xC3\xA9o"), AND S_ABC "02 0500 566964e96f 0100 25"},
		{"UTF-8 word", Criteria("\xC3\xA4"), "01 0200 c3a4"},
		{"sizes take their smallest integer type", Criteria("abc", "", 5, 0x100000000ULL),
			AND S_ABC AND "03 01 89 24 ssssssss 05 " "03 02 a9 24 ssssssss 0000000001000000"},
		{"availability", Criteria("abc", "", 0, 0, 70000), AND S_ABC "03 01 83 35 ssssssss 70110100"},
		{"every condition in a simple search", Criteria("abc", "Doc", 1, 2, 3, "pdf"),
			AND S_ABC AND "02 0300 446f63 0100 25 " AND "03 01 89 24 ssssssss 01 " AND "03 02 89 24 ssssssss 02 "
			AND "03 01 89 35 ssssssss 03 " "02 0300 706466 0100 26"},
		{"every condition in an expression", Criteria("a NOT b", "Doc", 1, 2, 3, "pdf"),
			AND AND AND AND AND NOT S_A S_B "02 0300 446f63 0100 25 " "03 01 89 24 ssssssss 01 "
			"03 02 89 24 ssssssss 02 " "03 01 89 35 ssssssss 03 " "02 0300 706466 0100 26"},
		{"expression and a minimum size", Criteria("a OR b", "", 9), AND OR S_A S_B "03 01 89 24 ssssssss 09"},
		{"conditions without a word", Criteria("\"\\xff\"", "Audio", 4), AND "02 0500 417564696f 0100 25 " "03 01 89 24 ssssssss 04"},
		{"operators in order", Criteria("a AND b OR c"), OR AND S_A S_B S_C},
		{"NOT", Criteria("x NOT y"), NOT "01 0100 78 01 0100 79"},
		{"quoted operator word", Criteria("\"AND\" OR c"), OR "01 0300 414e44 " S_C},
		{"hash link", Criteria("ed2k::0123456789abcdef0123456789ABCDEF"),
			"01 2600 6564326b3a3a30313233343536373839616263646566303132333435363738394142434445 46"},
	};
	for (const PackCase& c : cases) {
		SCOPED_TRACE(c.what);
		const std::unique_ptr<CMemFile> data = Pack(c.criteria, CSearchList::ServerRequest);
		// Checked before the dereference, since packing gives no file when the query cannot be
		// parsed.
		ASSERT_TRUE(data);
		EXPECT_TRUE(SameBytes(Hex(*data), c.bytes)) << Hex(*data) << "\n" << c.bytes;
	}
}

// The file type is set in these cases as well, so a broken query is not replaced by a request made
// of the remaining conditions. An empty query counts as broken too, unlike the quoted one above
// that parses but yields no word.
TEST(SearchRequestPackingTest, ParseErrorsGiveNoRequest)
{
	const struct {
		const char* query;
		std::vector<std::string> errors;
	} cases[] = {
		{"a b c d e f g h i j k l", {"Search expression is too complex"}},
		{"a OR", {"syntax error", "Missing right operand for OR on search expression"}},
		{"\"open", {"Search expression error: unterminated string"}},
		{"", {"syntax error"}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.query);
		std::vector<wxString> errors;
		EXPECT_FALSE(Pack(Criteria(c.query, "Audio"), CSearchList::ServerRequest, &errors));
		std::vector<std::string> texts;
		for (const wxString& error : errors) {
			texts.push_back(std::string(error.utf8_str()));
		}
		// Compares the whole list, so the number of messages and their order count: a missing
		// operand reports the general syntax error before the specific one.
		EXPECT_EQ(texts, c.errors);
	}
}

// The tree the Kademlia side reads, as text.
std::string Describe(const Kademlia::SearchTermNode& node)
{
	using namespace Kademlia;
	switch (node.type) {
	case SEARCH_AND:
	case SEARCH_OR:
	case SEARCH_NOT: {
		static const char* names[] = {"AND", "OR", "NOT"};
		// The node type serves as index into the names, which relies on the three operators having
		// the values 0, 1 and 2 in this order. Both children are followed without a check, so an
		// operator node must have two.
		return std::string(names[node.type]) + "(" + Describe(*node.left) + "," + Describe(*node.right) + ")";
	}
	case SEARCH_STRING: {
		std::string words;
		for (const wxString& word : node.words) {
			// The blank goes in front of a word unless it is the first, which gives "foo bar baz"
			// without one at the end.
			words += (words.empty() ? "" : " ") + std::string(word.utf8_str());
		}
		return "S[" + words + "]";
	}
	case SEARCH_META: {
		char tag[8];
		std::snprintf(tag, sizeof(tag), "%02x", node.tag->GetNameID());
		return std::string("M") + tag + "[" + std::string(node.tag->GetString().utf8_str()) + "]";
	}
	default: {
		char tag[8];
		std::snprintf(tag, sizeof(tag), "%02x", node.tag->GetNameID());
		// Covers the comparisons: sign, tag id in hex, value in decimal. A minimum size of 1000
		// becomes ">=24[1000]".
		return std::string(wxString(node.GetSymbol()).utf8_str()) + tag + "[" + std::to_string(node.tag->GetInteger()) + "]";
	}
	}
}

TEST(SearchRequestPackingTest, KademliaFormReadsBackToTheSameTree)
{
	// The expected trees also show what the reader does to text: "Foo_Bar-baz" is split at the
	// separators and lower-cased, and so is the type "Audio". In the nested case NOT binds tighter
	// than AND, giving AND(OR(..),NOT(ghi,jkl)).
	const struct {
		const char* what;
		SearchCriteria criteria;
		const char* tree;
	} cases[] = {
		{"string", Criteria("Foo_Bar-baz"), "S[foo bar baz]"},
		{"AND-only words", Criteria("abc def"), "S[abc def]"},
		{"OR", Criteria("abc OR def"), "OR(S[abc],S[def])"},
		{"NOT", Criteria("abc NOT def"), "NOT(S[abc],S[def])"},
		{"nested", Criteria("(abc OR def) AND ghi NOT jkl"), "AND(OR(S[abc],S[def]),NOT(S[ghi],S[jkl]))"},
		{"file type", Criteria("abc", "Audio"), "AND(S[abc],M25[audio])"},
		{"file type converted", Criteria("abc OR def", "Arc"), "AND(OR(S[abc],S[def]),M25[pro])"},
		{"extension", Criteria("abc", "", 0, 0, 0, "AVI"), "AND(S[abc],M26[avi])"},
		{"minimum size", Criteria("abc", "", 1000), "AND(S[abc],>=24[1000])"},
		{"maximum size above 4 GiB", Criteria("abc", "", 0, 0x100000001ULL), "AND(S[abc],<=24[4294967297])"},
		{"availability", Criteria("abc", "", 0, 0, 5), "AND(S[abc],>=35[5])"},
		{"every condition", Criteria("abc", "Video", 1, 2, 3, "mkv"),
			"AND(S[abc],AND(M25[video],AND(>=24[1],AND(<=24[2],AND(>=35[3],M26[mkv])))))"},
		{"every condition with an expression", Criteria("abc OR def", "Video", 1, 2, 3, "mkv"),
			"AND(AND(AND(AND(AND(OR(S[abc],S[def]),M25[video]),>=24[1]),<=24[2]),>=35[3]),M26[mkv])"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		const std::unique_ptr<CMemFile> data = Pack(c.criteria, CSearchList::KadRequest);
		ASSERT_TRUE(data);
		// The reader starts at the file's current position, so it has to be set back to the first
		// byte.
		data->ResetPosition();
		const std::unique_ptr<Kademlia::SearchTermNode> tree = Kademlia::CreateSearchExpressionTree(*data);
		ASSERT_TRUE(tree);
		// A reader of prefix notation stops as soon as its tree is complete. Without this check,
		// surplus terms at the end of the request would go unnoticed.
		EXPECT_EQ(data->GetPosition(), data->GetLength());
		EXPECT_EQ(Describe(*tree), c.tree);
	}
}

// Runs the independent reader over requests, one per line.
std::vector<std::string> ReadWithPython(const std::vector<std::string>& requests)
{
	const std::string input = testing::TempDir() + "search_requests.txt";
	{
		// The block around the stream closes it, and so writes out its buffer, before the command
		// below reads the file.
		std::ofstream out(input);
		for (const std::string& request : requests) {
			out << request << "\n";
		}
	}
	const std::string command = "python3 " TOLVO_TEST_DATA_DIR "/../../servers/search_request_reader.py < " + input;
	std::vector<std::string> lines;
	FILE* pipe = popen(command.c_str(), "r");
	// Returns no lines if the command cannot be started; the caller then fails on the number of
	// trees.
	if (!pipe) {
		return lines;
	}
	char buffer[4096];
	while (std::fgets(buffer, sizeof(buffer), pipe)) {
		// A call to fgets yields at most 4095 characters, so an output line has to be shorter than
		// that to arrive as one entry.
		std::string line(buffer);
		while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
			line.pop_back();
		}
		lines.push_back(line);
	}
	pclose(pipe);
	return lines;
}

// The other tests compare with bytes written by hand. Here a separate program decodes the request,
// so a misreading of the layout shared by the packer and those bytes would show up.
TEST(SearchRequestPackingTest, ServerFormReadByAnIndependentReader)
{
	if (std::system("python3 -c pass > /dev/null 2>&1") != 0) {
		// Where the variable CI is set, a missing interpreter is a failure, so the test cannot
		// drop out silently there; elsewhere it is skipped.
		if (std::getenv("CI")) {
			FAIL() << "python3 is needed for this test";
		}
		GTEST_SKIP() << "python3 not found";
	}
	// The number after the colon is the tag's type byte without its top bit: 88 appears as 08, 83
	// as 03 and a9 as 29. The choice of integer type is therefore checked along with the value.
	const struct {
		SearchCriteria criteria;
		const char* tree;
	} cases[] = {
		{Criteria("abc"), "S\"abc\""},
		{Criteria("abc", "Audio", 1000), "AND(S\"abc\",AND(M[25]\"Audio\",MIN[24:08]=1000))"},
		{Criteria("a OR b", "", 0, 0, 0, "avi"), "AND(OR(S\"a\",S\"b\"),M[26]\"avi\")"},
		{Criteria("abc", "Doc", 1, 0x100000000ULL, 70000, "pdf"),
			"AND(S\"abc\",AND(M[25]\"Doc\",AND(MIN[24:09]=1,AND(MAX[24:29]=4294967296,AND(MIN[35:03]=70000,"
			"M[26]\"pdf\")))))"},
		{Criteria("a NOT b OR c", "Arc", 1, 2, 3, "zip"),
			"AND(AND(AND(AND(AND(OR(NOT(S\"a\",S\"b\"),S\"c\"),M[25]\"Arc\"),MIN[24:09]=1),MAX[24:09]=2),"
			"MIN[35:09]=3),M[26]\"zip\")"},
		{Criteria("x y z", "Video", 0, 0, 0, "mkv"), "AND(S\"x y z\",AND(M[25]\"Video\",M[26]\"mkv\"))"},
		{Criteria("(a OR b) AND (c OR d)", "", 0, 0, 2), "AND(AND(OR(S\"a\",S\"b\"),OR(S\"c\",S\"d\")),MIN[35:09]=2)"},
	};
	// The requests go through a single run of the reader, and trees are matched to cases by
	// position.
	std::vector<std::string> requests;
	for (const auto& c : cases) {
		const std::unique_ptr<CMemFile> data = Pack(c.criteria, CSearchList::ServerRequest);
		ASSERT_TRUE(data);
		requests.push_back(Hex(*data));
	}
	const std::vector<std::string> trees = ReadWithPython(requests);
	// Must hold before the loop, because a lost or extra line would pair trees with the wrong
	// cases.
	ASSERT_EQ(trees.size(), requests.size());
	for (size_t i = 0; i < trees.size(); ++i) {
		EXPECT_EQ(trees[i], cases[i].tree) << requests[i];
	}
}

} // namespace
