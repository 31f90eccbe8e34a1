#include "files/SHAHashSet.h"

// The hash tree and the AICH store arrive with the AICH hash sets.

CSHAHashSet::CSHAHashSet(CKnownFile* owner)
	: m_owner(owner)
{
}

CSHAHashSet::~CSHAHashSet() = default;
