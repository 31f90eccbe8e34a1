// A hundred nodes over the in-memory datagram switch: they bootstrap from
// three others, fill their routing trees from the network and find the
// nodes truly closest to random targets, also with loss, reordering and a
// fifth of them leaving at once. Fixed seeds and thresholds.

#include "support/KadSimulation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(KadSimulation, HundredNodesFindTheTrueClosest)
{
	kad_sim::SimOptions options;
	options.nodes = 100;
	options.minutes = 20;
	options.lookups = 200;
	options.seed = 7;
	kad_sim::CKadSimulation sim(options);
	const kad_sim::SimFigures figures = sim.Run();
	SCOPED_TRACE(kad_sim::FormatFigures(options, figures));
	EXPECT_EQ(100u, figures.nodes);
	EXPECT_GE(figures.lookups.ShareClosest(), 0.97);
	EXPECT_GE(figures.lookups.meanOfTen, 9.5);
	EXPECT_GE(figures.minTreeSize, 20u);
	EXPECT_LT(figures.datagramsPerNodeMinute, 30.0);
}

TEST(KadSimulation, HundredNodesWithLossReorderingAndChurn)
{
	kad_sim::SimOptions options;
	options.nodes = 100;
	options.minutes = 20;
	options.lookups = 200;
	options.loss = 0.1;
	options.reorder = 0.2;
	options.churn = 0.2;
	options.churnMinutes = 10;
	options.seed = 7;
	kad_sim::CKadSimulation sim(options);
	const kad_sim::SimFigures figures = sim.Run();
	SCOPED_TRACE(kad_sim::FormatFigures(options, figures));
	EXPECT_GE(figures.lookups.ShareClosest(), 0.95);
	EXPECT_GE(figures.lookups.meanOfTen, 9.0);
	EXPECT_EQ(80u, figures.nodesAfterChurn);
	EXPECT_GE(figures.lookupsAfterChurn.ShareClosest(), 0.88);
	EXPECT_GE(figures.lookupsAfterChurn.meanOfTen, 8.3);
}

// Fifty of a hundred nodes share a file each: keyword searches (plain and
// with expressions), source and notes searches from other nodes find them.
TEST(KadSimulation, PublishedFilesAreFoundByKeywordSourceAndNotes)
{
	kad_sim::SimOptions options;
	options.nodes = 100;
	options.minutes = 10;
	options.lookups = 20;
	options.sharers = 50;
	options.seed = 11;
	kad_sim::CKadSimulation sim(options);
	const kad_sim::SimFigures figures = sim.Run();
	SCOPED_TRACE(kad_sim::FormatFigures(options, figures));
	const kad_sim::DataFigures& data = figures.data;
	EXPECT_EQ(data.publishesAnswered, data.publishes);
	for (const kad_sim::DataShare* share : {&data.keyword, &data.andForm, &data.orForm, &data.notForm, &data.typeForm,
			 &data.sizeForm, &data.source, &data.notes}) {
		EXPECT_GE(share->searches, 45u);
		EXPECT_GE(share->Share(), 0.95);
		EXPECT_EQ(share->wrong, 0u);
	}
}

// The same data searches with a tenth of the datagrams lost and a fifth
// delayed by up to a second more: lost requests are asked again, so every
// kind of search still finds what it looks for. Over a fixed set of seeds;
// the figures of each run are printed.
TEST(KadSimulation, EveryKindOfSearchFindsUnderLossAndReordering)
{
	struct Total {
		const char* name;
		size_t searches = 0;
		size_t found = 0;
		size_t wrong = 0;
	};
	Total totals[] = {{"keyword"}, {"AND"}, {"OR"}, {"NOT"}, {"file type"}, {"size limits"}, {"source"}, {"notes"}};
	size_t publishes = 0;
	size_t publishesAnswered = 0;
	for (uint32_t seed : {6u, 7u, 11u}) {
		kad_sim::SimOptions options;
		options.nodes = 100;
		options.minutes = 10;
		options.lookups = 20;
		options.sharers = 50;
		options.loss = 0.1;
		options.reorder = 0.2;
		options.seed = seed;
		kad_sim::CKadSimulation sim(options);
		const kad_sim::SimFigures figures = sim.Run();
		const std::string text = kad_sim::FormatFigures(options, figures);
		std::printf("%s\n", text.c_str());
		SCOPED_TRACE(text);
		const kad_sim::DataFigures& data = figures.data;
		const kad_sim::DataShare* shares[] = {&data.keyword, &data.andForm, &data.orForm, &data.notForm, &data.typeForm,
			&data.sizeForm, &data.source, &data.notes};
		for (size_t i = 0; i < 8; ++i) {
			EXPECT_GE(shares[i]->searches, 45u) << totals[i].name;
			totals[i].searches += shares[i]->searches;
			totals[i].found += shares[i]->found;
			totals[i].wrong += shares[i]->wrong;
		}
		publishes += data.publishes;
		publishesAnswered += data.publishesAnswered;
	}
	for (const Total& total : totals) {
		const double share = double(total.found) / double(total.searches);
		std::printf("%s searches %zu: found %.1f%%\n", total.name, total.searches, share * 100);
		EXPECT_GE(share, 0.95) << total.name;
		EXPECT_EQ(0u, total.wrong) << total.name;
	}
	EXPECT_GE(double(publishesAnswered) / double(publishes), 0.99);
}

// The nodes' events of a time slice run on several threads: with loss,
// reordering, lookups and data searches, four threads give a seed exactly
// the run one thread gives (traffic, every tree, every figure).
TEST(KadSimulation, FourThreadsGiveTheRunOfOne)
{
	struct Outcome {
		std::string figures;
		uint64_t sent = 0;
		uint64_t dropped = 0;
		std::vector<size_t> trees;
	};
	auto run = [](size_t threads) {
		kad_sim::SimOptions options;
		options.nodes = 40;
		options.minutes = 3;
		options.lookups = 20;
		options.sharers = 8;
		options.searchMinutes = 0.5;
		options.loss = 0.05;
		options.reorder = 0.1;
		options.seed = 5;
		options.threads = threads;
		kad_sim::CKadSimulation sim(options);
		kad_sim::SimFigures figures = sim.Run();
		Outcome outcome;
		// The heap is glibc's count, which threads change.
		figures.bytesPerNode = 0;
		outcome.figures = kad_sim::FormatFigures(options, figures);
		outcome.sent = sim.DatagramsSent();
		outcome.dropped = figures.datagramsDropped;
		outcome.trees = sim.TreeSizes();
		return outcome;
	};
	const Outcome one = run(1);
	const Outcome four = run(4);
	SCOPED_TRACE(one.figures);
	EXPECT_EQ(one.figures, four.figures);
	EXPECT_EQ(one.sent, four.sent);
	EXPECT_EQ(one.dropped, four.dropped);
	EXPECT_EQ(one.trees, four.trees);
	EXPECT_GT(one.sent, 1000u);
	EXPECT_GT(one.dropped, 0u);
}
