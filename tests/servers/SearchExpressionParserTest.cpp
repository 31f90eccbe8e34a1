#include "servers/SearchExpressionParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Token lists written with "&", "|" and "!" for the marked AND, OR and NOT.
std::vector<std::string> Shown(const std::vector<wxString>& tokens)
{
	std::vector<std::string> shown;
	for (const wxString& token : tokens) {
		if (token == SearchExpressionParser::OperatorAnd()) {
			shown.push_back("&");
		} else if (token == SearchExpressionParser::OperatorOr()) {
			shown.push_back("|");
		} else if (token == SearchExpressionParser::OperatorNot()) {
			shown.push_back("!");
		} else {
			shown.push_back(std::string(token.utf8_str()));
		}
	}
	return shown;
}

std::vector<std::string> Errors(const SearchExpressionParser::Outcome& outcome)
{
	std::vector<std::string> errors;
	for (const wxString& error : outcome.errors) {
		errors.push_back(std::string(error.utf8_str()));
	}
	return errors;
}

struct TokenCase {
	const char* text;
	std::vector<std::string> tokens;
};

TEST(SearchExpressionParserTest, AcceptedTextsGiveTheirPrefixTokenLists)
{
	const TokenCase cases[] = {
		{"a", {"a"}},
		// AND-only expressions travel as one string of words.
		{"a b c", {"a b c"}},
		{"a AND b", {"a b"}},
		{"a AND b OR c", {"|", "&", "a", "b", "c"}},
		{"a OR b AND c", {"|", "a", "&", "b", "c"}},
		{"a NOT b AND c", {"&", "!", "a", "b", "c"}},
		{"a b OR c d", {"|", "&", "a", "b", "&", "c", "d"}},
		{"a OR b OR c", {"|", "|", "a", "b", "c"}},
		{"a NOT b NOT c", {"!", "!", "a", "b", "c"}},
		{"(a)", {"a"}},
		{"(a OR b) AND c", {"&", "|", "a", "b", "c"}},
		{"x NOT y", {"!", "x", "y"}},
		// Only the exact upper-case words are operators.
		{"a and b", {"a and b"}},
		{"Or", {"Or"}},
		{"ANDY ORx NOTE", {"ANDY ORx NOTE"}},
		{"\"AND\"", {"AND"}},
		{"\"a OR (b)\" OR c", {"|", "a OR (b)", "c"}},
		// Tabs and line feeds are part of words; only the blank separates.
		{"a\tb", {"a\tb"}},
		{"a\nb", {"a\nb"}},
		{"  a   ", {"a"}},
		// The hash link: exactly 32 digits, the lower-case prefix.
		{"ed2k::0123456789abcdefABCDEF0123456789", {"ed2k::0123456789abcdefABCDEF0123456789"}},
		{"ed2k::0123456789abcdefABCDEF0123456789 OR whatever (", {"ed2k::0123456789abcdefABCDEF0123456789"}},
		{"ed2k::0123456789abcdefABCDEF012345678", {"ed2k::0123456789abcdefABCDEF012345678"}},
		{"ed2k::0123456789abcdefABCDEF01234567890", {"ed2k::0123456789abcdefABCDEF01234567890"}},
		{"ED2K::0123456789abcdefABCDEF0123456789", {"ED2K::0123456789abcdefABCDEF0123456789"}},
		// Escapes inside phrases.
		{"\"a\\tb\"", {"a\tb"}},
		{"\"a\\\"b\"", {"a\"b"}},
		{"\"\\'\\?\\\\\"", {"'?\\"}},
		{"\"\\x41G\"", {"AG"}},
		{"\"\\x41B\"", {"\x1B"}},
		{"\"\\x414\"", {"\x14"}},   // three digits: 0x414 modulo 256 = 0x14
		{"\"\\x4g\"", {"\x04g"}},
		{"\"\\xz\"", {"xz"}},
		{"\"\\q\"", {"q"}},
		{"\"a\\\nb\"", {"ab"}},
		{"\"\xC3\xA4\"", {"\xC3\xA4"}},
	};
	for (const TokenCase& c : cases) {
		if (c.tokens.empty()) {
			continue;
		}
		SCOPED_TRACE(c.text);
		const SearchExpressionParser::Outcome outcome = SearchExpressionParser::Parse(wxString::FromUTF8(c.text));
		EXPECT_EQ(outcome.code, 0);
		EXPECT_EQ(Errors(outcome), std::vector<std::string>());
		EXPECT_EQ(Shown(outcome.tokens), c.tokens);
	}
}

struct ErrorCase {
	const char* text;
	int code;
	std::vector<std::string> errors;
};

TEST(SearchExpressionParserTest, RefusedTextsGiveTheirMessagesInOrder)
{
	const std::string syntax = "syntax error";
	const ErrorCase cases[] = {
		{"", 1, {syntax}},
		{")", 1, {syntax}},
		{") a", 1, {syntax}},
		{"a OR", 1, {syntax, "Missing right operand for OR on search expression"}},
		{"a NOT", 1, {syntax, "Missing operand for NOT on search expression"}},
		{"a AND", 1, {syntax, "Undefined search expression error"}},
		{"a )", 1, {syntax, "Undefined search expression error"}},
		{"AND", 1, {syntax, "Missing left operand for AND on search expression"}},
		{"OR a", 1, {syntax, "Missing left operand for OR on search expression"}},
		{"NOT a", 1, {syntax, "Missing left operand for NOT on search expression (?)"}},
		{"(a", 1, {syntax, "Missing closing parenthesis on search expression"}},
		{"((a)", 1, {syntax, "Missing closing parenthesis on search expression"}},
		{"(", 1, {syntax, "Missing left parenthesis on search expression"}},
		{"()", 1, {syntax, "Missing left parenthesis on search expression"}},
		{"(a OR b) c", 1, {syntax, "Undefined search expression error"}},
		{"a ed2k::0123456789abcdefABCDEF0123456789", 1, {syntax, "Undefined search expression error"}},
		// Scanner messages do not stop the parse.
		{"\"abc", 0, {"Search expression error: unterminated string"}},
		{"\"abc\\", 0, {"Search expression error: unterminated string"}},
		{"a b c d e f g h i j k l", 0, {"Search expression is too complex"}},
		{"a OR b OR c OR d OR e OR f OR g OR h OR i OR j OR k OR l", 0, {"Search expression is too complex"}},
	};
	for (const ErrorCase& c : cases) {
		SCOPED_TRACE(c.text);
		const SearchExpressionParser::Outcome outcome = SearchExpressionParser::Parse(wxString::FromUTF8(c.text));
		EXPECT_EQ(outcome.code, c.code);
		EXPECT_EQ(Errors(outcome), c.errors);
	}
}

TEST(SearchExpressionParserTest, LimitsAndHostileTexts)
{
	// Ten operators are allowed, eleven are not.
	EXPECT_TRUE(SearchExpressionParser::Parse(wxT("a b c d e f g h i j k")).errors.empty());

	// An unterminated phrase keeps what was read; a line feed ends it and is
	// read again as part of the next word.
	SearchExpressionParser::Outcome outcome = SearchExpressionParser::Parse(wxT("\"ab c"));
	EXPECT_EQ(Shown(outcome.tokens), std::vector<std::string>({"ab c"}));
	outcome = SearchExpressionParser::Parse(wxT("\"ab\nc"));
	EXPECT_EQ(Shown(outcome.tokens), std::vector<std::string>({"ab \nc"}));

	// Words of 8191 to 20000 bytes cross the scanner's 8192-byte pieces.
	for (size_t length : {size_t(8191), size_t(8192), size_t(8193), size_t(20000)}) {
		SCOPED_TRACE(length);
		const wxString word(wxT('w'), length);
		outcome = SearchExpressionParser::Parse(word + wxT(" OR \"") + word + wxT("\""));
		ASSERT_EQ(outcome.tokens.size(), 3u);
		EXPECT_EQ(outcome.tokens[1], word);
		EXPECT_EQ(outcome.tokens[2], word);
	}

	// A text ends at a NUL character.
	outcome = SearchExpressionParser::Parse(wxString(wxT("a"), 1) + wxUniChar(0) + wxT(" OR"));
	EXPECT_EQ(outcome.code, 0);
	EXPECT_EQ(Shown(outcome.tokens), std::vector<std::string>({"a"}));

	// An escape that makes invalid UTF-8 gives an empty word, never a crash.
	outcome = SearchExpressionParser::Parse(wxT("\"\\xff\" OR b"));
	EXPECT_EQ(outcome.code, 0);
	EXPECT_EQ(Shown(outcome.tokens), std::vector<std::string>({"|", "", "b"}));

	// Deep nesting runs out of parse stack, reported as such.
	outcome = SearchExpressionParser::Parse(wxString(wxT('('), 12000) + wxT("a") + wxString(wxT(')'), 12000));
	EXPECT_EQ(outcome.code, 2);
	EXPECT_EQ(Errors(outcome), std::vector<std::string>({"memory exhausted"}));

	// Nothing of one parse stays for the next.
	SearchExpressionParser::Parse(wxT("a OR"));
	outcome = SearchExpressionParser::Parse(wxT("b"));
	EXPECT_TRUE(outcome.errors.empty());
	EXPECT_EQ(Shown(outcome.tokens), std::vector<std::string>({"b"}));
}

} // namespace
