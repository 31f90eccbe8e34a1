#include "kademlia/SearchManager.h"

#include <gtest/gtest.h>

#include <vector>

TEST(SearchManager, SplitKeywords)
{
	struct Case {
		const wchar_t* text;
		bool keepDuplicates;
		std::vector<wxString> words;
	};
	const Case cases[] = {
		{L"The.Big-Movie_(2010)[HD]{x}<a>,b!c?d:e;f\\g/h\"i", false, {wxT("the"), wxT("big"), wxT("movie"), wxT("2010")}},
		// Short words go; UTF-8 length counts, so two 2-byte letters stay.
		{L"ab \u00e9\u00e9 cd", false, {wxT("\u00e9\u00e9")}},
		{L"Song song SONG other", false, {wxT("song"), wxT("other")}},
		{L"Song song other", true, {wxT("song"), wxT("song"), wxT("other")}},
		{L"", false, {}},
	};
	for (const Case& c : cases) {
		std::vector<wxString> words;
		CSearchManager::SplitKeywords(words, c.text, c.keepDuplicates);
		EXPECT_EQ(c.words, words) << wxString(c.text);
	}
	// A duplicate moves to the end of a list that already holds it.
	std::vector<wxString> list{wxT("alpha"), wxT("beta")};
	CSearchManager::SplitKeywords(list, wxT("alpha"), false);
	EXPECT_EQ(list, (std::vector<wxString>{wxT("beta"), wxT("alpha")}));
}
