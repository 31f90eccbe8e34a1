#pragma once

// Hashing of file data: the eD2k MD4 of every part and the AICH block hashes
// of the same bytes, computed over one read of each part. The parts of a
// large file are independent and are hashed on several threads at once; a
// single part gets its MD4 on a helper thread while the calling thread
// computes the SHA-1 block hashes, so the two hashes cost little more than
// the slower of them.

#include "base/Hash.h"

#include <cstdint>
#include <functional>
#include <vector>

class CAICHHashTree;
class CFileAutoClose;

// Hashes the bytes of one part: its MD4 into md4 when that is not null and,
// when partTree is not null, the hashes of its AICH blocks into partTree,
// the part's node of the file's tree (block offsets count from the start of
// the part), whose inner hashes are then computed from the blocks.
void HashPartData(const uint8_t* data, uint32_t length, CMD4Digest* md4, CAICHHashTree* partTree);

// The eD2k file hash of a list of part hashes: a single part hash is the
// file hash, more are hashed together (MD4 of their concatenation). An empty
// list gives the MD4 of empty input.
CMD4Digest ComputeED2KFileHash(const std::vector<CMD4Digest>& partHashes);

// The hashes of a whole file.
struct FileHashes {
	// One MD4 per part in order. A size that is a non-zero multiple of
	// PARTSIZE has one more: the MD4 of empty input. An empty file has that
	// one alone.
	std::vector<CMD4Digest> partHashes;
	CMD4Digest fileHash;
};

// The number of threads that hash the parts of a large file by default:
// one fewer than the cores (one is left for the main thread), at least one
// and at most 8.
unsigned DefaultHashingThreads();

// Reads the first size bytes of the file part by part, each once, with
// large sequential reads. md4 (when not null) receives the part hashes and
// the file hash; aichRoot (when not null) is the root of a tree of that
// size, which receives every block hash and the master hash.
//
// The parts of a file of more than one part are hashed by up to threads
// helper threads at once (0: DefaultHashingThreads()), each part's MD4 and
// AICH blocks on one of them; the results do not depend on the number.
// The calling thread hands out the parts: it asks stopRequested before each
// one it hands out and, once that is true, hands out no more, waits for the
// parts in progress and returns false. One part alone (or one thread) is
// hashed as it always was: the MD4 on a helper thread beside the SHA-1
// blocks on the calling thread.
//
// A file that is shorter than size (it shrank or vanished while being
// hashed) throws CEOFException; other read failures throw the file's
// exceptions; either only once every helper thread has ended. A tree of
// another size throws CInvalidParamsEx.
bool HashFile(CFileAutoClose& file, uint64_t size, FileHashes* md4, CAICHHashTree* aichRoot,
	const std::function<bool()>& stopRequested = nullptr, unsigned threads = 0);
