// Reads arbitrary bytes as the recovery data of one part of a download that
// trusts its master hash. The first byte picks the file (one part, three
// parts, or above 4 GiB with 32-bit idents), the second the part; the rest
// is the recovery data. The master hashes belong to fixed trees whose block
// hashes are known, so valid data can be told from invalid: whatever was
// accepted must be exactly those block hashes.
#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "files/AICHHashTree.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const uint64_t Sizes[] = {PARTSIZE - 1, 3 * PARTSIZE + 5, (uint64_t(1) << 32) + 7};

class Owner : public CAICHHashSetOwner {
public:
	explicit Owner(uint64_t size) : m_size(size) {}
	uint64_t GetAICHFileSize() const override { return m_size; }
	wxString GetAICHFileName() const override { return wxT("fuzz"); }
	bool IsAICHDownload() const override { return true; }

private:
	uint64_t m_size;
};

// The fixed tree of a size: block i has the hash with every byte i.
const CAICHHashTree& FixedTree(size_t which)
{
	static std::unique_ptr<CAICHHashTree> trees[3];
	if (!trees[which]) {
		const uint64_t size = Sizes[which];
		trees[which].reset(new CAICHHashTree(size, true, CAICHHashTree::BaseSizeFor(size)));
		const uint64_t count = GetAICHBlockCount(size);
		std::vector<uint8_t> leaves(size_t(count) * CAICHHashValue::HashSize);
		for (uint64_t i = 0; i < count; ++i) {
			std::fill_n(leaves.begin() + i * 20, 20, static_cast<uint8_t>(i));
		}
		CMemFile in(leaves.data(), static_cast<uint32_t>(leaves.size()));
		trees[which]->LoadLowestLevelHashs(in);
		std::unique_ptr<CAICHHashAlgo> algo = CreateAICHHashAlgo();
		trees[which]->ReCalculateHash(*algo, false);
	}
	return *trees[which];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	const size_t which = data[0] % 3;
	const uint64_t fileSize = Sizes[which];
	const uint64_t partCount = (fileSize + PARTSIZE - 1) / PARTSIZE;
	// Mostly a real part; now and then a start off the grid or past the end.
	const uint64_t partStart = data[1] < 250 ? (data[1] % partCount) * PARTSIZE : uint64_t(data[1]) * 1000;
	const CAICHHashTree& fixed = FixedTree(which);

	Owner owner(fileSize);
	CSHAHashSet set(&owner);
	set.SetFileSize(fileSize);
	set.SetMasterHash(fixed.GetHash(), AICH_TRUSTED);
	CMemFile stream(data + 2, static_cast<uint32_t>(size - 2));
	const bool accepted = set.ReadRecoveryData(partStart, stream);

	if (!set.HasValidMasterHash() || set.GetMasterHash() != fixed.GetHash()) {
		std::abort();
	}
	if (accepted) {
		if (!set.IsPartDataAvailable(partStart)) {
			std::abort();
		}
		const uint64_t partSize = std::min<uint64_t>(PARTSIZE, fileSize - partStart);
		for (uint64_t offset = 0; offset < partSize; offset += EMBLOCKSIZE) {
			const uint64_t blockSize = std::min<uint64_t>(EMBLOCKSIZE, partSize - offset);
			const CAICHHashTree* ours = set.GetHashTree().FindExistingHash(partStart + offset, blockSize);
			const CAICHHashTree* real = fixed.FindExistingHash(partStart + offset, blockSize);
			if (!ours || !real || ours->GetHash() != real->GetHash()) {
				std::abort();
			}
		}
	}
	return 0;
}
