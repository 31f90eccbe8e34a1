#pragma once

// The shared files panel: the list of shared files above a splitter, and
// below it the request, upload and transfer statistics of the selected files
// with three gauges and the list of the peers that asked for them (or of
// the clients in upload slots).
//
// The list holds the file records themselves as item data; the core's
// shared-file notifications take a file's row out before the record goes.
// Main thread only.

#include "gui/SourceListCtrl.h"
#include "gui/VeskListCtrl.h"

#include <wx/panel.h>

#include <cstdint>
#include <vector>

class CKnownFile;
class wxGauge;
class wxMenu;
class wxRadioBox;
class wxSplitterEvent;

// Menu identifiers of the shared list's context menu.
enum {
	MP_SHARED_GETFEEDBACK = 6014,
	MP_SHARED_ADDCOLLECTION = 6016,
	MP_SHARED_CMT = 6020,
	MP_SHARED_PRIOVERYLOW = 6021,
	MP_SHARED_PRIOLOW = 6022,
	MP_SHARED_PRIONORMAL = 6023,
	MP_SHARED_PRIOHIGH = 6024,
	MP_SHARED_PRIOVERYHIGH = 6025,
	MP_SHARED_POWERSHARE = 6026,
	MP_SHARED_PRIOAUTO = 6027,
	MP_SHARED_GETMAGNETLINK = 6028,
	MP_SHARED_GETED2KLINK = 6029,
	MP_SHARED_GETSOURCEED2KLINK = 6030,
	MP_SHARED_GETCRYPTSOURCEDED2KLINK = 6031,
	MP_SHARED_GETHOSTNAMESOURCEED2KLINK = 6032,
	MP_SHARED_GETHOSTNAMECRYPTSOURCEED2KLINK = 6033,
	MP_SHARED_GETAICHED2KLINK = 6034,
	MP_SHARED_RENAME = 6050
};

// The columns of the shared list.
enum SharedColumn {
	SHARED_COLUMN_NAME = 0,
	SHARED_COLUMN_SIZE,
	SHARED_COLUMN_TYPE,
	SHARED_COLUMN_PRIORITY,
	SHARED_COLUMN_FILEID,
	SHARED_COLUMN_REQUESTS,
	SHARED_COLUMN_ACCEPTED,
	SHARED_COLUMN_TRANSFERRED,
	SHARED_COLUMN_RATIO,
	SHARED_COLUMN_PARTS,
	SHARED_COLUMN_SOURCES,
	SHARED_COLUMN_FOLDER,
	SHARED_COLUMN_COUNT
};

// The text of a cell of the shared list (empty for the parts bar).
wxString SharedCellText(const CKnownFile& file, int column);
// The shared list's comparison of two files under a sort-order word.
int CompareSharedFiles(const CKnownFile& a, const CKnownFile& b, long sortOrder);
// All-time transferred bytes per byte of the file; 0 for an empty file.
double ShareRatio(const CKnownFile& file);
// A gauge's range and value for a 64-bit range and value: both scaled down
// together until the range fits an int, the value cut to the range; an empty
// range becomes 1 with the value 0 (an empty gauge).
void ScaleGauge(uint64_t value, uint64_t range, int& scaledValue, int& scaledRange);
// The menu id of an upload priority (the Auto item for an automatic one).
int UploadPriorityMenuId(uint8_t priority, bool automatic);
// The links of the files as the copy commands put them on the clipboard,
// joined by "\n"; empty when a source link is asked for while the node has
// no usable identity.
wxString BuildSharedFileLinks(const std::vector<CKnownFile*>& files, int command, bool sourceUsable);
// Whether the file's extension is exactly "pexilcollection".
bool IsCollectionFileName(const wxString& name);

class CSharedFilesCtrl : public CVeskListCtrl {
public:
	explicit CSharedFilesCtrl(wxWindow* parent, wxWindowID id = 10361, const wxPoint& pos = wxDefaultPosition,
		const wxSize& size = wxDefaultSize, long style = 0);
	~CSharedFilesCtrl() override;

	void OnDrawItem(long row, wxDC* dc, const wxRect& rect, const wxRect& rectHL, bool highlighted) override;
	bool AllowsAlternateSort(int column) const override;
	wxString GetTTSText(unsigned row) const override;
	wxString GetLegacyColumnOrder() const override;

	// batch: appended at the end without a check; otherwise inserted once,
	// in sort order, and the count label refreshed.
	void InsertSharedFile(CKnownFile* file, bool batch);
	void RemoveSharedFile(CKnownFile* file);
	void ClearSharedFiles();
	void ReloadSharedFileRows();
	void RefreshSharedFileRow(CKnownFile* file);
	void RefreshSharedCountLabel();
	// The row of the file, or -1.
	long FindFileRow(const CKnownFile* file) const;
	CKnownFile* GetFileAt(long row) const;
	std::vector<CKnownFile*> GetSelectedFiles() const;

	// The context menu for the row as a right click on it builds it (the
	// caller owns it).
	wxMenu* BuildContextMenu(long row);
	// Runs a menu command on the selected rows.
	void RunCommand(int id);

private:
	static int SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder);
	void OnRightClick(wxListEvent& event);
	void OnMenu(wxCommandEvent& event);
	void OnKeyPressed(wxKeyEvent& event);
	void OnSelectionChanged(wxListEvent& event);
	void RenameFirstSelected();
	void AddCollectionOfFirstSelected();
	void DrawPartsBar(wxDC* dc, const wxRect& rect, const CKnownFile& file);

	wxMenu* m_menu = nullptr;

	wxDECLARE_EVENT_TABLE();
};

// The clients that asked for the files shown in the lower pane, one row per
// client and file, with the parts each client has of the file.
class CSharedFilePeersListCtrl : public CGenericClientListCtrl {
public:
	explicit CSharedFilePeersListCtrl(wxWindow* parent, wxWindowID id = 10358,
		const wxString& name = wxT("peerslistctrl"));

	int GetListKind() const override { return 3; }
	void SetFileShown(CKnownFile* file, bool shown) override;
	bool IsSourceList() const override { return false; }

	// A client asked for the file, or took an upload slot: its row as
	// InsertSourceRow makes it. The upload queue's record of the slot
	// holders counts only while it is shown (a client in a slot has not
	// asked for another file).
	void InsertPeerRow(CKnownFile* file, const CClientRef& client, SourceItemType type);

private:
	static int wxCALLBACK SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder);
};

class CSharedFilesWnd : public wxPanel {
public:
	explicit CSharedFilesWnd(wxWindow* parent);
	~CSharedFilesWnd() override;

	// Applies the stored sash the first time the panel is brought forward.
	void RestoreSplitter();
	void RefreshSelectionStats();

	CSharedFilesCtrl* GetSharedList() const { return m_sharedList; }
	CSharedFilePeersListCtrl* GetPeerList() const { return m_peerList; }
	int GetClientShowMode() const { return m_clientShowMode; }
	void SetClientShowMode(int mode);
	bool IsPeerListShown() const { return m_peerListShown; }
	void TogglePeerList();

private:
	void OnReload(wxCommandEvent& event);
	void OnShowMode(wxCommandEvent& event);
	void OnToggle(wxCommandEvent& event);
	void OnSashChanging(wxSplitterEvent& event);
	int HeaderHeight() const;

	CSharedFilesCtrl* m_sharedList = nullptr;
	CSharedFilePeersListCtrl* m_peerList = nullptr;
	wxGauge* m_requestGauge = nullptr;
	wxGauge* m_acceptGauge = nullptr;
	wxGauge* m_transferGauge = nullptr;
	wxRadioBox* m_showMode = nullptr;
	int m_savedSash = 0;
	bool m_splitterRestored = false;
	bool m_peerListShown = true;
	int m_clientShowMode = 1;
	size_t m_textLengths[3] = {0, 0, 0};
};
