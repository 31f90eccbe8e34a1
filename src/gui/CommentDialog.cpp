/*
 * Implements a dialog that edits the comment and rating of a file and a dialog that lists the
 * comments collected from a download's sources. Both store a key at construction, a hash or a
 * serial number, and turn it back into a file each time they need one. The editor hands its values
 * to the core through VeskNotify. In the list, every row owns a heap copy of its entry through the
 * item data: FillList creates the copies, SortProc compares them and ClearList deletes them.
 */
#include "gui/CommentDialog.h"

#include "app/App.h"
#include "app/Notify.h"
#include "base/Helpers.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"
#include "gui/VeskListCtrl.h"
#include "gui/layouts/FileDetailLayouts.h"

#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <vector>

// ---- the comment dialog

wxBEGIN_EVENT_TABLE(CCommentDialog, wxDialog)
	EVT_TEXT_ENTER(IDC_CMT_TEXT, CCommentDialog::OnApply)
	EVT_BUTTON(IDC_CMT_OK, CCommentDialog::OnApply)
	EVT_BUTTON(IDC_FC_CLEAR, CCommentDialog::OnClear)
	EVT_BUTTON(IDC_CMT_CANCEL, CCommentDialog::OnCancel)
wxEND_EVENT_TABLE()

CCommentDialog::CCommentDialog(wxWindow* parent, CKnownFile* file)
	: wxDialog(parent, wxID_ANY, _("File Comments"), wxDefaultPosition, wxDefaultSize,
		  wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, wxT("dialog"))
{
	// Without a file the hash stays empty, GetFile then returns null and Apply ends the dialog
	// without storing anything.
	if (file) {
		m_hash = file->GetFileHash();
	}
	LayoutCommentDialog(this, true, true);
	Fit();
	Centre();
	if (wxTextCtrl* comment = dynamic_cast<wxTextCtrl*>(FindWindow(IDC_CMT_TEXT))) {
		comment->SetMaxLength(50);
		if (file) {
			comment->ChangeValue(file->GetComment());
		}
	}
	if (wxChoice* rating = dynamic_cast<wxChoice*>(FindWindow(IDC_RATELIST))) {
		const uint8_t value = file ? file->GetRating() : 0;
		// A rating beyond the choices falls back to the first entry: with five entries, 4 is
		// selected as it is and 5 becomes 0.
		rating->SetSelection(value < rating->GetCount() ? value : 0);
	}
}

CKnownFile* CCommentDialog::GetFile() const
{
	if (!g_app || m_hash.IsEmpty()) {
		return nullptr;
	}
	// A file found in the shared list wins; the download queue is asked only when that list is
	// absent or does not know the hash.
	CKnownFile* file = g_app->sharedFiles ? g_app->sharedFiles->GetFileByHash(m_hash) : nullptr;
	if (!file && g_app->downloadQueue) {
		file = g_app->downloadQueue->GetFileByHash(m_hash);
	}
	return file;
}

void CCommentDialog::Apply()
{
	wxTextCtrl* comment = dynamic_cast<wxTextCtrl*>(FindWindow(IDC_CMT_TEXT));
	wxChoice* rating = dynamic_cast<wxChoice*>(FindWindow(IDC_RATELIST));
	CKnownFile* file = GetFile();
	if (file && comment && rating) {
		// GetSelection gives -1 when nothing is selected. The cast would turn that into 255, so
		// anything below 1 is sent as 0.
		const int selected = rating->GetSelection();
		VeskNotify::DispatchWithKnownFileTextAndByte(VeskNotify::SetCommentAndRating, file, comment->GetValue(),
			static_cast<uint8_t>(selected > 0 ? selected : 0));
	}
	if (IsModal()) {
		EndModal(0);
	} else {
		Hide();
	}
}

void CCommentDialog::OnApply(wxCommandEvent&)
{
	Apply();
}

// Empties the field and no more: the rating keeps its selection, and the stored comment changes
// only through Apply.
void CCommentDialog::OnClear(wxCommandEvent&)
{
	if (wxTextCtrl* comment = dynamic_cast<wxTextCtrl*>(FindWindow(IDC_CMT_TEXT))) {
		comment->Clear();
	}
}

void CCommentDialog::OnCancel(wxCommandEvent&)
{
	if (IsModal()) {
		EndModal(0);
	} else {
		Hide();
	}
}

// ---- the comment list

namespace {

CVeskListCtrl* CommentList(wxWindow* dialog)
{
	return dynamic_cast<CVeskListCtrl*>(dialog->FindWindow(IDC_LST));
}

} // namespace

wxBEGIN_EVENT_TABLE(CCommentDialogLst, wxDialog)
	EVT_BUTTON(IDC_CMT_OK, CCommentDialogLst::OnClose)
	EVT_BUTTON(IDC_CMT_REFRESH, CCommentDialogLst::OnRefresh)
wxEND_EVENT_TABLE()

CCommentDialogLst::CCommentDialogLst(wxWindow* parent, CPartFile* file)
	: wxDialog(parent, wxID_ANY, _("File Comments"), wxDefaultPosition, wxDefaultSize,
		  wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX, wxT("dialog"))
{
	if (file) {
		// A serial of 0 stands for "no download"; GetFile returns null for it without asking the
		// queue.
		m_serial = file->GetSerial();
	}
	LayoutCommentListDialog(this, true, true);
	if (CVeskListCtrl* list = CommentList(this)) {
		list->InsertColumn(0, _("Username"), wxLIST_FORMAT_LEFT, 130, wxEmptyString);
		list->InsertColumn(1, _("File Name"), wxLIST_FORMAT_LEFT, 130, wxEmptyString);
		list->InsertColumn(2, _("Rating"), wxLIST_FORMAT_LEFT, 80, wxEmptyString);
		list->InsertColumn(3, _("Comment"), wxLIST_FORMAT_LEFT, 340, wxEmptyString);
		list->SetSortFunc(SortProc);
	}
	FillList();
}

CCommentDialogLst::~CCommentDialogLst()
{
	// The list control does not delete item data, so the entries must go here, while the child
	// window still exists; wxWidgets destroys the children later, in the base class destructor.
	ClearList();
}

CPartFile* CCommentDialogLst::GetFile() const
{
	return g_app && g_app->downloadQueue && m_serial ? g_app->downloadQueue->GetFileBySerial(m_serial) : nullptr;
}

void CCommentDialogLst::ClearList()
{
	CVeskListCtrl* list = CommentList(this);
	if (!list) {
		return;
	}
	for (long row = 0; row < list->GetItemCount(); ++row) {
		delete reinterpret_cast<SourceCommentEntry*>(list->GetItemData(row));
		// The data is zeroed once its entry is deleted, so no row is left with a dangling pointer;
		// SortProc treats 0 as equal to everything.
		list->SetItemData(row, 0);
	}
	list->DeleteAllItems();
}

void CCommentDialogLst::Finish()
{
	if (IsModal()) {
		EndModal(0);
	} else {
		Hide();
	}
}

void CCommentDialogLst::FillList()
{
	// The old rows go first, even when the download turns out to be gone.
	ClearList();
	CVeskListCtrl* list = CommentList(this);
	CPartFile* file = GetFile();
	if (!file) {
		Finish();
		return;
	}
	std::vector<SourceCommentEntry> entries;
	file->CollectSourceComments(entries);
	unsigned shown = 0;
	for (const SourceCommentEntry& entry : entries) {
		if (!list || CPreferenceStore::IsCommentFiltered(entry.comment)) {
			continue;
		}
		const long row = list->InsertItem(list->GetItemCount(), entry.userName);
		list->SetItem(row, 1, entry.fileName);
		list->SetItem(row, 2, GetRatingText(entry.rating));
		list->SetItem(row, 3, entry.comment);
		// The row gets a copy of its own because the vector ends with this function.
		list->SetItemData(row, reinterpret_cast<wxUIntPtr>(new SourceCommentEntry(entry)));
		++shown;
	}
	if (wxStaticText* count = dynamic_cast<wxStaticText*>(FindWindow(IDC_CMSTATUS))) {
		count->SetLabel(shown == 0 ? wxString(_("No comments"))
		                           : wxString::Format(wxPLURAL("%u comment", "%u comments", shown), shown));
		count->GetParent()->Layout();
	}
	file->RecalcSourceRatings();
}

// sortOrder carries the column in its masked bits and the direction in a flag. For ratings 2 and 5
// in column 2 the result is -1, and 1 with SortDescending set.
int CCommentDialogLst::SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder)
{
	const SourceCommentEntry* a = reinterpret_cast<const SourceCommentEntry*>(data1);
	const SourceCommentEntry* b = reinterpret_cast<const SourceCommentEntry*>(data2);
	if (!a || !b) {
		return 0;
	}
	int result = 0;
	switch (sortOrder & SortColumnMask) {
		case 0:
			result = a->userName.Cmp(b->userName);
			break;
		case 1:
			result = a->fileName.Cmp(b->fileName);
			break;
		case 2:
			result = a->rating < b->rating ? -1 : (a->rating > b->rating ? 1 : 0);
			break;
		default:
			result = a->comment.Cmp(b->comment);
			break;
	}
	return (sortOrder & SortDescending) ? -result : result;
}

void CCommentDialogLst::OnClose(wxCommandEvent&)
{
	Finish();
}

void CCommentDialogLst::OnRefresh(wxCommandEvent&)
{
	FillList();
}
