/*
 * Shows the Kademlia contacts in a sortable, coloured list beside a graph of the node count, with
 * controls to bootstrap, fetch, export and copy a destination. The core reports a contact by id;
 * the panel looks it up in the routing zone, hands it to the list and then renews the count in the
 * box title. The list keeps one record per id in a map, and its items carry pointers to those
 * records, so a row must go before its record does. Sorting reads texts cached in the record,
 * which are therefore filled before a row is placed. SetupGraph needs the layout's controls to
 * exist already.
 */
#include "gui/KadDlg.h"

#include "app/App.h"
#include "app/StatHistory.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "gui/OScopeCtrl.h"
#include "gui/StatisticsDlg.h"
#include "gui/layouts/ServerLayouts.h"
#include "kademlia/Kademlia.h"
#include "kademlia/RoutingZone.h"

#include <wx/bmpbuttn.h>
#include <wx/clipbrd.h>
#include <wx/datetime.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include <algorithm>

namespace {

// The values are column positions: the constructor inserts the columns under them and CompareNodes
// switches on them after masking the sort order, so a changed value moves both the column and its
// sort rule.
enum NodeColumn {
	COLUMN_TYPE = 0,
	COLUMN_VERSION,
	COLUMN_UDP,
	COLUMN_TCP,
	COLUMN_LAST_SEEN,
	COLUMN_KAD_STR,
	COLUMN_KAD_ID,
	COLUMN_DISTANCE,
	COLUMN_UDP_KEY
};

// Case-insensitive, an empty text first.
int CompareTexts(const wxString& a, const wxString& b)
{
	// Two empty texts are equal; otherwise the empty one sorts first, so "" against "ab" gives -1
	// and "ab" against "" gives 1.
	if (a.empty() || b.empty()) {
		return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
	}
	const int r = a.CmpNoCase(b);
	return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Comparing instead of subtracting keeps unsigned and 64-bit values right: Order(2u, 5u) gives -1,
// where 2u - 5u would wrap to a large positive number.
template <typename T>
int Order(T a, T b)
{
	return a < b ? -1 : (b < a ? 1 : 0);
}

// Returns false when the clipboard cannot be opened or refuses the data. The clipboard owns the
// data object after SetData, and the primary selection is switched off so that the text goes to
// the ordinary clipboard.
bool PutOnClipboard(const wxString& text)
{
	if (!wxTheClipboard->Open()) {
		return false;
	}
	wxTheClipboard->UsePrimarySelection(false);
	const bool done = wxTheClipboard->SetData(new wxTextDataObject(text));
	wxTheClipboard->Close();
	return done;
}

} // namespace

// ---- the node list

wxBEGIN_EVENT_TABLE(KadNodesListView, CVeskListCtrl)
	EVT_LIST_COL_CLICK(wxID_ANY, KadNodesListView::OnColumnClick)
wxEND_EVENT_TABLE()

KadNodesListView::KadNodesListView(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
	long style, const wxValidator& validator, const wxString& name)
	: CVeskListCtrl(parent, id, pos, size, style, validator, name)
{
	SetTableName(wxT("KadNodes"));
	SetSortFunc(CompareNodes);
	InsertColumn(COLUMN_TYPE, _("node type"), wxLIST_FORMAT_CENTRE, 50, wxT("n"));
	InsertColumn(COLUMN_VERSION, _("version"), wxLIST_FORMAT_CENTRE, 50, wxT("v"));
	InsertColumn(COLUMN_UDP, _("udp"), wxLIST_FORMAT_CENTRE, 100, wxT("u"));
	InsertColumn(COLUMN_TCP, _("tcp"), wxLIST_FORMAT_CENTRE, 100, wxT("t"));
	InsertColumn(COLUMN_LAST_SEEN, _("last time seen"), wxLIST_FORMAT_CENTRE, 100, wxT("l"));
	InsertColumn(COLUMN_KAD_STR, _("kad str"), wxLIST_FORMAT_CENTRE, 100, wxT("s"));
	InsertColumn(COLUMN_KAD_ID, _("kad id"), wxLIST_FORMAT_CENTRE, 50, wxT("k"));
	InsertColumn(COLUMN_DISTANCE, _("distance"), wxLIST_FORMAT_CENTRE, 50, wxT("d"));
	InsertColumn(COLUMN_UDP_KEY, _("udp key"), wxLIST_FORMAT_CENTRE, 50, wxT("U"));
	// Comes last, when the table name and all nine columns are in place.
	RestoreColumnSettings();
}

KadNodesListView::~KadNodesListView()
{
	// The rows' item data point into the map, which goes with the list.
	DeleteAllItems();
}

wxString KadNodesListView::GetLegacyColumnOrder() const
{
	// These are the letters given to InsertColumn, in the same order. Case matters: u is the udp
	// column and U the udp key.
	return wxT("n,v,u,t,l,s,k,d,U");
}

long KadNodesListView::FindNodeRow(const CKadId128& id) const
{
	// Gives -1 for an unknown id. The const_cast is needed because RowOf renews the record's row
	// hint even in a lookup that otherwise changes nothing.
	const auto it = m_rows.find(id);
	return it == m_rows.end() ? -1 : RowOf(const_cast<KadNodeRow&>(it->second));
}

long KadNodesListView::RowOf(KadNodeRow& node) const
{
	const wxUIntPtr data = reinterpret_cast<wxUIntPtr>(&node);
	// Inserts, deletions and sorts shift rows without touching the hints, so a hint counts only if
	// it is in range and that row still carries this record's pointer. Otherwise the list is
	// searched from the start, and the hint becomes the row found or -1.
	if (node.rowHint < 0 || node.rowHint >= GetItemCount() || GetItemData(node.rowHint) != data) {
		node.rowHint = FindItem(-1, data);
	}
	return node.rowHint;
}

void KadNodesListView::SetCell(long row, int column, const wxString& text)
{
	// Rewriting an unchanged cell would only repaint its row.
	if (GetItemText(row, column) != text) {
		SetItem(row, column, text);
	}
}

void KadNodesListView::RunPendingResort()
{
	if (m_resortPending) {
		// Cleared before the sort, so that a change noticed from here on can queue another pass.
		m_resortPending = false;
		ResortItems();
	}
}

// Inserts a row for a new id and refreshes the existing one for a known id, so repeated reports
// never make a second row. The contact may be empty.
void KadNodesListView::AddNode(const CKadId128& id, const Kademlia::CContact& contact)
{
	AddDebugLogLineN(LOGCAT_KAD_PREFS, wxT("KadNodesListView::AddNode"));
	auto found = m_rows.find(id);
	long row = -1;
	if (found == m_rows.end()) {
		found = m_rows.emplace(id, KadNodeRow()).first;
		KadNodeRow& node = found->second;
		node.id = id;
		node.contact = contact;
		// Row -1 fills only the cached texts. The search for the sorted position below compares
		// those texts, so without this step the new record would be placed as if they were empty.
		WriteRow(-1, node);
		const wxUIntPtr data = reinterpret_cast<wxUIntPtr>(&node);
		row = InsertItem(FindSortedInsertRow(data),
			contact ? wxString::Format(wxT("%d"), contact.GetType()) : wxString());
		// The item keeps the address of the map entry, so that entry has to stay until the row is
		// deleted.
		SetItemData(row, data);
		node.rowHint = row;
		AddDebugLogLineN(LOGCAT_KAD_PREFS, wxString::Format(wxT("Adding unknown  contact n\u00b0%ld"), row));
	} else {
		KadNodeRow& node = found->second;
		row = RowOf(node);
		AddDebugLogLineN(LOGCAT_KAD_PREFS, wxT("Updating contact ") + id.HexText());
		// An empty contact means the lookup found nothing; the last known data stay in the row
		// then.
		if (contact) {
			node.contact = contact;
		}
	}
	if (row == -1) {
		return;
	}
	WriteRow(row, found->second);
	if (!m_resortPending && !IsRowInOrder(row)) {
		// Many contacts change at once: one re-sort after them all.
		m_resortPending = true;
		CallAfter(&KadNodesListView::RunPendingResort);
	}
}

// Works in two stages: it renews the texts cached in the record, which the sort reads, and then,
// for a row of 0 or more, the visible cells and the text colour. Without a contact only the two id
// columns are written and the others keep what they show.
void KadNodesListView::WriteRow(long row, KadNodeRow& node)
{
	const Kademlia::CContact& contact = node.contact;
	node.hexId = node.id.HexText();
	// Only the first 12 characters are kept, for display and sorting alike, so ids that agree in
	// these compare as equal in this column.
	node.bitId = node.id.BitText().Left(12);
	if (contact) {
		const CI2PAddress udp = contact.GetUDPDest();
		const CI2PAddress tcp = contact.GetTCPDest();
		node.shortUdp = udp.GetShortHexText();
		node.shortTcp = tcp.GetShortHexText();
		node.bitDistance = contact.GetDistance().BitText().Left(12);
		node.udpText = udp.GetDestinationText();
	}
	if (row < 0) {
		return;
	}
	if (contact) {
		SetCell(row, COLUMN_TYPE, wxString::Format(wxT("%d"), contact.GetType()));
		SetCell(row, COLUMN_VERSION, wxString::Format(wxT("%d"), contact.GetVersion()));
		SetCell(row, COLUMN_UDP, node.shortUdp);
		SetCell(row, COLUMN_TCP, node.shortTcp);
		const int64_t seen = contact.GetLastSeen();
		SetCell(row, COLUMN_LAST_SEEN,
			seen == 0 ? wxString(_("never")) : wxDateTime(static_cast<time_t>(seen)).Format(wxT("%c")));
		SetCell(row, COLUMN_DISTANCE, node.bitDistance);
		SetCell(row, COLUMN_UDP_KEY, node.udpText);
	}
	SetCell(row, COLUMN_KAD_STR, node.hexId);
	SetCell(row, COLUMN_KAD_ID, node.bitId);

	// Starts from the system text colour, so whatever the contact does not decide keeps that
	// component. The type sets red and green, and the version may set blue: type 1 with version 8
	// gives (100, 200, 255), while type 4 with version 0 gives black.
	wxColour colour = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
	if (contact) {
		int red = colour.Red();
		int green = colour.Green();
		int blue = colour.Blue();
		switch (contact.GetType()) {
		case 0: red = 0; green = 255; break;
		case 1: red = 100; green = 200; break;
		case 2: red = 200; green = 100; break;
		case 3: red = 255; green = 0; break;
		case 4: red = 0; green = 0; break;
		default: break;
		}
		if (contact.GetVersion() == 0) {
			blue = 0;
		} else if (contact.GetVersion() == 8) {
			blue = 255;
		}
		colour = wxColour(static_cast<unsigned char>(red), static_cast<unsigned char>(green),
			static_cast<unsigned char>(blue));
	}
	// As with the cells, an unchanged colour is not set again.
	if (GetItemTextColour(row) != colour) {
		SetItemTextColour(row, colour);
	}
}

bool KadNodesListView::EraseNode(const CKadId128& id)
{
	const auto it = m_rows.find(id);
	if (it == m_rows.end()) {
		return false;
	}
	// The row is found and deleted while the record still exists, because the item points to it
	// and RowOf reads its hint. Erasing the record first would leave the item with a dangling
	// pointer.
	const long row = RowOf(it->second);
	if (row != -1) {
		AddDebugLogLineN(LOGCAT_KAD_PREFS, wxString::Format(wxT("Removing contact n\u00b0%ld"), row));
		DeleteItem(row);
	}
	m_rows.erase(it);
	return true;
}

void KadNodesListView::ClearNodes()
{
	// Rows first, then records, for the same reason as in EraseNode.
	DeleteAllItems();
	m_rows.clear();
}

// The list's sort callback: the item data are record pointers, and sortOrder holds the column in
// its masked bits plus a descending flag. It reads only the records, not the cells.
int KadNodesListView::CompareNodes(wxUIntPtr data1, wxUIntPtr data2, long sortOrder)
{
	const KadNodeRow* a = reinterpret_cast<const KadNodeRow*>(data1);
	const KadNodeRow* b = reinterpret_cast<const KadNodeRow*>(data2);
	if (!a || !b) {
		return 0;
	}
	const bool contactsA = static_cast<bool>(a->contact);
	const bool contactsB = static_cast<bool>(b->contact);
	int result = 0;
	switch (sortOrder & SortColumnMask) {
	case COLUMN_TYPE:
		// A record without a contact counts as 0 here, so it ties with a real type 0. Version and
		// last-seen time follow the same rule.
		result = Order(contactsA ? unsigned(a->contact.GetType()) : 0u, contactsB ? unsigned(b->contact.GetType()) : 0u);
		break;
	case COLUMN_VERSION:
		result = Order(contactsA ? unsigned(a->contact.GetVersion()) : 0u,
			contactsB ? unsigned(b->contact.GetVersion()) : 0u);
		break;
	case COLUMN_UDP:
		result = CompareTexts(a->shortUdp, b->shortUdp);
		break;
	case COLUMN_TCP:
		result = CompareTexts(a->shortTcp, b->shortTcp);
		break;
	case COLUMN_LAST_SEEN:
		result = Order(contactsA ? a->contact.GetLastSeen() : int64_t(0), contactsB ? b->contact.GetLastSeen() : int64_t(0));
		break;
	case COLUMN_KAD_STR:
		result = CompareTexts(a->hexId, b->hexId);
		break;
	case COLUMN_KAD_ID:
		result = CompareTexts(a->bitId, b->bitId);
		break;
	case COLUMN_DISTANCE:
		result = CompareTexts(a->bitDistance, b->bitDistance);
		break;
	case COLUMN_UDP_KEY:
		result = CompareTexts(a->udpText, b->udpText);
		break;
	default:
		break;
	}
	// Results are only -1, 0 or 1, so negating them reverses the order and leaves ties as they
	// are.
	return (sortOrder & SortDescending) ? -result : result;
}

void KadNodesListView::OnColumnClick(wxListEvent& event)
{
	AddDebugLogLineN(LOGCAT_KAD_PREFS, wxString::Format(wxT("ColumnLClick enter \u00b0%d"), event.GetColumn()));
	// Lets the click go on to the handlers after this one, the base class's included; without it
	// the event would end here.
	event.Skip();
}

// ---- the panel

wxBEGIN_EVENT_TABLE(CKadDlg, wxPanel)
	EVT_TEXT(ID_TEXT_BOOTSTRAP_DESTINATION, CKadDlg::OnBootstrapTextChanged)
	EVT_TEXT_ENTER(ID_TEXT_NODES_URL, CKadDlg::OnUpdateFromUrl)
	EVT_BUTTON(ID_BTN_UPDATE_NODES, CKadDlg::OnUpdateFromUrl)
	EVT_BUTTON(ID_BTN_COPY_DESTINATION, CKadDlg::OnCopyDestination)
	EVT_BUTTON(ID_BTN_BOOTSTRAP, CKadDlg::OnBootstrap)
	EVT_BUTTON(ID_BTN_EXPORT_NODES, CKadDlg::OnExport)
wxEND_EVENT_TABLE()

CKadDlg::CKadDlg(wxWindow* parent)
	: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, wxT("kadwnd"))
{
}

CKadDlg::~CKadDlg() = default;

// Looks up the controls by id or name, so it has to run after the layout has built them. A control
// that is not found leaves a null pointer, which the other methods test before use.
void CKadDlg::SetupGraph()
{
	m_nodesBox = dynamic_cast<wxStaticBoxSizer*>(g_kadGraphSizer);
	m_nodeList = dynamic_cast<KadNodesListView*>(FindWindow(ID_KAD_NODE_LIST));
	m_graph = dynamic_cast<COScopeCtrl*>(wxWindow::FindWindowByName(wxT("kadScope"), this));
	if (m_graph) {
		m_graph->SetRanges(0.0f, static_cast<float>(CPreferenceStore::VariousStatisticsMaxValue));
		m_graph->SetYUnits(_("Nodes"));
	}
	m_nodeCount = 0;
	// Nothing to bootstrap from until the field holds a destination.
	if (wxWindow* bootstrap = FindWindow(ID_BTN_BOOTSTRAP)) {
		bootstrap->Enable(false);
	}
	SetUpdatePeriod(CPreferenceStore::StatGraphsInterval);
	SetGraphColours();
}

void CKadDlg::SetSplitterPosition()
{
	wxSplitterWindow* splitter = dynamic_cast<wxSplitterWindow*>(FindWindow(ID_KAD_SPLITTER));
	const int width = GetSize().GetWidth();
	// The sash goes to two thirds of the width, for example 600 of 900 pixels, and the gravity
	// keeps about that share when the panel is resized. The width test skips a panel that has no
	// real size yet.
	if (splitter && width > 2) {
		splitter->SetSashPosition(width * 2 / 3, true);
		splitter->SetSashGravity(0.6667);
	}
}

void CKadDlg::SetUpdatePeriod(unsigned seconds)
{
	if (!m_graph) {
		return;
	}
	// A period of 0 halts the graph; it is not passed on as a time scale.
	if (seconds == 0) {
		m_graph->Stop();
	} else {
		m_graph->SetTimeScale(seconds);
	}
}

void CKadDlg::SetGraphColours()
{
	if (m_graph) {
		m_graph->SetBackgroundColour(GetStatsColour(0));
		m_graph->SetGridColour(GetStatsColour(1));
		// The plots run opposite to the colour numbers: plot 2 takes colour 12 and plot 0 colour
		// 14. The legends below take 12 to 14 in their own order, so legend i matches plot 2 - i.
		m_graph->SetPlotColour(2, GetStatsColour(12));
		m_graph->SetPlotColour(1, GetStatsColour(13));
		m_graph->SetPlotColour(0, GetStatsColour(14));
	}
	const int legends[3] = {ID_LEGEND_DL_CURRENT, ID_LEGEND_DL_RUNNING, ID_LEGEND_DL_SESSION};
	for (int i = 0; i < 3; ++i) {
		if (CColorFrameCtrl* legend = dynamic_cast<CColorFrameCtrl*>(FindWindow(legends[i]))) {
			legend->SetBackgroundBrushColour(GetStatsColour(12 + i));
			legend->SetFrameBrushColour(*wxBLACK);
		}
	}
}

void CKadDlg::UpdateGraph(const GraphValues& values)
{
	if (!m_graph) {
		return;
	}
	// While the panel is hidden the point is only counted as skipped, not drawn.
	if (!IsShownOnScreen()) {
		m_graph->CountSkippedPoint();
		return;
	}
	if (values.kadNodesCurrent > m_graph->GetUpperLimit()) {
		// Rounds up to the next multiple of 50: 120 nodes give 169 / 50 = 3, so the limit becomes
		// 150. The range is only ever raised here, not lowered when the count falls.
		const int limit = (static_cast<int>(values.kadNodesCurrent) + 49) / 50 * 50;
		m_graph->SetRanges(0.0f, static_cast<float>(limit));
	}
	// The order must match the plot numbers coloured in SetGraphColours: session average, running
	// average, current.
	const float points[3] = {values.kadNodesSessionAverage, values.kadNodesRunningAverage, values.kadNodesCurrent};
	m_graph->AppendPoints(values.time, points);
}

Kademlia::CContact CKadDlg::LookUpContact(const CKadId128& id) const
{
	// The routing zone is asked for only while Kademlia runs. Otherwise, or when there is no zone,
	// the result is an empty contact, which AddNode accepts.
	Kademlia::CRoutingZone* zone = CKademlia::IsRunning() ? CKademlia::GetRoutingZone() : nullptr;
	return zone ? zone->FindContact(id) : Kademlia::CContact();
}

void CKadDlg::ContactAdded(const CKadId128& id)
{
	if (!m_nodeList) {
		return;
	}
	m_nodeList->AddNode(id, LookUpContact(id));
	RefreshNodeCountTitle();
}

void CKadDlg::ContactUpdated(const CKadId128& id)
{
	if (!m_nodeList) {
		return;
	}
	// Same path as ContactAdded: an update for an id not yet listed adds its row, which is why the
	// title is renewed here too.
	m_nodeList->AddNode(id, LookUpContact(id));
	RefreshNodeCountTitle();
}

void CKadDlg::ContactRemoved(const CKadId128& id)
{
	if (!m_nodeList) {
		return;
	}
	// Removing an id that is not listed changes nothing.
	m_nodeList->EraseNode(id);
	RefreshNodeCountTitle();
}

void CKadDlg::RefreshNodeCountTitle()
{
	// The count is the number of rows: one per contact id the core reported
	// and has not removed.
	m_nodeCount = static_cast<uint16_t>(m_nodeList ? m_nodeList->GetNodeCount() : 0);
	if (m_nodesBox) {
		m_nodesBox->GetStaticBox()->SetLabel(wxString::Format(_("Nodes stats (%u)"), unsigned(m_nodeCount)));
	}
}

void CKadDlg::OnBootstrapTextChanged(wxCommandEvent&)
{
	wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(FindWindow(ID_TEXT_BOOTSTRAP_DESTINATION));
	wxWindow* button = FindWindow(ID_BTN_BOOTSTRAP);
	if (!text || !button) {
		return;
	}
	bool valid = false;
	// The address constructor throws on malformed text, which is normal while the user is still
	// typing, so it just counts as not valid. Blanks around a pasted destination are ignored.
	try {
		valid = CI2PAddress(text->GetValue().Strip(wxString::both)).IsValid();
	} catch (const CI2PAddress::DataFormatException&) {
		valid = false;
	}
	button->Enable(valid);
}

void CKadDlg::OnUpdateFromUrl(wxCommandEvent&)
{
	UpdateFromUrl();
}

void CKadDlg::UpdateFromUrl()
{
	// Any answer but Yes returns before the stored URL or the nodes are touched.
	if (wxMessageBox(wxString(_("Are you sure you want to download a new nodes.dat file?\n"))
				+ _("Doing so will remove your current nodes and restart Kademlia connection."),
			_("Continue?"), wxYES_NO | wxICON_EXCLAMATION, this) != wxYES) {
		return;
	}
	wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(FindWindow(ID_TEXT_NODES_URL));
	if (!text) {
		return;
	}
	// The URL is stored even when there is no application object to start the download.
	CPreferenceStore::KadNodesUrl = text->GetValue();
	if (g_app) {
		g_app->UpdateNodesFromURL(text->GetValue());
	}
}

void CKadDlg::OnCopyDestination(wxCommandEvent&)
{
	wxWindow* button = FindWindow(ID_BTN_COPY_DESTINATION);
	if (button && button->IsEnabled() && g_app) {
		PutOnClipboard(g_app->GetUdpDestination().GetDestinationText());
	}
}

void CKadDlg::OnBootstrap(wxCommandEvent&)
{
	wxWindow* button = FindWindow(ID_BTN_BOOTSTRAP);
	if (button && button->IsEnabled()) {
		BootstrapFromPeer();
	}
}

void CKadDlg::BootstrapFromPeer()
{
	wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(FindWindow(ID_TEXT_BOOTSTRAP_DESTINATION));
	if (!text) {
		return;
	}
	CI2PAddress destination;
	try {
		destination = CI2PAddress(text->GetValue().Strip(wxString::both));
	} catch (const CI2PAddress::DataFormatException&) {
		// Malformed text becomes a default address, so it goes through the same validity test
		// below as text that did parse.
		destination = CI2PAddress();
	}
	AddDebugLogLineN(LOGCAT_KAD_PREFS, wxT("bootstrap on ") + destination.GetShortHexText() + wxT(" "));
	if (destination.IsValid()) {
		if (g_app) {
			g_app->BootstrapKadFrom(destination);
		}
	} else {
		wxMessageBox(_("Invalid ip to bootstrap"), _("Warning"), wxOK | wxICON_EXCLAMATION, this);
	}
}

void CKadDlg::OnExport(wxCommandEvent&)
{
	if (CKademlia::IsRunning()) {
		const wxString path = wxFileSelector(_("Select file to export to"), wxEmptyString, wxEmptyString,
			wxEmptyString, wxT("*.*"), wxFD_SAVE, this);
		// An empty path means the user cancelled the file dialog.
		if (!path.empty() && g_app) {
			g_app->ExportKadContactsToFile(path);
		}
	} else {
		wxMessageDialog dialog(nullptr, _("Kademlia is not running.\n No known node !"), _("Export nodes destinations"),
			wxOK | wxCENTRE);
		dialog.ShowModal();
	}
}
