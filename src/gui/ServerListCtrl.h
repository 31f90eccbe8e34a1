#pragma once

// CServerListCtrl: the list of known eD2k servers, one row per server of
// the server list (the row's item data is the server), the connected server
// in bold. Its context menu connects, sets priorities and the static flag,
// removes servers and copies server links; the Delete key removes the
// selected servers.
//
// Main thread only.

#include "gui/VeskListCtrl.h"

#include <vector>

class CServer;

// Menu identifiers of the server list.
enum {
	MP_PRIOLOW = 6022,
	MP_PRIONORMAL = 6023,
	MP_PRIOHIGH = 6024,
	MP_GETED2KLINK = 6029,
	MP_CONNECTTO = 6036,
	MP_REMOVE = 6037,
	MP_REMOVEALL = 6038,
	MP_ADDTOSTATIC = 6040,
	MP_REMOVEFROMSTATIC = 6041,
	MP_SERVER_PRIORITY_MENU = 12345
};

// "ed2k://|server|" + the server's connect destination (516 characters) +
// "||/": the form the server-link parser reads back.
wxString BuildServerLink(const CServer& server);

// The server list's compare callback (sort-order word as the list keeps it).
int CompareServers(wxUIntPtr data1, wxUIntPtr data2, long sortOrder);

class CServerListCtrl : public CVeskListCtrl {
public:
	CServerListCtrl(wxWindow* parent, wxWindowID id = 10253, const wxPoint& pos = wxDefaultPosition,
		const wxSize& size = wxDefaultSize, long style = wxLC_REPORT | wxSUNKEN_BORDER,
		const wxValidator& validator = wxDefaultValidator, const wxString& name = wxT("vesklistctrl"));
	~CServerListCtrl() override;

	wxString GetLegacyColumnOrder() const override;

	// Adds the server's row when it has none and writes its cells.
	void RefreshServerRow(CServer* server);
	// Shows the server in bold (connected) or plain.
	void MarkConnectedServer(CServer* server, bool bold);
	// "Servers (%i)" in the label "serverListLabel".
	void RefreshServerCountLabel();
	// The core removed the server: its row goes.
	void RemoveServerRow(CServer* server);
	// Removes the selected servers (or all) from the list and the core.
	void RemoveServers(bool all);
	// The row of the server, or -1.
	long FindServerRow(const CServer* server) const;
	CServer* GetMarkedServer() const { return m_marked; }
	// The links of the selected servers, joined by "\n".
	wxString GetSelectedServerLinks() const;
	// The context menu as a right click on the current selection shows it.
	wxMenu* BuildContextMenu() const;
	// Runs one menu command as the context menu would.
	void RunCommand(int id);

private:
	void WriteCells(long row, const CServer& server);
	std::vector<CServer*> SelectedServers() const;
	void OnItemRightClick(wxListEvent& event);
	void OnItemActivated(wxListEvent& event);
	void OnMenu(wxCommandEvent& event);
	void OnChar(wxKeyEvent& event);

	CServer* m_marked = nullptr;

	wxDECLARE_EVENT_TABLE();
};
