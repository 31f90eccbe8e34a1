#include "files/SharedFileList.h"

// Scanning, publishing and the server offer arrive with the shared-file
// list.

CSharedFileList::CSharedFileList(CKnownFileList* knownFiles)
	: m_knownFiles(knownFiles)
{
	(void)m_knownFiles;
}

CSharedFileList::~CSharedFileList() = default;

void CSharedFileList::Reload() {}

void CSharedFileList::Publish() {}

void CSharedFileList::OfferFilesToServer() {}

void CSharedFileList::AddFile(CKnownFile*) {}
