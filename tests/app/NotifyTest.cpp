/*
 * Raises notifications on the main thread and on workers and checks what reaches the GUI and the
 * core, in which order and when. The fakes behind the GUI and hook interfaces write their calls as
 * text into one shared list, which the tests compare with the expected lines. A notification
 * dispatched on the main thread runs at once; one queued or raised on a worker waits for
 * ProcessPendingNotifications. The fixture registers the core fakes before each test and takes
 * them away afterwards, while the GUI fake takes part only after WithGui. Workers are joined
 * before the list is read, and their notifications run on the main thread, so the list needs no
 * lock.
 */
#include "app/Notify.h"
#include "app/NotifyHooks.h"

#include "base/Logger.h"
#include "base/Preferences.h"
#include "ec/ECUpdateMarks.h"
#include "base/KadId128.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/app.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace VeskNotify;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// ---- Stand-ins for core objects: distinct addresses, never dereferenced.

alignas(8) char s_objects[16][8];

// The index must be 0 to 15. The address depends on the index alone, so the same index under two
// types gives the same address: a known file 2 and a part file 2 are both logged as "#2".
template <typename T>
T* Fake(int index)
{
	return reinterpret_cast<T*>(s_objects[index]);
}

std::string Name(const void* object)
{
	for (int i = 0; i < 16; ++i) {
		if (object == s_objects[i]) {
			return "#" + std::to_string(i);
		}
	}
	return object ? "?" : "null";
}

CMD4Digest HashOf(const void* object)
{
	uint8_t bytes[16] = {};
	for (int i = 0; i < 16; ++i) {
		if (object == s_objects[i]) {
			bytes[15] = static_cast<uint8_t>(i + 1);
		}
	}
	return CMD4Digest(bytes);
}

// Counts its copies and destructions: the arguments of a notifier must be
// copied in, destroyed with it, and a reference-like argument kept alive
// until the notifier is gone.
struct Probe {
	// The number of probes that exist now. The fixture expects 0 after each test, so a notifier
	// that leaks its arguments is noticed even where the test itself does not look.
	static int live;
	static int copies;

	explicit Probe(int v) : value(v) { ++live; }
	// Declaring the copy constructor suppresses the implicit move constructor, so handing on a
	// temporary is counted as well.
	Probe(const Probe& other) : value(other.value)
	{
		++live;
		++copies;
	}
	~Probe() { --live; }
	// Without assignment a probe can come into being only through the two counting constructors,
	// and its value stays the one it was built with.
	Probe& operator=(const Probe&) = delete;

	int value;
};
int Probe::live = 0;
int Probe::copies = 0;

std::vector<int> s_probeValues;
// Taken inside the call, because a copy made for a by-value parameter is gone again when the call
// returns.
int s_probeLiveDuringCall = 0;

// The parameter is a copy of its own, so the count taken inside is one higher than outside.
void TakeProbe(Probe probe)
{
	s_probeValues.push_back(probe.value);
	s_probeLiveDuringCall = Probe::live;
}

void TakeProbeByRef(int a, const Probe& probe, wxString text)
{
	// Adds up all three arguments, so a single number shows whether each of them arrived: 10, a
	// probe of 1 and "abc" give 14.
	s_probeValues.push_back(a + probe.value + static_cast<int>(text.length()));
	s_probeLiveDuringCall = Probe::live;
}

// Everything the fakes are asked to do, in order.
std::vector<std::string> s_log;

void Log(const std::string& line)
{
	s_log.push_back(line);
}

// Each override logs its name and those arguments the tests compare. Arguments missing from a
// line, such as the flag of MarkConnectedServer or the address of a chat message, are not covered
// by the checks.
class FakeGui : public IGuiUpdates {
public:
	void ShowNetworkSize(const wxString& text) override { Log("ShowNetworkSize " + text.ToStdString()); }
	void RefreshConnectionDisplay(bool connected) override { Log(connected ? "Connected" : "Disconnected"); }
	void RestoreMainWindow() override { Log("RestoreMainWindow"); }
	void InsertPartFile(CPartFile* file) override { Log("InsertPartFile " + Name(file)); }
	void ErasePartFile(CPartFile* file) override { Log("ErasePartFile " + Name(file)); }
	void RefreshPartFile(const CPartFile* file) override { Log("RefreshPartFile " + Name(file)); }
	void ShowSourcesOfSelection() override { Log("ShowSourcesOfSelection"); }
	void ResortDownloadList() override { Log("ResortDownloadList"); }
	void RefreshAllCategoryTitles() override { Log("RefreshAllCategoryTitles"); }
	void AddCategoryTab() override { Log("AddCategoryTab"); }
	void UpdateCategory(unsigned index) override { Log("UpdateCategory " + std::to_string(index)); }
	void DeleteCategory(unsigned index) override { Log("DeleteCategory " + std::to_string(index)); }
	void InsertDownloadSourceRow(CPartFile*, const CClientRef&, SourceItemType) override { Log("InsertDownloadSourceRow"); }
	void RefreshDownloadSourceRows(uint32_t ecid, SourceItemType type) override
	{
		// The item type is logged as its number, so AVAILABLE_SOURCE shows up as 2.
		Log("RefreshDownloadSourceRows " + std::to_string(ecid) + " " + std::to_string(type));
	}
	void EraseDownloadSourceRows(uint32_t ecid, const CPartFile* file) override
	{
		Log("EraseDownloadSourceRows " + std::to_string(ecid) + " " + Name(file));
	}
	void InsertSharedFile(CKnownFile* file) override { Log("InsertSharedFile " + Name(file)); }
	void RemoveSharedFileRow(CKnownFile* file) override { Log("RemoveSharedFileRow " + Name(file)); }
	void ClearSharedFileRows() override { Log("ClearSharedFileRows"); }
	void ReloadSharedFileRows() override { Log("ReloadSharedFileRows"); }
	void RefreshSharedFileRow(CKnownFile* file) override { Log("RefreshSharedFileRow " + Name(file)); }
	void InsertSharedPeerRow(CKnownFile*, const CClientRef&, SourceItemType) override { Log("InsertSharedPeerRow"); }
	void RefreshSharedPeerRows(uint32_t ecid, SourceItemType) override { Log("RefreshSharedPeerRows " + std::to_string(ecid)); }
	void EraseSharedPeerRows(uint32_t ecid, const CKnownFile* file) override
	{
		Log("EraseSharedPeerRows " + std::to_string(ecid) + " " + Name(file));
	}
	void AddServerRow(CServer* server) override { Log("AddServerRow " + Name(server)); }
	void RemoveServerRow(CServer* server) override { Log("RemoveServerRow " + Name(server)); }
	void RefreshServerRow(CServer* server) override { Log("RefreshServerRow " + Name(server)); }
	void MarkConnectedServer(CServer* server, bool) override { Log("MarkConnectedServer " + Name(server)); }
	void FreezeServerList() override { Log("FreezeServerList"); }
	void ThawServerList() override { Log("ThawServerList"); }
	void SetServerMetUrlField(const wxString& url) override { Log("SetServerMetUrlField " + url.ToStdString()); }
	void RestoreSearchIdleControls() override { Log("RestoreSearchIdleControls"); }
	void MarkSearchTabsFinished(uint32_t id) override { Log("MarkSearchTabsFinished " + std::to_string(id)); }
	void SetSearchProgress(unsigned percent) override { Log("SetSearchProgress " + std::to_string(percent)); }
	void AddSearchResult(CSearchFile* result) override { Log("AddSearchResult " + Name(result)); }
	void RefreshSearchResult(CSearchFile* result) override { Log("RefreshSearchResult " + Name(result)); }
	void ShowChatConnectResult(bool success, const wxString& text, uint64_t id) override
	{
		Log("ShowChatConnectResult " + std::to_string(success) + " " + text.ToStdString() + " " + std::to_string(id));
	}
	void ShowChatMessage(const CI2PAddress&, const wxString& text) override { Log("ShowChatMessage " + text.ToStdString()); }
	void SendChatMessage(const wxString& text, const CI2PAddress&) override { Log("SendChatMessage " + text.ToStdString()); }
	void RefreshFriend(CFriend* someFriend) override { Log("RefreshFriend " + Name(someFriend)); }
	// The prefix makes clear that this line comes from the GUI side and not from the core.
	void ForgetFriend(uint32_t friendId) override { Log("GUI ForgetFriend " + std::to_string(friendId)); }
	void AddKadNode(const CKadId128& id) override { Log("AddKadNode " + id.HexText().ToStdString()); }
	void RefreshKadNode(const CKadId128& id) override { Log("RefreshKadNode " + id.HexText().ToStdString()); }
	void RemoveKadNode(const CKadId128& id) override { Log("RemoveKadNode " + id.HexText().ToStdString()); }
	void SetNodesUrlField(const wxString& url) override { Log("SetNodesUrlField " + url.ToStdString()); }
	void ShowImportProgress(float, const wxString& text, const wxString&) override
	{
		Log("ShowImportProgress " + text.ToStdString());
	}
	void ShowImportJob(const ConvertInfo&) override { Log("ShowImportJob"); }
	void RemoveImportJobRow(unsigned id) override { Log("RemoveImportJobRow " + std::to_string(id)); }
	void ClearImportInfo() override { Log("ClearImportInfo"); }
};

// Commands are logged, while queries answer from the public members that a test fills in
// beforehand.
class FakeDownloads : public IDownloadHooks {
public:
	// Queued downloads with their category; status of every download.
	std::vector<std::pair<CPartFile*, uint8_t>> queue;
	// One value answers for every download, whichever file is asked about.
	uint8_t status = 0;
	bool autoSwap = false;
	std::vector<CPeerClient*> a4af;
	std::vector<CPeerClient*> sources;

	CMD4Digest GetFileHash(const CPartFile* file) override { return HashOf(file); }
	// Searches the current queue, so a download taken out of it between raising and delivery is no
	// longer found and null is returned.
	CPartFile* FindDownload(const CMD4Digest& hash) override
	{
		for (auto& entry : queue) {
			if (HashOf(entry.first) == hash) {
				return entry.first;
			}
		}
		return nullptr;
	}
	void Pause(CPartFile* file) override { Log("Pause " + Name(file)); }
	void Resume(CPartFile* file) override { Log("Resume " + Name(file)); }
	void Stop(CPartFile* file) override { Log("Stop " + Name(file)); }
	void Delete(CPartFile* file) override { Log("Delete " + Name(file)); }
	void SaveMetFile(CPartFile* file) override { Log("SaveMetFile " + Name(file)); }
	// Refresh and save are logged as two digits without a blank, so "#1 2 11" means file 1,
	// priority 2, refresh on and save on.
	void SetDownloadPriority(CPartFile* file, uint8_t priority, bool refresh, bool save) override
	{
		Log("SetDownloadPriority " + Name(file) + " " + std::to_string(priority) + " " + std::to_string(refresh) +
		    std::to_string(save));
	}
	void SetAutoDownloadPriority(CPartFile* file, bool automatic) override
	{
		Log("SetAutoDownloadPriority " + Name(file) + " " + std::to_string(automatic));
	}
	// A file that is not queued reports category 0, the same as a queued one without a category.
	uint8_t GetCategory(const CPartFile* file) override
	{
		for (auto& entry : queue) {
			if (entry.first == file) {
				return entry.second;
			}
		}
		return 0;
	}
	void SetCategory(CPartFile* file, uint8_t category) override
	{
		Log("SetCategory " + Name(file) + " " + std::to_string(category));
	}
	bool IsAutoA4AFSwap(const CPartFile*) override { return autoSwap; }
	// Kept as state and not logged; the toggle test reads the member back.
	void SetAutoA4AFSwap(CPartFile*, bool on) override { autoSwap = on; }
	uint8_t GetStatus(const CPartFile*) override { return status; }
	std::vector<CPeerClient*> GetA4AFSources(const CPartFile*) override { return a4af; }
	std::vector<CPeerClient*> GetSources(const CPartFile*) override { return sources; }
	size_t GetDownloadCount() override { return queue.size(); }
	// An index past the end gives null instead of reading outside the queue.
	CPartFile* GetDownloadAt(size_t index) override { return index < queue.size() ? queue[index].first : nullptr; }
	void AddSearchResult(CSearchFile* result, uint8_t category) override
	{
		Log("AddSearchResult " + Name(result) + " " + std::to_string(category));
	}
	void ApplyCategoryCommand(uint8_t category, int command) override
	{
		Log("ApplyCategoryCommand " + std::to_string(category) + " " + std::to_string(command));
	}
};

class FakeKnownFiles : public IKnownFileHooks {
public:
	// The files that can be found by their hash. A known file not listed here counts as not
	// shared, even if commands for it are still logged.
	std::vector<CKnownFile*> shared;
	// The known file that is an unfinished download, and that download.
	CKnownFile* unfinished = nullptr;
	CPartFile* unfinishedDownload = nullptr;

	CMD4Digest GetFileHash(const CKnownFile* file) override { return HashOf(file); }
	CKnownFile* FindSharedFile(const CMD4Digest& hash) override
	{
		for (CKnownFile* file : shared) {
			if (HashOf(file) == hash) {
				return file;
			}
		}
		return nullptr;
	}
	// Only the one file a test marks as unfinished is turned into a download; any other gives
	// null, and so no met file to save.
	CPartFile* AsUnfinishedDownload(CKnownFile* file) override
	{
		return file == unfinished ? unfinishedDownload : nullptr;
	}
	void SetUploadPriority(CKnownFile* file, uint8_t priority) override
	{
		Log("SetUploadPriority " + Name(file) + " " + std::to_string(priority));
	}
	void SetAutoUploadPriority(CKnownFile* file, bool automatic) override
	{
		Log("SetAutoUploadPriority " + Name(file) + " " + std::to_string(automatic));
	}
	void RecalcAutoUploadPriority(CKnownFile* file) override { Log("RecalcAutoUploadPriority " + Name(file)); }
	void SetCommentAndRating(CKnownFile* file, const wxString& comment, uint8_t rating) override
	{
		Log("SetCommentAndRating " + Name(file) + " " + comment.ToStdString() + " " + std::to_string(rating));
	}
};

class FakePeers : public IPeerHooks {
public:
	std::map<uint32_t, CPeerClient*> clients;

	// Searches the map backwards from client to ECID. 0 means that the client is not listed.
	uint32_t GetECID(const CPeerClient* client) override
	{
		for (auto& entry : clients) {
			if (entry.second == client) {
				return entry.first;
			}
		}
		return 0;
	}
	// A client erased from the map before delivery is no longer found, which stands for a client
	// that went away in the meantime.
	CPeerClient* FindClient(uint32_t ecid) override
	{
		const auto it = clients.find(ecid);
		return it == clients.end() ? nullptr : it->second;
	}
	void Destroy(CPeerClient* client) override { Log("Destroy " + Name(client)); }
	void MoveToOtherRequestedFile(CPeerClient* client, CPartFile* preferred) override
	{
		Log("Move " + Name(client) + " to " + Name(preferred));
	}
	void AddUpNextClient() override { Log("AddUpNextClient"); }
};

class FakeServers : public IServerHooks {
public:
	struct Server {
		CServer* server;
		uint32_t failures;
		bool isStatic;
	};
	std::vector<Server> list;

	std::vector<CServer*> GetServers() override
	{
		std::vector<CServer*> servers;
		for (auto& entry : list) {
			servers.push_back(entry.server);
		}
		return servers;
	}
	uint32_t GetFailedCount(const CServer* server) override { return Find(server).failures; }
	bool IsStatic(const CServer* server) override { return Find(server).isStatic; }
	// The call is only logged and the list stays as it is, so the expected lines name each server
	// the code decided to remove.
	void RemoveServer(CServer* server) override { Log("RemoveServer " + Name(server)); }

private:
	// Asking about a server outside the list throws, so the test fails instead of going on with
	// made-up values.
	const Server& Find(const CServer* server) const
	{
		for (auto& entry : list) {
			if (entry.server == server) {
				return entry;
			}
		}
		throw std::logic_error("unknown server");
	}
};

class FakeSearch : public ISearchHooks {
public:
	void SetKadSearchFinished() override { Log("SetKadSearchFinished"); }
	void UpdateDownloadStatus(CSearchFile* result) override { Log("UpdateDownloadStatus " + Name(result)); }
};

class FakeIPFilter : public IIPFilterHooks {
public:
	void Reload() override { Log("Reload"); }
	void UpdateFromURL(const wxString& url) override { Log("UpdateFromURL " + url.ToStdString()); }
};

class FakeImport : public IImportHooks {
public:
	void RemoveJob(unsigned id) override { Log("RemoveJob " + std::to_string(id)); }
	void RetryJob(unsigned id) override { Log("RetryJob " + std::to_string(id)); }
	void NotifyAllJobs() override { Log("NotifyAllJobs"); }
};

// Records, when asked to send, what every connection's source holds for #1.
class FakeEC : public IECHooks {
public:
	void SendPendingUpdates() override
	{
		std::string line = "SendPendingUpdates";
		// Adds one group per connection: N for new, C for changed and R for removed, with "-"
		// where a mark is not set, or "none" if the connection has no entry for download 1. "NC-"
		// is thus a new and changed entry. With no connections the line is just the bare name.
		for (const CECDownloadUpdateSource* source : theECUpdateMarks.GetSources()) {
			const CECDownloadUpdateSource::Entry* entry = source->Find(HashOf(Fake<CPartFile>(1)));
			line += entry ? std::string(" ") + (entry->isNew ? "N" : "-") + (entry->isChanged ? "C" : "-") +
			                    (entry->isRemoved ? "R" : "-")
			              : " none";
		}
		Log(line);
	}
};

// Runs f on a worker thread and waits for it.
void OnWorker(const std::function<void()>& f)
{
	std::thread worker(f);
	// Joining at once fixes the order: everything the worker raised has been posted before the
	// test goes on, and nothing runs beside the checks.
	worker.join();
}

class NotifyTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The log and the probe values are globals and would otherwise carry over from the test
		// before.
		s_log.clear();
		s_probeValues.clear();
		Probe::copies = 0;
		SetDownloadHooks(&downloads);
		SetKnownFileHooks(&knownFiles);
		SetPeerHooks(&peers);
		SetServerHooks(&servers);
		SetSearchHooks(&search);
		SetIPFilterHooks(&ipFilter);
		SetImportHooks(&importer);
		SetECHooks(&ec);
	}

	void TearDown() override
	{
		// Notifications still waiting are thrown away first. Delivered later they would reach
		// fakes that no longer exist, and the probes they hold would upset the count at the end.
		DiscardPendingNotifications();
		// The fakes are members of the fixture and are destroyed with it, so no registered pointer
		// to them may remain.
		SetGuiUpdates(nullptr);
		SetDownloadHooks(nullptr);
		SetKnownFileHooks(nullptr);
		SetPeerHooks(nullptr);
		SetServerHooks(nullptr);
		SetSearchHooks(nullptr);
		SetIPFilterHooks(nullptr);
		SetImportHooks(nullptr);
		SetECHooks(nullptr);
		theLogger.ProcessPendingEvents();
		// Checked after the discard, so a probe still alive here was leaked and is not merely
		// waiting in the queue.
		EXPECT_EQ(Probe::live, 0);
	}

	// Called by the tests that need a GUI. The others run as a core without one, which is the
	// state SetUp leaves.
	void WithGui() { SetGuiUpdates(&gui); }

	FakeGui gui;
	FakeDownloads downloads;
	FakeKnownFiles knownFiles;
	FakePeers peers;
	FakeServers servers;
	FakeSearch search;
	FakeIPFilter ipFilter;
	FakeImport importer;
	FakeEC ec;
};

// ---- Notifiers and the event

TEST_F(NotifyTest, NotifierCopiesArgumentsInAndDestroysThemWithIt)
{
	{
		CVeskNotifier1<Probe> n(TakeProbe, Probe(7));
		// The temporary probe died at the end of the statement, so the one left is the copy inside
		// the notifier.
		EXPECT_EQ(Probe::live, 1);

		// By value: the call gets its own copy, gone after the call.
		n.Notify();
		// Two during the call: the stored copy and the by-value parameter.
		EXPECT_EQ(s_probeLiveDuringCall, 2);
		EXPECT_EQ(Probe::live, 1);

		std::unique_ptr<CVeskNotiferBase> clone(n.Clone());
		// The clone holds a copy of its own, so it can outlive the notifier it came from; deleting
		// it leaves the original untouched.
		EXPECT_EQ(Probe::live, 2);
		clone->Notify();
		clone.reset();
		EXPECT_EQ(Probe::live, 1);
	}
	EXPECT_EQ(Probe::live, 0);
	EXPECT_THAT(s_probeValues, ElementsAre(7, 7));
}

TEST_F(NotifyTest, NotifierStoresACopyOfAnArgumentTakenByReference)
{
	Probe original(1);
	wxString text = wxT("abc");
	{
		CVeskNotifier3<int, const Probe&, wxString> n(TakeProbeByRef, 10, original, text);
		// The notifier must have taken its own copy of the text. The result below counts the three
		// characters of "abc" and not the length of the new text.
		text = wxT("changed after raising");
		// The original and the stored copy: even a parameter declared as a reference is kept by
		// value, or a late call would refer to an object that is gone.
		EXPECT_EQ(Probe::live, 2);
		n.Notify();
		// Passed by reference: no extra copy for the call.
		EXPECT_EQ(s_probeLiveDuringCall, 2);
	}
	EXPECT_EQ(Probe::live, 1);
	EXPECT_THAT(s_probeValues, ElementsAre(10 + 1 + 3));
}

TEST_F(NotifyTest, EventOwnsItsNotifierAndClonesIt)
{
	{
		// The event takes over the notifier created with new and deletes it with itself, so
		// nothing is deleted here by hand.
		CVeskGUIEvent event(new CVeskNotifier1<Probe>(TakeProbe, Probe(3)));
		EXPECT_EQ(event.GetEventType(), VESK_EVT_NOTIFY);
		EXPECT_EQ(event.GetId(), -1);
		EXPECT_EQ(Probe::live, 1);

		// wxWidgets clones an event added to the pending queue, so a copy must carry a complete
		// notifier with its own arguments.
		std::unique_ptr<wxEvent> copy(event.Clone());
		EXPECT_EQ(copy->GetEventType(), VESK_EVT_NOTIFY);
		EXPECT_EQ(Probe::live, 2);
		// Only the copy is run, so the value 3 must turn up exactly once.
		HandleGUIEvent(static_cast<CVeskGUIEvent&>(*copy));
		copy.reset();
		EXPECT_EQ(Probe::live, 1);
	}
	EXPECT_EQ(Probe::live, 0);
	EXPECT_THAT(s_probeValues, ElementsAre(3));

	// An empty event clones and runs to nothing.
	CVeskGUIEvent empty;
	std::unique_ptr<wxEvent> copy(empty.Clone());
	HandleGUIEvent(static_cast<CVeskGUIEvent&>(*copy));
}

TEST_F(NotifyTest, ObjectPointersAreDetected)
{
	// A notifier that holds a pointer to an object must not be delivered late, as the object may
	// be deleted by then. Pointers count in any argument position and as const void* too, whereas
	// a null pointer and a plain text or number do not.
	EXPECT_FALSE(CVeskNotifier0(RestoreMainWindow).HoldsObjectPointer());
	EXPECT_FALSE((CVeskNotifier1<wxString>(ShowNetworkSize, wxT("x")).HoldsObjectPointer()));
	EXPECT_TRUE((CVeskNotifier1<CServer*>(RefreshServerRow, Fake<CServer>(1)).HoldsObjectPointer()));
	EXPECT_FALSE((CVeskNotifier1<CServer*>(RefreshServerRow, nullptr).HoldsObjectPointer()));
	EXPECT_TRUE((CVeskNotifier1<const void*>(RefreshDownload, Fake<CPartFile>(1)).HoldsObjectPointer()));
	EXPECT_TRUE((CVeskNotifier2<unsigned, const CPartFile*>(RemoveDownloadSourceRows, 4, Fake<CPartFile>(1))
	                 .HoldsObjectPointer()));
	EXPECT_FALSE((CVeskNotifier2<unsigned, const CPartFile*>(RemoveDownloadSourceRows, 4, nullptr)
	                  .HoldsObjectPointer()));
	EXPECT_TRUE((CVeskNotifier3<CKnownFile*, wxString, uint8_t>(SetCommentAndRating, Fake<CKnownFile>(1),
	                                                             wxT("c"), 3)
	                 .HoldsObjectPointer()));
	// A function pointer is not an object.
	EXPECT_FALSE((CVeskNotifier2<int, void (*)()>(
	                  [](int, void (*)()) {}, 1, RestoreMainWindow)
	                  .HoldsObjectPointer()));
}

// ---- Delivery

TEST_F(NotifyTest, OnTheMainThreadANotificationRunsBeforeDispatchReturns)
{
	WithGui();
	DispatchWithText(ShowNetworkSize, wxT("Users: 1 | Files: 2"));
	EXPECT_THAT(s_log, ElementsAre("ShowNetworkSize Users: 1 | Files: 2"));
}

TEST_F(NotifyTest, WithoutGuiUpdatesAreDropped)
{
	// A GUI update raised while no GUI is registered is lost: it is not kept and shown later, as
	// the single line at the end of this test proves.
	DispatchWithText(ShowNetworkSize, wxT("dropped"));
	DispatchWithoutArguments(RestoreMainWindow);
	DispatchWithServer(AddServerRow, Fake<CServer>(1));
	DispatchWithClientAndItemType(RefreshDownloadSourceRows, 5, AVAILABLE_SOURCE);
	Notify_ChatMessageReceived(CI2PAddress(), wxT("hello"));
	ShowSearchProgress(0xffff);
	EXPECT_THAT(s_log, IsEmpty());
	EXPECT_FALSE(IsGuiPresent());

	// ... and reach the GUI as soon as one is registered.
	WithGui();
	EXPECT_TRUE(IsGuiPresent());
	DispatchWithClientAndItemType(RefreshDownloadSourceRows, 5, AVAILABLE_SOURCE);
	EXPECT_THAT(s_log, ElementsAre("RefreshDownloadSourceRows 5 2"));
}

TEST_F(NotifyTest, QueuedNotificationRunsOnTheNextPassOnly)
{
	WithGui();
	// Queuing puts the call off even though this is the main thread, where a dispatch would have
	// run it at once.
	QueueNotification(CVeskNotifier0(ShowSourcesOfSelection));
	EXPECT_THAT(s_log, IsEmpty());

	ProcessPendingNotifications();
	EXPECT_THAT(s_log, ElementsAre("ShowSourcesOfSelection"));
	// A second pass finds nothing left, so the line count stays at one.
	ProcessPendingNotifications();
	EXPECT_THAT(s_log, ElementsAre("ShowSourcesOfSelection"));
}

TEST_F(NotifyTest, RaisedOnAWorkerItRunsLaterOnTheMainThreadOnceWithTheRaisedValues)
{
	WithGui();
	OnWorker([] {
		wxString text = wxT("Users: 7");
		DispatchWithText(ShowNetworkSize, text);
		// Changed after the dispatch but before delivery; the log must still show "Users: 7".
		text = wxT("changed after raising");
		// The largest 32-bit id has to arrive as 4294967295; a signed conversion on the way would
		// show another number.
		Notify_ChatConnectionResult(true, 0xffffffffu, wxT("done"));
		DispatchWithNumber(RemoveImportJobRow, 12);
	});
	// Nothing may run on the worker itself, since the GUI may be touched on the main thread only.
	EXPECT_THAT(s_log, IsEmpty());

	ProcessPendingNotifications();
	EXPECT_THAT(s_log, ElementsAre("ShowNetworkSize Users: 7", "ShowChatConnectResult 1 done 4294967295",
	                               "RemoveImportJobRow 12"));
	ProcessPendingNotifications();
	EXPECT_EQ(s_log.size(), 3u);
}

TEST_F(NotifyTest, WithoutAnApplicationObjectPostedNotificationsWaitForTheMainThread)
{
	WithGui();
	wxAppConsole* const app = wxAppConsole::GetInstance();
	// Without an application object there is no event loop to post to, so both notifications have
	// to be kept until the main thread asks for them, and in the order in which they were raised.
	wxAppConsole::SetInstance(nullptr);
	OnWorker([] { DispatchWithText(SetNodesUrlField, wxT("http://127.0.0.1/nodes.dat")); });
	QueueNotification(CVeskNotifier1<unsigned>(DeleteCategory, 2));
	EXPECT_THAT(s_log, IsEmpty());
	ProcessPendingNotifications();
	// The application object is put back before the last check, so that tests after this one find
	// it again.
	wxAppConsole::SetInstance(app);
	EXPECT_THAT(s_log, ElementsAre("SetNodesUrlField http://127.0.0.1/nodes.dat", "DeleteCategory 2"));
}

TEST_F(NotifyTest, PostedArgumentsLiveUntilTheEventIsDeliveredOrDiscarded)
{
	// The probe stands for a counted client reference.
	OnWorker([] { DispatchNotification(CVeskNotifier1<Probe>(TakeProbe, Probe(5))); });
	// The worker and its temporaries are gone; what remains is the copy inside the waiting
	// notification.
	EXPECT_EQ(Probe::live, 1);
	ProcessPendingNotifications();
	EXPECT_THAT(s_probeValues, ElementsAre(5));
	EXPECT_EQ(Probe::live, 0);

	QueueNotification(CVeskNotifier1<Probe>(TakeProbe, Probe(6)));
	EXPECT_EQ(Probe::live, 1);
	// Discarding destroys the arguments without making the call: the count falls to 0 and the
	// value 6 never reaches the list.
	DiscardPendingNotifications();
	EXPECT_EQ(Probe::live, 0);
	ProcessPendingNotifications();
	EXPECT_THAT(s_probeValues, ElementsAre(5));
}

TEST_F(NotifyTest, APostedNotificationNeverCarriesAPointerToACoreObject)
{
	WithGui();
	OnWorker([] {
		DispatchWithServer(RefreshServerRow, Fake<CServer>(1));
		DispatchWithFriend(RefreshFriend, Fake<CFriend>(2));
		DispatchNotification(CVeskNotifier1<const void*>(RefreshDownload, Fake<CPartFile>(1)));
		// A null file ("all files") points at nothing and may travel.
		Notify_SourceCtrlRemoveClient(9, nullptr);
	});
	// The rule holds for a queued notification on the main thread as well, because the object
	// could be deleted before the next pass.
	QueueNotification(CVeskNotifier1<CServer*>(RefreshServerRow, Fake<CServer>(1)));
	ProcessPendingNotifications();
	// The three notifications with pointers from the worker and the queued one are dropped; only
	// the call with a null file arrives.
	EXPECT_THAT(s_log, ElementsAre("EraseDownloadSourceRows 9 null"));
}

TEST_F(NotifyTest, DownloadsAndSharedFilesRaisedOnAWorkerTravelAsTheirHash)
{
	WithGui();
	// Downloads 1 and 2 and the shared file 3 can be found by hash at the time of raising. File 4
	// is left out on purpose.
	downloads.queue = {{Fake<CPartFile>(1), 0}, {Fake<CPartFile>(2), 0}};
	knownFiles.shared = {Fake<CKnownFile>(3)};
	OnWorker([] {
		DispatchWithPartFile(AddDownload, Fake<CPartFile>(1));
		DispatchWithPartFile(AddDownload, Fake<CPartFile>(2));
		DispatchWithKnownFile(AddSharedFileRow, Fake<CKnownFile>(3));
		DispatchWithKnownFile(AddSharedFileRow, Fake<CKnownFile>(4));
	});
	// #2 leaves the queue before the notification arrives; #4 was never shared.
	downloads.queue.pop_back();
	ProcessPendingNotifications();
	// Each hash is looked up again on delivery. Download 2 and file 4 are not found, so they cause
	// neither a row nor a send to the connections, and just one send is logged, for download 1.
	EXPECT_THAT(s_log, ElementsAre("SendPendingUpdates", "InsertPartFile #1", "InsertSharedFile #3"));
}

// ---- Commands run in the core, GUI or not

TEST_F(NotifyTest, DownloadCommandsRunWithoutGui)
{
	DispatchWithPartFile(PauseDownload, Fake<CPartFile>(1));
	DispatchWithPartFile(ResumeDownload, Fake<CPartFile>(1));
	DispatchWithPartFile(StopDownload, Fake<CPartFile>(2));
	DispatchWithPartFile(DeleteDownload, Fake<CPartFile>(2));
	DispatchNotification(CVeskNotifier3<CPartFile*, uint8_t, bool>(SetDownloadPriority, Fake<CPartFile>(1), 2, true));
	Notify_PartFileSetValue(Fake<CPartFile>(1), true);
	DispatchNotification(CVeskNotifier2<CPartFile*, unsigned>(SetDownloadCategory, Fake<CPartFile>(1), 3));
	DispatchNotification(CVeskNotifier2<CSearchFile*, uint8_t>(DownloadSearchResult, Fake<CSearchFile>(5), 4));
	DispatchNotification(CVeskNotifier2<uint8_t, int>(ApplyCategoryCommand, 2, 6010));
	// Resuming saves the met file, and so does a change of category. The direct priority command
	// arrives with refresh and save both on, hence "11".
	EXPECT_THAT(s_log, ElementsAre("Pause #1", "Resume #1", "SaveMetFile #1", "Stop #2", "Delete #2",
	                               "SetDownloadPriority #1 2 11", "SetAutoDownloadPriority #1 1", "SetCategory #1 3",
	                               "SaveMetFile #1", "AddSearchResult #5 4", "ApplyCategoryCommand 2 6010"));
}

TEST_F(NotifyTest, OtherCommandsRunWithoutGui)
{
	DispatchWithoutArguments(AddUpNextClient);
	QueueNotification(CVeskNotifier0(ReloadIPFilter));
	QueueNotification(CVeskNotifier1<wxString>(UpdateIPFilterFromURL, wxT("http://127.0.0.1/ipfilter.dat")));
	DispatchWithNumber(RemoveImportJob, 3);
	DispatchWithNumber(RetryImportJob, 4);
	DispatchWithoutArguments(ShowAllImportJobs);
	// The two queued IP filter commands are still missing here although they were raised before
	// the import commands, which ran at once.
	EXPECT_THAT(s_log, ElementsAre("AddUpNextClient", "RemoveJob 3", "RetryJob 4", "NotifyAllJobs"));
	ProcessPendingNotifications();
	EXPECT_THAT(s_log, ElementsAre("AddUpNextClient", "RemoveJob 3", "RetryJob 4", "NotifyAllJobs", "Reload",
	                               "UpdateFromURL http://127.0.0.1/ipfilter.dat"));
}

TEST_F(NotifyTest, CommandsOfAnAreaWithoutCoreObjectsDoNothing)
{
	// Stands for a core in which these objects do not exist yet or any more. Each command has to
	// notice the missing hooks and return without touching the file it was given.
	SetDownloadHooks(nullptr);
	SetServerHooks(nullptr);
	DispatchWithPartFile(PauseDownload, Fake<CPartFile>(1));
	SetCategoryDownloadPriority(0, 1);
	SwapA4AFSourcesHere(Fake<CPartFile>(1));
	RemoveDeadServers();
	EXPECT_THAT(s_log, IsEmpty());
}

TEST_F(NotifyTest, DestroyClientFromAWorkerFindsTheClientByECIDOnTheMainThread)
{
	peers.clients = {{17, Fake<CPeerClient>(1)}, {18, Fake<CPeerClient>(2)}};
	OnWorker([] {
		// The pointer itself must not travel, so the ECID, 17 or 18, is read while raising and the
		// client is looked up by it on delivery.
		Notify_DestroyClientOnMainThread(Fake<CPeerClient>(1));
		Notify_DestroyClientOnMainThread(Fake<CPeerClient>(2));
	});
	EXPECT_THAT(s_log, IsEmpty());
	// #2 is gone by the time the main thread looks.
	peers.clients.erase(18);
	ProcessPendingNotifications();
	// ECID 18 is no longer found, so its notification ends without a call instead of destroying a
	// client that is gone.
	EXPECT_THAT(s_log, ElementsAre("Destroy #1"));
}

TEST_F(NotifyTest, SourceSwapsOnlyForAReadyOrEmptyDownload)
{
	downloads.a4af = {Fake<CPeerClient>(1), Fake<CPeerClient>(2)};
	downloads.sources = {Fake<CPeerClient>(3)};
	// Only status 0 and 1 allow a swap; with 5, 7 and 9 both commands must leave the sources
	// alone.
	const struct {
		uint8_t status;
		bool swaps;
	} cases[] = {{0, true}, {1, true}, {5, false}, {7, false}, {9, false}};
	for (const auto& c : cases) {
		SCOPED_TRACE(static_cast<int>(c.status));
		s_log.clear();
		downloads.status = c.status;
		SwapA4AFSourcesHere(Fake<CPartFile>(8));
		SwapSourcesToOtherFiles(Fake<CPartFile>(8));
		if (c.swaps) {
			// The A4AF sources of the download are moved towards it, so file 8 is named as
			// preferred. Its own sources are moved away with no preference, hence null.
			EXPECT_THAT(s_log, ElementsAre("Move #1 to #8", "Move #2 to #8", "Move #3 to null"));
		} else {
			EXPECT_THAT(s_log, IsEmpty());
		}
	}

	// Toggling reads the current flag and stores its opposite, so two calls lead back to the
	// start.
	ToggleAutoA4AFSwap(Fake<CPartFile>(8));
	EXPECT_TRUE(downloads.autoSwap);
	ToggleAutoA4AFSwap(Fake<CPartFile>(8));
	EXPECT_FALSE(downloads.autoSwap);
}

TEST_F(NotifyTest, CategoryPriorityChangesTheDownloadsOfTheCategory)
{
	downloads.queue = {{Fake<CPartFile>(1), 0}, {Fake<CPartFile>(2), 2}, {Fake<CPartFile>(3), 2}};

	SetCategoryDownloadPriority(2, 1);
	// Automatic priority is switched off before the fixed one is set, for each download in turn.
	// Download 1 is in category 0 and stays untouched.
	EXPECT_THAT(s_log, ElementsAre("SetAutoDownloadPriority #2 0", "SetDownloadPriority #2 1 11",
	                               "SetAutoDownloadPriority #3 0", "SetDownloadPriority #3 1 11"));

	// Category 0 is every download; 5 is "automatic" and only sets the flag.
	s_log.clear();
	SetCategoryDownloadPriority(0, 5);
	EXPECT_THAT(s_log, ElementsAre("SetAutoDownloadPriority #1 1", "SetAutoDownloadPriority #2 1",
	                               "SetAutoDownloadPriority #3 1"));
}

TEST_F(NotifyTest, DeadServersBeyondTheRetryCountAreRemovedUnlessStatic)
{
	// These preferences are static, so the values found are put back at the end of the test.
	const bool savedRemove = CPreferenceStore::RemoveDeadServer;
	const uint16_t savedRetry = CPreferenceStore::DeadServerRetry;
	CPreferenceStore::DeadServerRetry = 3;
	// The limit is 3 and must be exceeded: server 1 with 3 failures stays, while server 2 with 4
	// and server 5 with 7 go. Server 3 has 10 but is static and is kept.
	servers.list = {{Fake<CServer>(1), 3, false}, {Fake<CServer>(2), 4, false}, {Fake<CServer>(3), 10, true},
	                {Fake<CServer>(4), 0, false}, {Fake<CServer>(5), 7, false}};

	CPreferenceStore::RemoveDeadServer = true;
	DispatchWithoutArguments(RemoveDeadServers);
	EXPECT_THAT(s_log, ElementsAre("RemoveServer #2", "RemoveServer #5"));

	s_log.clear();
	// The same list with the preference switched off: the failure counts no longer matter and
	// nothing is removed.
	CPreferenceStore::RemoveDeadServer = false;
	RemoveDeadServers();
	EXPECT_THAT(s_log, IsEmpty());

	CPreferenceStore::RemoveDeadServer = savedRemove;
	CPreferenceStore::DeadServerRetry = savedRetry;
}

TEST_F(NotifyTest, UploadPrioritySavesOnlyAnUnfinishedDownload)
{
	// The same index is used for the known file and for its download, so both are logged as "#2"
	// and only the name of the call tells which side was addressed.
	knownFiles.unfinished = Fake<CKnownFile>(2);
	knownFiles.unfinishedDownload = Fake<CPartFile>(2);

	DispatchNotification(CVeskNotifier2<CKnownFile*, uint8_t>(SetUploadPriority, Fake<CKnownFile>(1), 3));
	// A fixed priority switches the automatic one off, shown by the 0. File 1 is no unfinished
	// download, so no met file is saved.
	EXPECT_THAT(s_log, ElementsAre("SetUploadPriority #1 3", "SetAutoUploadPriority #1 0"));

	s_log.clear();
	SetUploadPriority(Fake<CKnownFile>(2), 6);
	EXPECT_THAT(s_log, ElementsAre("SetUploadPriority #2 6", "SetAutoUploadPriority #2 0", "SaveMetFile #2"));

	s_log.clear();
	DispatchWithKnownFile(SetAutoUploadPriority, Fake<CKnownFile>(1));
	// The flag is set first, and only then is the priority worked out anew.
	EXPECT_THAT(s_log, ElementsAre("SetAutoUploadPriority #1 1", "RecalcAutoUploadPriority #1"));
}

TEST_F(NotifyTest, CommentAndRatingRefreshTheRowWhenAGuiExists)
{
	DispatchWithKnownFileTextAndByte(SetCommentAndRating, Fake<CKnownFile>(1), wxT("good"), 4);
	// The comment is stored in the core even without a GUI; the refresh of the row is the only
	// part that depends on one.
	EXPECT_THAT(s_log, ElementsAre("SetCommentAndRating #1 good 4"));

	s_log.clear();
	WithGui();
	DispatchWithKnownFileTextAndByte(SetCommentAndRating, Fake<CKnownFile>(1), wxT("good"), 4);
	EXPECT_THAT(s_log, ElementsAre("SetCommentAndRating #1 good 4", "RefreshSharedFileRow #1"));
}

// ---- GUI updates with a core part

TEST_F(NotifyTest, CorePartsOfGuiUpdatesRunWithoutGui)
{
	// A removed friend is deleted by the friend list itself; the GUI, when
	// there is one, only learns its id.
	DispatchWithNumber(ForgetFriend, 7);
	DispatchWithNumber(KadSearchFinished, 9);
	RefreshSearchResult(Fake<CSearchFile>(2));
	// Without a GUI the friend id has no receiver and leaves no line, but the Kad search is still
	// marked as finished and the download status of the result still brought up to date.
	EXPECT_THAT(s_log, ElementsAre("SetKadSearchFinished", "UpdateDownloadStatus #2"));

	s_log.clear();
	WithGui();
	DispatchWithNumber(ForgetFriend, 7);
	DispatchWithNumber(KadSearchFinished, 9);
	RefreshSearchResult(Fake<CSearchFile>(2));
	// For the search result the core part comes before the row, so the row is drawn with the new
	// status. For the finished Kad search the tabs are marked first.
	EXPECT_THAT(s_log, ElementsAre("GUI ForgetFriend 7", "MarkSearchTabsFinished 9",
	                               "SetKadSearchFinished", "UpdateDownloadStatus #2", "RefreshSearchResult #2"));
}

TEST_F(NotifyTest, SearchProgressValues)
{
	WithGui();
	// 0xffff and 0xfffe are signals and not percentages. The value just below them, 65533, is
	// passed on unchanged as progress, which shows that no other value near them is treated
	// specially.
	const struct {
		unsigned value;
		const char* effect;
	} cases[] = {
		{0xffff, "RestoreSearchIdleControls"},
		{0xfffe, "MarkSearchTabsFinished 0"},
		{0, "SetSearchProgress 0"},
		{100, "SetSearchProgress 100"},
		{0xfffd, "SetSearchProgress 65533"},
	};
	for (const auto& c : cases) {
		s_log.clear();
		DispatchWithNumber(ShowSearchProgress, c.value);
		EXPECT_THAT(s_log, ElementsAre(c.effect)) << c.value;
	}
}

TEST_F(NotifyTest, DownloadUpdateMarksAreKeptWithoutGui)
{
	// Creating the two sources is enough for them to appear among the connections. Only the second
	// one asks for pushed updates.
	CECDownloadUpdateSource first;
	CECDownloadUpdateSource second;
	second.SetPushesUpdates(true);
	CPartFile* file = Fake<CPartFile>(1);

	// Both connections know the download before the one send.
	DispatchWithPartFile(AddDownload, file);
	EXPECT_THAT(s_log, ElementsAre("SendPendingUpdates NC- NC-"));

	CMD4Digest hash;
	CECDownloadUpdateSource::Entry entry;
	// Taking an entry clears its new and changed marks while the entry itself stays, which is why
	// the next line shows "---" for a connection without news and not "none".
	ASSERT_TRUE(first.TakeNext(hash, entry));
	ASSERT_TRUE(second.TakeNext(hash, entry));
	EXPECT_EQ(entry.file, file);

	// A change reaches only the connection that asked for pushed updates.
	s_log.clear();
	// The change sets C for the second connection alone; the first has not asked for pushed
	// updates and keeps an entry without marks.
	DispatchNotification(CVeskNotifier1<const void*>(RefreshDownload, file));
	EXPECT_THAT(s_log, ElementsAre("SendPendingUpdates --- -C-"));

	s_log.clear();
	DispatchWithPartFile(RemoveDownload, file);
	// The removal is marked on both connections. The second has not taken its earlier change yet,
	// so C is still set beside R.
	EXPECT_THAT(s_log, ElementsAre("SendPendingUpdates --R -CR"));
	// Taking an entry marked as removed also drops it from the source, so the first connection
	// holds nothing afterwards.
	ASSERT_TRUE(first.TakeNext(hash, entry));
	EXPECT_TRUE(entry.isRemoved);
	EXPECT_EQ(first.GetCount(), 0u);
}

TEST_F(NotifyTest, DownloadRowsFollowTheMarksWhenAGuiExists)
{
	WithGui();
	CPartFile* file = Fake<CPartFile>(1);
	// No EC connection: the rows still come and go.
	DispatchWithPartFile(AddDownload, file);
	RefreshDownload(file);
	DispatchWithPartFile(RemoveDownload, file);
	// With no connection present the send is still asked for, but no marks follow its name. For
	// each of the three updates the send comes before the change to the row.
	EXPECT_THAT(s_log, ElementsAre("SendPendingUpdates", "InsertPartFile #1", "SendPendingUpdates",
	                               "RefreshPartFile #1", "SendPendingUpdates", "ErasePartFile #1"));
}

} // namespace
