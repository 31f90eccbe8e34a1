#pragma once

// CKadDlg: the Kademlia page of the server panel's network notebook. It
// bootstraps Kademlia from a nodes-file address or from one peer's UDP
// destination, exports the known contacts, copies the node's own UDP
// destination, and shows the contacts in a KadNodesListView beside a graph
// of their number.
//
// KadNodesListView keys its rows by the contact's full 128-bit id, so that
// every contact the core reports has its own row and the node count is the
// number of rows.
//
// Main thread only.

#include "base/KadId128.h"
#include "gui/VeskListCtrl.h"
#include "kademlia/Contact.h"

#include <wx/panel.h>

#include <cstdint>
#include <map>

class COScopeCtrl;
class wxStaticBoxSizer;
struct GraphValues;

// One row of the node list; the row's item data points at it.
struct KadNodeRow {
	CKadId128 id;
	Kademlia::CContact contact;
	// The cells' sort texts, made when the row is written.
	wxString shortUdp;
	wxString shortTcp;
	wxString hexId;
	wxString bitId;
	wxString bitDistance;
	wxString udpText;
	// The row it had when last looked up (rows move when the list sorts).
	long rowHint = -1;
};

class KadNodesListView : public CVeskListCtrl {
public:
	KadNodesListView(wxWindow* parent, wxWindowID id = 10338, const wxPoint& pos = wxDefaultPosition,
		const wxSize& size = wxDefaultSize, long style = wxLC_REPORT | wxSUNKEN_BORDER,
		const wxValidator& validator = wxDefaultValidator, const wxString& name = wxT("kadNodesListView"));
	~KadNodesListView() override;

	wxString GetLegacyColumnOrder() const override;

	// Adds or updates the row of the contact's id. A null contact (one the
	// routing tree no longer holds) keeps or makes a row with the id only.
	void AddNode(const CKadId128& id, const Kademlia::CContact& contact);
	// Removes the row of the id; false when there was none.
	bool EraseNode(const CKadId128& id);
	// Removes every row.
	void ClearNodes();
	long FindNodeRow(const CKadId128& id) const;
	size_t GetNodeCount() const { return m_rows.size(); }
	// Runs a re-sort that updates asked for; updates that put rows out of
	// order ask for one re-sort, run on the next pass of the event loop.
	void RunPendingResort();
	bool IsResortPending() const { return m_resortPending; }

	static int CompareNodes(wxUIntPtr data1, wxUIntPtr data2, long sortOrder);

private:
	void WriteRow(long row, KadNodeRow& node);
	void SetCell(long row, int column, const wxString& text);
	long RowOf(KadNodeRow& node) const;
	void OnColumnClick(wxListEvent& event);

	std::map<CKadId128, KadNodeRow> m_rows;
	bool m_resortPending = false;

	wxDECLARE_EVENT_TABLE();
};

class CKadDlg : public wxPanel {
public:
	explicit CKadDlg(wxWindow* parent);
	~CKadDlg() override;

	void SetupGraph();
	void SetSplitterPosition();
	void SetUpdatePeriod(unsigned seconds);
	void SetGraphColours();
	void UpdateGraph(const GraphValues& values);

	// The core's contact notifications.
	void ContactAdded(const CKadId128& id);
	void ContactUpdated(const CKadId128& id);
	void ContactRemoved(const CKadId128& id);

	uint16_t GetNodeCount() const { return m_nodeCount; }
	KadNodesListView* GetNodeList() const { return m_nodeList; }
	COScopeCtrl* GetGraph() const { return m_graph; }

	// The bootstrap, export and copy actions, as their buttons run them.
	void BootstrapFromPeer();
	void UpdateFromUrl();

private:
	void RefreshNodeCountTitle();
	Kademlia::CContact LookUpContact(const CKadId128& id) const;
	void OnBootstrapTextChanged(wxCommandEvent& event);
	void OnUpdateFromUrl(wxCommandEvent& event);
	void OnCopyDestination(wxCommandEvent& event);
	void OnBootstrap(wxCommandEvent& event);
	void OnExport(wxCommandEvent& event);

	COScopeCtrl* m_graph = nullptr;
	KadNodesListView* m_nodeList = nullptr;
	wxStaticBoxSizer* m_nodesBox = nullptr;
	uint16_t m_nodeCount = 0;

	wxDECLARE_EVENT_TABLE();
};
