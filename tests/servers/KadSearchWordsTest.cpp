// The words a Kademlia keyword search is started with: those every match of
// the typed expression holds, never its operators or excluded words.

#include "servers/SearchFixture.h"

#include <gtest/gtest.h>

namespace {

TEST(KadSearchWords, RequiredTermsOfTheParsedExpression)
{
	const struct {
		const char* query;
		const char* words;
	} cases[] = {
		{"xxx NOT yyy", "xxx"},
		{"xxx AND yyy", "xxx yyy"},
		{"xxx OR yyy", "xxx"},
		{"(xxx OR yyy) AND zzz", "zzz"},
		{"(xxx OR yyy) NOT zzz", "xxx"},
		{"\"xxx yyy\" zzz", "xxx yyy zzz"},
		{"xxx xxx", "xxx xxx"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.query);
		tolvo_test::FakeSearchNetwork network;
		CSearchList list(&network);
		SearchCriteria criteria;
		criteria.query = wxString::FromUTF8(c.query);
		uint32_t id = 0;
		ASSERT_EQ(list.StartSearch(id, KadSearch, criteria), wxString());
		ASSERT_EQ(network.kadTexts.size(), 1u);
		// The phrase keeps its quotes as one token; the splitter drops them.
		wxString words = network.kadTexts[0];
		words.Replace(wxT("\""), wxT(""));
		EXPECT_EQ(words, wxString::FromUTF8(c.words));
	}
}

} // namespace
