#pragma once

// Source-exchange answers: the packet a peer gets when it asks one of our
// files for sources, and the reading of the answers peers send us (and of
// the ".seeds" file, which stores good sources in the same entry layout).
//
// Payload (little-endian):
//   [version  u8]   only in the version-2 framing (opcode OP_ANSWERSOURCES2)
//   file hash       16 bytes
//   count           u16
//   entries         count x entry size of the exchange version
// Entry of exchange version v:
//   v = 1      destination (387)                          387 bytes
//   v = 2, 3   destination (387), user hash (16)          403 bytes
//   v = 4      destination, user hash, options (1)        404 bytes
// The options byte: bit 0 supports, bit 1 requests, bit 2 requires
// obfuscation.

#include "base/Hash.h"
#include "base/Logger.h"
#include "base/I2PAddress.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

class CBitArray;
class CFileDataIO;
class CKnownFile;
class CMemFile;
class CPeerClient;
class CProtocolPacket;

// Opcodes of the answers (extended protocol, OP_PEXILPROT).
enum SourceExchangeOpcode : uint8_t {
	OP_ANSWERSOURCES = 0x4E,
	OP_ANSWERSOURCES2 = 0x67
};

// The highest exchange version this node speaks.
constexpr uint8_t SOURCEEXCHANGE2_VERSION = 4;
// An answer stops growing once it holds more than this many entries.
constexpr uint16_t SOURCEEXCHANGE_MAX_ENTRIES = 500;
// Payloads above this size are packed.
constexpr uint32_t SOURCEEXCHANGE_PACK_THRESHOLD = 354;

// Whether a peer's source request is answered at tick now. lastRequest is
// the tick of the peer's last answered request (0: it never asked);
// fewSources: the file is an unfinished download with at most 50 sources,
// whose sources may be asked for again sooner.
bool IsSourceRequestAnswered(uint32_t now, uint32_t lastRequest, bool fewSources);

// Bytes of one entry of the exchange version; 0 for an unknown version.
uint32_t GetSourceExchangeEntrySize(uint8_t version);

// The obfuscation options byte of a source (bits 0 to 2).
uint8_t GetSourceExchangeCryptOptions(const CPeerClient& client);

// The form of an answer to one request: the exchange version the entries
// are written in, and whether the version byte leads (version-2 framing).
struct SourceExchangeForm {
	uint8_t version = 1;
	bool sx2Framing = false;
};

// The form for a client that asked with requestedVersion (0: a version-1
// request) and options. A client that announced version 2 and asked with a
// version gets the version-2 framing with min(requested, 4); any other gets
// the version-1 framing with the version it announced (at least 1, at most
// 4). Unknown options and a version-2 client asking the old way are logged.
SourceExchangeForm ChooseSourceExchangeForm(const CPeerClient& client, uint8_t requestedVersion, uint16_t options);

// The client asks about file: its request file or its upload file is file,
// and its upload-file hash is file's hash. Otherwise logs "File mismatch on
// source packet (<kind>) ..." in category and returns false.
bool IsSourceExchangeAskerOf(const CPeerClient& client, const CKnownFile& file, LogCategory category, wxChar kind);

// A source with sourceParts helps a peer with askerParts of a file of
// partCount parts: it has some part the peer lacks (any part when the peer
// sent no part map). A source that sent no part map helps only when
// unmappedIsUseful; any other map of the wrong size never does.
bool IsUsefulExchangeSource(const CBitArray& sourceParts, const CBitArray& askerParts, uint16_t partCount,
	bool unmappedIsUseful);

// Builds one answer: the header, then the entries, then the packet.
class CSourceExchangeAnswerWriter {
public:
	// sx2Framing: the version byte leads the payload.
	CSourceExchangeAnswerWriter(const CMD4Digest& fileHash, uint8_t version, bool sx2Framing);
	~CSourceExchangeAnswerWriter();
	CSourceExchangeAnswerWriter(const CSourceExchangeAnswerWriter&) = delete;
	CSourceExchangeAnswerWriter& operator=(const CSourceExchangeAnswerWriter&) = delete;

	// Writes the source as an entry of the version; false once the answer
	// is full (more than SOURCEEXCHANGE_MAX_ENTRIES entries), after which
	// the caller stops.
	bool AddSource(const CPeerClient& source);
	uint16_t GetCount() const { return m_count; }
	// The packet (packed above the threshold); null when no entry was
	// written. The writer is spent afterwards.
	CProtocolPacket* Finish();

private:
	std::unique_ptr<CMemFile> m_data;
	uint8_t m_version;
	bool m_sx2Framing;
	uint16_t m_count = 0;
};

// One entry read from an answer.
struct SourceExchangeEntry {
	CI2PAddress destination;
	CMD4Digest userHash;
	uint8_t options = 0;
};

// The outcome of reading an answer's header.
enum SourceExchangeReadResult {
	SXREAD_OK = 0,           // entries were read (maybe none)
	SXREAD_BAD_VERSION,      // version-2 framing with version 0 or above 4
	SXREAD_BAD_SIZE,         // the bytes left do not fit any layout
	SXREAD_VERSION_MISMATCH  // the size fits a layout other than the version's
};

// Reads the count and every entry after the framing's header (the hash and
// the version byte were read by the caller). The whole size is checked
// before any entry is read, so a malformed answer yields no entry at all.
// version is the framing's version (version-2 framing) or the version the
// peer announced (version-1 framing); usedVersion receives the version the
// entries were read as. A short stream throws CEOFException; a malformed
// destination throws CInvalidPacket, again before anything is returned.
// fileName is only used in the log line of a bad size.
SourceExchangeReadResult ReadSourceExchangeEntries(CFileDataIO& stream, uint8_t version, bool sx2Framing,
	const wxString& fileName, std::vector<SourceExchangeEntry>& entries, uint8_t& usedVersion);
