/*
 * Decides whether and in what form a peer's source request is answered, builds that answer, and
 * reads the answers peers send. The writer reserves the entry count in its header, appends entries
 * laid out by exchange version, and fills in the count at the end. The reader goes the other way:
 * it settles which layout the bytes fit before it reads an entry. Both sides take the layout sizes
 * from one table, which must stay in step with the fields written and read.
 */
#include "files/SourceExchange.h"

#include "base/Exceptions.h"
#include "base/FileDataIO.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "net/Packet.h"
#include "peers/PeerClient.h"

#include <algorithm>

namespace {

constexpr uint32_t ANSWER_GROWTH = 1024;
// Offset of the count: after the hash, and after the version byte too in
// the version-2 framing.
constexpr uint32_t COUNT_OFFSET_SX1 = 16;
constexpr uint32_t COUNT_OFFSET_SX2 = 17;

} // namespace

bool IsSourceRequestAnswered(uint32_t now, uint32_t lastRequest, bool fewSources)
{
	// A request is taken a little early rather than refused for a few
	// seconds of drift between the peer's clock and ours.
	constexpr uint32_t EARLY = 22050;
	constexpr uint32_t FEW_SOURCES_WAIT = 2400000;
	constexpr uint32_t WAIT = 9600000;
	const bool never = lastRequest == 0;
	// Unsigned subtraction keeps the elapsed time right when the 32-bit tick counter wraps between
	// the two requests. With the allowance added, a request passes after more than 9577950 ticks,
	// or 2377950 when sources are few.
	const uint32_t passed = now - lastRequest + EARLY;
	return never || passed > WAIT || (fewSources && passed > FEW_SOURCES_WAIT);
}

// Versions 2 and 3 have the same size, so size alone cannot tell them apart. Callers that divide
// by the result must rule out unknown versions first, as those give 0.
uint32_t GetSourceExchangeEntrySize(uint8_t version)
{
	switch (version) {
		case 1: return CI2PAddress::RAW_SIZE;
		case 2:
		case 3: return CI2PAddress::RAW_SIZE + 16;
		case 4: return CI2PAddress::RAW_SIZE + 16 + 1;
		default: return 0;
	}
}

uint8_t GetSourceExchangeCryptOptions(const CPeerClient& client)
{
	uint8_t options = 0;
	if (client.SupportsCryptLayer()) {
		options |= 0x01;
	}
	if (client.RequestsCryptLayer()) {
		options |= 0x02;
	}
	if (client.RequiresCryptLayer()) {
		options |= 0x04;
	}
	return options;
}

// ---- answering

SourceExchangeForm ChooseSourceExchangeForm(const CPeerClient& client, uint8_t requestedVersion, uint16_t options)
{
	SourceExchangeForm form;
	if (client.SupportsSourceExchange2() && requestedVersion != 0) {
		form.sx2Framing = true;
		// A request for version 6 is answered as 4, one for version 2 as 2. Unknown options are
		// only logged and do not change the form.
		form.version = std::min(requestedVersion, SOURCEEXCHANGE2_VERSION);
		if (options != 0) {
			AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
				wxString::Format(wxT("Client requested unknown options for SourceExchange2: %u"),
					static_cast<unsigned>(options)));
		}
	} else {
		// The peer's announced version, within what the entry layouts know.
		form.version =
			std::min<uint8_t>(std::max<uint8_t>(client.GetSourceExchange1Version(), 1), SOURCEEXCHANGE2_VERSION);
		if (client.SupportsSourceExchange2()) {
			AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST, wxT("Client which announced to support SX2 sent SX1 packet instead"));
		}
	}
	return form;
}

bool IsSourceExchangeAskerOf(const CPeerClient& client, const CKnownFile& file, LogCategory category, wxChar kind)
{
	const bool asksThisFile = client.GetRequestFile() == &file || client.GetUploadFile() == &file;
	// The pointer match alone is not enough: if the upload-file hash differs, the mismatch is
	// logged and the client refused.
	if (asksThisFile && client.GetUploadFileHash() == file.GetFileHash()) {
		return true;
	}
	wxString asked = wxT("Unknown");
	if (client.GetRequestFile()) {
		asked = client.GetRequestFile()->GetFileName().GetPrintableName();
	} else if (client.GetUploadFile()) {
		asked = client.GetUploadFile()->GetFileName().GetPrintableName();
	}
	const wxString own = file.GetFileName().GetPrintableName();
	AddDebugLogLineN(category, wxString(wxT("File mismatch on source packet (")) + kind + wxT(") Sending: ") + asked
			+ wxT("  From: ") + (own.IsEmpty() ? wxString(wxT("Unknown")) : own));
	return false;
}

bool IsUsefulExchangeSource(const CBitArray& sourceParts, const CBitArray& askerParts, uint16_t partCount,
	bool unmappedIsUseful)
{
	// An absent map has to be told apart before the size check, which would otherwise reject it as
	// a wrong size.
	if (sourceParts.GetSize() == 0) {
		return unmappedIsUseful;
	}
	if (sourceParts.GetSize() != partCount) {
		return false;
	}
	if (askerParts.GetSize() == 0) {
		return sourceParts.Any();
	}
	if (askerParts.GetSize() != partCount) {
		return false;
	}
	// With source parts 1,1,0 and asker parts 1,0,0, part 1 decides and the source is useful; with
	// the two maps swapped, nothing is gained.
	for (uint16_t part = 0; part < partCount; ++part) {
		if (sourceParts.Get(part) && !askerParts.Get(part)) {
			return true;
		}
	}
	return false;
}

// ---- writing

CSourceExchangeAnswerWriter::CSourceExchangeAnswerWriter(const CMD4Digest& fileHash, uint8_t version, bool sx2Framing)
	: m_data(new CMemFile(ANSWER_GROWTH)), m_version(version), m_sx2Framing(sx2Framing)
{
	if (m_sx2Framing) {
		m_data->WriteUInt8(m_version);
	}
	m_data->WriteHash(fileHash);
	// Placeholder for the count, which is known only once the entries are written; Finish
	// overwrites it in place.
	m_data->WriteUInt16(0);
}

CSourceExchangeAnswerWriter::~CSourceExchangeAnswerWriter() = default;

// The entry is written before the limit is tested: the 500th call returns true, the 501st still
// adds its entry and returns false. After Finish the buffer is gone, so nothing is written and the
// result is false.
bool CSourceExchangeAnswerWriter::AddSource(const CPeerClient& source)
{
	if (!m_data) {
		return false;
	}
	m_data->WriteAddress(source.GetTCPDestination());
	if (m_version >= 2) {
		m_data->WriteHash(source.GetUserHash());
	}
	if (m_version >= 4) {
		m_data->WriteUInt8(GetSourceExchangeCryptOptions(source));
	}
	++m_count;
	return m_count <= SOURCEEXCHANGE_MAX_ENTRIES;
}

CProtocolPacket* CSourceExchangeAnswerWriter::Finish()
{
	// Taking the buffer out of the member is what makes the writer spent, even when no packet
	// results. The packet returned is allocated with new and belongs to the caller.
	std::unique_ptr<CMemFile> data(std::move(m_data));
	if (!data || m_count == 0) {
		return nullptr;
	}
	data->Seek(m_sx2Framing ? COUNT_OFFSET_SX2 : COUNT_OFFSET_SX1, SEEK_FROM_START);
	data->WriteUInt16(m_count);
	CProtocolPacket* packet =
		new CProtocolPacket(*data, OP_PEXILPROT, m_sx2Framing ? OP_ANSWERSOURCES2 : OP_ANSWERSOURCES);
	// One version-1 entry already makes 16 + 2 + 387 = 405 bytes of payload, which is over the
	// threshold.
	if (packet->GetPacketSize() > SOURCEEXCHANGE_PACK_THRESHOLD) {
		packet->Pack();
	}
	return packet;
}

// ---- reading

namespace {

// The version the entries of a version-1 framed answer are read as, from
// the bytes they take; 0 when the size fits a layout but not the version
// the peer announced (dropped without a word), -1 when it fits none.
int VersionFromSize(uint64_t bytes, uint16_t count, uint8_t announced)
{
	// Needs a count above 0, since with 0 entries and 0 bytes every layout would match. For any
	// other count the three sizes differ, so at most one fits.
	const uint64_t n = count;
	if (bytes == n * GetSourceExchangeEntrySize(1)) {
		return announced == 1 ? 1 : 0;
	}
	if (bytes == n * GetSourceExchangeEntrySize(2)) {
		if (announced == 2) {
			return 2;
		}
		// Two entries in 806 bytes are 403 each: a peer that announced 3 or 4 is read as version
		// 3, one that announced 1 gives 0.
		return announced > 2 ? 3 : 0;
	}
	if (bytes == n * GetSourceExchangeEntrySize(4)) {
		return announced == 4 ? 4 : 0;
	}
	return -1;
}

uint64_t BytesLeft(const CFileDataIO& stream)
{
	const uint64_t length = stream.GetLength();
	const uint64_t position = stream.GetPosition();
	// A position at or past the end gives 0 instead of wrapping to a huge unsigned value.
	return position < length ? length - position : 0;
}

} // namespace

SourceExchangeReadResult ReadSourceExchangeEntries(CFileDataIO& stream, uint8_t version, bool sx2Framing,
	const wxString& fileName, std::vector<SourceExchangeEntry>& entries, uint8_t& usedVersion)
{
	entries.clear();
	usedVersion = 0;

	if (sx2Framing) {
		if (version == 0 || version > SOURCEEXCHANGE2_VERSION) {
			AddDebugLogLineN(LOGCAT_PART_FILES,
				wxString::Format(wxT("Invalid source exchange type version: %i"), static_cast<int>(version)));
			return SXREAD_BAD_VERSION;
		}
		const uint16_t count = stream.ReadUInt16();
		// The match must be exact, so surplus bytes are refused just as missing ones are.
		if (uint64_t(count) * GetSourceExchangeEntrySize(version) != BytesLeft(stream)) {
			AddDebugLogLineN(LOGCAT_PART_FILES, wxT("Invalid source exchange data size."));
			return SXREAD_BAD_SIZE;
		}
		usedVersion = version;
		if (count == 0) {
			return SXREAD_OK;
		}
	} else {
		const uint16_t count = stream.ReadUInt16();
		const uint64_t left = BytesLeft(stream);
		if (count == 0 && left == 0) {
			// No entry: every layout fits and nothing is to be read.
			usedVersion = version;
			return SXREAD_OK;
		}
		// A count of 0 with bytes left over is a bad size; the test also keeps VersionFromSize
		// from seeing a zero count.
		const int fromSize = count ? VersionFromSize(left, count, version) : -1;
		if (fromSize < 0) {
			AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
				wxString::Format(wxT("Received invalid source exchange packet (v%u) of data size %u for %s"),
					static_cast<unsigned>(version), static_cast<unsigned>(left), fileName));
			return SXREAD_BAD_SIZE;
		}
		if (fromSize == 0) {
			return SXREAD_VERSION_MISMATCH;
		}
		usedVersion = static_cast<uint8_t>(fromSize);
	}

	// The size is known to match: every entry is there.
	const uint64_t count = BytesLeft(stream) / GetSourceExchangeEntrySize(usedVersion);
	// Entries gather in a local vector and are swapped in at the end, so an exception midway
	// leaves the caller's list empty, as cleared above.
	std::vector<SourceExchangeEntry> read;
	read.reserve(static_cast<size_t>(count));
	for (uint64_t i = 0; i < count; ++i) {
		SourceExchangeEntry entry;
		entry.destination = stream.ReadAddress();
		if (usedVersion >= 2) {
			entry.userHash = stream.ReadHash();
		}
		if (usedVersion >= 4) {
			entry.options = stream.ReadUInt8();
		}
		read.push_back(entry);
	}
	entries.swap(read);
	return SXREAD_OK;
}
