#pragma once

// The client lists: CGenericClientListCtrl keeps one owner-drawn row per
// (client, file) pair of the files it shows, follows the core's
// notifications that add, remove and refresh such rows, and draws the
// cells of a column table its subclass gives. CSourceListCtrl is the
// transfer panel's list of the sources of the selected downloads; the
// shared files panel's list of peers is the other (SharedFilesWnd.h).
//
// Rows are found through maps (client to records, record to its list row),
// so that a change of the selection, a refresh and the removal of rows do
// not search the rows one by one.
//
// Main thread only.

#include "app/Notify.h"
#include "gui/VeskListCtrl.h"
#include "peers/PeerClient.h"

#include <wx/bitmap.h>
#include <wx/brush.h>
#include <wx/listbase.h>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CKnownFile;
class CPartFile;
class CSegmentBarShader;

struct ClientListColumn {
	int id;
	const char* title;
	int width;
};

class CGenericClientListCtrl : public CVeskListCtrl {
public:
	struct ClientRow {
		uint32_t cacheTime = 0;
		std::unique_ptr<wxBitmap> bitmap;
		CKnownFile* file = nullptr;
		CClientRef client;
		uint32_t ecid = 0;
		SourceItemType type = UNAVAILABLE_SOURCE;
	};

	CGenericClientListCtrl(const wxString& tableName, wxWindow* parent, wxWindowID id, const wxString& name);
	~CGenericClientListCtrl() override;

	virtual int GetListKind() const = 0;
	virtual void SetFileShown(CKnownFile* file, bool shown) = 0;
	virtual bool IsSourceList() const = 0;

	// Shows the clients of the files (ordered by address).
	void ShowFilesClients(std::vector<CKnownFile*> files);
	// The file goes away: it is no longer shown and its rows go.
	void ForgetFile(CKnownFile* file);
	void InsertSourceRow(CKnownFile* file, const CClientRef& client, SourceItemType type);
	// file null: every row of the client.
	void EraseSourceRows(uint32_t ecid, const CKnownFile* file);
	void RefreshSourceRows(uint32_t ecid, SourceItemType type);

	bool IsFileShown(const CKnownFile* file) const;
	const std::vector<CKnownFile*>& GetShownFiles() const { return m_shownFiles; }
	int GetRowTotal() const { return m_rowTotal; }
	std::vector<ClientRow*> CollectSelectedRows() const;
	// The text of a row's cell for the column id (empty for drawn cells).
	wxString GetCellText(const ClientRow& row, int columnId) const;
	int CompareRowsByColumn(const ClientRow& a, const ClientRow& b, unsigned sortWord) const;
	// Rows of a higher item type first, whatever the direction; then the
	// column's values, negated for a descending sort word.
	static int CompareRowsWithId(const ClientRow& a, const ClientRow& b, int columnId, unsigned sortWord);

	void OnDrawItem(long row, wxDC* dc, const wxRect& rect, const wxRect& rectHL, bool highlighted) override;
	wxString GetTTSText(unsigned) const override { return wxString(); }

	// The source list is shown in its splitter (not collapsed).
	bool IsShownFlag() const { return m_shownFlag; }
	void SetShownFlag(bool shown) { m_shownFlag = shown; }

protected:
	void SetColumnTable(const ClientListColumn* table, size_t count)
	{
		m_columns = table;
		m_columnCount = count;
	}
	void SetUpColumns();
	int ColumnIdAt(int position) const;

private:
	void AddRow(CKnownFile* file, const CClientRef& client, SourceItemType type);
	// Removes the rows (one pass over the list's rows).
	void RemoveRows(const std::unordered_set<ClientRow*>& rows);
	void UpdateRowCount(int delta);
	// The list row of the record, -1 when it has none.
	long RowOf(const ClientRow* row);
	long CountedRowOf(const ClientRow* row) const;
	void CountRowPlaces();
	void NoteRowErased(const ClientRow* row);
	SourceItemType AdjustedType(const ClientRow& row, SourceItemType type) const;
	void DrawCell(wxDC& dc, int columnId, const wxRect& cell, ClientRow& row);
	void DrawSourcePartsBar(ClientRow& row, wxDC& dc, const wxRect& rect, bool flat);
	// The parts of the file the client has, as it told us.
	void DrawPeerPartsBar(const ClientRow& row, wxDC& dc, const wxRect& cell);
	static int CompareValues(int columnId, const CPeerClient& a, const CPeerClient& b);

	void OnItemRightClick(wxListEvent& event);
	void OnItemActivated(wxListEvent& event);
	void OnItemMiddleClick(wxListEvent& event);
	void OnMenu(wxCommandEvent& event);
	// The client details dialog of the row's client, modal.
	void ShowClientDetails(long index);

	const ClientListColumn* m_columns = nullptr;
	size_t m_columnCount = 0;
	std::multimap<uint32_t, std::unique_ptr<ClientRow>> m_rowsByClient;
	// Each record's place: its row when the places were last counted, or
	// the place after the last for a row appended since. Its row now is
	// its place less the erased places before it; a row found there is
	// checked to be the record's, and the places are counted anew when
	// not (after a sort, say).
	std::unordered_map<const ClientRow*, long> m_rowPlaces;
	std::vector<long> m_erasedPlaces;
	long m_nextPlace = 0;
	bool m_placesCounted = false;
	std::vector<CKnownFile*> m_shownFiles;
	int m_rowTotal = 0;
	wxBrush m_focusedBrush;
	wxBrush m_unfocusedBrush;
	bool m_shownFlag = false;

	wxDECLARE_EVENT_TABLE();
};

class CSourceListCtrl : public CGenericClientListCtrl {
public:
	CSourceListCtrl(wxWindow* parent, wxWindowID id = 10032, const wxString& name = wxT("sourcelistctrl"));
	~CSourceListCtrl() override;

	int GetListKind() const override { return 0; }
	void SetFileShown(CKnownFile* file, bool shown) override;
	bool IsSourceList() const override { return true; }

private:
	static int wxCALLBACK SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder);
};
