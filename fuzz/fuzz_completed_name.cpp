// Turns arbitrary bytes (a file name from a peer, a link or a state file)
// into the name a completed download gets, with and without a numbered
// postfix. The result must always be one path component the folder can
// hold: no separator or control character, never "." or "..", never empty,
// at most 255 bytes in UTF-8.
#include "FuzzSetup.h"

#include "files/FileTasks.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(const CFilePath& name)
{
	const wxString text = name.GetFileSystemName();
	if (text.empty() || text == wxT(".") || text == wxT("..")) {
		std::abort();
	}
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar::value_type c = (*it).GetValue();
		if (c < 32 || c == '/' || c == '\\') {
			std::abort();
		}
	}
	if (std::string(text.utf8_str()).size() > 255) {
		std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size > 4096) {
		return 0;
	}
	const wxString text = wxString::FromUTF8(reinterpret_cast<const char*>(data), size);
	const CFilePath name(text);
	Check(MakeCompletedFileName(name));
	Check(MakeCompletedFileName(name, wxT("(4294967295)")));
	return 0;
}
