// Splits arbitrary text as a user-event command and fills its placeholder
// with arbitrary values. The input is the command, a zero byte, then the
// value. Whatever the value holds, it must neither add nor remove an
// argument, and no control character of it may reach an argument. The text
// after the zero byte is also split as a hand-over line.
#include "app/ExternalProcess.h"
#include "app/LinkHandover.h"
#include "app/UserEventCommands.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

wxString FromBytes(const uint8_t* data, size_t size)
{
	wxString text = wxString::FromUTF8(reinterpret_cast<const char*>(data), size);
	if (text.empty() && size > 0) {
		text = wxString(reinterpret_cast<const char*>(data), wxConvISO8859_1, size);
	}
	return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
	const size_t commandSize = zero ? static_cast<size_t>(zero - data) : size;
	const wxString command = FromBytes(data, commandSize);
	const wxString value = zero ? FromBytes(zero + 1, size - commandSize - 1) : wxString();

	const wxArrayString split = SplitCommandLine(command);
	UserEventValues values;
	values.emplace_back(wxT("%NAME"), value);
	const wxArrayString filled = BuildUserEventArguments(command, values);
	if (filled.GetCount() != split.GetCount()) {
		std::abort();
	}
	values[0].second = StripControlCharacters(value);
	const wxArrayString stripped = BuildUserEventArguments(command, values);
	for (size_t i = 0; i < filled.GetCount(); ++i) {
		if (filled[i] != stripped[i]) {
			std::abort();
		}
	}

	wxString link;
	uint32_t category = 0;
	SplitLinkLine(value, link, category);
	if (!value.StartsWith(link) || (link.length() != value.length() && value[link.length()] != wxT(':'))) {
		std::abort();
	}
	return 0;
}
