/*
 * Checks the text CTextFormatter produces when values are fed to it with operator%. Most of the
 * behaviour sits in one table, where each row pairs a format with a callback that feeds the values
 * and with the text expected afterwards. Check runs a row against a formatter of its own, so no
 * state passes from row to row. The tests after the table cover what a row does not: a path as
 * value, a specifier filled from errno, and reading the text between two values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>

#include "base/FilePath.h"
#include "base/Format.h"

namespace {

// The values are fed by a callback because rows differ in how many they feed and of which types. A
// plain list of values would need one common type and so lose the overload of operator% that each
// row is meant to reach.
struct FormatCase {
	const char* name;
	const wxChar* format;
	std::function<void(CTextFormatter&)> feed;
	const wxChar* expected;
};

void Check(const FormatCase& c)
{
	SCOPED_TRACE(c.name);
	CTextFormatter formatter(c.format);
	c.feed(formatter);
	// Both sides become UTF-8 std::string so that a mismatch is printed as readable text.
	EXPECT_EQ(std::string(wxString(c.expected).utf8_str()), std::string(formatter.GetString().utf8_str()));
}

TEST(TextFormatter, ValuesFillTheSpecifiersTheirTypeCanShow)
{
	// A specifier that no value filled stays in the result as written, so the expected text shows
	// which ones were passed over. In "%S %s" the "a" is used up by "%S" without being shown and
	// "b" fills "%s", giving "%S b". Length modifiers do not narrow the value: 300 under "%hhd"
	// stays 300, where an 8-bit cut would leave 44.
	const FormatCase cases[] = {
		{"in order", wxT("%s has %d parts"), [](CTextFormatter& f) { f % wxT("abc") % 3; },
		 wxT("abc has 3 parts")},
		// The number fills "%s" as a decimal; the text cannot fill "%d".
		{"swapped", wxT("%s has %d parts"), [](CTextFormatter& f) { f % 3 % wxT("abc"); },
		 wxT("3 has %d parts")},
		{"positions", wxT("%2$s %1$s"), [](CTextFormatter& f) { f % wxT("a") % wxT("b"); }, wxT("b a")},
		{"one value, two places", wxT("%1$s-%1$s"), [](CTextFormatter& f) { f % wxT("a"); }, wxT("a-a")},
		{"text padded before", wxT("%5s|"), [](CTextFormatter& f) { f % wxT("ab"); }, wxT("   ab|")},
		{"text padded after", wxT("%-5s|"), [](CTextFormatter& f) { f % wxT("ab"); }, wxT("ab   |")},
		{"text cut", wxT("%.2s"), [](CTextFormatter& f) { f % wxT("abcdef"); }, wxT("ab")},
		{"narrow text", wxT("<%s>"), [](CTextFormatter& f) { f % "plain"; }, wxT("<plain>")},
		{"hex", wxT("%x"), [](CTextFormatter& f) { f % 255; }, wxT("ff")},
		{"code as character", wxT("%c"), [](CTextFormatter& f) { f % 65; }, wxT("A")},
		{"double as %g", wxT("%s"), [](CTextFormatter& f) { f % 1.5; }, wxT("1.5")},
		{"float as %g", wxT("%s"), [](CTextFormatter& f) { f % 2.5f; }, wxT("2.5")},
		{"double with precision", wxT("%5.1f"), [](CTextFormatter& f) { f % 3.14159; }, wxT("  3.1")},
		{"double cannot fill %d", wxT("%d"), [](CTextFormatter& f) { f % 1.5; }, wxT("%d")},
		// A signed value stays signed, whatever the specifier says.
		{"signed under %u", wxT("%u"), [](CTextFormatter& f) { f % -1; }, wxT("-1")},
		{"signed bits in hex", wxT("%x"), [](CTextFormatter& f) { f % int64_t(-1); },
		 wxT("ffffffffffffffff")},
		{"unsigned under %d", wxT("%d"), [](CTextFormatter& f) { f % UINT64_MAX; },
		 wxT("18446744073709551615")},
		{"upper hex of 64 bits", wxT("%lX"), [](CTextFormatter& f) { f % uint64_t(0xABCDEF0123ULL); },
		 wxT("ABCDEF0123")},
		{"alternate form", wxT("%#.4x"), [](CTextFormatter& f) { f % 5u; }, wxT("0x0005")},
		{"zero flag", wxT("%05d"), [](CTextFormatter& f) { f % 42; }, wxT("00042")},
		{"plus flag", wxT("%+d"), [](CTextFormatter& f) { f % 5; }, wxT("+5")},
		{"length modifiers ignored", wxT("%hhd %llu %zu"),
		 [](CTextFormatter& f) { f % 300 % 7u % size_t(9); }, wxT("300 7 9")},
		{"character as text", wxT("%s"), [](CTextFormatter& f) { f % wxT('A'); }, wxT("A")},
		{"character code", wxT("%d"), [](CTextFormatter& f) { f % wxT('A'); }, wxT("65")},
		{"pointer", wxT("%p"), [](CTextFormatter& f) { f % reinterpret_cast<const void*>(uintptr_t(0x1234)); },
		 wxT("0x00001234")},
		{"percent", wxT("100%%"), [](CTextFormatter&) {}, wxT("100%")},
		{"lone percent at the end", wxT("50%"), [](CTextFormatter& f) { f % 1; }, wxT("50%")},
		{"no conversion character", wxT("%k"), [](CTextFormatter& f) { f % 1; }, wxT("%k")},
		{"abandoned before a new one", wxT("%k%d"), [](CTextFormatter& f) { f % 5; }, wxT("%k5")},
		// Invalid specifiers take no value: the 1 goes to the valid "%d".
		{"second flag", wxT("%--d|%d"), [](CTextFormatter& f) { f % 1; }, wxT("%--d|1")},
		{"bad modifier", wxT("%lhd|%d"), [](CTextFormatter& f) { f % 1; }, wxT("%lhd|1")},
		{"absurd width", wxT("%99999d|%d"), [](CTextFormatter& f) { f % 7; }, wxT("%99999d|7")},
		// "%S" is valid and takes its index, but is never filled.
		{"never filled", wxT("%S %s"), [](CTextFormatter& f) { f % wxT("a") % wxT("b"); }, wxT("%S b")},
		{"no specifiers", wxT("plain text"), [](CTextFormatter& f) { f % 1 % wxT("x"); }, wxT("plain text")},
		{"value never comes", wxT("%s and %s"), [](CTextFormatter& f) { f % wxT("x"); }, wxT("x and %s")},
		{"surplus values", wxT("%d"), [](CTextFormatter& f) { f % 1 % 2 % 3; }, wxT("1")},
	};
	for (const auto& c : cases) {
		Check(c);
	}
}

TEST(TextFormatter, PathIsFedAsItsPrintableName)
{
	const CFilePath path(wxT("/tmp/some dir/file.txt"));
	CTextFormatter formatter(wxT("[%s]"));
	formatter % path;
	// The expected text is built from GetPrintableName itself, so the test holds however a path is
	// made printable.
	EXPECT_EQ(wxT("[") + path.GetPrintableName() + wxT("]"), formatter.GetString());
}

TEST(TextFormatter, ErrorSpecifierTakesNoValue)
{
	// The 2 comes back in the expected text, so nothing that may change errno can be put between
	// this line and the formatter.
	errno = 2;
	CTextFormatter formatter(wxT("%m: %s"));
	// "x" lands in "%s" although "%m" comes first, because "%m" is not counted among the
	// specifiers waiting for a value.
	formatter % wxT("x");
	EXPECT_EQ(wxString(wxT("Unable to get error description for error 2: x")), formatter.GetString());
}

TEST(TextFormatter, ReadableBeforeAllValuesAreFed)
{
	// Reading the text does not end the formatting: the same object goes from "%s=%u" to "a=%u" to
	// "a=4", with a read after each step.
	CTextFormatter formatter(wxString(wxT("%s=%u")));
	EXPECT_EQ(wxString(wxT("%s=%u")), formatter.GetString());
	formatter % wxT("a");
	EXPECT_EQ(wxString(wxT("a=%u")), formatter.GetString());
	formatter % 4u;
	EXPECT_EQ(wxString(wxT("a=4")), formatter.GetString());
}

} // namespace
