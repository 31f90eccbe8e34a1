// The main window's half of the core's server, Kademlia and network-size
// notifications, and the graph and tree steps of its GUI timer.

#include "app/App.h"
#include "app/StatHistory.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "gui/KadDlg.h"
#include "gui/ServerListCtrl.h"
#include "gui/ServerWnd.h"
#include "gui/StatisticsDlg.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/ServerLayouts.h"

#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

// Gives null when the panel does not exist or has no list, so the notifications below can arrive
// without a server panel and are then dropped.
CServerListCtrl* ServerList(CServerWnd* panel)
{
	return panel ? panel->GetServerList() : nullptr;
}

// Does nothing if the panel is missing or the identifier is not that of a text field.
void SetField(wxWindow* panel, int id, const wxString& text)
{
	if (wxTextCtrl* field = panel ? dynamic_cast<wxTextCtrl*>(panel->FindWindow(id)) : nullptr) {
		field->SetValue(text);
	}
}

} // namespace

void CdarnoDlg::AddServerRow(CServer* server)
{
	if (CServerListCtrl* list = ServerList(m_serverPanel)) {
		list->RefreshServerRow(server);
		// The row refresh leaves the count alone, so it is updated here, where a row may have been
		// added.
		list->RefreshServerCountLabel();
	}
}

void CdarnoDlg::RemoveServerRow(CServer* server)
{
	if (CServerListCtrl* list = ServerList(m_serverPanel)) {
		// The list updates its own count label when a row really goes, so no second call is
		// needed.
		list->RemoveServerRow(server);
	}
}

void CdarnoDlg::RefreshServerRow(CServer* server)
{
	if (CServerListCtrl* list = ServerList(m_serverPanel)) {
		list->RefreshServerRow(server);
	}
}

void CdarnoDlg::MarkConnectedServer(CServer* server, bool connected)
{
	if (CServerListCtrl* list = ServerList(m_serverPanel)) {
		list->MarkConnectedServer(server, connected);
	}
}

void CdarnoDlg::FreezeServerList()
{
	if (CServerListCtrl* list = ServerList(m_serverPanel)) {
		list->Freeze();
	}
}

void CdarnoDlg::ThawServerList()
{
	if (CServerListCtrl* list = ServerList(m_serverPanel)) {
		// wxWidgets counts freezes and asserts on a thaw without one, so an unmatched call is
		// filtered out here. Nested freezes each need their own thaw.
		if (list->IsFrozen()) {
			list->Thaw();
		}
	}
}

void CdarnoDlg::SetServerMetUrlField(const wxString& url)
{
	SetField(m_serverPanel, ID_TEXT_SERVERMET_URL, url);
}

void CdarnoDlg::SetNodesUrlField(const wxString& url)
{
	SetField(m_serverPanel, ID_TEXT_NODES_URL, url);
}

void CdarnoDlg::AddKadNode(const CKadId128& contactId)
{
	if (m_kadPanel) {
		m_kadPanel->ContactAdded(contactId);
	}
}

void CdarnoDlg::RefreshKadNode(const CKadId128& contactId)
{
	if (m_kadPanel) {
		m_kadPanel->ContactUpdated(contactId);
	}
}

void CdarnoDlg::RemoveKadNode(const CKadId128& contactId)
{
	if (m_kadPanel) {
		m_kadPanel->ContactRemoved(contactId);
	}
}

// Takes one set of values from the statistics core and hands it to both panels, so their graphs
// show the same moment. Without the core nothing is drawn; either panel may be missing.
void CdarnoDlg::UpdateGraphs()
{
	CStatisticsCore* statistics = g_app ? g_app->statistics : nullptr;
	if (!statistics) {
		return;
	}
	GraphValues values;
	statistics->GetCurrentGraphValues(values);
	if (m_statisticsPanel) {
		// The peak of the active connections is passed along with the values; without that tree
		// node it is 0.
		const CStatTreeItemCounterMax* connections = CStatisticsCore::StatNodes.ActiveConnections;
		m_statisticsPanel->UpdateStatGraphs(connections ? connections->GetMaxValue() : 0, values);
	}
	if (m_kadPanel) {
		m_kadPanel->UpdateGraph(values);
	}
}

void CdarnoDlg::RefreshStatisticsTree()
{
	if (m_statisticsPanel) {
		m_statisticsPanel->ShowStatistics(false);
	}
}
