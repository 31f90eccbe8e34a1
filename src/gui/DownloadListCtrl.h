#pragma once

// The list of downloads in the upper half of the transfer panel: one
// owner-drawn row per download of the selected category tab, with its
// progress bar (part status, requested blocks, source frequency), a context
// menu and keys that send download commands to the core. The list keeps a
// record of every download it was told about, shown or not, so that a tab
// switch only shows and hides rows.
//
// Main thread only.

#include "gui/VeskListCtrl.h"

#include <wx/bitmap.h>
#include <wx/brush.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class CPartFile;
class CSegmentBarShader;
class wxMenu;

// The arguments of the preview command for a file: the template
// ("/Pexil/VideoPlayer", or the default player command when empty) is split
// into arguments once, as a shell would split it but never run through one;
// "$file" becomes "%PARTFILE"; without any placeholder the file's path is
// appended as one more argument. Then, inside each argument and in one pass,
// every "%PARTFILE" becomes path and every "%PARTNAME" becomes name; the
// values are not looked at again, so a placeholder inside a name stays text.
std::vector<wxString> BuildPreviewArguments(const wxString& command, const wxString& path, const wxString& name);
// The command the preview runs when none is set.
extern const wxChar* const DefaultPreviewCommand;

// A name that may replace a file's name: one bare file name (no "/", not
// "." or "..", not empty, no control characters).
bool IsBareFileName(const wxString& name);

// Draws the part-status bar of a download into the rectangle of the DC
// with the shader (flat or 3D colours and rendering).
void DrawFileStatusBar(CSegmentBarShader& shader, const CPartFile& file, wxDC& dc, const wxRect& rect, bool flat,
	unsigned depth);

class CDownloadListCtrl : public CVeskListCtrl {
public:
	CDownloadListCtrl(wxWindow* parent, wxWindowID id = 10029, const wxPoint& pos = wxDefaultPosition,
		const wxSize& size = wxDefaultSize);
	~CDownloadListCtrl() override;

	// From the core.
	void InsertPartFile(CPartFile* file);
	void ErasePartFile(CPartFile* file);
	void RefreshPartFile(const CPartFile* file);
	void ShowSourcesOfSelection();

	// From the transfer panel.
	void ChangeCategory(uint8_t category);
	void ClearCompleted();
	// Drops every row and every download the list knows.
	void RemoveAllFiles();
	uint8_t GetCategory() const { return m_category; }

	// The downloads of the selected rows, in row order.
	std::vector<CPartFile*> GetSelectedFiles() const;
	// The row of the download, -1 when it has none.
	long FindFileRow(const CPartFile* file) const;
	size_t GetKnownFileCount() const { return m_files.size(); }
	// The texts of a download's cells (column index as constructed).
	wxString GetCellText(const CPartFile& file, int column) const;
	// The context menu as a right click on the download would show it (the
	// caller owns it).
	wxMenu* BuildContextMenu(CPartFile* file);
	// Runs a menu command on the selected downloads as the menu would.
	void RunCommand(int id);
	// Renames the download when the name is a bare file name that differs
	// from the current one; false when refused.
	bool RenameDownload(CPartFile* file, const wxString& name);
	// Starts the preview of the download; false when it could not start.
	bool PreviewFile(CPartFile* file);
	// The file details dialog, modal, over the downloads of every row in row
	// order, opened at the row; automatic sorting waits while it is open.
	void ShowFileDetails(long row);

	void OnDrawItem(long row, wxDC* dc, const wxRect& rect, const wxRect& rectHL, bool highlighted) override;
	wxString GetTTSText(unsigned row) const override;
	wxString GetLegacyColumnOrder() const override;

	// The download of a row's item data.
	static CPartFile* FileOfData(wxUIntPtr data);

private:
	struct RowItem {
		uint32_t expiry = 0;
		std::unique_ptr<wxBitmap> bitmap;
		CPartFile* file = nullptr;
	};

	void ShowRow(RowItem* item, bool show);
	void UpdateRowCountLabel();
	void EnableClearButton(bool enable);
	bool IsClearButtonEnabled() const;
	void DrawCell(wxDC& dc, int column, const wxRect& cell, RowItem& item);
	static int wxCALLBACK SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder);
	static int Compare(const CPartFile& a, const CPartFile& b, unsigned column);

	void OnItemRightClick(wxListEvent& event);
	void OnItemActivated(wxListEvent& event);
	void OnItemMiddleClick(wxListEvent& event);
	void OnSelectionChanged(wxListEvent& event);
	void OnMenu(wxCommandEvent& event);
	void OnKeyDown(wxKeyEvent& event);

	std::map<CPartFile*, std::unique_ptr<RowItem>> m_files;
	wxMenu* m_menu = nullptr;
	wxBrush m_focusedBrush;
	wxBrush m_unfocusedBrush;
	uint8_t m_category = 0;
	bool m_refreshPending = false;
	int m_rowCount = 0;

	wxDECLARE_EVENT_TABLE();
};
