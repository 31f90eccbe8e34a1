// The Kademlia local index: answering a keyword search from a keyword of
// 50000 files (300 results, packed into datagrams), with and without an
// expression; answering a source search from an index of 50000 sources;
// loading and saving about 100 MB of index files; and the memory a flood of
// keyword publishes can take: items of 255 long tags (refused) and then
// entries at the per-entry bounds until the index's bytes bound stops them.
//
//   TOLVO_BENCH_DIR=/some/disk build/bench/bench_kad_index
//   build/bench/bench_kad_index --write-index-files DIR   (for bench/kad_index_vs_dd.sh)

#include "BenchMain.h"

#include "BenchDestination.h"
#include "base/I2PAddress.h"
#include "base/MemFile.h"
#include "kademlia/Entry.h"
#include "kademlia/Indexed.h"
#include "kademlia/SearchExpression.h"

#include <benchmark/benchmark.h>

#include <wx/init.h>

#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <string>
#include <unistd.h>

using namespace Kademlia;

namespace {

// Both the index clock and the lifetimes of the entries are based on this fixed time, so no entry
// expires while a benchmark runs, however long that takes. A keyword entry is given 86400 seconds
// beyond it and a source 18000.
const int64_t NOW = 1800000000;

using tolvo_bench::Destination;

// The send callback in MakeIndex keeps a plain pointer to this, so a Counter has to outlive the
// index. The benchmarks declare it before the index for that reason.
struct Counter {
	uint64_t packets = 0;
	uint64_t bytes = 0;
};

// Nothing reaches a network: the callback adds up the packets and payload bytes of each answer, or
// drops them when counter is null. An index given a directory reads its files while it is
// constructed and writes them when it is destroyed, and the load and save benchmarks rely on both.
std::unique_ptr<CIndexed> MakeIndex(Counter* counter, const std::string& dir = std::string())
{
	CIndexed::Environment env;
	env.clock = []() { return NOW; };
	env.millisecondClock = []() { return uint32_t(1000); };
	env.send = [counter](uint8_t, const CMemFile& payload, const CI2PAddress&, const KadUDPKey&) {
		if (counter) {
			++counter->packets;
			counter->bytes += payload.GetLength();
		}
	};
	if (!dir.empty()) {
		env.configDir = wxString::FromUTF8(dir.c_str()) + wxT("/");
	}
	env.ownId = CKadId128(1, 2, 3, 4);
	return std::unique_ptr<CIndexed>(new CIndexed(env));
}

// The name is padded with x up to nameLength before the extension is added, so the result is four
// characters longer. For i = 7 and nameLength 40, "holiday film 7 " has 15 characters, gets 25
// more and ends at 44 with ".avi". The comparison keeps the unsigned subtraction from wrapping
// when the name is already longer than asked.
std::unique_ptr<CKeyEntry> KeywordEntry(uint32_t i, size_t nameLength)
{
	std::unique_ptr<CKeyEntry> entry(new CKeyEntry);
	// Publishers repeat: entries 0 and 3000 get the same destination, so 50000 entries come from
	// 3000 of them.
	entry->udpDest = Destination(0x1000 + i % 3000);
	wxString name = wxString::Format(wxT("holiday film %u "), i);
	name += wxString(wxT('x'), nameLength > name.length() ? nameLength - name.length() : 0);
	entry->SetFileName(name + wxT(".avi"));
	entry->size = 700000000 + i;
	entry->lifetime = NOW + 86400;
	entry->tags.push_back(CTag(TAG_FILETYPE, wxString(wxT("Video"))));
	entry->tags.push_back(CTag(TAG_SOURCES, i % 100, 32));
	return entry;
}

// The seeds of the two destinations start 0x100000 apart, so datagram and stream seeds do not
// overlap for any i below 1048576. Both destinations are held twice, as fields and as tags.
std::unique_ptr<CEntry> SourceEntry(uint32_t i)
{
	std::unique_ptr<CEntry> entry(new CEntry);
	entry->udpDest = Destination(0x100000 + i);
	entry->tcpDest = Destination(0x200000 + i);
	entry->lifetime = NOW + 18000;
	entry->size = 1000;
	entry->isSource = true;
	entry->tags.push_back(CTag(TAG_SOURCETYPE, 1, 8));
	// The tags are made from the fields, so udpDest and tcpDest must be set before this point.
	entry->tags.push_back(CTag(TAG_SOURCEDEST, entry->tcpDest));
	entry->tags.push_back(CTag(TAG_SOURCEUDEST, entry->udpDest));
	entry->tags.push_back(CTag(TAG_FLAGS, 1, 8));
	return entry;
}

// File i goes under keyword i % keywords, so keywords must not be zero. With 50000 files, 1
// keyword holds them all and 500 keywords hold 100 each. A refused entry is not reported here; it
// only shows as a lower GetKeywordCount.
void FillKeywords(CIndexed& index, uint32_t count, size_t nameLength, uint32_t keywords)
{
	uint8_t load;
	for (uint32_t i = 0; i < count; ++i) {
		index.StoreKeyword(CKadId128(0xAA, i % keywords, 0, 0), CKadId128(0xF11E, i, 0, 1), KeywordEntry(i, nameLength),
			load);
	}
}

// Sources are spread over 50 files, so a count of 50000 offers 1000 sources to each.
void FillSources(CIndexed& index, uint32_t count)
{
	uint8_t load;
	for (uint32_t i = 0; i < count; ++i) {
		index.StoreSource(CKadId128(0xBB, i % 50, 0, 0), CKadId128(0x5005, i, 0, 0), SourceEntry(i), load);
	}
}

std::string BenchDir()
{
	const char* base = std::getenv("TOLVO_BENCH_DIR");
	std::string dir = std::string(base ? base : "/tmp") + "/tolvo-kad-index-XXXXXX";
	// mkdtemp replaces the six X characters in place, which is why it gets the string's own
	// buffer. The caller removes the directory.
	if (!mkdtemp(&dir[0])) {
		std::abort();
	}
	return dir;
}

void BM_AnswerKeywordSearch(benchmark::State& state)
{
	Counter counter;
	std::unique_ptr<CIndexed> index = MakeIndex(&counter);
	FillKeywords(*index, 50000, 40, 1);
	std::unique_ptr<SearchTermNode> tree;
	if (state.range(0)) {
		// holiday AND size >= 700040000: the last 9960 of the files match.
		const uint8_t bytes[] = {0x00, 0x00, 0x01, 0x07, 0x00, 'h', 'o', 'l', 'i', 'd', 'a', 'y', 0x08, 0x40, 0x4E, 0xB9,
			0x29, 0x00, 0x00, 0x00, 0x00, 0x03, 0x24};
		CMemFile in(bytes, sizeof(bytes));
		tree = CreateSearchExpressionTree(in, 0);
	}
	const CI2PAddress requester = Destination(0x999);
	uint16_t start = 0;
	for (auto _ : state) {
		// The start position steps through 0, 300, 600 up to 2700 and then returns to 0, so ten
		// different windows of the results are asked for in turn. Without an expression, tree is
		// null.
		index->AnswerKeywordSearch(CKadId128(0xAA, 0, 0, 0), tree.get(), requester, true, start, KadUDPKey());
		start = uint16_t((start + 300) % 3000);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["entries"] = index->GetKeywordCount();
	state.counters["packets/answer"] = double(counter.packets) / double(state.iterations());
}
BENCHMARK(BM_AnswerKeywordSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AnswerSourceSearch(benchmark::State& state)
{
	Counter counter;
	std::unique_ptr<CIndexed> index = MakeIndex(&counter);
	FillSources(*index, 50000);
	const CI2PAddress requester = Destination(0x999);
	uint32_t file = 0;
	for (auto _ : state) {
		// Cycles through the same 50 file ids that FillSources stored under, so each search is for
		// a file that was given sources.
		index->AnswerSourceSearch(CKadId128(0xBB, file++ % 50, 0, 0), requester, true, 0, 1000, KadUDPKey());
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["entries"] = index->GetSourceCount();
	state.counters["packets/answer"] = double(counter.packets) / double(state.iterations());
}
BENCHMARK(BM_AnswerSourceSearch)->Unit(benchmark::kMicrosecond);

// About 100 MB: 50000 keyword entries of 550-character names over 500 keywords and
// 50000 sources, each with both destinations.
void WriteFiles(const std::string& dir)
{
	// There is no explicit save in this function: the files are written when the index is
	// destroyed on return. They are complete only after the function has returned.
	std::unique_ptr<CIndexed> index = MakeIndex(nullptr, dir);
	FillKeywords(*index, 50000, 550, 500);
	FillSources(*index, 50000);
	for (uint32_t i = 0; i < 1000; ++i) {
		index->StoreLoad(CKadId128(0xCC, i, 0, 0), uint32_t(NOW + 100000));
	}
}

uint64_t FileBytes(const std::string& dir)
{
	uint64_t total = 0;
	for (const char* name : {"/key_index.dat", "/src_index.dat", "/load_index.dat"}) {
		FILE* file = std::fopen((dir + name).c_str(), "rb");
		if (file) {
			std::fseek(file, 0, SEEK_END);
			total += uint64_t(std::ftell(file));
			std::fclose(file);
		}
	}
	return total;
}

void BM_SaveIndexFiles(benchmark::State& state)
{
	const std::string dir = BenchDir();
	WriteFiles(dir);
	// Starts from the files just written, so what the loop saves is an index that was loaded and
	// not one filled by hand.
	std::unique_ptr<CIndexed> index = MakeIndex(nullptr, dir);
	for (auto _ : state) {
		index->WriteFiles();
	}
	// Each pass rewrites the same files, so their size after the loop is that of one save, and it
	// is multiplied by the iterations for the rate.
	const uint64_t bytes = FileBytes(dir);
	state.SetBytesProcessed(int64_t(bytes) * state.iterations());
	state.counters["MB"] = double(bytes) / 1e6;
	// The destructor writes the files once more, so it must run before the directory is removed.
	index.reset();
	std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_SaveIndexFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadIndexFiles(benchmark::State& state)
{
	const std::string dir = BenchDir();
	WriteFiles(dir);
	const uint64_t bytes = FileBytes(dir);
	uint32_t loaded = 0;
	for (auto _ : state) {
		// The constructor does the loading, so this line is the work being timed. The counts read
		// next show how many entries came back.
		std::unique_ptr<CIndexed> index = MakeIndex(nullptr, dir);
		loaded = index->GetKeywordCount() + index->GetSourceCount();
		state.PauseTiming();
		index.reset(); // writes the files again, outside the timing
		state.ResumeTiming();
	}
	state.SetBytesProcessed(int64_t(bytes) * state.iterations());
	state.counters["MB"] = double(bytes) / 1e6;
	state.counters["entries"] = loaded;
	std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_LoadIndexFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The heap in use (glibc's count).
uint64_t HeapInUse()
{
	const struct mallinfo2 info = mallinfo2();
	// uordblks leaves out blocks that malloc got through mmap, as it does for large requests;
	// hblkhd adds them.
	return uint64_t(info.uordblks) + uint64_t(info.hblkhd);
}

std::unique_ptr<CKeyEntry> FloodEntry(uint32_t i, size_t tags, size_t textLength)
{
	std::unique_ptr<CKeyEntry> entry(new CKeyEntry);
	entry->udpDest = Destination(i % 1000);
	entry->SetFileName(wxString::Format(wxT("flood %u.avi"), i));
	entry->size = 1000 + i;
	entry->lifetime = NOW + 86400;
	for (size_t t = 0; t < tags; ++t) {
		// Tag ids run from 0x60 to 0x9F and repeat after 64 tags. An entry of 32 tags therefore
		// has distinct ids, while one of 255 uses each id three or four times.
		entry->tags.push_back(CTag(uint8_t(0x60 + t % 64), wxString(wxUniChar('a' + int(t % 26)), textLength)));
	}
	return entry;
}

void BM_KeywordFloodMemory(benchmark::State& state)
{
	const std::string dir = BenchDir();
	uint32_t stored = 0;
	uint32_t refused = 0;
	uint64_t heap = 0;
	uint64_t indexBytes = 0;
	for (auto _ : state) {
		// Taken before the index exists, so the difference below includes the index's own
		// structures as well as its entries.
		const uint64_t before = HeapInUse();
		std::unique_ptr<CIndexed> index = MakeIndex(nullptr, dir);
		uint8_t load = 0;
		// What one unpacked hostile datagram carried: items of 255 tags of
		// 240 characters (62 KB of tags each); 1000 of them.
		for (uint32_t i = 0; i < 1000; ++i) {
			// StoreKeyword returns false for a refusal, which counts as 1 here. The 1000 items are
			// spread over 500 keywords, two to each.
			refused += index->StoreKeyword(CKadId128(0xAA, i % 500, 0, 0), CKadId128(0xF10D, i, 0, 1),
						   FloodEntry(i, 255, 240), load)
				? 0
				: 1;
		}
		// Then entries at the bounds (32 tags, about 4000 bytes) until the
		// index refuses.
		for (uint32_t i = 0; i < CIndexed::MAX_KEYWORD_ENTRIES; ++i) {
			// The first refusal ends the flood, so stored is the number accepted before a bound
			// was met. MAX_KEYWORD_ENTRIES only limits the loop if nothing is refused earlier.
			if (!index->StoreKeyword(CKadId128(0xAB, i % 2000, 0, 0), CKadId128(0xF10E, i, 0, 1),
					FloodEntry(i, 32, 115), load)) {
				break;
			}
			++stored;
		}
		// The heap has to be read while the index is still alive; after the reset its memory would
		// be gone from the count. The reset also writes the file whose size is reported below.
		heap = HeapInUse() - before;
		indexBytes = index->GetKeywordBytes();
		index.reset();
	}
	state.counters["refused of 255 tags"] = refused / double(state.iterations());
	state.counters["stored at the bounds"] = stored / double(state.iterations());
	state.counters["index MB"] = double(indexBytes) / 1e6;
	state.counters["heap MB"] = double(heap) / 1e6;
	state.counters["key_index.dat MB"] = double(FileBytes(dir)) / 1e6;
	std::system(("rm -rf '" + dir + "'").c_str());
}
// One iteration only: a second would load the entries that the first one saved in the same
// directory and no longer start from an empty index.
BENCHMARK(BM_KeywordFloodMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
	wxInitializer init;
	return tolvo_bench::RunBenchmarksOr(argc, argv, "--write-index-files", [](const char* dir) {
		WriteFiles(dir);
		return 0;
	});
}
