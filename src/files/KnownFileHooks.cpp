// The notification hooks of the shared files. The GUI and the EC server name
// files by pointer; a pointer that neither the shared-file list nor the
// download queue holds any longer is ignored, so a command that arrives
// after its file went away does nothing.

#include "files/KnownFileHooks.h"

#include "app/NotifyHooks.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

class CSharedFileHooks : public VeskNotify::IKnownFileHooks {
public:
	CSharedFileHooks(CSharedFileList& sharedFiles, CDownloadQueue* downloads)
		: m_sharedFiles(sharedFiles), m_downloads(downloads)
	{
	}

	CMD4Digest GetFileHash(const CKnownFile* file) override { return file ? file->GetFileHash() : CMD4Digest(); }

	CKnownFile* FindSharedFile(const CMD4Digest& hash) override { return m_sharedFiles.GetFileByHash(hash); }

	CPartFile* AsUnfinishedDownload(CKnownFile* file) override
	{
		CKnownFile* known = Held(file);
		if (!known || !known->IsDownload() || known->IsComplete()) {
			return nullptr;
		}
		return static_cast<CPartFile*>(known);
	}

	void SetUploadPriority(CKnownFile* file, uint8_t priority) override
	{
		CKnownFile* known = Held(file);
		if (known && IsUploadPriority(priority)) {
			known->SetUpPriority(priority);
		}
	}

	void SetAutoUploadPriority(CKnownFile* file, bool automatic) override
	{
		if (CKnownFile* known = Held(file)) {
			known->SetAutoUpPriority(automatic);
		}
	}

	void RecalcAutoUploadPriority(CKnownFile* file) override
	{
		if (CKnownFile* known = Held(file)) {
			known->RecalcAutoUploadPriority();
		}
	}

	void SetCommentAndRating(CKnownFile* file, const wxString& comment, uint8_t rating) override
	{
		if (CKnownFile* known = Held(file)) {
			known->SetCommentAndRating(comment, rating);
		}
	}

private:
	// The file when the shared-file list or the download queue holds it,
	// else null. Only pointers are compared until then.
	CKnownFile* Held(CKnownFile* file) const
	{
		if (!file) {
			return nullptr;
		}
		if (m_downloads && m_downloads->ContainsFile(file)) {
			return file;
		}
		std::vector<CKnownFile*> shared;
		m_sharedFiles.CopyFileList(shared);
		return std::find(shared.begin(), shared.end(), file) != shared.end() ? file : nullptr;
	}

	CSharedFileList& m_sharedFiles;
	CDownloadQueue* m_downloads;
};

std::unique_ptr<CSharedFileHooks> s_hooks;

} // namespace

void SetSharedFileListHooks(CSharedFileList* sharedFiles, CDownloadQueue* downloads)
{
	// Cleared before the old hooks go, so no callback reaches them.
	VeskNotify::SetKnownFileHooks(nullptr);
	s_hooks.reset(sharedFiles ? new CSharedFileHooks(*sharedFiles, downloads) : nullptr);
	VeskNotify::SetKnownFileHooks(s_hooks.get());
}
