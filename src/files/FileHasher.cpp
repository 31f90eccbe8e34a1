#include "files/FileHasher.h"

#include "base/Exceptions.h"
#include "files/AICHHashTree.h"
#include "files/FileArea.h"
#include "files/PartSizes.h"
#include "files/SHA.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Below this many bytes a helper thread costs more than it saves.
constexpr uint32_t ParallelThreshold = 1024 * 1024;
// Hashing threads of one file at most (and one core is always left over):
// enough for every core of a desktop machine, few enough that their
// buffers (about 5 MB each) stay below 80 MB.
constexpr unsigned MaxHashingThreads = 16;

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
			try {
				m_thread = std::thread([data, length, out] { *out = CMD4Hasher::Digest(data, length); });
				return;
			} catch (const std::system_error&) {
				// No thread to be had: computed here instead.
			}
		}
		*out = CMD4Hasher::Digest(data, length);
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

unsigned DefaultHashingThreads()
{
	const unsigned cores = std::thread::hardware_concurrency();
	return std::min(MaxHashingThreads, cores > 1 ? cores - 1 : 1u);
}

namespace {

// The parts of one file on several threads. The calling thread owns the
// file's task: it alone asks whether to stop, and it hands the parts out
// one at a time to whichever helper is free. Every helper reads its part in
// a few large pieces with positional reads of the one handle, side by side
// with the others (a page-cached file is read as fast as the cores copy),
// and hashes it alone: each part's MD4 goes to its own slot and its AICH blocks
// under its own node of the tree, made beforehand, so no two helpers touch
// the same data.
class CParallelHasher {
public:
	CParallelHasher(CFileAutoClose& file, uint64_t size, FileHashes* md4, CAICHHashTree* aichRoot)
		: m_file(file)
		, m_size(size)
		, m_md4(md4)
		, m_partCount((size + PARTSIZE - 1) / PARTSIZE)
	{
		if (md4) {
			md4->partHashes.assign(m_partCount, CMD4Digest());
		}
		if (aichRoot) {
			m_partTrees.reserve(m_partCount);
			for (uint64_t part = 0; part < m_partCount; ++part) {
				CAICHHashTree* node = aichRoot->FindHash(part * PARTSIZE, PartLength(part));
				if (!node) {
					throw CInvalidParamsEx(wxT("HashFile: the hash tree has no node for a part."));
				}
				m_partTrees.push_back(node);
			}
		}
	}

	~CParallelHasher() { StopHelpers(); }

	CParallelHasher(const CParallelHasher&) = delete;
	CParallelHasher& operator=(const CParallelHasher&) = delete;

	// False when stopRequested stopped it; rethrows the first failure of a
	// helper once all of them have ended.
	bool Run(unsigned threads, const std::function<bool()>& stopRequested)
	{
		const unsigned wanted = static_cast<unsigned>(std::min<uint64_t>(threads, m_partCount));
		for (unsigned i = 0; i < wanted; ++i) {
			try {
				m_helpers.emplace_back([this] { HelperLoop(); });
			} catch (const std::system_error&) {
				// No more threads to be had: those that started do the work.
				break;
			}
		}
		const size_t helpers = m_helpers.size();
		if (helpers == 0) {
			return HashOnThisThread(stopRequested);
		}

		bool stopped = false;
		for (uint64_t part = 0; part < m_partCount; ++part) {
			if (stopRequested && stopRequested()) {
				// The parts not yet begun are dropped; those in progress end.
				std::lock_guard<std::mutex> lock(m_lock);
				m_waiting.clear();
				stopped = true;
				break;
			}
			std::unique_lock<std::mutex> lock(m_lock);
			// One part waits for each helper at most: no helper runs dry,
			// and little is queued when a stop comes.
			m_changed.wait(lock, [&] { return m_failure || m_waiting.size() < helpers; });
			if (m_failure) {
				break;
			}
			m_waiting.push_back(part);
			m_work.notify_one();
		}
		StopHelpers();
		if (m_failure) {
			std::rethrow_exception(m_failure);
		}
		return !stopped;
	}

private:
	uint32_t PartLength(uint64_t part) const
	{
		return static_cast<uint32_t>(std::min<uint64_t>(PARTSIZE, m_size - part * PARTSIZE));
	}

	// Lets the helpers finish the parts handed out and waits for them.
	void StopHelpers()
	{
		{
			std::lock_guard<std::mutex> lock(m_lock);
			m_finishing = true;
		}
		m_work.notify_all();
		for (std::thread& helper : m_helpers) {
			if (helper.joinable()) {
				helper.join();
			}
		}
		m_helpers.clear();
	}

	// A piece holds whole AICH blocks; a part is two pieces.
	uint32_t PieceSize() const
	{
		return std::min<uint32_t>(PieceBlocks * EMBLOCKSIZE, static_cast<uint32_t>(std::min<uint64_t>(m_size, PARTSIZE)));
	}

	// Every part on the calling thread, when no helper could be started.
	bool HashOnThisThread(const std::function<bool()>& stopRequested)
	{
		const uint32_t pieceSize = PieceSize();
		std::unique_ptr<uint8_t[]> buffer(new uint8_t[pieceSize]);
		CSHA sha;
		for (uint64_t part = 0; part < m_partCount; ++part) {
			if (stopRequested && stopRequested()) {
				return false;
			}
			HashPart(part, buffer.get(), pieceSize, sha);
		}
		return true;
	}

	void HelperLoop()
	{
		// Nothing may leave a helper: a failure is kept for the caller.
		try {
			const uint32_t pieceSize = PieceSize();
			std::unique_ptr<uint8_t[]> buffer(new uint8_t[pieceSize]);
			CSHA sha;
			for (;;) {
				uint64_t part = 0;
				{
					std::unique_lock<std::mutex> lock(m_lock);
					m_work.wait(lock, [&] { return m_finishing || !m_waiting.empty(); });
					if (m_waiting.empty() || m_failure) {
						return;
					}
					part = m_waiting.front();
					m_waiting.pop_front();
				}
				m_changed.notify_all();
				HashPart(part, buffer.get(), pieceSize, sha);
			}
		} catch (...) {
			std::lock_guard<std::mutex> lock(m_lock);
			if (!m_failure) {
				m_failure = std::current_exception();
			}
			m_waiting.clear();
			m_changed.notify_all();
		}
	}

	void HashPart(uint64_t part, uint8_t* buffer, uint32_t pieceSize, CSHA& sha)
	{
		const uint64_t start = part * PARTSIZE;
		const uint32_t length = PartLength(part);
		CMD4Hasher md4;
		CAICHHashTree* tree = m_partTrees.empty() ? nullptr : m_partTrees[part];
		for (uint32_t offset = 0; offset < length;) {
			const uint32_t count = std::min(pieceSize, length - offset);
			{
				// Reopening an auto-closed file is one helper's job; the
				// reads themselves run side by side.
				std::lock_guard<std::mutex> lock(m_readLock);
				m_file.Reopen();
			}
			m_file.ReadConcurrently(buffer, start + offset, count);
			if (m_md4) {
				md4.Update(buffer, count);
			}
			if (tree) {
				for (uint32_t block = 0; block < count; block += EMBLOCKSIZE) {
					const uint32_t blockSize = std::min<uint32_t>(EMBLOCKSIZE, count - block);
					sha.Reset();
					sha.Add(buffer + block, blockSize);
					tree->SetBlockHashFromData(offset + block, blockSize, sha);
				}
			}
			offset += count;
		}
		if (m_md4) {
			m_md4->partHashes[part] = md4.Final();
		}
		if (tree) {
			tree->ReCalculateHash(sha, false);
		}
	}

	// Blocks in one read of a helper: 27 of the 53 of a part.
	static constexpr uint32_t PieceBlocks = 27;

	CFileAutoClose& m_file;
	const uint64_t m_size;
	FileHashes* const m_md4;
	const uint64_t m_partCount;
	std::vector<CAICHHashTree*> m_partTrees;

	std::vector<std::thread> m_helpers;
	// Guards the parts waiting, the failure and the finishing flag.
	std::mutex m_lock;
	std::condition_variable m_work;
	std::condition_variable m_changed;
	std::deque<uint64_t> m_waiting;
	std::exception_ptr m_failure;
	bool m_finishing = false;
	// One read of the file at a time.
	std::mutex m_readLock;
};

// One part (or one thread): the caller reads each part once and computes
// its SHA-1 blocks while a helper computes the MD4 and the next part is
// read.
bool HashFileSequentially(CFileAutoClose& file, uint64_t size, FileHashes* md4, CAICHHashTree* aichRoot,
	const std::function<bool()>& stopRequested)
{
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
	return true;
}

} // namespace

bool HashFile(CFileAutoClose& file, uint64_t size, FileHashes* md4, CAICHHashTree* aichRoot,
	const std::function<bool()>& stopRequested, unsigned threads)
{
	if (aichRoot && aichRoot->GetDataSize() != size) {
		throw CInvalidParamsEx(wxT("HashFile: the hash tree is not of the file's size."));
	}
	if (threads == 0) {
		threads = DefaultHashingThreads();
	}
	bool finished = false;
	if (size > PARTSIZE && threads > 1) {
		CParallelHasher hasher(file, size, md4, aichRoot);
		finished = hasher.Run(threads, stopRequested);
	} else {
		finished = HashFileSequentially(file, size, md4, aichRoot, stopRequested);
	}
	if (!finished) {
		return false;
	}

	if (md4) {
		if (size != 0 && size % PARTSIZE == 0) {
			md4->partHashes.push_back(CMD4Hasher::Digest(nullptr, 0));
		}
		md4->fileHash = ComputeED2KFileHash(md4->partHashes);
	}
	if (aichRoot) {
		CSHA sha;
		aichRoot->ReCalculateHash(sha, false);
	}
	return true;
}
