// The node object and the program's facade: starting and stopping, the
// once-a-second work and the zone timers on the test clock, bootstrapping,
// and many nodes side by side in one process.

#include "app/App.h"
#include "app/Statistics.h"
#include "kademlia/Entry.h"
#include "kademlia/Indexed.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/ListenerFixture.h"
#include "kademlia/NodeFixture.h"
#include "kademlia/RoutingBin.h"
#include "kademlia/Search.h"
#include "net/EncryptedDatagramSocket.h"
#include "servers/Server.h"
#include "servers/ServerList.h"
#include "support/HeadlessApp.h"
#include "support/TempDir.h"
#include "kademlia/SearchManager.h"
#include "support/FileContents.h"
#include "support/NullGuiUpdates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

using Kademlia::CContact;
using kad_test::MakeDestination;
using kad_test::NodeFixture;

namespace {

class RecordingSender : public Kademlia::IKadDatagramSender {
public:
	void SendKadDatagram(const std::vector<uint8_t>&, const CI2PAddress&, const CKadId128*, uint32_t) override { ++sent; }
	int sent = 0;
};

// Adds count contacts spread over the id space.
void Fill(CKademlia& node, size_t count, uint32_t seed, uint32_t firstCode = 0x100)
{
	std::mt19937 random(seed);
	for (size_t i = 0; i < count; ++i) {
		bool verified = false;
		node.RoutingZone().AddNewContact(CContact(kad_test::RandomId(random), MakeDestination(firstCode + uint32_t(i)),
			CI2PAddress::null, 8, 0, 0, true, node.Context().OwnId(), node.Context().Now()), verified, false, false, false);
	}
}

size_t NodeLookups(CKademlia& node, Kademlia::EKadSearchType type)
{
	return node.GetSearches().CountSearchesByType(type);
}

} // namespace

TEST(KadNode, OwnIdAndContactsSurviveARestart)
{
	NodeFixture f;
	f.Start();
	const CKadId128 id = f.node->Context().OwnId();
	EXPECT_EQ(id, f.node->Preferences().GetKadID());
	Fill(*f.node, 60, 1);
	const size_t contacts = f.Contacts();
	ASSERT_GT(contacts, 30u);
	f.Stop();
	EXPECT_EQ(0, f.observer.added - f.observer.removed) << "every contact was let go";
	f.Start();
	EXPECT_EQ(id, f.node->Context().OwnId());
	EXPECT_EQ(std::min<size_t>(contacts, 200), f.Contacts());
}

TEST(KadNode, SelfLookupAfterAMinuteThenEveryFourHours)
{
	NodeFixture f;
	const int64_t start = f.now;
	CKademlia& node = f.Start();
	for (int64_t t = 0; t < 60; ++t) {
		f.now = start + t;
		node.ProcessNode();
		ASSERT_EQ(0u, NodeLookups(node, Kademlia::NODECOMPLETE)) << t;
	}
	f.now = start + 60;
	node.ProcessNode();
	EXPECT_EQ(1u, NodeLookups(node, Kademlia::NODECOMPLETE));
	EXPECT_TRUE(node.GetSearches().HasSearchFor(node.Context().OwnId()));
	EXPECT_EQ(start + 60 + 14400, node.nextSelfLookup.Next());
	// The estimates were taken at the first pass: a single leaf, 10 users.
	EXPECT_EQ(10u, node.Preferences().GetUserEstimate());
	EXPECT_EQ(1080u, node.Preferences().GetFileEstimate());
}

// Publishing waits for a lookup of the own id that got an answer. A router
// loses the first datagram to a destination it does not know yet, and a
// node may have no contact at all a minute after its start: a lookup that
// ended without an answer is made again two minutes after it began, until
// one is answered; then the four-hour period alone counts.
TEST(KadNode, AnUnansweredSelfLookupIsMadeAgainUntilOneIsAnswered)
{
	NodeFixture f;
	const int64_t start = f.now;
	CKademlia& node = f.Start();
	std::vector<int64_t> begun;
	bool running = false;
	for (int64_t t = 0; t <= 600; ++t) {
		f.now = start + t;
		if (t == 400) {
			node.Preferences().SetPublishAllowed(true);
		}
		node.ProcessNode();
		const bool now = node.GetSearches().HasSearchFor(node.Context().OwnId());
		if (now && !running) {
			begun.push_back(t);
		}
		running = now;
	}
	EXPECT_EQ((std::vector<int64_t>{60, 180, 300}), begun);
	EXPECT_EQ(start + 300 + 14400, node.nextSelfLookup.Next());
}

// The file estimate is the user estimate times the files per user: that of
// the eD2k servers (users and files of those with a soft limit above 1000,
// plus 50, when they have more than 500000 users in all) or the number of
// keyword ids in the node's own index, whichever is larger, at least 108.
TEST(KadNode, FileEstimateTakesTheServersAndTheOwnIndex)
{
	struct Case {
		const char* name;
		std::vector<KadServerCounts> servers;
		uint32_t keywordIds;
		uint32_t average;
	};
	const Case cases[] = {
		{"neither", {}, 0, 108},
		{"few keywords", {}, 40, 108},
		{"the index alone", {}, 130, 130},
		{"servers: 100 files per user", {{600000, 60000000, 2000}}, 0, 150},
		{"servers beat a smaller index", {{600000, 60000000, 2000}}, 120, 150},
		{"the index beats the servers", {{600000, 60000000, 2000}}, 160, 160},
		{"500000 users are too few", {{500000, 100000000, 2000}}, 120, 120},
		{"a soft limit of 1000 does not count", {{600000, 60000000, 1000}}, 110, 110},
		{"summed over two servers", {{300000, 60000000, 2000}, {300001, 60000000, 1001}}, 0, 249},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		NodeFixture f;
		const std::vector<KadServerCounts> servers = c.servers;
		f.env.serverCounts = [servers]() { return servers; };
		CKademlia& node = f.Start();
		for (uint32_t i = 0; i < c.keywordIds; ++i) {
			std::unique_ptr<Kademlia::CKeyEntry> entry(new Kademlia::CKeyEntry);
			entry->udpDest = MakeDestination(0x300 + i);
			entry->SetFileName(wxT("holiday.avi"));
			entry->size = 1000;
			entry->lifetime = f.now + 86400;
			entry->tags.push_back(CTag(Kademlia::TAG_FILETYPE, wxString(wxT("Video"))));
			uint8_t load = 0;
			ASSERT_TRUE(node.Indexed().StoreKeyword(CKadId128(7, 0, 0, i), CKadId128(8, 0, 0, i), std::move(entry), load));
		}
		ASSERT_EQ(c.keywordIds, node.Indexed().GetIndexedKeywordIds());
		node.ProcessNode();
		// A single leaf: 10 users.
		ASSERT_EQ(10u, node.Preferences().GetUserEstimate());
		EXPECT_EQ(10u * c.average, node.Preferences().GetFileEstimate());
	}
}

// The program's node reads the counts of the servers in the server list
// when it takes its estimate.
TEST(KadFacade, TheProgramsNodeTakesTheServersOfTheServerList)
{
	tolvo_test::TempDir dir;
	const std::string config = dir.File("cfg");
	// A bridge port nobody listens on: the node starts without networks.
	tolvo_test::WriteNodeConfig(config, 1);
	tolvo_test::HeadlessApp app;
	ASSERT_TRUE(app.Start(config));
	ASSERT_TRUE(app.App().serverList);
	const KadServerCounts added[] = {{400000, 50000000, 2000}, {200001, 10000000, 1001}, {900000, 90000000, 1000}};
	uint32_t code = 0x5E40;
	for (const KadServerCounts& counts : added) {
		std::unique_ptr<CServer> server(new CServer(MakeDestination(code++)));
		server->users = counts.users;
		server->files = counts.files;
		server->softFiles = counts.softFiles;
		ASSERT_TRUE(app.App().serverList->AddServer(server.get()));
		server.release();
	}
	Kademlia::KadNodeEnvironment env = CKademlia::ProgramEnvironment();
	ASSERT_TRUE(env.serverCounts);
	const std::vector<KadServerCounts> counts = env.serverCounts();
	ASSERT_EQ(3u, counts.size());
	for (size_t i = 0; i < 3; ++i) {
		EXPECT_EQ(added[i].users, counts[i].users);
		EXPECT_EQ(added[i].files, counts[i].files);
		EXPECT_EQ(added[i].softFiles, counts[i].softFiles);
	}
	// A node on that environment (without sending): the first two servers
	// count, 60000000 files for 600001 users, 99 + 50 per user.
	tolvo_test::TempDir nodeDir;
	env.configDir = wxString::FromUTF8((nodeDir.Path() + "/").c_str());
	env.sender = nullptr;
	env.observer = nullptr;
	CKademlia node(env, new CKadPreferences());
	node.ProcessNode();
	EXPECT_EQ(node.Preferences().GetUserEstimate() * 149u, node.Preferences().GetFileEstimate());
	EXPECT_NE(0u, node.Preferences().GetUserEstimate());
	app.Stop();
	EXPECT_TRUE(CKademlia::ProgramEnvironment().serverCounts().empty());
}

TEST(KadNode, ZoneLookupsStartOneAtATimeTenSecondsApart)
{
	NodeFixture f;
	const int64_t start = f.now;
	CKademlia& node = f.Start();
	Fill(node, 80, 2);
	const size_t zones = node.Context().TimerZones().size();
	ASSERT_GE(zones, 4u);
	// All zones came due at start + 10.
	size_t lookups = 0;
	for (int64_t t = 0; t <= 40; ++t) {
		f.now = start + t;
		node.ProcessNode();
		const size_t now = NodeLookups(node, Kademlia::NODE);
		if (t < 10) {
			ASSERT_EQ(0u, now) << t;
		}
		ASSERT_LE(now - lookups, 1u) << "one zone lookup per pass at most, at " << t;
		if (now > lookups) {
			EXPECT_EQ(0, t % 10) << "the gate holds the next one for 10 s";
		}
		lookups = now;
	}
	EXPECT_EQ(4u, lookups);
}

TEST(KadNode, SilenceAfterAPacketMakesEveryZoneDue)
{
	NodeFixture f;
	const int64_t start = f.now;
	CKademlia& node = f.Start();
	Fill(node, 80, 3);
	// Let every zone look up once; their hourly timers then run.
	for (int64_t t = 0; t < 400; ++t) {
		f.now = start + t;
		node.ProcessNode();
	}
	const size_t zones = node.Context().TimerZones().size();
	node.GetSearches().DeleteAllSearches();
	// Heard from once, and not for 901 s: the zones no longer wait.
	node.Preferences().SetLastContact(f.now - 901);
	for (int64_t t = 1; t <= 30; ++t) {
		f.now += 1;
		node.ProcessNode();
	}
	EXPECT_EQ(std::min<size_t>(3, zones), NodeLookups(node, Kademlia::NODE));
}

TEST(KadNode, MergeRunsEveryThreeQuartersOfAnHour)
{
	NodeFixture f;
	const int64_t start = f.now;
	CKademlia& node = f.Start();
	Fill(node, 11, 4);
	ASSERT_FALSE(node.RoutingZone().IsLeaf());
	// Thin the tree out; the merge only comes with its timer.
	std::vector<CContact> all;
	node.RoutingZone().CopyAllContacts(all);
	for (size_t i = 3; i < all.size(); ++i) {
		Kademlia::CRoutingZone* zone = &node.RoutingZone();
		while (!zone->IsLeaf()) {
			zone = zone->GetSubZone(all[i].GetDistance().GetBit(zone->GetLevel()));
		}
		zone->GetBin()->DropContact(all[i]);
	}
	f.now = start + 2699;
	node.ProcessNode();
	EXPECT_FALSE(node.RoutingZone().IsLeaf());
	f.now = start + 2700;
	node.ProcessNode();
	EXPECT_TRUE(node.RoutingZone().IsLeaf());
	EXPECT_EQ(3u, node.RoutingZone().CountContacts());
}

TEST(KadNode, TimersSurviveTheClockGoingBack)
{
	NodeFixture f;
	CKademlia& node = f.Start();
	Fill(node, 5, 5);
	// A day back: due timers run at once rather than wait for a day.
	f.now -= 86400;
	node.ProcessNode();
	EXPECT_EQ(1u, NodeLookups(node, Kademlia::NODECOMPLETE));
	EXPECT_EQ(f.now + 14400, node.nextSelfLookup.Next());
	EXPECT_EQ(f.now + 60, node.RoutingZone().smallTimer.Next());
}

TEST(KadNode, BootstrapPacing)
{
	NodeFixture f;
	RecordingSender sender;
	const int64_t start = f.now;
	CKademlia& quiet = f.Start();
	EXPECT_FALSE(quiet.BootstrapNode(MakeDestination(5))) << "without a sender nothing is tried";
	f.Stop();

	f.env.sender = &sender;
	CKademlia& node = f.Start();
	EXPECT_TRUE(node.BootstrapNode(MakeDestination(5)));
	f.now = start + 60;
	EXPECT_FALSE(node.BootstrapNode(MakeDestination(5)));
	f.now = start + 61;
	EXPECT_TRUE(node.BootstrapNode(MakeDestination(5)));

	// The bootstrap list: one entry a pass, more than a second apart while
	// the tree is empty.
	for (uint32_t i = 0; i < 3; ++i) {
		node.Context().bootstrapList.push_back(CContact(CKadId128(i + 1, 0, 0, 0), MakeDestination(70 + i),
			CI2PAddress::null, 8, 0, 0, true, node.Context().OwnId(), f.now));
	}
	node.lastBootstrap = 0;
	f.now = start + 100;
	node.ProcessNode();
	EXPECT_EQ(2u, node.Context().bootstrapList.size());
	f.now = start + 101;
	node.ProcessNode();
	EXPECT_EQ(2u, node.Context().bootstrapList.size());
	f.now = start + 102;
	node.ProcessNode();
	EXPECT_EQ(1u, node.Context().bootstrapList.size());
	// With a contact in the tree: 15 s apart.
	Fill(node, 1, 6);
	f.now = start + 110;
	node.ProcessNode();
	EXPECT_EQ(1u, node.Context().bootstrapList.size());
	f.now = start + 118;
	node.ProcessNode();
	EXPECT_EQ(0u, node.Context().bootstrapList.size());
}

// A bootstrap request whose answer does not come (the first datagram to a
// destination the router does not know yet is lost) goes once more after
// 6 s, the same packet; not when a packet came in meanwhile.
TEST(KadNode, AnUnansweredBootstrapRequestGoesOnceMore)
{
	NodeFixture f;
	kad_test::RecordingDatagramSender sender;
	f.env.sender = &sender;
	const int64_t start = f.now;
	CKademlia& node = f.Start();
	ASSERT_TRUE(node.BootstrapNode(MakeDestination(5)));
	const std::vector<kad_test::SentDatagram> first = sender.Take();
	ASSERT_EQ(2u, first.size());
	const auto countUntil = [&](int64_t end) {
		size_t sent = 0;
		for (; f.now < start + end; ) {
			++f.now;
			node.ProcessNode();
			sent += sender.Take().size();
		}
		return sent;
	};
	EXPECT_EQ(0u, countUntil(5));
	f.now = start + 6;
	node.ProcessNode();
	const std::vector<kad_test::SentDatagram> again = sender.Take();
	ASSERT_EQ(2u, again.size());
	for (size_t i = 0; i < 2; ++i) {
		EXPECT_EQ(first[i].bytes, again[i].bytes);
		EXPECT_TRUE(again[i].destination.IsSameDestinationAs(MakeDestination(5)));
	}
	EXPECT_EQ(0u, countUntil(50)) << "once only";

	// The one entry of the bootstrap list: asked twice, 6 s apart.
	node.Context().bootstrapList.push_back(CContact(CKadId128(1, 0, 0, 0), MakeDestination(70), CI2PAddress::null, 8, 0,
		0, true, node.Context().OwnId(), f.now));
	f.now = start + 100;
	node.ProcessNode();
	const std::vector<kad_test::SentDatagram> listed = sender.Take();
	ASSERT_EQ(1u, listed.size());
	EXPECT_EQ(Kademlia::KADEMLIA2_BOOTSTRAP_REQ, listed[0].Opcode());
	EXPECT_EQ(1u, countUntil(106));
	EXPECT_EQ(0u, countUntil(130));

	// A packet came in: the node is connected and repeats nothing.
	node.Context().bootstrapList.push_back(CContact(CKadId128(2, 0, 0, 0), MakeDestination(71), CI2PAddress::null, 8, 0,
		0, true, node.Context().OwnId(), f.now));
	f.now = start + 140;
	node.ProcessNode();
	ASSERT_EQ(1u, sender.Take().size());
	node.Preferences().SetLastContact(f.now);
	EXPECT_EQ(0u, countUntil(160));
}

TEST(KadNode, HundredsOfNodesInOneProcess)
{
	std::vector<std::unique_ptr<NodeFixture>> fixtures;
	for (int i = 0; i < 200; ++i) {
		fixtures.emplace_back(new NodeFixture());
		fixtures.back()->env.configDir.clear();
		fixtures.back()->env.randomSeed = uint32_t(i + 1);
		CKademlia& node = fixtures.back()->Start();
		// Every node holds the same codes: they do not meet.
		Fill(node, 10 + i % 20, uint32_t(i), 0x100);
	}
	for (int round = 0; round < 70; ++round) {
		for (auto& f : fixtures) {
			f->now += 1;
			f->node->ProcessNode();
		}
	}
	for (size_t i = 0; i < fixtures.size(); ++i) {
		CKademlia& node = *fixtures[i]->node;
		EXPECT_EQ(node.RoutingZone().CountContacts(), node.Context().RoutingContactCount());
		EXPECT_EQ(10u + i % 20, node.RoutingZone().CountContacts());
		EXPECT_EQ(1u, NodeLookups(node, Kademlia::NODECOMPLETE));
		EXPECT_EQ(int(10 + i % 20), fixtures[i]->observer.added);
	}
	EXPECT_NE(fixtures[0]->node->Context().OwnId(), fixtures[1]->node->Context().OwnId());
}

TEST(KadFacade, StartsOnceStopsCleanlyAndAnswersWhileStopped)
{
	ASSERT_FALSE(CKademlia::IsRunning());
	EXPECT_EQ(0u, CKademlia::GetUserEstimate());
	EXPECT_EQ(0u, CKademlia::GetFileEstimate());
	EXPECT_FALSE(CKademlia::GetOwnDestination().IsValid());
	EXPECT_EQ(nullptr, CKademlia::GetPreferences());
	EXPECT_EQ(nullptr, CKademlia::GetIndexed());
	CKademlia::Process();
	CKademlia::Stop();

	CKademlia::Start();
	CKademlia* node = CKademlia::GetInstance();
	ASSERT_NE(nullptr, node);
	CKademlia::Start();
	EXPECT_EQ(node, CKademlia::GetInstance());
	EXPECT_TRUE(CKademlia::IsRunning());
	// The information pane reads the running node's own index.
	ASSERT_EQ(&node->Indexed(), CKademlia::GetIndexed());
	EXPECT_EQ(0u, CKademlia::GetIndexed()->GetSourceCount());
	EXPECT_FALSE(CKademlia::IsConnected());
	EXPECT_FALSE(CKademlia::GetOwnDestination().IsValid());
	// The static search operations reach the running node's searches.
	ASSERT_NE(nullptr, CSearchManager::PrepareLookup(Kademlia::FILE, true, CKadId128(1, 2, 3, 4)));
	EXPECT_EQ(1u, node->GetSearches().CountSearchesByType(Kademlia::FILE));
	CKademlia::Process();
	EXPECT_EQ(1, CKademlia::GetPreferences()->GetRunningSearches(Kademlia::FILE));
	// The program's node counts its contacts in the statistics.
	const uint16_t nodes = CStatisticsCore::s_kadNodes;
	Fill(*node, 3, 8);
	EXPECT_EQ(nodes + 3, CStatisticsCore::s_kadNodes);
	CKademlia::Stop();
	EXPECT_EQ(nodes, CStatisticsCore::s_kadNodes);
	EXPECT_FALSE(CKademlia::IsRunning());
	EXPECT_EQ(nullptr, CKademlia::GetInstance());
	EXPECT_EQ(nullptr, CKademlia::GetIndexed());
	EXPECT_EQ(0u, CSearchManager::CountSearchesByType(Kademlia::FILE));
}

TEST(KadFacade, DatagramObfuscationUsesTheRunningNodesIdAndKeys)
{
	ASSERT_FALSE(CKademlia::IsRunning());
	EXPECT_FALSE(CEncryptedDatagramSocket::GetOwnKeys().kademliaRunning);
	const std::vector<uint8_t> plain = {OP_KADEMLIAHEADER, 0x21, 1, 2, 3, 4, 5, 6, 7, 8};
	const CI2PAddress sender = MakeDestination(0x5E4D);

	CKademlia::Start();
	const CKadId128 own = CKademlia::GetPreferences()->GetKadID();
	const DatagramOwnKeys keys = CEncryptedDatagramSocket::GetOwnKeys();
	EXPECT_TRUE(keys.kademliaRunning);
	uint8_t expected[16];
	CEncryptedDatagramSocket::KadIdToKeyBytes(own, expected);
	EXPECT_EQ(0, std::memcmp(expected, keys.kadId, 16));
	ASSERT_NE(nullptr, keys.verifyKey);
	EXPECT_EQ(CKadPreferences::ComputeUDPVerifyKey(0x5E4D), keys.verifyKey(0x5E4D));

	// A datagram keyed with the node's id decodes while it runs.
	std::vector<uint8_t> datagram = plain;
	CEncryptedDatagramSocket::EncodeClientDatagram(datagram, expected, true, 0, 0x1234);
	ASSERT_NE(plain, datagram);
	std::vector<uint8_t> buffer = datagram;
	uint8_t* data = nullptr;
	uint32_t receiverKey = 0;
	uint32_t senderKey = 0;
	const uint32_t length = CEncryptedDatagramSocket::DecodeClientDatagram(buffer.data(), uint32_t(buffer.size()), data,
		sender, &receiverKey, &senderKey);
	EXPECT_EQ(plain, std::vector<uint8_t>(data, data + length));
	EXPECT_EQ(0x1234u, senderKey);
	CKademlia::Stop();

	buffer = datagram;
	const uint32_t stopped = CEncryptedDatagramSocket::DecodeClientDatagram(buffer.data(), uint32_t(buffer.size()), data,
		sender, &receiverKey, &senderKey);
	EXPECT_EQ(datagram, std::vector<uint8_t>(data, data + stopped)) << "stopped: handed back as it came";
}

namespace {

// The GUI as the program's node tells it of its contacts: ids only.
class ContactRowsGui : public tolvo_test::NullGuiUpdates {
public:
	void AddKadNode(const CKadId128& id) override { rows.insert(id); }
	void RefreshKadNode(const CKadId128& id) override { refreshed.push_back(id); }
	void RemoveKadNode(const CKadId128& id) override { rows.erase(id); }
	std::set<CKadId128> rows;
	std::vector<CKadId128> refreshed;
};

} // namespace

TEST(KadFacade, TheGuiIsToldContactIdsAndAsksTheNodeForTheRest)
{
	ContactRowsGui gui;
	VeskNotify::SetGuiUpdates(&gui);
	CKademlia::Start();
	CKademlia* node = CKademlia::GetInstance();
	Fill(*node, 12, 9);
	ASSERT_EQ(12u, gui.rows.size());
	for (const CKadId128& id : gui.rows) {
		const CContact contact = CKademlia::GetRoutingZone()->FindContact(id);
		ASSERT_FALSE(contact.IsNull());
		EXPECT_TRUE(contact.InRoutingTable());
	}
	const CKadId128 first = *gui.rows.begin();
	bool verified = false;
	CContact offer(first, CKademlia::GetRoutingZone()->FindContact(first).GetUDPDest(), CI2PAddress::null, 8, 0, 0, true,
		node->Context().OwnId(), node->Context().Now());
	CKademlia::GetRoutingZone()->AddNewContact(offer, verified, true, false, false);
	EXPECT_EQ(std::vector<CKadId128>{first}, gui.refreshed);
	CKademlia::Stop();
	EXPECT_TRUE(gui.rows.empty()) << "every row went with the node";
	VeskNotify::SetGuiUpdates(nullptr);
}
