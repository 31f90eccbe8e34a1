#include "files/KnownFile.h"

#include "files/SHAHashSet.h"

// Hashing, tags and publishing of known files arrive with the file records.

CKnownFile::CKnownFile() = default;

CKnownFile::~CKnownFile()
{
	delete m_aichHashSet;
}
