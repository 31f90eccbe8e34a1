#pragma once

// The preferences dialog: a page list on the left and one page at a time on
// the right, seventeen pages laid out by the page builders. The controls are
// bound by identifier to the preference items; opening the dialog copies
// every preference into its control, OK copies them back and applies what
// changed (saving, reloading the shared files, restarting the network,
// warning about a needed restart), Cancel only hides the dialog. The dialog
// lives from the first use of the main window's Preferences tool until the
// program closes.
//
// Main thread only.

#include <wx/dialog.h>

#include <cstdint>
#include <map>
#include <vector>

class CDirectoryTreeCtrl;
class wxButton;
class wxChoice;
class wxCommandEvent;
class wxListCtrl;
class wxListEvent;
class wxScrollEvent;
class wxSpinEvent;
class wxCloseEvent;
class wxInitDialogEvent;

// Sends the window a check-box-clicked event for the check box of that id
// below it, carrying the box's state; nothing when it is no check box.
void SendCheckBoxClicked(wxWindow* window, int id);

// The file-type filter of the program choosers (browser, video player):
// every file, since programs here carry no extension of their own.
wxString ProgramChooserWildcard();

class PrefsUnifiedDlg : public wxDialog {
public:
	// The pages, in the order of the page list.
	enum Page {
		PAGE_GENERAL = 0,
		PAGE_I2P,
		PAGE_CONNECTION,
		PAGE_DIRECTORIES,
		PAGE_SERVERS,
		PAGE_FILES,
		PAGE_SOURCESDROPPING,
		PAGE_SECURITY,
		PAGE_INTERFACE,
		PAGE_STATISTICS,
		PAGE_FILTERS,
		PAGE_REMOTECONTROLS,
		PAGE_ONLINESIGNATURE,
		PAGE_GUITWEAKS,
		PAGE_CORETWEAKS,
		PAGE_EVENTS,
		PAGE_DEBUGGING,
		PAGE_COUNT
	};

	explicit PrefsUnifiedDlg(wxWindow* parent);
	~PrefsUnifiedDlg() override;

	// Copies every preference into its control and applies the enabling
	// rules; the main window calls it before each showing.
	bool LoadValuesIntoControls();
	// Copies every control back into its preference; the OK button's work
	// before it applies the changes.
	bool StoreValuesFromControls();
	void SetServersPageVisible(bool visible);
	bool IsServersPageVisible() const { return m_serversPageShown; }
	// The changed flag of the item bound to the id; false without one.
	bool IsItemChanged(int id) const;

	// The page list, a page's panel and its untranslated title.
	wxListCtrl* GetPageList() const { return m_pageList; }
	wxWindow* GetPagePanel(int page) const;
	static const wxChar* GetPageTitle(int page);
	// The panel shown now.
	wxWindow* GetCurrentPage() const { return m_currentPage; }
	// Shows the page as selecting its row does; false while its row is not
	// in the list.
	bool SelectPage(int page);
	CDirectoryTreeCtrl* GetShareTree() const { return m_shareTree; }
	// The statistics colour entry as edited (packed, red in the low byte).
	uint32_t GetEditedColour(int entry) const;

private:
	void BuildUserEventGroup(int row, const wxString& help, wxWindow* panel);
	wxWindow* Find(int id) const;
	void EnableControl(int id, bool enable);
	bool IsChecked(int id) const;
	void FillChangeLists();

	void HandleCheckBoxToggled(wxCommandEvent& event);
	void HandleOkButton(wxCommandEvent& event);
	void HandleCancelButton(wxCommandEvent& event);
	void HandleBrowseProgramButton(wxCommandEvent& event);
	void HandleBrowseFolderButton(wxCommandEvent& event);
	void HandleToolTipDelaySpin(wxSpinEvent& event);
	void HandleReloadIPFilter(wxCommandEvent& event);
	void HandleUpdateIPFilterFromUrl(wxCommandEvent& event);
	void HandlePickColourButton(wxCommandEvent& event);
	void HandleColourEntryChoice(wxCommandEvent& event);
	void HandlePageListSelection(wxListEvent& event);
	void HandleInitDialog(wxInitDialogEvent& event);
	void HandleSliderMoved(wxScrollEvent& event);
	void HandleMaxUploadSpin(wxSpinEvent& event);
	void HandleEventTypeSelection(wxListEvent& event);
	void HandleLanguageChoice(wxCommandEvent& event);
	void HandleCloseRequest(wxCloseEvent& event);
	void ShowPagePanel(wxWindow* page);

	wxListCtrl* m_pageList = nullptr;
	wxWindow* m_currentPage = nullptr;
	CDirectoryTreeCtrl* m_shareTree = nullptr;
	wxButton* m_colourButton = nullptr;
	wxChoice* m_colourChoice = nullptr;
	int m_serversPageIndex = PAGE_SERVERS;
	// The constructor lists the "Servers" row like every other.
	bool m_serversPageShown = true;
	wxWindow* m_serversPage = nullptr;
	std::vector<wxWindow*> m_pages;
	std::map<int, wxString> m_networkRestartTexts;
	std::map<int, wxString> m_programRestartTexts;
	// The statistics colours as opened and as edited.
	uint32_t m_openedColours[15] = {};
	uint32_t m_editedColours[15] = {};
};
