// Feeds arbitrary tag trees to the request dispatch of a logged-in EC
// connection on a started node (no network) that has downloads and a shared
// file. Every request must get exactly one answer that encodes as a frame.
// The few requests that would end the run or reach beyond the scratch
// folder are left out: shutdown, the rescan of the shared folders and the
// folder group of the preferences.
#include "app/AlertPrompt.h"
#include "app/App.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "ec/ECRequests.h"
#include "ec/ECSocket.h"
#include "ec/ExternalConn.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"

#include <wx/config.h>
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
	// The node's threads are stopped before the toolkit goes away.
	std::atexit([] {
		s_app->sharedFiles->RemoveFile(&shared);
		delete s_socket;
		delete s_server;
		s_app->ShutDown();
		s_app->OnExit();
		delete s_app;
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
		|| (opcode == ECOP_SET_PREFS && request.GetTagByName(ECT_PREFS_DIRS))) {
		return 0;
	}
	RefillDownloads();
	std::unique_ptr<CECMessage> reply = ProcessRequest2(*s_socket, &request);
	if (!reply || CECSocket::EncodeFrame(*reply, 0).empty()) {
		std::abort();
	}
	return 0;
}
