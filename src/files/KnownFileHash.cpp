#include "files/KnownFile.h"

#include "base/Hash.h"
#include "files/FileArea.h"
#include "files/FileHasher.h"
#include "files/PartSizes.h"

#include <algorithm>
#include <memory>

uint32_t CKnownFile::GetPartSize(uint16_t part) const
{
	return part + 1u == m_partCount ? m_lastPartSize : static_cast<uint32_t>(PARTSIZE);
}

void CKnownFile::HashRange(CFileAutoClose& file, uint64_t offset, uint32_t length, CMD4Digest* md4,
	CAICHHashTree* aichTree)
{
	if (length == 0) {
		return;
	}
	if (!aichTree) {
		// MD4 alone: read and hashed a piece at a time through one buffer
		// that stays in the cache, not the whole range into fresh memory.
		constexpr uint32_t PIECE = 256 * 1024;
		static thread_local std::unique_ptr<uint8_t[]> piece(new uint8_t[PIECE]);
		CMD4Hasher hasher;
		for (uint32_t done = 0; done < length;) {
			const uint32_t count = std::min(PIECE, length - done);
			file.ReadAt(piece.get(), offset + done, count);
			hasher.Update(piece.get(), count);
			done += count;
		}
		if (md4) {
			*md4 = hasher.Final();
		}
		return;
	}
	// One read of the whole range; a short read throws before anything is
	// stored in the outputs. The tree's block offsets count from offset.
	CFileArea area;
	area.ReadAt(file, offset, length);
	HashPartData(area.GetBuffer(), length, md4, aichTree);
}
