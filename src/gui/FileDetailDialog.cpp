/*
 * Shows the details of one download out of a list, refreshes them by timer, steps through the list
 * and renames the download. The dialog keeps serial numbers, not pointers, and looks the download
 * up anew before using it, so one that left the queue is noticed. CurrentFile and DropGone then
 * move on to a neighbour, and the handlers drop an edit meant for the old download. UpdateData
 * fills the controls, among them the list that counts the names sources give the file.
 */
#include "gui/FileDetailDialog.h"

#include "app/App.h"
#include "base/FilePath.h"
#include "base/Helpers.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"
#include "gui/CommentDialog.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/FileDetailLayouts.h"
#include "peers/PeerClient.h"

#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>

namespace {

// Every "&" doubled, so that a label shows a name as it is.
wxString EscapeLabel(wxString text)
{
	text.Replace(wxT("&"), wxT("&&"));
	return text;
}

CPartFile* DownloadBySerial(uint64_t serial)
{
	return g_app && g_app->downloadQueue ? g_app->downloadQueue->GetFileBySerial(serial) : nullptr;
}

// ---- the clean-up of a file name

bool IsNameSeparator(wxChar c)
{
	// wxStrchr also finds the terminating null, so a null character is ruled out separately.
	return wxStrchr(wxT(" \"(),-.[]{}"), c) != nullptr && c != 0;
}

// Replaces every whole word from by to: a word begins at the start or after
// a separator and ends at the end, before a separator or, with digitEnds,
// before a digit.
void ReplaceWholeWord(wxString& text, const wxString& from, const wxString& to, bool digitEnds)
{
	// The search resumes behind the text just handled, so a replacement is not scanned again. In
	// "cd1 vcd" with digitEnds the first "cd" becomes "CD", because the 1 may end it, while the
	// one in "vcd" stays, because a v precedes it.
	size_t at = 0;
	while ((at = text.find(from, at)) != wxString::npos) {
		const size_t end = at + from.length();
		const bool starts = at == 0 || IsNameSeparator(wxChar(text[at - 1]));
		const bool ends = end == text.length() || IsNameSeparator(wxChar(text[end])) || (digitEnds && wxIsdigit(wxChar(text[end])));
		if (starts && ends) {
			text.replace(at, from.length(), to);
			at += to.length();
		} else {
			at = end;
		}
	}
}

// The tags release groups put into names, deleted in this order.
const wxChar* const ReleaseTags[] = {
	wxT("www sharereactor com"),
	wxT("sharereactor"),
	wxT("downloaded from www filedonkey com"),
	wxT("deviance"),
	wxT("adunanza"),
	wxT("-ftv"),
	wxT("flt"),
	wxT("[]"),
	wxT("()"),
};

} // namespace

// Works on the part before the last period and appends the lower-cased extension at the end. The
// order of the steps matters: "My_Movie.CD1.By.Someone.AVI" becomes "my movie cd1 by someone",
// then "my movie CD1 by someone", then "My Movie CD1 By Someone" and at last "My Movie CD1 by
// Someone.avi".
wxString CleanupFileName(const wxString& name)
{
	wxString text = name;
	wxString extension;
	const int dot = text.Find(wxT('.'), true);
	if (dot > 0) {
		extension = text.Mid(dot).Lower();
		text.Truncate(dot);
		text.Replace(wxT("."), wxT(" "));
	}
	text.Replace(wxT("_"), wxT(" "));
	text.Replace(wxT("%20"), wxT(" "));
	// Matched in this exact spelling, so it has to go before the text is lowered.
	text.Replace(wxT("hYPNOTiC"), wxEmptyString);
	text.MakeLower();
	text.Replace(wxT("xxx"), wxT("XXX"));
	// The tags are lower case with blanks for periods, so they match only after the steps above.
	// "www sharereactor com" precedes "sharereactor", which would otherwise leave "www" and "com"
	// behind. The empty brackets come last to catch pairs such as "[sharereactor]" that lost their
	// content.
	for (const wxChar* tag : ReleaseTags) {
		text.Replace(tag, wxEmptyString);
	}
	ReplaceWholeWord(text, wxT("cd"), wxT("CD"), true);
	ReplaceWholeWord(text, wxT("vcd"), wxT("VCD"), true);
	ReplaceWholeWord(text, wxT("dvd"), wxT("DVD"), true);
	ReplaceWholeWord(text, wxT("iso"), wxT("ISO"), false);
	ReplaceWholeWord(text, wxT("pc"), wxT("PC"), false);
	if (text.length() > 1) {
		wxString out;
		out.reserve(text.length());
		for (wxChar c : text) {
			// The start counts as if a blank preceded it.
			const wxChar previous = out.empty() ? wxT(' ') : wxChar(out.Last());
			if (c == wxT(' ') && previous == wxT(' ')) {
				continue;
			}
			if (c == wxT('.') && !out.empty() && previous == wxT(' ')) {
				out.RemoveLast();
			}
			out += IsNameSeparator(previous) ? wxChar(wxToupper(c)) : c;
		}
		if (!out.empty() && out.Last() == wxT(' ')) {
			out.RemoveLast();
		}
		text = out;
	}
	// The capitals set above turned "by" into "By"; this must follow them.
	ReplaceWholeWord(text, wxT("By"), wxT("by"), false);
	return text + extension;
}

// ---- the names list

wxBEGIN_EVENT_TABLE(CFileDetailListCtrl, CVeskListCtrl)
	EVT_LIST_ITEM_SELECTED(IDC_LISTCTRLFILENAMES, CFileDetailListCtrl::OnSelected)
wxEND_EVENT_TABLE()

CFileDetailListCtrl::CFileDetailListCtrl(wxWindow* parent, const wxSize& size)
	: CVeskListCtrl(parent, IDC_LISTCTRLFILENAMES, wxDefaultPosition, size, wxLC_REPORT | wxSUNKEN_BORDER,
		  wxDefaultValidator, wxT("vesklistctrl"))
{
	InsertColumn(0, _("File Name"), wxLIST_FORMAT_LEFT, 370, wxEmptyString);
	InsertColumn(1, _("Sources"), wxLIST_FORMAT_LEFT, 70, wxEmptyString);
	SetSortFunc(SortProc);
	SetSortOrder(1, SortDescending);
}

CFileDetailListCtrl::~CFileDetailListCtrl()
{
	Clear();
}

// The item data of a row owns its NameEntry, so the entries are deleted by hand before the rows.
// Setting the data to 0 keeps a freed entry from being found while DeleteAllItems runs.
void CFileDetailListCtrl::Clear()
{
	for (long row = 0; row < GetItemCount(); ++row) {
		delete reinterpret_cast<NameEntry*>(GetItemData(row));
		SetItemData(row, 0);
	}
	DeleteAllItems();
}

wxString CFileDetailListCtrl::GetRowName(long row) const
{
	if (row < 0 || row >= GetItemCount()) {
		return wxString();
	}
	const NameEntry* entry = reinterpret_cast<const NameEntry*>(GetItemData(row));
	return entry ? entry->name : wxString();
}

int CFileDetailListCtrl::GetRowCount(long row) const
{
	if (row < 0 || row >= GetItemCount()) {
		return 0;
	}
	const NameEntry* entry = reinterpret_cast<const NameEntry*>(GetItemData(row));
	return entry ? entry->count : 0;
}

// Recounts in place, so that surviving rows are not rebuilt: counts go to zero, sources raise
// them, and rows still at zero are removed. With rows a and c and sources naming a, a and b, a
// ends at 2, b is added with 1 and c goes.
void CFileDetailListCtrl::Refill(const CPartFile& file)
{
	for (long row = 0; row < GetItemCount(); ++row) {
		reinterpret_cast<NameEntry*>(GetItemData(row))->count = 0;
	}
	bool added = false;
	for (const CClientRef& source : file.GetSourceList()) {
		if (!source || source->GetRequestFile() != &file || source->GetClientFilename().empty()) {
			continue;
		}
		const wxString& name = source->GetClientFilename();
		NameEntry* found = nullptr;
		for (long row = 0; row < GetItemCount() && !found; ++row) {
			NameEntry* entry = reinterpret_cast<NameEntry*>(GetItemData(row));
			// Names that differ only in case get separate rows, though SortProc ranks them equal.
			if (entry->name == name) {
				found = entry;
			}
		}
		if (found) {
			++found->count;
			continue;
		}
		const long row = InsertItem(0, name);
		// The rows are drawn on the list's own background colour.
		SetItemData(row, reinterpret_cast<wxUIntPtr>(new NameEntry{name, 1}));
		added = true;
	}
	// Runs backwards because deleting a row moves the later ones up. The data is cleared before
	// DeleteItem and the entry freed after it, so nothing meets a dangling pointer in between.
	for (long row = GetItemCount() - 1; row >= 0; --row) {
		NameEntry* entry = reinterpret_cast<NameEntry*>(GetItemData(row));
		if (entry->count == 0) {
			SetItemData(row, 0);
			DeleteItem(row);
			delete entry;
		} else {
			SetItem(row, 1, wxString::Format(wxT("%i"), entry->count));
		}
	}
	if (added) {
		ResortItems();
	}
}

// SortColumnMask picks the column out of sortOrder, and SortDescending flips the sign: counts 5
// and 2 give 1, then -1, so 5 comes first. A row without an entry compares equal.
int CFileDetailListCtrl::SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder)
{
	const NameEntry* a = reinterpret_cast<const NameEntry*>(data1);
	const NameEntry* b = reinterpret_cast<const NameEntry*>(data2);
	if (!a || !b) {
		return 0;
	}
	int result = 0;
	if ((sortOrder & SortColumnMask) == 0) {
		result = a->name.CmpNoCase(b->name);
	} else {
		result = a->count < b->count ? -1 : (a->count > b->count ? 1 : 0);
	}
	return (sortOrder & SortDescending) ? -result : result;
}

void CFileDetailListCtrl::OnSelected(wxListEvent& event)
{
	// One row at a time.
	for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
		 row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		// The control is created without wxLC_SINGLE_SEL, so other rows are deselected by hand;
		// OnTakeover reads just the first selected row.
		if (row != event.GetIndex()) {
			SetItemState(row, 0, wxLIST_STATE_SELECTED);
		}
	}
	event.Skip();
}

// ---- the dialog

wxBEGIN_EVENT_TABLE(CFileDetailDialog, wxDialog)
	EVT_BUTTON(wxID_OK, CFileDetailDialog::OnClose)
	EVT_BUTTON(IDC_BUTTONSTRIP, CFileDetailDialog::OnCleanup)
	EVT_BUTTON(IDC_TAKEOVER, CFileDetailDialog::OnTakeover)
	EVT_LIST_ITEM_ACTIVATED(IDC_LISTCTRLFILENAMES, CFileDetailDialog::OnNameActivated)
	EVT_BUTTON(IDC_CMTBT, CFileDetailDialog::OnShowComments)
	EVT_TEXT(IDC_FILENAME, CFileDetailDialog::OnRenameText)
	EVT_BUTTON(IDC_APPLY_AND_CLOSE, CFileDetailDialog::OnOk)
	EVT_BUTTON(IDC_APPLY, CFileDetailDialog::OnRename)
	EVT_BUTTON(IDC_PREVFILE, CFileDetailDialog::OnPrevious)
	EVT_BUTTON(IDC_NEXTFILE, CFileDetailDialog::OnNext)
	EVT_TIMER(CFileDetailDialog::RefreshTimerId, CFileDetailDialog::OnTimer)
wxEND_EVENT_TABLE()

CFileDetailDialog::CFileDetailDialog(wxWindow* parent, const std::vector<CPartFile*>& files, int index)
	: wxDialog(parent, wxID_ANY, _("File Details"), wxDefaultPosition, wxDefaultSize,
		  wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxMAXIMIZE_BOX, wxT("dialog")),
	  m_timer(this, RefreshTimerId)
{
	// Null entries are skipped, so the index is translated: for null, A, B and index 2, the
	// serials are A and B and m_index becomes 1.
	for (size_t i = 0; i < files.size(); ++i) {
		if (files[i]) {
			if (static_cast<int>(i) == index) {
				m_index = static_cast<int>(m_serials.size());
			}
			m_serials.push_back(files[i]->GetSerial());
		}
	}
	if (g_app) {
		++g_app->fileDetailsDialogs;
	}
	m_timer.Start(5000);
	// The layout precedes UpdateData, which finds its controls by ID; Fit follows, when the labels
	// have their real texts.
	LayoutFileDetailsDialog(this, true, true);
	UpdateData(true);
	GetSizer()->Fit(this);
	Layout();
}

CFileDetailDialog::~CFileDetailDialog()
{
	m_timer.Stop();
	if (g_app && g_app->fileDetailsDialogs > 0) {
		--g_app->fileDetailsDialogs;
	}
}

// Unlike CurrentFile, this neither switches downloads nor ends the dialog; it returns null when
// the shown one is gone.
CPartFile* CFileDetailDialog::GetShownFile() const
{
	return m_serials.empty() ? nullptr : DownloadBySerial(m_serials[m_index]);
}

// Removes the serials that no longer resolve and returns whether the shown one was among them. The
// local shown counts the survivors before it: with A, B, C and B shown, losing B leaves index 1,
// now C; losing C while it is shown gives 2, past the end, so it wraps to A. An emptied list ends
// the dialog.
bool CFileDetailDialog::DropGone()
{
	std::vector<uint64_t> kept;
	int shown = 0;
	bool shownGone = false;
	for (size_t i = 0; i < m_serials.size(); ++i) {
		const bool alive = DownloadBySerial(m_serials[i]) != nullptr;
		if (static_cast<int>(i) == m_index) {
			shownGone = !alive;
			shown = static_cast<int>(kept.size());
		}
		if (alive) {
			kept.push_back(m_serials[i]);
		}
	}
	m_serials.swap(kept);
	// A shown download that went leaves its place to the one after it.
	m_index = shown < static_cast<int>(m_serials.size()) ? shown : 0;
	if (m_serials.empty()) {
		Finish();
	}
	return shownGone;
}

// Returns the shown download or, when it is gone, the one taking its place, with changed set so
// that the caller can drop an action meant for the old one. Null means that no download is left.
CPartFile* CFileDetailDialog::CurrentFile(bool* changed)
{
	if (changed) {
		*changed = false;
	}
	if (m_serials.empty()) {
		return nullptr;
	}
	if (CPartFile* file = DownloadBySerial(m_serials[m_index])) {
		return file;
	}
	DropGone();
	if (m_serials.empty()) {
		return nullptr;
	}
	if (changed) {
		*changed = true;
	}
	return DownloadBySerial(m_serials[m_index]);
}

void CFileDetailDialog::Finish()
{
	// A dialog that is only hidden still exists and would go on refreshing if the timer ran.
	m_timer.Stop();
	if (IsModal()) {
		EndModal(0);
	} else {
		Hide();
	}
}

void CFileDetailDialog::UpdateData(bool first)
{
	bool changed = false;
	CPartFile* file = CurrentFile(&changed);
	if (!file) {
		return;
	}
	wxTextCtrl* rename = dynamic_cast<wxTextCtrl*>(FindWindow(IDC_FILENAME));
	// Filled only on the first display or after a switch, so a timer refresh leaves typed text
	// alone. ChangeValue, unlike SetValue, sends no text event, so OnRenameText does not take this
	// for an edit.
	if ((first || changed) && rename) {
		rename->ChangeValue(file->GetFileName().GetPrintableName());
		m_renameEdited = false;
	}
	auto set = [this](int id, const wxString& text) {
		if (wxStaticText* field = dynamic_cast<wxStaticText*>(FindWindow(id))) {
			field->SetLabel(text);
		}
	};
	set(IDC_FD_X0, EscapeLabel(ShortenPath(file->GetFileName(), false)));
	set(IDC_METFILE, EscapeLabel(ShortenPath(file->GetFullMetPath(), true)));
	set(IDC_FHASH, file->GetFileHash().Encode());
	set(IDC_FSIZE, wxString::Format(wxT("%llu bytes (%s)"), static_cast<unsigned long long>(file->GetFileSize()),
					   FormatSize(file->GetFileSize())));
	set(IDC_PFSTATUS, file->GetStatusText());
	set(IDC_PARTCOUNT, wxString::Format(wxT("%i (%i)"), int(file->GetPartCount()),
						   static_cast<int>(file->GetPartHashes().size())));
	set(IDC_TRANSFERRED, FormatSize(file->GetTransferred()));
	set(IDC_FD_STATS1, FormatSize(file->GetLostDueToCorruption()));
	set(IDC_FD_STATS2, FormatSize(file->GetGainDueToCompression()));
	set(IDC_FD_STATS3, FormatNumber(file->GetPartsSavedDueICH()));
	set(IDC_COMPLSIZE, FormatSize(file->GetCompletedSize()));
	set(IDC_PROCCOMPL, wxString::Format(_("%.1f%% done"), file->GetPercentCompleted()));
	set(IDC_DATARATE, wxString::Format(_("%.2f kB/s"), static_cast<double>(file->GetKBpsDown())));
	set(IDC_SOURCECOUNT, wxString::Format(wxT("%i"), int(file->GetSourceCount())));
	set(IDC_SOURCECOUNT2, wxString::Format(wxT("%i"), int(file->GetTransferringSrcCount())));
	// With 7 of 20 parts available the field shows "7 (35.0%)"; a part count of zero gives 0.0
	// instead of a division by zero.
	const int parts = file->GetPartCount();
	const int available = file->GetAvailablePartCount();
	set(IDC_PARTAVAILABLE, wxString::Format(wxT("%i (%.1f%%)"), available,
							   parts > 0 ? available * 100.0 / parts : 0.0));
	set(IDC_DLACTIVETIME, FormatDuration(file->GetDownloadActiveTime()));
	if (file->GetLastSeenComplete() == 0) {
		set(IDC_LASTSEENCOMPL, _("Unknown"));
	} else {
		const wxDateTime seen(static_cast<time_t>(file->GetLastSeenComplete()));
		set(IDC_LASTSEENCOMPL, seen.FormatDate() + wxT(" ") + seen.FormatTime());
	}
	UpdateButtons(*file);
	std::vector<SourceCommentEntry> comments;
	file->CollectSourceComments(comments);
	if (wxWindow* button = FindWindow(IDC_CMTBT)) {
		button->Enable(!comments.empty());
	}
	if (CFileDetailListCtrl* names = dynamic_cast<CFileDetailListCtrl*>(FindWindow(IDC_LISTCTRLFILENAMES))) {
		names->Refill(*file);
	}
	Layout();
}

// Renaming needs an edited name and a download that is neither complete nor completing. The
// default button follows, so Enter applies and closes when a rename is possible and otherwise just
// closes.
void CFileDetailDialog::UpdateButtons(const CPartFile& file)
{
	const uint8_t status = file.GetStatus();
	const bool canRename = status != PS_COMPLETE && status != PS_COMPLETING && m_renameEdited;
	if (wxWindow* rename = FindWindow(IDC_APPLY)) {
		rename->Enable(canRename);
	}
	if (wxButton* button = dynamic_cast<wxButton*>(FindWindow(canRename ? int(IDC_APPLY_AND_CLOSE) : int(wxID_OK)))) {
		button->SetDefault();
	}
}

// On false the typed text and m_renameEdited stay as they are, so the user can correct the name
// and try again.
bool CFileDetailDialog::Rename(CPartFile& file)
{
	wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(FindWindow(IDC_FILENAME));
	if (!field || !g_app || !g_app->sharedFiles) {
		return false;
	}
	const wxString text = field->GetValue();
	const CFilePath name(text);
	if (!name.IsOk() || CFilePath::AreSameFileNames(text, file.GetFileName().GetFileSystemName())) {
		return false;
	}
	if (!g_app->sharedFiles->RenameFile(&file, name)) {
		return false;
	}
	// The texts are read back from the file, so they show the names it has after the rename.
	if (wxStaticText* full = dynamic_cast<wxStaticText*>(FindWindow(IDC_FD_X0))) {
		full->SetLabel(EscapeLabel(file.GetFileName().GetPrintableName()));
	}
	if (wxStaticText* met = dynamic_cast<wxStaticText*>(FindWindow(IDC_METFILE))) {
		met->SetLabel(EscapeLabel(ShortenPath(file.GetFullMetPath(), true)));
	}
	field->ChangeValue(file.GetFileName().GetPrintableName());
	m_renameEdited = false;
	UpdateButtons(file);
	Layout();
	return true;
}

void CFileDetailDialog::SetRenameText(const wxString& text)
{
	bool changed = false;
	CPartFile* file = CurrentFile(&changed);
	if (!file) {
		return;
	}
	if (changed) {
		// The name was meant for a download that is gone.
		UpdateData(true);
		return;
	}
	if (wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(FindWindow(IDC_FILENAME))) {
		field->ChangeValue(text);
	}
	// ChangeValue raised no event, so the edit is marked by hand; otherwise the rename button
	// could stay disabled.
	m_renameEdited = true;
	UpdateButtons(*file);
}

void CFileDetailDialog::OnClose(wxCommandEvent&)
{
	Finish();
}

void CFileDetailDialog::OnCleanup(wxCommandEvent&)
{
	if (wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(FindWindow(IDC_FILENAME))) {
		SetRenameText(CleanupFileName(field->GetValue()));
	}
}

void CFileDetailDialog::OnTakeover(wxCommandEvent&)
{
	CFileDetailListCtrl* names = dynamic_cast<CFileDetailListCtrl*>(FindWindow(IDC_LISTCTRLFILENAMES));
	if (!names) {
		return;
	}
	const long row = names->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
	if (row != -1) {
		SetRenameText(names->GetRowName(row));
	}
}

void CFileDetailDialog::OnNameActivated(wxListEvent&)
{
	wxCommandEvent unused;
	OnTakeover(unused);
}

void CFileDetailDialog::OnShowComments(wxCommandEvent&)
{
	bool changed = false;
	CPartFile* file = CurrentFile(&changed);
	if (!file) {
		return;
	}
	if (changed) {
		UpdateData(true);
		return;
	}
	// No refresh beneath the comment list: the dialog must not end while
	// the comment list's modal loop runs inside it.
	m_timer.Stop();
	{
		CCommentDialogLst comments(this, file);
		comments.ShowModal();
	}
	// Finish stops the timer for good, so it is restarted only while a download remains.
	if (!m_serials.empty()) {
		m_timer.Start(5000);
		UpdateData(false);
	}
}

void CFileDetailDialog::OnRenameText(wxCommandEvent&)
{
	m_renameEdited = true;
	// Typing uses GetShownFile so that a key press cannot switch the download; the next refresh
	// does that.
	if (CPartFile* file = GetShownFile()) {
		UpdateButtons(*file);
	}
}

void CFileDetailDialog::OnOk(wxCommandEvent&)
{
	bool changed = false;
	CPartFile* file = CurrentFile(&changed);
	if (!file) {
		return;
	}
	// A new name typed for a download that is gone goes to no other one.
	if (!changed) {
		Rename(*file);
	}
	// The dialog ends whether or not Rename succeeded.
	Finish();
}

void CFileDetailDialog::OnRename(wxCommandEvent&)
{
	bool changed = false;
	CPartFile* file = CurrentFile(&changed);
	if (!file) {
		return;
	}
	if (changed) {
		UpdateData(true);
		return;
	}
	Rename(*file);
}

void CFileDetailDialog::OnPrevious(wxCommandEvent&)
{
	DropGone();
	if (m_serials.empty()) {
		return;
	}
	const int count = static_cast<int>(m_serials.size());
	// Adding count keeps the index from going negative: from 0 of 3 it goes to 2. If the shown
	// download went, DropGone already moved to its successor, and one step back from there is
	// still the right predecessor.
	m_index = (m_index + count - 1) % count;
	UpdateData(true);
}

void CFileDetailDialog::OnNext(wxCommandEvent&)
{
	const bool shownGone = DropGone();
	if (m_serials.empty()) {
		return;
	}
	// When the shown download went, DropGone already put its successor in place; another step
	// would skip that one.
	if (!shownGone) {
		m_index = (m_index + 1) % static_cast<int>(m_serials.size());
	}
	UpdateData(true);
}

void CFileDetailDialog::OnTimer(wxTimerEvent&)
{
	// Passing false keeps a typed name, unless the shown download is gone.
	UpdateData(false);
}
