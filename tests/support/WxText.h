#pragma once

#include <wx/string.h>

#include <string>

namespace tolvo_test {

// The UTF-8 bytes as a wxString (paths and texts handed to wx).
inline wxString Wx(const std::string& text)
{
	return wxString::FromUTF8(text.c_str());
}

} // namespace tolvo_test
