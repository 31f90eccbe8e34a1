// Reads arbitrary bytes as "staticservers.dat". Every server it loads is a
// static one with a valid destination; a line that does not decode is passed
// over, never the end of the run. What was loaded, written again, loads back
// to the same servers under the same names and priorities.
#include "FuzzSetup.h"

#include "servers/Server.h"
#include "servers/ServerList.h"

#include <wx/filename.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// server.met is never read here; the lists save it into a folder that does
// not exist, which fails quietly.
const wxChar* const NoFolder = wxT("/nonexistent/tolvo-fuzz-static-servers/");

std::string s_path;

void WriteInput(const uint8_t* data, size_t size)
{
	std::FILE* file = std::fopen(s_path.c_str(), "wb");
	if (!file) {
		std::abort();
	}
	if (size && std::fwrite(data, 1, size, file) != size) {
		std::abort();
	}
	std::fclose(file);
}

void CheckLoaded(const CServerList& list)
{
	for (const CServer* server : list.CopyServers()) {
		if (!server->isStatic || !server->GetConnectDestination().IsValid() || server->preference > SRV_PR_LOW) {
			std::abort();
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (s_path.empty()) {
		// Every run saves the file, with an fsync: in memory where there is
		// a memory file system, so that this costs no disk flush.
		char inMemory[] = "/dev/shm/tolvo-fuzz-static-XXXXXX";
		char onDisk[] = "/tmp/tolvo-fuzz-static-XXXXXX";
		const char* dir = mkdtemp(inMemory);
		if (!dir) {
			dir = mkdtemp(onDisk);
		}
		if (!dir) {
			std::abort();
		}
		static std::string folder;
		folder = dir;
		s_path = folder + "/staticservers.dat";
		std::atexit([] { wxFileName::Rmdir(wxString::FromUTF8(folder.c_str()), wxPATH_RMDIR_RECURSIVE); });
	}
	WriteInput(data, size);
	const wxString path = wxString::FromUTF8(s_path.c_str());

	CServerList list(NoFolder);
	list.LoadStaticServers(path);
	CheckLoaded(list);
	if (!list.SaveStaticServers()) {
		std::abort();
	}

	CServerList again(NoFolder);
	again.LoadStaticServers(path);
	CheckLoaded(again);
	if (again.GetServerCount() != list.GetServerCount()) {
		std::abort();
	}
	for (const CServer* server : list.CopyServers()) {
		const CServer* back = again.GetServerByAddress(server->GetAddressText());
		// A name is display text: what follows a NUL in it need not come
		// back.
		if (!back || back->name.BeforeFirst(wxT('\0')) != server->name.BeforeFirst(wxT('\0'))
			|| back->preference != server->preference) {
			std::abort();
		}
	}
	return 0;
}
