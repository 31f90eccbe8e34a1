#include "files/PartFile.h"

#include "app/App.h"
#include "app/Notify.h"
#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "base/Random.h"
#include "base/TaskScheduler.h"
#include "files/CanceledFileSet.h"
#include "files/CorruptionBlackBox.h"
#include "files/DownloadQueue.h"
#include "files/FileTasks.h"
#include "files/KnownFileList.h"
#include "files/PartSizes.h"
#include "files/SharedFileList.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "peers/UploadQueue.h"

#include <wx/filefn.h>
#include <wx/intl.h>

#include <algorithm>
#include <cstdlib>

namespace {

bool IsAppRunning()
{
	return g_app && g_app->GetState() == APP_STATE_RUNNING;
}

// The part has a hash to be checked against: its own part hash, or for a
// file of one part smaller than PARTSIZE (which has no part hashes) the file
// hash.
bool HasHashForPart(const CKnownFile& file, uint16_t part)
{
	if (part < file.GetPartHashes().size()) {
		return true;
	}
	return file.GetPartHashes().empty() && file.GetED2KPartHashCount() == 0 && file.GetPartCount() == 1 && part == 0;
}

// A download that had no complete part yet becomes ready once a part passed
// and its hash set is complete, and is shared from then on (while the
// application runs). requireRunning: the status changes only while it runs.
void BecomeReady(CPartFile& file, bool requireRunning)
{
	if (file.GetStatus(true) != PS_EMPTY || file.IsHashSetNeeded()
		|| file.GetPartHashes().size() != file.GetED2KPartHashCount() || (requireRunning && !IsAppRunning())) {
		return;
	}
	file.SetStatus(PS_READY);
	if (IsAppRunning() && g_app->sharedFiles) {
		g_app->sharedFiles->AddFile(&file);
	}
}

// The part is missing again after its check: sources that were told there
// was nothing left for them while its bytes waited in the buffer or in a
// flush (every block taken or held) and that have the part are asked again
// on the next pass over the sources, not after the long wait of a source
// with nothing to give.
void ReaskSourcesWithNothingNeeded(CPartFile& file, uint16_t part)
{
	for (const CClientRef& ref : file.GetSourceList()) {
		CPeerClient* source = ref.Get();
		if (source && source->GetRequestFile() == &file && source->GetDownloadState() == DS_NONEEDEDPARTS
			&& part < source->GetPartStatus().GetSize() && source->GetPartStatus().Get(part)) {
			AddDebugLogLineN(LOGCAT_PART_FILES, (CTextFormatter(wxT("%s: part %u is missing again, asking %s again"))
				% file.GetFileName() % part % source->GetUserName()).GetString());
			source->SetLastAskedTime(0);
			source->ChangeDownloadState(DS_NONE);
		}
	}
}

wxString CompletionFailedText(const CPartFile& file)
{
	return (CTextFormatter(_("Unexpected error while completing %s. File paused")) % file.GetFileName()).GetString();
}

} // namespace

// ------------------------------------------------------------ part checks

bool CPartFile::HashSinglePart(uint16_t part)
{
	const std::vector<CMD4Digest>& hashes = GetPartHashes();
	if (!HasHashForPart(*this, part)) {
		if (GetPartCount() == 0) {
			AddLogLineC((CTextFormatter(_("ERROR: Unable to hash downloaded part - hashset incomplete (%s). This should never happen"))
				% GetFileName()).GetString());
		} else {
			AddLogLineC((CTextFormatter(_("WARNING: Unable to hash downloaded part - hashset incomplete for '%s'"))
				% GetFileName()).GetString());
		}
		m_hashSetNeeded = true;
		return true;
	}

	const uint64_t start = uint64_t(part) * PARTSIZE;
	const uint32_t length = GetPartSize(part);
	CMD4Digest actual;
	wxString failure;
	const auto flushed = std::find_if(m_flushedHashes.begin(), m_flushedHashes.end(),
		[part](const std::pair<uint16_t, FlushedPartHash>& entry) { return entry.first == part; });
	if (flushed != m_flushedHashes.end()) {
		actual = flushed->second.digest;
		failure = flushed->second.error;
	} else {
		try {
			HashRange(m_dataFile, start, length, &actual, nullptr);
		} catch (const CVeskException& e) {
			failure = e.what();
		}
	}
	if (!failure.empty()) {
		AddLogLineC((CTextFormatter(_("EOF while hashing downloaded part %u with length %u (max %u) of partfile '%s' with length %u: %s"))
			% part % length % (start + length) % GetFileName() % GetFileSize() % failure).GetString());
		SetStatus(PS_ERROR);
		return false;
	}

	// A part hash decides whenever the part has one; only a file without
	// part hashes is its own single part's hash.
	const CMD4Digest& expected = part < hashes.size() ? hashes[part] : GetFileHash();
	if (actual == expected) {
		return true;
	}
	AddDebugLogLineN(LOGCAT_PART_FILES, (CTextFormatter(wxT("%s: Expected hash of part %d: %s"))
		% GetFileName() % part % expected.Encode()).GetString());
	AddDebugLogLineN(LOGCAT_PART_FILES, (CTextFormatter(wxT("%s: Actual   hash of part %d: %s"))
		% GetFileName() % part % actual.Encode()).GetString());
	return false;
}

void CPartFile::CheckFlushedPart(uint16_t part, bool fromRecovery)
{
	const uint64_t start = uint64_t(part) * PARTSIZE;
	const uint32_t length = GetPartSize(part);
	auto corrupted = std::find(m_corruptedParts.begin(), m_corruptedParts.end(), part);

	if (m_gapList.IsPartComplete(part)) {
		if (!HashSinglePart(part)) {
			AddLogLineC((CTextFormatter(_("Downloaded part %i is corrupt in file: %s")) % part % GetFileName())
				.GetString());
			m_gapList.AddPartGap(part);
			ReaskSourcesWithNothingNeeded(*this, part);
			UpdateCompletedInfos();
			UpdateDisplay(false);
			if (corrupted == m_corruptedParts.end()) {
				m_corruptedParts.push_back(part);
			}
			if (!fromRecovery) {
				RequestAICHRecovery(part);
			}
			m_lostDueToCorruption += length;
			return;
		}
		if (!m_hashSetNeeded) {
			AddDebugLogLineN(LOGCAT_PART_FILES,
				(CTextFormatter(wxT("Finished part %u of '%s'")) % part % GetFileName()).GetString());
		}
		m_blackBox->MarkRange(true, part, 0, length - 1);
		if (corrupted != m_corruptedParts.end()) {
			m_corruptedParts.erase(corrupted);
		}
		BecomeReady(*this, true);
		return;
	}

	// A part found corrupt before may already hold the right bytes: its
	// hash over what is on disk says so. Only a real hash can say it.
	if (corrupted == m_corruptedParts.end() || !(CPreferenceStore::ICH || fromRecovery)
		|| !HasHashForPart(*this, part)) {
		return;
	}
	// A data file that does not reach the part's end yet cannot hold it:
	// that is no read error, just not the time to look.
	try {
		if (m_dataFile.GetLength() < start + length) {
			return;
		}
	} catch (const CVeskException&) {
		return;
	}
	if (!HashSinglePart(part)) {
		return;
	}
	++m_partsSavedDueICH;
	const uint32_t saved = m_gapList.MissingBytesInPart(part);
	FillPart(part);
	RemoveBlocksInside(start, start + length - 1);
	m_blackBox->MarkRange(true, part, 0, length - 1);
	m_corruptedParts.erase(std::find(m_corruptedParts.begin(), m_corruptedParts.end(), part));
	AddLogLineC((CTextFormatter(_("ICH: Recovered corrupted part %i for %s -> Saved bytes: %s")) % part
		% GetFileName() % FormatSize(saved)).GetString());
	BecomeReady(*this, false);
}

// ------------------------------------------------------------ AICH recovery

void CPartFile::RequestAICHRecovery(uint16_t part)
{
	CSHAHashSet* hashSet = GetAICHHashset();
	if (!hashSet->HasValidMasterHash()
		|| (hashSet->GetStatus() != AICH_TRUSTED && hashSet->GetStatus() != AICH_VERIFIED)) {
		AddDebugLogLineN(LOGCAT_AICH_RECOVERY, wxT("Unable to request AICH Recoverydata because we have no trusted Masterhash"));
		return;
	}
	if (part >= GetPartCount() || GetPartSize(part) <= EMBLOCKSIZE) {
		return;
	}
	if (CSHAHashSet::IsRequestPending(this, part)) {
		AddDebugLogLineN(LOGCAT_AICH_RECOVERY, wxT("RequestAICHRecovery: Already a request for this part pending"));
		return;
	}
	if (hashSet->IsPartDataAvailable(uint64_t(part) * PARTSIZE)) {
		AddDebugLogLineN(LOGCAT_AICH_RECOVERY, wxT("Found PartRecoveryData in memory"));
		OnAICHRecoveryData(part);
		return;
	}

	std::vector<CClientRef> candidates;
	for (const CClientRef& source : m_sources.Value()) {
		const CAICHHashValue* announced = source->GetRequestedFileAICHHash();
		if (source->IsSupportingAICH() && !source->IsAICHRequested() && announced
			&& *announced == hashSet->GetMasterHash()) {
			candidates.push_back(source);
		}
	}
	if (candidates.empty()) {
		AddDebugLogLineN(LOGCAT_AICH_RECOVERY,
			wxT("Unable to request AICH Recoverydata because found no client who supports it and has the same hash as the trusted one"));
		return;
	}
	const CClientRef& chosen = candidates[RandomUInt32() % candidates.size()];
	AddDebugLogLineN(LOGCAT_AICH_RECOVERY, (CTextFormatter(wxT("Requesting AICH Hash (%s) form client %s"))
		% wxT("HighId") % chosen->GetFullInfoText()).GetString());
	chosen->AskForAICHRecovery(this, part);
}

void CPartFile::OnAICHRecoveryData(uint16_t part)
{
	if (part >= GetPartCount()) {
		return;
	}
	FlushWriteBuffer(true);
	if (m_gapList.IsPartComplete(part)) {
		AddDebugLogLineN(LOGCAT_AICH_RECOVERY,
			(CTextFormatter(wxT("Processing AICH Recovery data: The part (%u) is already complete, canceling")) % part)
				.GetString());
		return;
	}

	const uint64_t partStart = uint64_t(part) * PARTSIZE;
	const uint32_t partSize = GetPartSize(part);
	CSHAHashSet* hashSet = GetAICHHashset();
	const CAICHHashTree* verified = hashSet->GetHashTree().FindExistingHash(partStart, partSize);
	if (!verified || !verified->HasValidHash()) {
		AddDebugLogLineC(LOGCAT_AICH_RECOVERY,
			wxT("Processing AICH Recovery data: Unable to get verified hash from hashset (should never happen)"));
		return;
	}

	// The block hashes of what the data file holds now.
	CAICHHashTree ours(verified->GetDataSize(), verified->IsLeftBranch(), verified->GetBaseSize());
	try {
		HashRange(m_dataFile, partStart, partSize, nullptr, &ours);
	} catch (const CVeskException& e) {
		AddDebugLogLineC(LOGCAT_AICH_RECOVERY, (CTextFormatter(wxT("IO failure while hashing part-file '%s': %s"))
			% GetFileName() % e.what()).GetString());
		SetStatus(PS_ERROR);
		return;
	}
	if (!ours.HasValidHash()) {
		AddDebugLogLineN(LOGCAT_AICH_RECOVERY, wxT("Processing AICH Recovery data: Failed to retrieve AICH Hashset of corrupt part"));
		return;
	}

	uint32_t recovered = 0;
	for (uint32_t offset = 0; offset < partSize; offset += EMBLOCKSIZE) {
		const uint32_t blockSize = std::min<uint32_t>(EMBLOCKSIZE, partSize - offset);
		const CAICHHashTree* good = verified->FindExistingHash(offset, blockSize);
		const CAICHHashTree* found = ours.FindExistingHash(offset, blockSize);
		if (!good || !found || !good->HasValidHash() || !found->HasValidHash()) {
			continue;
		}
		const bool equal = good->GetHash() == found->GetHash();
		if (equal) {
			const uint64_t blockStart = partStart + offset;
			FillRange(blockStart, blockStart + blockSize - 1);
			RemoveBlocksInside(blockStart, blockStart + blockSize - 1);
			recovered += blockSize;
		}
		m_blackBox->MarkRange(equal, part, offset, offset + blockSize - 1);
	}

	CClientListBlackBoxClients clients;
	m_blackBox->EvaluateClients(clients);

	if (m_gapList.IsPartComplete(part)) {
		if (!HashSinglePart(part)) {
			AddDebugLogLineN(LOGCAT_AICH_RECOVERY, (CTextFormatter(wxT("Processing AICH Recovery data: The part (%u) got completed while recovering - but MD4 says it corrupt! Setting hashset to error state, deleting part"))
				% part).GetString());
			hashSet->SetStatus(AICH_ERROR);
			m_gapList.AddPartGap(part);
			ReaskSourcesWithNothingNeeded(*this, part);
			UpdateCompletedInfos();
			UpdateDisplay(false);
			return;
		}
		AddDebugLogLineN(LOGCAT_AICH_RECOVERY,
			(CTextFormatter(wxT("Processing AICH Recovery data: The part (%u) got completed while recovering and MD4 agrees"))
				% part).GetString());
		BecomeReady(*this, true);
	}

	auto corrupted = std::find(m_corruptedParts.begin(), m_corruptedParts.end(), part);
	if (corrupted != m_corruptedParts.end()) {
		m_corruptedParts.erase(corrupted);
	}
	// Saved before completion starts: from then on nothing is saved.
	SaveMetFile(false);
	if (IsAppRunning() && m_gapList.IsComplete() && m_writeBuffer.empty()) {
		CompleteFile(false);
	}
	AddLogLineC((CTextFormatter(_("AICH successfully recovered %s of %s from part %u for %s")) % FormatSize(recovered)
		% FormatSize(partSize) % part % GetFileName()).GetString());
}

// --------------------------------------------------------------- completion

void CPartFile::OnHashingFinished(CKnownFile* result)
{
	if (!result) {
		// The data file could not be read to the end: it cannot be judged,
		// and a completing download cannot be moved.
		if (m_status == PS_COMPLETING) {
			m_paused = true;
			AddLogLineC(CompletionFailedText(*this));
		}
		SetStatus(PS_ERROR);
		return;
	}

	SetFileDate(result->GetFileDate());
	bool error = false;

	// A download that never received its hash set takes the one its own
	// data gives, when that data is the file the download is for.
	if (GetPartHashes().empty() && GetED2KPartHashCount() > 0 && result->GetFileHash() == GetFileHash()
		&& result->GetPartHashes().size() == GetED2KPartHashCount()) {
		SetPartHashes(result->GetPartHashes());
		m_hashSetNeeded = false;
	}

	const std::vector<CMD4Digest>& ours = GetPartHashes();
	const std::vector<CMD4Digest>& theirs = result->GetPartHashes();
	if (ours.empty()) {
		if (m_gapList.IsComplete() && result->GetFileHash() != GetFileHash()) {
			AddLogLineC((CTextFormatter(wxPLURAL("Found corrupted part (%d) in %d part file %s - FileResultHash |%s| FileHash |%s|",
				"Found corrupted part (%d) in %d parts file %s - FileResultHash |%s| FileHash |%s|", 0))
				% 1 % 0 % GetFileName() % result->GetFileHash().Encode() % GetFileHash().Encode()).GetString());
			m_gapList.AddGap(0, GetFileSize() - 1);
			UpdateCompletedInfos();
			error = true;
		}
	} else {
		for (size_t i = 0; i < theirs.size(); ++i) {
			const uint16_t part = static_cast<uint16_t>(i);
			if (i < ours.size() && ours[i] == theirs[i]) {
				if (!m_gapList.IsPartComplete(part)) {
					AddLogLineC((CTextFormatter(_("Found completed part (%i) in %s")) % (part + 1) % GetFileName())
						.GetString());
					FillPart(part);
					const uint64_t start = uint64_t(part) * PARTSIZE;
					RemoveBlocksInside(start, start + GetPartSize(part) - 1);
				}
			} else if (m_gapList.IsPartComplete(part)) {
				const size_t count = ours.size();
				AddLogLineC((CTextFormatter(wxPLURAL("Found corrupted part (%d) in %d part file %s - FileResultHash |%s| FileHash |%s|",
					"Found corrupted part (%d) in %d parts file %s - FileResultHash |%s| FileHash |%s|", count))
					% (part + 1) % count % GetFileName() % theirs[i].Encode()
					% (i < count ? ours[i] : CMD4Digest()).Encode()).GetString());
				m_gapList.AddPartGap(part);
				UpdateCompletedInfos();
				UpdateDisplay(false);
				error = true;
			}
		}
	}

	if (!error && m_status == PS_COMPLETING && result->GetAICHHashset()->GetStatus() == AICH_HASHSETCOMPLETE) {
		// The fresh set comes here, the old one goes with the result.
		SwapAICHHashset(*result);
	} else if (m_status == PS_COMPLETING) {
		AddLogLineC((CTextFormatter(_("Failed to store new AICH Hashset for completed file: %s")) % GetFileName())
			.GetString());
	}
	delete result;

	if (error) {
		SetStatus(PS_READY);
		SaveMetFile(false);
	} else if (m_status == PS_COMPLETING) {
		CompleteFile(true);
	} else {
		AddLogLineC((CTextFormatter(_("Finished rehashing %s")) % GetFileName()).GetString());
		SetStatus(PS_READY);
		SaveMetFile(false);
		if (g_app && g_app->sharedFiles) {
			g_app->sharedFiles->AddFile(this);
		}
	}
}

void CPartFile::CompleteFile(bool hashingDone)
{
	StopKadSearch();
	AddDebugLogLineN(LOGCAT_PART_FILES,
		wxString(wxT("CPartFile::CompleteFile: Hash ")) + (hashingDone ? wxT("done") : wxT("not done")));

	if (!hashingDone) {
		SetStatus(PS_COMPLETING);
		m_kBpsDown = 0;
		CTaskScheduler::AddTask(new CHashingTask(GetFilePath(), m_partMetFileName->RemoveExtension(), this));
		return;
	}

	Stop();
	m_a4afAuto = false;
	SetStatus(PS_COMPLETING);
	PerformCompletion();
	if (CPreferenceStore::ShowInfoOnCatTabs) {
		VeskNotify::DispatchWithoutArguments(&VeskNotify::RefreshAllCategoryTitles);
	}
	UpdateDisplay(true);
}

void CPartFile::PerformCompletion()
{
	if (g_app && g_app->uploadQueue) {
		g_app->uploadQueue->SuspendFile(GetFileHash());
	}
	FlushWriteBuffer();
	if (!m_writeBuffer.empty()) {
		// The data file must hold every byte before it is moved: bytes that
		// could not be written (a full disk) keep the download here, paused
		// and erroneous, so that resuming it completes it again.
		if (g_app && g_app->uploadQueue) {
			g_app->uploadQueue->ResumeFile(GetFileHash());
		}
		m_paused = true;
		SetStatus(PS_ERROR);
		AddLogLineC(CompletionFailedText(*this));
		return;
	}
	m_dataFile.Close();
	CTaskScheduler::AddTask(new CCompletionTask(this));
}

void CPartFile::OnCompletionFinished(bool errorOccurred, const CFilePath& newPath)
{
	if (errorOccurred) {
		m_paused = true;
		SetStatus(PS_ERROR);
		AddLogLineC(CompletionFailedText(*this));
	} else {
		m_fullMetPath = newPath;
		SetFilePath(newPath.GetPath());
		SetFileName(newPath.GetFullName());
		const time_t modified = wxFileModificationTime(newPath.GetFileSystemName());
		if (modified != static_cast<time_t>(-1)) {
			SetFileDate(static_cast<uint64_t>(modified));
		}
		SetStatus(PS_COMPLETE);
		m_paused = false;
		if (IsAutoUpPriority()) {
			SetUpPriority(PR_HIGH);
			RecalcAutoUploadPriority();
		}
		if (g_app && g_app->canceledFiles && g_app->canceledFiles->Erase(GetFileHash())
			&& !g_app->canceledFiles->SaveToFile()) {
			// The failed save has logged its reason; the hash is gone from
			// the set and leaves the file with the next save. The
			// completion goes on.
			AddDebugLogLineN(LOGCAT_PART_FILES,
				(CTextFormatter(wxT("Removed %s from canceled file list, which could not be saved")) % GetFileName())
					.GetString());
		}
		if (g_app && g_app->knownFiles) {
			g_app->knownFiles->AddFile(this, false);
		}
		if (g_app && g_app->uploadQueue) {
			g_app->uploadQueue->ResumeFile(GetFileHash());
		}
		if (g_app && g_app->downloadQueue) {
			g_app->downloadQueue->RemoveDownload(this, true);
		}
		if (g_app && g_app->sharedFiles) {
			g_app->sharedFiles->AddFile(this);
		}
		UpdateDisplay(true);
		if (g_app && g_app->sharedFiles) {
			g_app->sharedFiles->RepublishFile(this);
		}
		m_completedSize = GetFileSize();
		m_blackBox.reset(new CCorruptionBlackBox(GetFileName().GetPrintableName()));
		AddLogLineC((CTextFormatter(_("Finished downloading: %s")) % GetFileName()).GetString());
	}
	if (g_app && g_app->downloadQueue) {
		g_app->downloadQueue->StartNextFile(this);
	}
}
