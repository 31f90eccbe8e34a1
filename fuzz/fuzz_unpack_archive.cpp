// Unpacks the input as a downloaded list file would be unpacked: written to
// a file of its own and handed to UnpackArchive with a small output bound.
// A failed unpack must leave the file exactly as it was, and no temporary
// file may stay behind either way.

#include "base/FileHelpers.h"
#include "base/FilePath.h"
#include "base/Logger.h"

#include <wx/init.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

const uint64_t OutputBound = 256 * 1024;

std::string ReadAll(const std::string& path)
{
	std::string content;
	if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
		char block[4096];
		size_t count;
		while ((count = std::fread(block, 1, sizeof(block), file)) > 0) {
			content.append(block, count);
		}
		std::fclose(file);
	}
	return content;
}

size_t EntryCount(const std::string& dir)
{
	size_t count = 0;
	if (DIR* handle = ::opendir(dir.c_str())) {
		while (const struct dirent* entry = ::readdir(handle)) {
			const std::string name = entry->d_name;
			if (name != "." && name != "..") {
				++count;
			}
		}
		::closedir(handle);
	}
	return count;
}

char s_workDir[] = "/tmp/fuzz-unpack-XXXXXX";

void RemoveWorkDir()
{
	::rmdir(s_workDir);
}

const std::string& WorkDir()
{
	static const std::string dir = [] {
		if (!::mkdtemp(s_workDir)) {
			std::abort();
		}
		std::atexit(RemoveWorkDir);
		return std::string(s_workDir);
	}();
	return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static wxInitializer initializer;
	static const bool quietLog = theLogger.OpenLogFile(wxT("/dev/null"));
	(void)quietLog;

	const std::string path = WorkDir() + "/list.dat";
	const std::string input(reinterpret_cast<const char*>(data), size);
	{
		std::FILE* file = std::fopen(path.c_str(), "wb");
		if (!file) {
			return 0;
		}
		std::fwrite(input.data(), 1, input.size(), file);
		std::fclose(file);
	}

	static const std::vector<wxString> names = {wxT("server.met"), wxT("ipfilter.dat")};
	const UnpackResult result = UnpackArchive(CFilePath(wxString::FromUTF8(path.c_str())), names, OutputBound);

	if (!result.unpacked && ReadAll(path) != input) {
		__builtin_trap();
	}
	if (result.unpacked && (result.type == EFT_Zip || result.type == EFT_GZip)) {
		__builtin_trap();
	}
	if (EntryCount(WorkDir()) != 1) {
		__builtin_trap();
	}
	::unlink(path.c_str());
	return 0;
}
