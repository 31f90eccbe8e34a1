// The running program's side of Kademlia's data searches and publishing:
// the downloads and shared files they read, and where sources, keyword
// hits, notes and publish answers go.

#include "kademlia/ProgramFiles.h"

#include "app/App.h"
#include "app/Notify.h"
#include "base/FileHelpers.h"
#include "base/Hash.h"
#include "base/Helpers.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/KadPublisher.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"
#include "kademlia/Entry.h"
#include "kademlia/KadLog.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/Search.h"
#include "kademlia/SearchManager.h"
#include "servers/SearchList.h"

namespace Kademlia {

namespace {

CMD4Digest HashOf(const CKadId128& id)
{
	uint8_t bytes[16];
	id.WriteBigEndian(bytes);
	return CMD4Digest(bytes);
}

CKnownFile* SharedFile(const CKadId128& id)
{
	return g_app && g_app->sharedFiles ? g_app->sharedFiles->GetFileByHash(HashOf(id)) : nullptr;
}

CPartFile* Download(const CKadId128& id)
{
	return g_app && g_app->downloadQueue ? g_app->downloadQueue->GetFileByHash(HashOf(id)) : nullptr;
}

class CProgramFiles : public IKadFiles {
public:
	bool GetDownloadSize(const CKadId128& fileId, uint64_t& size) override
	{
		const CPartFile* download = Download(fileId);
		if (!download) {
			return false;
		}
		size = download->GetFileSize();
		return true;
	}

	bool GetSharedFile(const CKadId128& fileId, KadSharedFile& out) override
	{
		CKnownFile* file = SharedFile(fileId);
		if (!file) {
			return false;
		}
		out.name = file->GetFileName().GetPrintableName();
		out.size = file->GetFileSize();
		out.complete = !file->IsDownload();
		out.sources = file->GetTotalSourcesCount();
		out.completeSources = file->GetCompleteSourcesCount();
		out.typeText = GetED2KSearchTypeText(GetED2KFileTypeID(file->GetFileName()));
		out.rating = file->GetRating();
		out.comment = file->GetComment();
		return true;
	}

	uint8_t EncryptionOptions() override
	{
		return (CPreferenceStore::IsClientCryptLayerSupported ? 0x01 : 0)
			| (IsClientCryptLayerRequested() ? 0x02 : 0) | (IsClientCryptLayerRequired() ? 0x04 : 0);
	}

	void SourceFound(uint32_t searchId, const CKadId128&, const CKadId128& sourceId, uint8_t sourceType,
		const CI2PAddress& tcp, const CI2PAddress& udp, uint8_t encryption) override
	{
		if (g_app && g_app->downloadQueue) {
			g_app->downloadQueue->AddSourceFromKad(searchId, sourceId, sourceType, tcp, udp, encryption);
		}
	}

	void KeywordResult(uint32_t searchId, const CKadId128& fileId, const wxString& name, uint64_t size,
		const wxString& typeText, uint32_t publishInfo, const TagList& tags) override
	{
		CSearchList* list = g_app ? g_app->searchList : nullptr;
		// The hit holds the words of the search; the expression the user
		// typed (its AND, OR and NOT over the parser's tokens) decides.
		if (list && list->KadKeywordHitMatches(searchId, name)) {
			list->AddKadKeywordResult(fileId, name, searchId, size, typeText, publishInfo, tags);
		}
	}

	bool IsMessageFiltered(const wxString& text) override { return CPreferenceStore::IsMessageFiltered(text); }

	bool NoteFound(uint32_t, const CKadId128& fileId, const CEntry& note) override
	{
		CKnownFile* file = SharedFile(fileId);
		if (!file) {
			file = Download(fileId);
		}
		if (!file) {
			return false;
		}
		file->AddNote(note);
		return true;
	}

	void PublishAnswered(const CKadId128& fileId, uint32_t sources, uint32_t completeSources) override
	{
		if (CKnownFile* file = SharedFile(fileId)) {
			file->RaiseKadSourceCounts(sources, completeSources);
		}
	}

	void SearchEnded(uint32_t searchId, uint32_t type, const CKadId128& target, bool answered) override
	{
		if (g_app && g_app->downloadQueue) {
			if (CPartFile* download = g_app->downloadQueue->GetFileByKadSearchId(searchId)) {
				download->SetKadFileSearchID(0);
			}
		}
		if (type == STOREFILE && answered) {
			CKnownFile* file = SharedFile(target);
			if (file && g_app && g_app->sharedFiles) {
				for (const wxString& keyword : file->GetKadKeywords()) {
					g_app->sharedFiles->GetKeywordIndex().AddKeyword(keyword, file);
				}
				VeskNotify::DispatchWithKnownFile(VeskNotify::RefreshSharedFileRow, file);
			}
		}
		if (type == KEYWORD) {
			VeskNotify::KadSearchFinished(searchId);
		}
	}
};

class CProgramPublishTarget : public CKadPublishTarget {
public:
	bool IsConnected() const override { return CKademlia::IsConnected(); }
	bool IsPublishing() const override
	{
		const CKadPreferences* prefs = CKademlia::GetPreferences();
		return prefs && prefs->GetPublishAllowed();
	}
	bool IsUnreachable() const override { return CKademlia::IsFirewalled(); }
	bool HasConnectedBuddy() const override { return false; }
	uint32_t GetRunningSearches(EKadSearchType type) const override { return CSearchManager::CountSearchesByType(type); }

	uint32_t StartKeywordPublish(const CKadId128& keywordId, const wxString& keyword,
		const std::vector<CKadId128>& fileIds) override
	{
		CSearch* search = CSearchManager::PrepareLookup(STOREKEYWORD, false, keywordId);
		if (!search) {
			return 0;
		}
		search->SetFileName(keyword);
		search->SetFileIds(fileIds);
		const uint32_t id = search->GetSearchID();
		return CSearchManager::RegisterAndStart(search) ? id : 0;
	}
	bool StartSourcePublish(const CKadId128& fileId) override
	{
		return CSearchManager::PrepareLookup(STOREFILE, true, fileId) != nullptr;
	}
	bool StartNotesPublish(const CKadId128& fileId) override
	{
		return CSearchManager::PrepareLookup(STORENOTES, true, fileId) != nullptr;
	}
};

CProgramFiles s_files;
CProgramPublishTarget s_publishTarget;

} // namespace

IKadFiles* ProgramFiles()
{
	return &s_files;
}

} // namespace Kademlia

CKadPublishTarget* ProgramKadPublishTarget()
{
	return CKademlia::IsRunning() ? &Kademlia::s_publishTarget : nullptr;
}
