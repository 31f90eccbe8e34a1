// Feeds arbitrary tag trees to the request dispatch of a logged-in EC
// connection on a started node (no network) that has downloads and a shared
// file. Every request must get exactly one answer that encodes as a frame.
// The few requests that would end the run or reach beyond the scratch
// folder are left out: shutdown, the rescan of the shared folders, the
// folder group of the preferences, the fetches of lists from a URL and links
// naming a source by a name to look up (the lookup waits for the bridge's
// answer, which never comes without an event loop). Sources named by
// destinations stay in: their texts are decoded.
//
// What requests add to the node (downloads, categories, servers) is cut
// back after each input to what the inputs started with plus a few, so
// every input runs against a node of about the same size: otherwise each
// run grows slower than the last.
#include "app/AlertPrompt.h"
#include "app/App.h"
#include "base/I2PAddress.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "ec/ECRequests.h"
#include "ec/ECSocket.h"
#include "ec/ExternalConn.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"
#include "servers/Server.h"
#include "servers/ServerList.h"

#include <wx/arrstr.h>
#include <wx/config.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The connection's stream is never used here: a bound loopback datagram
// socket stands in for it (a toolkit socket needs a system socket).
wxSocketBase* StandInSocket()
{
	wxIPV4address local;
	local.Hostname(wxT("127.0.0.1"));
	local.Service(0);
	return new wxDatagramSocket(local, wxSOCKET_NOWAIT);
}

class Prompt : public CAlertPrompt {
public:
	int ShowAlert(const wxString&, const wxString&, int) override { return wxOK; }
};

CdarnoApp* s_app = nullptr;
ExternalConn* s_server = nullptr;
CECServerSocket* s_socket = nullptr;

const char* const Links[] = {
	"ed2k://|file|one.bin|5000000|000102030405060708090A0B0C0D0E0F|/",
	"ed2k://|file|two.bin|12000000|101112131415161718191A1B1C1D1E1F|/",
};

void RefillDownloads()
{
	if (s_app->downloadQueue && s_app->downloadQueue->GetFileCount() < 2) {
		for (const char* link : Links) {
			s_app->downloadQueue->AddLinkFromText(wxString::FromUTF8(link));
		}
	}
}

// Keeps at most this many of each kind of object the requests add.
constexpr size_t MaxKept = 6;

void TrimState()
{
	if (CDownloadQueue* queue = s_app->downloadQueue) {
		for (size_t tries = 0; queue->GetFileCount() > MaxKept && tries < 64; ++tries) {
			if (CPartFile* file = queue->GetFileByIndex(queue->GetFileCount() - 1)) {
				file->Delete();
			}
		}
	}
	if (CPreferenceStore* preferences = s_app->preferences) {
		while (preferences->GetCatCount() > MaxKept) {
			const size_t last = preferences->GetCatCount() - 1;
			if (s_app->downloadQueue) {
				s_app->downloadQueue->OnCategoryRemoved(uint8_t(last));
			}
			preferences->RemoveCategory(last);
		}
	}
	if (CServerList* servers = s_app->serverList) {
		for (size_t tries = 0; servers->GetServerCount() > MaxKept && tries < 64; ++tries) {
			servers->RemoveServer(servers->CopyServers().back());
		}
	}
}

// Whether a link text names a source that is not 516 characters long: a
// name the download queue would look up through the bridge.
bool NamesSourceToLookUp(const wxString& link)
{
	size_t at = 0;
	while ((at = link.find(wxT("sources,"), at)) != wxString::npos) {
		at += 8;
		const wxString entries = link.Mid(at).BeforeFirst(wxT('|'));
		for (const wxString& entry : wxSplit(entries, wxT(','), 0)) {
			const wxString address = entry.BeforeFirst(wxT(':')).Strip(wxString::both);
			if (!address.empty() && address.length() != CI2PAddress::TEXT_LENGTH) {
				return true;
			}
		}
	}
	return false;
}

bool AddsLinkWithLookup(const CECMessage& request)
{
	if (request.GetOpCode() != ECOP_ADD_LINK) {
		return false;
	}
	for (const CECDataTag& tag : request.GetChildren()) {
		if (NamesSourceToLookUp(tag.GetStringData())) {
			return true;
		}
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	static wxInitializer initializer;
	char pattern[] = "/tmp/tolvo-fuzz-ec-XXXXXX";
	const std::string dir = mkdtemp(pattern);
	const std::string cfg = dir + "/cfg";
	::mkdir(cfg.c_str(), 0700);
	if (std::FILE* file = std::fopen((cfg + "/tolvo.conf").c_str(), "wb")) {
		std::fputs("[i2p]\nI2PServerInternal=0\nI2PServerIP=127.0.0.1\nI2PSamTcpPort=1\n"
			"[Pexil]\nAutoconnect=0\n[ExternalConnect]\nAcceptExternalConnections=0\n", file);
		std::fclose(file);
	}
	static Prompt prompt;
	s_app = new CdarnoApp();
	s_app->SetAlertPrompt(&prompt);
	static std::vector<std::wstring> args = {L"tolvo", L"--config-dir", wxString::FromUTF8(cfg.c_str()).ToStdWstring()};
	static std::vector<wchar_t*> argv;
	for (std::wstring& arg : args) {
		argv.push_back(&arg[0]);
	}
	argv.push_back(nullptr);
	if (!s_app->OnInit(int(args.size()), argv.data())) {
		std::abort();
	}
	theLogger.OpenLogFile(wxT("/dev/null"));
	// A shared file put straight into the list: a hashed one would need the
	// event loop, which does not run here.
	static CKnownFile shared;
	uint8_t hash[16] = {0x5F, 1, 2, 3};
	shared.SetFileHash(CMD4Digest(hash));
	shared.SetFileName(CFilePath(wxT("shared.txt")));
	shared.SetFilePath(CFilePath(wxString::FromUTF8(dir.c_str())));
	shared.SetFileSize(1000);
	s_app->sharedFiles->InsertFile(&shared);
	wxString message;
	s_server = new ExternalConn(wxString(), 0, message);
	s_socket = new CECServerSocket(*s_server, StandInSocket(), 1, 0);
	RefillDownloads();
	static std::string scratch;
	scratch = dir;
	// The node's threads are stopped before the toolkit goes away; the
	// scratch folder goes with it.
	std::atexit([] {
		s_app->sharedFiles->RemoveFile(&shared);
		delete s_socket;
		delete s_server;
		s_app->ShutDown();
		s_app->OnExit();
		delete s_app;
		wxFileName::Rmdir(wxString::FromUTF8(scratch.c_str()), wxPATH_RMDIR_RECURSIVE);
	});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	CECMessage request;
	ECTagReader reader(data, size, false);
	if (!reader.ReadPacket(request)) {
		return 0;
	}
	const uint8_t opcode = request.GetOpCode();
	if (opcode == ECOP_SHUTDOWN || opcode == ECOP_RELOAD_SHARED
		|| (opcode == ECOP_SET_PREFS && request.GetTagByName(ECT_PREFS_DIRS)) || opcode == ECOP_SERVERS_FROM_URL
		|| opcode == ECOP_KAD_NODES_FROM_URL || opcode == ECOP_IPFILTER_FROM_URL || AddsLinkWithLookup(request)) {
		return 0;
	}
	RefillDownloads();
	std::unique_ptr<CECMessage> reply = ProcessRequest2(*s_socket, &request);
	if (!reply || CECSocket::EncodeFrame(*reply, 0).empty()) {
		std::abort();
	}
	TrimState();
	return 0;
}
