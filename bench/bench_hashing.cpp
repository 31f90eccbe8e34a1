// File hashing, the one hot path of the file side: the MD4 of every part and
// the AICH block hashes over one read of each part, from a page-cached file,
// on the default number of threads and on one;
// each hash alone for comparison; and saving AICH hash sets into a store
// that already holds many, which must cost the same whatever the store's
// size.
//
// With "--file PATH" the program only prints the ed2k and AICH hashes of
// that file (lower case, then the path), for a comparison with rhash on the
// same data; see hash_vs_rhash.sh.

#include "base/Exceptions.h"
#include "base/FilePath.h"
#include "base/MemFile.h"
#include "files/AICHHashTree.h"
#include "files/FileArea.h"
#include "files/FileHasher.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"

#include "BenchData.h"
#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <wx/init.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using tolvo_bench::MakeData;

const uint64_t kMiB = uint64_t(1) << 20;

// A scratch folder removed at exit.
class ScratchDir {
public:
	ScratchDir()
	{
		char pattern[] = "/tmp/tolvo_bench_hash_XXXXXX";
		if (::mkdtemp(pattern)) {
			m_path = pattern;
		}
	}
	~ScratchDir()
	{
		if (!m_path.empty()) {
			const std::string command = "rm -rf '" + m_path + "'";
			if (std::system(command.c_str()) != 0) {
				std::fprintf(stderr, "could not remove %s\n", m_path.c_str());
			}
		}
	}
	const std::string& Path() const { return m_path; }

private:
	std::string m_path;
};

ScratchDir& Scratch()
{
	static ScratchDir dir;
	return dir;
}

// A 256 MiB file of pseudo-random bytes, written once and read once so it
// is in the page cache.
const std::string& DataFile()
{
	static const std::string path = [] {
		const std::string file = Scratch().Path() + "/data";
		FILE* out = std::fopen(file.c_str(), "wb");
		const std::vector<uint8_t> chunk = MakeData(kMiB, 1);
		for (int i = 0; i < 256; ++i) {
			std::fwrite(chunk.data(), 1, chunk.size(), out);
			std::fputc(i, out);
		}
		std::fclose(out);
		return file;
	}();
	return path;
}

void HashDataFile(benchmark::State& state, bool md4, bool aich, unsigned threads = 0)
{
	const std::string& path = DataFile();
	CFileAutoClose file;
	if (!file.Open(CFilePath(wxString::FromUTF8(path.c_str())))) {
		state.SkipWithError("cannot open the data file");
		return;
	}
	const uint64_t size = file.GetLength();
	for (auto _ : state) {
		FileHashes hashes;
		CAICHHashTree root(size, true, CAICHHashTree::BaseSizeFor(size));
		HashFile(file, size, md4 ? &hashes : nullptr, aich ? &root : nullptr, nullptr, threads);
		benchmark::DoNotOptimize(hashes.fileHash);
		benchmark::DoNotOptimize(root.GetHash());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_HashFile_MD4AndAICH(benchmark::State& state)
{
	HashDataFile(state, true, true);
}
BENCHMARK(BM_HashFile_MD4AndAICH)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on one thread (the MD4 beside the SHA-1 of each part), as the
// parts were hashed before they went to several threads.
void BM_HashFile_MD4AndAICH_OneThread(benchmark::State& state)
{
	HashDataFile(state, true, true, 1);
}
BENCHMARK(BM_HashFile_MD4AndAICH_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashFile_MD4Only(benchmark::State& state)
{
	HashDataFile(state, true, false);
}
BENCHMARK(BM_HashFile_MD4Only)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashFile_AICHOnly(benchmark::State& state)
{
	HashDataFile(state, false, true);
}
BENCHMARK(BM_HashFile_AICHOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One part in memory, both hashes.
void BM_HashPartData(benchmark::State& state)
{
	const std::vector<uint8_t> part = MakeData(PARTSIZE, 2);
	for (auto _ : state) {
		CMD4Digest md4;
		CAICHHashTree node(PARTSIZE, true, EMBLOCKSIZE);
		HashPartData(part.data(), static_cast<uint32_t>(part.size()), &md4, &node);
		benchmark::DoNotOptimize(md4);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PARTSIZE));
}
BENCHMARK(BM_HashPartData)->Unit(benchmark::kMillisecond)->UseRealTime();

class BenchOwner : public CAICHHashSetOwner {
public:
	explicit BenchOwner(uint64_t size) : m_size(size) {}
	uint64_t GetAICHFileSize() const override { return m_size; }
	wxString GetAICHFileName() const override { return wxT("bench"); }
	bool IsAICHDownload() const override { return false; }

private:
	uint64_t m_size;
};

// Saves one new 5-part hash set into a store that holds state.range(0)
// others already (made before timing, so the index has them).
void BM_SaveHashSet_IntoStoreOf(benchmark::State& state)
{
	const std::string folder = Scratch().Path() + "/store" + std::to_string(state.range(0));
	if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
		state.SkipWithError("cannot make the store folder");
		return;
	}
	CSHAHashSet::SetStoreFolder(wxString::FromUTF8(folder.c_str()));
	const uint64_t size = 5 * PARTSIZE;
	const uint64_t count = GetAICHBlockCount(size);
	uint32_t seed = 0;
	auto saveOne = [&] {
		BenchOwner owner(size);
		CSHAHashSet set(&owner);
		set.SetFileSize(size);
		const std::vector<uint8_t> leaves = MakeData(size_t(count) * CAICHHashValue::HashSize, ++seed);
		CMemFile in(leaves.data(), static_cast<uint32_t>(leaves.size()));
		set.GetHashTree().LoadLowestLevelHashs(in);
		set.ReCalculateHash();
		set.SetStatus(AICH_HASHSETCOMPLETE);
		return set.SaveHashSet();
	};
	for (int64_t i = 0; i < state.range(0); ++i) {
		saveOne();
	}
	for (auto _ : state) {
		benchmark::DoNotOptimize(saveOne());
	}
	CSHAHashSet::SetStoreFolder(wxString());
}
BENCHMARK(BM_SaveHashSet_IntoStoreOf)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

std::string Lower(const wxString& text)
{
	std::string out(text.utf8_str());
	for (char& c : out) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return out;
}

int PrintHashes(const char* path)
{
	CFileAutoClose file;
	if (!file.Open(CFilePath(wxString::FromUTF8(path)))) {
		std::fprintf(stderr, "cannot open %s\n", path);
		return 1;
	}
	try {
		const uint64_t size = file.GetLength();
		FileHashes hashes;
		CAICHHashTree root(size, true, CAICHHashTree::BaseSizeFor(size));
		HashFile(file, size, &hashes, &root);
		std::printf("%s  %s  %s\n", Lower(hashes.fileHash.Encode()).c_str(), Lower(root.GetHash().GetBase32()).c_str(),
			path);
	} catch (const CVeskException& e) {
		std::fprintf(stderr, "%s\n", static_cast<const char*>(e.what().utf8_str()));
		return 1;
	}
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	wxInitializer initializer;
	return tolvo_bench::RunBenchmarksOr(argc, argv, "--file", PrintHashes);
}
