// Downloads on disk: the sustained write throughput of the flush path (data
// blocks of 184320 bytes fed through BufferReceivedData at full speed, the
// write buffer flushed at its normal threshold, every finished part hashed
// and the state file saved at every flush), and the start-up cost of
// loading 1000 part files from the temporary folder.
//
// The files go to $TOLVO_BENCH_DIR (default /tmp); bench/partfile_vs_dd.sh
// runs dd on the same folder for the comparison.

#include "BenchData.h"

#include "base/FilePath.h"
#include "base/Hash.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/FileHasher.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "servers/ED2KLink.h"

#include <benchmark/benchmark.h>
#include <wx/init.h>
#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string BenchFolder(const char* name)
{
	const char* base = std::getenv("TOLVO_BENCH_DIR");
	const std::string folder = std::string(base ? base : "/tmp") + "/" + name + "-" + std::to_string(::getpid());
	::mkdir(folder.c_str(), 0700);
	return folder;
}

void RemoveFolder(const std::string& folder)
{
	const std::string command = "rm -rf '" + folder + "'";
	if (std::system(command.c_str()) != 0) {
		std::fprintf(stderr, "could not remove %s\n", folder.c_str());
	}
}

// Standard output goes to /dev/null while it lives.
class QuietStdout {
public:
	QuietStdout()
	{
		std::fflush(stdout);
		m_saved = ::dup(1);
		const int null = ::open("/dev/null", O_WRONLY);
		if (null >= 0) {
			::dup2(null, 1);
			::close(null);
		}
	}
	~QuietStdout()
	{
		std::fflush(stdout);
		if (m_saved >= 0) {
			::dup2(m_saved, 1);
			::close(m_saved);
		}
	}
	QuietStdout(const QuietStdout&) = delete;
	QuietStdout& operator=(const QuietStdout&) = delete;

private:
	int m_saved = -1;
};

CFilePath PathOf(const std::string& text)
{
	return CFilePath(wxString::FromUTF8(text.c_str()));
}

std::unique_ptr<CPartFile> DownloadOfLink(const wxString& text)
{
	std::unique_ptr<CED2KLink> link = CED2KLink::ParseLink(text);
	const CED2KFileLink* fileLink = dynamic_cast<const CED2KFileLink*>(link.get());
	return fileLink ? std::make_unique<CPartFile>(fileLink) : nullptr;
}

// A file of full parts made of one repeated block, and one block more, so
// that its part hashes are known without writing it first.
struct BlockFile {
	explicit BlockFile(uint16_t fullParts) : block(tolvo_bench::MakeData(EMBLOCKSIZE, 7))
	{
		size = fullParts * PARTSIZE + EMBLOCKSIZE;
		std::vector<uint8_t> part;
		for (uint32_t i = 0; i < BLOCKS_PER_PART; ++i) {
			const uint32_t length = i + 1 < BLOCKS_PER_PART ? EMBLOCKSIZE
				: static_cast<uint32_t>(PARTSIZE - (BLOCKS_PER_PART - 1) * uint64_t(EMBLOCKSIZE));
			part.insert(part.end(), block.begin(), block.begin() + length);
		}
		CMD4Digest partHash;
		HashPartData(part.data(), static_cast<uint32_t>(part.size()), &partHash, nullptr);
		CMD4Digest lastHash;
		HashPartData(block.data(), EMBLOCKSIZE, &lastHash, nullptr);
		std::vector<CMD4Digest> hashes(fullParts, partHash);
		hashes.push_back(lastHash);
		link = wxT("ed2k://|file|flush.bin|") + wxString::Format(wxT("%llu|"), static_cast<unsigned long long>(size))
			+ ComputeED2KFileHash(hashes).Encode() + wxT("|p=");
		for (size_t i = 0; i < hashes.size(); ++i) {
			link += (i ? wxT(":") : wxT("")) + hashes[i].Encode();
		}
		link += wxT("|/");
	}

	std::vector<uint8_t> block;
	uint64_t size;
	wxString link;
};

// One whole download per iteration, block after block at full speed; the
// per-tick processing flushes whenever the buffer is over its threshold.
void BM_FlushPath(benchmark::State& state)
{
	const BlockFile file(static_cast<uint16_t>(state.range(0)));
	const std::string folder = BenchFolder("tolvo-bench-flush");
	CPreferenceStore::TempDir = PathOf(folder);
	uint64_t bytes = 0;
	for (auto _ : state) {
		std::unique_ptr<CPartFile> download = DownloadOfLink(file.link);
		if (!download || download->IsHashSetNeeded()) {
			state.SkipWithError("the download of the link was not made with its hash set");
			break;
		}
		uint8_t tick = 0;
		for (uint64_t start = 0; start < file.size;) {
			const uint64_t partEnd = std::min((start / PARTSIZE + 1) * PARTSIZE, file.size) - 1;
			const uint64_t end = std::min<uint64_t>(start + EMBLOCKSIZE - 1, partEnd);
			const uint32_t length = static_cast<uint32_t>(end - start + 1);
			download->BufferReceivedData(file.block.data(), length, start, end, nullptr, nullptr);
			tick = static_cast<uint8_t>(tick % 10 + 1);
			download->Process(0, tick);
			start = end + 1;
		}
		bytes += file.size;
		if (!download->GetGapList().IsComplete() || !download->GetCorruptedParts().empty()) {
			state.SkipWithError("the download did not end complete and verified");
			break;
		}
		state.PauseTiming();
		download->Delete();
		download.release();
		state.ResumeTiming();
	}
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
	RemoveFolder(folder);
}
BENCHMARK(BM_FlushPath)->Arg(27)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Start-up: LoadDownloads over a temporary folder with 1000 part files of
// 100 MB each (sparse), a few parts of each downloaded.
void BM_LoadDownloads(benchmark::State& state)
{
	const int count = static_cast<int>(state.range(0));
	const std::string folder = BenchFolder("tolvo-bench-load");
	CPreferenceStore::TempDir = PathOf(folder);
	const std::vector<uint8_t> block = tolvo_bench::MakeData(EMBLOCKSIZE, 3);
	for (int i = 0; i < count; ++i) {
		const std::vector<uint8_t> hash = tolvo_bench::MakeData(16, static_cast<uint32_t>(i) + 100);
		const wxString link = wxString::Format(wxT("ed2k://|file|load%04d.bin|100000000|"), i)
			+ CMD4Digest(hash.data()).Encode() + wxT("|/");
		std::unique_ptr<CPartFile> download = DownloadOfLink(link);
		if (!download) {
			state.SkipWithError("a download could not be made");
			RemoveFolder(folder);
			return;
		}
		// Some scattered ranges, so every state file has several gaps.
		for (uint64_t start = 0; start < 100000000 - EMBLOCKSIZE; start += 7 * PARTSIZE / 3) {
			download->BufferReceivedData(block.data(), EMBLOCKSIZE, start, start + EMBLOCKSIZE - 1, nullptr, nullptr);
		}
		download->FlushWriteBuffer();
		const QuietStdout quiet;
		download.reset();
	}
	for (auto _ : state) {
		auto queue = std::make_unique<CDownloadQueue>();
		{
			// Its echo of two lines per download to standard output would
			// drown the report.
			const QuietStdout quiet;
			queue->LoadDownloads(CPreferenceStore::TempDir);
		}
		if (queue->GetFileCount() != static_cast<size_t>(count)) {
			state.SkipWithError("not every part file was loaded");
		}
		// The queue's destructor saves every download again: not start-up.
		state.PauseTiming();
		{
			const QuietStdout quiet;
			queue.reset();
		}
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * count);
	RemoveFolder(folder);
}
BENCHMARK(BM_LoadDownloads)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
	wxInitializer initializer;
	if (!initializer.IsOk()) {
		std::fprintf(stderr, "Failed to initialise wxWidgets\n");
		return 1;
	}
	CFilePath::InitFileNameConversion();
	wxLog::EnableLogging(false);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
