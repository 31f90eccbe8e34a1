// The routing tree of one node: its shape against a brute-force model of
// the split rules, closest contacts against a brute-force sort, one contact
// per destination code with identity by the whole destination, the update
// rules, merging, the timers on the test clock and the notifications.

#include "kademlia/KadTestUtil.h"
#include "base/Preferences.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/RoutingBin.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>

using Kademlia::CContact;
using Kademlia::CRoutingBin;
using Kademlia::CRoutingZone;
using kad_test::MakeDestination;
using kad_test::TestTree;

namespace {

// Grows routing trees through TestTree and compares them with independent calculations. Contacts
// are placed by XOR distance from the own id, so the helpers build a distance first and
// IdAtDistance turns it into the id that has it. ShapeModel takes the same additions as the real
// tree, and CollectShape flattens that tree into the same tuples for comparison. Each test has its
// own TestTree, whose clock, observer and recorded lookups it steers or reads. A CContact held by
// a test shares its state with the stored one, so changes show on both sides.
CKadId128 IdAtDistance(const TestTree& tree, const CKadId128& distance)
{
	return CKadId128::XorOf(distance, tree.context->OwnId());
}

// A distance whose leading bits are the given text of "0" and "1", the rest
// from seed.
CKadId128 DistanceWithPrefix(const std::string& prefix, uint32_t seed)
{
	// The seed makes a distance repeatable, and different seeds give different contacts under one
	// prefix.
	std::mt19937 random(seed);
	CKadId128 distance = kad_test::RandomId(random);
	// Bit 0 is the most significant bit, the one the root splits on. The prefix "0000" thus leads
	// to index 0 at level 4.
	for (size_t i = 0; i < prefix.size(); ++i) {
		distance.SetBit(unsigned(i), prefix[i] == '1');
	}
	return distance;
}

// The split rules written out once more, on paths of bits.
class ShapeModel {
public:
	// The path holds the bits from the root down, so its length is the level and the bit that a
	// split looks at next. The root has an empty path.
	struct Leaf {
		std::string path;
		std::set<CKadId128> ids;
	};

	// The empty path matches every distance, so LeafOf finds a leaf from the first contact on.
	ShapeModel() { m_leaves.push_back(Leaf()); }

	// Returns whether the contact is stored. It loops because one split may not make room: if ten
	// held ids and the new one all begin with 0, the zero side is full again and has to split at
	// the next bit.
	bool Add(const CKadId128& id, const CKadId128& distance, uint32_t code)
	{
		if (m_ids.count(id)) {
			return false;
		}
		for (;;) {
			const size_t at = LeafOf(distance);
			Leaf& leaf = m_leaves[at];
			if (leaf.ids.size() < 10) {
				// The code is looked at only once a leaf has room. A contact with a code in use
				// can therefore split full leaves and still be refused, and the expected shape
				// includes those splits.
				if (m_codes.count(code)) {
					return false;
				}
				leaf.ids.insert(id);
				m_ids[id] = distance;
				m_codes.insert(code);
				return true;
			}
			// A full leaf that may not split turns the newcomer away; no held contact makes room
			// for it.
			if (!MaySplit(leaf.path)) {
				return false;
			}
			Leaf zero{leaf.path + "0", {}};
			Leaf one{leaf.path + "1", {}};
			const unsigned level = unsigned(leaf.path.size());
			// The ids are shared out by the bit of their distance, not of the id itself, which is
			// why m_ids keeps the distance of each id.
			for (const CKadId128& held : leaf.ids) {
				(m_ids[held].GetBit(level) ? one : zero).ids.insert(held);
			}
			// This ends the life of the leaf reference, so both halves are filled as separate
			// objects before it.
			m_leaves.erase(m_leaves.begin() + at);
			m_leaves.push_back(zero);
			m_leaves.push_back(one);
		}
	}

	// (level, index as hex, ids) of every leaf, sorted.
	std::vector<std::tuple<unsigned, std::string, std::set<CKadId128>>> Shape() const
	{
		std::vector<std::tuple<unsigned, std::string, std::set<CKadId128>>> shape;
		for (const Leaf& leaf : m_leaves) {
			CKadId128 index;
			// Bits enter at the low end, so path "101" becomes level 3 with index 5. The level is
			// needed beside the index because "0" and "00" both have index 0.
			for (char bit : leaf.path) {
				index.ShiftLeftBits(1);
				index.SetBit(127, bit == '1');
			}
			shape.emplace_back(unsigned(leaf.path.size()), std::string(index.HexText().mb_str()), leaf.ids);
		}
		std::sort(shape.begin(), shape.end());
		return shape;
	}

private:
	static bool MaySplit(const std::string& path)
	{
		// The last split is at level 126 and makes leaves of level 127, which have to stay whole.
		if (path.size() >= 127) {
			return false;
		}
		if (path.size() < 4) {
			return true;
		}
		// The index (the path read as a number) below 5.
		const size_t firstOne = path.find('1');
		// A path of zeros is the zone around the own id and may go on splitting down to the level
		// limit.
		if (firstOne == std::string::npos) {
			return true;
		}
		// Four or more significant bits mean at least 8, which is over the limit. Leaving here
		// also keeps std::stoul away from long paths that would not fit its result.
		const size_t significant = path.size() - firstOne;
		if (significant > 3) {
			return false;
		}
		// For example "0100" gives "100", which is 4 and may split, while "0101" gives 5 and may
		// not.
		return std::stoul(path.substr(firstOne), nullptr, 2) < 5;
	}

	// The paths divide all distances without overlap, since a split replaces a leaf by its two
	// halves. One leaf matches, whatever the order of the vector.
	size_t LeafOf(const CKadId128& distance) const
	{
		for (size_t i = 0; i < m_leaves.size(); ++i) {
			const std::string& path = m_leaves[i].path;
			bool match = true;
			for (size_t b = 0; b < path.size() && match; ++b) {
				match = distance.GetBit(unsigned(b)) == unsigned(path[b] - '0');
			}
			if (match) {
				return i;
			}
		}
		return 0;
	}

	std::vector<Leaf> m_leaves;
	std::map<CKadId128, CKadId128> m_ids;
	// Codes are kept for the whole tree, not per leaf, so a code taken in one leaf blocks it in
	// the others.
	std::set<uint32_t> m_codes;
};

// Appends the leaves below a zone as level, index and ids. The order follows the walk, so the
// caller sorts before comparing with ShapeModel::Shape.
void CollectShape(const CRoutingZone& zone, std::vector<std::tuple<unsigned, std::string, std::set<CKadId128>>>& shape)
{
	if (zone.IsLeaf()) {
		std::set<CKadId128> ids;
		for (const CContact& contact : zone.GetBin()->Contacts()) {
			ids.insert(contact.GetKadId());
		}
		EXPECT_LE(zone.GetBin()->GetSize(), CRoutingBin::CAPACITY);
		shape.emplace_back(zone.GetLevel(), std::string(zone.GetIndex().HexText().mb_str()), ids);
		return;
	}
	EXPECT_EQ(nullptr, zone.GetBin());
	CollectShape(*zone.GetSubZone(0), shape);
	CollectShape(*zone.GetSubZone(1), shape);
}

// A distance near the own id now and then, so that the tree grows deep.
CKadId128 RandomDistance(std::mt19937& random)
{
	CKadId128 distance = kad_test::RandomId(random);
	// About half the draws move right by 0 to 47 bits and so start with that many zeros. Plain
	// random distances would rarely get there, as each further zero bit halves their number.
	if (random() & 1) {
		CKadId128 shifted;
		const unsigned shift = random() % 48;
		// The bits above the shift stay zero, and those pushed past bit 127 are dropped.
		for (unsigned bit = shift; bit < 128; ++bit) {
			shifted.SetBit(bit, distance.GetBit(bit - shift));
		}
		distance = shifted;
	}
	return distance;
}

} // namespace

TEST(KadRoutingTree, TenThousandContactsFollowTheSplitRules)
{
	TestTree tree;
	ShapeModel model;
	std::mt19937 random(2024);
	size_t stored = 0;
	for (int i = 0; i < 10000; ++i) {
		const CKadId128 distance = RandomDistance(random);
		const CKadId128 id = IdAtDistance(tree, distance);
		// The model has no rule for the own id, so distance zero is left out.
		if (id == tree.context->OwnId()) {
			continue;
		}
		// Codes from a small range: some collide.
		const uint32_t code = 1 + random() % 40000;
		const bool expected = model.Add(id, distance, code);
		// Comparing after each contact stops the test at the first one that model and tree treat
		// differently, instead of showing only a wrong shape at the end.
		ASSERT_EQ(expected, tree.Add(tree.Contact(id, code))) << i;
		stored += expected ? 1 : 0;
	}
	std::vector<std::tuple<unsigned, std::string, std::set<CKadId128>>> shape;
	CollectShape(*tree.root, shape);
	std::sort(shape.begin(), shape.end());
	EXPECT_EQ(model.Shape(), shape);
	EXPECT_EQ(stored, tree.root->CountContacts());
	EXPECT_EQ(stored, tree.context->RoutingContactCount());
	// Contacts moved by a split must not be announced again, so the observer's count equals the
	// number stored.
	EXPECT_EQ(int(stored), tree.observer.added);
	EXPECT_GT(stored, 200u) << "a deep tree was grown";

	// Every leaf registered for its timers, no inner zone.
	for (CRoutingZone* zone : tree.context->TimerZones()) {
		EXPECT_TRUE(zone->IsLeaf());
	}
	EXPECT_EQ(shape.size(), tree.context->TimerZones().size());
}

// Checks the tree walk of CollectClosest against a plain sort of all contacts, for targets near
// the own id and far from it.
TEST(KadRoutingTree, ClosestContactsEqualABruteForceSort)
{
	TestTree tree;
	std::mt19937 random(99);
	for (int i = 0; i < 6000; ++i) {
		const CKadId128 id = IdAtDistance(tree, RandomDistance(random));
		// About one contact in five is unverified and has to be left out of the results.
		CContact contact = tree.Contact(id, 1 + random() % 1000000, 8, random() % 5 != 0);
		if (tree.Add(contact) && random() % 3 == 0) {
			// Works on the stored contact through the shared state. Some contacts get a better
			// type this way, so the filter with maxType 2 has something to let through.
			contact.RefreshType(tree.now);
		}
	}
	std::vector<CContact> all;
	tree.root->CopyAllContacts(all);
	ASSERT_GT(all.size(), 100u);

	const size_t counts[] = {1, 2, 10, 11, 50, 300, 100000};
	// The target alternates every 2 rounds, the type limit every 3 and the count every 7. These
	// have no common factor, so all combinations occur within 42 rounds.
	for (int round = 0; round < 200; ++round) {
		const CKadId128 target = round % 2 ? kad_test::RandomId(random)
		                                   : IdAtDistance(tree, RandomDistance(random));
		const size_t count = counts[round % 7];
		const uint8_t maxType = round % 3 == 0 ? 2 : 4;
		std::map<CKadId128, CContact> result;
		// The tree is laid out by distance from the own id, so the target is passed both as an id
		// and as its distance from there. The result is keyed by distance to the target and
		// iterates from the nearest on.
		tree.root->CollectClosest(maxType, target, CKadId128::XorOf(target, tree.context->OwnId()), count, result);

		std::vector<std::pair<CKadId128, CKadId128>> expected;
		for (const CContact& contact : all) {
			if (contact.IsVerified() && contact.GetType() <= maxType) {
				expected.emplace_back(CKadId128::XorOf(target, contact.GetKadId()), contact.GetKadId());
			}
		}
		// Pairs sort by distance first, and different ids have different distances to one target,
		// so there are no ties.
		std::sort(expected.begin(), expected.end());
		// The minimum matters for large counts such as 100000, where a plain resize would add
		// empty pairs instead of cutting the list.
		expected.resize(std::min(expected.size(), count));
		std::vector<std::pair<CKadId128, CKadId128>> got;
		for (const auto& entry : result) {
			got.emplace_back(entry.first, entry.second.GetKadId());
		}
		ASSERT_EQ(expected, got) << "round " << round << " count " << count;
	}
}

TEST(KadRoutingTree, EleventhContactSplitsTheRootByTheFirstDistanceBit)
{
	TestTree tree;
	for (uint32_t i = 0; i < 10; ++i) {
		// i = 0, 3, 6 and 9 go to the zero side and the other six to the one side. The eleventh
		// contact below starts with 0, which makes 5 and 6.
		ASSERT_TRUE(tree.Add(tree.Contact(IdAtDistance(tree, DistanceWithPrefix(i % 3 ? "1" : "0", i)), 100 + i)));
	}
	ASSERT_TRUE(tree.root->IsLeaf());
	const int added = tree.observer.added;
	ASSERT_TRUE(tree.Add(tree.Contact(IdAtDistance(tree, DistanceWithPrefix("0", 50)), 200)));
	ASSERT_FALSE(tree.root->IsLeaf());
	EXPECT_EQ(5u, tree.root->GetSubZone(0)->CountContacts());
	EXPECT_EQ(6u, tree.root->GetSubZone(1)->CountContacts());
	for (unsigned side = 0; side < 2; ++side) {
		for (const CContact& contact : tree.root->GetSubZone(side)->GetBin()->Contacts()) {
			EXPECT_EQ(side, contact.GetDistance().GetBit(0));
		}
	}
	// The ten old contacts moved without a word.
	EXPECT_EQ(added + 1, tree.observer.added);
	EXPECT_EQ(0, tree.observer.removed);
	EXPECT_EQ(11u, tree.context->RoutingContactCount());
}

// Checks both limits of splitting from either side: index 4 against 5 at level 4, and level 126
// against 127. At level 3 even the highest index, 7, may split.
TEST(KadRoutingTree, FarLeavesDoNotSplit)
{
	struct Case {
		uint32_t level;
		uint32_t index;
		bool splits;
	};
	const Case cases[] = {{4, 5, false}, {4, 4, true}, {3, 7, true}, {127, 0, false}, {126, 0, true}};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << "level " << c.level << " index " << c.index);
		TestTree tree;
		// The leaf is built directly at its place instead of being grown there. The same ids go
		// into it in every case, as AddOrUpdateContact on a leaf does not compare them with its
		// index.
		CRoutingZone leaf(*tree.context, nullptr, c.level, CKadId128(0, 0, 0, c.index));
		EXPECT_EQ(c.splits, leaf.MaySplit());
		for (uint32_t i = 0; i < 10; ++i) {
			bool update = true;
			// Starts as true so that the check below shows the call clearing it when it stores a
			// new contact.
			bool verified = false;
			ASSERT_TRUE(leaf.AddOrUpdateContact(tree.Contact(CKadId128(1, 0, 0, i), 10 + i), update, verified));
			EXPECT_FALSE(update);
		}
		bool update = true;
		bool verified = false;
		const bool stored = leaf.AddOrUpdateContact(tree.Contact(CKadId128(2, 0, 0, 0), 99), update, verified);
		EXPECT_FALSE(update);
		EXPECT_EQ(c.splits, !leaf.IsLeaf());
		// Only whole leaves have their result checked, because a split does not ensure room. From
		// level 4, index 4 the children have index 8 or 9 and may not split again, and all eleven
		// ids here share bit 4, so one child would need to hold them all.
		if (!c.splits) {
			EXPECT_FALSE(stored);
			EXPECT_EQ(10u, leaf.CountContacts());
		}
	}
}

// The last argument of tree.Contact picks one of several destinations that share a code. The tests
// below tell them apart by their raw bytes, which the code alone cannot do.
TEST(KadRoutingTree, OneContactPerDestinationCodeButIdentityByTheWholeDestination)
{
	TestTree tree;
	const CKadId128 idA = IdAtDistance(tree, DistanceWithPrefix("0", 1));
	const CKadId128 idB = IdAtDistance(tree, DistanceWithPrefix("1", 2));
	ASSERT_TRUE(tree.Add(tree.Contact(idA, 0x777, 8, true, 0)));
	// Another node with the same code: refused, whatever bin it would go to.
	{
		tolvo_test::LogCapture log;
		// The verbose flag is global, so its old value is kept and put back for the tests that
		// follow.
		const bool verbose = CPreferenceStore::VerboseDebug;
		CPreferenceStore::VerboseDebug = true;
		theLogger.SetCategoryEnabled(LOGCAT_KAD_ROUTING, true);
		EXPECT_FALSE(tree.Add(tree.Contact(idB, 0x777, 8, true, 1)));
		EXPECT_FALSE(tree.Update(tree.Contact(idA, 0x777, 8, true, 1)));
		theLogger.SetCategoryEnabled(LOGCAT_KAD_ROUTING, false);
		CPreferenceStore::VerboseDebug = verbose;
		EXPECT_TRUE(log.HasLine(wxT("Ignored kad contact (IP=777) - too many contacts with the same IP (global)")));
		// The codes are logged in hex, and both read 777 because the line shows only the code,
		// although the destinations differ.
		EXPECT_TRUE(log.HasLine(wxT("Rejected kad contact IP change on update (old IP=777, requested IP=777) - too many contacts with the same IP (global)")));
	}
	EXPECT_EQ(1u, tree.context->DestinationCodeCount(0x777));

	// A node that made a destination with the stored contact's code tries
	// to take the contact over: the whole destination differs, so it is a
	// move to a code in use, and refused.
	const std::string original = kad_test::RawBytes(MakeDestination(0x777, 0));
	EXPECT_FALSE(tree.Update(tree.Contact(idA, 0x777, 8, true, 1)));
	// This shares its state with the entry in the tree, so SetVerified below changes the stored
	// contact, and later calls on the tree show up here.
	CContact stored = tree.root->FindContact(idA);
	EXPECT_EQ(original, kad_test::RawBytes(stored.GetUDPDest()));
	EXPECT_TRUE(stored.IsVerified());
	// Nor does it verify the contact, or pass as acceptable.
	stored.SetVerified(false);
	EXPECT_FALSE(tree.root->MarkContactVerified(MakeDestination(0x777, 1), idA));
	EXPECT_FALSE(stored.IsVerified());
	EXPECT_TRUE(tree.root->MarkContactVerified(MakeDestination(0x777, 0), idA));
	EXPECT_TRUE(stored.IsVerified());
	// A code in use is acceptable only for the same id with the same whole destination. Another id
	// needs a free code, such as 0x778.
	EXPECT_FALSE(tree.root->IsContactAcceptable(tree.Contact(idA, 0x777, 8, true, 1)));
	EXPECT_TRUE(tree.root->IsContactAcceptable(tree.Contact(idA, 0x777, 8, true, 0)));
	EXPECT_FALSE(tree.root->IsContactAcceptable(tree.Contact(idB, 0x777, 8, true, 2)));
	EXPECT_TRUE(tree.root->IsContactAcceptable(tree.Contact(idB, 0x778)));

	// The exact same destination refreshes.
	bool verified = false;
	// The offer is unverified, yet true comes back: a refresh keeps the stored flag and reports
	// it.
	EXPECT_TRUE(tree.Update(tree.Contact(idA, 0x777, 8, false, 0), &verified));
	EXPECT_TRUE(verified);
	EXPECT_EQ(CContact::TYPE_NEW_ANSWERING, stored.GetType());

	// A dropped contact frees its code.
	tree.root->GetBin()->DropContact(stored);
	EXPECT_EQ(0u, tree.context->DestinationCodeCount(0x777));
	EXPECT_TRUE(tree.Add(tree.Contact(idB, 0x777, 8, true, 1)));
}

TEST(KadRoutingTree, UpdateRules)
{
	const CKadId128 id = CKadId128(0x40000000u, 1, 2, 3);
	const CKadId128 other = CKadId128(0x50000000u, 1, 2, 3);
	{
		SCOPED_TRACE("a key for our destination needs that key");
		TestTree tree;
		tree.publicCode = 0xBEEF;
		// The key 0x1234 is tied to the code 0xBEEF, which is the node's own public code at this
		// point, so the key is in force.
		CContact keyed(id, MakeDestination(10), CI2PAddress::null, 8, 0x1234, 0xBEEF, true, tree.context->OwnId(), tree.now);
		ASSERT_TRUE(tree.Add(keyed));
		{
			tolvo_test::LogCapture log;
			const bool verbose = CPreferenceStore::VerboseDebug;
			CPreferenceStore::VerboseDebug = true;
			theLogger.SetCategoryEnabled(LOGCAT_KAD_ROUTING, true);
			EXPECT_FALSE(tree.Update(tree.Contact(id, 11)));
			theLogger.SetCategoryEnabled(LOGCAT_KAD_ROUTING, false);
			CPreferenceStore::VerboseDebug = verbose;
			// The codes appear in hex: b is the offered 11 and a the stored 10.
			EXPECT_TRUE(log.HasLine(wxT("Sender (b) tried to update contact entry but failed to provide the proper sender key (Sent Empty: Yes) for the entry (a) - denying update")));
		}
		EXPECT_EQ(10u, keyed.GetUDPCode());
		// The same key opens the entry for the move from code 10 to 11, even though the offer is
		// unverified.
		CContact withKey(id, MakeDestination(11), CI2PAddress::null, 8, 0x1234, 0xBEEF, false, tree.context->OwnId(), tree.now);
		EXPECT_TRUE(tree.Update(withKey));
		EXPECT_EQ(11u, keyed.GetUDPCode());
		// After our own destination changed, the stored key counts no more.
		tree.publicCode = 0xCAFE;
		EXPECT_TRUE(tree.Update(tree.Contact(id, 12)));
		EXPECT_EQ(12u, keyed.GetUDPCode());
	}
	{
		SCOPED_TRACE("legacy Kad2 contacts that sent a hello only refresh");
		TestTree tree;
		CContact legacy = tree.Contact(id, 20, 3, true);
		bool verified = false;
		ASSERT_TRUE(tree.root->AddNewContact(legacy, verified, false, false, true));
		ASSERT_TRUE(legacy.GetReceivedHello());
		// Neither the new code 21 nor the higher version 4 gets in. Only an offer with the stored
		// code and version is accepted, and it renews the type.
		EXPECT_FALSE(tree.Update(tree.Contact(id, 21, 3)));
		EXPECT_FALSE(tree.Update(tree.Contact(id, 20, 4)));
		EXPECT_EQ(20u, legacy.GetUDPCode());
		EXPECT_EQ(3, legacy.GetVersion());
		EXPECT_TRUE(tree.Update(tree.Contact(id, 20, 3, false), &verified));
		EXPECT_TRUE(verified);
		EXPECT_EQ(CContact::TYPE_NEW_ANSWERING, legacy.GetType());
	}
	{
		SCOPED_TRACE("full updates");
		TestTree tree;
		CContact stored = tree.Contact(id, 30, 6, true);
		ASSERT_TRUE(tree.Add(stored));
		ASSERT_TRUE(tree.Add(tree.Contact(other, 31)));
		// To a code another contact holds: refused, nothing changes.
		EXPECT_FALSE(tree.Update(tree.Contact(id, 31, 8)));
		EXPECT_EQ(30u, stored.GetUDPCode());
		EXPECT_EQ(6, stored.GetVersion());
		// To a free code, unverified: moves and loses verified.
		bool verified = true;
		EXPECT_TRUE(tree.Update(tree.Contact(id, 32, 7, false), &verified));
		EXPECT_EQ(32u, stored.GetUDPCode());
		EXPECT_EQ(7, stored.GetVersion());
		EXPECT_FALSE(stored.IsVerified());
		EXPECT_FALSE(verified);
		EXPECT_EQ(1u, tree.context->DestinationCodeCount(32));
		EXPECT_EQ(0u, tree.context->DestinationCodeCount(30));
		// A verified offer sets it again.
		EXPECT_TRUE(tree.Update(tree.Contact(id, 33, 7, true), &verified));
		EXPECT_TRUE(stored.IsVerified());
		// A lower version at the same destination changes nothing.
		EXPECT_FALSE(tree.Update(tree.Contact(id, 33, 5, true)));
		EXPECT_EQ(7, stored.GetVersion());
		// A lower version at a free code still moves the contact (and it
		// loses verified) but keeps its version.
		EXPECT_FALSE(tree.Update(tree.Contact(id, 34, 5, true)));
		EXPECT_EQ(34u, stored.GetUDPCode());
		EXPECT_EQ(7, stored.GetVersion());
		EXPECT_FALSE(stored.IsVerified());
		// Without the update flag a known id is left alone.
		EXPECT_FALSE(tree.Add(tree.Contact(id, 35, 8)));
		EXPECT_EQ(34u, stored.GetUDPCode());
	}
	{
		SCOPED_TRACE("own id, invalid and filtered destinations");
		TestTree tree;
		tree.env.isFiltered = [](uint32_t code) { return code == 66; };
		// The zones refer to the context, so the root has to go before the context is replaced.
		// The new context has a known own id, which the first offer below repeats.
		tree.root.reset();
		tree.context.reset(new Kademlia::CNodeContext(tree.env, CKadId128(1, 1, 1, 1)));
		tree.root.reset(new CRoutingZone(*tree.context));
		bool verified = false;
		EXPECT_FALSE(tree.root->AddFilteredContact(tree.Contact(CKadId128(1, 1, 1, 1), 65), verified, false, false, false));
		EXPECT_FALSE(tree.root->AddFilteredContact(tree.Contact(id, 66), verified, false, false, false));
		EXPECT_FALSE(tree.root->AddFilteredContact(
			CContact(id, CI2PAddress::null, CI2PAddress::null, 8, 0, 0, true, tree.context->OwnId(), tree.now), verified,
			false, false, false));
		EXPECT_TRUE(tree.root->AddFilteredContact(tree.Contact(id, 67), verified, false, true, false));
		EXPECT_FALSE(tree.root->FindContact(id).GetProbeKad2()) << "contacts of nodes.dat are not probed";
	}
}

TEST(KadRoutingTree, CollectClosestSkipsUnverifiedAndHighTypes)
{
	TestTree tree;
	CContact near = tree.Contact(IdAtDistance(tree, CKadId128(0, 0, 0, 1)), 1);
	CContact middle = tree.Contact(IdAtDistance(tree, CKadId128(0, 0, 0, 2)), 2);
	CContact far = tree.Contact(IdAtDistance(tree, CKadId128(0, 0, 0, 3)), 3);
	CContact hidden = tree.Contact(IdAtDistance(tree, CKadId128(0, 0, 0, 4)), 4, 8, false);
	for (CContact* contact : {&near, &middle, &far, &hidden}) {
		ASSERT_TRUE(tree.Add(*contact));
	}
	const CKadId128 target = tree.context->OwnId();
	std::map<CKadId128, CContact> result;
	// The target is the own id, so its distance from there is zero.
	tree.root->CollectClosest(4, target, CKadId128(), 2, result);
	ASSERT_EQ(2u, result.size());
	EXPECT_EQ(near, result.begin()->second);
	EXPECT_EQ(middle, std::next(result.begin())->second);
	tree.root->CollectClosest(4, target, CKadId128(), 10, result);
	EXPECT_EQ(3u, result.size()) << "never the unverified one";
	near.RefreshType(tree.now);
	// The same map is used again and goes from three entries to one, so each call starts by
	// emptying it. A new contact has a type above 2, which leaves only the refreshed one.
	tree.root->CollectClosest(2, target, CKadId128(), 10, result);
	ASSERT_EQ(1u, result.size());
	EXPECT_EQ(near, result.begin()->second);
}

TEST(KadRoutingTree, MergingSparseSiblingsMovesContactsSilently)
{
	struct Case {
		size_t zeros;
		size_t ones;
		uint32_t merges;
	};
	// Two leaves merge when they hold fewer than five contacts together: 2 + 2 merges, 3 + 2 does
	// not. An empty side is no obstacle.
	const Case cases[] = {{2, 2, 1}, {3, 2, 0}, {1, 3, 1}, {0, 4, 1}};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.zeros << " + " << c.ones);
		TestTree tree;
		for (uint32_t i = 0; i < 11; ++i) {
			// Six contacts go to the zero side and five to the one side, enough to split the root
			// once. The leaves are then trimmed to the sizes of the case.
			ASSERT_TRUE(tree.Add(tree.Contact(IdAtDistance(tree, DistanceWithPrefix(i < 6 ? "0" : "1", i)), 10 + i)));
		}
		ASSERT_FALSE(tree.root->IsLeaf());
		const size_t keep[2] = {c.zeros, c.ones};
		for (unsigned side = 0; side < 2; ++side) {
			CRoutingBin* bin = tree.root->GetSubZone(side)->GetBin();
			while (bin->GetSize() > keep[side]) {
				bin->DropContact(bin->GetOldest());
			}
		}
		// Taken after the trimming, so a difference later can only come from the merge.
		const int added = tree.observer.added;
		const int removed = tree.observer.removed;
		const size_t codes = c.zeros + c.ones;
		EXPECT_EQ(c.merges, tree.root->MergeSparseLeaves());
		EXPECT_EQ(c.merges != 0, tree.root->IsLeaf());
		EXPECT_EQ(codes, tree.root->CountContacts());
		EXPECT_EQ(codes, tree.context->RoutingContactCount());
		EXPECT_EQ(added, tree.observer.added);
		EXPECT_EQ(removed, tree.observer.removed);
		// After a merge the root is registered for the timers in place of its two former leaves.
		EXPECT_EQ(c.merges ? 1u : 2u, tree.context->TimerZones().size());
	}
}

// Runs the same five contacts with two values of keep: 0 lets dead contacts be dropped, while 50
// is above the table's size and holds on to them.
TEST(KadRoutingTree, SmallTimerExpiresDeadContactsAndPingsTheOldest)
{
	for (const uint32_t keep : {0u, 50u}) {
		SCOPED_TRACE(testing::Message() << "keep " << keep);
		TestTree tree;
		tree.keep = keep;
		std::vector<CContact> contacts;
		for (uint32_t i = 0; i < 5; ++i) {
			contacts.push_back(tree.Contact(CKadId128(0x11110000u + i, 0, 0, 0), 40 + i));
			ASSERT_TRUE(tree.Add(contacts.back()));
		}
		CRoutingZone& leaf = *tree.root;
		// First pass: expiry 0 becomes now, which does not count as past
		// yet: the oldest only moves to the back.
		tree.now += 10;
		leaf.OnSmallTimer();
		for (const CContact& contact : contacts) {
			EXPECT_EQ(tree.now, contact.GetExpireTime());
			EXPECT_EQ(CContact::TYPE_NEW, contact.GetType());
		}
		// The first contact went to the back, so the second one is now the oldest and is next in
		// turn.
		EXPECT_EQ(contacts[1], leaf.GetBin()->GetOldest());
		// The next pass pings the oldest: it ages to dead with a short
		// expiry.
		tree.now += 60;
		leaf.OnSmallTimer();
		EXPECT_EQ(CContact::TYPE_DEAD, contacts[1].GetType());
		EXPECT_EQ(tree.now + 120, contacts[1].GetExpireTime());
		// Later passes ping the others until all are dead.
		for (int pass = 0; pass < 30; ++pass) {
			tree.now += 60;
			leaf.OnSmallTimer();
		}
		if (keep == 0) {
			EXPECT_EQ(0u, leaf.CountContacts()) << "dead and expired: dropped";
			EXPECT_EQ(5, tree.observer.removed);
		} else {
			EXPECT_EQ(5u, leaf.CountContacts()) << "kept while the table is small";
			for (const CContact& contact : contacts) {
				EXPECT_EQ(CContact::TYPE_DEAD, contact.GetType());
			}
		}
	}
}

TEST(KadRoutingTree, LookupTimerAndEstimates)
{
	TestTree tree;
	// Grow the zone near the own id four levels deep.
	for (uint32_t i = 0; i < 60; ++i) {
		// The result is ignored because some contacts may be refused; only the depth of the tree
		// matters here.
		tree.Add(tree.Contact(IdAtDistance(tree, DistanceWithPrefix(i % 2 ? "00001" : "0000", 1000 + i)), 500 + i));
	}
	size_t lookups = 0;
	for (CRoutingZone* zone : tree.context->TimerZones()) {
		ASSERT_TRUE(zone->IsLeaf());
		const bool far = zone->GetIndex().CompareToValue(5) >= 0 && zone->GetLevel() > 3;
		const bool ran = zone->OnLookupTimer();
		// A far leaf looks up only while at least 8 of its 10 places are free, that is with two
		// contacts or fewer. Other leaves always do.
		EXPECT_EQ(!(far && zone->GetBin()->GetRemaining() < 8), ran);
		if (!ran) {
			continue;
		}
		ASSERT_EQ(++lookups, tree.lookups.size());
		EXPECT_FALSE(tree.lookups.back().second);
		// The target lies in the zone: its distance starts with the path.
		const CKadId128 distance = CKadId128::XorOf(tree.lookups.back().first, tree.context->OwnId());
		for (unsigned bit = 0; bit < zone->GetLevel(); ++bit) {
			// The index sits at the low end and the distance is read from the top. At level 3,
			// index bit 125 therefore goes with distance bit 0.
			EXPECT_EQ(zone->GetIndex().GetBit(128 - zone->GetLevel() + bit), distance.GetBit(bit));
		}
		if (zone->GetLevel() < 4) {
			// Above level 4 the estimate takes all zones of that level as full: at level 2 it is 4
			// zones of 10, so 40.
			EXPECT_EQ((1u << zone->GetLevel()) * 10, zone->EstimateUserCount());
		}
	}
	EXPECT_GT(lookups, 0u);
	EXPECT_FALSE(tree.root->OnLookupTimer()) << "inner zones never look up";
	EXPECT_EQ(0u, tree.root->EstimateUserCount());
}

TEST(KadRoutingTree, DeletingTheRootTakesEveryContactOut)
{
	TestTree tree;
	std::mt19937 random(5);
	for (int i = 0; i < 500; ++i) {
		tree.Add(tree.Contact(IdAtDistance(tree, RandomDistance(random)), 1 + i));
	}
	const size_t count = tree.root->CountContacts();
	// These copies keep the contacts alive past the root, so their state can still be asked for
	// afterwards.
	std::vector<CContact> held;
	tree.root->CopyAllContacts(held);
	tree.root.reset();
	EXPECT_EQ(0u, tree.context->RoutingContactCount());
	EXPECT_EQ(int(count), tree.observer.removed);
	EXPECT_TRUE(tree.observer.present.empty());
	EXPECT_TRUE(tree.context->TimerZones().empty());
	for (const CContact& contact : held) {
		EXPECT_FALSE(contact.InRoutingTable());
		EXPECT_EQ(0u, tree.context->DestinationCodeCount(contact.GetUDPCode()));
	}
}

TEST(KadRoutingTree, VersionEightShareIsCountedOnceAMinute)
{
	TestTree tree;
	for (uint32_t i = 0; i < 8; ++i) {
		// Six of the eight contacts have version 8, a share of 0.75.
		ASSERT_TRUE(tree.Add(tree.Contact(CKadId128(0x20000000u * i + 1, 0, 0, i), 300 + i, i < 6 ? 8 : 5)));
	}
	CKadPreferences prefs(wxString(), [&tree]() { return tree.now; });
	EXPECT_FLOAT_EQ(0.75f, prefs.CountVersion8Contacts(*tree.root));
	// The true share is now 6 of 9, but it shows only once more than 60 seconds have passed: at
	// exactly 60 the stored value still counts.
	ASSERT_TRUE(tree.Add(tree.Contact(CKadId128(0x30000000u, 5, 5, 5), 400, 2)));
	tree.now += 60;
	EXPECT_FLOAT_EQ(0.75f, prefs.CountVersion8Contacts(*tree.root)) << "within a minute: the stored share";
	tree.now += 1;
	EXPECT_FLOAT_EQ(6.0f / 9.0f, prefs.CountVersion8Contacts(*tree.root));
}

// Calls the context directly, without a zone. A repeated entry or exit has to change nothing, or
// the contact count would drift away from what the tree holds.
TEST(KadRoutingTree, EnteringAndLeavingAreAnnouncedOnce)
{
	TestTree tree;
	CContact contact = tree.Contact(CKadId128(9, 9, 9, 9), 0x999);
	tree.context->EnterRoutingTable(contact);
	tree.context->EnterRoutingTable(contact);
	EXPECT_EQ(1, tree.observer.added);
	EXPECT_EQ(1u, tree.context->RoutingContactCount());
	tree.context->LeaveRoutingTable(contact);
	tree.context->LeaveRoutingTable(contact);
	EXPECT_EQ(1, tree.observer.removed);
	EXPECT_EQ(0u, tree.context->RoutingContactCount());
}
