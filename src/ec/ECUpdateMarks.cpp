/*
 * Fans each download event out to the registered sources, which hold it as marks until TakeNext
 * hands it over. A source registers itself on construction and leaves on destruction, so the
 * shared list of raw pointers holds live sources. Marks are flags, not a queue: two changes before
 * a take come out as one.
 */
#include "ec/ECUpdateMarks.h"

#include <algorithm>

CECUpdateMarks theECUpdateMarks;

CECDownloadUpdateSource::CECDownloadUpdateSource()
{
	theECUpdateMarks.Add(this);
}

CECDownloadUpdateSource::~CECDownloadUpdateSource()
{
	theECUpdateMarks.Remove(this);
}

void CECDownloadUpdateSource::MarkAdded(const CMD4Digest& hash, const CPartFile* file)
{
	Entry& entry = m_entries[hash];
	entry.isNew = true;
	entry.isChanged = true;
	entry.isRemoved = false;
	entry.file = file;
}

void CECDownloadUpdateSource::MarkRemoved(const CMD4Digest& hash)
{
	// The other marks stay, so an entry added and removed before a take comes out both new and
	// removed.
	m_entries[hash].isRemoved = true;
}

bool CECDownloadUpdateSource::MarkChanged(const CMD4Digest& hash)
{
	// A lookup with [] would create an entry with a null file here.
	const auto it = m_entries.find(hash);
	if (it == m_entries.end()) {
		return false;
	}
	it->second.isChanged = true;
	return true;
}

bool CECDownloadUpdateSource::TakeNext(CMD4Digest& hash, Entry& entry)
{
	for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
		Entry& current = it->second;
		if (!current.isNew && !current.isRemoved && !current.isChanged) {
			continue;
		}
		hash = it->first;
		// Copied first, because the erase destroys current and the other branch clears its marks.
		entry = current;
		if (current.isRemoved) {
			m_entries.erase(it);
		} else {
			current.isNew = false;
			current.isChanged = false;
		}
		return true;
	}
	return false;
}

const CECDownloadUpdateSource::Entry* CECDownloadUpdateSource::Find(const CMD4Digest& hash) const
{
	const auto it = m_entries.find(hash);
	return it == m_entries.end() ? nullptr : &it->second;
}

void CECUpdateMarks::DownloadAdded(const CMD4Digest& hash, const CPartFile* file)
{
	for (CECDownloadUpdateSource* source : m_sources) {
		source->MarkAdded(hash, file);
	}
}

void CECUpdateMarks::DownloadRemoved(const CMD4Digest& hash)
{
	for (CECDownloadUpdateSource* source : m_sources) {
		source->MarkRemoved(hash);
	}
}

void CECUpdateMarks::DownloadChanged(const CMD4Digest& hash)
{
	for (CECDownloadUpdateSource* source : m_sources) {
		// Sources skipped here get no mark, and enabling pushes later does not replay the change.
		if (source->PushesUpdates()) {
			source->MarkChanged(hash);
		}
	}
}

void CECUpdateMarks::Add(CECDownloadUpdateSource* source)
{
	m_sources.push_back(source);
}

void CECUpdateMarks::Remove(CECDownloadUpdateSource* source)
{
	m_sources.erase(std::remove(m_sources.begin(), m_sources.end(), source), m_sources.end());
}
