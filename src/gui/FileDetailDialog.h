#pragma once

// The file details dialog: the figures of a download, refreshed every 5
// seconds, the names its sources know the file by, and a rename field with
// a one-click clean-up of the name. It steps through the downloads it was
// given.
//
// The dialog keeps no pointer to a download: it keeps each download's
// serial number and looks the download up in the download queue whenever it
// needs it. A download cancelled or cleared while the dialog is open (by the
// core, a remote front-end or the web interface) leaves the dialog's list;
// the dialog then shows the next download it still has, and closes when none
// is left.
//
// Main thread only.

#include "gui/VeskListCtrl.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <cstdint>
#include <vector>

class CPartFile;

// The names under which the sources know the file, with how many sources
// use each name. The rows' item data are records owned by the list.
class CFileDetailListCtrl : public CVeskListCtrl {
public:
	CFileDetailListCtrl(wxWindow* parent, const wxSize& size = wxDefaultSize);
	~CFileDetailListCtrl() override;

	// Refills the rows from the download's sources: one row per remote file
	// name with the number of sources using it; names no source uses any
	// more go.
	void Refill(const CPartFile& file);
	void Clear();

	// The name of the row, empty for a row that is not there.
	wxString GetRowName(long row) const;
	int GetRowCount(long row) const;

private:
	struct NameEntry {
		wxString name;
		int count;
	};

	static int SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder);
	void OnSelected(wxListEvent& event);

	wxDECLARE_EVENT_TABLE();
};

// The name made tidy: words capitalised, separators as blanks, release
// tags dropped, the extension kept lower-cased.
wxString CleanupFileName(const wxString& name);

class CFileDetailDialog : public wxDialog {
public:
	// The downloads as the caller has them now, and the one to show first.
	CFileDetailDialog(wxWindow* parent, const std::vector<CPartFile*>& files, int index);
	~CFileDetailDialog() override;

	// Refills every figure; with first the rename field is reset to the
	// download's name as well.
	void UpdateData(bool first);

	// The download shown, looked up now; null when it is gone.
	CPartFile* GetShownFile() const;
	// How many of the downloads given are still in the dialog's list.
	size_t GetFileCount() const { return m_serials.size(); }
	bool IsRenameEdited() const { return m_renameEdited; }
	// The refresh timer's identifier.
	static const int RefreshTimerId = 1652;

private:
	// The shown download, looked up now. When it is gone, every download
	// that is gone leaves the list and the one after it is shown (changed is
	// set); null once none is left, and then the dialog has ended.
	CPartFile* CurrentFile(bool* changed);
	// Drops the downloads that are gone, keeping the shown one or, when it
	// went, the one after it; ends the dialog when none is left. True when
	// the shown download was among them.
	bool DropGone();
	// The dialog's end with code 0, modal or not.
	void Finish();
	void UpdateButtons(const CPartFile& file);
	bool Rename(CPartFile& file);
	// A name the dialog proposes, marked as edited.
	void SetRenameText(const wxString& text);

	void OnClose(wxCommandEvent& event);
	void OnCleanup(wxCommandEvent& event);
	void OnTakeover(wxCommandEvent& event);
	void OnNameActivated(wxListEvent& event);
	void OnShowComments(wxCommandEvent& event);
	void OnRenameText(wxCommandEvent& event);
	void OnOk(wxCommandEvent& event);
	void OnRename(wxCommandEvent& event);
	void OnPrevious(wxCommandEvent& event);
	void OnNext(wxCommandEvent& event);
	void OnTimer(wxTimerEvent& event);

	std::vector<uint64_t> m_serials;
	int m_index = 0;
	wxTimer m_timer;
	bool m_renameEdited = false;

	wxDECLARE_EVENT_TABLE();
};
