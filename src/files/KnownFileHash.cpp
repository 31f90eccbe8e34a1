#include "files/KnownFile.h"

#include "files/FileArea.h"
#include "files/FileHasher.h"
#include "files/PartSizes.h"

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
	// One read of the whole range; a short read throws before anything is
	// stored in the outputs. The tree's block offsets count from offset.
	CFileArea area;
	area.ReadAt(file, offset, length);
	HashPartData(area.GetBuffer(), length, md4, aichTree);
}
