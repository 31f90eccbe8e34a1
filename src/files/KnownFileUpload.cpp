// The upload side of a shared file: the peers that ask for it (upload
// clients) with the parts they have, the automatic upload priority, the
// complete-source estimate, source-exchange answers, the offer entry and the
// Kademlia publishing turns.

#include "files/KnownFile.h"
#include "files/KnownFileUpload.h"

#include "app/Notify.h"
#include "base/FileDataIO.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "files/PartFile.h"
#include "files/SourceExchange.h"
#include "net/Packet.h"

#include <wx/intl.h>

#include <algorithm>
#include <ctime>

namespace {

// Five hours, counted by IsSourcePublishDue from the last turn it granted.
constexpr uint32_t SOURCE_REPUBLISH_SECONDS = 18000;
// One day, added by IsNotesPublishDue to the time of a granted turn.
constexpr uint32_t NOTES_REPUBLISH_SECONDS = 86400;
// Seconds between two complete-source estimates.
constexpr uint64_t COMPLETE_SOURCES_REFRESH_SECONDS = 60;
// Upload clients up to which the automatic priority is high, and above
// which it is low.
constexpr size_t AUTO_PRIORITY_HIGH_MAX_CLIENTS = 1;
// Together the limits give high for 0 or 1 clients, normal for 2 to 20 and low from 21 on.
constexpr size_t AUTO_PRIORITY_NORMAL_MAX_CLIENTS = 20;

// A peer that takes the file from us or waits for it.
bool IsUploadingOrQueued(const CPeerClient& client)
{
	return client.GetUploadState() == US_UPLOADING || client.GetUploadState() == US_ONUPLOADQUEUE;
}

// The integer a server with integer type tags takes for an eD2k file type;
// 0 for a type it has no number for.
uint32_t ServerFileTypeNumber(ED2KFileType type)
{
	// Archives and CD images share number 4 with programs, so a server that gets the number cannot
	// tell them apart. A result of 0 makes WriteOfferEntry fall back to the text form of the type.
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

// The entry is the hash, a u32 identity, a u32 tag count and the tags, in that order. The name and
// size tags are written for each file; rating and type depend on the file and the receiver.
void CKnownFile::WriteOfferEntry(CFileDataIO& out, const OfferEntryContext& context)
{
	SetOfferedToServer(true);

	out.WriteHash(GetFileHash());

	uint32_t identity = context.ownId;
	// A server with the compression flag gets a marker for complete or incomplete here, and ownId
	// is not sent to it.
	if (context.toServer && (context.serverTcpFlags & SRV_TCPFLG_COMPRESSION)) {
		identity = IsIncomplete() ? OFFER_ID_INCOMPLETE : OFFER_ID_COMPLETE;
	}
	out.WriteUInt32(identity);

	// A peer has no server flags: zero keeps the server-only forms off even if the context has
	// serverTcpFlags filled in.
	const uint32_t serverFlags = context.toServer ? context.serverTcpFlags : 0;
	TagList tags;
	tags.emplace_back(TAG_FILENAME, GetFileName().GetPrintableName());
	tags.emplace_back(TAG_FILESIZE, GetFileSize(), 64);
	if (GetRating() != 0) {
		tags.emplace_back(TAG_FILERATING, uint64_t(m_rating), context.clientVarIntTags ? 0 : 32);
	}
	const ED2KFileType type = GetED2KFileTypeID(GetFileName());
	const uint32_t typeNumber = ServerFileTypeNumber(type);
	// The number is used only when the server announced integer types and the type has one.
	// Otherwise the type goes out as text, and a type without text gets no tag at all.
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
	// The tags are collected before anything of them is written because their count, 2 to 4, comes
	// first in the entry.
	out.WriteUInt32(static_cast<uint32_t>(tags.size()));
	for (const CTag& tag : tags) {
		tag.WriteTo(out, encoding);
	}
}

// A true answer also takes the turn, so the caller must publish then: asking again with the same
// time gives false.
bool CKnownFile::IsSourcePublishDue(uint32_t now)
{
	// The sum is made in 64 bits so that it cannot wrap. After a turn at 1000000 the next one is
	// due from 1018000 on.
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
	// With neither comment nor rating there is nothing to publish. The turn is not used up, so a
	// comment added later is due at once.
	if (GetComment().IsEmpty() && m_rating == 0) {
		return false;
	}
	m_nextPublishTimeKadNotes = now + NOTES_REPUBLISH_SECONDS;
	return true;
}

// ---- upload clients

void CKnownFile::RefreshSharedRow()
{
	VeskNotify::DispatchWithKnownFile(VeskNotify::RefreshSharedFileRow, this);
}

void CKnownFile::AddUploadingClient(const CClientRef& client)
{
	if (!client) {
		return;
	}
	// A client already listed keeps its one row.
	if (m_uploadClients.Edit().insert(client).second) {
		Notify_PeersCtrlAddSource(this, client, IsUploadingOrQueued(*client) ? AVAILABLE_SOURCE : UNAVAILABLE_SOURCE);
	}
	RecalcAutoUploadPriority();
}

void CKnownFile::RemoveUploadingClient(const CClientRef& client)
{
	// The argument may be the set's own element: hold the client before the
	// set lets it go.
	const CClientRef held(client);
	// A client that was not listed causes no notification and no new priority.
	if (m_uploadClients.Edit().erase(held) != 0) {
		Notify_PeersCtrlRemoveClient(held->GetECID(), this);
		RecalcAutoUploadPriority();
	}
}

void CKnownFile::RecalcAutoUploadPriority()
{
	if (!m_autoUpPriority.Value()) {
		return;
	}
	const size_t clients = m_uploadClients->size();
	uint8_t priority = PR_NORMAL;
	if (clients > AUTO_PRIORITY_NORMAL_MAX_CLIENTS) {
		priority = PR_LOW;
	} else if (clients <= AUTO_PRIORITY_HIGH_MAX_CLIENTS) {
		priority = PR_HIGH;
	}
	// Storing and redrawing only on a real change keeps clients that come and go within one band,
	// say from 5 to 6, from causing either.
	if (priority != m_upPriority.Value()) {
		m_upPriority = priority;
		RefreshSharedRow();
	}
}

// Counts one client's parts in or out. A removal must see the same part map that was added; with a
// changed map other parts would lose a count and the totals would drift.
void CKnownFile::AdjustPartAvailability(const CPeerClient& client, bool add)
{
	CountChange();
	// Counts of another length are useless and start again from zero. A removal then has nothing
	// left to subtract.
	if (m_availability.size() != m_partCount) {
		m_availability.assign(m_partCount, 0);
		if (!add) {
			return;
		}
	}
	const CBitArray& parts = client.GetUploadPartStatus();
	// A client whose map does not fit the file's part count, such as an empty one, is not counted.
	if (parts.GetSize() != m_availability.size()) {
		return;
	}
	for (size_t part = 0; part < m_availability.size(); ++part) {
		if (!parts.Get(part)) {
			continue;
		}
		uint16_t& count = m_availability[part];
		if (add) {
			// The count stops at 65535 and, below, at 0, because wrapping round would turn a
			// common part into a rare one or the reverse.
			if (count < UINT16_MAX) {
				++count;
			}
		} else if (count > 0) {
			--count;
		}
	}
}

void CKnownFile::RefreshPartsInfo()
{
	CountChange();
	if (m_availability.size() != m_partCount) {
		m_availability.assign(m_partCount, 0);
	}

	const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
	// m_completeSourcesTime holds the time before which the estimate stands. Calls in between
	// still refresh the row.
	if (now > m_completeSourcesTime) {
		std::vector<uint16_t> values;
		values.reserve(m_uploadClients->size() + 1);
		for (const CClientRef& client : m_uploadClients.Value()) {
			const size_t mapSize = client ? client->GetUploadPartStatus().GetSize() : 0;
			if (mapSize != 0 && mapSize == m_partCount) {
				values.push_back(client->GetUploadCompleteSources());
			}
		}
		// The count of the rarest part is the most complete copies the counted clients can hold
		// between them.
		uint16_t complete = m_availability.empty() ? 0 : *std::min_element(m_availability.begin(), m_availability.end());
		// Adding our own figure also keeps the list from being empty, so the indexes below are
		// valid without any client.
		values.push_back(complete);
		std::sort(values.begin(), values.end());

		const size_t n = values.size();
		uint16_t low;
		uint16_t high;
		// Few values: the middle one serves as low and estimate. Sorted values 1, 2, 5, 9 with an
		// own count of 1 give low 5, estimate 5 and high 9. From 20 values on, low is our own
		// count, and the estimate and high lie at three quarters and seven eighths: indexes 15 and
		// 17 of 20. The maxima keep low <= estimate <= high.
		if (n < 20) {
			low = std::max(values[n / 2], complete);
			complete = low;
			high = std::max(values[3 * n / 4], complete);
		} else {
			low = complete;
			complete = std::max(values[3 * n / 4], low);
			high = std::max(values[7 * n / 8], complete);
		}
		m_completeSourcesCount = complete;
		m_completeSourcesCountLo = low;
		m_completeSourcesCountHi = high;
		m_completeSourcesTime = now + COMPLETE_SOURCES_REFRESH_SECONDS;
	}
	RefreshSharedRow();
}

// ---- source exchange

CProtocolPacket* CKnownFile::BuildSourceExchangeAnswer(const CPeerClient& client, uint8_t version, uint16_t options)
{
	if (m_uploadClients->empty()) {
		return nullptr;
	}
	if (!IsSourceExchangeAskerOf(client, *this, LOGCAT_KNOWN_FILE_LIST, wxT('K'))) {
		return nullptr;
	}
	const CBitArray& askerParts = client.GetUploadPartStatus();
	if (askerParts.GetSize() != m_partCount) {
		AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
			wxString::Format(
				wxT("Impossible situation: different partcounts for the same known file: %i (client) and %i (file)"),
				static_cast<int>(askerParts.GetSize()), static_cast<int>(m_partCount)));
		return nullptr;
	}

	const SourceExchangeForm form = ChooseSourceExchangeForm(client, version, options);
	CSourceExchangeAnswerWriter writer(GetFileHash(), form.version, form.sx2Framing);
	for (const CClientRef& ref : m_uploadClients.Value()) {
		// The asker is not told about itself, nor about peers that neither upload nor wait in the
		// queue.
		if (!ref || ref.Get() == &client || !IsUploadingOrQueued(*ref)) {
			continue;
		}
		if (IsUsefulExchangeSource(ref->GetUploadPartStatus(), askerParts, m_partCount, true)
			&& !writer.AddSource(*ref)) {
			// A refused source ends the walk, but the answer is still finished with those added
			// before.
			break;
		}
	}
	return writer.Finish();
}

wxString CKnownFile::BuildFeedbackText() const
{
	const uint64_t size = GetFileSize();
	// The ratio uses the all-time figure: 150 MB sent of a 100 MB file shows 150.00%. An empty
	// file shows 0 and avoids the division.
	const double ratio = size ? static_cast<double>(GetAllTimeTransferred()) / static_cast<double>(size) * 100.0 : 0.0;

	wxString text;
	text << _("File name") << wxT(": ") << GetFileName().GetPrintableName() << wxT("\n");
	text << _("File size") << wxT(": ") << FormatSize(size) << wxT("\n");
	text << _("Share ratio") << wxString::Format(wxT(": %.2f%%\n"), ratio);
	text << _("Uploaded") << wxT(": ") << FormatSize(GetTransferred()) << wxT(" (")
		 << FormatSize(GetAllTimeTransferred()) << wxT(")\n");
	text << _("Requested")
		 << wxString::Format(wxT(": %u (%u)\n"), static_cast<unsigned>(GetRequests()),
				static_cast<unsigned>(GetAllTimeRequests()));
	text << _("Accepted")
		 << wxString::Format(wxT(": %u (%u)\n"), static_cast<unsigned>(GetAccepted()),
				static_cast<unsigned>(GetAllTimeAccepted()));
	text << _("On Queue") << wxString::Format(wxT(": %u\n"), static_cast<unsigned>(m_uploadClients->size()));
	text << _("Complete sources")
		 << wxString::Format(wxT(": %u\n"), static_cast<unsigned>(m_completeSourcesCount.Value()));
	text << _("Total sources") << wxString::Format(wxT(": %u\n"), static_cast<unsigned>(m_totalSourcesCount));
	return text;
}

// Only ever raises the two counts. The next estimate in RefreshPartsInfo overwrites the complete
// count; the total is not touched there.
void CKnownFile::RaiseKadSourceCounts(uint32_t sources, uint32_t completeSources)
{
	const auto raise = [](uint16_t& kept, uint32_t received) {
		// The limit is applied before narrowing: 70000 is kept as 65535, where a plain cast would
		// give 4464.
		kept = std::max(kept, static_cast<uint16_t>(std::min<uint32_t>(received, 0xFFFF)));
	};
	raise(m_totalSourcesCount, sources);
	raise(m_completeSourcesCount.Edit(), completeSources);
}
