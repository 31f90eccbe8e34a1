#pragma once

// The statistics panel: three scrolling graphs (download speed, upload
// speed, connections) with their colour legends, and the statistics tree, a
// mirror of the statistics core's tree of counters. The main window's GUI
// timer feeds the graphs and refreshes the tree.
//
// Main thread only.

#include <wx/colour.h>
#include <wx/panel.h>
#include <wx/treectrl.h>

#include <cstdint>
#include <set>

class CStatisticsCore;
class CStatTreeItemBase;
class COScopeCtrl;
struct GraphValues;

// Statistics colour i (0 background, 1 grid, 2 to 14 the trends) from the
// preferences; black for an index beyond 14.
wxColour GetStatsColour(unsigned index);

// The ratio at which active connections are drawn against the upload and
// download counts of the connections graph: ceil(peak / upper bound), at
// least 1 (a peak or an upper bound of 0 gives 1).
unsigned ConnectionsRatio(uint32_t peak, float upperBound);

class CStatisticsDlg : public wxPanel {
public:
	CStatisticsDlg(wxWindow* parent, CStatisticsCore* statistics);
	~CStatisticsDlg() override;

	void InitGraphs();
	void InitTree();
	void UpdateStatGraphs(uint32_t peakConnections, const GraphValues& values);
	void ShowStatistics(bool initial = false);
	void ApplyStatsColor(int index);
	void SetUpdatePeriod(unsigned seconds);

	COScopeCtrl* GetDownloadGraph() const { return m_download; }
	COScopeCtrl* GetUploadGraph() const { return m_upload; }
	COScopeCtrl* GetConnectionsGraph() const { return m_connections; }
	wxTreeCtrl* GetTree() const { return m_tree; }
	unsigned GetConnectionsRatio() const { return m_lastRatio; }

private:
	void CollectExpanded(const wxTreeItemId& node, std::set<uint32_t>& ids) const;
	void UpdateStatTreeNode(CStatTreeItemBase* item, const wxTreeItemId& node, const std::set<uint32_t>& ids);

	COScopeCtrl* m_download = nullptr;
	COScopeCtrl* m_upload = nullptr;
	COScopeCtrl* m_connections = nullptr;
	wxTreeCtrl* m_tree = nullptr;
	CStatisticsCore* m_statistics;
	unsigned m_lastRatio = 1;
};
