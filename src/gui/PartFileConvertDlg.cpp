/*
 * Shows the importer's jobs in a single window and turns the user's clicks into requests to the
 * core. Reports come in through the main window's update methods at the end, which pass them to
 * the static operations; those find the window through s_dialog and leave its controls alone while
 * that is null. Requests go the other way, as notifications carrying a job id or as a direct call
 * to scan a folder. Rows are found by the job id in their item data, and the shown revisions and
 * the removed ids decide whether a report may still change the list.
 */
#include "gui/PartFileConvertDlg.h"

#include "app/Notify.h"
#include "base/DisplayTexts.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "files/PartFileConvert.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/Images.h"
#include "gui/layouts/ImportHttpLayouts.h"

#include <wx/dirdlg.h>
#include <wx/gauge.h>
#include <wx/icon.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>

#include <algorithm>

CPartFileConvertDlg* CPartFileConvertDlg::s_dialog = nullptr;
// Static, so it outlives a closed dialog: a late report of a removed job is still refused by a
// window opened afterwards. No id is taken out again here.
std::set<unsigned> CPartFileConvertDlg::s_removedJobs;

namespace {

wxString ChooseFolderWithToolkit(wxWindow* parent, const wxString& message, const wxString& start)
{
	return wxDirSelector(message, start, wxDD_DEFAULT_STYLE, wxDefaultPosition, parent);
}

// Built on first use and returned by reference, so SetFolderChooser can replace it by assignment.
CPartFileConvertDlg::FolderChooser& Chooser()
{
	static CPartFileConvertDlg::FolderChooser chooser = ChooseFolderWithToolkit;
	return chooser;
}

// Hands a job id to the core as the argument of a notification; on the main
// thread the core acts on it at once.
void SendJobId(void (*command)(unsigned), unsigned jobId)
{
	VeskNotify::CVeskNotifier1<unsigned> notifier(command, jobId);
	VeskNotify::DispatchNotification(notifier);
}

} // namespace

void CPartFileConvertDlg::SetFolderChooser(FolderChooser chooser)
{
	// An empty function puts the toolkit's chooser back. OnAddImports calls the result untested,
	// and calling an empty std::function would throw.
	Chooser() = chooser ? std::move(chooser) : FolderChooser(ChooseFolderWithToolkit);
}

CPartFileConvertDlg::CPartFileConvertDlg()
	: wxDialog(nullptr, wxID_ANY, _("Import partfiles"), wxDefaultPosition, wxDefaultSize,
		  wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX)
{
	// The importer's picture of the tool bar.
	wxIcon icon;
	icon.CopyFromBitmap(PanelIconBitmap(32));
	SetIcon(icon);

	LayoutImportDialog(this, true, true);
	// Taken once: a later run of the builder on another window overwrites
	// the shared variable.
	m_statusSizer = dynamic_cast<wxStaticBoxSizer*>(g_importStatusSizer);
	// FindWindow can only find controls the layout has already built, so these lookups come after
	// it. A missing control, or one of another type, gives null, which is why later uses test the
	// pointers.
	m_jobList = dynamic_cast<wxListCtrl*>(FindWindow(ID_IMPORT_JOB_LIST));
	m_gauge = dynamic_cast<wxGauge*>(FindWindow(ID_IMPORT_GAUGE));
	if (m_gauge) {
		m_gauge->SetRange(100);
	}
	if (m_jobList) {
		m_jobList->InsertColumn(0, _("File name"), wxLIST_FORMAT_LEFT, 200);
		m_jobList->InsertColumn(1, _("State"), wxLIST_FORMAT_LEFT, 100);
		m_jobList->InsertColumn(2, _("Size"), wxLIST_FORMAT_LEFT, 100);
		m_jobList->InsertColumn(3, _("Filehash"), wxLIST_FORMAT_LEFT, 100);
	}

	Bind(wxEVT_BUTTON, &CPartFileConvertDlg::OnAddImports, this, ID_IMPORT_ADD);
	Bind(wxEVT_BUTTON, &CPartFileConvertDlg::OnRetrySelected, this, ID_IMPORT_RETRY);
	Bind(wxEVT_BUTTON, &CPartFileConvertDlg::OnRemoveSelected, this, ID_IMPORT_REMOVE);
	// Both ways of closing need their own handler: wxDialog by itself would only hide a modeless
	// dialog, and s_dialog would go on pointing to it.
	Bind(wxEVT_BUTTON, &CPartFileConvertDlg::OnCloseButton, this, wxID_CANCEL);
	Bind(wxEVT_CLOSE_WINDOW, &CPartFileConvertDlg::OnCloseWindow, this);
}

CPartFileConvertDlg::~CPartFileConvertDlg()
{
	// CloseGUI clears the pointer before the delayed deletion, and ShowGUI may have opened a new
	// dialog by then. Without this test the old dialog would clear the new one's pointer.
	if (s_dialog == this) {
		s_dialog = nullptr;
	}
}

void CPartFileConvertDlg::ShowGUI()
{
	if (s_dialog) {
		s_dialog->Show();
		s_dialog->Raise();
		return;
	}
	// The pointer must be set before the jobs are asked for, because UpdateJobInfo drops every
	// report while it is null.
	s_dialog = new CPartFileConvertDlg();
	s_dialog->Show();
	// Every job the importer has comes back as a row.
	VeskNotify::DispatchWithoutArguments(&VeskNotify::ShowAllImportJobs);
}

void CPartFileConvertDlg::CloseGUI()
{
	if (CPartFileConvertDlg* dialog = s_dialog) {
		// Cleared first: Destroy deletes a top-level window only later, and updates arriving in
		// between must not reach it.
		s_dialog = nullptr;
		dialog->Hide();
		dialog->Destroy();
	}
}

wxString CPartFileConvertDlg::GetStatusTitle() const
{
	return m_statusSizer ? m_statusSizer->GetStaticBox()->GetLabel() : wxString();
}

void CPartFileConvertDlg::SetStatusTitle(const wxString& title)
{
	if (m_statusSizer) {
		m_statusSizer->GetStaticBox()->SetLabel(title);
	}
}

void CPartFileConvertDlg::UpdateProgress(float percent, const wxString& text, const wxString& header)
{
	CPartFileConvertDlg* dialog = s_dialog;
	if (!dialog) {
		return;
	}
	// With a percentage of 42.789 the gauge stands at 42 while the text reads "42.79 %".
	if (dialog->m_gauge) {
		// Cut, not rounded; kept inside the gauge's range.
		dialog->m_gauge->SetValue(std::min(std::max(static_cast<int>(percent), 0), dialog->m_gauge->GetRange()));
	}
	wxWindow* percentText = dialog->FindWindow(ID_IMPORT_PERCENT);
	if (percentText) {
		percentText->SetLabel(wxString::Format(wxT("%.2f %%"), percent));
	}
	if (!text.empty()) {
		if (wxWindow* status = dialog->FindWindow(ID_IMPORT_STATUS_TEXT)) {
			status->SetLabel(text);
		}
	}
	// The texts change their width.
	if (percentText) {
		percentText->GetParent()->Layout();
	}
	if (!header.empty()) {
		dialog->SetStatusTitle(header);
	}
}

void CPartFileConvertDlg::ClearInfo()
{
	CPartFileConvertDlg* dialog = s_dialog;
	if (!dialog) {
		return;
	}
	dialog->SetStatusTitle(_("Waiting..."));
	if (wxWindow* percentText = dialog->FindWindow(ID_IMPORT_PERCENT)) {
		percentText->SetLabel(wxEmptyString);
	}
	if (dialog->m_gauge) {
		dialog->m_gauge->SetValue(0);
	}
	if (wxWindow* status = dialog->FindWindow(ID_IMPORT_STATUS_TEXT)) {
		status->SetLabel(wxEmptyString);
	}
}

long CPartFileConvertDlg::FindJobRow(unsigned jobId) const
{
	// Searches from the first row. A missing list gives -1 just like a missing row, so callers
	// need one test only.
	return m_jobList ? m_jobList->FindItem(-1, static_cast<wxUIntPtr>(jobId)) : -1;
}

void CPartFileConvertDlg::UpdateJobInfo(const ConvertInfo& info)
{
	CPartFileConvertDlg* dialog = s_dialog;
	if (!dialog || !dialog->m_jobList) {
		return;
	}
	if (s_removedJobs.count(info.id) != 0) {
		return;
	}
	const auto shown = dialog->m_shownRevisions.find(info.id);
	// Only strictly older reports are dropped: with revision 7 shown, 6 is ignored, while 7 and 8
	// are written. A job without an entry passes.
	if (shown != dialog->m_shownRevisions.end() && info.revision < shown->second) {
		return;
	}
	wxListCtrl* list = dialog->m_jobList;
	long row = dialog->FindJobRow(info.id);
	if (row == -1) {
		row = list->InsertItem(list->GetItemCount(), info.source.GetPrintableName());
		if (row == -1) {
			// The next report of the job tries again.
			return;
		}
		// Without the id as item data FindJobRow would miss this row, and each further report
		// would append another one.
		list->SetItemPtrData(row, static_cast<wxUIntPtr>(info.id));
	}
	// Until the job has a valid file name, its source stands in the first column.
	list->SetItem(row, 0, info.fileName.IsOk() ? info.fileName.GetPrintableName() : info.source.GetPrintableName());
	list->SetItem(row, 1, GetConvertStateText(info.state));
	list->SetItem(row, 2, info.size != 0
			? (CTextFormatter(_("%s (Disk: %s)")) % FormatSize(info.size) % FormatSize(info.spaceNeeded)).GetString()
			: wxString());
	list->SetItem(row, 3, info.fileHash);
	// Noted only once the row is filled, so a failed insertion leaves no revision behind that
	// could hold back the next report.
	dialog->m_shownRevisions[info.id] = info.revision;
}

void CPartFileConvertDlg::RemoveJobRow(unsigned jobId)
{
	// A report of the job still on its way must not bring the row back.
	s_removedJobs.insert(jobId);
	CPartFileConvertDlg* dialog = s_dialog;
	if (!dialog || !dialog->m_jobList) {
		return;
	}
	dialog->m_shownRevisions.erase(jobId);
	const long row = dialog->FindJobRow(jobId);
	if (row != -1) {
		dialog->m_jobList->DeleteItem(row);
	}
}

// Returns ids rather than row numbers, because RemoveJobRow shifts the rows: once row 2 is
// deleted, the former row 3 is row 2, but its job id is the same.
std::vector<unsigned> CPartFileConvertDlg::SelectedJobIds() const
{
	std::vector<unsigned> ids;
	if (!m_jobList) {
		return ids;
	}
	for (long row = m_jobList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
		 row = m_jobList->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		ids.push_back(static_cast<unsigned>(m_jobList->GetItemData(row)));
	}
	return ids;
}

void CPartFileConvertDlg::OnAddImports(wxCommandEvent&)
{
	const wxString folder = Chooser()(this,
		_("Please choose a folder to search for temporary downloads! (subfolders will be included)"),
		wxStandardPaths::Get().GetDocumentsDir());
	if (folder.empty()) {
		return;
	}
	const int answer = wxMessageBox(_("Do you want the source files of succesfully imported downloads be deleted?"),
		_("Remove sources?"), wxYES_NO | wxCANCEL | wxICON_QUESTION, this);
	// Cancelling gives up the whole import, whereas No still scans the folder and passes false as
	// the second argument.
	if (answer != wxYES && answer != wxNO) {
		return;
	}
	CPartFileConvert::ScanFolder(CFilePath(folder), answer == wxYES);
}

void CPartFileConvertDlg::OnRetrySelected(wxCommandEvent&)
{
	// The ids are taken first: the core's answers change the rows.
	for (unsigned jobId : SelectedJobIds()) {
		SendJobId(&VeskNotify::RetryImportJob, jobId);
	}
}

void CPartFileConvertDlg::OnRemoveSelected(wxCommandEvent&)
{
	// Each removed job's row goes at once, before the next id is sent.
	for (unsigned jobId : SelectedJobIds()) {
		SendJobId(&VeskNotify::RemoveImportJob, jobId);
	}
}

void CPartFileConvertDlg::OnCloseButton(wxCommandEvent&)
{
	CloseGUI();
}

void CPartFileConvertDlg::OnCloseWindow(wxCloseEvent&)
{
	CloseGUI();
}

// ---- the main window's import updates

void CdarnoDlg::ShowImportProgress(float percent, const wxString& text, const wxString& header)
{
	CPartFileConvertDlg::UpdateProgress(percent, text, header);
}

void CdarnoDlg::ShowImportJob(const ConvertInfo& info)
{
	CPartFileConvertDlg::UpdateJobInfo(info);
}

void CdarnoDlg::RemoveImportJobRow(unsigned jobId)
{
	CPartFileConvertDlg::RemoveJobRow(jobId);
}

void CdarnoDlg::ClearImportInfo()
{
	CPartFileConvertDlg::ClearInfo();
}

void CdarnoDlg::OnImportButton(wxCommandEvent&)
{
	if (m_ready) {
		CPartFileConvertDlg::ShowGUI();
	}
}
