// Start-up with a large shared library: the lookup of files on disk in the
// known-file list (by name, date and size, many records sharing a size and
// a date) and the shared-folder scan over folders of known and of new
// files, in process.
//
// With "--make-library ROOT KNOWN NEW SIZES" the program instead builds a
// library for a whole-program measurement (see scan_vs_find.sh): KNOWN + NEW
// small files in folders of 1000 under ROOT/share, of SIZES distinct sizes
// (1 to SIZES bytes), groups of 50 sharing a modification time; ROOT/known.met
// lists the first KNOWN of them, ROOT/shareddir.dat every folder.

#include "BenchData.h"

#include "base/FilePath.h"
#include "base/Hash.h"
#include "base/Logger.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/SharedFileList.h"

#include <benchmark/benchmark.h>
#include <wx/init.h>
#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t FilesPerFolder = 1000;
constexpr uint32_t FilesPerDate = 50;
constexpr uint32_t BaseDate = 1600000000;

// The name, size and date of file i of a library of the given distinct
// sizes; names have the spaces and mixed case of real libraries.
std::string FileName(uint32_t i)
{
	char name[64];
	std::snprintf(name, sizeof(name), "Track %06u - Some Artist.bin", i);
	return name;
}

uint64_t FileSize(uint32_t i, uint32_t sizes)
{
	return 1 + (uint64_t(i) * 7919u) % sizes;
}

uint32_t FileDate(uint32_t i)
{
	return BaseDate + i / FilesPerDate;
}

std::string FolderName(uint32_t i)
{
	char name[32];
	std::snprintf(name, sizeof(name), "folder%04u", i / FilesPerFolder);
	return name;
}

CMD4Digest FakeHash(uint32_t i)
{
	return CMD4Hasher::Digest(&i, sizeof(i));
}

std::unique_ptr<CKnownFile> MakeRecord(uint32_t i, uint32_t sizes)
{
	auto file = std::make_unique<CKnownFile>();
	file->SetFileName(CFilePath(wxString::FromUTF8(FileName(i).c_str())));
	file->SetFileSize(FileSize(i, sizes));
	file->SetFileDate(FileDate(i));
	file->SetFileHash(FakeHash(i));
	return file;
}

bool MakeDir(const std::string& path)
{
	return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

void RemoveFolder(const std::string& folder)
{
	const std::string command = "rm -rf '" + folder + "'";
	if (std::system(command.c_str()) != 0) {
		std::fprintf(stderr, "could not remove %s\n", folder.c_str());
	}
}

// Writes the files [first, first + count) of the library under share.
bool WriteFiles(const std::string& share, uint32_t first, uint32_t count, uint32_t sizes)
{
	const std::vector<uint8_t> filler = tolvo_bench::MakeData(sizes, 7);
	for (uint32_t i = first; i < first + count; ++i) {
		const std::string folder = share + "/" + FolderName(i);
		if (i % FilesPerFolder == 0 || i == first) {
			if (!MakeDir(folder)) {
				std::fprintf(stderr, "cannot make %s\n", folder.c_str());
				return false;
			}
		}
		const std::string path = folder + "/" + FileName(i);
		const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const size_t size = static_cast<size_t>(FileSize(i, sizes));
		// Every file differs, so that hashing them gives distinct hashes.
		std::vector<uint8_t> bytes(filler.begin(), filler.begin() + size);
		std::memcpy(bytes.data(), &i, std::min(size, sizeof(i)));
		if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) {
			std::fprintf(stderr, "cannot write %s\n", path.c_str());
			if (fd >= 0) {
				::close(fd);
			}
			return false;
		}
		::close(fd);
		struct timeval times[2];
		times[0].tv_sec = times[1].tv_sec = FileDate(i);
		times[0].tv_usec = times[1].tv_usec = 0;
		if (::utimes(path.c_str(), times) != 0) {
			std::fprintf(stderr, "cannot set the time of %s\n", path.c_str());
			return false;
		}
	}
	return true;
}

// A known-file list of the first count files of the library.
void FillKnownList(CKnownFileList& list, uint32_t count, uint32_t sizes)
{
	for (uint32_t i = 0; i < count; ++i) {
		std::unique_ptr<CKnownFile> record = MakeRecord(i, sizes);
		if (list.AddFile(record.get(), false)) {
			record.release();
		}
	}
}

int MakeLibrary(int argc, char** argv)
{
	if (argc != 6) {
		std::fprintf(stderr, "usage: %s --make-library ROOT KNOWN NEW SIZES\n", argv[0]);
		return 2;
	}
	const std::string root = argv[2];
	const uint32_t known = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
	const uint32_t added = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
	const uint32_t sizes = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
	if (sizes == 0) {
		std::fprintf(stderr, "SIZES must be at least 1\n");
		return 2;
	}
	const std::string share = root + "/share";
	if (!MakeDir(root) || !MakeDir(share) || !WriteFiles(share, 0, known + added, sizes)) {
		return 1;
	}

	{
		CKnownFileList list(wxString::FromUTF8(root.c_str()));
		list.Clear();
		FillKnownList(list, known, sizes);
		if (!list.Save()) {
			std::fprintf(stderr, "cannot write %s/known.met\n", root.c_str());
			return 1;
		}
	}

	FILE* dirs = std::fopen((root + "/shareddir.dat").c_str(), "w");
	if (!dirs) {
		std::fprintf(stderr, "cannot write %s/shareddir.dat\n", root.c_str());
		return 1;
	}
	for (uint32_t i = 0; i < known + added; i += FilesPerFolder) {
		std::fprintf(dirs, "%s/%s\n", share.c_str(), FolderName(i).c_str());
	}
	std::fclose(dirs);
	return 0;
}

// ------------------------------------------------------------ benchmarks

// Every record of a 100000-file list looked up once; range(0) distinct
// sizes, 50 records to a date.
void BM_FindByNameDateSize(benchmark::State& state)
{
	const uint32_t count = 100000;
	const uint32_t sizes = static_cast<uint32_t>(state.range(0));
	CKnownFileList list("/nonexistent-tolvo-bench");
	FillKnownList(list, count, sizes);
	std::vector<CFilePath> names;
	names.reserve(count);
	for (uint32_t i = 0; i < count; ++i) {
		names.emplace_back(wxString::FromUTF8(FileName(i).c_str()));
	}
	list.PrepareSizeIndex();
	for (auto _ : state) {
		for (uint32_t i = 0; i < count; ++i) {
			benchmark::DoNotOptimize(list.FindByNameDateSize(names[i], FileDate(i), FileSize(i, sizes)));
		}
	}
	list.FreeSizeIndex();
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_FindByNameDateSize)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

class ScanHost : public CSharedFilesHost {
public:
	std::vector<CFilePath> GetSharedDirs(bool) override { return folders; }
	bool QueueHashing(const CFilePath&, const CFilePath&) override
	{
		++queued;
		return true;
	}

	std::vector<CFilePath> folders;
	size_t queued = 0;
};

// A scan of 20000 files in 20 folders; range(0) of them known.
void BM_ScanSharedFolders(benchmark::State& state)
{
	const uint32_t count = 20000;
	const uint32_t known = static_cast<uint32_t>(state.range(0));
	const uint32_t sizes = 1000;
	const char* base = std::getenv("TOLVO_BENCH_DIR");
	const std::string root = std::string(base ? base : "/tmp") + "/tolvo-scan-" + std::to_string(::getpid());
	const std::string share = root + "/share";
	if (!MakeDir(root) || !MakeDir(share) || !WriteFiles(share, 0, count, sizes)) {
		state.SkipWithError("cannot write the library");
		RemoveFolder(root);
		return;
	}
	CKnownFileList list(wxString::FromUTF8(root.c_str()));
	FillKnownList(list, known, sizes);
	ScanHost host;
	for (uint32_t i = 0; i < count; i += FilesPerFolder) {
		host.folders.emplace_back(wxString::FromUTF8((share + "/" + FolderName(i)).c_str()));
	}
	CSharedFileList shared(&list, &host);
	for (auto _ : state) {
		host.queued = 0;
		shared.Reload();
	}
	if (shared.GetCount() != known || host.queued != count - known) {
		state.SkipWithError("the scan found other files than it should");
	}
	RemoveFolder(root);
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ScanSharedFolders)->Arg(20000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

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
	if (argc >= 2 && std::strcmp(argv[1], "--make-library") == 0) {
		return MakeLibrary(argc, argv);
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
