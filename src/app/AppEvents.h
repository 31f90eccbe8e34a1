#pragma once

// The events that worker threads post to the application object when their
// work is done: name lookups and HTTP fetches (CVeskInternalEvent), hashing
// and AICH hashing (CHashingEvent), file completion (CCompletionEvent) and
// preallocation (CAllocFinishedEvent). Each is posted with the toolkit's
// thread-safe wxQueueEvent to g_app and handled on the main thread by the
// application's handlers (App.h). The event types are allocated once at
// program start.
//
// The events carry raw pointers to the objects that asked for the work;
// the handlers check that those objects still exist before they use them. A
// download is known by its serial as well: a pointer alone could name a
// newer download made at the address of a deleted one.

#include "base/FilePath.h"
#include "base/Hash.h"
#include "files/AICHHashTree.h"

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <set>

class CKnownFile;
class CPartFile;
class CVeskInternalEvent;
class CHashingEvent;
class CCompletionEvent;
class CAllocFinishedEvent;
class CAICHSyncEvent;

// Name lookups: the destination of a server's UDP side, of a download
// source, of a server.
wxDECLARE_EVENT(VESK_EVT_SERVER_UDP_LOOKUP, CVeskInternalEvent);
wxDECLARE_EVENT(VESK_EVT_SOURCE_LOOKUP, CVeskInternalEvent);
wxDECLARE_EVENT(VESK_EVT_SERVER_LOOKUP, CVeskInternalEvent);
// An HTTP fetch has finished.
wxDECLARE_EVENT(VESK_EVT_HTTP_FINISHED, CVeskInternalEvent);
wxDECLARE_EVENT(VESK_EVT_HASHING, CHashingEvent);
wxDECLARE_EVENT(VESK_EVT_AICH_HASHING, CHashingEvent);
// The last hashing task of a run has ended: known.met is saved and the AICH
// store is checked against the shared files.
wxDECLARE_EVENT(VESK_EVT_HASHING_RUN_FINISHED, CVeskInternalEvent);
// The master hashes found in the AICH store.
wxDECLARE_EVENT(VESK_EVT_AICH_SYNC, CAICHSyncEvent);
wxDECLARE_EVENT(VESK_EVT_COMPLETION, CCompletionEvent);
wxDECLARE_EVENT(VESK_EVT_ALLOC_FINISHED, CAllocFinishedEvent);

// A result of a lookup or a fetch: the object that asked, a text (a lookup's
// destination text) and a number (a fetch's result and kind).
class CVeskInternalEvent : public wxEvent {
public:
	CVeskInternalEvent(wxEventType type, void* asker = nullptr, const wxString& text = wxString(),
		int64_t number = 0);

	// A deep copy, safe to hand to another thread.
	wxEvent* Clone() const override;

	void* GetAsker() const { return m_asker; }
	const wxString& GetText() const { return m_text; }
	int64_t GetNumber() const { return m_number; }

private:
	void* m_asker;
	wxString m_text;
	int64_t m_number;
};

// Hashing done. For hashing the owner is the download that asked (or null
// for a new shared file) and the result the new record; for AICH hashing
// the owner is the shared file that was hashed and the result a temporary
// record holding the new AICH hash set. The handler takes over the result.
// A file that could not be hashed comes with an error text and a result
// that holds only its folder, name and (when known) size. A download owner
// comes with its serial (CPartFile::GetSerial), a shared file with the
// MD4 hash it had when the task was made; the handlers match them.
class CHashingEvent : public wxEvent {
public:
	CHashingEvent(wxEventType type, CKnownFile* owner, CKnownFile* result, const wxString& error = wxString(),
		uint64_t ownerSerial = 0, const CMD4Digest& ownerHash = CMD4Digest());

	wxEvent* Clone() const override;

	CKnownFile* GetOwner() const { return m_owner; }
	uint64_t GetOwnerSerial() const { return m_ownerSerial; }
	const CMD4Digest& GetOwnerHash() const { return m_ownerHash; }
	CKnownFile* GetResult() const { return m_result; }
	bool Failed() const { return !m_error.empty(); }
	const wxString& GetError() const { return m_error; }

private:
	CKnownFile* m_owner;
	CKnownFile* m_result;
	wxString m_error;
	uint64_t m_ownerSerial;
	CMD4Digest m_ownerHash;
};

// The AICH synchronisation has read the store: the master hashes of every
// complete entry in it.
class CAICHSyncEvent : public wxEvent {
public:
	explicit CAICHSyncEvent(const std::set<CAICHHashValue>& masterHashes);

	wxEvent* Clone() const override { return new CAICHSyncEvent(*this); }

	const std::set<CAICHHashValue>& GetMasterHashes() const { return m_masterHashes; }

private:
	std::set<CAICHHashValue> m_masterHashes;
};

// A download's completion task has ended. The download comes with its
// serial (CPartFile::GetSerial), which the handler matches.
class CCompletionEvent : public wxEvent {
public:
	CCompletionEvent(CPartFile* file, uint64_t serial, bool errorOccurred, const CFilePath& newPath);

	wxEvent* Clone() const override { return new CCompletionEvent(*this); }

	CPartFile* GetFile() const { return m_file; }
	uint64_t GetSerial() const { return m_serial; }
	bool ErrorOccurred() const { return m_error; }
	const CFilePath& GetFullPath() const { return m_path; }

private:
	CPartFile* m_file;
	uint64_t m_serial;
	bool m_error;
	CFilePath m_path;
};

// A download's data file has been preallocated (result 0) or could not be
// (result: the system error number). The download comes with its serial.
class CAllocFinishedEvent : public wxEvent {
public:
	CAllocFinishedEvent(CPartFile* file, uint64_t serial, bool pause, int32_t result);

	wxEvent* Clone() const override { return new CAllocFinishedEvent(*this); }

	CPartFile* GetFile() const { return m_file; }
	uint64_t GetSerial() const { return m_serial; }
	bool IsPaused() const { return m_pause; }
	int32_t GetResult() const { return m_result; }

private:
	CPartFile* m_file;
	uint64_t m_serial;
	bool m_pause;
	int32_t m_result;
};
