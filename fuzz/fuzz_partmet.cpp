// Loads arbitrary bytes as a download's state file ("NNN.part.met"), in the
// importer's size-only read and in the full read. No data file lies beside
// it, so a full read ends after the state file is parsed and its gaps are
// built, and nothing is hashed, completed or written.
#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "base/FilePath.h"
#include "files/PartFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// The folder's path lives in static storage of its own, so that the clean-up
// at exit can still read it.
char s_folder[] = "/tmp/tolvo-fuzz-partmet-XXXXXX";

void RemoveFuzzFolder()
{
	::unlink((std::string(s_folder) + "/001.part.met").c_str());
	::rmdir(s_folder);
}

const std::string& FuzzFolder()
{
	static const std::string folder = [] {
		if (!::mkdtemp(s_folder)) {
			std::abort();
		}
		std::atexit(RemoveFuzzFolder);
		return std::string(s_folder);
	}();
	return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::string& folder = FuzzFolder();
	const std::string path = folder + "/001.part.met";
	FILE* out = std::fopen(path.c_str(), "wb");
	if (!out) {
		std::abort();
	}
	if (size && std::fwrite(data, 1, size, out) != size) {
		std::abort();
	}
	std::fclose(out);

	const CFilePath directory(wxString::FromUTF8(folder.c_str()));
	const CFilePath name(wxT("001.part.met"));
	try {
		CPartFile probe;
		const uint8_t layout = probe.LoadMetFile(directory, name, false, true);
		if (layout > 3) {
			std::abort();
		}
		CPartFile download;
		// Without its data file the download cannot be loaded.
		if (download.LoadMetFile(directory, name, false, false) != 0) {
			std::abort();
		}
	} catch (const CVeskException&) {
		// Documented failures are fine; anything else reaches the fuzzer.
	}
	return 0;
}
