#pragma once

// The list of one results tab of the search panel: the results (CSearchFile)
// of one search id, those the result filter rejects hidden, merged
// duplicates shown as a small tree under their parent result, each row
// coloured by its download status and source count. Downloads of selected
// results start from here. Every open result list shares one set of column
// settings (table "Search").
//
// The results belong to the search list of the core; a row only points at
// one. The core tells the panel before it deletes results, and the rows go
// first.
//
// Main thread only.

#include "gui/VeskListCtrl.h"

#include <wx/regex.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

class CSearchDlg;
class CSearchFile;

class CSearchListCtrl : public CVeskListCtrl {
public:
	// Identifiers of the list and of its context menu.
	enum {
		ID_RESULT_LIST = 6666,
		ID_DOWNLOAD = 6009,
		ID_STATISTICS_PAGE = 6015,
		ID_RELATED_FILES = 6018,
		ID_COPY_LINKS = 6029,
		ID_DOWNLOAD_IN_CATEGORY = 6060,
		ID_CATEGORY_FIRST = 6076,
		ID_CATEGORY_LAST = 6175
	};
	// The column positions.
	enum {
		COLUMN_NAME = 0,
		COLUMN_SIZE,
		COLUMN_SOURCES,
		COLUMN_TYPE,
		COLUMN_HASH,
		COLUMN_STATUS,
		COLUMN_DIRECTORY
	};

	CSearchListCtrl(wxWindow* parent, const wxString& name = wxT("vesklistctrl"));
	~CSearchListCtrl() override;

	uint32_t GetSearchId() const { return m_searchId; }
	// Deletes every row, takes the id and shows every result of it.
	void ShowResults(uint32_t searchId);
	// Forgets every row and hidden result and takes the id (0: takes no
	// results).
	void ClearResults(uint32_t searchId);

	// A new result of the core: shown, or kept as hidden when the filter
	// rejects it. Ignored for another search id, a result that has a row
	// already, and a child whose parent does not show its children.
	void InsertResultRow(CSearchFile* result);
	// A changed result: its name, sources and status are written anew.
	void RefreshResultRow(CSearchFile* result);

	// Stores the filter (an empty text stands for ".*") and applies it when
	// filtering is on. A text that does not compile as a regular expression
	// changes nothing: false, with the reason in error when given.
	bool SetFilter(const wxString& text, bool invert, bool hideKnown, wxString* error = nullptr);
	// Whether the text compiles as a filter; the toolkit's reason in error
	// when not.
	static bool IsValidFilter(const wxString& text, wxString* error = nullptr);
	void EnableFilter(bool enable);
	bool IsFilterEnabled() const { return m_filterEnabled; }
	const wxString& GetFilterText() const { return m_filterText; }
	// The filter test of one result.
	bool IsResultShown(const CSearchFile* result) const;
	// Results of this search that the filter hides now.
	size_t GetHiddenCount() const { return m_hidden.size(); }

	void ShowChildren(CSearchFile* result, bool show);
	// Starts the download of every selected result into the category (-1:
	// the panel's category when its extended parameters are on, else 0).
	void DownloadSelected(int category);
	void UpdateItemColour(long row);
	void CopySettingsTo(CSearchListCtrl* other) const;

	// A lost server connection cut this list's search short.
	void SetInterrupted(bool interrupted) { m_interrupted = interrupted; }
	bool IsInterrupted() const { return m_interrupted; }

	// The row of the result, -1 when it has none.
	long FindResultRow(const CSearchFile* result) const;
	CSearchFile* GetResultAt(long row) const;

	// The text of a cell and the text colour of a row, as drawn: taken
	// from the row's result.
	wxString CellText(long row, int column) const;
	wxColour RowTextColour(long row) const;
	// The texts of the cells (also for the tests).
	static wxString StatusText(const CSearchFile& result);
	static wxString SourcesText(const CSearchFile& result);
	// Compares two results under a sort-order word (the list's sort
	// callback).
	static int CompareResults(wxUIntPtr data1, wxUIntPtr data2, long sortOrder);

	// CVeskListCtrl
	bool AllowsAlternateSort(int column) const override;
	wxString GetTTSText(unsigned row) const override;
	wxString GetLegacyColumnOrder() const override;
	void SetSortOrder(unsigned column, unsigned order) override;

protected:
	void OnDrawItem(long row, wxDC* dc, const wxRect& rect, const wxRect& rectHL, bool highlighted) override;

private:
	long AppendRow(CSearchFile* result);
	static wxColour TextColour(const CSearchFile& result, const wxColour& base);
	// Files a result the filter hides, in the list's order.
	void AddHidden(CSearchFile* result);
	void RemoveRow(long row);
	// Rebuilds the rows from the shown and hidden results with the filter
	// as it is now: kept rows and results that pass come back in sort order.
	void ReapplyFilter();
	CSearchDlg* FindPanel() const;
	void CopySettingsToOthers() const;

	void OnRightClick(wxListEvent& event);
	void OnColumnClick(wxListEvent& event);
	void OnColumnResized(wxListEvent& event);
	void OnActivated(wxListEvent& event);
	void OnRowRemoved(wxListEvent& event);
	void OnAllRowsRemoved(wxListEvent& event);
	void OnCopyLinks(wxCommandEvent& event);
	void OnStatisticsPage(wxCommandEvent& event);
	void OnRelatedFiles(wxCommandEvent& event);
	void OnDownload(wxCommandEvent& event);
	void OnDownloadInCategory(wxCommandEvent& event);

	uint32_t m_searchId = 0;
	wxRegEx m_filter;
	bool m_filterValid = false;
	wxString m_filterText = wxT(".*");
	bool m_invert = false;
	bool m_hideKnown = false;
	bool m_filterEnabled = false;
	bool m_interrupted = false;
	std::vector<CSearchFile*> m_hidden;
	// The results that have a row.
	std::unordered_set<const CSearchFile*> m_shown;

	wxDECLARE_EVENT_TABLE();
};
