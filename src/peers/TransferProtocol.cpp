/*
 * Holds the arithmetic and checks of block transfer, apart from sockets and files. The upload side
 * sizes its look-ahead, validates a requested block, cuts the data into pieces and asks the judge
 * whether packing is worth trying. The inflater unpacks one block over several calls, keeping its
 * zlib stream between them and bounding the output of each.
 */
#include "peers/TransferProtocol.h"

#include <algorithm>

namespace transfer {

uint64_t UploadLookAhead(uint16_t maxUploadKBps)
{
	constexpr uint64_t least = MIN_UPLOAD_LOOK_AHEAD;
	constexpr uint64_t batch = 32 * 184320;
	if (maxUploadKBps == 0) {
		return batch;
	}
	// Two seconds at the limit, within the bounds: 10000 KB/s would give 20480000 bytes and is cut
	// to 5898240. No limit, given as 0, gets that upper bound directly.
	return std::clamp<uint64_t>(uint64_t(maxUploadKBps) * 1024 * 2, least, batch);
}

uint64_t SlotLookAhead(uint16_t maxUploadKBps, uint64_t drainedLastSecond)
{
	// The doubling stops at the maximum instead of wrapping to a small value.
	const uint64_t drained = drainedLastSecond > UINT64_MAX / 2 ? UINT64_MAX : 2 * drainedLastSecond;
	return std::min(UploadLookAhead(maxUploadKBps), std::max(MIN_UPLOAD_LOOK_AHEAD, drained));
}

std::vector<uint32_t> CutIntoPieces(uint32_t length)
{
	std::vector<uint32_t> pieces;
	if (length == 0) {
		return pieces;
	}
	// Rounding the number of pieces down makes them larger than DATA_PIECE_SIZE instead of leaving
	// a tiny last one: two and a half sizes become two pieces of one and a quarter.
	uint32_t piece = length <= DATA_PIECE_SIZE ? length : length / (length / DATA_PIECE_SIZE);
	uint32_t remaining = length;
	while (remaining > 0) {
		// The last piece absorbs the division's remainder: 25001 bytes in pieces of 12500 become
		// 12500 and 12501.
		if (remaining < 2 * piece) {
			piece = remaining;
		}
		pieces.push_back(piece);
		remaining -= piece;
	}
	return pieces;
}

// Returns an empty text for a valid block. The order of start and end is checked before the
// subtraction, which could otherwise wrap.
wxString CheckUploadBlock(const UploadBlockRequest& block, uint64_t fileSize, bool fileComplete, bool rangeComplete)
{
	if (block.end > fileSize) {
		return wxString::Format(wxT("Asked for data up to %llu beyond end of file (%llu)"),
			static_cast<unsigned long long>(block.end), static_cast<unsigned long long>(fileSize));
	}
	if (block.start > block.end) {
		return wxString::Format(wxT("Asked for invalid block (start %llu > end %llu)"),
			static_cast<unsigned long long>(block.start), static_cast<unsigned long long>(block.end));
	}
	const uint64_t length = block.end - block.start;
	if (length > MAX_UPLOAD_BLOCK) {
		return wxString::Format(wxT("Client requested too large block (%llu > %llu)"),
			static_cast<unsigned long long>(length), static_cast<unsigned long long>(MAX_UPLOAD_BLOCK));
	}
	if (length == 0) {
		return wxString::Format(wxT("Asked for invalid block (start %llu > end %llu)"),
			static_cast<unsigned long long>(block.start), static_cast<unsigned long long>(block.end));
	}
	if (!fileComplete && !rangeComplete) {
		return wxString::Format(wxT("Asked for incomplete block (%llu - %llu)"),
			static_cast<unsigned long long>(block.start), static_cast<unsigned long long>(block.end - 1));
	}
	return wxString();
}

CBlockInflater::~CBlockInflater()
{
	if (m_started) {
		inflateEnd(&m_stream);
	}
}

CBlockInflater::Result CBlockInflater::Inflate(const uint8_t* input, uint32_t length, uint64_t limit,
	std::vector<uint8_t>& out)
{
	out.clear();
	m_message = nullptr;
	if (!m_started) {
		if (inflateInit(&m_stream) != Z_OK) {
			m_message = m_stream.msg;
			return STREAM_ERROR;
		}
		m_started = true;
	}
	if (length == 0) {
		return OK;
	}
	if (m_ended) {
		// Bytes after the end of the block's stream.
		return TOO_LONG;
	}
	// The output never grows past what the block still lacks, plus one
	// byte that tells an overlong stream from one that ends exactly there.
	const size_t room = static_cast<size_t>(std::min<uint64_t>(limit, 16u * 1024 * 1024)) + 1;
	out.resize(room);
	m_stream.next_in = const_cast<Bytef*>(input);
	m_stream.avail_in = length;
	m_stream.next_out = out.data();
	m_stream.avail_out = static_cast<uInt>(room);
	const int status = inflate(&m_stream, Z_SYNC_FLUSH);
	const size_t produced = room - m_stream.avail_out;
	out.resize(produced);
	m_totalOut += produced;
	if (produced > limit) {
		out.clear();
		return TOO_LONG;
	}
	if (status == Z_STREAM_END) {
		m_ended = true;
		return m_stream.avail_in == 0 ? OK : TOO_LONG;
	}
	if (status == Z_OK || status == Z_BUF_ERROR) {
		// All input taken (or none could be used yet).
		if (m_stream.avail_in != 0 && m_stream.avail_out == 0) {
			out.clear();
			return TOO_LONG;
		}
		return OK;
	}
	m_message = m_stream.msg;
	out.clear();
	return STREAM_ERROR;
}

bool CCompressionJudge::ShouldTry(const CMD4Digest& file) const
{
	for (const Entry& entry : m_failures) {
		if (entry.file == file) {
			return entry.failures < GiveUpAfter;
		}
	}
	return true;
}

void CCompressionJudge::Record(const CMD4Digest& file, uint32_t length, uint32_t compressed)
{
	// A gain counts only above 3 percent: 100000 bytes packed to 97000 are a failure, to 96999 a
	// success.
	const bool shrank = uint64_t(compressed) * 100 < uint64_t(length) * 97;
	for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
		if (it->file == file) {
			if (shrank) {
				// One success wipes the count, so only failures in a row make ShouldTry give up.
				m_failures.erase(it);
			} else if (it->failures < GiveUpAfter) {
				++it->failures;
			}
			return;
		}
	}
	if (!shrank) {
		// Bounded: the oldest verdict goes first.
		if (m_failures.size() >= 4096) {
			m_failures.erase(m_failures.begin());
		}
		m_failures.push_back({file, 1});
	}
}

} // namespace transfer
