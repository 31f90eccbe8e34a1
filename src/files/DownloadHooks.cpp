// The notification hooks of the downloads: what the command and update
// callbacks reach of the download queue and its downloads. The GUI and the
// EC server name downloads by pointer; a pointer the queue no longer holds
// is ignored, so a command that arrives after its download was deleted
// does nothing.

#include "app/App.h"
#include "app/NotifyHooks.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"

#include <memory>

namespace {

// Adapter between the notification callbacks and the queue. It borrows the queue by reference, so
// SetDownloadQueueHooks has to be called again, with null or another queue, before the queue is
// destroyed.
class CDownloadQueueHooks : public VeskNotify::IDownloadHooks {
public:
	explicit CDownloadQueueHooks(CDownloadQueue& queue) : m_queue(queue) {}

	CMD4Digest GetFileHash(const CPartFile* file) override { return file ? file->GetFileHash() : CMD4Digest(); }

	CPartFile* FindDownload(const CMD4Digest& hash) override
	{
		CPartFile* file = m_queue.GetFileByHash(hash);
		// The lookup by hash also finds completed downloads; Queued turns those into null, so only
		// downloads still in the queue are returned.
		return Queued(file);
	}

	void Pause(CPartFile* file) override
	{
		if (CPartFile* download = Queued(file)) {
			download->Pause(false);
		}
	}

	void Resume(CPartFile* file) override
	{
		if (CPartFile* download = Queued(file)) {
			download->Resume();
		}
	}

	void Stop(CPartFile* file) override
	{
		if (CPartFile* download = Queued(file)) {
			download->Stop(false);
		}
	}

	void Delete(CPartFile* file) override
	{
		if (CPartFile* download = Queued(file)) {
			download->Delete();
		}
	}

	void SaveMetFile(CPartFile* file) override
	{
		if (CPartFile* download = Queued(file)) {
			download->SaveMetFile();
		}
	}

	void SetDownloadPriority(CPartFile* file, uint8_t priority, bool refresh, bool save) override
	{
		CPartFile* download = Queued(file);
		// An unchanged priority causes neither a save nor a refresh. Note the order of the flags:
		// the hook takes refresh before save, the download takes save before refresh.
		if (download && download->GetDownloadPriority() != priority) {
			download->SetDownloadPriority(priority, save, refresh);
		}
	}

	void SetAutoDownloadPriority(CPartFile* file, bool automatic) override
	{
		if (CPartFile* download = Queued(file)) {
			download->SetAutoDownPriority(automatic);
		}
	}

	uint8_t GetCategory(const CPartFile* file) override
	{
		const CPartFile* download = Queued(file);
		return download ? download->GetCategory() : 0;
	}

	void SetCategory(CPartFile* file, uint8_t category) override
	{
		CPartFile* download = Queued(file);
		// Without preferences only category 0 is accepted. An out-of-range category is ignored and
		// the download keeps the one it has.
		const size_t categories = (g_app && g_app->preferences) ? g_app->preferences->GetCatCount() : 1;
		if (download && category < categories) {
			download->SetCategory(category);
		}
	}

	bool IsAutoA4AFSwap(const CPartFile* file) override
	{
		const CPartFile* download = Queued(file);
		return download && download->IsA4AFAuto();
	}

	void SetAutoA4AFSwap(CPartFile* file, bool on) override
	{
		if (CPartFile* download = Queued(file)) {
			download->SetA4AFAuto(on);
		}
	}

	uint8_t GetStatus(const CPartFile* file) override
	{
		const CPartFile* download = Queued(file);
		// A download that has left the queue reads as failed, since the caller gets no other sign
		// that it is gone.
		return download ? download->GetStatus() : static_cast<uint8_t>(PS_ERROR);
	}

	std::vector<CPeerClient*> GetA4AFSources(const CPartFile* file) override
	{
		std::vector<CPeerClient*> clients;
		if (const CPartFile* download = Queued(file)) {
			for (const CClientRef& client : download->GetA4AFList()) {
				// Plain pointers are handed out and no reference goes with them, so the returned
				// list does not keep the clients alive.
				clients.push_back(client.Get());
			}
		}
		return clients;
	}

	std::vector<CPeerClient*> GetSources(const CPartFile* file) override
	{
		std::vector<CPeerClient*> clients;
		if (const CPartFile* download = Queued(file)) {
			for (const CClientRef& client : download->GetSourceList()) {
				clients.push_back(client.Get());
			}
		}
		return clients;
	}

	size_t GetDownloadCount() override { return m_queue.GetFileCount(); }

	CPartFile* GetDownloadAt(size_t index) override { return m_queue.GetFileByIndex(index); }

	void AddSearchResult(CSearchFile* result, uint8_t category) override { m_queue.AddSearchResult(category, result); }

	void ApplyCategoryCommand(uint8_t category, int command) override
	{
		m_queue.ApplyCategoryCommand(category, command);
	}

private:
	// The download when the queue still holds it, else null.
	template <typename File>
	File* Queued(File* file) const
	{
		// The pointer is only compared with those in the queue and not dereferenced, which is why
		// a stale one may be passed. Null gives null. The template keeps the constness of the
		// caller's pointer.
		return m_queue.ContainsFile(file) ? file : nullptr;
	}

	CDownloadQueue& m_queue;
};

// Owns the hooks object; VeskNotify is given only a plain pointer to it.
std::unique_ptr<CDownloadQueueHooks> s_hooks;

} // namespace

void SetDownloadQueueHooks(CDownloadQueue* queue)
{
	// Cleared before the old hooks go, so no callback reaches them.
	VeskNotify::SetDownloadHooks(nullptr);
	// A null queue leaves no hooks object, and the call below then registers null again.
	s_hooks.reset(queue ? new CDownloadQueueHooks(*queue) : nullptr);
	VeskNotify::SetDownloadHooks(s_hooks.get());
}
