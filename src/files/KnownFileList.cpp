#include "files/KnownFileList.h"

// Loading, saving and the indexes arrive with the known-file list; until
// then the list holds nothing and refuses every file.

CKnownFileList::CKnownFileList() = default;

CKnownFileList::~CKnownFileList() = default;

void CKnownFileList::Save() {}

bool CKnownFileList::AddFile(CKnownFile*)
{
	return false;
}
