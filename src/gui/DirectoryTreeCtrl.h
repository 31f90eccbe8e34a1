#pragma once

// The shared-folder tree of the preferences dialog's "Directories" page
// (id 10174, window name "ShareTree"). Its top level holds the root folder
// "/" and the home folder; each level below is read from disk when it is
// expanded. A shared folder is shown bold; a folder below which a shared
// folder lies shows the second folder image. Double click (or Enter) shares
// or unshares one folder, a right click the folder with every folder below
// it.
//
// The tree keeps its own copy of the shared folders, by folder key: the
// absolute, normalised path ("." and ".." removed, "~" expanded, no
// trailing separator). Folder names are case-sensitive, as the file system
// is: "Music" and "music" are two folders.
//
// Listing and recursive sharing see only real folders: symbolic links are
// not followed, a folder reached twice (same device and inode) is walked
// once, and virtual file systems (proc, sys, devtmpfs and their kind) are
// skipped. A long recursive walk shows its progress and can be cancelled;
// a cancelled walk changes nothing.
//
// Main thread only.

#include "base/FilePath.h"

#include <wx/treectrl.h>

#include <map>
#include <vector>

class CPreferenceStore;

// Hears of every folder a recursive walk reaches.
class CShareWalkProgress {
public:
	virtual ~CShareWalkProgress() = default;
	// The walk has reached its count-th folder; false cancels it.
	virtual bool Step(const wxString& folder, size_t count) = 0;
};

class CDirectoryTreeCtrl : public wxTreeCtrl {
public:
	typedef std::map<wxString, CFilePath> SharedFolderMap;

	CDirectoryTreeCtrl(wxWindow* parent, const wxPoint& position, const wxSize& size);
	~CDirectoryTreeCtrl() override;

	// The first population (the roots); does nothing after the first call.
	void InitTree();
	bool IsPopulated() const { return m_populated; }
	// Replaces the shared folders by the store's (nothing without a store)
	// and refreshes the marks of the items listed.
	void LoadSharedFolders(const CPreferenceStore* store);
	// The shared folders in key order.
	const SharedFolderMap& GetSharedFolders() const { return m_shared; }
	std::vector<CFilePath> GetSharedFolderList() const;
	// Set by every change the user made; cleared at the first population.
	bool HasChanged() const { return m_changed; }

	// What a double click (recursive false) or a right click (true) on the
	// item does: the item's state decides the new state. False when a
	// recursive walk was cancelled (nothing changed then).
	bool ToggleShared(const wxTreeItemId& item, bool recursive);
	// The folder of an item; empty for the root and placeholders.
	wxString GetItemPath(const wxTreeItemId& item) const;
	// The listed item of the folder, expanding the levels above it; an
	// invalid id when the folder is not below a root.
	wxTreeItemId FindFolderItem(const wxString& path);

	bool IsFolderShared(const wxString& path) const;
	// True when a shared folder lies strictly below the folder.
	bool ContainsSharedFolder(const wxString& path) const;

	// Recursive walks report to this one (not owned) instead of the
	// progress dialog; null restores the dialog.
	void SetWalkProgress(CShareWalkProgress* progress) { m_progress = progress; }

	// The folder key of a path.
	static wxString MakeFolderKey(const wxString& path);
	// "/" and the home folder (when it is another folder).
	static std::vector<wxString> GetRootFolders();
	// Whether the folder lies on a virtual file system (proc, sys, devtmpfs
	// and the like).
	static bool IsVirtualFolder(const wxString& path);
	// The real subfolders of a folder (hidden ones included, no links), in
	// the order the file system gives them.
	static std::vector<wxString> ListSubfolders(const wxString& path);
	// The folder and every real folder below it, each once, virtual file
	// systems left out. False when the progress cancelled the walk.
	static bool CollectFolders(const wxString& root, std::vector<wxString>& folders, CShareWalkProgress* progress);

private:
	class CItemData;

	void AppendFolderItem(const wxString& component, const wxTreeItemId& parent);
	void AppendSubfolders(const wxTreeItemId& parent);
	void RefreshMarks(const wxTreeItemId& item);
	void AddSharedFolder(const wxString& path);
	void RemoveSharedFolder(const wxString& path, bool withSubfolders);

	void OnItemRightClick(wxTreeEvent& event);
	void OnItemActivated(wxTreeEvent& event);
	void OnItemExpanding(wxTreeEvent& event);

	SharedFolderMap m_shared;
	wxTreeItemId m_root;
	bool m_changed = false;
	bool m_populated = false;
	CShareWalkProgress* m_progress = nullptr;
};
