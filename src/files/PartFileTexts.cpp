// What the GUI, remote control and user events read of a download: status
// text and rank, remaining time, preview, category filters, active time,
// the file number, the feedback text, and the sources' comments and
// ratings.

#include "files/PartFile.h"

#include "app/App.h"
#include "base/Helpers.h"
#include "base/Preferences.h"

#include <wx/intl.h>

#include <algorithm>
#include <ctime>

namespace {

// The bytes from the start of a file that a preview needs.
constexpr uint64_t PREVIEW_BYTES = 262144;

uint64_t NowSeconds()
{
	return static_cast<uint64_t>(std::time(nullptr));
}

} // namespace

// Hashing and allocating are read from m_status directly and return at once, so neither GetStatus
// nor the stopped flag can change their text.
wxString CPartFile::GetStatusText() const
{
	if (m_status == PS_WAITINGFORHASH || m_status == PS_HASHING) {
		return _("Hashing");
	}
	if (m_status == PS_ALLOCATING) {
		return _("Allocating");
	}

	const uint8_t status = GetStatus();
	wxString text;
	switch (status) {
		case PS_ERROR: text = _("Erroneous"); break;
		case PS_INSUFFICIENT: text = _("Insufficient disk space"); break;
		case PS_PAUSED: text = _("Paused"); break;
		case PS_COMPLETING: text = _("Completing"); break;
		case PS_COMPLETE: text = _("Complete"); break;
		default: text = m_transferringSrcCount > 0 ? _("Downloading") : _("Waiting"); break;
	}
	// Replaces whatever the switch chose, even the error text, so a stopped download reads as
	// stopped unless it is complete.
	if (m_stopped && status != PS_COMPLETE) {
		text = _("Stopped");
	}
	return text;
}

// Lower ranks are the livelier downloads: 0 with a source transferring, 1 waiting, then paused,
// hashing, completing, complete and, at 6, erroneous. A status without its own case ranks 0 or 1
// by the transferring count.
int CPartFile::GetStatusSortRank() const
{
	switch (GetStatus()) {
		case PS_WAITINGFORHASH:
		case PS_HASHING: return 3;
		case PS_ERROR: return 6;
		case PS_PAUSED: return 2;
		case PS_COMPLETING: return 4;
		case PS_COMPLETE: return 5;
		default: return m_transferringSrcCount > 0 ? 0 : 1;
	}
}

int32_t CPartFile::GetRemainingSeconds() const
{
	// With practically no speed there is no estimate, and -1 tells the caller so.
	if (m_kBpsDown < 0.001f) {
		return -1;
	}
	// The speed becomes whole bytes per second: 2.5 gives 2560, so 1048576 bytes left take 409
	// seconds, the fraction dropped.
	const uint64_t rate = static_cast<uint64_t>(m_kBpsDown * 1024.0f);
	const uint64_t size = GetFileSize();
	// The values are unsigned, so a completed size at or above the file size must give 0 here
	// instead of wrapping to a huge number.
	const uint64_t left = size > m_completedSize ? size - m_completedSize : 0;
	return static_cast<int32_t>(static_cast<uint32_t>(left / std::max<uint64_t>(rate, 1)));
}

bool CPartFile::CanPreview() const
{
	const uint8_t type = GetFileTypeDisplayID(GetFileName());
	if (type != 1 && type != 2) {
		return false;
	}
	const uint64_t size = GetFileSize();
	if (size < PREVIEW_BYTES) {
		return false;
	}
	// The end offset is capped at the file's last byte: a file of exactly 262144 bytes asks up to
	// 262143, a larger one up to 262144. The size test above also keeps size - 1 from wrapping on
	// an empty file.
	return m_gapList.IsRangeComplete(0, std::min(PREVIEW_BYTES, size - 1));
}

// A file must pass two tests: the category shown, where 0 or less lets every category through, and
// then the global AllcatType filter.
bool CPartFile::MatchesCategoryFilter(int category) const
{
	if (category > 0 && category != m_category) {
		return false;
	}
	const uint8_t status = GetStatus();
	const bool running = status == PS_READY || status == PS_EMPTY;
	switch (CPreferenceStore::AllcatType) {
		case acfAll: return true;
		// With category 0 shown, only files without a category pass; in a positive category the
		// first test has already decided.
		case acfAllOthers: return m_category == 0 || category > 0;
		case acfIncomplete: return IsIncomplete();
		case acfCompleted: return !IsIncomplete();
		case acfWaiting: return running && m_transferringSrcCount == 0;
		case acfDownloading: return running && m_transferringSrcCount > 0;
		case acfErroneous: return status == PS_ERROR;
		case acfPaused: return status == PS_PAUSED && !m_stopped;
		case acfStopped: return m_stopped;
		case acfVideo:
		case acfAudio:
		case acfArchive:
		case acfCDImages:
		case acfPictures:
		case acfText:
			// Relies on the filter values running in the same order as the type IDs: acfVideo
			// gives 1, the value after it 2.
			return GetFileTypeDisplayID(GetFileName()) == CPreferenceStore::AllcatType - acfVideo + 1;
		case acfActive: return !m_stopped && status != PS_PAUSED;
		default: return true;
	}
}

// Categories are positions, so those behind the removed one move down: removing 2 turns 2 into 0
// and 3 into 2, while 1 stays.
void CPartFile::OnCategoryRemoved(uint8_t category)
{
	if (m_category == category) {
		m_category = 0;
	} else if (m_category > category) {
		--m_category;
	}
}

void CPartFile::SetActiveTimeRunning(bool run)
{
	const uint64_t now = NowSeconds();
	if (run) {
		// A nonzero m_activeSince means the clock is running, so a repeated start keeps the first
		// start time. Without a network connection nothing starts, and a later call has to try
		// again.
		if (m_activeSince == 0 && g_app && g_app->IsNetworkConnected()) {
			m_activeSince = now;
		}
	} else if (m_activeSince != 0) {
		// If the system clock was set back, the stretch counts as nothing instead of wrapping.
		if (now > m_activeSince) {
			m_activeSeconds += static_cast<uint32_t>(now - m_activeSince);
		}
		m_activeSince = 0;
	}
}

// Adds the stretch still running to the stored total without ending it, so it can be called at any
// time.
uint32_t CPartFile::GetDownloadActiveTime() const
{
	uint64_t total = m_activeSeconds;
	if (m_activeSince != 0) {
		const uint64_t now = NowSeconds();
		if (now > m_activeSince) {
			total += now - m_activeSince;
		}
	}
	return static_cast<uint32_t>(total);
}

// Takes the digits before the first dot, so 012.part.met gives 12. Names that are not a number, or
// exceed 65535, give 0.
uint16_t CPartFile::GetMetFileNumber() const
{
	const wxString base = m_partMetFileName->GetPrintableName().BeforeFirst(wxT('.'));
	unsigned long number = 0;
	if (base.IsEmpty() || !base.IsNumber() || !base.ToULong(&number) || number > 0xFFFF) {
		return 0;
	}
	return static_cast<uint16_t>(number);
}

wxString CPartFile::BuildFeedbackText() const
{
	wxString text = CKnownFile::BuildFeedbackText();
	if (!IsComplete()) {
		text += wxString::Format(wxT("%s: %s (%.2f%%)\n%s: %u\n"), _("Downloaded"), FormatSize(m_completedSize),
			m_percentCompleted, _("Sources"), static_cast<unsigned>(GetSourceCount()));
	}
	text += _("Status") + wxT(": ") + GetStatusText() + wxT("\n");
	return text;
}

void CPartFile::RecalcSourceRatings()
{
	const bool hadComments = HasComments();
	const uint8_t oldRating = GetUserRating();
	SetHasComments(false);
	SetUserRating(0);

	bool comments = false;
	uint64_t sum = 0;
	uint64_t rated = 0;
	for (const CClientRef& source : m_sources.Value()) {
		if (!source) {
			continue;
		}
		const wxString& comment = source->GetFileComment();
		if (!comment.IsEmpty()) {
			// A filtered comment drops the whole source, its rating included.
			if (CPreferenceStore::IsCommentFiltered(comment)) {
				continue;
			}
			comments = true;
		}
		if (source->GetFileRating() != 0) {
			sum += source->GetFileRating();
			++rated;
		}
	}
	// The average covers only sources that gave a rating and rounds down: 5, 4 and 4 give 4.
	const uint8_t rating = rated ? static_cast<uint8_t>(sum / rated) : 0;
	SetHasComments(comments);
	SetUserRating(rating);
	if (comments != hadComments || rating != oldRating) {
		UpdateDisplay();
	}
}

void CPartFile::CollectSourceComments(std::vector<SourceCommentEntry>& entries) const
{
	entries.clear();
	for (const CClientRef& source : m_sources.Value()) {
		// A source with only a rating is listed too.
		if (!source || (!source->HasFileComment() && !source->HasFileRating())) {
			continue;
		}
		SourceCommentEntry entry;
		entry.userName = source->GetUserName();
		entry.fileName = source->GetClientFilename();
		entry.rating = source->GetFileRating();
		entry.comment = source->GetFileComment();
		entries.push_back(entry);
	}
}
