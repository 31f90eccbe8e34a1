/*
 * Shows servers as sorted rows and turns menu, double-click and Delete key input into calls on the
 * server list and the connection manager. Each row carries its CServer pointer as item data, which
 * is how rows are found, compared and mapped back to servers. User input ends in RunCommand, which
 * works on the current selection and asks before removing; RemoveServers then decides server by
 * server. Updates arrive through RefreshServerRow, which keeps the sort order, and
 * MarkConnectedServer, which remembers the bold server in m_marked. That pointer is cleared when
 * its server's row is removed, so that it does not outlive the server.
 */
#include "gui/ServerListCtrl.h"

#include "app/App.h"
#include "base/FileHelpers.h"
#include "base/Helpers.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"
#include "servers/ServerSocket.h"

#include <wx/clipbrd.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/stattext.h>

#include <algorithm>

namespace {

enum ServerColumn {
	COLUMN_SERVER_NAME = 0,
	COLUMN_SERVER_ADDR,
	COLUMN_SERVER_DESC,
	COLUMN_SERVER_PING,
	COLUMN_SERVER_USERS,
	COLUMN_SERVER_FILES,
	COLUMN_SERVER_PRIO,
	COLUMN_SERVER_FAILS,
	COLUMN_SERVER_STATIC,
	COLUMN_SERVER_VERSION
};

// Null while there is no application object or no connection manager; callers have to check.
CServerConnectionManager* Connection()
{
	return g_app ? g_app->serverConnection : nullptr;
}

CServerList* List()
{
	return g_app ? g_app->serverList : nullptr;
}

wxString PriorityText(uint32_t priority)
{
	switch (priority) {
	case SRV_PR_NORMAL:
		return _("Normal");
	case SRV_PR_HIGH:
		return _("High");
	case SRV_PR_LOW:
		return _("Low");
	default:
		return wxT("---");
	}
}

// Low before Normal before High; unknown values are equal to everything.
int PriorityRank(uint32_t priority)
{
	switch (priority) {
	case SRV_PR_LOW:
		return 0;
	case SRV_PR_NORMAL:
		return 1;
	case SRV_PR_HIGH:
		return 2;
	default:
		// CompareServers tests for this negative rank before it orders two priorities.
		return -1;
	}
}

// Three-way compare by "<" alone; a subtraction would wrap for unsigned counters such as users and
// files.
template <typename T>
int Order(T a, T b)
{
	return a < b ? -1 : (b < a ? 1 : 0);
}

// Servers with a dynamic name come before those without and are ordered by that name, ignoring
// case. The others are ordered by the flags of their connect destination, then its name, then its
// hash code, so the hash only separates destinations that agree in the first two.
int CompareAddresses(const CServer& a, const CServer& b)
{
	const bool dynamicA = !a.dynamicName.empty();
	const bool dynamicB = !b.dynamicName.empty();
	if (dynamicA || dynamicB) {
		if (dynamicA && dynamicB) {
			return a.dynamicName.CmpNoCase(b.dynamicName);
		}
		return dynamicA ? -1 : 1;
	}
	const CI2PAddress& destA = a.GetConnectDestination();
	const CI2PAddress& destB = b.GetConnectDestination();
	if (int r = Order(destA.GetFlags(), destB.GetFlags())) {
		return r;
	}
	if (int r = destA.GetName().Cmp(destB.GetName())) {
		return r < 0 ? -1 : 1;
	}
	return Order(destA.hashCode(), destB.hashCode());
}

// Whether a connection attempt to the server runs now: the attempt's
// socket holds a copy of the server, which is matched by its address.
bool HasRunningAttempt(const CServer* server)
{
	// Without a connection manager there can be no attempt, so the answer is false and a removal
	// is not held back.
	CServerConnectionManager* connection = Connection();
	if (!connection || !server) {
		return false;
	}
	const wxString address = server->GetAddressText();
	for (CServerSocket* socket : connection->GetAttemptSockets()) {
		const CServer* target = socket ? socket->GetServer() : nullptr;
		if (target && target->GetAddressText() == address) {
			return true;
		}
	}
	return false;
}

} // namespace

wxString BuildServerLink(const CServer& server)
{
	return wxT("ed2k://|server|") + server.GetConnectDestination().GetDestinationText() + wxT("||/");
}

// Compares the two servers in the column held in the low part of sortOrder and returns -1, 0 or 1,
// negated for a descending sort. A row without a server counts as equal to any other.
int CompareServers(wxUIntPtr data1, wxUIntPtr data2, long sortOrder)
{
	const CServer* a = reinterpret_cast<const CServer*>(data1);
	const CServer* b = reinterpret_cast<const CServer*>(data2);
	if (!a || !b) {
		return 0;
	}
	const int mode = (sortOrder & SortDescending) ? -1 : 1;
	int result = 0;
	switch (sortOrder & SortColumnMask) {
	case COLUMN_SERVER_NAME:
		result = a->name.CmpNoCase(b->name);
		break;
	case COLUMN_SERVER_ADDR:
		result = CompareAddresses(*a, *b);
		break;
	case COLUMN_SERVER_DESC:
		result = a->description.CmpNoCase(b->description);
		break;
	case COLUMN_SERVER_PING:
		// A ping of 0 (never answered) wraps to the largest value: last.
		result = Order(a->ping - 1u, b->ping - 1u);
		break;
	case COLUMN_SERVER_USERS:
		result = Order(a->users, b->users);
		break;
	case COLUMN_SERVER_FILES:
		result = Order(a->files, b->files);
		break;
	case COLUMN_SERVER_PRIO: {
		const int ra = PriorityRank(a->preference);
		const int rb = PriorityRank(b->preference);
		// An unknown priority on either side gives a tie rather than a place at one end.
		result = (ra < 0 || rb < 0) ? 0 : Order(ra, rb);
		break;
	}
	case COLUMN_SERVER_FAILS:
		result = Order(a->failedCount, b->failedCount);
		break;
	case COLUMN_SERVER_STATIC:
		// The operands are swapped on purpose: static servers come first in ascending order.
		result = Order(b->isStatic ? 1 : 0, a->isStatic ? 1 : 0);
		break;
	case COLUMN_SERVER_VERSION:
		result = NaturalCompare(a->version, b->version);
		break;
	default:
		result = 0;
	}
	// The result is reduced to its sign before the direction is applied, since the string compares
	// may return other magnitudes.
	return mode * (result < 0 ? -1 : (result > 0 ? 1 : 0));
}

wxBEGIN_EVENT_TABLE(CServerListCtrl, CVeskListCtrl)
	EVT_LIST_ITEM_RIGHT_CLICK(wxID_ANY, CServerListCtrl::OnItemRightClick)
	EVT_LIST_ITEM_ACTIVATED(wxID_ANY, CServerListCtrl::OnItemActivated)
	EVT_MENU(MP_PRIOLOW, CServerListCtrl::OnMenu)
	EVT_MENU(MP_PRIONORMAL, CServerListCtrl::OnMenu)
	EVT_MENU(MP_PRIOHIGH, CServerListCtrl::OnMenu)
	EVT_MENU(MP_ADDTOSTATIC, CServerListCtrl::OnMenu)
	EVT_MENU(MP_REMOVEFROMSTATIC, CServerListCtrl::OnMenu)
	EVT_MENU(MP_CONNECTTO, CServerListCtrl::OnMenu)
	EVT_MENU(MP_REMOVE, CServerListCtrl::OnMenu)
	EVT_MENU(MP_REMOVEALL, CServerListCtrl::OnMenu)
	EVT_MENU(MP_GETED2KLINK, CServerListCtrl::OnMenu)
	EVT_CHAR(CServerListCtrl::OnChar)
wxEND_EVENT_TABLE()

CServerListCtrl::CServerListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
	const wxValidator& validator, const wxString& name)
	: CVeskListCtrl(parent, id, pos, size, style, validator, name)
{
	SetTableName(wxT("Server"));
	SetSortFunc(CompareServers);
	InsertColumn(COLUMN_SERVER_NAME, _("Server Name"), wxLIST_FORMAT_LEFT, 150, wxT("N"));
	InsertColumn(COLUMN_SERVER_ADDR, _("Address"), wxLIST_FORMAT_LEFT, 140, wxT("A"));
	InsertColumn(COLUMN_SERVER_DESC, _("Description"), wxLIST_FORMAT_LEFT, 150, wxT("D"));
	InsertColumn(COLUMN_SERVER_PING, _("Ping"), wxLIST_FORMAT_LEFT, 25, wxT("p"));
	InsertColumn(COLUMN_SERVER_USERS, _("Users"), wxLIST_FORMAT_LEFT, 40, wxT("U"));
	InsertColumn(COLUMN_SERVER_FILES, _("Files"), wxLIST_FORMAT_LEFT, 45, wxT("F"));
	InsertColumn(COLUMN_SERVER_PRIO, _("Priority"), wxLIST_FORMAT_LEFT, 60, wxT("r"));
	InsertColumn(COLUMN_SERVER_FAILS, _("Failed"), wxLIST_FORMAT_LEFT, 40, wxT("f"));
	InsertColumn(COLUMN_SERVER_STATIC, _("Static"), wxLIST_FORMAT_LEFT, 40, wxT("S"));
	InsertColumn(COLUMN_SERVER_VERSION, _("Version"), wxLIST_FORMAT_LEFT, 80, wxT("V"));
	// Comes last, when the columns that the settings apply to exist.
	RestoreColumnSettings();
}

CServerListCtrl::~CServerListCtrl() = default;

// The letters are the short column names given to InsertColumn in the constructor. P, t and u
// belong to no column inserted there.
wxString CServerListCtrl::GetLegacyColumnOrder() const
{
	return wxT("N,A,P,D,p,U,F,r,f,S,V,t,u");
}

// Looks the row up by the pointer in its item data, so the server itself is not read. A null
// server gives -1 without a search.
long CServerListCtrl::FindServerRow(const CServer* server) const
{
	return server ? FindItem(-1, reinterpret_cast<wxUIntPtr>(server)) : -1;
}

// Finds or inserts the row, rewrites all its cells and restores the sort order if the new values
// broke it. It does not touch the count label; a caller that may add a row has to refresh that
// itself.
void CServerListCtrl::RefreshServerRow(CServer* server)
{
	if (!server) {
		return;
	}
	long row = FindServerRow(server);
	if (row == -1) {
		const wxUIntPtr data = reinterpret_cast<wxUIntPtr>(server);
		// The server's data already decides the position, so a new row normally lands in order and
		// needs no full sort.
		row = InsertItem(FindSortedInsertRow(data), server->name);
		SetItemData(row, data);
		wxListItem item;
		item.SetId(row);
		item.SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX));
		SetItem(item);
	}
	WriteCells(row, *server);
	// A changed value, such as the user count in a list sorted by users, can put the row out of
	// place. After the sort the row index may belong to another server and must not be used again.
	if (!IsRowInOrder(row)) {
		ResortItems();
	}
}

// Zero ping, users and files are shown as empty cells, while a failure count of 0 is written out.
void CServerListCtrl::WriteCells(long row, const CServer& server)
{
	SetItem(row, COLUMN_SERVER_NAME, server.name);
	SetItem(row, COLUMN_SERVER_ADDR, server.GetAddressText());
	SetItem(row, COLUMN_SERVER_DESC, server.description);
	// The ping is in milliseconds and is split for FormatDuration: 1500 becomes 1 second and 500
	// milliseconds.
	SetItem(row, COLUMN_SERVER_PING,
		server.ping ? FormatDuration(server.ping / 1000, static_cast<uint16_t>(server.ping % 1000)) : wxString());
	SetItem(row, COLUMN_SERVER_USERS, server.users ? wxString::Format(wxT("%u"), server.users) : wxString());
	SetItem(row, COLUMN_SERVER_FILES, server.files ? wxString::Format(wxT("%u"), server.files) : wxString());
	SetItem(row, COLUMN_SERVER_PRIO, PriorityText(server.preference));
	SetItem(row, COLUMN_SERVER_FAILS, wxString::Format(wxT("%u"), server.failedCount));
	SetItem(row, COLUMN_SERVER_STATIC, server.isStatic ? _("Yes") : _("No"));
	SetItem(row, COLUMN_SERVER_VERSION, server.version);
}

// At most one server is remembered as marked. Marking a new one first sets the old row back to the
// plain font; unmarking affects only the given server's row, and clears m_marked only if it was
// that server.
void CServerListCtrl::MarkConnectedServer(CServer* server, bool bold)
{
	if (bold && m_marked) {
		const long old = FindServerRow(m_marked);
		// Cleared before the new row is looked up, so if the new server has no row, no server
		// stays marked.
		m_marked = nullptr;
		if (old != -1) {
			SetItemFont(old, GetFont());
		}
	}
	const long row = FindServerRow(server);
	if (row == -1) {
		return;
	}
	wxFont font = GetFont();
	if (bold) {
		font.SetWeight(wxFONTWEIGHT_BOLD);
		m_marked = server;
	} else if (m_marked == server) {
		m_marked = nullptr;
	}
	SetItemFont(row, font);
}

void CServerListCtrl::RefreshServerCountLabel()
{
	// The label is a sibling of the list in the window tree, so the search starts at the parent. A
	// layout without it is accepted.
	wxStaticText* label = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(wxT("serverListLabel"), GetParent()));
	if (!label) {
		return;
	}
	label->SetLabel(wxString::Format(_("Servers (%i)"), GetItemCount()));
	// The new text may need a different width, so the surrounding window is laid out again.
	label->GetParent()->Layout();
}

void CServerListCtrl::RemoveServerRow(CServer* server)
{
	const long row = FindServerRow(server);
	if (row != -1) {
		DeleteItem(row);
		RefreshServerCountLabel();
	}
	// Done even when no row was found. The pointer is only compared here, not followed.
	if (m_marked == server) {
		m_marked = nullptr;
	}
}

// Returns a copy of the selection, so callers can loop over it while rows move or are resorted.
std::vector<CServer*> CServerListCtrl::SelectedServers() const
{
	std::vector<CServer*> servers;
	for (wxUIntPtr data : CollectSelectedData()) {
		servers.push_back(reinterpret_cast<CServer*>(data));
	}
	return servers;
}

// Walks the rows and removes each server that may go. The marked server is kept while a connection
// is up or being made, as is a server with a running attempt; a static server needs its own
// confirmation. A refused server is skipped and the walk continues. The general question to the
// user is asked in RunCommand, not here.
void CServerListCtrl::RemoveServers(bool all)
{
	CServerConnectionManager* connection = Connection();
	const bool busy = connection && (connection->IsConnected() || connection->IsConnecting());
	CServerList* list = List();
	// -1 means there is nothing to do: the list is empty or no row is selected.
	long row = all ? (GetItemCount() > 0 ? 0 : -1) : GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
	while (row != -1 && row < GetItemCount()) {
		CServer* server = reinterpret_cast<CServer*>(GetItemData(row));
		bool removed = false;
		if (server == m_marked && busy) {
			wxMessageBox(_("You are connected to a server you are trying to delete. Please disconnect first. The server was NOT deleted."),
				_("Info"), wxOK, this);
		} else if (HasRunningAttempt(server)) {
			// The attempt still works on this server: it stays until the
			// attempt ends or is stopped.
			wxMessageBox(_("A connection attempt to a server you are trying to delete is running. Please stop it first. The server was NOT deleted."),
				_("Info"), wxOK, this);
		} else if (server->isStatic) {
			const wxString name = server->name.empty() ? wxString(_("(Unknown name)")) : server->name;
			if (wxMessageBox(wxString::Format(_("Are you sure you want to delete the static server %s"), name),
					_("Cancel"), wxYES_NO | wxICON_QUESTION, this) == wxYES) {
				// The static flag is taken off first, so the server is an ordinary one when it
				// reaches RemoveServer.
				if (list) {
					list->SetStaticServer(server, false);
				}
				DeleteItem(row);
				removed = true;
				if (list) {
					list->RemoveServer(server);
				}
			}
		} else {
			// The row goes before the server list is told, so no row still holds the pointer when
			// the server is removed.
			DeleteItem(row);
			removed = true;
			if (list) {
				list->RemoveServer(server);
			}
		}
		if (m_marked == server && removed) {
			m_marked = nullptr;
		}
		// After a removal the walk goes on from the same position.
		if (all) {
			row = removed ? row : row + 1;
		} else {
			// GetNextItem searches after the given row, so after a removal it starts one earlier.
			// With rows 2 and 3 selected, deleting row 2 moves row 3 up to 2, and a search from 1
			// finds it; a search from 2 would miss it.
			row = GetNextItem(removed ? row - 1 : row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
		}
	}
	RefreshServerCountLabel();
}

wxString CServerListCtrl::GetSelectedServerLinks() const
{
	wxString links;
	for (CServer* server : SelectedServers()) {
		if (!links.empty()) {
			links += wxT("\n");
		}
		links += BuildServerLink(*server);
	}
	return links;
}

// Builds a new menu that the caller owns; its entries are worded and enabled for the current
// selection. The priority submenu belongs to the menu it is appended to.
wxMenu* CServerListCtrl::BuildContextMenu() const
{
	const int selected = GetSelectedItemCount();
	const std::vector<CServer*> servers = SelectedServers();
	wxMenu* menu = new wxMenu(_("Server"));
	// Only a single selected server that is also the marked one turns connect into reconnect.
	const bool reconnect = selected == 1 && !servers.empty() && servers.front() == m_marked;
	menu->Append(MP_CONNECTTO, reconnect ? _("Reconnect to server") : _("Connect to server"));
	menu->Enable(MP_CONNECTTO, selected == 1);
	wxMenu* priority = new wxMenu();
	priority->Append(MP_PRIOLOW, _("Low"));
	priority->Append(MP_PRIONORMAL, _("Normal"));
	priority->Append(MP_PRIOHIGH, _("High"));
	menu->Append(MP_SERVER_PRIORITY_MENU, _("Priority"), priority);
	menu->AppendSeparator();
	const bool plural = selected > 1;
	menu->Append(MP_ADDTOSTATIC, plural ? _("Mark servers as static") : _("Mark server as static"));
	menu->Append(MP_REMOVEFROMSTATIC, plural ? _("Mark servers as non-static") : _("Mark server as non-static"));
	// A mixed selection sets both flags, so both static commands are enabled; an empty one enables
	// neither.
	bool anyStatic = false;
	bool anyDynamic = false;
	for (const CServer* server : servers) {
		(server->isStatic ? anyStatic : anyDynamic) = true;
	}
	menu->Enable(MP_ADDTOSTATIC, anyDynamic);
	menu->Enable(MP_REMOVEFROMSTATIC, anyStatic);
	menu->AppendSeparator();
	menu->Append(MP_REMOVE, plural ? _("Remove servers") : _("Remove server"));
	menu->Append(MP_REMOVEALL, _("Remove all servers"));
	menu->AppendSeparator();
	menu->Append(MP_GETED2KLINK, plural ? _("Copy eD2k links to clipboard") : _("Copy eD2k link to clipboard"));
	return menu;
}

void CServerListCtrl::OnItemRightClick(wxListEvent& event)
{
	SelectClickedRow(event);
	// PopupMenu returns only when the menu has closed, so the menu can be deleted at the end of
	// this scope.
	std::unique_ptr<wxMenu> menu(BuildContextMenu());
	PopupMenu(menu.get(), event.GetPoint());
}

void CServerListCtrl::OnItemActivated(wxListEvent& event)
{
	// Connecting uses the first selected server, so the activated row must be the only selection.
	UnselectAll();
	SetItemState(event.GetIndex(), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	RunCommand(MP_CONNECTTO);
}

void CServerListCtrl::OnMenu(wxCommandEvent& event)
{
	RunCommand(event.GetId());
}

// Carries out a command on the selection as it is now. The server list and connection manager may
// both be missing; commands that need one then do nothing, except that a priority is written
// straight to the server. Unknown identifiers are ignored.
void CServerListCtrl::RunCommand(int id)
{
	CServerList* list = List();
	CServerConnectionManager* connection = Connection();
	switch (id) {
	case MP_PRIOLOW:
	case MP_PRIONORMAL:
	case MP_PRIOHIGH: {
		const uint32_t priority = id == MP_PRIOLOW ? SRV_PR_LOW : (id == MP_PRIONORMAL ? SRV_PR_NORMAL : SRV_PR_HIGH);
		for (CServer* server : SelectedServers()) {
			if (list) {
				list->SetServerPriority(server, priority);
			} else {
				server->preference = priority;
			}
			// This may resort the list when it is sorted by priority; the loop runs over a copied
			// selection and is not disturbed.
			RefreshServerRow(server);
		}
		break;
	}
	case MP_ADDTOSTATIC:
	case MP_REMOVEFROMSTATIC: {
		const bool makeStatic = id == MP_ADDTOSTATIC;
		for (CServer* server : SelectedServers()) {
			// Servers already in the wanted state are skipped, so a mixed selection changes only
			// those that differ.
			if (server->isStatic != makeStatic && list) {
				list->SetStaticServer(server, makeStatic);
			}
		}
		break;
	}
	case MP_CONNECTTO: {
		const std::vector<CServer*> servers = SelectedServers();
		if (servers.empty() || !connection) {
			break;
		}
		// An existing connection is closed first, which is also what makes "Reconnect to server"
		// work on the connected server.
		if (connection->IsConnected()) {
			connection->Disconnect();
		}
		connection->ConnectToServer(servers.front(), false, false);
		break;
	}
	case MP_REMOVE:
		if (GetSelectedItemCount() > 0) {
			const wxString question = GetSelectedItemCount() == 1
				? _("Are you sure that you wish to delete the selected server?")
				: _("Are you sure that you wish to delete the selected servers?");
			if (wxMessageBox(question, _("Cancel"), wxYES_NO | wxICON_QUESTION, this) == wxYES) {
				RemoveServers(false);
			}
		}
		break;
	case MP_REMOVEALL:
		if (GetItemCount() > 0
			&& wxMessageBox(_("Are you sure that you wish to delete all servers?"), _("Cancel"),
				   wxYES_NO | wxICON_QUESTION, this) == wxYES) {
			// A running attempt would make RemoveServers refuse its servers, so it is stopped
			// first. An established connection is left alone, and its marked server stays in the
			// list with a message.
			if (connection && connection->IsConnecting()) {
				connection->StopConnectionTry();
				connection->Disconnect();
			}
			RemoveServers(true);
		}
		break;
	case MP_GETED2KLINK: {
		const wxString links = GetSelectedServerLinks();
		if (!links.empty() && wxTheClipboard->Open()) {
			// Selects the ordinary clipboard rather than the X11 primary selection. The clipboard
			// takes ownership of the data object passed to SetData.
			wxTheClipboard->UsePrimarySelection(false);
			wxTheClipboard->SetData(new wxTextDataObject(links));
			wxTheClipboard->Close();
		}
		break;
	}
	default:
		break;
	}
}

void CServerListCtrl::OnChar(wxKeyEvent& event)
{
	const int code = event.GetKeyCode();
	if (code == WXK_DELETE || code == WXK_NUMPAD_DELETE) {
		// Goes through RunCommand so that the key asks the same question as the menu. Other keys
		// are skipped on to the default handling, which the list needs for navigation.
		RunCommand(MP_REMOVE);
		return;
	}
	event.Skip();
}
