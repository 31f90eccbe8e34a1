// Loads arbitrary bytes as "known2_64.met": the set named by the first
// entry's master hash (of the size its count stands for) is loaded, a fixed
// set is saved into the file and loaded back. Whatever the file holds, a
// load either yields a tree that adds up to its master hash or fails and
// leaves the master hash as it was; a save either appends one whole entry
// or leaves the file as it was.
#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "files/AICHHashTree.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class Owner : public CAICHHashSetOwner {
public:
	explicit Owner(uint64_t size) : m_size(size) {}
	uint64_t GetAICHFileSize() const override { return m_size; }
	wxString GetAICHFileName() const override { return wxT("fuzz"); }
	bool IsAICHDownload() const override { return false; }

private:
	uint64_t m_size;
};

// The scratch folder of the run, in a buffer that outlives every static
// object, so that the exit handler can still remove it.
char s_storeDir[] = "/tmp/fuzz_aich_store_XXXXXX";
char s_storePath[sizeof(s_storeDir) + 16];

void RemoveStoreDir()
{
	::unlink(s_storePath);
	::rmdir(s_storeDir);
}

const char* StoreDir()
{
	static const bool made = [] {
		if (!::mkdtemp(s_storeDir)) {
			std::abort();
		}
		std::snprintf(s_storePath, sizeof(s_storePath), "%s/known2_64.met", s_storeDir);
		std::atexit(RemoveStoreDir);
		return true;
	}();
	(void)made;
	return s_storeDir;
}

std::string StorePath()
{
	StoreDir();
	return s_storePath;
}

uint64_t FileSize(const std::string& path)
{
	struct stat status;
	return ::stat(path.c_str(), &status) == 0 ? uint64_t(status.st_size) : 0;
}

// A file size with exactly count blocks.
uint64_t SizeForCount(uint32_t count)
{
	return uint64_t(count / 53) * PARTSIZE + uint64_t(count % 53) * EMBLOCKSIZE;
}

void LoadMustAddUp(CSHAHashSet& set)
{
	const CAICHHashValue master = set.GetMasterHash();
	if (set.LoadHashSet()) {
		if (!set.VerifyHashTree() || set.GetMasterHash() != master) {
			std::abort();
		}
	} else if (set.GetMasterHash() != master || set.GetHashTree().GetLeftTree()) {
		std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	// Forget what the index knew of the last input's file.
	CSHAHashSet::SetStoreFolder(wxString::FromUTF8(StoreDir()));
	const std::string path = StorePath();
	if (FILE* out = std::fopen(path.c_str(), "wb")) {
		if (size) {
			std::fwrite(data, 1, size, out);
		}
		std::fclose(out);
	}

	// The set the first entry names.
	if (size >= 25) {
		uint32_t count;
		std::memcpy(&count, data + 21, 4);
		if (count != 0 && count <= 20000) {
			const uint64_t fileSize = SizeForCount(count);
			Owner owner(fileSize);
			CSHAHashSet set(&owner);
			set.SetFileSize(fileSize);
			set.SetMasterHash(CAICHHashValue(data + 1), AICH_HASHSETCOMPLETE);
			LoadMustAddUp(set);
		}
	}

	// A small set of our own: appended whole or not at all.
	const uint64_t ownSize = 2 * EMBLOCKSIZE + 1;
	Owner owner(ownSize);
	CSHAHashSet set(&owner);
	set.SetFileSize(ownSize);
	std::vector<uint8_t> leaves(3 * CAICHHashValue::HashSize, 0x5A);
	CMemFile in(leaves.data(), static_cast<uint32_t>(leaves.size()));
	set.GetHashTree().LoadLowestLevelHashs(in);
	if (!set.ReCalculateHash()) {
		std::abort();
	}
	set.SetStatus(AICH_HASHSETCOMPLETE);
	const uint64_t before = FileSize(path);
	const bool saved = set.SaveHashSet();
	const uint64_t after = FileSize(path);
	const uint64_t entry = 24 + leaves.size();
	if (after != before && after != before + entry && !(before == 0 && after == 1 + entry)) {
		std::abort();
	}
	if (saved) {
		LoadMustAddUp(set);
	}
	return 0;
}
