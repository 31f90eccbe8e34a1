#pragma once

// The transfer panel: the download categories as tabs above the download
// list, and below a splitter the sources of the selected downloads. It owns
// the category menu of the tabs, the clear-completed button, the
// collapsible source list and the splitter's stored position; categories
// are added, edited and removed here (CCatDialog edits one).
//
// Main thread only.

#include "gui/RgbColour.h"

#include <wx/dialog.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/splitter.h>

#include <cstdint>

class CDownloadListCtrl;
class CSourceListCtrl;
class CVeskNotebook;
class wxMenu;
struct DownloadCategory;

// Menu identifiers of the category menu.
enum {
	MP_CAT_SET0 = 6176, // the view filters 6176..6191
	MP_CAT_SET_LAST = 6191,
	MP_CAT_ADD = 6043,
	MP_CAT_EDIT = 6044,
	MP_CAT_REMOVE = 6045
};

class CTransferWnd : public wxPanel {
public:
	explicit CTransferWnd(wxWindow* parent);
	~CTransferWnd() override;

	void AppendCategoryTab(DownloadCategory* category);
	// -1: every tab.
	void RefreshCategoryTitle(int index);
	// Removes category index (>= 1) with its tab.
	void DeleteCategoryTab(int index);
	// The category at index is gone already (a remote front-end removed it):
	// only its tab goes.
	void DropCategoryTab(int index);
	void RestoreSplitter();
	// The collapse button.
	void ToggleSourceList();
	// A 5 s step of the GUI timer while the panel is shown.
	void OnGuiTick();

	CDownloadListCtrl* GetDownloadList() const { return m_downloadList; }
	CSourceListCtrl* GetSourceList() const { return m_sourceList; }
	CVeskNotebook* GetCategoryNotebook() const { return m_notebook; }
	wxSplitterWindow* GetSplitter() const;
	int GetSavedSashPosition() const { return m_savedSash; }
	bool IsRestorePending() const { return m_restorePending; }
	// The category menu for the selected tab (the caller owns it).
	wxMenu* BuildCategoryMenu() const;
	// Runs a command of the category menu on the selected tab.
	void RunCategoryCommand(int id);
	// The height of the source pane's header row.
	int GetHeaderHeight() const;

private:
	void OnTabRightClick(wxMouseEvent& event);
	void OnMenu(wxCommandEvent& event);
	void OnPageChanged(wxNotebookEvent& event);
	void OnClearCompleted(wxCommandEvent& event);
	void OnToggleButton(wxCommandEvent& event);
	void OnSashChanging(wxSplitterEvent& event);
	void OnSplitterSize(wxSizeEvent& event);
	void SetToggleImage(int image);

	CDownloadListCtrl* m_downloadList = nullptr;
	CSourceListCtrl* m_sourceList = nullptr;
	int m_savedSash = 0;
	// The stored position and state wait for the splitter's real size.
	bool m_restorePending = true;
	wxMenu* m_categoryMenu = nullptr;
	CVeskNotebook* m_notebook = nullptr;
};

class CCatDialog : public wxDialog {
public:
	// index -1: a new category.
	CCatDialog(wxWindow* parent, int index);

	const CRgbColour& GetColour() const { return m_colour; }
	void SetColour(const CRgbColour& colour);
	// OK: checks and stores; false when the dialog stays open.
	bool Apply();

private:
	void OnBrowse(wxCommandEvent& event);
	void OnColour(wxCommandEvent& event);
	void OnOk(wxCommandEvent& event);

	CRgbColour m_colour;
	DownloadCategory* m_category = nullptr;
};
