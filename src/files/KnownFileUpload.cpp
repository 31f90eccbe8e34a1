// The upload side of a shared file: its offer entry and its Kademlia
// publishing turns.

#include "files/KnownFile.h"
#include "files/KnownFileUpload.h"

#include "base/FileDataIO.h"
#include "base/Helpers.h"
#include "files/PartFile.h"

#include <wx/intl.h>

namespace {

constexpr uint32_t SOURCE_REPUBLISH_SECONDS = 18000;
constexpr uint32_t NOTES_REPUBLISH_SECONDS = 86400;

// The integer a server with integer type tags takes for an eD2k file type;
// 0 for a type it has no number for.
uint32_t ServerFileTypeNumber(ED2KFileType type)
{
	switch (type) {
		case ED2KFT_AUDIO: return 1;
		case ED2KFT_VIDEO: return 2;
		case ED2KFT_IMAGE: return 3;
		case ED2KFT_PROGRAM: return 4;
		case ED2KFT_DOCUMENT: return 5;
		case ED2KFT_ARCHIVE: return 4;
		case ED2KFT_CDIMAGE: return 4;
		default: return 0;
	}
}

} // namespace

void CKnownFile::WriteOfferEntry(CFileDataIO& out, const OfferEntryContext& context)
{
	SetOfferedToServer(true);

	out.WriteHash(GetFileHash());

	uint32_t identity = context.ownId;
	if (context.toServer && (context.serverTcpFlags & SRV_TCPFLG_COMPRESSION)) {
		identity = IsIncomplete() ? OFFER_ID_INCOMPLETE : OFFER_ID_COMPLETE;
	}
	out.WriteUInt32(identity);

	const uint32_t serverFlags = context.toServer ? context.serverTcpFlags : 0;
	TagList tags;
	tags.emplace_back(TAG_FILENAME, GetFileName().GetPrintableName());
	tags.emplace_back(TAG_FILESIZE, GetFileSize(), 64);
	if (m_rating != 0) {
		tags.emplace_back(TAG_FILERATING, uint64_t(m_rating), context.clientVarIntTags ? 0 : 32);
	}
	const ED2KFileType type = GetED2KFileTypeID(GetFileName());
	const uint32_t typeNumber = ServerFileTypeNumber(type);
	if ((serverFlags & SRV_TCPFLG_TYPETAGINTEGER) && typeNumber != 0) {
		tags.emplace_back(TAG_FILETYPE, uint64_t(typeNumber), 32);
	} else {
		const wxString typeText = GetED2KSearchTypeText(type);
		if (!typeText.IsEmpty()) {
			tags.emplace_back(TAG_FILETYPE, typeText);
		}
	}

	const StringEncoding encoding =
		((serverFlags & SRV_TCPFLG_UNICODE) || context.clientUnicode) ? STRING_UTF8 : STRING_LATIN1;
	out.WriteUInt32(static_cast<uint32_t>(tags.size()));
	for (const CTag& tag : tags) {
		tag.WriteTo(out, encoding);
	}
}

bool CKnownFile::IsSourcePublishDue(uint32_t now)
{
	if (uint64_t(now) < uint64_t(m_lastPublishTimeKadSrc) + SOURCE_REPUBLISH_SECONDS) {
		return false;
	}
	m_lastPublishTimeKadSrc = now;
	return true;
}

bool CKnownFile::IsNotesPublishDue(uint32_t now)
{
	if (now < m_nextPublishTimeKadNotes) {
		return false;
	}
	if (m_comment.IsEmpty() && m_rating == 0) {
		return false;
	}
	m_nextPublishTimeKadNotes = now + NOTES_REPUBLISH_SECONDS;
	return true;
}

CProtocolPacket* CKnownFile::BuildSourceExchangeAnswer(const CPeerClient&, uint8_t, uint16_t)
{
	// The answer lists the peers that take the file from us. A known file
	// keeps no set of its upload clients yet, so it has nobody to name and
	// there is no answer (as for any file without upload clients).
	return nullptr;
}

wxString CKnownFile::BuildFeedbackText() const
{
	// What is not counted per file yet (the figures since start-up and the
	// upload clients) reads 0; a download supplies its own source figures.
	uint32_t completeSources = 0;
	uint32_t totalSources = 0;
	if (IsDownload()) {
		const CPartFile* download = static_cast<const CPartFile*>(this);
		completeSources = download->GetCompleteSourcesCount();
		totalSources = download->GetSourceCount();
	}
	const uint64_t size = GetFileSize();
	const double ratio = size ? static_cast<double>(GetAllTimeTransferred()) / static_cast<double>(size) * 100.0 : 0.0;

	wxString text;
	text << _("File name") << wxT(": ") << GetFileName().GetPrintableName() << wxT("\n");
	text << _("File size") << wxT(": ") << FormatSize(size) << wxT("\n");
	text << _("Share ratio") << wxString::Format(wxT(": %.2f%%\n"), ratio);
	text << _("Uploaded") << wxT(": ") << FormatSize(0) << wxT(" (") << FormatSize(GetAllTimeTransferred())
		 << wxT(")\n");
	text << _("Requested") << wxString::Format(wxT(": %u (%u)\n"), 0u, static_cast<unsigned>(GetAllTimeRequests()));
	text << _("Accepted") << wxString::Format(wxT(": %u (%u)\n"), 0u, static_cast<unsigned>(GetAllTimeAccepted()));
	text << _("On Queue") << wxString::Format(wxT(": %u\n"), 0u);
	text << _("Complete sources") << wxString::Format(wxT(": %u\n"), static_cast<unsigned>(completeSources));
	text << _("Total sources") << wxString::Format(wxT(": %u\n"), static_cast<unsigned>(totalSources));
	return text;
}
