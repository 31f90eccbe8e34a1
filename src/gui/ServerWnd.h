#pragma once

// The server panel: in a splitter, the network notebook (the eD2k server
// list and the Kademlia panel) above the log notebook ("Tolvo Log",
// "Internal I2P Router Info", "Kad Info", "ED2K Info"). It fetches a
// server.met from an address, adds a server by its I2P destination,
// disconnects, resets the log and fills the "Kad Info" list.
//
// Main thread only.

#include <wx/panel.h>

class CKadDlg;
class CServerListCtrl;
class wxSplitterEvent;

class CServerWnd : public wxPanel {
public:
	// The application log view.
	static const int ID_LOGVIEW = 10245;

	CServerWnd(wxWindow* parent, int splitterPosition);
	~CServerWnd() override;

	CServerListCtrl* GetServerList() const { return m_serverList; }
	CKadDlg* GetKadPanel() const;
	// Refills the "Kad Info" list.
	void RefreshKadInfoPane();
	// Adds the server of the name and destination fields, as "Add" does.
	void AddServerFromFields();

private:
	void OnAddServer(wxCommandEvent& event);
	void OnDisconnect(wxCommandEvent& event);
	void OnUpdateServerMet(wxCommandEvent& event);
	void OnResetLog(wxCommandEvent& event);
	void OnSashChanged(wxSplitterEvent& event);

	CServerListCtrl* m_serverList = nullptr;

	wxDECLARE_EVENT_TABLE();
};
