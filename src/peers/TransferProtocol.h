#pragma once

// The file-transfer half of the peer protocol: opcodes, the block records
// both sides keep, and the checks and codecs that do not need a live peer
// (so that tests and fuzz targets reach them directly).

#include "base/Hash.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <zlib.h>

struct RequestedBlock;

// A block that the upload side was asked for: [start, end) of the file.
struct UploadBlockRequest {
	CMD4Digest fileHash;
	uint64_t start = 0;
	// Exclusive.
	uint64_t end = 0;
};

namespace transfer {

// eD2k opcodes (protocol 2).
constexpr uint8_t OP_SENDINGPART = 0x2A;
constexpr uint8_t OP_REQUESTPARTS = 0x2B;
constexpr uint8_t OP_FILEREQANSNOFIL = 0x2C;
constexpr uint8_t OP_END_OF_DOWNLOAD = 0x2D;
constexpr uint8_t OP_SETREQFILEID = 0x33;
constexpr uint8_t OP_FILESTATUS = 0x34;
constexpr uint8_t OP_HASHSETREQUEST = 0x35;
constexpr uint8_t OP_HASHSETANSWER = 0x36;
constexpr uint8_t OP_STARTUPLOADREQ = 0x37;
constexpr uint8_t OP_ACCEPTUPLOADREQ = 0x38;
constexpr uint8_t OP_CANCELTRANSFER = 0x39;
constexpr uint8_t OP_OUTOFPARTREQS = 0x3A;
constexpr uint8_t OP_REQUESTFILENAME = 0x3B;
constexpr uint8_t OP_REQFILENAMEANSWER = 0x3C;
constexpr uint8_t OP_QUEUERANK = 0x3E;
// Extended opcodes (protocol 4).
constexpr uint8_t OP_COMPRESSEDPART = 0x46;
constexpr uint8_t OP_QUEUERANKING = 0x47;
constexpr uint8_t OP_REQUESTSOURCES = 0x4D;
constexpr uint8_t OP_MULTIPACKET = 0x54;
constexpr uint8_t OP_MULTIPACKETANSWER = 0x55;
constexpr uint8_t OP_CALLBACK = 0x5B;
constexpr uint8_t OP_AICHREQUEST = 0x5C;
constexpr uint8_t OP_AICHANSWER = 0x5D;
constexpr uint8_t OP_AICHFILEHASHANS = 0x5E;
constexpr uint8_t OP_AICHFILEHASHREQ = 0x5F;
constexpr uint8_t OP_MULTIPACKET_EXT = 0x65;
constexpr uint8_t OP_REQUESTSOURCES2 = 0x66;

// Header bytes in front of the data of the two data packets.
constexpr uint32_t PLAIN_DATA_HEADER = 32;
constexpr uint32_t PACKED_DATA_HEADER = 28;
// The largest block a peer may ask for in one request entry.
constexpr uint64_t MAX_UPLOAD_BLOCK = 3 * 184320;
// Files above this size need the 64-bit formats.
constexpr uint64_t LARGE_FILE_LIMIT = 4290048000ULL;
// The data of one packet is cut into pieces of about this size.
constexpr uint32_t DATA_PIECE_SIZE = 10240;

// The sizes of the pieces a block of length bytes is sent in.
std::vector<uint32_t> CutIntoPieces(uint32_t length);

// The most file payload an upload slot may have packed beyond what its
// socket has sent (bytes; the ceiling of SlotLookAhead), under the upload
// limit in kB/s (0: none): without a limit a
// whole batch of the largest block request a peer makes (32 blocks of
// 184320 bytes), so that a batch is read at once when it arrives; with one
// about two seconds at the limit, never below 102400 and never above that
// batch.
uint64_t UploadLookAhead(uint16_t maxUploadKBps);

// The least look-ahead of a slot (bytes).
constexpr uint64_t MIN_UPLOAD_LOOK_AHEAD = 102400;
// The look-ahead of one slot whose stream took drained bytes over the last
// second: twice that, at least MIN_UPLOAD_LOOK_AHEAD and at most
// UploadLookAhead. A stream that drains 130 MB/s (two nodes on one
// machine) keeps the whole 32-block batch ahead; a slow reader keeps its
// next block (packing stops once the look-ahead is reached), so its packed
// data no longer piles up in memory.
uint64_t SlotLookAhead(uint16_t maxUploadKBps, uint64_t drainedLastSecond);
// File payload all slots together may have packed beyond what their sockets
// sent: room for one 184320-byte block in each of the at most 250 slots
// (46 MB), so that many slow readers each always get their next block;
// without it, 250 slow readers held up to 1.4 GB.
constexpr uint64_t TOTAL_UPLOAD_LOOK_AHEAD = uint64_t(64) << 20;

// The checks a requested block must pass before a byte is read: the error
// text, empty when it may be served. fileComplete is false for a download;
// rangeComplete then tells whether [start, end - 1] is on disk.
wxString CheckUploadBlock(const UploadBlockRequest& block, uint64_t fileSize, bool fileComplete, bool rangeComplete);

// One inflate stream of a compressed block being received.
class CBlockInflater {
public:
	CBlockInflater() = default;
	~CBlockInflater();
	CBlockInflater(const CBlockInflater&) = delete;
	CBlockInflater& operator=(const CBlockInflater&) = delete;

	enum Result { OK, STREAM_ERROR, TOO_LONG };
	// Inflates one piece, appending at most limit bytes to out (out is
	// cleared first). Output beyond limit is never produced: the stream is
	// stopped and TOO_LONG returned. A finished stream fed more input
	// that would produce output is TOO_LONG as well.
	Result Inflate(const uint8_t* input, uint32_t length, uint64_t limit, std::vector<uint8_t>& out);
	// Bytes produced since the stream began.
	uint64_t GetTotalOut() const { return m_totalOut; }
	const char* GetMessage() const { return m_message; }

private:
	z_stream m_stream{};
	bool m_started = false;
	bool m_ended = false;
	uint64_t m_totalOut = 0;
	const char* m_message = nullptr;
};

// Decides per file whether packing its blocks is worth it: a file whose
// blocks did not shrink is sent plain from then on.
class CCompressionJudge {
public:
	// Packing is tried for the file.
	bool ShouldTry(const CMD4Digest& file) const;
	// The result of one try: compressed size against the block's length.
	void Record(const CMD4Digest& file, uint32_t length, uint32_t compressed);
	// Tries in a row that did not shrink a block below 97 % before the file
	// is sent plain.
	static constexpr uint8_t GiveUpAfter = 3;
	void Clear() { m_failures.clear(); }

private:
	struct Entry {
		CMD4Digest file;
		uint8_t failures;
	};
	std::vector<Entry> m_failures;
};

} // namespace transfer

// A block asked of a source and not yet complete.
struct PendingBlock {
	RequestedBlock* block = nullptr;
	std::unique_ptr<transfer::CBlockInflater> inflater;
	// Bit 0: the inflate stream failed.
	uint8_t flags = 0;
};

