#pragma once

// Where the HTTP proxy of the I2P router is: HTTP fetches (server lists,
// nodes files, filter lists, the version notice) go through it. The
// preference loader fills the record every time the preferences are loaded
// (CPreferenceStore::Proxy).

#include <wx/string.h>

#include <cstdint>

struct CProxySettings {
	CProxySettings() { Clear(); }

	void Clear()
	{
		enabled = false;
		type = -1;
		host.clear();
		port = 0;
		authentication = false;
		user.clear();
		password.clear();
	}

	// The proxy address as the fetcher uses it: the host, ":" and the port.
	wxString GetAddress() const { return host + wxT(":") + wxString::Format(wxT("%u"), static_cast<unsigned>(port)); }

	bool enabled;
	int type;
	wxString host;
	uint16_t port;
	bool authentication;
	wxString user;
	wxString password;
};
