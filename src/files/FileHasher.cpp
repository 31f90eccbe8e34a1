#include "files/FileHasher.h"

#include "base/Exceptions.h"
#include "files/AICHHashTree.h"
#include "files/FileArea.h"
#include "files/PartSizes.h"
#include "files/SHA.h"

#include <algorithm>
#include <memory>
#include <thread>

namespace {

// Below this many bytes a helper thread costs more than it saves.
constexpr uint32_t ParallelThreshold = 1024 * 1024;

// The MD4 of a buffer, on a thread of its own when the buffer is large.
// The destructor waits for it, so no exception leaves it running.
class CMD4Job {
public:
	CMD4Job(const uint8_t* data, uint32_t length, CMD4Digest* out, bool parallel)
	{
		if (!out) {
			return;
		}
		if (parallel && length >= ParallelThreshold) {
			m_thread = std::thread([data, length, out] { *out = CMD4Hasher::Digest(data, length); });
		} else {
			*out = CMD4Hasher::Digest(data, length);
		}
	}
	~CMD4Job() { Wait(); }
	CMD4Job(const CMD4Job&) = delete;
	CMD4Job& operator=(const CMD4Job&) = delete;

	void Wait()
	{
		if (m_thread.joinable()) {
			m_thread.join();
		}
	}

private:
	std::thread m_thread;
};

// The block hashes of one part into its node, then the node's inner hashes.
void HashBlocks(const uint8_t* data, uint32_t length, CAICHHashTree& partTree, CAICHHashAlgo& sha)
{
	uint32_t offset = 0;
	do {
		const uint32_t blockSize = std::min<uint32_t>(EMBLOCKSIZE, length - offset);
		sha.Reset();
		sha.Add(data + offset, blockSize);
		partTree.SetBlockHashFromData(offset, blockSize, sha);
		offset += blockSize;
	} while (offset < length);
	partTree.ReCalculateHash(sha, false);
}

} // namespace

void HashPartData(const uint8_t* data, uint32_t length, CMD4Digest* md4, CAICHHashTree* partTree)
{
	CMD4Job job(data, length, md4, partTree != nullptr);
	if (partTree) {
		CSHA sha;
		HashBlocks(data, length, *partTree, sha);
	}
	job.Wait();
}

CMD4Digest ComputeED2KFileHash(const std::vector<CMD4Digest>& partHashes)
{
	if (partHashes.size() == 1) {
		return partHashes.front();
	}
	CMD4Hasher hasher;
	for (const CMD4Digest& hash : partHashes) {
		hasher.Update(hash.GetHash(), CMD4Digest::HashSize);
	}
	return hasher.Final();
}

bool HashFile(CFileAutoClose& file, uint64_t size, FileHashes* md4, CAICHHashTree* aichRoot,
	const std::function<bool()>& stopRequested)
{
	if (aichRoot && aichRoot->GetDataSize() != size) {
		throw CInvalidParamsEx(wxT("HashFile: the hash tree is not of the file's size."));
	}
	// An empty file is one empty part (and one empty block).
	const uint64_t partCount = size == 0 ? 1 : (size + PARTSIZE - 1) / PARTSIZE;
	const uint32_t bufferSize = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(size, PARTSIZE)));
	std::unique_ptr<uint8_t[]> buffers[2];
	buffers[0].reset(new uint8_t[bufferSize]);
	if (partCount > 1) {
		buffers[1].reset(new uint8_t[bufferSize]);
	}

	if (md4) {
		md4->partHashes.assign(partCount, CMD4Digest());
	}
	CSHA sha;
	auto partLength = [size](uint64_t part) {
		return static_cast<uint32_t>(std::min<uint64_t>(PARTSIZE, size - part * PARTSIZE));
	};

	file.ReadAt(buffers[0].get(), 0, partLength(0));
	for (uint64_t part = 0; part < partCount; ++part) {
		if (stopRequested && stopRequested()) {
			return false;
		}
		const uint8_t* data = buffers[part % 2].get();
		const uint32_t length = partLength(part);

		CMD4Job job(data, length, md4 ? &md4->partHashes[part] : nullptr, aichRoot != nullptr || part + 1 < partCount);
		if (aichRoot) {
			CAICHHashTree* partTree = aichRoot->FindHash(part * PARTSIZE, length);
			if (!partTree) {
				throw CInvalidParamsEx(wxT("HashFile: the hash tree has no node for a part."));
			}
			HashBlocks(data, length, *partTree, sha);
		}
		if (part + 1 < partCount) {
			file.ReadAt(buffers[(part + 1) % 2].get(), (part + 1) * PARTSIZE, partLength(part + 1));
		}
		job.Wait();
	}

	if (md4) {
		if (size != 0 && size % PARTSIZE == 0) {
			md4->partHashes.push_back(CMD4Hasher::Digest(nullptr, 0));
		}
		md4->fileHash = ComputeED2KFileHash(md4->partHashes);
	}
	if (aichRoot) {
		aichRoot->ReCalculateHash(sha, false);
	}
	return true;
}
