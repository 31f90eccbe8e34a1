#pragma once

// Classic 32-bit IPv4 addresses: host names a lookup resolves, local
// addresses of remote-control connections and the 32-bit address codes that
// peers, servers and the IP filter use as compact identifiers.
//
// An address value holds the four octets with the first (leftmost in text)
// octet in the lowest byte: a.b.c.d is a + 256 b + 65536 c + 16777216 d.

#include <wx/sckaddr.h>
#include <wx/string.h>

#include <cstdint>

// "a.b.c.d", the lowest byte first.
wxString IPv4ToText(uint32_t address);

// Parses a dotted quad (white space around it is ignored; each group 0 to
// 255, leading zeros allowed). On success stores the value in address; on
// failure address is left untouched.
bool TextToIPv4(const wxString& text, uint32_t& address);

// A toolkit IPv4 socket address that refuses an empty host name and the
// address 0; on refusal the previous host is kept.
class darnoIPV4Address : public wxIPV4address {
public:
	darnoIPV4Address() = default;

	// False for an empty text; otherwise the toolkit's host lookup.
	bool Hostname(const wxString& name);
	// False for 0; otherwise the host named by the address's text form.
	bool Hostname(uint32_t address);
	// The host name currently set.
	wxString Hostname() const { return wxIPV4address::Hostname(); }

	wxSockAddress* Clone() const override { return new darnoIPV4Address(*this); }
};
