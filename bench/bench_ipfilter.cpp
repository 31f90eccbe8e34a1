// IP filter: loading a generated list of 1,000,000 lines (plain and gzip)
// into the range map and the lookup table, and IsFiltered over a table of
// 300,000 ranges.
//
// With "--generate PATH [LINES]" the program only writes a list of that many
// lines (1,000,000 by default); with "--load PATH" it only loads the list
// and prints the counts (ipfilter_vs_tools.sh times these against wc -l and
// zcat).

#include "app/IPFilter.h"
#include "base/FilePath.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "base/TaskScheduler.h"

#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A list in both line forms, a tenth of it PeerGuardian lines, with a few
// comments: ranges of 16 to 256 addresses spread over the space, in
// ascending order as published lists are, or shuffled.
bool GenerateList(const std::string& path, uint32_t lines, bool shuffled = false, uint32_t seed = 1)
{
	std::mt19937 random(seed);
	std::vector<uint32_t> starts(lines);
	const uint32_t step = static_cast<uint32_t>((1ull << 32) / (lines + 1u));
	for (uint32_t i = 0; i < lines; ++i) {
		starts[i] = (i * step + (random() % (step / 2 + 1))) & 0xFFFFFFF0u;
	}
	if (shuffled) {
		std::shuffle(starts.begin(), starts.end(), random);
	}
	std::FILE* file = std::fopen(path.c_str(), "wb");
	if (!file) {
		return false;
	}
	for (uint32_t i = 0; i < lines; ++i) {
		const uint32_t start = starts[i];
		const uint32_t last = start + 15 + std::min<uint32_t>(random() & 0xF0, step / 2);
		const unsigned a = start >> 24, b = (start >> 16) & 0xFF, c = (start >> 8) & 0xFF, d = start & 0xFF;
		const unsigned e = last >> 24, f = (last >> 16) & 0xFF, g = (last >> 8) & 0xFF, h = last & 0xFF;
		if (i % 1000 == 0) {
			std::fprintf(file, "# block %u\n", i / 1000);
		} else if (i % 10 == 0) {
			std::fprintf(file, "Some network %u:%u.%u.%u.%u-%u.%u.%u.%u\n", i, a, b, c, d, e, f, g, h);
		} else {
			std::fprintf(file, "%03u.%03u.%03u.%03u - %03u.%03u.%03u.%03u , %03u , Range %u\n", a, b, c, d, e, f,
				g, h, static_cast<unsigned>(random() % 140), i);
		}
	}
	return std::fclose(file) == 0;
}

std::string TempFolder()
{
	const wxString base = wxFileName::CreateTempFileName(wxT("tolvo-ipfilter-bench"));
	wxRemoveFile(base);
	wxMkdir(base);
	return std::string(base.ToUTF8());
}

void RemoveFolder(const std::string& folder)
{
	const std::string command = "rm -rf '" + folder + "'";
	if (std::system(command.c_str()) != 0) {
		std::fprintf(stderr, "could not remove %s\n", folder.c_str());
	}
}

size_t Load(const std::string& path, IPFilterFileResult* counts = nullptr)
{
	CRangeMap map;
	const IPFilterFileResult result = LoadIPFilterFile(CFilePath(wxString::FromUTF8(path.c_str())), map);
	IPFilterTable table;
	BuildIPFilterTable(map, CPreferenceStore::FilterLevel, table);
	if (counts) {
		*counts = result;
	}
	// The logger keeps lines in memory while no log file is open.
	theLogger.ProcessPendingEvents();
	return table.starts.size();
}

// One generated 1,000,000-line list, plain and gzipped, for the run.
struct Lists {
	std::string folder;
	std::string plain;
	std::string gzipped;
	std::string shuffled;

	Lists()
	{
		folder = TempFolder();
		plain = folder + "/list.dat";
		gzipped = folder + "/list.dat.gz";
		shuffled = folder + "/shuffled.dat";
		GenerateList(plain, 1000000);
		GenerateList(shuffled, 1000000, true);
		const std::string command = "gzip -c '" + plain + "' > '" + gzipped + "'";
		if (std::system(command.c_str()) != 0) {
			gzipped.clear();
		}
	}
	~Lists() { RemoveFolder(folder); }
};

Lists& TheLists()
{
	static Lists lists;
	return lists;
}

void BM_LoadList(benchmark::State& state)
{
	static const char* const labels[] = {"plain", "gzip", "plain, shuffled"};
	const std::string& path = state.range(0) == 0 ? TheLists().plain
		: state.range(0) == 1 ? TheLists().gzipped : TheLists().shuffled;
	if (path.empty()) {
		state.SkipWithError("no gzip");
		return;
	}
	size_t pieces = 0;
	for (auto _ : state) {
		pieces = Load(path);
		benchmark::DoNotOptimize(pieces);
	}
	state.counters["pieces"] = static_cast<double>(pieces);
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
	state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_LoadList)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// A filter loaded the way the program loads it, over 300,000 ranges.
struct LoadedFilter {
	std::string folder;
	std::unique_ptr<CIPFilter> filter;
	std::vector<uint32_t> codes;

	LoadedFilter()
	{
		folder = TempFolder();
		GenerateList(folder + "/ipfilter.dat", 300000, false, 7);
		CTaskScheduler::Start();
		filter.reset(new CIPFilter(wxString::FromUTF8((folder + "/").c_str())));
		while (!filter->IsReady()) {
			wxTheApp->ProcessPendingEvents();
			theLogger.ProcessPendingEvents();
			wxMilliSleep(5);
		}
		std::mt19937 random(99);
		codes.resize(1 << 16);
		for (uint32_t& code : codes) {
			code = random();
		}
	}
	~LoadedFilter()
	{
		filter.reset();
		CTaskScheduler::Terminate();
		RemoveFolder(folder);
	}
};

// Made by the first run of BM_IsFiltered, deleted before the toolkit ends.
LoadedFilter* s_loaded = nullptr;

void BM_IsFiltered(benchmark::State& state)
{
	if (!s_loaded) {
		s_loaded = new LoadedFilter;
	}
	LoadedFilter& loaded = *s_loaded;
	size_t index = 0;
	uint64_t hits = 0;
	for (auto _ : state) {
		hits += loaded.filter->IsFiltered(loaded.codes[index++ & 0xFFFF]);
	}
	benchmark::DoNotOptimize(hits);
	state.counters["pieces"] = static_cast<double>(loaded.filter->GetRangeCount());
	state.counters["hit rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IsFiltered);

} // namespace

int main(int argc, char** argv)
{
	wxInitializer initializer;
	if (!initializer.IsOk()) {
		std::fprintf(stderr, "Failed to initialise wxWidgets\n");
		return 1;
	}
	if (argc >= 3 && std::strcmp(argv[1], "--generate") == 0) {
		const uint32_t lines = argc >= 4 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1000000;
		return GenerateList(argv[2], lines) ? 0 : 1;
	}
	if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
		IPFilterFileResult counts;
		const size_t pieces = Load(argv[2], &counts);
		std::printf("%u ranges, %u malformed, %zu pieces\n", counts.ranges, counts.malformed, pieces);
		return 0;
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	delete s_loaded;
	return 0;
}
