// The built program's first look at its shared files: the default incoming
// folder holds files that known.met lists and files it does not; the start
// finds the known ones, queues the new ones for hashing (a file of two parts
// is hashed on several threads), and the hashes it saves into known.met are
// rhash's.

#include "base/FilePath.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"
#include "support/FileContents.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

// The program runs under the sanitizers: be generous, never wait for ever.
const std::chrono::seconds PatienceLimit(120);

template <typename Condition>
bool WaitUntil(Condition condition)
{
	return tolvo_test::WaitFor(condition, PatienceLimit);
}

// Deterministic bytes, different for every seed.
std::string Bytes(size_t size, uint32_t seed)
{
	std::string bytes(size, '\0');
	uint32_t x = 0x9E3779B9u ^ (seed * 2654435761u);
	for (char& b : bytes) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		b = static_cast<char>(x >> 24);
	}
	return bytes;
}

time_t ModificationTime(const std::string& path)
{
	struct stat info;
	return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : -1;
}

std::string Lower(const wxString& text)
{
	std::string out(text.utf8_str());
	std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return out;
}

// rhash's ed2k and AICH hashes of the file, empty when it cannot run.
std::pair<std::string, std::string> Rhash(const std::string& path)
{
	const std::string command = "rhash --printf '%{ed2k} %{aich}\\n' '" + path + "'";
	FILE* pipe = ::popen(command.c_str(), "r");
	if (!pipe) {
		return {};
	}
	char ed2k[64] = {0};
	char aich[64] = {0};
	std::pair<std::string, std::string> result;
	if (std::fscanf(pipe, "%63s %63s", ed2k, aich) == 2) {
		result = {ed2k, aich};
	}
	::pclose(pipe);
	return result;
}

bool HaveRhash()
{
	return std::system("command -v rhash >/dev/null 2>&1") == 0;
}

// The program with a configuration folder, HOME in the scratch folder and
// its output in a file; killed at the end when it still runs.
struct Node : tolvo_test::NodeProcess {
	Node(const std::string& configDir, const std::string& scratch)
		: NodeProcess(TOLVO_BINARY, configDir, {}, PatienceLimit, scratch)
	{
	}
};

TEST(SharedScanProgram, KnownFilesAreFoundAndNewOnesHashedAsRhashDoes)
{
	const bool oracle = HaveRhash();
	if (!oracle) {
		const char* ci = std::getenv("CI");
		ASSERT_FALSE(ci && std::string(ci) == "true") << "rhash is needed in CI";
	}
	TempDir dir;
	const std::string cfg = dir.File("cfg");
	const std::string incoming = cfg + "/Incoming";
	ASSERT_EQ(0, ::mkdir(cfg.c_str(), 0700));
	ASSERT_EQ(0, ::mkdir(incoming.c_str(), 0700));

	struct Entry {
		std::string name;
		size_t size;
		bool known;
	};
	const std::vector<Entry> entries = {
		{"known one.bin", 1000, true},
		{"known two.bin", 2000, true},
		{"new small.bin", 3000, false},
		// Two parts: hashed part by part on several threads.
		{"new large.bin", PARTSIZE + EMBLOCKSIZE + 1, false},
	};
	uint32_t seed = 1;
	for (const Entry& entry : entries) {
		ASSERT_TRUE(WriteFileBytes(incoming + "/" + entry.name, Bytes(entry.size, seed++)));
	}
	{
		// known.met of the two known files (their hashes need not be right:
		// a scan goes by name, date and size).
		CKnownFileList list(wxString::FromUTF8(cfg.c_str()));
		uint32_t hashSeed = 100;
		for (const Entry& entry : entries) {
			if (!entry.known) {
				continue;
			}
			std::unique_ptr<CKnownFile> record(new CKnownFile());
			record->SetFileName(CFilePath(wxString::FromUTF8(entry.name.c_str())));
			record->SetFileSize(entry.size);
			record->SetFileDate(static_cast<uint64_t>(ModificationTime(incoming + "/" + entry.name)));
			++hashSeed;
			record->SetFileHash(CMD4Hasher::Digest(&hashSeed, sizeof(hashSeed)));
			ASSERT_TRUE(list.AddFile(record.release(), false));
		}
		ASSERT_TRUE(list.Save());
	}

	Node node(cfg, dir.Path());
	const std::string log = cfg + "/logfile";
	ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(log).find("Found 2 known shared files, 2 unknown") != std::string::npos; }))
		<< ReadFileBytes(log) << node.Output();

	// The hashing run ends with a save of known.met that lists all four.
	std::unique_ptr<CKnownFileList> saved;
	ASSERT_TRUE(WaitUntil([&] {
		saved.reset(new CKnownFileList(wxString::FromUTF8(cfg.c_str())));
		return saved->GetFileCount() == entries.size();
	})) << ReadFileBytes(log);
	EXPECT_EQ(0, node.Stop()) << node.Output();

	for (const Entry& entry : entries) {
		SCOPED_TRACE(entry.name);
		const std::string path = incoming + "/" + entry.name;
		const CKnownFile* record = saved->FindByNameDateSize(
			CFilePath(wxString::FromUTF8(entry.name.c_str())), static_cast<uint32_t>(ModificationTime(path)), entry.size);
		ASSERT_NE(nullptr, record);
		if (entry.known || !oracle) {
			continue;
		}
		const auto theirs = Rhash(path);
		EXPECT_EQ(Lower(record->GetFileHash().Encode()), theirs.first);
		const CSHAHashSet* aich = record->GetAICHHashset();
		ASSERT_TRUE(aich->HasValidMasterHash());
		EXPECT_EQ(Lower(aich->GetMasterHash().GetBase32()), theirs.second);
	}
}

} // namespace
