#pragma once

// A socket for an EC connection whose stream a test never uses.

#include <wx/socket.h>

// A bound loopback datagram socket; the caller owns it.
inline wxSocketBase* StandInSocket()
{
	wxIPV4address local;
	local.Hostname(wxT("127.0.0.1"));
	local.Service(0);
	return new wxDatagramSocket(local, wxSOCKET_NOWAIT);
}
