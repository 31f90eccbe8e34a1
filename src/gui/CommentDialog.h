#pragma once

// The two comment dialogs: CCommentDialog edits the user's own comment and
// rating of a shared file; CCommentDialogLst lists the comments and ratings
// the sources of a download sent.
//
// Neither keeps a pointer to its file: the comment dialog keeps the file's
// hash and finds the file again in the shared-file list (or the download
// queue) when it applies; the comment list keeps the download's serial
// number and finds it in the download queue when it fills. A file that is
// gone by then gets nothing, and the dialog ends.
//
// Main thread only.

#include "base/Hash.h"

#include <wx/dialog.h>

#include <cstdint>

class CKnownFile;
class CPartFile;

class CCommentDialog : public wxDialog {
public:
	CCommentDialog(wxWindow* parent, CKnownFile* file);

	// The file, looked up now; null when it is gone.
	CKnownFile* GetFile() const;

private:
	void Apply();
	void OnApply(wxCommandEvent& event);
	void OnClear(wxCommandEvent& event);
	void OnCancel(wxCommandEvent& event);

	CMD4Digest m_hash;

	wxDECLARE_EVENT_TABLE();
};

class CCommentDialogLst : public wxDialog {
public:
	CCommentDialogLst(wxWindow* parent, CPartFile* file);
	~CCommentDialogLst() override;

	// Refills the list from the download's sources; ends the dialog when
	// the download is gone.
	void FillList();

	// The download, looked up now; null when it is gone.
	CPartFile* GetFile() const;

private:
	void ClearList();
	void Finish();
	void OnClose(wxCommandEvent& event);
	void OnRefresh(wxCommandEvent& event);
	static int SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder);

	uint64_t m_serial = 0;

	wxDECLARE_EVENT_TABLE();
};
