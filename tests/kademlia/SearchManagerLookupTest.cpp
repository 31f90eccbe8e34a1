// The search manager's map of searches: lookups for data, registering a
// prepared search, stopping by id and counting by type.

#include "base/KadId128.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Search.h"
#include "kademlia/SearchManager.h"

#include <gtest/gtest.h>

namespace {

// Every test starts and ends with an empty map (it is process-wide).
class SearchManagerLookup : public ::testing::Test {
protected:
	void SetUp() override { CSearchManager::DeleteAllSearches(); }
	void TearDown() override { CSearchManager::DeleteAllSearches(); }
};

const CKadId128 kTargetA(1, 2, 3, 4);
const CKadId128 kTargetB(5, 6, 7, 8);
const CKadId128 kTargetC(9, 10, 11, 12);
const CKadId128 kTargetD(13, 14, 15, 16);
const CKadId128 kTargetE(17, 18, 19, 20);

} // namespace

TEST_F(SearchManagerLookup, PrepareLookupStartsOneSearchPerTarget)
{
	CSearch* first = CSearchManager::PrepareLookup(Kademlia::FILE, true, kTargetA);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->GetSearchType(), uint32_t(Kademlia::FILE));
	EXPECT_EQ(first->GetTarget(), kTargetA);
	EXPECT_TRUE(first->IsStarted());
	EXPECT_FALSE(first->IsStopping());
	EXPECT_TRUE(CSearchManager::IsSearching(first->GetSearchID()));

	// The target is searched already, whatever the type or start flag.
	EXPECT_EQ(CSearchManager::PrepareLookup(Kademlia::FILE, true, kTargetA), nullptr);
	EXPECT_EQ(CSearchManager::PrepareLookup(Kademlia::STOREFILE, false, kTargetA), nullptr);

	// Ids come from one counter: the next search gets the next id, and a
	// refusal uses none.
	CSearch* second = CSearchManager::PrepareLookup(Kademlia::STOREFILE, true, kTargetB);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->GetSearchID(), first->GetSearchID() + 1);
	EXPECT_EQ(CSearchManager::CountSearchesByType(Kademlia::FILE), 1);
	EXPECT_EQ(CSearchManager::CountSearchesByType(Kademlia::STOREFILE), 1);
}

TEST_F(SearchManagerLookup, PreparedSearchRunsOnlyOnceRegistered)
{
	CSearch* prepared = CSearchManager::PrepareLookup(Kademlia::STOREKEYWORD, false, kTargetA);
	ASSERT_NE(prepared, nullptr);
	EXPECT_NE(prepared->GetSearchID(), CSearch::UNSET);
	EXPECT_FALSE(prepared->IsStarted());
	EXPECT_FALSE(CSearchManager::IsSearching(prepared->GetSearchID()));
	EXPECT_EQ(CSearchManager::CountSearchesByType(Kademlia::STOREKEYWORD), 0);
	// Not in the map yet, so the target is still free for another search.
	CSearch* rival = CSearchManager::PrepareLookup(Kademlia::STOREKEYWORD, false, kTargetA);
	ASSERT_NE(rival, nullptr);

	EXPECT_TRUE(CSearchManager::RegisterAndStart(prepared));
	EXPECT_TRUE(prepared->IsStarted());
	EXPECT_TRUE(CSearchManager::IsSearching(prepared->GetSearchID()));
	// The second one for the same target is refused and deleted.
	const uint32_t rivalId = rival->GetSearchID();
	EXPECT_FALSE(CSearchManager::RegisterAndStart(rival));
	EXPECT_FALSE(CSearchManager::IsSearching(rivalId));
	EXPECT_EQ(CSearchManager::CountSearchesByType(Kademlia::STOREKEYWORD), 1);
	EXPECT_FALSE(CSearchManager::RegisterAndStart(nullptr));
}

TEST_F(SearchManagerLookup, StopSearchByIdWithAndWithoutDelay)
{
	CSearch* delayed = CSearchManager::PrepareLookup(Kademlia::FILE, true, kTargetA);
	CSearch* atOnce = CSearchManager::PrepareLookup(Kademlia::FILE, true, kTargetB);
	ASSERT_NE(delayed, nullptr);
	ASSERT_NE(atOnce, nullptr);
	const uint32_t delayedId = delayed->GetSearchID();
	const uint32_t atOnceId = atOnce->GetSearchID();

	// Delayed: it stays in the map, marked to stop, and keeps its target.
	CSearchManager::StopSearchById(delayedId, true);
	EXPECT_TRUE(CSearchManager::IsSearching(delayedId));
	EXPECT_TRUE(delayed->IsStopping());
	EXPECT_EQ(CSearchManager::PrepareLookup(Kademlia::FILE, true, kTargetA), nullptr);

	// At once: gone, and the target can be searched again.
	CSearchManager::StopSearchById(atOnceId, false);
	EXPECT_FALSE(CSearchManager::IsSearching(atOnceId));
	EXPECT_EQ(CSearchManager::CountSearchesByType(Kademlia::FILE), 1);
	EXPECT_NE(CSearchManager::PrepareLookup(Kademlia::FILE, true, kTargetB), nullptr);

	// Unknown ids change nothing.
	CSearchManager::StopSearchById(0, false);
	CSearchManager::StopSearchById(0xFFFFFFFE, true);
	EXPECT_EQ(CSearchManager::CountSearchesByType(Kademlia::FILE), 2);
	EXPECT_FALSE(CSearchManager::IsSearching(0));
}

TEST_F(SearchManagerLookup, CountsReachThePreferencesAndClearWithTheMap)
{
	CKadPreferences preferences;
	ASSERT_NE(CSearchManager::PrepareLookup(Kademlia::FILE, true, kTargetA), nullptr);
	ASSERT_NE(CSearchManager::PrepareLookup(Kademlia::FILE, true, kTargetB), nullptr);
	CSearch* notes = CSearchManager::PrepareLookup(Kademlia::STORENOTES, true, kTargetC);
	ASSERT_NE(notes, nullptr);
	// A delayed stop still counts: the search runs until it ends.
	CSearchManager::StopSearchById(notes->GetSearchID(), true);
	// Searches for other users' notes are counted apart from publishing
	// them.
	ASSERT_NE(CSearchManager::PrepareLookup(Kademlia::NOTES, true, kTargetD), nullptr);
	ASSERT_NE(CSearchManager::PrepareLookup(Kademlia::NOTES, true, kTargetE), nullptr);

	CSearchManager::CountSearchesByType(preferences);
	EXPECT_EQ(preferences.GetRunningSearches(Kademlia::FILE), 2);
	EXPECT_EQ(preferences.GetRunningSearches(Kademlia::STORENOTES), 1);
	EXPECT_EQ(preferences.GetRunningSearches(Kademlia::NOTES), 2);
	EXPECT_EQ(preferences.GetRunningSearches(Kademlia::STOREFILE), 0);
	EXPECT_EQ(preferences.GetRunningSearches(Kademlia::STOREKEYWORD), 0);
	// A type the preferences keep no count of.
	preferences.SetRunningSearches(512, 9);
	EXPECT_EQ(preferences.GetRunningSearches(512), 0);

	CSearchManager::DeleteAllSearches();
	CSearchManager::CountSearchesByType(preferences);
	EXPECT_EQ(preferences.GetRunningSearches(Kademlia::FILE), 0);
	EXPECT_EQ(preferences.GetRunningSearches(Kademlia::STORENOTES), 0);
	EXPECT_EQ(preferences.GetRunningSearches(Kademlia::NOTES), 0);
	EXPECT_NE(CSearchManager::PrepareLookup(Kademlia::FILE, true, kTargetA), nullptr);
}

// Node lookups take no id: they keep 0xFFFFFFFF, the id under which remote
// control runs its keyword searches. Stopping or asking for that id reaches
// the keyword search only, never a lookup that happens to come first in the
// map (a stopped self lookup would hold back publishing).
TEST_F(SearchManagerLookup, RemoteSearchIdNeverReachesANodeLookup)
{
	const uint32_t remoteId = 0xFFFFFFFF;
	CSearchManager::StartNodeLookup(kTargetA, true);
	CSearchManager::StartNodeLookup(kTargetB, false);
	ASSERT_TRUE(CSearchManager::HasSearchFor(kTargetA));
	ASSERT_TRUE(CSearchManager::HasSearchFor(kTargetB));
	EXPECT_FALSE(CSearchManager::IsSearching(remoteId));
	CSearchManager::StopSearchById(remoteId, true);
	CSearchManager::StopSearchById(remoteId, false);
	EXPECT_TRUE(CSearchManager::HasSearchFor(kTargetA));
	EXPECT_TRUE(CSearchManager::HasSearchFor(kTargetB));

	CSearch* keyword = CSearchManager::PrepareFindKeywords(wxT("lighthouse"), {}, remoteId);
	ASSERT_NE(keyword, nullptr);
	const CKadId128 keywordTarget = keyword->GetTarget();
	// The lookups sort before the keyword in the map.
	ASSERT_LT(CKadId128::Compare(kTargetB, keywordTarget), 0);
	EXPECT_TRUE(CSearchManager::IsSearching(remoteId));
	CSearchManager::StopSearchById(remoteId, true);
	EXPECT_TRUE(keyword->IsStopping());
	CSearchManager::StopSearchById(remoteId, false);
	EXPECT_FALSE(CSearchManager::HasSearchFor(keywordTarget));
	EXPECT_FALSE(CSearchManager::IsSearching(remoteId));
	EXPECT_TRUE(CSearchManager::HasSearchFor(kTargetA));
	EXPECT_TRUE(CSearchManager::HasSearchFor(kTargetB));
}
