#pragma once

// The import dialog: the window of the importer of other clients'
// unfinished downloads (CPartFileConvert). It lists the import jobs with
// their state, shows the progress of the job that runs, and lets the user
// add folders, retry jobs and remove jobs.
//
// At most one is open; the static operations reach it through one pointer
// and do nothing while it is closed. The core never holds the dialog: its
// notifications come through the main window's GUI updates, which call the
// static operations below. Rows belong to jobs by their item data, the job
// id; they are appended and never sorted.
//
// Main thread only.

#include <wx/dialog.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

struct ConvertInfo;
class wxGauge;
class wxListCtrl;
class wxStaticBoxSizer;

class CPartFileConvertDlg : public wxDialog {
public:
	// Shows and raises the open dialog; without one, opens a new one and
	// has the core report every job it has, which fills the list.
	static void ShowGUI();
	// Hides and destroys the open dialog; the jobs go on in the core.
	static void CloseGUI();
	// The running job's progress: the gauge takes the percentage cut to an
	// integer, the percentage text shows it with two decimals; a non-empty
	// text replaces the status text, a non-empty header the box's title.
	static void UpdateProgress(float percent, const wxString& text, const wxString& header);
	// No job runs: "Waiting...", empty texts, the gauge at 0.
	static void ClearInfo();
	// Adds or refreshes the job's row. A report older than the one the row
	// shows, or one of a job the core has removed, changes nothing.
	static void UpdateJobInfo(const ConvertInfo& info);
	// The core removed the job: deletes its row, when there is one.
	static void RemoveJobRow(unsigned jobId);

	// The open dialog, or null.
	static CPartFileConvertDlg* GetOpenDialog() { return s_dialog; }

	// Asks the user for the folder to search: (parent, message, starting
	// folder) -> the chosen folder, empty when cancelled. By default the
	// toolkit's folder chooser; tests put their own.
	typedef std::function<wxString(wxWindow*, const wxString&, const wxString&)> FolderChooser;
	static void SetFolderChooser(FolderChooser chooser);

	wxListCtrl* GetJobList() const { return m_jobList; }
	wxGauge* GetGauge() const { return m_gauge; }
	// The status box's title.
	wxString GetStatusTitle() const;

private:
	CPartFileConvertDlg();
	~CPartFileConvertDlg() override;

	// The row whose item data is the job id, or -1.
	long FindJobRow(unsigned jobId) const;
	// The job ids of the selected rows, top to bottom.
	std::vector<unsigned> SelectedJobIds() const;
	void SetStatusTitle(const wxString& title);

	void OnAddImports(wxCommandEvent& event);
	void OnRetrySelected(wxCommandEvent& event);
	void OnRemoveSelected(wxCommandEvent& event);
	void OnCloseButton(wxCommandEvent& event);
	void OnCloseWindow(wxCloseEvent& event);

	static CPartFileConvertDlg* s_dialog;
	// The jobs the core has removed (their ids are never given again).
	static std::set<unsigned> s_removedJobs;
	// The revision of the report each row shows.
	std::map<unsigned, uint64_t> m_shownRevisions;

	wxListCtrl* m_jobList = nullptr;
	wxGauge* m_gauge = nullptr;
	wxStaticBoxSizer* m_statusSizer = nullptr;
};
