/*
 * Maps each keyword to the files that carry it and hands the entries out one at a time in a round.
 * AddKeyword and the Remove methods keep the entries in step with the files, while GetNextEntry
 * moves a shared cursor, m_current, through the list. Deletions go through Erase, which keeps that
 * cursor valid. A new or deleted entry also resets the next publish time to 0.
 */
#include "files/KadPublisher.h"

#include "base/Hash.h"

#include <algorithm>

CKadId128 KadIdFromHash(const CMD4Digest& hash)
{
	CKadId128 id;
	id.ReadBigEndian(hash.GetHash());
	return id;
}

CKadId128 KadKeywordHash(const wxString& keyword)
{
	const wxScopedCharBuffer utf8 = keyword.utf8_str();
	return KadIdFromHash(CMD4Hasher::Digest(utf8.data(), utf8.length()));
}

// ---- KadKeywordEntry

KadKeywordEntry::KadKeywordEntry(const wxString& word)
	: keyword(word)
	, kadId(KadKeywordHash(word))
{
}

void KadKeywordEntry::RotateFiles(size_t k)
{
	// An empty list must leave here, as the modulo below would divide by zero.
	if (files.empty()) {
		return;
	}
	// With 5 files, k = 7 becomes 2, so the third file moves to the front.
	k %= files.size();
	std::rotate(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(k), files.end());
}

bool KadKeywordEntry::HasFile(const CKnownFile* file) const
{
	return std::find(files.begin(), files.end(), file) != files.end();
}

bool KadKeywordEntry::RemoveFile(const CKnownFile* file)
{
	const auto it = std::find(files.begin(), files.end(), file);
	if (it == files.end()) {
		return false;
	}
	files.erase(it);
	return true;
}

// ---- CKadKeywordIndex

CKadKeywordIndex::CKadKeywordIndex()
	: m_current(m_entries.end())
{
}

CKadKeywordIndex::~CKadKeywordIndex() = default;

KadKeywordEntry* CKadKeywordIndex::FindEntry(const wxString& keyword) const
{
	for (const auto& entry : m_entries) {
		if (entry->keyword == keyword) {
			return entry.get();
		}
	}
	return nullptr;
}

void CKadKeywordIndex::AddKeyword(const wxString& keyword, CKnownFile* file)
{
	KadKeywordEntry* entry = FindEntry(keyword);
	if (!entry) {
		m_entries.push_back(std::make_unique<KadKeywordEntry>(keyword));
		entry = m_entries.back().get();
		m_nextPublish = 0;
	}
	if (!entry->HasFile(file)) {
		entry->files.push_back(file);
	}
}

CKadKeywordIndex::EntryList::iterator CKadKeywordIndex::Erase(EntryList::iterator it)
{
	// Erasing a list node invalidates iterators to that node alone, so the cursor steps off it
	// first. It may land on end(), which GetNextEntry wraps.
	if (m_current == it) {
		++m_current;
	}
	m_nextPublish = 0;
	return m_entries.erase(it);
}

void CKadKeywordIndex::RemoveKeyword(const wxString& keyword, const CKnownFile* file)
{
	for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
		if ((*it)->keyword == keyword) {
			(*it)->RemoveFile(file);
			if ((*it)->files.empty()) {
				Erase(it);
			}
			return;
		}
	}
}

void CKadKeywordIndex::RemoveFileKeywords(const CKnownFile* file)
{
	for (auto it = m_entries.begin(); it != m_entries.end();) {
		// An entry that was already empty stays, since RemoveFile returns false for it.
		if ((*it)->RemoveFile(file) && (*it)->files.empty()) {
			it = Erase(it);
		} else {
			++it;
		}
	}
}

void CKadKeywordIndex::ClearFiles()
{
	// Keeping the entries preserves their publish times and counts for files added again;
	// PurgeUnreferenced then drops those still empty.
	for (auto& entry : m_entries) {
		entry->files.clear();
	}
}

void CKadKeywordIndex::PurgeUnreferenced()
{
	for (auto it = m_entries.begin(); it != m_entries.end();) {
		if ((*it)->files.empty()) {
			it = Erase(it);
		} else {
			++it;
		}
	}
}

KadKeywordEntry* CKadKeywordIndex::GetNextEntry()
{
	if (m_entries.empty()) {
		return nullptr;
	}
	if (m_current == m_entries.end()) {
		m_current = m_entries.begin();
	}
	// The index keeps ownership; the pointer is good until the entry is erased.
	KadKeywordEntry* entry = m_current->get();
	++m_current;
	return entry;
}
