/*
 * Shows the folders of the file system as a tree in which the user marks the ones to share. The
 * marked folders live in m_shared, a sorted map from a normalized path to the stored path; bold
 * type and the folder image are derived from it and redrawn by RefreshMarks. Tree items are
 * created lazily: an item starts with a placeholder child, and expanding it reads the folder from
 * disk. An item stores one path component, and its full path is put together by climbing to the
 * root. Sharing with subfolders walks the disk instead of the tree, so folders never expanded are
 * included.
 */
#include "gui/DirectoryTreeCtrl.h"

#include "base/Preferences.h"
#include "gui/layouts/Images.h"

#include <wx/filename.h>
#include <wx/imaglist.h>
#include <wx/intl.h>
#include <wx/progdlg.h>
#include <wx/utils.h>

#include <memory>
#include <set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

namespace {

const int ShareTreeId = 10174;

// Images of the tree's image list.
enum { IMAGE_FOLDER = 0, IMAGE_HOLDS_SHARED = 1 };

// The POSIX calls below need the path in the file system's encoding; FromNative is the way back.
std::string ToNative(const wxString& path)
{
	const wxScopedCharBuffer buffer = path.fn_str();
	return std::string(buffer.data(), buffer.length());
}

wxString FromNative(const char* name)
{
	return wxString(name, *wxConvFileName);
}

// An empty side adds no slash, which lets the hidden root, whose component is empty, take part in
// a path. "/" and "srv" give "/srv", and "/srv" and "pub" give "/srv/pub".
wxString JoinFolder(const wxString& parent, const wxString& name)
{
	if (parent.empty()) {
		return name;
	}
	if (name.empty()) {
		return parent;
	}
	return parent.EndsWith(wxT("/")) ? parent + name : parent + wxT("/") + name;
}

// File systems that hold no files to share: kernel views and device nodes.
bool IsVirtualFileSystemType(const std::string& type)
{
	static const char* const types[] = {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs",
		"debugfs", "tracefs", "pstore", "bpf", "configfs", "fusectl", "mqueue", "hugetlbfs", "binfmt_misc",
		"efivarfs", "autofs", "selinuxfs", "rpc_pipefs", "nsfs"};
	for (const char* each : types) {
		if (type == each) {
			return true;
		}
	}
	return false;
}

// The devices of the virtual file systems mounted now.
std::set<dev_t> VirtualDevices()
{
	std::set<dev_t> devices;
	FILE* mounts = std::fopen("/proc/self/mounts", "r");
	// When the mount table cannot be read the set stays empty, and IsVirtual has to rely on the
	// statfs check alone.
	if (!mounts) {
		return devices;
	}
	char line[4096];
	while (std::fgets(line, sizeof(line), mounts)) {
		char source[1024];
		char target[2048];
		char type[256];
		// The widths leave one byte in each buffer for the terminator. A line with fewer than
		// three fields is skipped.
		if (std::sscanf(line, "%1023s %2047s %255s", source, target, type) != 3) {
			continue;
		}
		if (!IsVirtualFileSystemType(type)) {
			continue;
		}
		// Blanks and other bytes in mount points are written as octal
		// escapes.
		std::string point;
		for (const char* p = target; *p; ++p) {
			// A blank is written as \040, and 0 * 64 + 4 * 8 + 0 gives 32. The tests run from left
			// to right and stop at the terminator, so a backslash near the end of the string reads
			// nothing beyond it.
			if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0'
				&& p[3] <= '7') {
				point += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
				p += 3;
			} else {
				point += *p;
			}
		}
		struct stat info;
		// A mount point reports the device of the file system mounted on it, the same number that
		// lstat gives for the folders inside it.
		if (::lstat(point.c_str(), &info) == 0) {
			devices.insert(info.st_dev);
		}
	}
	std::fclose(mounts);
	return devices;
}

// Recognizes a file system by the type number statfs reports, independent of the mount table. A
// path that cannot be queried counts as an ordinary one.
bool IsVirtualFileSystemMagic(const std::string& path)
{
	struct statfs info;
	if (::statfs(path.c_str(), &info) != 0) {
		return false;
	}
	switch (static_cast<unsigned long>(info.f_type)) {
	case 0x9fa0: // proc
	case 0x62656572: // sysfs
	case 0x1cd1: // devpts
	case 0x27e0eb: // cgroup
	case 0x63677270: // cgroup2
	case 0x64626720: // debugfs
	case 0x74726163: // tracefs
	case 0x73636673: // securityfs
	case 0x6e736673: // nsfs
		return true;
	default:
		return false;
	}
}

bool IsVirtual(const std::string& path, const struct stat& info, const std::set<dev_t>& devices)
{
	// The set lookup comes first because it needs no system call; statfs runs only for devices not
	// in the set.
	return devices.count(info.st_dev) != 0 || IsVirtualFileSystemMagic(path);
}

// The progress dialog of a long recursive walk; it appears only once the
// walk has reached many folders.
class CDialogProgress : public CShareWalkProgress {
public:
	explicit CDialogProgress(wxWindow* parent) : m_parent(parent) {}

	bool Step(const wxString& folder, size_t count) override
	{
		// The dialog is created at the first multiple of 32 from 200 on, which is 224, and updated
		// at 256, 288 and so on. Pulse returns false once the user has cancelled, and that stops
		// the walk.
		if (count < 200 || count % 32 != 0) {
			return true;
		}
		if (!m_dialog) {
			m_dialog.reset(new wxProgressDialog(_("Sharing folders"), _("Reading the folders to share..."), 100,
				m_parent, wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_ELAPSED_TIME));
		}
		return m_dialog->Pulse(
			wxString::Format(_("%lu folders read; now in:\n%s"), static_cast<unsigned long>(count), folder));
	}

private:
	wxWindow* m_parent;
	std::unique_ptr<wxProgressDialog> m_dialog;
};

} // namespace

// The path component of an item: a full path for the items right below the hidden root, a bare
// folder name further down. The tree control owns and deletes these objects. Placeholder items
// have none, which is how the other methods tell them apart.
class CDirectoryTreeCtrl::CItemData : public wxTreeItemData {
public:
	explicit CItemData(const wxString& component) : m_component(component) {}
	const wxString& GetComponent() const { return m_component; }

private:
	wxString m_component;
};

CDirectoryTreeCtrl::CDirectoryTreeCtrl(wxWindow* parent, const wxPoint& position, const wxSize& size)
	: wxTreeCtrl(parent, ShareTreeId, position, size,
		  wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT | wxSUNKEN_BORDER, wxDefaultValidator,
		  wxT("ShareTree"))
{
	Bind(wxEVT_TREE_ITEM_RIGHT_CLICK, &CDirectoryTreeCtrl::OnItemRightClick, this);
	Bind(wxEVT_TREE_ITEM_ACTIVATED, &CDirectoryTreeCtrl::OnItemActivated, this);
	Bind(wxEVT_TREE_ITEM_EXPANDING, &CDirectoryTreeCtrl::OnItemExpanding, this);
}

CDirectoryTreeCtrl::~CDirectoryTreeCtrl() = default;

// Brings a path into the one form used for keys and comparisons: absolute, without dots or a
// trailing slash, so "/srv/data/../pub/" becomes "/srv/pub". Links are not resolved, so two paths
// to one folder through a link remain two keys. An empty path stays empty, which callers take as
// "no folder".
wxString CDirectoryTreeCtrl::MakeFolderKey(const wxString& path)
{
	if (path.empty()) {
		return wxString();
	}
	wxFileName name = wxFileName::DirName(path);
	name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
	wxString key = name.GetPath(wxPATH_GET_VOLUME);
	while (key.length() > 1 && key.EndsWith(wxT("/"))) {
		key.RemoveLast();
	}
	return key.empty() ? wxString(wxT("/")) : key;
}

std::vector<wxString> CDirectoryTreeCtrl::GetRootFolders()
{
	std::vector<wxString> roots{wxT("/")};
	const wxString home = MakeFolderKey(wxGetHomeDir());
	// The home folder is a second entry point beside "/", so the same folder can appear twice in
	// the tree.
	if (!home.empty() && home != wxT("/") && wxFileName::DirExists(home)) {
		roots.push_back(home);
	}
	return roots;
}

bool CDirectoryTreeCtrl::IsVirtualFolder(const wxString& path)
{
	const std::string native = ToNative(path);
	struct stat info;
	if (::lstat(native.c_str(), &info) != 0) {
		return false;
	}
	return IsVirtual(native, info, VirtualDevices());
}

// Lists the direct subfolders by name, in the order readdir delivers them; hidden ones are
// included. A folder that cannot be opened gives an empty list, the same as one without
// subfolders.
std::vector<wxString> CDirectoryTreeCtrl::ListSubfolders(const wxString& path)
{
	std::vector<wxString> names;
	const std::string native = ToNative(path);
	DIR* dir = ::opendir(native.c_str());
	if (!dir) {
		return names;
	}
	while (struct dirent* entry = ::readdir(dir)) {
		const std::string name = entry->d_name;
		if (name == "." || name == "..") {
			continue;
		}
		const std::string full = native == "/" ? "/" + name : native + "/" + name;
		struct stat info;
		// lstat: a link to a folder is no folder of this tree.
		if (::lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
			names.push_back(FromNative(name.c_str()));
		}
	}
	::closedir(dir);
	return names;
}

// Walks depth first with a stack of its own, so deep trees cost no recursion. False means that the
// progress object stopped the walk; folders then holds a partial result. A folder that cannot be
// opened is still listed, without its children.
bool CDirectoryTreeCtrl::CollectFolders(const wxString& root, std::vector<wxString>& folders,
	CShareWalkProgress* progress)
{
	const std::set<dev_t> devices = VirtualDevices();
	std::set<std::pair<dev_t, ino_t>> visited;
	std::vector<std::string> pending{ToNative(MakeFolderKey(root))};
	while (!pending.empty()) {
		const std::string folder = pending.back();
		pending.pop_back();
		struct stat info;
		if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
			continue;
		}
		// Device and inode identify a folder, so one reached by a second path, such as a bind
		// mount, is taken once. A virtual folder is dropped together with everything below it.
		if (!visited.insert(std::make_pair(info.st_dev, info.st_ino)).second || IsVirtual(folder, info, devices)) {
			continue;
		}
		const wxString text = FromNative(folder.c_str());
		folders.push_back(text);
		if (progress && !progress->Step(text, folders.size())) {
			return false;
		}
		DIR* dir = ::opendir(folder.c_str());
		if (!dir) {
			continue;
		}
		std::vector<std::string> children;
		while (struct dirent* entry = ::readdir(dir)) {
			const std::string name = entry->d_name;
			if (name == "." || name == "..") {
				continue;
			}
			// Some file systems do not fill in the entry type. Such entries are kept here and
			// sorted out by the lstat when they leave the stack; links are dropped at once.
			if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
				continue;
			}
			children.push_back(folder == "/" ? "/" + name : folder + "/" + name);
		}
		::closedir(dir);
		// Reversed, so that the folders come out in the order of the file
		// system.
		pending.insert(pending.end(), children.rbegin(), children.rend());
	}
	return true;
}

void CDirectoryTreeCtrl::InitTree()
{
	if (m_populated) {
		return;
	}
	m_populated = true;

	wxImageList* images = new wxImageList(16, 16, true, 1);
	// The order of the two Add calls must match IMAGE_FOLDER and IMAGE_HOLDS_SHARED.
	images->Add(ListIconBitmap(1));
	images->Add(ListIconBitmap(2));
	// AssignImageList hands the list over to the tree control, which deletes it.
	AssignImageList(images);

	m_root = AddRoot(wxEmptyString, IMAGE_FOLDER, -1, new CItemData(wxString()));
	{
		wxBusyCursor busy;
		for (const wxString& root : GetRootFolders()) {
			AppendFolderItem(root, m_root);
		}
	}
	m_changed = false;
	RefreshMarks(m_root);
}

void CDirectoryTreeCtrl::LoadSharedFolders(const CPreferenceStore* store)
{
	if (!store) {
		return;
	}
	m_shared.clear();
	for (const CFilePath& path : store->GetSharedDirs()) {
		const wxString key = MakeFolderKey(path.GetFileSystemName());
		if (!key.empty()) {
			// The stored path is kept beside its key. When two paths give the same key, insert
			// keeps the first.
			m_shared.insert(std::make_pair(key, path));
		}
	}
	// Loading may come before or after InitTree: items created later take their marks from
	// m_shared, existing ones are updated here.
	if (m_populated) {
		RefreshMarks(m_root);
	}
}

std::vector<CFilePath> CDirectoryTreeCtrl::GetSharedFolderList() const
{
	std::vector<CFilePath> list;
	for (const auto& entry : m_shared) {
		list.push_back(entry.second);
	}
	return list;
}

// Climbs from the item to the hidden root and puts each component in front: "pub", then "/srv/pub"
// below a parent "srv" and the top item "/". A placeholder gives an empty path.
wxString CDirectoryTreeCtrl::GetItemPath(const wxTreeItemId& item) const
{
	wxString path;
	wxTreeItemId each = item;
	while (each.IsOk()) {
		const CItemData* data = static_cast<const CItemData*>(GetItemData(each));
		if (!data) {
			return wxString();
		}
		path = JoinFolder(data->GetComponent(), path);
		each = GetItemParent(each);
	}
	return path;
}

void CDirectoryTreeCtrl::AppendFolderItem(const wxString& component, const wxTreeItemId& parent)
{
	// The item has to be in the tree before its path can be asked for, since the path comes from
	// its parents.
	const wxTreeItemId item = AppendItem(parent, component, IMAGE_FOLDER, -1, new CItemData(component));
	const wxString path = GetItemPath(item);
	SetItemBold(item, IsFolderShared(path));
	SetItemImage(item, ContainsSharedFolder(path) ? IMAGE_HOLDS_SHARED : IMAGE_FOLDER);
	if (!ListSubfolders(path).empty()) {
		// A placeholder, so that the item shows an expand button.
		AppendItem(item, wxT("."));
	}
}

void CDirectoryTreeCtrl::AppendSubfolders(const wxTreeItemId& parent)
{
	const wxString path = GetItemPath(parent);
	if (path.empty()) {
		return;
	}
	for (const wxString& name : ListSubfolders(path)) {
		AppendFolderItem(name, parent);
	}
}

void CDirectoryTreeCtrl::RefreshMarks(const wxTreeItemId& item)
{
	wxTreeItemIdValue cookie;
	for (wxTreeItemId child = GetFirstChild(item, cookie); child.IsOk(); child = GetNextChild(item, cookie)) {
		// Placeholders carry no data and no marks.
		if (!GetItemData(child)) {
			continue;
		}
		const wxString path = GetItemPath(child);
		SetItemBold(child, IsFolderShared(path));
		SetItemImage(child, ContainsSharedFolder(path) ? IMAGE_HOLDS_SHARED : IMAGE_FOLDER);
		RefreshMarks(child);
	}
}

bool CDirectoryTreeCtrl::IsFolderShared(const wxString& path) const
{
	const wxString key = MakeFolderKey(path);
	return !key.empty() && m_shared.count(key) != 0;
}

// True for shared folders below the path; the folder itself does not count. Keys with the same
// beginning lie next to each other, so one lookup is enough: for "/srv" the probe is "/srv/",
// which finds "/srv/pub" but not "/srv2".
bool CDirectoryTreeCtrl::ContainsSharedFolder(const wxString& path) const
{
	const wxString key = MakeFolderKey(path);
	if (key.empty()) {
		return false;
	}
	const wxString probe = key == wxT("/") ? key : key + wxT("/");
	const auto next = m_shared.upper_bound(probe);
	return next != m_shared.end() && next->first.StartsWith(probe);
}

void CDirectoryTreeCtrl::AddSharedFolder(const wxString& path)
{
	const wxString key = MakeFolderKey(path);
	if (!key.empty() && m_shared.count(key) == 0) {
		m_shared.insert(std::make_pair(key, CFilePath(key)));
	}
}

void CDirectoryTreeCtrl::RemoveSharedFolder(const wxString& path, bool withSubfolders)
{
	const wxString key = MakeFolderKey(path);
	if (key.empty()) {
		return;
	}
	m_shared.erase(key);
	if (!withSubfolders) {
		return;
	}
	const wxString probe = key == wxT("/") ? key : key + wxT("/");
	auto it = m_shared.upper_bound(probe);
	// The same range as in ContainsSharedFolder; erase returns the next entry, so the iterator
	// stays valid.
	while (it != m_shared.end() && it->first.StartsWith(probe)) {
		it = m_shared.erase(it);
	}
}

bool CDirectoryTreeCtrl::ToggleShared(const wxTreeItemId& item, bool recursive)
{
	const wxString path = GetItemPath(item);
	if (path.empty()) {
		return true;
	}
	// The folder's own state decides the direction for the whole operation, whatever the state of
	// its subfolders.
	const bool share = !IsFolderShared(path);
	if (!recursive) {
		if (share) {
			AddSharedFolder(path);
		} else {
			RemoveSharedFolder(path, false);
		}
	} else if (share) {
		std::vector<wxString> folders;
		CDialogProgress dialog(this);
		bool complete;
		{
			wxBusyCursor busy;
			complete = CollectFolders(path, folders, m_progress ? m_progress : &dialog);
		}
		// A cancelled walk leaves m_shared untouched, because folders are added only after the
		// walk is complete.
		if (!complete) {
			return false;
		}
		for (const wxString& folder : folders) {
			AddSharedFolder(folder);
		}
	} else {
		RemoveSharedFolder(path, true);
	}
	m_changed = true;
	// The whole tree is refreshed, since a change also affects the images of the parents and a
	// second item for the same folder.
	RefreshMarks(m_root);
	return true;
}

wxTreeItemId CDirectoryTreeCtrl::FindFolderItem(const wxString& path)
{
	InitTree();
	const wxString key = MakeFolderKey(path);
	// The deepest root above the folder.
	wxTreeItemId best;
	size_t bestLength = 0;
	wxTreeItemIdValue cookie;
	for (wxTreeItemId top = GetFirstChild(m_root, cookie); top.IsOk(); top = GetNextChild(m_root, cookie)) {
		const wxString root = GetItemPath(top);
		const wxString probe = root == wxT("/") ? root : root + wxT("/");
		// The longest matching root wins: for "/home/u/docs" with the roots "/" and "/home/u" it
		// is the second, and "/docs" remains to be searched. The slash in the probe keeps
		// "/home/u2" from matching.
		if ((key == root || key.StartsWith(probe)) && root.length() >= bestLength) {
			best = top;
			bestLength = root.length();
		}
	}
	if (!best.IsOk()) {
		return best;
	}
	wxTreeItemId item = best;
	wxString rest = key.Mid(bestLength);
	while (!rest.empty()) {
		if (rest.StartsWith(wxT("/"))) {
			rest = rest.Mid(1);
			continue;
		}
		const wxString name = rest.BeforeFirst(wxT('/'));
		rest = rest.Mid(name.length());
		// Expanding runs OnItemExpanding, which replaces the placeholder with the real subfolders;
		// without it the search below would find no names.
		Expand(item);
		wxTreeItemId found;
		for (wxTreeItemId child = GetFirstChild(item, cookie); child.IsOk(); child = GetNextChild(item, cookie)) {
			const CItemData* data = static_cast<const CItemData*>(GetItemData(child));
			if (data && data->GetComponent() == name) {
				found = child;
				break;
			}
		}
		if (!found.IsOk()) {
			// The invalid item tells the caller that the folder is not in the tree.
			return found;
		}
		item = found;
	}
	return item;
}

void CDirectoryTreeCtrl::OnItemExpanding(wxTreeEvent& event)
{
	const wxTreeItemId item = event.GetItem();
	// The hidden root is left alone, because its children come from GetRootFolders and not from a
	// folder on disk.
	if (!item.IsOk() || item == m_root) {
		return;
	}
	// Every expansion reads the folder again.
	DeleteChildren(item);
	AppendSubfolders(item);
	// readdir gives no useful order, so the new items are sorted here.
	SortChildren(item);
}

void CDirectoryTreeCtrl::OnItemActivated(wxTreeEvent& event)
{
	ToggleShared(event.GetItem(), false);
}

// A right click toggles the folder with everything below it, while activating an item toggles that
// folder alone.
void CDirectoryTreeCtrl::OnItemRightClick(wxTreeEvent& event)
{
	ToggleShared(event.GetItem(), true);
}
