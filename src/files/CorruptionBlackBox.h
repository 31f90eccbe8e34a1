#pragma once

// CCorruptionBlackBox: remembers which source sent which bytes of each part
// of a download. When a part passes its hash check, or AICH recovery finds
// single blocks good or corrupt, the bytes each source sent inside the
// checked range are credited to it as verified or corrupt; the sources with
// too large a share of corrupt data are then banned.
//
// Sources are known by their sender code, the first four bytes of their I2P
// destination.

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <vector>

// What the black box needs of the client list when it judges the senders.
class CCorruptionBlackBoxClients {
public:
	virtual ~CCorruptionBlackBoxClients() = default;
	// Whether a known client has this destination code; when it does, its
	// full description (for debug lines) and its short one.
	virtual bool FindClient(uint32_t code, wxString& fullInfo, wxString& shortInfo) = 0;
	// Tracks the known client in the client list.
	virtual void TrackClient(uint32_t code) = 0;
	// Bans the known client: its ban routine, the banned download state and
	// a disconnection with the reason "Upload of corrupted data".
	virtual void BanClient(uint32_t code) = 0;
	// Bans a destination code no known client has.
	virtual void BanAddress(uint32_t code) = 0;
};

class CCorruptionBlackBox {
public:
	// Bytes of one sender inside one part, offsets relative to the part.
	struct Record {
		uint32_t start;
		uint32_t end; // inclusive
		uint32_t sender;
	};
	typedef std::vector<Record> RecordList;

	// A share of corrupt data above this percentage gets a sender banned.
	static constexpr uint64_t MaxCorruptPercent = 32;

	explicit CCorruptionBlackBox(const wxString& fileName = wxString());

	// The download's name, for log lines.
	void SetFileName(const wxString& fileName) { m_fileName = fileName; }

	// The sender sent the file's bytes [start, end]; a range over a part
	// boundary is recorded in each part it touches.
	void RecordReceivedRange(uint64_t start, uint64_t end, uint32_t senderCode);
	// The bytes [start, end] of the part (part-relative) were checked: every
	// sender of bytes inside is credited with them as verified or corrupt
	// (at least EMBLOCKSIZE corrupt bytes per record found), and they are
	// forgotten.
	void MarkRange(bool verified, uint16_t part, uint32_t start, uint32_t end);
	// Reports or bans every sender with corrupt data.
	void EvaluateClients(CCorruptionBlackBoxClients& clients);

	// The records of the part; null when it has none.
	const RecordList* GetRecords(uint16_t part) const;
	uint64_t GetVerifiedBytes(uint32_t senderCode) const;
	uint64_t GetCorruptBytes(uint32_t senderCode) const;

private:
	void RecordInPart(uint16_t part, uint32_t start, uint32_t end, uint32_t senderCode);

	std::map<uint16_t, RecordList> m_records;
	std::map<uint32_t, uint64_t> m_verified;
	std::map<uint32_t, uint64_t> m_corrupt;
	wxString m_fileName;
};
