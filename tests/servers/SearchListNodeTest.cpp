// The search list of a started node, reached the way the GUI and remote
// control reach it.
#include "app/App.h"
#include "servers/SearchList.h"
#include "servers/SearchResultUpdates.h"
#include "support/HeadlessApp.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using tolvo_test::HeadlessApp;
using tolvo_test::TempDir;

namespace {

TEST(SearchListNodeTest, StartedNodeRefusesSearchesWithoutNetworks)
{
	TempDir dir;
	const std::string config = dir.File("cfg");
	// A bridge port nobody listens on: the node starts without networks.
	tolvo_test::WriteNodeConfig(config, 1);
	HeadlessApp node;
	ASSERT_TRUE(node.Start(config));
	ASSERT_TRUE(node.App().searchList);
	CSearchList& list = *node.App().searchList;

	SearchCriteria criteria;
	criteria.query = wxT("music");
	uint32_t id = 1;
	EXPECT_EQ(list.StartSearch(id, LocalSearch, criteria), wxT("eD2k search can't be done if eD2k is not connected"));
	EXPECT_EQ(list.StartSearch(id, GlobalSearch, criteria), wxT("eD2k search can't be done if eD2k is not connected"));
	EXPECT_EQ(list.StartSearch(id, KadSearch, criteria), wxT("Kad search can't be done if Kad is not running"));
	EXPECT_EQ(list.GetCurrentSearchId(), -1);
	EXPECT_EQ(list.GetSearchProgress(), 0u);

	// The list takes the file lists' status updates while it lives.
	UpdateSearchResultStatus(CMD4Digest());
	node.Stop();
	UpdateSearchResultStatus(CMD4Digest());
}

} // namespace
