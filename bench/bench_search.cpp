// Searching: parsing and packing typed search texts, and filing search
// results into one search.
//
// BM_ParseAndPack: 100000 typical search texts (words, some operators,
// phrases, some with a file type and a size) parsed and packed in the
// server form, and in the Kademlia form.
// BM_MergeResults: a server answer of 100000 result entries read into one
// search; a third of them repeat an earlier file under its name or another.

#include "base/MemFile.h"
#include "base/Tag.h"
#include "files/KnownFile.h"
#include "net/Packet.h"
#include "servers/SearchList.h"

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A xorshift step: x is both the state and the result. A state of zero would stay zero for good,
// so callers must seed it with something else.
uint32_t Next(uint32_t& x)
{
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	return x;
}

const char* const kWords[] = {"music", "video", "live", "concert", "2024", "final", "edition", "remastered",
	"linux", "iso", "album", "deluxe", "book", "manual", "guide", "collection", "best", "of", "the", "mp3"};
const size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Builds texts of one to four terms, a quoted phrase of two words counting as one term. The seed
// is fixed, so the load does not change from run to run.
std::vector<SearchCriteria> Texts(size_t count)
{
	static const char* const types[] = {"", "", "Audio", "Video", "Arc", "Doc"};
	std::vector<SearchCriteria> texts;
	texts.reserve(count);
	uint32_t x = 12345;
	for (size_t i = 0; i < count; ++i) {
		std::string text;
		const unsigned words = 1 + Next(x) % 4;
		for (unsigned w = 0; w < words; ++w) {
			if (w > 0) {
				// Three of the ten values give an operator and the other seven a plain space.
				const unsigned pick = Next(x) % 10;
				text += pick == 0 ? " OR " : pick == 1 ? " NOT " : pick == 2 ? " AND " : " ";
			}
			if (Next(x) % 8 == 0) {
				text += std::string("\"") + kWords[Next(x) % kWordCount] + " " + kWords[Next(x) % kWordCount] + "\"";
			} else {
				text += kWords[Next(x) % kWordCount];
			}
		}
		SearchCriteria criteria;
		criteria.query = wxString::FromUTF8(text.c_str());
		criteria.fileType = wxString::FromAscii(types[Next(x) % 6]);
		// About one text in four draws a minimum size of 0 to 999 MiB, shifted into bytes: 700
		// becomes 700 << 20 = 734003200.
		criteria.sizeMin = Next(x) % 4 == 0 ? uint64_t(Next(x) % 1000) << 20 : 0;
		texts.push_back(criteria);
	}
	return texts;
}

void ParseAndPack(benchmark::State& state, CSearchList::RequestForm form)
{
	// Made before the loop, so that only parsing and packing are timed.
	const std::vector<SearchCriteria> texts = Texts(100000);
	size_t bytes = 0;
	for (auto _ : state) {
		for (const SearchCriteria& criteria : texts) {
			bool large;
			std::vector<wxString> errors;
			const std::unique_ptr<CMemFile> packed = CSearchList::PackSearchRequest(criteria, large, form, errors);
			// A null result counts as zero bytes.
			bytes += packed ? packed->GetLength() : 0;
		}
	}
	benchmark::DoNotOptimize(bytes);
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

void BM_ParseAndPack_Server(benchmark::State& state)
{
	ParseAndPack(state, CSearchList::ServerRequest);
}
BENCHMARK(BM_ParseAndPack_Server)->Unit(benchmark::kMillisecond);

void BM_ParseAndPack_Kad(benchmark::State& state)
{
	ParseAndPack(state, CSearchList::KadRequest);
}
BENCHMARK(BM_ParseAndPack_Kad)->Unit(benchmark::kMillisecond);

// Stands in for the network below the search list: it claims a connected server and no running
// Kademlia, and drops whatever it is given to send.
class Network : public ISearchNetwork {
public:
	bool IsServerConnected() override { return true; }
	bool IsKademliaRunning() override { return false; }
	void SendServerPacket(std::unique_ptr<CProtocolPacket>) override {}
	uint32_t StartKadKeywordSearch(const wxString&, const CMemFile&, uint32_t) override { return 0; }
	void StopKadSearch(uint32_t, bool) override {}
};

// A server answer of count entries: two thirds new files, the rest
// repeating an earlier file (half under its own name, half under another).
std::vector<uint8_t> Answer(uint32_t count)
{
	CMemFile out;
	out.WriteUInt32(count);
	uint32_t x = 777;
	uint8_t destination[387] = {1, 2, 3, 4};
	uint32_t files = 0;
	for (uint32_t i = 0; i < count; ++i) {
		uint32_t file = files;
		bool otherName = false;
		// The first entry has nothing to repeat, and the test on files also keeps the modulo below
		// from dividing by zero.
		if (files > 0 && Next(x) % 3 == 0) {
			file = Next(x) % files;
			otherName = Next(x) % 2 == 0;
		} else {
			++files;
		}
		uint8_t hash[16] = {};
		// The file number is the only thing in the hash, so a repeated file gets the same hash as
		// its first entry, whatever its name.
		std::memcpy(hash, &file, sizeof(file));
		out.WriteHash(CMD4Digest(hash));
		// The low 16 bits of the entry number make the destinations differ; they start over after
		// 65536 entries, so entry 65536 has that of entry 0.
		destination[4] = uint8_t(i);
		destination[5] = uint8_t(i >> 8);
		out.Write(destination, sizeof(destination));
		TagList tags;
		// The name follows from the file number alone: file 45 takes words 45 % 20 = 5 and 45 / 7
		// = 6 and becomes "final edition 45.mp3", or "final edition 45 (copy).mp3" under its other
		// name.
		tags.emplace_back(TAG_FILENAME,
			wxString::Format(wxT("%s %s %u%s.mp3"), kWords[file % kWordCount], kWords[(file / 7) % kWordCount],
				file, otherName ? wxT(" (copy)") : wxT("")));
		tags.emplace_back(TAG_FILESIZE, uint64_t(1000000 + file), 0);
		tags.emplace_back(TAG_SOURCES, uint64_t(1 + Next(x) % 50), 0);
		tags.WriteTo(out);
	}
	return std::vector<uint8_t>(out.GetRawBuffer(), out.GetRawBuffer() + out.GetLength());
}

void BM_MergeResults(benchmark::State& state)
{
	const std::vector<uint8_t> answer = Answer(100000);
	size_t results = 0;
	for (auto _ : state) {
		// Each pass files the answer into a new, empty list; otherwise later passes would find
		// every file already there. The network is declared first because the list holds on to it
		// and must be destroyed before it.
		Network network;
		CSearchList list(&network);
		uint32_t id = 1;
		SearchCriteria criteria;
		criteria.query = wxT("music");
		list.StartSearch(id, LocalSearch, criteria);
		list.ReadServerSearchAnswer(answer.data(), static_cast<uint32_t>(answer.size()), CI2PAddress());
		results = list.GetSearchResults(id).size();
	}
	state.counters["top-level results"] = static_cast<double>(results);
	// Counts the entries read, not the distinct files.
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100000));
}
BENCHMARK(BM_MergeResults)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
	wxInitializer initializer;
	if (!initializer.IsOk()) {
		std::fprintf(stderr, "Failed to initialise wxWidgets\n");
		return 1;
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
