#include "files/CanceledFileSet.h"

// The set and its file arrive with the canceled-file set.

CCanceledFileSet::CCanceledFileSet() = default;

CCanceledFileSet::~CCanceledFileSet() = default;

bool CCanceledFileSet::LoadFromFile()
{
	return false;
}

void CCanceledFileSet::SaveToFile() {}
