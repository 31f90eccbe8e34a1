#pragma once

// The client details dialog: what is known of one peer client, filled once
// when the dialog is built. It holds a counted reference to the client, so
// that the client stays alive while the dialog is open even when the core
// lets go of it meanwhile.
//
// Main thread only.

#include "peers/PeerClient.h"

#include <wx/dialog.h>

#include <cstdint>

class CClientDetailDialog : public wxDialog {
public:
	// The caller shows the dialog modally and destroys it.
	CClientDetailDialog(wxWindow* parent, const CClientRef& client);
	~CClientDetailDialog() override;

	const CClientRef& GetClient() const { return m_client; }

	// The text of an obfuscation display state (1 to 4; anything else is
	// "Unknown").
	static wxString ObfuscationText(uint8_t state);

private:
	void FillFields();
	void OnClose(wxCommandEvent& event);

	CClientRef m_client;

	wxDECLARE_EVENT_TABLE();
};
