/*
 * Feeds three scrolling graphs and a text tree from the statistics core. Colours, value ranges and
 * the update period come from the preferences, and InitGraphs applies them all to the graphs.
 * After that, each UpdateStatGraphs call adds one point per trend to the graphs, or only counts a
 * skipped point while the panel is off screen. The tree is built once by InitTree, which must come
 * before any ShowStatistics refresh, since a refresh does nothing without a root node. A refresh
 * reuses the existing nodes by position and carries the expanded state over by statistics id.
 */
#include "gui/StatisticsDlg.h"

#include "app/StatHistory.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "base/Preferences.h"
#include "gui/OScopeCtrl.h"
#include "gui/layouts/ServerLayouts.h"

#include <wx/log.h>
#include <wx/stattext.h>

#include <cmath>
#include <stdexcept>

namespace {

// The statistics id of a tree node.
class CStatTreeData : public wxTreeItemData {
public:
	// The tree control owns this object once it is attached to a node, and deletes it with the
	// node.
	explicit CStatTreeData(uint32_t id) : m_id(id) {}
	uint32_t GetId() const { return m_id; }
	// Needed because a refresh may show a different statistic in an existing node.
	void SetId(uint32_t id) { m_id = id; }

private:
	uint32_t m_id;
};

// Red is in the lowest byte: 0x00FF8000 gives red 0, green 128, blue 255.
wxColour Unpack(uint32_t packed)
{
	return wxColour(static_cast<unsigned char>(packed & 0xFF), static_cast<unsigned char>((packed >> 8) & 0xFF),
		static_cast<unsigned char>((packed >> 16) & 0xFF));
}

struct TrendColour {
	int graph; // 0 download, 1 upload, 2 connections
	// Also the position of the value in the points arrays of UpdateStatGraphs, so the two orders
	// must change together.
	unsigned trend;
	int legend;
};

// Colours 2 to 10.
const TrendColour TrendColours[9] = {
	{0, 2, ID_LEGEND_DL_CURRENT}, {0, 1, ID_LEGEND_DL_RUNNING}, {0, 0, ID_LEGEND_DL_SESSION},
	{1, 2, ID_LEGEND_UL_CURRENT}, {1, 1, ID_LEGEND_UL_RUNNING}, {1, 0, ID_LEGEND_UL_SESSION},
	{2, 1, ID_LEGEND_CN_CONNECTIONS}, {2, 2, ID_LEGEND_CN_DOWNLOADS}, {2, 0, ID_LEGEND_CN_UPLOADS}};

} // namespace

// An index of 15 or more gives black.
wxColour GetStatsColour(unsigned index)
{
	const uint32_t packed[15] = {CPreferenceStore::StatColor0, CPreferenceStore::StatColor1,
		CPreferenceStore::StatColor2, CPreferenceStore::StatColor3, CPreferenceStore::StatColor4,
		CPreferenceStore::StatColor5, CPreferenceStore::StatColor6, CPreferenceStore::StatColor7,
		CPreferenceStore::StatColor8, CPreferenceStore::StatColor9, CPreferenceStore::StatColor10,
		CPreferenceStore::StatColor11, CPreferenceStore::StatColor12, CPreferenceStore::StatColor13,
		CPreferenceStore::StatColor14};
	return index < 15 ? Unpack(packed[index]) : wxColour(0, 0, 0);
}

// How many times the graph's upper bound must be taken to hold the peak, rounded up: a peak of 250
// with a bound of 100 gives 2.5, so 3.
unsigned ConnectionsRatio(uint32_t peak, float upperBound)
{
	// An upper bound below 1 counts as 1, and the ratio is never 0: the
	// connections trend always gets a range of at least 1.
	const float bound = upperBound < 1.0f ? 1.0f : upperBound;
	const float ratio = std::ceil(static_cast<float>(peak) / bound);
	return ratio < 1.0f ? 1u : static_cast<unsigned>(ratio);
}

CStatisticsDlg::CStatisticsDlg(wxWindow* parent, CStatisticsCore* statistics)
	: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("panel")),
	  m_statistics(statistics)
{
	// The layout creates the child windows, so it has to run before the lookups by name. A lookup
	// that fails or finds another type leaves a null pointer, which the other methods check for.
	LayoutStatisticsPanel(this, true, true);
	m_download = dynamic_cast<COScopeCtrl*>(wxWindow::FindWindowByName(wxT("dloadScope"), this));
	m_upload = dynamic_cast<COScopeCtrl*>(wxWindow::FindWindowByName(wxT("uloadScope"), this));
	m_connections = dynamic_cast<COScopeCtrl*>(wxWindow::FindWindowByName(wxT("otherScope"), this));
	m_tree = dynamic_cast<wxTreeCtrl*>(wxWindow::FindWindowByName(wxT("statTree"), this));
}

CStatisticsDlg::~CStatisticsDlg() = default;

void CStatisticsDlg::InitGraphs()
{
	for (int i = 0; i <= 10; ++i) {
		ApplyStatsColor(i);
	}
	if (m_download) {
		// The scale ends 4 above the capacity: 100 gives a range of 0 to 104.
		m_download->SetRanges(0.0f, static_cast<float>(CPreferenceStore::DownloadCapacity + 4));
		m_download->SetYUnits(_("kB/s"));
	}
	if (m_upload) {
		m_upload->SetRanges(0.0f, static_cast<float>(CPreferenceStore::UploadCapacity + 4));
		m_upload->SetYUnits(_("kB/s"));
	}
	if (m_connections) {
		m_connections->SetRanges(0.0f, static_cast<float>(CPreferenceStore::VariousStatisticsMaxValue));
		m_connections->SetYUnits(wxEmptyString);
	}
	SetUpdatePeriod(CPreferenceStore::StatGraphsInterval);
}

// Indexes 0 and 1 colour the background and grid of all three graphs, 2 to 10 one trend and its
// legend; others change nothing. A missing graph is tolerated, but a missing legend control
// throws.
void CStatisticsDlg::ApplyStatsColor(int index)
{
	const wxColour colour = GetStatsColour(static_cast<unsigned>(index < 0 ? 15 : index));
	COScopeCtrl* graphs[3] = {m_download, m_upload, m_connections};
	if (index == 0 || index == 1) {
		for (COScopeCtrl* graph : graphs) {
			if (graph) {
				// The cast gives both arms of the conditional the type void, as
				// SetBackgroundColour returns a value.
				index == 0 ? (void)graph->SetBackgroundColour(colour) : graph->SetGridColour(colour);
			}
		}
		return;
	}
	if (index < 2 || index > 10) {
		return;
	}
	// Index 5, for example, takes entry 3: trend 2 of the upload graph and its current rate
	// legend.
	const TrendColour& entry = TrendColours[index - 2];
	if (graphs[entry.graph]) {
		graphs[entry.graph]->SetPlotColour(entry.trend, colour);
	}
	CColorFrameCtrl* legend = dynamic_cast<CColorFrameCtrl*>(FindWindow(entry.legend));
	if (!legend) {
		throw std::runtime_error(
			wxString::Format(wxT("CStatisticsDlg::ApplyStatsColor: control missing (%d)\n"), entry.legend).ToStdString());
	}
	legend->SetBackgroundBrushColour(colour);
	legend->SetFrameBrushColour(*wxBLACK);
}

// Zero seconds stops the graphs instead of setting a time scale.
void CStatisticsDlg::SetUpdatePeriod(unsigned seconds)
{
	for (COScopeCtrl* graph : {m_download, m_upload, m_connections}) {
		if (!graph) {
			continue;
		}
		if (seconds == 0) {
			graph->Stop();
		} else {
			graph->SetTimeScale(seconds);
		}
	}
}

void CStatisticsDlg::UpdateStatGraphs(uint32_t peakConnections, const GraphValues& values)
{
	const bool shown = IsShownOnScreen();
	if (!shown) {
		for (COScopeCtrl* graph : {m_download, m_upload, m_connections}) {
			if (graph) {
				graph->CountSkippedPoint();
			}
		}
	}
	// Done even while hidden, so that the label and range already fit the peak when the panel is
	// shown again.
	if (m_connections) {
		const unsigned ratio = ConnectionsRatio(peakConnections, m_connections->GetUpperLimit(0));
		if (ratio != m_lastRatio) {
			m_lastRatio = ratio;
			if (wxStaticText* label = dynamic_cast<wxStaticText*>(FindWindow(ID_LEGEND_CN_RATIO_LABEL))) {
				label->SetLabel(wxString::Format(_("Active connections (1:%u)"), ratio));
				// The new text may differ in width, so the parent places its controls again.
				label->GetParent()->Layout();
			}
			// Only trend 1, the active connections, is rescaled. With a limit of 100 on trend 0
			// and a ratio of 3 it spans 0 to 300, which is the 1:3 in the label.
			m_connections->SetRange(0.0f, m_connections->GetUpperLimit(0) * static_cast<float>(ratio), 1);
		}
	}
	if (!shown) {
		return;
	}
	if (m_download) {
		const float points[3] = {values.downloadSessionAverage, values.downloadRunningAverage, values.downloadCurrent};
		m_download->AppendPoints(values.time, points);
	}
	if (m_upload) {
		const float points[3] = {values.uploadSessionAverage, values.uploadRunningAverage, values.uploadCurrent};
		m_upload->AppendPoints(values.time, points);
	}
	if (m_connections) {
		const float points[3] = {values.activeUploads, values.activeConnections, values.activeDownloads};
		m_connections->AppendPoints(values.time, points);
	}
}

void CStatisticsDlg::InitTree()
{
	CStatTreeItemBase* root = CStatisticsCore::StatNodes.Root;
	if (!m_tree || !root) {
		return;
	}
	const wxTreeItemId node = m_tree->AddRoot(root->GetDisplayString(), -1, -1, new CStatTreeData(root->GetUniqueId()));
	ShowStatistics(true);
	// The root can be expanded only now that ShowStatistics has given it children.
	m_tree->Expand(node);
	wxTreeItemIdValue cookie;
	for (wxTreeItemId child = m_tree->GetFirstChild(node, cookie); child.IsOk();
		 child = m_tree->GetNextChild(node, cookie)) {
		m_tree->Expand(child);
	}
}

void CStatisticsDlg::CollectExpanded(const wxTreeItemId& node, std::set<uint32_t>& ids) const
{
	// Stops at a collapsed node, so expanded nodes hidden below it are not recorded and the
	// refresh collapses them.
	if (!m_tree->IsExpanded(node)) {
		return;
	}
	if (const CStatTreeData* data = dynamic_cast<const CStatTreeData*>(m_tree->GetItemData(node))) {
		ids.insert(data->GetId());
	}
	wxTreeItemIdValue cookie;
	for (wxTreeItemId child = m_tree->GetFirstChild(node, cookie); child.IsOk();
		 child = m_tree->GetNextChild(node, cookie)) {
		CollectExpanded(child, ids);
	}
}

void CStatisticsDlg::ShowStatistics(bool initial)
{
	CStatTreeItemBase* root = CStatisticsCore::StatNodes.Root;
	if (!m_tree || !root || !m_tree->GetRootItem().IsOk()) {
		return;
	}
	std::set<uint32_t> expanded;
	if (!initial) {
		// The ids must be read before the update, which assigns new ids to the nodes.
		CollectExpanded(m_tree->GetRootItem(), expanded);
		if (m_statistics) {
			m_statistics->RefreshTreeValues();
		}
	}
	m_tree->Freeze();
	m_tree->SetItemText(m_tree->GetRootItem(), root->GetDisplayString());
	UpdateStatTreeNode(root, m_tree->GetRootItem(), expanded);
	m_tree->Thaw();
}

// Matches the shown children of the item to the child nodes in order, recursing into each. If
// expanded item 5 and collapsed item 6 swap places, the first node takes id 6 and is collapsed,
// while the second takes id 5 and is expanded.
void CStatisticsDlg::UpdateStatTreeNode(CStatTreeItemBase* item, const wxTreeItemId& node,
	const std::set<uint32_t>& ids)
{
	std::vector<CStatTreeItemBase*> shown;
	for (CStatTreeItemBase* child : item->GetChildren()) {
		if (child->IsVisible()) {
			shown.push_back(child);
		}
	}
	// A limit of 0 means no cap. With a limit of 3 and five visible children, the first three stay
	// and nodes of the others are removed below.
	if ((item->GetFlags() & stCapChildren) && CPreferenceStore::MaxClientVersions > 0
		&& shown.size() > CPreferenceStore::MaxClientVersions) {
		shown.resize(CPreferenceStore::MaxClientVersions);
	}
	wxTreeItemIdValue cookie;
	wxTreeItemId child = m_tree->GetFirstChild(node, cookie);
	for (CStatTreeItemBase* childItem : shown) {
		const wxString text = childItem->GetDisplayString();
		const uint32_t id = childItem->GetUniqueId();
		wxTreeItemId current;
		if (child.IsOk()) {
			current = child;
			if (m_tree->GetItemText(current) != text) {
				m_tree->SetItemText(current, text);
			}
			if (CStatTreeData* data = dynamic_cast<CStatTreeData*>(m_tree->GetItemData(current))) {
				data->SetId(id);
			} else {
				m_tree->SetItemData(current, new CStatTreeData(id));
			}
			child = m_tree->GetNextChild(node, cookie);
		} else {
			// Here child is already invalid and stays so, hence appended nodes are not taken for
			// leftovers.
			current = m_tree->AppendItem(node, text, -1, -1, new CStatTreeData(id));
		}
		bool hasShownChildren = false;
		for (CStatTreeItemBase* grandChild : childItem->GetChildren()) {
			if (grandChild->IsVisible()) {
				hasShownChildren = true;
				break;
			}
		}
		if (hasShownChildren) {
			UpdateStatTreeNode(childItem, current, ids);
		} else {
			m_tree->DeleteChildren(current);
		}
		// Comes after the recursion, because a new node has no children to expand before it.
		if (ids.count(id)) {
			if (!m_tree->IsExpanded(current) && m_tree->ItemHasChildren(current)) {
				m_tree->Expand(current);
			}
		} else if (m_tree->IsExpanded(current)) {
			m_tree->Collapse(current);
		}
	}
	// Nodes left over after the last shown item go.
	std::vector<wxTreeItemId> leftovers;
	while (child.IsOk()) {
		leftovers.push_back(child);
		child = m_tree->GetNextChild(node, cookie);
	}
	for (const wxTreeItemId& gone : leftovers) {
		m_tree->Delete(gone);
	}
}
