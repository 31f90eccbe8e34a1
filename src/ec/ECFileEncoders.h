#pragma once

// The status arrays of a file as one EC connection last received them:
// part availability for every file, and for a download its gaps and the
// blocks it requested, and the names its sources use. Each array travels run-length encoded as the XOR
// against the previous one, so an unchanged array is left out.
//
// Main thread only.

#include "ec/ECRunLength.h"
#include "ec/ECTag.h"

#include <wx/string.h>

#include <cstdint>
#include <map>

class CKnownFile;
class CPartFile;

// What the values of a shared file's tree (and its availability array) are
// made of: the file's change count for its stored values, and the values
// the count does not cover, read as they are (its upload statistics and
// clients, its complete-source estimate, its upload priority, the state of
// its AICH hash set) and the node's part of the file's link. Two equal
// records give the same tree.
struct ECSharedFileInputs {
	const CKnownFile* file;
	uint64_t linkSource;
	uint64_t transferred;
	uint64_t allTimeTransferred;
	uint32_t changes;
	uint32_t requests;
	uint32_t accepted;
	uint32_t allTimeRequests;
	uint32_t allTimeAccepted;
	uint32_t uploadClients;
	uint16_t complete;
	uint16_t completeLow;
	uint16_t completeHigh;
	uint8_t priority;
	uint8_t autoPriority;
	uint8_t aichStatus;
	uint8_t aichValid;
	uint8_t aichHash[20];

	// All zero: no file.
	ECSharedFileInputs();
	ECSharedFileInputs(const CKnownFile& file, uint64_t linkSource);
	bool operator==(const ECSharedFileInputs& other) const;
};

// The plain ed2k link of a file, kept for every connection by the file's id
// and built again only when its name (printable, as given), size or hash
// changed.
const wxString& ECPlainLink(CKnownFile& file, const wxString& printableName);
// Drops the kept link of a file that is gone.
void ECForgetPlainLink(uint32_t ecid);

class CKnownFileEncoder {
public:
	virtual ~CKnownFileEncoder() = default;

	// Adds the arrays that changed to the file's tag.
	virtual void Encode(CECDataTag& tag, CKnownFile& file);
	// The next Encode sends every array whole.
	virtual void Reset()
	{
		m_parts.Reset();
		m_seenValid = false;
	}
	// What the connection was sent may not have reached it: the next Encode
	// sends every array whole and, for a download, every source name with
	// its text again (under the ids it has).
	virtual void ForgetSent() { Reset(); }
	virtual void SetShared() {}
	virtual bool IsShared() const { return true; }
	virtual bool IsPartFile() const { return false; }

	// The file the encoder stands for, set by each list pass.
	void Attach(CKnownFile* file) { m_file = file; }
	CKnownFile* GetFile() const { return m_file; }

	// Of the full update, for a file sent as a shared file: after its tree
	// and arrays were made through the connection's cache, the inputs they
	// were made of; the next poll that finds the same inputs knows the tree
	// holds no value and no array (nothing else changes the cache and the
	// arrays of a file between). Reset and ForgetSent forget them.
	void SetSeen(const ECSharedFileInputs& inputs)
	{
		m_seen = inputs;
		m_seenValid = true;
	}
	void ForgetSeen() { m_seenValid = false; }
	bool IsSeen(const ECSharedFileInputs& inputs) const { return m_seenValid && m_seen == inputs; }

protected:
	CRunLengthEncoder m_parts;
	CKnownFile* m_file = nullptr;
	ECSharedFileInputs m_seen;
	bool m_seenValid = false;
};

class CPartFileEncoder : public CKnownFileEncoder {
public:
	void Encode(CECDataTag& tag, CKnownFile& file) override;
	void Reset() override
	{
		CKnownFileEncoder::Reset();
		m_gaps.Reset();
		m_requested.Reset();
	}
	void ForgetSent() override;
	void SetShared() override { m_shared = true; }
	bool IsShared() const override { return m_shared; }
	bool IsPartFile() const override { return true; }

private:
	// Adds the changes of the names sources use for the file.
	void EncodeSourceNames(CECDataTag& tag, CPartFile& download);

	struct SourceName {
		uint32_t id;
		uint32_t count;
		// False when the text must travel again.
		bool sent;
	};

	CRunLengthEncoder m_gaps;
	CRunLengthEncoder m_requested;
	// Never reset: names always travel as differences.
	std::map<wxString, SourceName> m_names;
	uint32_t m_lastNameId = 0;
	bool m_shared = false;
};
