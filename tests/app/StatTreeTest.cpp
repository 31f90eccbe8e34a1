/*
 * Builds small statistics trees by hand and checks the nodes in their two outputs: the text from
 * GetDisplayString and the tag tree from CreateECTag. A tag carries the label template, the node's
 * id, its values with their kind, and tags for its visible children; an invisible node gives no
 * tag. Derived nodes such as averages, ratios and totals hold pointers to their source counters
 * and read them when asked, so a test changes a source and looks at the derived node afterwards.
 * FakeStatClock sets the time for the timers, and two file-level totals stand behind the all-time
 * figures.
 */
#include <gtest/gtest.h>

#include "app/FakeStatClock.h"
#include "app/StatTree.h"
#include "base/Helpers.h"

#include <wx/regex.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using tolvo_test::FakeStatClock;

std::vector<uint32_t> KeysOf(const CStatTreeItemBase& node)
{
	std::vector<uint32_t> keys;
	for (const CStatTreeItemBase* child : node.GetChildren()) {
		keys.push_back(child->GetKey());
	}
	return keys;
}

// Counts direct children only; a node tag also holds its id and its values, so the size of its
// child list would be too large.
size_t CountNodeTags(const CStatECTag& tag)
{
	size_t count = 0;
	for (const CStatECTag& child : tag.children) {
		count += child.name == StatECTagName::Node;
	}
	return count;
}

// Copies of the value tags of a node tag.
std::vector<CStatECTag> ValuesOf(const CStatECTag& tag)
{
	// Copies, because callers pass the tag of a temporary unique_ptr, which is gone at the end of
	// the calling statement; pointers into it would dangle.
	std::vector<CStatECTag> values;
	for (const CStatECTag& child : tag.children) {
		if (child.name == StatECTagName::Value) {
			values.push_back(child);
		}
	}
	return values;
}

// The kind carried by a value tag; 0 when it carries none.
uint64_t TypeOf(const CStatECTag& value)
{
	const CStatECTag* type = value.FindChild(StatECTagName::ValueType);
	// A tag that carries kind 0 therefore looks the same as one without a kind.
	return type ? type->integer : 0;
}

TEST(StatTreeItem, CounterShowsItsShareOfTheParentAndHidesAtZero)
{
	CStatTreeItemCounter64 parent(wxT("Parent: %s"), 0, CStatTreeItemCounter64::dmDefault, 12);
	auto* child = parent.AddChild(7, new CStatTreeItemCounter64(wxT("Child: %s"), stShowPercent | stHideIfZero));

	EXPECT_FALSE(child->IsVisible());
	EXPECT_EQ(nullptr, child->CreateECTag(0));
	std::unique_ptr<CStatECTag> parentTag = parent.CreateECTag(0);
	ASSERT_TRUE(parentTag);
	EXPECT_EQ(0u, CountNodeTags(*parentTag));

	*child += 3;
	EXPECT_TRUE(child->IsVisible());
	EXPECT_EQ(wxString(wxT("Child: 3 (25.00%)")), child->GetDisplayString());

	std::unique_ptr<CStatECTag> tag = child->CreateECTag(0);
	ASSERT_TRUE(tag);
	// The label is sent with its placeholder unfilled and the number apart from it, so the
	// receiver builds the line; the share is nested inside the value.
	EXPECT_EQ(wxString(wxT("Child: %s")), tag->text);
	ASSERT_EQ(StatECTagName::NodeId, tag->children.at(0).name);
	EXPECT_EQ(child->GetUniqueId(), tag->children.at(0).integer);
	std::vector<CStatECTag> values = ValuesOf(*tag);
	ASSERT_EQ(1u, values.size());
	EXPECT_EQ(3u, values[0].integer);
	EXPECT_EQ(svtInteger, TypeOf(values[0]));
	const CStatECTag* percent = values[0].FindChild(StatECTagName::Value);
	ASSERT_TRUE(percent);
	EXPECT_DOUBLE_EQ(25.0, percent->real);
	EXPECT_EQ(svtDouble, TypeOf(*percent));

	// A parent at 0 gives a share of 0, not a division by zero.
	parent.SetValue(0);
	EXPECT_EQ(wxString(wxT("Child: 3 (0.00%)")), child->GetDisplayString());
}

TEST(StatTreeItem, ByteCounterShowsASizeAndExportsItsKind)
{
	CStatTreeItemCounter64 counter(wxT("Size: %s"), stShowPercent, CStatTreeItemCounter64::dmBytes, 2048);
	EXPECT_EQ(wxT("Size: ") + FormatSize(2048), counter.GetDisplayString());
	std::unique_ptr<CStatECTag> tag = counter.CreateECTag(0);
	std::vector<CStatECTag> values = ValuesOf(*tag);
	ASSERT_EQ(1u, values.size());
	EXPECT_EQ(2048u, values[0].integer);
	EXPECT_EQ(svtBytes, TypeOf(values[0]));
	// The percent flag has no effect without a parent to take a share of.
	EXPECT_EQ(nullptr, values[0].FindChild(StatECTagName::Value));
}

TEST(StatTreeItem, SortedNodeInsertsByKeyLargestFirst)
{
	CStatTreeItemBase sorted(wxT("sorted"), stSortChildren);
	sorted.AddChild(2, new CStatTreeItemBase(wxT("first two")));
	sorted.AddChild(1, new CStatTreeItemBase(wxT("one")));
	sorted.AddChild(3, new CStatTreeItemBase(wxT("three")));
	EXPECT_EQ((std::vector<uint32_t>{3, 2, 1}), KeysOf(sorted));

	// An equal key goes before the one already there.
	CStatTreeItemBase* second = sorted.AddChild(2, new CStatTreeItemBase(wxT("second two")));
	EXPECT_EQ((std::vector<uint32_t>{3, 2, 2, 1}), KeysOf(sorted));
	EXPECT_EQ(second, sorted.GetChildren()[1]);
	// With two children of key 2 the search returns the first in the list, which is the one added
	// last.
	EXPECT_EQ(second, sorted.FindChildByKey(2));
	EXPECT_TRUE(sorted.HasChildWithKey(3));
	EXPECT_FALSE(sorted.HasChildWithKey(4));

	// Without the sort flag children stay in the order in which they were added.
	CStatTreeItemBase plain(wxT("plain"));
	plain.AddChild(2, new CStatTreeItemBase(wxT("a")));
	plain.AddChild(1, new CStatTreeItemBase(wxT("b")));
	plain.AddChild(3, new CStatTreeItemBase(wxT("c")));
	EXPECT_EQ((std::vector<uint32_t>{2, 1, 3}), KeysOf(plain));
}

TEST(StatTreeItem, GrandparentAttachmentTakesTheShareOfTheGrandparent)
{
	CStatTreeItemCounter64 software(wxT("Software: %s"), 0, CStatTreeItemCounter64::dmDefault, 100);
	CStatTreeItemBase* versions = software.AddChild(2, new CStatTreeItemBase(wxT("Version")));
	// The last argument lists the node under versions but makes software its parent. versions has
	// no count of its own, so the share has to come from software: 25 of 100.
	auto* version = versions->AddChild(9, new CStatTreeItemCounter64(wxT("v9: %s"), stShowPercent,
		CStatTreeItemCounter64::dmDefault, 25), true);

	EXPECT_EQ(&software, version->GetParent());
	ASSERT_EQ(1u, versions->GetChildren().size());
	EXPECT_EQ(version, versions->GetChildren()[0]);
	EXPECT_EQ(wxString(wxT("v9: 25 (25.00%)")), version->GetDisplayString());
}

TEST(StatTreeItem, CappedNodeExportsAtMostTheLimitOfVisibleChildren)
{
	CStatTreeItemBase capped(wxT("capped"), stCapChildren);
	capped.AddChild(0, new CStatTreeItemCounter32(wxT("hidden: %s"), stHideIfZero));
	for (uint32_t i = 1; i <= 5; ++i) {
		capped.AddChild(i, new CStatTreeItemCounter32(wxT("shown: %s"), 0, CStatTreeItemCounter32::dmDefault, i));
	}
	CStatTreeItemBase uncapped(wxT("uncapped"));
	for (uint32_t i = 1; i <= 5; ++i) {
		uncapped.AddChild(i, new CStatTreeItemCounter32(wxT("shown: %s")));
	}

	// A limit of 0 means no limit, one above the number of children changes nothing, and a node
	// without stCapChildren ignores the limit. Five is the most the capped node can give, since
	// one of its six children is hidden.
	struct Case {
		CStatTreeItemBase* node;
		uint8_t limit;
		size_t exported;
	} cases[] = {
		{&capped, 2, 2}, {&capped, 1, 1}, {&capped, 0, 5}, {&capped, 9, 5}, {&uncapped, 2, 5},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.node->GetLabel() + wxString::Format(wxT(" limit %u"), c.limit));
		std::unique_ptr<CStatECTag> tag = c.node->CreateECTag(c.limit);
		ASSERT_TRUE(tag);
		EXPECT_EQ(c.exported, CountNodeTags(*tag));
	}

	// The invisible child does not use up the budget: the first two visible
	// ones are exported.
	std::unique_ptr<CStatECTag> tag = capped.CreateECTag(2);
	std::vector<uint64_t> ids;
	for (const CStatECTag& child : tag->children) {
		if (child.name == StatECTagName::Node) {
			ids.push_back(child.children.at(0).integer);
		}
	}
	// Index 0 is the hidden child, so the two expected ids are those of keys 1 and 2.
	std::vector<CStatTreeItemBase*> children = capped.GetChildren();
	EXPECT_EQ((std::vector<uint64_t>{children[1]->GetUniqueId(), children[2]->GetUniqueId()}), ids);
}

TEST(StatTreeItem, ReSortOrdersCountedChildrenByValueAndTheRestByKey)
{
	CStatTreeItemBase node(wxT("node"), stSortChildren | stSortByValue);
	const struct {
		uint32_t key;
		uint32_t value;
	} children[] = {{300, 1}, {301, 5}, {0x80000000u, 0}, {6, 9}, {0, 50}, {302, 5}};
	for (const auto& c : children) {
		node.AddChild(c.key, new CStatTreeItemCounter32(wxT("c: %s"), 0, CStatTreeItemCounter32::dmDefault, c.value));
	}
	EXPECT_EQ((std::vector<uint32_t>{0x80000000u, 302, 301, 300, 6, 0}), KeysOf(node));

	// The cast holds because each child added here is a CStatTreeItemCounter32. Raised from 1 to
	// 7, key 300 has to pass 302 and 301, which both have 5; keys 6 and 0 stay last in spite of
	// their values 9 and 50, and 0x80000000 stays first with 0.
	static_cast<CStatTreeItemCounter32*>(node.FindChildByKey(300))->SetValue(7);
	node.ReSortChildren();
	// 302 and 301 are equal and keep their order; fixed keys stay outside.
	EXPECT_EQ((std::vector<uint32_t>{0x80000000u, 300, 302, 301, 6, 0}), KeysOf(node));
}

TEST(StatTreeItem, ReconnectsShowOneLessThanTheLogins)
{
	CStatTreeItemReconnects reconnects(wxT("Reconnects: %i"));
	// Without logins the count stays at 0 rather than going below it; the first login is a
	// connection, and only the second counts as a reconnect.
	EXPECT_EQ(wxString(wxT("Reconnects: 0")), reconnects.GetDisplayString());
	++reconnects;
	EXPECT_EQ(wxString(wxT("Reconnects: 0")), reconnects.GetDisplayString());
	++reconnects;
	EXPECT_EQ(wxString(wxT("Reconnects: 1")), reconnects.GetDisplayString());
	std::vector<CStatECTag> values = ValuesOf(*reconnects.CreateECTag(0));
	ASSERT_EQ(1u, values.size());
	EXPECT_EQ(1u, values[0].integer);
}

TEST(StatTreeItem, AverageIsHiddenWhileItsDivisorIsZero)
{
	// The dividend is set from the start, so only the divisor can be the reason for hiding the
	// averages.
	CStatTreeItemCounter64 dividend(wxT(""), 0, 0, 130);
	CStatTreeItemCounter64 divisor(wxT(""));
	CStatTreeItemAverage time(wxT("Time: %s"), &dividend, &divisor, CStatTreeItemAverage::dmTime);
	CStatTreeItemAverage size(wxT("Size: %s"), &dividend, &divisor, CStatTreeItemAverage::dmBytes);
	CStatTreeItemAverage plain(wxT("Plain: %s"), &dividend, &divisor, CStatTreeItemAverage::dmDefault);

	EXPECT_FALSE(time.IsVisible());
	EXPECT_EQ(nullptr, time.CreateECTag(0));
	EXPECT_EQ(wxString(wxT("Time: -")), time.GetDisplayString());
	CStatECTag dash(StatECTagName::Node);
	// CreateECTag gives nothing for a hidden node, so the values are written into a tag made here
	// to see the dash.
	time.AddECValues(dash);
	ASSERT_EQ(1u, dash.children.size());
	EXPECT_EQ(wxString(wxT("-")), dash.children[0].text);
	EXPECT_EQ(svtString, TypeOf(dash.children[0]));

	// The averages point at the divisor and see the change: 130 / 2 = 65.
	divisor.SetValue(2);
	EXPECT_TRUE(time.IsVisible());
	EXPECT_EQ(wxT("Time: ") + FormatDuration(65), time.GetDisplayString());
	EXPECT_EQ(wxT("Size: ") + FormatSize(65), size.GetDisplayString());
	EXPECT_EQ(wxString(wxT("Plain: 65")), plain.GetDisplayString());

	const struct {
		CStatTreeItemAverage* node;
		uint64_t type;
	} exports[] = {{&time, svtTime}, {&size, svtBytes}, {&plain, 0}};
	// The three nodes send the same 65; only the kind tells the receiver whether it is a time, a
	// size or a plain number.
	for (const auto& e : exports) {
		std::vector<CStatECTag> values = ValuesOf(*e.node->CreateECTag(0));
		ASSERT_EQ(1u, values.size());
		EXPECT_EQ(65u, values[0].integer);
		EXPECT_EQ(e.type, TypeOf(values[0]));
	}
}

// The counters take the all-time totals through plain function pointers, which can't capture test
// data, so the values live here. They outlast a test; each test that reads one sets it first.
uint64_t s_totalUp = 0;
uint64_t s_totalDown = 0;
uint64_t TotalUp() { return s_totalUp; }
uint64_t TotalDown() { return s_totalDown; }

TEST(StatTreeItem, RatioTexts)
{
	CStatTreeItemUlDlCounter up(wxT("Up: %s"), &TotalUp);
	CStatTreeItemUlDlCounter down(wxT("Down: %s"), &TotalDown);
	CStatTreeItemRatio ratio(wxT("Ratio: %s"), &up, &down, &TotalUp, &TotalDown);
	// Null functions leave out the bracketed total.
	CStatTreeItemRatio sessionOnly(wxT("Ratio: %s"), &up, &down, nullptr, nullptr);

	// The larger side is divided by the smaller, and equal sides read 1 : 1.00. The total ratio
	// follows in brackets: 90 and 9 give 10.00 : 1. A session count of 0 on either side makes the
	// whole text unavailable, even with totals of 10 and 40.
	const struct {
		uint64_t up, down, totalUp, totalDown;
		const wxChar* text;
		const wxChar* sessionText;
	} cases[] = {
		{0, 0, 0, 0, wxT("Not available"), wxT("Not available")},
		{0, 5, 10, 40, wxT("Not available"), wxT("Not available")},
		{7, 0, 10, 40, wxT("Not available"), wxT("Not available")},
		{10, 5, 20, 40, wxT("2.00 : 1 (1 : 2.00)"), wxT("2.00 : 1")},
		{5, 10, 30, 30, wxT("1 : 2.00 (1 : 1.00)"), wxT("1 : 2.00")},
		{3, 3, 90, 9, wxT("1 : 1.00 (10.00 : 1)"), wxT("1 : 1.00")},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.text);
		up.SetValue(c.up);
		down.SetValue(c.down);
		s_totalUp = c.totalUp;
		s_totalDown = c.totalDown;
		EXPECT_EQ(wxString(wxT("Ratio: ")) + c.text, ratio.GetDisplayString());
		EXPECT_EQ(wxString(wxT("Ratio: ")) + c.sessionText, sessionOnly.GetDisplayString());
		std::vector<CStatECTag> values = ValuesOf(*ratio.CreateECTag(0));
		ASSERT_EQ(1u, values.size());
		EXPECT_EQ(wxString(c.text), values[0].text);
		EXPECT_EQ(svtString, TypeOf(values[0]));
	}
}

TEST(StatTreeItem, SessionCounterShowsTheAllTimeTotalBesideIt)
{
	s_totalUp = 4096;
	CStatTreeItemUlDlCounter up(wxT("Up: %s"), &TotalUp);
	// The session count doesn't add to the total, which is shown just as the function returns it.
	up += 1024;
	EXPECT_EQ(wxT("Up: ") + FormatSize(1024) + wxT(" (") + FormatSize(4096) + wxT(")"), up.GetDisplayString());
	std::vector<CStatECTag> values = ValuesOf(*up.CreateECTag(0));
	ASSERT_EQ(1u, values.size());
	EXPECT_EQ(1024u, values[0].integer);
	EXPECT_EQ(svtBytes, TypeOf(values[0]));
	const CStatECTag* total = values[0].FindChild(StatECTagName::Value);
	ASSERT_TRUE(total);
	EXPECT_EQ(4096u, total->integer);
	EXPECT_EQ(svtBytes, TypeOf(*total));
}

TEST(StatTreeItem, TimerCountsWholeSecondsOfTheStatisticsClock)
{
	FakeStatClock clock(5000);
	CStatTreeItemTimer timer(wxT("Since: %s"), stHideIfZero);
	EXPECT_FALSE(timer.IsRunning());
	EXPECT_FALSE(timer.IsVisible());
	EXPECT_EQ(0u, timer.GetTimerSeconds());
	EXPECT_EQ(wxT("Since: ") + FormatDuration(0), timer.GetDisplayString());

	timer.StartTimer();
	EXPECT_EQ(5000u, timer.GetTimerStart());
	clock.Advance(65999);
	EXPECT_TRUE(timer.IsVisible());
	// 65.999 seconds are cut, not rounded, to 65.
	EXPECT_EQ(65u, timer.GetTimerSeconds());
	EXPECT_EQ(wxT("Since: ") + FormatDuration(65), timer.GetDisplayString());
	std::vector<CStatECTag> values = ValuesOf(*timer.CreateECTag(0));
	ASSERT_EQ(1u, values.size());
	EXPECT_EQ(65u, values[0].integer);
	EXPECT_EQ(svtTime, TypeOf(values[0]));

	// A start ahead of the clock reads as no time at all.
	timer.SetStartTime(clock.Get() + 10000);
	// The unsigned difference would otherwise wrap round to a huge time.
	EXPECT_EQ(0u, timer.GetTimerMillis());

	timer.StopTimer();
	EXPECT_FALSE(timer.IsVisible());

	// A clock reading 0 still starts the timer.
	clock.Set(0);
	// The clock gives 0 as the start, so a start of 0 can't be taken to mean a stopped timer.
	timer.StartTimer();
	EXPECT_TRUE(timer.IsRunning());
}

TEST(StatTreeItem, TimerAcrossTheThirtyTwoBitMillisecondBoundary)
{
	FakeStatClock clock((uint64_t(1) << 32) - 1000);
	CStatTreeItemTimer timer(wxT("Uptime: %s"));
	timer.StartTimer();
	// The clock goes from 4294966296 to 4294972296. Kept in 32 bits the second reading would be
	// 5000, before the start, and the timer would show no time.
	clock.Advance(6000);
	EXPECT_EQ(6000u, timer.GetTimerMillis());
	EXPECT_EQ(6u, timer.GetTimerSeconds());
}

TEST(StatTreeItem, PacketTotalsAddTheAttachedClasses)
{
	CStatTreeItemPacketTotals totals(wxT("Total: %s"));
	CStatTreeItemPackets fileRequests(wxT("Files: %s"));
	CStatTreeItemPackets servers(wxT("Servers: %s"));
	totals.AddPacketCounter(&fileRequests);
	totals.AddPacketCounter(&servers);

	// Bytes counted on the total itself are added to those of the attached counters: 100 + 1024 +
	// 924 = 2048 in 1 + 2 + 1 = 4 packets. A packet belongs in one of them only, or it would be
	// counted twice.
	totals.AddPacket(100);
	fileRequests.AddPacket(1000);
	fileRequests.AddPacket(24);
	servers.AddPacket(924);
	EXPECT_EQ(2u, fileRequests.GetPackets());
	EXPECT_EQ(1024u, fileRequests.GetBytes());
	EXPECT_EQ(wxT("Files: ") + FormatSize(1024) + wxT(" (") + FormatNumber(2) + wxT(")"),
		fileRequests.GetDisplayString());
	EXPECT_EQ(wxT("Total: ") + FormatSize(2048) + wxT(" (") + FormatNumber(4) + wxT(")"), totals.GetDisplayString());

	std::vector<CStatECTag> values = ValuesOf(*totals.CreateECTag(0));
	ASSERT_EQ(1u, values.size());
	EXPECT_EQ(2048u, values[0].integer);
	EXPECT_EQ(svtBytes, TypeOf(values[0]));
	const CStatECTag* packets = values[0].FindChild(StatECTagName::Value);
	ASSERT_TRUE(packets);
	EXPECT_EQ(4u, packets->integer);
	EXPECT_EQ(svtIsoCount, TypeOf(*packets));
}

TEST(StatTreeItem, TotalClientsAndPeakConnections)
{
	CStatTreeItemHiddenCounter known(wxT("Clients"));
	CStatTreeItemCounter64 unknown(wxT("Unknown: %s"));
	CStatTreeItemTotalClients total(wxT("Total: %i Known: %i"), &known, &unknown);
	known += 5;
	unknown += 2;
	EXPECT_EQ(wxString(wxT("Total: 7 Known: 5")), total.GetDisplayString());
	std::vector<CStatECTag> values = ValuesOf(*total.CreateECTag(0));
	ASSERT_EQ(2u, values.size());
	EXPECT_EQ(7u, values[0].integer);
	EXPECT_EQ(5u, values[1].integer);

	// The hidden counter shows its label alone and exports no value.
	EXPECT_EQ(wxString(wxT("Clients")), known.GetDisplayString());
	EXPECT_TRUE(ValuesOf(*known.CreateECTag(0)).empty());

	CStatTreeItemCounterMax active(wxT("Active: %i"));
	CStatTreeItemPeakConnections peak(wxT("Peak: %i"), &active);
	// Three up and two down leave 1 open, but the maximum keeps 3; the peak node reads that
	// maximum through its pointer.
	++active;
	++active;
	++active;
	--active;
	--active;
	EXPECT_EQ(wxString(wxT("Active: 1")), active.GetDisplayString());
	EXPECT_EQ(3u, active.GetMaxValue());
	EXPECT_EQ(wxString(wxT("Peak: 3")), peak.GetDisplayString());
	EXPECT_EQ(3u, ValuesOf(*peak.CreateECTag(0)).at(0).integer);
}

TEST(StatTreeItem, ConnectionLimitShowsNeverThenTheLastTime)
{
	CStatTreeItemMaxConnLimitReached limit(wxT("Limit: %s"));
	EXPECT_EQ(wxString(wxT("Limit: Never")), limit.GetDisplayString());
	limit.Reached();
	limit.Reached();
	// The time shown changes from run to run, so only its form can be checked; the count of 2 is
	// fixed.
	wxRegEx pattern(wxT("^Limit: 2 : [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$"));
	ASSERT_TRUE(pattern.IsValid());
	EXPECT_TRUE(pattern.Matches(limit.GetDisplayString())) << limit.GetDisplayString();
	std::vector<CStatECTag> values = ValuesOf(*limit.CreateECTag(0));
	ASSERT_EQ(1u, values.size());
	EXPECT_EQ(limit.GetValueText(), values[0].text);
	EXPECT_EQ(svtString, TypeOf(values[0]));
}

TEST(StatTreeItem, RateCounterNodeShowsTheMaximumOrTheCurrentRate)
{
	CStatTreeItemRateCounter maximum(wxT("Max: %s"), true, 1000, 0, 100000);
	CStatTreeItemRateCounter current(wxT("Now: %s"), false, 1000, 0, 100000);
	for (CStatTreeItemRateCounter* node : {&maximum, &current}) {
		node->AddBytes(3000);
		node->CalculateRate(100100);
		node->AddBytes(500);
		node->CalculateRate(100200);
	}
	// The bytes are spread over the whole window of 1000 ms, though only 200 ms have passed since
	// the start: 3000 + 500 make 3500 a second.
	EXPECT_EQ(3500u, current.GetShownRate());
	EXPECT_EQ(3500u, maximum.GetShownRate());
	for (CStatTreeItemRateCounter* node : {&maximum, &current}) {
		// The 3000 bytes are exactly 1000 ms old at 101100 and count as outside; the maximum stays
		// at 3500.
		node->CalculateRate(101100);
	}
	// 3000 bytes left the window.
	EXPECT_EQ(500u, current.GetShownRate());
	EXPECT_EQ(3500u, maximum.GetShownRate());
	EXPECT_EQ(wxT("Now: ") + FormatSpeed(500), current.GetDisplayString());
	std::vector<CStatECTag> values = ValuesOf(*maximum.CreateECTag(0));
	ASSERT_EQ(1u, values.size());
	EXPECT_EQ(3500u, values[0].integer);
	EXPECT_EQ(svtSpeed, TypeOf(values[0]));
}

TEST(StatTreeItem, AverageSpeedOverTheTimer)
{
	FakeStatClock clock(10000);
	CStatTreeItemTimer uptime(wxT("Uptime: %s"));
	CStatTreeItemCounter64 bytes(wxT(""), 0, 0, 9000);
	CStatTreeItemAverageSpeed speed(wxT("Speed: %s"), &bytes, &uptime);
	uptime.StartTimer();
	clock.Advance(999);
	// 999 ms are 0 whole seconds, for which the speed is 0 instead of a division by zero. At 3000
	// ms it is 9000 / 3 = 3000.
	EXPECT_EQ(0u, speed.GetSpeed());
	EXPECT_EQ(wxT("Speed: ") + FormatSpeed(0), speed.GetDisplayString());
	clock.Advance(2001);
	EXPECT_EQ(3000u, speed.GetSpeed());
	std::vector<CStatECTag> values = ValuesOf(*speed.CreateECTag(0));
	ASSERT_EQ(1u, values.size());
	EXPECT_EQ(3000u, values[0].integer);
	EXPECT_EQ(svtSpeed, TypeOf(values[0]));
}

TEST(StatTreeItem, SimpleValuesByKind)
{
	CStatTreeItemSimple text(wxT("Name: %s"), stHideIfZero, CStatTreeItemSimple::vtString);
	CStatTreeItemSimple integer(wxT("Working Servers: %i"), stHideIfZero);
	CStatTreeItemSimple users(wxT("Users: %llu"));
	CStatTreeItemSimple bytes(wxT("Bytes: %s"), 0, CStatTreeItemSimple::vtInteger, CStatTreeItemSimple::dmBytes);
	CStatTreeItemSimple time(wxT("Time: %s"), 0, CStatTreeItemSimple::vtInteger, CStatTreeItemSimple::dmTime);
	CStatTreeItemSimple real(wxT("Occupation: %.2f%%"), stHideIfZero, CStatTreeItemSimple::vtFloat);
	// A node of kind vtNone has no value that could make it visible, so the hide flag hides it for
	// good.
	CStatTreeItemSimple none(wxT("Nothing"), stHideIfZero, CStatTreeItemSimple::vtNone);
	CStatTreeItemSimple noneShown(wxT("Nothing"), 0, CStatTreeItemSimple::vtNone);

	EXPECT_FALSE(text.IsVisible());
	EXPECT_FALSE(integer.IsVisible());
	EXPECT_FALSE(real.IsVisible());
	EXPECT_FALSE(none.IsVisible());
	EXPECT_TRUE(noneShown.IsVisible());
	EXPECT_TRUE(users.IsVisible());

	// The argument's type picks what is stored, hence the casts: a bare int fits an integer and a
	// floating value equally well.
	text.SetValue(wxString(wxT("abc")));
	integer.SetValue(uint64_t(12));
	// Above 4294967295, so a value cut to 32 bits would be noticed.
	users.SetValue(uint64_t(5000000000ull));
	bytes.SetValue(uint64_t(4096));
	time.SetValue(uint64_t(75));
	real.SetValue(12.345);
	EXPECT_TRUE(text.IsVisible());
	EXPECT_TRUE(integer.IsVisible());
	EXPECT_TRUE(real.IsVisible());

	EXPECT_EQ(wxString(wxT("Name: abc")), text.GetDisplayString());
	EXPECT_EQ(wxString(wxT("Working Servers: 12")), integer.GetDisplayString());
	EXPECT_EQ(wxString(wxT("Users: 5000000000")), users.GetDisplayString());
	EXPECT_EQ(wxT("Bytes: ") + FormatSize(4096), bytes.GetDisplayString());
	EXPECT_EQ(wxT("Time: ") + FormatDuration(75), time.GetDisplayString());
	EXPECT_EQ(wxString(wxT("Occupation: 12.35%")), real.GetDisplayString());
	EXPECT_EQ(wxString(wxT("Nothing")), noneShown.GetDisplayString());

	const struct {
		CStatTreeItemSimple* node;
		uint64_t type;
		CStatECTag::Kind kind;
	} exports[] = {
		{&text, svtString, CStatECTag::kText},
		{&integer, 0, CStatECTag::kInteger},
		{&bytes, svtBytes, CStatECTag::kInteger},
		{&time, svtTime, CStatECTag::kInteger},
		{&real, svtDouble, CStatECTag::kReal},
	};
	for (const auto& e : exports) {
		SCOPED_TRACE(e.node->GetLabel());
		std::vector<CStatECTag> values = ValuesOf(*e.node->CreateECTag(0));
		ASSERT_EQ(1u, values.size());
		EXPECT_EQ(e.kind, values[0].kind);
		EXPECT_EQ(e.type, TypeOf(values[0]));
	}
	EXPECT_TRUE(ValuesOf(*noneShown.CreateECTag(0)).empty());
}

TEST(StatTreeItem, UniqueIdsFollowOneAnother)
{
	CStatTreeItemBase first(wxT("first"));
	CStatTreeItemBase second(wxT("second"));
	EXPECT_GT(first.GetUniqueId(), 0u);
	// Only the step is checked, as the first id depends on how many nodes were built before; a
	// node built between these two would break it.
	EXPECT_EQ(first.GetUniqueId() + 1, second.GetUniqueId());
}

TEST(StatTreeItem, RatesOutsideTheThirtyTwoBitRangeAreClamped)
{
	// Converting a double outside the target's range is undefined in C++, so the limits must be
	// applied before the cast. Fractions are cut, 1.9 giving 1, and NaN, which compares false with
	// either limit, has to give 0.
	const struct {
		double rate;
		uint32_t expected;
	} cases[] = {{-5.0, 0}, {0.0, 0}, {1.9, 1}, {4294967295.0, UINT32_MAX}, {1e300, UINT32_MAX}, {NAN, 0}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.rate);
		EXPECT_EQ(c.expected, RateToUInt32(c.rate));
	}
}

} // namespace
