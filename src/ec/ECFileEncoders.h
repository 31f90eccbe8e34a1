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

// The plain ed2k link of a file, kept for every connection by the file's id
// and built again only when its name (printable, as given) or size changed.
const wxString& ECPlainLink(CKnownFile& file, const wxString& printableName);
// Drops the kept link of a file that is gone.
void ECForgetPlainLink(uint32_t ecid);

class CKnownFileEncoder {
public:
	virtual ~CKnownFileEncoder() = default;

	// Adds the arrays that changed to the file's tag.
	virtual void Encode(CECDataTag& tag, CKnownFile& file);
	// The next Encode sends every array whole.
	virtual void Reset() { m_parts.Reset(); }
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

protected:
	CRunLengthEncoder m_parts;
	CKnownFile* m_file = nullptr;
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
