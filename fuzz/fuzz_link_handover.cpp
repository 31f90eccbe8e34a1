// Feeds arbitrary bytes to the reader of the link hand-over file
// ("ED2KLinks") as the file's content. Whatever the file holds, the reader
// executes it and leaves neither the file nor its working copy behind, no
// link it hands on starts with a blank, and the lines it found come
// back the same when the writer puts them into a new file and the reader
// reads that one.
#include "app/LinkHandover.h"
#include "base/FilePath.h"
#include "base/Logger.h"

#include <wx/arrstr.h>
#include <wx/init.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

std::string s_dir;

// What the reader did, in order: a raise is an empty link with the
// category -1.
typedef std::vector<std::pair<wxString, int64_t>> Commands;

Commands Read(const CFilePath& path)
{
	Commands commands;
	ReadED2KLinksFile(
		path, [&](const wxString& link, uint32_t category) { commands.emplace_back(link, category); },
		[&] { commands.emplace_back(wxString(), -1); });
	return commands;
}

bool Gone(const std::string& path)
{
	return ::access(path.c_str(), F_OK) != 0;
}

// The working folder goes with the process.
void RemoveDir()
{
	for (const char* name : {"/ED2KLinks", "/ED2KLinks_lock", "/ED2KLinks_reading"}) {
		::unlink((s_dir + name).c_str());
	}
	::rmdir(s_dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	static wxInitializer initializer;
	theLogger.OpenLogFile(wxT("/dev/null"));
	char pattern[] = "/tmp/tolvo-fuzz-links-XXXXXX";
	if (!initializer.IsOk() || !::mkdtemp(pattern)) {
		return 1;
	}
	s_dir = pattern;
	std::atexit(RemoveDir);
	CFilePath::InitFileNameConversion();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::string file = s_dir + "/ED2KLinks";
	std::FILE* out = std::fopen(file.c_str(), "wb");
	if (!out) {
		std::abort();
	}
	if (size > 0 && std::fwrite(data, 1, size, out) != size) {
		std::abort();
	}
	std::fclose(out);

	const CFilePath path(wxString::FromUTF8(file.c_str()));
	const Commands commands = Read(path);
	if (!Gone(file) || !Gone(file + "_reading")) {
		std::abort(); // an executed file stays behind
	}

	// Every line comes back as the writer puts it.
	wxArrayString lines;
	for (const auto& command : commands) {
		if (command.second < 0) {
			lines.Add(RaiseDialogCommand);
			continue;
		}
		const wxString& link = command.first;
		wxString trimmed = link;
		trimmed.Trim(false);
		if (trimmed != link) {
			std::abort(); // a link that starts with a blank
		}
		lines.Add(link + wxString::Format(wxT(":%u"), static_cast<unsigned>(command.second)));
	}
	if (lines.IsEmpty()) {
		return 0;
	}
	// A first line of its own: a byte-order mark at the start of the new
	// file would be taken for the file's own.
	lines.Insert(RaiseDialogCommand, 0);
	if (!AppendToLinksFile(path, lines)) {
		std::abort();
	}
	Commands again = Read(path);
	if (again.empty() || again.front().second != -1) {
		std::abort();
	}
	again.erase(again.begin());
	if (again != commands || !Gone(file)) {
		std::abort();
	}
	return 0;
}
