#pragma once

// The search panel: the search form, one tab of results per search in a
// closable notebook, and the progress gauge. From the form it builds the
// criteria and the type of a search and starts it in the core's search
// list; the results come back through the core's notifications, which find
// the tab of their search id here. The "FileHash" type opens a web search
// page instead.
//
// Main thread only.

#include <wx/arrstr.h>
#include <wx/panel.h>

#include <cstdint>
#include <vector>

class CSearchListCtrl;
class CSearchFile;
class CVeskNotebook;
class wxGauge;
class wxListEvent;
class wxBookCtrlEvent;

// The text with every byte of its UTF-8 form percent-encoded except the
// unreserved characters (letters, digits, "-", ".", "_", "~"): a value that
// cannot end or change any part of the address it is put into.
wxString PercentEncodeUrlText(const wxString& text);

// The web file-hash search address: the template with each "FILENAME"
// replaced by the encoded text.
wxString BuildFileHashSearchUrl(const wxString& urlTemplate, const wxString& text);

// The search types the entries of the type choice stand for.
enum SearchTypeIndex {
	SEARCH_TYPE_LOCAL = 0,
	SEARCH_TYPE_GLOBAL = 1,
	SEARCH_TYPE_KAD = 2,
	SEARCH_TYPE_FILEHASH = 3
};

// The entries of the type choice for the network switches, as type
// indexes: Local and Global with eD2k, Kad with Kademlia, FileHash always.
std::vector<int> SearchTypeEntries(bool ed2k, bool kad);

class CSearchDlg : public wxPanel {
public:
	explicit CSearchDlg(wxWindow* parent);
	~CSearchDlg() override;

	// The first tab whose list shows the search id; null when none (and for
	// id 0).
	CSearchListCtrl* FindResultList(uint32_t searchId) const;
	// Some tab's title, cut before its first blank, is the name.
	bool HasTabNamed(const wxString& name) const;
	// A new selected tab with its list showing the results of the id.
	void OpenResultTab(const wxString& title, uint32_t searchId);
	// Gauge 0, "Stop" off, "Start" on exactly when there is search text.
	void RestoreIdleControls();
	// A leading "!" leaves the titles of the tabs of the id (0: of all);
	// the end of the Kademlia search started last makes the buttons idle.
	void MarkTabsFinished(uint32_t searchId);
	// The tab of the id says that the lost server connection ended its
	// search.
	void MarkTabInterrupted(uint32_t searchId);
	// The tab's title: its name and its row count (with the hidden ones).
	void RefreshTabHitCount(CSearchListCtrl* list);
	void FillCategoryChoice();
	void FillSearchTypeChoice();
	// Starts a search from the form (also the related-files search).
	void StartNewSearch();
	void SetProgress(unsigned percent);

	// The core's results reach their tabs.
	void AddResult(CSearchFile* result);
	void RefreshResult(CSearchFile* result);
	// The core is about to delete the results of the id.
	void RemoveResultRows(uint32_t searchId);
	// A browsed client's shared files come under the id: a tab titled with
	// the user's name and " (0)" is opened unless one shows that id.
	void ShowClientFileList(const wxString& userName, uint32_t searchId);

	// The search type the selected entry stands for; -1 for none.
	int GetSelectedTypeIndex() const;
	CVeskNotebook* GetNotebook() const { return m_notebook; }
	wxGauge* GetGauge() const { return m_gauge; }
	// The filter the tabs use, as last applied.
	const wxString& GetAppliedFilter() const { return m_appliedFilter; }

	// The millisecond clock of the start rule (low 32 bits); tests set
	// their own.
	typedef uint32_t (*TickSource)();
	static void SetTickSource(TickSource source);

private:
	void OnStartSearch(wxCommandEvent& event);
	void OnStopSearch(wxCommandEvent& event);
	void StopSearch();
	void OnResultSelected(wxListEvent& event);
	void OnDownload(wxCommandEvent& event);
	void OnResetFields(wxCommandEvent& event);
	void OnClearAll(wxCommandEvent& event);
	void OnExtendedToggled(wxCommandEvent& event);
	void OnFilteringToggled(wxCommandEvent& event);
	void OnSearchClosed(wxBookCtrlEvent& event);
	void OnPageChanged(wxBookCtrlEvent& event);
	void OnFieldChanged(wxEvent& event);
	void OnFilterResults(wxCommandEvent& event);

	void EnableControl(int id, bool enable);
	bool IsTicked(int id) const;
	wxString GetText(int id) const;
	CSearchListCtrl* ListOfPage(size_t page) const;

	uint32_t m_lastStartTick = 0;
	// The Kademlia search the panel started last, while it runs (0: none);
	// its end makes the buttons idle.
	uint32_t m_runningSearchId = 0;
	wxGauge* m_gauge = nullptr;
	CVeskNotebook* m_notebook = nullptr;
	wxArrayString m_typeNames;
	// The type index of each entry of the type choice.
	std::vector<int> m_typeEntries;
	// The filter the tabs were given last: an invalid text typed since is
	// not it.
	wxString m_appliedFilter;
	bool m_appliedInvert = false;
	bool m_appliedHideKnown = false;
};
