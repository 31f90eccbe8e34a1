/*
 * Checks how CMagnetLink splits a magnet text into fields, gives them back, and turns them into an
 * ed2k file link. The conversion chooses the fields and escapes bars but does not judge the
 * values, so the last test hands its result to CED2KLink::ParseLink, which unescapes the name and
 * refuses a bad size. A text that cannot be used shows up as a bare "magnet:" or an empty ed2k
 * link, not as an exception.
 */
#include "servers/MagnetLink.h"

#include "servers/ED2KLink.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Upper case matters: the last test compares this text with what Encode() returns for the parsed
// hash.
const wxString Hash = wxT("0123456789ABCDEF0123456789ABCDEF");

TEST(MagnetLinkTest, FieldsAreKeptAsWrittenAndInOrder)
{
	const struct {
		const char* what;
		wxString text;
		// With no field kept, the rebuilt text is "magnet:" without the question mark.
		wxString rebuilt;
	} cases[] = {
		{ "two fields", wxT("magnet:?xt=urn:x&dn=a%20b"), wxT("magnet:?xt=urn:x&dn=a%20b") },
		{ "field without = is dropped", wxT("magnet:?flag&dn=a"), wxT("magnet:?dn=a") },
		{ "empty value is kept", wxT("magnet:?dn=&xl=1"), wxT("magnet:?dn=&xl=1") },
		{ "= in the value", wxT("magnet:?tr=http://t/?a=b"), wxT("magnet:?tr=http://t/?a=b") },
		{ "trailing &", wxT("magnet:?dn=a&"), wxT("magnet:?dn=a") },
		{ "empty fields", wxT("magnet:?&&dn=a&&"), wxT("magnet:?dn=a") },
		{ "repeated keys", wxT("magnet:?xt=1&xt=2"), wxT("magnet:?xt=1&xt=2") },
		{ "no ?", wxT("magnet:dn=a"), wxT("magnet:") },
		{ "only ?", wxT("magnet:?"), wxT("magnet:") },
		{ "capital M", wxT("Magnet:?dn=a&xl=1"), wxT("magnet:") },
		{ "other scheme", wxT("ed2k://|file|a|1|") + Hash + wxT("|/"), wxT("magnet:") },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.rebuilt, CMagnetLink(c.text).GetText());
	}

	// Keys are compared with their case, so XT=three is not among the xt values; the two that
	// match come back in written order.
	const CMagnetLink link(wxT("magnet:?xt=one&dn=name&xt=two&XT=three"));
	EXPECT_EQ((std::vector<wxString> { wxT("one"), wxT("two") }), link.GetField(wxT("xt")));
	EXPECT_EQ((std::vector<wxString> { wxT("name") }), link.GetField(wxT("dn")));
	EXPECT_TRUE(link.GetField(wxT("xl")).empty());
}

TEST(MagnetLinkTest, ConvertsToAnEd2kFileLink)
{
	const struct {
		const char* what;
		wxString magnet;
		// Empty means not convertible, which happens without xl or without an ed2k xt. A missing
		// dn is no obstacle: FileName.ext takes its place. A bar becomes %7C, so dn=a|1|x cannot
		// end the name early and pass off its 1 as the size.
		wxString ed2k;
	} cases[] = {
		{ "name, size and hash", wxT("magnet:?xt=urn:ed2k:") + Hash + wxT("&xl=123&dn=file.avi"),
			wxT("ed2k://|file|file.avi|123|") + Hash + wxT("|/") },
		{ "hash of the second prefix", wxT("magnet:?xt=urn:ed2khash:") + Hash + wxT("&xl=5"),
			wxT("ed2k://|file|FileName.ext|5|") + Hash + wxT("|/") },
		{ "first xt of another kind", wxT("magnet:?xt=urn:btih:abc&xt=urn:ed2k:") + Hash + wxT("&xl=5&dn=x"),
			wxT("ed2k://|file|x|5|") + Hash + wxT("|/") },
		{ "first of two ed2k xt", wxT("magnet:?xt=urn:ed2k:") + Hash + wxT("&xt=urn:ed2k:other&xl=5&dn=x"),
			wxT("ed2k://|file|x|5|") + Hash + wxT("|/") },
		{ "first dn and xl", wxT("magnet:?dn=a&dn=b&xl=1&xl=2&xt=urn:ed2k:") + Hash,
			wxT("ed2k://|file|a|1|") + Hash + wxT("|/") },
		{ "escapes passed on", wxT("magnet:?dn=my%20file&xl=1&xt=urn:ed2k:") + Hash,
			wxT("ed2k://|file|my%20file|1|") + Hash + wxT("|/") },
		{ "bar stays inside its piece", wxT("magnet:?dn=a|1|x&xl=1&xt=urn:ed2k:") + Hash + wxT("|sources,x"),
			wxT("ed2k://|file|a%7C1%7Cx|1|") + Hash + wxT("%7Csources,x|/") },
		{ "values not checked", wxT("magnet:?xl=-4&xt=urn:ed2k:zz"), wxT("ed2k://|file|FileName.ext|-4|zz|/") },
		{ "no xl", wxT("magnet:?xt=urn:ed2k:") + Hash + wxT("&dn=x"), wxString() },
		{ "no ed2k xt", wxT("magnet:?xt=urn:btih:") + Hash + wxT("&xl=1"), wxString() },
		{ "xt key in other case", wxT("magnet:?XT=urn:ed2k:") + Hash + wxT("&xl=1"), wxString() },
		{ "prefix in other case", wxT("magnet:?xt=URN:ED2K:") + Hash + wxT("&xl=1"), wxString() },
		{ "capital M", wxT("Magnet:?xt=urn:ed2k:") + Hash + wxT("&xl=1"), wxString() },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		const CMagnetLink link(c.magnet);
		// Both calls must agree: a link is convertible exactly when the ed2k text is not empty.
		EXPECT_EQ(!c.ed2k.empty(), link.IsEd2kConvertible());
		EXPECT_EQ(c.ed2k, link.GetEd2kLink());
	}
}

TEST(MagnetLinkTest, ConvertedLinkParsesWithTheUnescapedName)
{
	const struct {
		wxString dn;
		// The name after conversion and parsing. a|b and a%7Cb meet in the same name, as the first
		// is escaped on conversion and the second passes unchanged. ..%2Fx unescapes to ../x, and
		// its slash ends up as an underscore.
		wxString name;
	} cases[] = {
		{ wxT("my%20file.avi"), wxT("my file.avi") },
		{ wxT("a|b"), wxT("a|b") },
		{ wxT("a%7Cb"), wxT("a|b") },
		{ wxT("..%2Fx"), wxT(".._x") },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.dn);
		const wxString ed2k = CMagnetLink(wxT("magnet:?xt=urn:ed2k:") + Hash + wxT("&xl=42&dn=") + c.dn).GetEd2kLink();
		std::unique_ptr<CED2KLink> link = CED2KLink::ParseLink(ed2k);
		ASSERT_TRUE(link);
		// The kind has to be known before the static_cast below, which checks nothing itself.
		ASSERT_EQ(ED2KLINK_FILE, link->GetKind());
		const CED2KFileLink& file = static_cast<const CED2KFileLink&>(*link);
		EXPECT_EQ(c.name, file.GetName());
		EXPECT_EQ(42u, file.GetSize());
		EXPECT_EQ(Hash, file.GetHash().Encode());
	}

	// A bad size is for the ed2k parser to refuse.
	const wxString bad = CMagnetLink(wxT("magnet:?xt=urn:ed2k:") + Hash + wxT("&xl=0")).GetEd2kLink();
	// The conversion still gives a link with size 0; the refusal comes from ParseLink, as a thrown
	// wxString.
	EXPECT_THROW(CED2KLink::ParseLink(bad), wxString);
}

} // namespace
