/*
 * Runs the server page: it creates the controls, lets the user add servers, fetch a server list,
 * disconnect and reset the log, and fills the Kademlia info pane. Controls are looked up by
 * identifier or name and checked before use, so a missing one disables just its own function. The
 * work itself is passed on to the server list, the connection manager or the main window. The
 * nodes URL field is loaded from the preferences on construction and written back on destruction.
 */
#include "gui/ServerWnd.h"

#include "app/App.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "gui/KadDlg.h"
#include "gui/ServerListCtrl.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/ServerLayouts.h"
#include "kademlia/Indexed.h"
#include "kademlia/Kademlia.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"

#include <wx/listctrl.h>
#include <wx/splitter.h>
#include <wx/textctrl.h>

#include <memory>

wxBEGIN_EVENT_TABLE(CServerWnd, wxPanel)
	EVT_BUTTON(ID_BTN_ADD_SERVER, CServerWnd::OnAddServer)
	EVT_BUTTON(ID_BTN_SERVER_DISCONNECT, CServerWnd::OnDisconnect)
	EVT_BUTTON(ID_BTN_UPDATE_SERVERMET, CServerWnd::OnUpdateServerMet)
	EVT_TEXT_ENTER(ID_TEXT_SERVERMET_URL, CServerWnd::OnUpdateServerMet)
	EVT_BUTTON(ID_BTN_RESET_LOG, CServerWnd::OnResetLog)
	EVT_SPLITTER_SASH_POS_CHANGED(ID_SRV_SPLITTER, CServerWnd::OnSashChanged)
wxEND_EVENT_TABLE()

namespace {

// Null when there is no application object or when it has no GUI part.
CdarnoDlg* MainWindow()
{
	CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app);
	return gui ? gui->GetMainWindow() : nullptr;
}

} // namespace

CServerWnd::CServerWnd(wxWindow* parent, int splitterPosition)
	: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("panel"))
{
	// Must run first: the lookups below find only controls that this call has created.
	LayoutServerPanel(this, true, true);
	m_serverList = dynamic_cast<CServerListCtrl*>(FindWindow(ID_SERVERLIST));
	if (wxSplitterWindow* splitter = dynamic_cast<wxSplitterWindow*>(FindWindow(ID_SRV_SPLITTER))) {
		splitter->SetSashPosition(splitterPosition, true);
		// A gravity of 0.5 shares any change in size equally between the two panes.
		splitter->SetSashGravity(0.5);
	}
	if (wxTextCtrl* nodesUrl = dynamic_cast<wxTextCtrl*>(FindWindow(ID_TEXT_NODES_URL))) {
		nodesUrl->SetValue(CPreferenceStore::KadNodesUrl);
	}
	// Report rows can hold a label and a value only once both columns exist. The headings stay
	// empty.
	for (int id : {ID_ED2K_INFO_LIST, ID_KAD_INFO_LIST}) {
		if (wxListCtrl* list = dynamic_cast<wxListCtrl*>(FindWindow(id))) {
			list->InsertColumn(0, wxEmptyString);
			list->InsertColumn(1, wxEmptyString);
		}
	}
	Layout();
}

CServerWnd::~CServerWnd()
{
	// Child windows are destroyed by the base class destructor, after this body, so the field can
	// still be read here.
	if (wxTextCtrl* nodesUrl = dynamic_cast<wxTextCtrl*>(FindWindow(ID_TEXT_NODES_URL))) {
		CPreferenceStore::KadNodesUrl = nodesUrl->GetValue();
	}
}

CKadDlg* CServerWnd::GetKadPanel() const
{
	return dynamic_cast<CKadDlg*>(wxWindow::FindWindowByName(wxT("kadWnd"), const_cast<CServerWnd*>(this)));
}

void CServerWnd::OnAddServer(wxCommandEvent&)
{
	AddServerFromFields();
}

// Creates a server from the name and destination fields and offers it to the application. If it is
// not accepted, a server already known under the same address is renamed instead. The fields are
// cleared only after a successful add, so the user can correct a rejected entry.
void CServerWnd::AddServerFromFields()
{
	wxTextCtrl* nameField = dynamic_cast<wxTextCtrl*>(FindWindow(ID_TEXT_SERVER_NAME));
	wxTextCtrl* destinationField = dynamic_cast<wxTextCtrl*>(FindWindow(ID_TEXT_SERVER_DESTINATION));
	if (!nameField || !destinationField) {
		return;
	}
	const wxString name = nameField->GetValue();
	const wxString destination = destinationField->GetValue().Strip(wxString::both);
	if (destination.empty()) {
		AddLogLineC(_("Server not added: No IP or hostname specified."));
		return;
	}
	CI2PAddress address;
	try {
		address = CI2PAddress(destination);
	} catch (const CI2PAddress::DataFormatException&) {
		AddLogLineC(_("Server not added: No IP or hostname specified."));
		return;
	}
	std::unique_ptr<CServer> server(new CServer(address));
	// With no name entered, the destination text serves as the name.
	server->name = name.empty() ? destination : name;
	CServerList* list = g_app ? g_app->serverList : nullptr;
	if (g_app && g_app->AddServerToList(server.get(), true)) {
		// Ownership passes on only after a successful add. In the other case the unique_ptr
		// deletes the new server at the end, so only its values may be copied.
		server.release();
		nameField->Clear();
		destinationField->Clear();
	} else if (list) {
		CServer* existing = list->GetServerByAddress(server->GetAddressText());
		if (!existing) {
			// The second lookup uses the UDP destination and falls back to the TCP one when that
			// is not valid.
			const CI2PAddress& key = server->udpDestination.IsValid() ? server->udpDestination : server->tcpDestination;
			existing = list->GetServerByUDPDestination(key);
		}
		if (existing) {
			existing->name = server->name;
			if (m_serverList) {
				m_serverList->RefreshServerRow(existing);
			}
		}
	}
	// Saved after a rename as well as after an add.
	if (list) {
		list->SaveServerMet();
	}
}

void CServerWnd::OnDisconnect(wxCommandEvent&)
{
	CServerConnectionManager* connection = g_app ? g_app->serverConnection : nullptr;
	if (!connection) {
		return;
	}
	// While an attempt runs there is no connection to close yet, so the attempt is stopped
	// instead.
	if (connection->IsConnecting()) {
		connection->StopConnectionTry();
	} else {
		connection->Disconnect();
	}
}

void CServerWnd::OnUpdateServerMet(wxCommandEvent&)
{
	wxTextCtrl* url = dynamic_cast<wxTextCtrl*>(FindWindow(ID_TEXT_SERVERMET_URL));
	if (url && g_app && g_app->serverList) {
		g_app->serverList->DownloadServerMet(url->GetValue());
	}
}

void CServerWnd::OnResetLog(wxCommandEvent&)
{
	// Both the text kept by the application and the visible control are reset; the first works
	// without a main window.
	if (g_app) {
		g_app->GetLogText(true);
	}
	if (CdarnoDlg* window = MainWindow()) {
		window->ClearLogControl(ID_LOGVIEW);
	}
}

void CServerWnd::OnSashChanged(wxSplitterEvent& event)
{
	// Skipping lets other handlers of the sash event run too.
	event.Skip();
	CdarnoDlg* window = MainWindow();
	wxSplitterWindow* splitter = dynamic_cast<wxSplitterWindow*>(wxWindow::FindWindowByName(wxT("SrvSplitterWnd"), this));
	if (window && splitter) {
		window->SetServerSplitterPosition(splitter->GetSashPosition());
	}
}

// Rebuilds the pane from nothing on each call, frozen meanwhile so that the rows do not flicker.
// The number of rows depends on the state: one when Kademlia is not running, two when it is
// running but disconnected, nine when it is connected.
void CServerWnd::RefreshKadInfoPane()
{
	wxListCtrl* list = dynamic_cast<wxListCtrl*>(FindWindow(ID_KAD_INFO_LIST));
	if (!list) {
		return;
	}
	list->Freeze();
	list->DeleteAllItems();
	long row = 0;
	// The row counter is captured by reference, so each call appends below the last one.
	auto add = [list, &row](const wxString& label, const wxString& value) {
		list->InsertItem(row, label);
		list->SetItem(row, 1, value);
		++row;
	};
	if (!CKademlia::IsRunning()) {
		add(_("Kademlia Status:"), _("Not running"));
	} else {
		add(_("Kademlia Status:"), _("Running"));
		const bool connected = CKademlia::IsConnected();
		add(_("Status:"), connected ? _("Connected") : _("Disconnected"));
		if (connected) {
			add(_("Connection State:"), _("OK"));
			CKademlia* instance = CKademlia::GetInstance();
			// Without an instance the four index counts are shown as 0.
			Kademlia::CIndexed* indexed = instance ? &instance->Indexed() : nullptr;
			add(_("Indexed sources:"), wxString::Format(wxT("%d"), indexed ? int(indexed->GetSourceCount()) : 0));
			add(_("Indexed keywords:"), wxString::Format(wxT("%d"), indexed ? int(indexed->GetKeywordCount()) : 0));
			add(_("Indexed notes:"), wxString::Format(wxT("%d"), indexed ? int(indexed->GetNotesCount()) : 0));
			add(_("Indexed load:"), wxString::Format(wxT("%d"), indexed ? int(indexed->GetLoadCount()) : 0));
			add(_("Average Users:"), FormatNumber(CKademlia::GetUserEstimate()));
			add(_("Average Files:"), FormatNumber(CKademlia::GetFileEstimate()));
		}
	}
	// Autosize measures the present contents, so it has to follow the inserts.
	list->SetColumnWidth(0, wxLIST_AUTOSIZE);
	list->SetColumnWidth(1, wxLIST_AUTOSIZE);
	list->Thaw();
}
