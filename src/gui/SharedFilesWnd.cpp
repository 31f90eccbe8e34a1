/*
 * Shows the shared files in an owner-drawn list, the clients of those files in a second list, and
 * gauges that set the selected files against the whole share. Each row of the shared list holds
 * only a CKnownFile pointer; drawing, sorting and the menu commands read the file through it, so a
 * file must keep its address and outlive its row. Changes of the row count or the show mode end in
 * RefreshSelectionStats, which sums the counters and tells the peer list whose clients to show.
 * The constructor reads the saved layout, RestoreSplitter applies it and the destructor writes it
 * back.
 */
#include "gui/SharedFilesWnd.h"

#include "app/App.h"
#include "app/AppCommon.h"
#include "app/LinkHandover.h"
#include "app/Notify.h"
#include "base/DisplayTexts.h"
#include "base/Helpers.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "gui/CommentDialog.h"
#include "gui/GuiClipboard.h"
#include "gui/RgbColour.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/Images.h"
#include "gui/layouts/SharedChatLayouts.h"
#include "kademlia/Kademlia.h"
#include "peers/PeerClient.h"
#include "peers/UploadQueue.h"
#include "servers/LinkCollection.h"

#include <wx/bmpbuttn.h>
#include <wx/config.h>
#include <wx/dc.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/radiobox.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <climits>

namespace {

// The constructor reads these three keys and the destructor writes them, so a renamed key loses
// the user's saved setting.
const wxChar* const SplitterKey = wxT("/GUI/SharedWnd/Splitter");
const wxChar* const ShowClientListKey = wxT("/GUI/SharedWnd/ShowClientList");
const wxChar* const ClientShowModeKey = wxT("/GUI/SharedWnd/ClientShowMode");

// The bytes of one eD2k part.
constexpr uint64_t PartBytes = 9728000;

// The colour with every channel at percent of its value, at most 255.
CRgbColour Brighten(const wxColour& colour, int percent)
{
	// The product is worked out as int, so it can pass 255 before it is cut: at 125 percent 200
	// becomes 250, while 220 gives 275 and ends as 255.
	auto channel = [percent](unsigned char value) {
		return static_cast<uint8_t>(std::min(255, value * percent / 100));
	};
	return CRgbColour(channel(colour.Red()), channel(colour.Green()), channel(colour.Blue()));
}

int CompareNumbers(uint64_t a, uint64_t b)
{
	return a < b ? -1 : (a > b ? 1 : 0);
}

// Upload priority as it sorts: "Very low" (4) below "Low" (0).
int PrioritySortValue(uint8_t priority)
{
	// The stored numbers are not in order of rank. With 4 moved to -1 the rest sort by their own
	// value: -1, 0, 1, 2, 3 and 6 for "Release".
	return priority == 4 ? -1 : static_cast<int>(priority);
}

// Ties each menu id to the priority it sets. BuildContextMenu pairs the entries with its own list
// of names by position, so a new or moved entry needs the same change there.
const struct {
	int id;
	uint8_t priority;
} PriorityItems[] = {{MP_SHARED_PRIOVERYLOW, 4}, {MP_SHARED_PRIOLOW, 0}, {MP_SHARED_PRIONORMAL, 1},
	{MP_SHARED_PRIOHIGH, 2}, {MP_SHARED_PRIOVERYHIGH, 3}, {MP_SHARED_POWERSHARE, 6}};

CLinkFileInfo LinkInfo(const CKnownFile& file)
{
	CLinkFileInfo info;
	info.name = file.GetFileName();
	info.size = file.GetFileSize();
	info.hash = file.GetFileHash();
	// Without a valid master hash the field keeps its default, and the link builders get no AICH
	// text.
	if (file.HasValidAICHMasterHash()) {
		info.aichMasterHash = file.GetAICHMasterHashText();
	}
	return info;
}

} // namespace

// ---- texts and comparisons

double ShareRatio(const CKnownFile& file)
{
	// An empty file would divide by zero. Otherwise the ratio counts the bytes sent over all time:
	// a 700 MB file that has sent 1400 MB gives 2.00.
	if (file.GetFileSize() == 0) {
		return 0.0;
	}
	return static_cast<double>(file.GetAllTimeTransferred()) / static_cast<double>(file.GetFileSize());
}

wxString SharedCellText(const CKnownFile& file, int column)
{
	// The "Obtained Parts" column falls to the default and has no text, as OnDrawItem paints a bar
	// there. Requests, accepted requests and transferred bytes show the session value first and
	// the all-time value in brackets.
	switch (column) {
		case SHARED_COLUMN_NAME:
			return file.GetFileName().GetPrintableName();
		case SHARED_COLUMN_SIZE:
			return FormatSize(file.GetFileSize());
		case SHARED_COLUMN_TYPE:
			return GetFileTypeDisplayText(file.GetFileName());
		case SHARED_COLUMN_PRIORITY:
			return GetPriorityText(file.GetUpPriority(), file.IsAutoUpPriority());
		case SHARED_COLUMN_FILEID:
			return file.GetFileHash().Encode();
		case SHARED_COLUMN_REQUESTS:
			return wxString::Format(wxT("%u (%u)"), file.GetRequests(), file.GetAllTimeRequests());
		case SHARED_COLUMN_ACCEPTED:
			return wxString::Format(wxT("%u (%u)"), file.GetAccepted(), file.GetAllTimeAccepted());
		case SHARED_COLUMN_TRANSFERRED:
			return FormatSize(file.GetTransferred()) + wxT(" (") + FormatSize(file.GetAllTimeTransferred()) + wxT(")");
		case SHARED_COLUMN_RATIO:
			return wxString::Format(wxT("%.2f"), ShareRatio(file));
		case SHARED_COLUMN_SOURCES:
			return wxString::Format(wxT("%llu/%llu"), static_cast<unsigned long long>(file.GetCompleteSourcesCount()),
				static_cast<unsigned long long>(file.GetTotalSourcesCount()));
		case SHARED_COLUMN_FOLDER:
			return file.IsIncomplete() ? wxString(wxT("[PartFile]")) : file.GetFilePath().GetPrintableName();
		default:
			return wxString();
	}
}

int CompareSharedFiles(const CKnownFile& a, const CKnownFile& b, long sortOrder)
{
	// The sort order packs three things into one number: the column under SortColumnMask, the
	// direction and the alternate flag. The alternate flag picks the second value of a cell, such
	// as the all-time requests, and counts just for the columns that AllowsAlternateSort names.
	const bool alternate = (sortOrder & SortAlternate) != 0;
	int result = 0;
	switch (sortOrder & SortColumnMask) {
		case SHARED_COLUMN_NAME:
			result = a.GetFileName().GetPrintableName().CmpNoCase(b.GetFileName().GetPrintableName());
			break;
		case SHARED_COLUMN_SIZE:
			result = CompareNumbers(a.GetFileSize(), b.GetFileSize());
			break;
		case SHARED_COLUMN_TYPE:
			result = GetFileTypeDisplayText(a.GetFileName()).CmpNoCase(GetFileTypeDisplayText(b.GetFileName()));
			break;
		case SHARED_COLUMN_PRIORITY: {
			// Reversed: in ascending order the higher priority comes first.
			const int pa = PrioritySortValue(a.GetUpPriority());
			const int pb = PrioritySortValue(b.GetUpPriority());
			// "High" (2) against "Low" (0) gives -1, so "High" stands above "Low" in ascending
			// order.
			result = pa > pb ? -1 : (pa < pb ? 1 : 0);
			break;
		}
		case SHARED_COLUMN_FILEID:
			result = a.GetFileHash().Encode().Cmp(b.GetFileHash().Encode());
			break;
		case SHARED_COLUMN_REQUESTS:
			result = alternate ? CompareNumbers(a.GetAllTimeRequests(), b.GetAllTimeRequests())
							   : CompareNumbers(a.GetRequests(), b.GetRequests());
			break;
		case SHARED_COLUMN_ACCEPTED:
			result = alternate ? CompareNumbers(a.GetAllTimeAccepted(), b.GetAllTimeAccepted())
							   : CompareNumbers(a.GetAccepted(), b.GetAccepted());
			break;
		case SHARED_COLUMN_TRANSFERRED:
			result = alternate ? CompareNumbers(a.GetAllTimeTransferred(), b.GetAllTimeTransferred())
							   : CompareNumbers(a.GetTransferred(), b.GetTransferred());
			break;
		case SHARED_COLUMN_RATIO: {
			const double ra = ShareRatio(a);
			const double rb = ShareRatio(b);
			result = ra < rb ? -1 : (ra > rb ? 1 : 0);
			break;
		}
		case SHARED_COLUMN_PARTS:
			// The bar has no order of its own, so any two files compare as equal.
			result = 0;
			break;
		case SHARED_COLUMN_SOURCES:
			result = alternate ? CompareNumbers(a.GetCompleteSourcesCount(), b.GetCompleteSourcesCount())
							   : CompareNumbers(a.GetTotalSourcesCount(), b.GetTotalSourcesCount());
			break;
		case SHARED_COLUMN_FOLDER:
			if (a.IsIncomplete() || b.IsIncomplete()) {
				// An incomplete file shows "[PartFile]" in place of a folder, so its path is not
				// compared. Incomplete files come before complete ones and are equal among
				// themselves.
				result = a.IsIncomplete() == b.IsIncomplete() ? 0 : (a.IsIncomplete() ? -1 : 1);
			} else {
				result = a.GetFilePath().GetPrintableName().CmpNoCase(b.GetFilePath().GetPrintableName());
			}
			break;
		default:
			break;
	}
	// Only the sign turns, so equal files stay equal in both directions, which a sort needs from
	// its comparison.
	return (sortOrder & SortDescending) ? -result : result;
}

// Fits 64-bit counters into the int range of a wxGauge and keeps their proportion. The value is
// first cut to the range, so the result lies between 0 and scaledRange, and scaledRange is at
// least 1.
void ScaleGauge(uint64_t value, uint64_t range, int& scaledValue, int& scaledRange)
{
	if (range == 0) {
		scaledValue = 0;
		scaledRange = 1;
		return;
	}
	value = std::min(value, range);
	// Both numbers are halved together. A range of 4294967296 with a value of 2147483648 takes two
	// rounds and ends as 1073741824 and 536870912, still one half.
	while (range > static_cast<uint64_t>(INT_MAX)) {
		range >>= 1;
		value >>= 1;
	}
	scaledRange = static_cast<int>(range);
	scaledValue = static_cast<int>(value);
}

int UploadPriorityMenuId(uint8_t priority, bool automatic)
{
	// The automatic flag goes before the number: an automatic file ticks "Auto" whatever priority
	// it has at the moment.
	if (automatic) {
		return MP_SHARED_PRIOAUTO;
	}
	for (const auto& item : PriorityItems) {
		if (item.priority == priority) {
			return item.id;
		}
	}
	// A priority outside the table has no menu entry; BuildContextMenu then ticks none.
	return -1;
}

bool IsCollectionFileName(const wxString& name)
{
	// Searches from the end, so "a.b.pexilcollection" is judged by its last part. The comparison
	// respects case: "a.PexilCollection" is no collection.
	const int dot = name.Find(wxT('.'), true);
	return dot != wxNOT_FOUND && name.Mid(dot + 1) == wxT("pexilcollection");
}

// Builds one link for each file, parted by line breaks. The command alone chooses the kind of
// link: hostname commands also count as source commands, and the two crypt commands set the crypt
// flag on top. An unhandled command gives the plain eD2k link.
wxString BuildSharedFileLinks(const std::vector<CKnownFile*>& files, int command, bool sourceUsable)
{
	const bool hostname = command == MP_SHARED_GETHOSTNAMESOURCEED2KLINK
		|| command == MP_SHARED_GETHOSTNAMECRYPTSOURCEED2KLINK;
	const bool withSource = hostname || command == MP_SHARED_GETSOURCEED2KLINK
		|| command == MP_SHARED_GETCRYPTSOURCEDED2KLINK;
	const bool crypt = command == MP_SHARED_GETCRYPTSOURCEDED2KLINK
		|| command == MP_SHARED_GETHOSTNAMECRYPTSOURCEED2KLINK;
	// These two links carry the own address as source and are worth nothing without a usable one.
	// The hostname links go on, and FromPreferences is told through sourceUsable how things stand.
	if ((command == MP_SHARED_GETSOURCEED2KLINK || command == MP_SHARED_GETCRYPTSOURCEDED2KLINK) && !sourceUsable) {
		return wxString();
	}
	CLinkOwnSource source;
	if (withSource) {
		// The source is the same for all files, so it is built once before the loop.
		const wxString destination = g_app ? g_app->GetTcpDestination().GetDestinationText() : wxString();
		source = CLinkOwnSource::FromPreferences(sourceUsable, destination, hostname);
	}
	wxString text;
	for (const CKnownFile* file : files) {
		const CLinkFileInfo info = LinkInfo(*file);
		switch (command) {
			case MP_SHARED_GETMAGNETLINK:
				text += BuildMagnetLink(info);
				break;
			case MP_SHARED_GETAICHED2KLINK:
				text += BuildED2KAICHLink(info);
				break;
			default:
				text += BuildED2KLink(info, withSource ? &source : nullptr, crypt);
				break;
		}
		text += wxT("\n");
	}
	if (!text.IsEmpty()) {
		// Takes off the line break behind the last link, so that a single link is copied without
		// one.
		text.RemoveLast();
	}
	return text;
}

// ---- the shared list

wxBEGIN_EVENT_TABLE(CSharedFilesCtrl, CVeskListCtrl)
	EVT_LIST_ITEM_RIGHT_CLICK(wxID_ANY, CSharedFilesCtrl::OnRightClick)
	EVT_LIST_ITEM_SELECTED(wxID_ANY, CSharedFilesCtrl::OnSelectionChanged)
	EVT_LIST_ITEM_DESELECTED(wxID_ANY, CSharedFilesCtrl::OnSelectionChanged)
	EVT_MENU_RANGE(MP_SHARED_GETFEEDBACK, MP_SHARED_RENAME, CSharedFilesCtrl::OnMenu)
	EVT_CHAR(CSharedFilesCtrl::OnKeyPressed)
wxEND_EVENT_TABLE()

CSharedFilesCtrl::CSharedFilesCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long)
	: CVeskListCtrl(parent, id, pos, size, wxLC_REPORT | wxSUNKEN_BORDER | wxLC_OWNERDRAW, wxDefaultValidator,
		  wxT("vesklistctrl"))
{
	// The table name and the columns must be set before RestoreColumnSettings, which works on the
	// columns that exist by then.
	SetTableName(wxT("Shared"));
	SetSortFunc(SortProc);
	// The position in this table is the column number, so the entries must follow the order of the
	// SHARED_COLUMN values. wxTRANSLATE only marks the titles; the translation happens at
	// InsertColumn.
	const struct {
		const wxChar* name;
		const char* title;
		int width;
	} columns[SHARED_COLUMN_COUNT] = {{wxT("N"), wxTRANSLATE("File Name"), 250}, {wxT("Z"), wxTRANSLATE("Size"), 100},
		{wxT("Y"), wxTRANSLATE("Type"), 50}, {wxT("p"), wxTRANSLATE("Priority"), 70},
		{wxT("I"), wxTRANSLATE("FileID"), 220}, {wxT("Q"), wxTRANSLATE("Requests"), 100},
		{wxT("A"), wxTRANSLATE("Accepted Requests"), 100}, {wxT("T"), wxTRANSLATE("Transferred Data"), 120},
		{wxT("R"), wxTRANSLATE("Share Ratio"), 100}, {wxT("P"), wxTRANSLATE("Obtained Parts"), 120},
		{wxT("C"), wxTRANSLATE("Complete Sources"), 120}, {wxT("D"), wxTRANSLATE("Directory Path"), 220}};
	for (int i = 0; i < SHARED_COLUMN_COUNT; ++i) {
		InsertColumn(i, wxGetTranslation(columns[i].title), wxLIST_FORMAT_LEFT, columns[i].width, columns[i].name);
	}
	RestoreColumnSettings();
}

CSharedFilesCtrl::~CSharedFilesCtrl()
{
	// The pointer is null except while a popup is open, and deleting null does nothing.
	delete m_menu;
}

bool CSharedFilesCtrl::AllowsAlternateSort(int column) const
{
	return column == SHARED_COLUMN_REQUESTS || column == SHARED_COLUMN_ACCEPTED
		|| column == SHARED_COLUMN_TRANSFERRED || column == SHARED_COLUMN_SOURCES;
}

wxString CSharedFilesCtrl::GetTTSText(unsigned row) const
{
	const CKnownFile* file = GetFileAt(row);
	return file ? file->GetFileName().GetPrintableName() : wxString();
}

wxString CSharedFilesCtrl::GetLegacyColumnOrder() const
{
	// The same short names in the same order as the constructor's column table; a change of one
	// needs a change of the other.
	return wxT("N,Z,Y,p,I,Q,A,T,R,P,C,D");
}

int CSharedFilesCtrl::SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder)
{
	// Dereferences both rows without a test, so every row needs its file set before anything sorts
	// the list.
	return CompareSharedFiles(*reinterpret_cast<CKnownFile*>(data1), *reinterpret_cast<CKnownFile*>(data2), sortOrder);
}

CKnownFile* CSharedFilesCtrl::GetFileAt(long row) const
{
	// Rows out of range give null, -1 included, so callers may pass the result of a failed search.
	if (row < 0 || row >= GetItemCount()) {
		return nullptr;
	}
	return reinterpret_cast<CKnownFile*>(GetItemData(row));
}

long CSharedFilesCtrl::FindFileRow(const CKnownFile* file) const
{
	return FindItem(-1, reinterpret_cast<wxUIntPtr>(file));
}

// Copies the pointers out of the list, so a command can loop over them while it changes or redraws
// rows.
std::vector<CKnownFile*> CSharedFilesCtrl::GetSelectedFiles() const
{
	std::vector<CKnownFile*> files;
	for (wxUIntPtr data : CollectSelectedData()) {
		files.push_back(reinterpret_cast<CKnownFile*>(data));
	}
	return files;
}

void CSharedFilesCtrl::InsertSharedFile(CKnownFile* file, bool batch)
{
	if (!file) {
		return;
	}
	const wxUIntPtr data = reinterpret_cast<wxUIntPtr>(file);
	// The batch path only appends: it looks for no duplicate, keeps no order and leaves the label
	// alone. The caller must sort and renew the label afterwards, as ReloadSharedFileRows does;
	// this saves a search through the rows for each file.
	if (batch) {
		const long row = InsertItem(GetItemCount(), wxEmptyString);
		SetItemData(row, data);
		return;
	}
	if (FindFileRow(file) != -1) {
		return;
	}
	// The place is searched with the file's data before the row exists. The text stays empty
	// because OnDrawItem paints the cells from the file.
	const long row = InsertItem(FindSortedInsertRow(data), wxEmptyString);
	SetItemData(row, data);
	RefreshSharedCountLabel();
}

void CSharedFilesCtrl::RemoveSharedFile(CKnownFile* file)
{
	const long row = FindFileRow(file);
	if (row == -1) {
		return;
	}
	DeleteItem(row);
	RefreshSharedCountLabel();
}

void CSharedFilesCtrl::ClearSharedFiles()
{
	DeleteAllItems();
	RefreshSharedCountLabel();
}

void CSharedFilesCtrl::ReloadSharedFileRows()
{
	// The list stays frozen while it is emptied, filled and sorted, so the unsorted rows are not
	// painted. Each Freeze needs its Thaw, so an early return in between would leave the list
	// dead.
	Freeze();
	DeleteAllItems();
	if (g_app && g_app->sharedFiles) {
		std::vector<CKnownFile*> files;
		g_app->sharedFiles->CopyFileList(files);
		for (CKnownFile* file : files) {
			InsertSharedFile(file, true);
		}
	}
	// The rows were appended in the order of CopyFileList; this one sort puts them into the chosen
	// order.
	ResortItems();
	RefreshSharedCountLabel();
	Thaw();
}

void CSharedFilesCtrl::RefreshSharedFileRow(CKnownFile* file)
{
	const long row = FindFileRow(file);
	if (row == -1) {
		return;
	}
	RefreshItem(row);
	if (GetItemState(row, wxLIST_STATE_SELECTED)) {
		if (CSharedFilesWnd* panel = dynamic_cast<CSharedFilesWnd*>(GetGrandParent())) {
			panel->RefreshSelectionStats();
		}
	}
}

void CSharedFilesCtrl::RefreshSharedCountLabel()
{
	if (wxWindow* label = GetParent()->FindWindow(wxT("sharedFilesLabel"))) {
		label->SetLabel(wxString::Format(_("Shared Files (%i)"), GetItemCount()));
		// The new number can change the width of the label, so its parent lays out its children
		// again.
		label->GetParent()->Layout();
	}
	// The list lies in a pane of the panel's splitter.
	for (wxWindow* up = GetParent(); up; up = up->GetParent()) {
		if (CSharedFilesWnd* panel = dynamic_cast<CSharedFilesWnd*>(up)) {
			panel->RefreshSelectionStats();
			break;
		}
	}
}

void CSharedFilesCtrl::OnSelectionChanged(wxListEvent& event)
{
	for (wxWindow* up = GetParent(); up; up = up->GetParent()) {
		if (CSharedFilesWnd* panel = dynamic_cast<CSharedFilesWnd*>(up)) {
			// In mode 1 the peer list shows the clients of the selected files, so it has to follow
			// the selection. In mode 0 it covers all rows and in mode 2 the upload slots, whatever
			// is selected.
			if (panel->GetClientShowMode() == 1) {
				panel->RefreshSelectionStats();
			}
			break;
		}
	}
	// Lets the event travel on to other handlers.
	event.Skip();
}

// Paints the file's parts from left to right, scaled to the cell. Parts nobody has are red, the
// others blue, and the colour gets darker as more sources have the part.
void CSharedFilesCtrl::DrawPartsBar(wxDC* dc, const wxRect& rect, const CKnownFile& file)
{
	const std::vector<uint16_t>& frequency = file.GetAvailability();
	const uint64_t size = file.GetFileSize();
	if (size == 0 || rect.width <= 0 || rect.height <= 0) {
		return;
	}
	const wxPen oldPen = dc->GetPen();
	const wxBrush oldBrush = dc->GetBrush();
	dc->SetPen(*wxTRANSPARENT_PEN);
	auto fill = [&](uint64_t from, uint64_t to, const wxColour& colour) {
		// Both edges come from byte offsets by the same formula, so neighbouring parts meet
		// without a gap. For a file of 24320000 bytes in 100 pixels the parts cover 0 to 40, 40 to
		// 80 and 80 to 100. A part narrower than a pixel may get no width and is skipped.
		const int x0 = rect.x + static_cast<int>(from * static_cast<uint64_t>(rect.width) / size);
		const int x1 = rect.x + static_cast<int>(std::min(to, size) * static_cast<uint64_t>(rect.width) / size);
		if (x1 > x0) {
			dc->SetBrush(CRgbColour(colour).GetBrush());
			dc->DrawRectangle(x0, rect.y, x1 - x0, rect.height);
		}
	};
	uint64_t end = 0;
	for (size_t i = 0; i < frequency.size(); ++i) {
		const uint64_t from = i * PartBytes;
		if (from >= size) {
			break;
		}
		const uint16_t f = frequency[i];
		// The green channel falls by 22 for each source: one source gives 210, ten give 12, and
		// from eleven on it stays at 0.
		const wxColour colour = f == 0 ? wxColour(255, 0, 0) : wxColour(0, std::max(0, 232 - 22 * f), 255);
		fill(from, from + PartBytes, colour);
		end = std::min(size, from + PartBytes);
	}
	// Whatever the availability list does not reach counts as missing. With an empty list end is
	// still 0 and the whole bar turns red.
	fill(end, size, wxColour(255, 0, 0));
	dc->SetPen(oldPen);
	dc->SetBrush(oldBrush);
}

void CSharedFilesCtrl::OnDrawItem(long row, wxDC* dc, const wxRect& rect, const wxRect& rectHL, bool highlighted)
{
	const CKnownFile* file = GetFileAt(row);
	if (!file) {
		return;
	}
	if (highlighted) {
		const wxColour colour =
			wxSystemSettings::GetColour(HasFocus() ? wxSYS_COLOUR_HIGHLIGHT : wxSYS_COLOUR_BTNSHADOW);
		dc->SetBackground(Brighten(colour, 125).GetBrush());
		dc->SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT));
		dc->SetPen(Brighten(colour, 65).GetPen());
	} else {
		dc->SetBackground(CRgbColour(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX)).GetBrush());
		dc->SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
		dc->SetPen(*wxTRANSPARENT_PEN);
	}
	// The background brush also fills the row, so the rectangle covers what was painted there
	// before. The pen set above draws its frame and is dropped right after, so that it does not
	// outline the parts bars.
	dc->SetBrush(dc->GetBackground());
	dc->DrawRectangle(rectHL);
	dc->SetPen(*wxTRANSPARENT_PEN);

	const int offset = (rect.height - dc->GetCharHeight()) / 2;
	int x = 0;
	for (int column = 0; column < GetColumnCount(); ++column) {
		const int width = GetColumnWidth(column);
		// Each cell keeps 4 pixels free on both sides, so a column of 100 shows 92 and one of 8 or
		// less shows nothing. The clipper cuts long text at the cell and ends with this block; x
		// moves on for skipped columns too.
		if (width > 8) {
			wxRect cell(rect.x + x + 4, rect.y, width - 8, rect.height);
			wxDCClipper clip(*dc, cell);
			if (column == SHARED_COLUMN_PARTS) {
				if (file->GetPartCount() > 0) {
					DrawPartsBar(dc, wxRect(cell.x, rect.y + 1, cell.width, rect.height - 2), *file);
				}
			} else {
				int textX = cell.x;
				if (column == SHARED_COLUMN_NAME) {
					CKnownFile* mutableFile = const_cast<CKnownFile*>(file);
					const uint8_t rating = mutableFile->GetRating();
					if (rating || !mutableFile->GetComment().IsEmpty()) {
						if (CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app)) {
							if (CdarnoDlg* window = gui->GetMainWindow()) {
								// A rating picks its own image, for example 22 for a rating of 3;
								// image 25 stands for a comment without a rating.
								window->GetSmallImages().Draw(rating ? rating + 19 : 25, *dc, cell.x, rect.y + 1,
									wxIMAGELIST_DRAW_TRANSPARENT);
							}
						}
						// Makes room for the icon even if it could not be drawn, so the names of
						// all commented files line up.
						textX += 20;
					}
				}
				dc->DrawText(SharedCellText(*file, column), textX, rect.y + offset);
			}
		}
		x += width;
	}
}

// ---- context menu and commands

wxMenu* CSharedFilesCtrl::BuildContextMenu(long row)
{
	CKnownFile* file = GetFileAt(row);
	if (!file) {
		return nullptr;
	}
	wxMenu* menu = new wxMenu(_("Shared Files"));
	wxMenu* priority = new wxMenu();
	const char* const names[] = {wxTRANSLATE("Very low"), wxTRANSLATE("Low"), wxTRANSLATE("Normal"),
		wxTRANSLATE("High"), wxTRANSLATE("Very High"), wxTRANSLATE("Release")};
	for (size_t i = 0; i < 6; ++i) {
		priority->AppendCheckItem(PriorityItems[i].id, wxGetTranslation(names[i]));
	}
	priority->AppendCheckItem(MP_SHARED_PRIOAUTO, _("Auto"));
	const int checked = UploadPriorityMenuId(file->GetUpPriority(), file->IsAutoUpPriority());
	// Checking an id that the menu lacks is an error in wxWidgets, so -1 is kept out.
	if (checked != -1) {
		priority->Check(checked, true);
	}
	// From here the submenu belongs to the menu and is deleted with it.
	menu->Append(0, _("Priority"), priority);
	menu->AppendSeparator();
	menu->Append(MP_SHARED_CMT, (file->GetRating() || !file->GetComment().IsEmpty()) ? _("Edit Comment/Rating")
																						 : _("Add Comment/Rating"));
	menu->AppendSeparator();
	menu->Append(MP_SHARED_RENAME, _("Rename"));
	menu->AppendSeparator();
	if (IsCollectionFileName(file->GetFileName().GetPrintableName())) {
		menu->Append(MP_SHARED_ADDCOLLECTION, _("Add files in collection to transfer list"));
		menu->AppendSeparator();
	}
	menu->Append(MP_SHARED_GETMAGNETLINK, _("Copy magnet &URI to clipboard"));
	menu->Append(MP_SHARED_GETED2KLINK, _("Copy eD2k &link to clipboard"));
	menu->Append(MP_SHARED_GETSOURCEED2KLINK, _("Copy eD2k link to clipboard (&Source)"));
	menu->Append(MP_SHARED_GETCRYPTSOURCEDED2KLINK, _("Copy eD2k link to clipboard (Source) (&With Crypt options)"));
	menu->Append(MP_SHARED_GETHOSTNAMESOURCEED2KLINK, _("Copy eD2k link to clipboard (&Hostname)"));
	menu->Append(MP_SHARED_GETHOSTNAMECRYPTSOURCEED2KLINK,
		_("Copy eD2k link to clipboard (Hostname) (With &Crypt options)"));
	menu->Append(MP_SHARED_GETAICHED2KLINK, _("Copy eD2k link to clipboard (&AICH info)"));
	menu->Append(MP_SHARED_GETFEEDBACK, _("Copy feedback to clipboard"));
	menu->Enable(MP_SHARED_GETAICHED2KLINK, file->HasValidAICHMasterHash());
	const bool hostname = !CPreferenceStore::YourHostname.IsEmpty();
	menu->Enable(MP_SHARED_GETHOSTNAMESOURCEED2KLINK, hostname);
	menu->Enable(MP_SHARED_GETHOSTNAMECRYPTSOURCEED2KLINK, hostname);
	return menu;
}

void CSharedFilesCtrl::OnRightClick(wxListEvent& event)
{
	// PopupMenu runs its own event loop, so another right click can arrive before it returns. A
	// menu that is still set means one is open, and it must not be replaced.
	if (m_menu) {
		return;
	}
	const long row = SelectClickedRow(event);
	if (row < 0) {
		return;
	}
	m_menu = BuildContextMenu(row);
	if (m_menu) {
		PopupMenu(m_menu, event.GetPoint());
		// PopupMenu has handled the chosen command by now, so the menu can go. The pointer must be
		// null again or the next right click would be ignored.
		delete m_menu;
		m_menu = nullptr;
	}
}

void CSharedFilesCtrl::OnMenu(wxCommandEvent& event)
{
	// The event table sends the ids from MP_SHARED_GETFEEDBACK to MP_SHARED_RENAME here, so a new
	// command needs an id within that range.
	RunCommand(event.GetId());
}

void CSharedFilesCtrl::OnKeyPressed(wxKeyEvent& event)
{
	if (event.GetKeyCode() == WXK_F2) {
		RenameFirstSelected();
		return;
	}
	event.Skip();
}

void CSharedFilesCtrl::RenameFirstSelected()
{
	const std::vector<CKnownFile*> files = GetSelectedFiles();
	if (files.empty()) {
		return;
	}
	CKnownFile* file = files.front();
	const wxString current = file->GetFileName().GetPrintableName();
	const wxString name = wxGetTextFromUser(_("Enter new name for this file:"), _("File rename"), current, nullptr);
	// A cancelled dialog returns an empty string, so it ends here just like an emptied field or an
	// unchanged name.
	if (name.IsEmpty() || name == current || !g_app || !g_app->sharedFiles) {
		return;
	}
	// The rename refuses a folder part, "." and "..".
	g_app->sharedFiles->RenameFile(file, CFilePath(name));
}

void CSharedFilesCtrl::AddCollectionOfFirstSelected()
{
	const std::vector<CKnownFile*> files = GetSelectedFiles();
	if (files.empty() || !g_app || !g_app->downloadQueue) {
		return;
	}
	CLinkCollection collection;
	// The collection is read from the shared file itself, by its full path on disk. If it cannot
	// be loaded, no link is added.
	if (!collection.Load(files.front()->GetFullName().GetFileSystemName())) {
		return;
	}
	for (size_t i = 0; i < collection.GetCount(); ++i) {
		g_app->downloadQueue->AddLinkFromText(collection.GetEd2kLink(i), 0);
	}
}

// Carries out a command for the selected files. Priorities, feedback and links take all of them;
// comment, rename and collection take just the first. With nothing selected it does nothing.
void CSharedFilesCtrl::RunCommand(int id)
{
	const std::vector<CKnownFile*> files = GetSelectedFiles();
	if (files.empty()) {
		return;
	}
	// The fixed priorities are found through the table, so they need no case below; "Auto" has its
	// own, as it sets a flag and not a number.
	for (const auto& item : PriorityItems) {
		if (item.id == id) {
			for (CKnownFile* file : files) {
				VeskNotify::DispatchNotification(
					VeskNotify::CVeskNotifier2<CKnownFile*, uint8_t>(VeskNotify::SetUploadPriority, file, item.priority));
				RefreshSharedFileRow(file);
			}
			return;
		}
	}
	switch (id) {
		case MP_SHARED_PRIOAUTO:
			for (CKnownFile* file : files) {
				VeskNotify::DispatchWithKnownFile(VeskNotify::SetAutoUploadPriority, file);
				RefreshSharedFileRow(file);
			}
			break;
		case MP_SHARED_CMT: {
			CCommentDialog dialog(this, files.front());
			dialog.ShowModal();
			break;
		}
		case MP_SHARED_RENAME:
			RenameFirstSelected();
			break;
		case MP_SHARED_ADDCOLLECTION:
			AddCollectionOfFirstSelected();
			break;
		case MP_SHARED_GETFEEDBACK: {
			wxString text;
			for (const CKnownFile* file : files) {
				text += file->BuildFeedbackText() + wxT("\n");
			}
			PutTextOnClipboard(text);
			break;
		}
		case MP_SHARED_GETMAGNETLINK:
		case MP_SHARED_GETED2KLINK:
		case MP_SHARED_GETSOURCEED2KLINK:
		case MP_SHARED_GETCRYPTSOURCEDED2KLINK:
		case MP_SHARED_GETHOSTNAMESOURCEED2KLINK:
		case MP_SHARED_GETHOSTNAMECRYPTSOURCEED2KLINK:
		case MP_SHARED_GETAICHED2KLINK: {
			// A source link needs an address that others can reach: either a server connection
			// with a client id other than 0, or a connected Kademlia.
			const bool usable = g_app
				&& ((g_app->IsServerConnected() && g_app->GetServerClientId() != 0) || CKademlia::IsConnected());
			// The same test as in BuildSharedFileLinks, made here first so that the user gets a
			// message and the clipboard keeps its content.
			if ((id == MP_SHARED_GETSOURCEED2KLINK || id == MP_SHARED_GETCRYPTSOURCEDED2KLINK) && !usable) {
				wxMessageBox(_("You need a HighID to create a valid sourcelink"), _("WARNING"), wxOK | wxICON_ERROR,
					this);
				break;
			}
			PutTextOnClipboard(BuildSharedFileLinks(files, id, usable));
			break;
		}
		default:
			break;
	}
}

// ---- the peer list

namespace {

// The first number is the column's id for the comparison, not its position: "Download Speed"
// stands at position 2 with id 3. SortProc translates between the two, so columns can be moved
// here without touching the comparison.
const ClientListColumn PeerColumns[] = {{0, wxTRANSLATE("User Name"), 260}, {1, wxTRANSLATE("Downloaded"), 65},
	{3, wxTRANSLATE("Download Speed"), 65}, {2, wxTRANSLATE("Uploaded"), 65}, {4, wxTRANSLATE("Upload Speed"), 65},
	{6, wxTRANSLATE("Available Parts"), 170}, {7, wxTRANSLATE("Version"), 50}, {8, wxTRANSLATE("Upload Status"), 70},
	{9, wxTRANSLATE("Download Status"), 70}, {10, wxTRANSLATE("Origin"), 110},
	{12, wxTRANSLATE("Local File Name"), 200}, {14, wxTRANSLATE("Shares File List"), 100}};

// The queue's own file that gathers the clients in upload slots; null before the application or
// its upload queue exists.
CKnownFile* SlotFile()
{
	return g_app && g_app->uploadQueue ? g_app->uploadQueue->GetSlotFile() : nullptr;
}

} // namespace

CSharedFilePeersListCtrl::CSharedFilePeersListCtrl(wxWindow* parent, wxWindowID id, const wxString& name)
	: CGenericClientListCtrl(wxT("Peers"), parent, id, name)
{
	SetColumnTable(PeerColumns, sizeof(PeerColumns) / sizeof(PeerColumns[0]));
	SetSortFunc(SortProc);
	SetUpColumns();
}

void CSharedFilePeersListCtrl::SetFileShown(CKnownFile* file, bool shown)
{
	if (file) {
		file->SetPeersShown(shown);
	}
}

void CSharedFilePeersListCtrl::InsertPeerRow(CKnownFile* file, const CClientRef& client, SourceItemType type)
{
	// Slot clients are listed only while mode 2 shows the slot file; otherwise they would appear
	// among the clients of ordinary files.
	if (file && file == SlotFile() && !IsFileShown(file)) {
		return;
	}
	InsertSourceRow(file, client, type);
}

int wxCALLBACK CSharedFilePeersListCtrl::SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder)
{
	const ClientRow* a = reinterpret_cast<const ClientRow*>(data1);
	const ClientRow* b = reinterpret_cast<const ClientRow*>(data2);
	if (!a || !b || !a->client || !b->client) {
		return 0;
	}
	const unsigned position = static_cast<unsigned>(sortOrder) & SortColumnMask;
	// Turns the clicked position into the column id, so position 3 sorts by id 2. A position
	// behind the table gives -1. The whole sort order is passed on, as it also holds the
	// direction.
	const int id = position < sizeof(PeerColumns) / sizeof(PeerColumns[0]) ? PeerColumns[position].id : -1;
	return CompareRowsWithId(*a, *b, id, static_cast<unsigned>(sortOrder));
}

// ---- the panel

CSharedFilesWnd::CSharedFilesWnd(wxWindow* parent)
	: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("panel"))
{
	// Creates the child windows, so it must run before the lookups below. A control that is not
	// found leaves its pointer null, and the methods test for that.
	LayoutSharedFilesPanel(this, true, true);
	m_requestGauge = dynamic_cast<wxGauge*>(FindWindow(wxT("popbar")));
	m_acceptGauge = dynamic_cast<wxGauge*>(FindWindow(wxT("popbarAccept")));
	m_transferGauge = dynamic_cast<wxGauge*>(FindWindow(wxT("popbarTrans")));
	m_showMode = dynamic_cast<wxRadioBox*>(FindWindow(ID_SHARED_SHOW_CLIENTS));
	m_sharedList = dynamic_cast<CSharedFilesCtrl*>(FindWindow(wxT("sharedFilesCt")));
	m_peerList = dynamic_cast<CSharedFilePeersListCtrl*>(FindWindow(ID_SHARED_PEERS));

	if (wxConfigBase* config = wxConfigBase::Get()) {
		m_peerListShown = config->ReadBool(ShowClientListKey, true);
		m_savedSash = static_cast<int>(config->ReadLong(SplitterKey, 463));
		m_clientShowMode = static_cast<int>(config->ReadLong(ClientShowModeKey, 1));
	} else {
		m_savedSash = 463;
	}
	// A hand-edited or damaged setting could hold any number, but the radio box has only the
	// choices 0 (all files), 1 (selected files) and 2 (upload slots).
	if (m_clientShowMode < 0 || m_clientShowMode > 2) {
		m_clientShowMode = 1;
	}
	if (m_showMode) {
		m_showMode->SetSelection(m_clientShowMode);
	}

	Bind(wxEVT_BUTTON, &CSharedFilesWnd::OnReload, this, ID_SHARED_RELOAD);
	Bind(wxEVT_BUTTON, &CSharedFilesWnd::OnToggle, this, ID_SHARED_TOGGLE_PEERS);
	Bind(wxEVT_RADIOBOX, &CSharedFilesWnd::OnShowMode, this, ID_SHARED_SHOW_CLIENTS);
	Bind(wxEVT_SPLITTER_SASH_POS_CHANGING, &CSharedFilesWnd::OnSashChanging, this, ID_SHARED_SPLITTER);
}

CSharedFilesWnd::~CSharedFilesWnd()
{
	// Until RestoreSplitter has run, the sash is not at the user's position, and writing it would
	// overwrite the saved one.
	if (!m_splitterRestored) {
		return;
	}
	wxConfigBase* config = wxConfigBase::Get();
	wxSplitterWindow* splitter = dynamic_cast<wxSplitterWindow*>(FindWindow(wxT("sharedsplitterWnd")));
	if (!config || !splitter) {
		return;
	}
	if (m_peerListShown) {
		config->Write(SplitterKey, static_cast<long>(splitter->GetSashPosition()));
		config->Write(ShowClientListKey, true);
	} else {
		// With the list hidden the sash sits at the bottom, so the position from before the hiding
		// is stored instead. The next start can then open the list at its old height.
		config->Write(SplitterKey, static_cast<long>(m_savedSash));
		config->Write(ShowClientListKey, false);
	}
	config->Write(ClientShowModeKey, static_cast<long>(m_clientShowMode));
}

int CSharedFilesWnd::HeaderHeight() const
{
	// The height of the strip with the gauges, which stays visible when the peer list is hidden.
	// It is 0 while the sizer does not exist.
	return g_sharedStatsSizer ? g_sharedStatsSizer->GetSize().GetHeight() : 0;
}

void CSharedFilesWnd::RestoreSplitter()
{
	if (m_splitterRestored) {
		return;
	}
	// Set before anything can fail, so the saved position is applied at most once and never over a
	// sash the user has moved since.
	m_splitterRestored = true;
	wxSplitterWindow* splitter = dynamic_cast<wxSplitterWindow*>(FindWindow(wxT("sharedsplitterWnd")));
	if (!splitter) {
		return;
	}
	const int total = splitter->GetClientSize().GetHeight();
	const int header = HeaderHeight();
	if (m_peerListShown) {
		const int limit = std::max(90, 2 * header);
		int position = m_savedSash;
		// Keeps room for the lower pane. With a height of 600 and a header of 60 the limit is 120:
		// a saved 463 stays, a saved 550 becomes 480. In a window of 200 the result is 120, and a
		// height of 0 leaves the saved value as it is.
		if (total > 0 && position > total - limit) {
			position = std::max(limit, total - limit);
		}
		splitter->SetSashPosition(position);
	} else {
		splitter->SetSashPosition(std::max(0, total - header));
	}
}

void CSharedFilesWnd::TogglePeerList()
{
	wxSplitterWindow* splitter = dynamic_cast<wxSplitterWindow*>(FindWindow(wxT("sharedsplitterWnd")));
	if (!splitter) {
		return;
	}
	const int total = splitter->GetClientSize().GetHeight();
	if (m_peerListShown) {
		// Must be read before the sash moves, or the hidden position would be remembered and
		// showing the list again would change nothing.
		m_savedSash = splitter->GetSashPosition();
		splitter->SetSashPosition(std::max(0, total - HeaderHeight()));
		m_peerListShown = false;
	} else {
		splitter->SetSashPosition(m_savedSash);
		m_peerListShown = true;
	}
	if (wxBitmapButton* button = dynamic_cast<wxBitmapButton*>(FindWindow(ID_SHARED_TOGGLE_PEERS))) {
		// The button has an image for each state, so all four are replaced; otherwise the old one
		// would come back under the mouse or on a click.
		const wxBitmap image = PanelIconBitmap(m_peerListShown ? 10 : 11);
		button->SetBitmapLabel(image);
		button->SetBitmapFocus(image);
		button->SetBitmapSelected(image);
		button->SetBitmapHover(image);
	}
}

void CSharedFilesWnd::OnToggle(wxCommandEvent&)
{
	TogglePeerList();
}

void CSharedFilesWnd::OnSashChanging(wxSplitterEvent& event)
{
	wxSplitterWindow* splitter = dynamic_cast<wxSplitterWindow*>(event.GetEventObject());
	if (!splitter) {
		return;
	}
	const int total = splitter->GetClientSize().GetHeight();
	const int header = HeaderHeight();
	// The upper pane keeps at least 90 pixels. The lower limit holds only while the peer list is
	// shown: at a height of 600 with a header of 60 the sash stops at 480. If both limits clash,
	// the 90 wins.
	if (event.GetSashPosition() < 90) {
		event.SetSashPosition(90);
	} else if (event.GetSashPosition() > total - 2 * header && m_peerListShown) {
		event.SetSashPosition(std::max(90, total - 2 * header));
	}
}

void CSharedFilesWnd::OnReload(wxCommandEvent&)
{
	if (g_app && g_app->sharedFiles) {
		g_app->sharedFiles->Reload();
	}
	RefreshSelectionStats();
}

void CSharedFilesWnd::SetClientShowMode(int mode)
{
	if (mode < 0 || mode > 2) {
		return;
	}
	if (m_showMode) {
		m_showMode->SetSelection(mode);
	}
	// Picking the current mode again costs no refresh. The radio box was set above in any case, so
	// calls from code and clicks by the user leave it in step with the mode.
	if (mode != m_clientShowMode) {
		m_clientShowMode = mode;
		RefreshSelectionStats();
	}
}

void CSharedFilesWnd::OnShowMode(wxCommandEvent& event)
{
	SetClientShowMode(event.GetInt());
}

// Works in three steps: sum the counters, show them in gauges and texts, then give the peer list
// the files whose clients it should show. The sums cover selected rows only, while the files
// collected for the peer list depend on the mode.
void CSharedFilesWnd::RefreshSelectionStats()
{
	if (!m_sharedList || !m_requestGauge || !m_acceptGauge || !m_transferGauge) {
		return;
	}
	// The totals of every shared file: requests, accepted requests and bytes
	// of this session.
	uint64_t totalRequests = 0;
	uint64_t totalAccepted = 0;
	uint64_t totalBytes = 0;
	if (g_app && g_app->sharedFiles) {
		std::vector<CKnownFile*> all;
		g_app->sharedFiles->CopyFileList(all);
		for (const CKnownFile* file : all) {
			totalRequests += file->GetRequests();
			totalAccepted += file->GetAccepted();
			totalBytes += file->GetTransferred();
		}
	}

	uint64_t sessionRequests = 0, sessionAccepted = 0, sessionBytes = 0;
	uint64_t allRequests = 0, allAccepted = 0, allBytes = 0;
	std::vector<CKnownFile*> collected;
	for (long row = 0; row < m_sharedList->GetItemCount(); ++row) {
		const bool selected = m_sharedList->GetItemState(row, wxLIST_STATE_SELECTED) != 0;
		// Mode 1 skips unselected rows altogether. Mode 0 goes on and collects them for the peer
		// list, but adds nothing to the sums.
		if (m_clientShowMode == 1 && !selected) {
			continue;
		}
		CKnownFile* file = m_sharedList->GetFileAt(row);
		if (selected) {
			sessionRequests += file->GetRequests();
			sessionAccepted += file->GetAccepted();
			sessionBytes += file->GetTransferred();
			allRequests += file->GetAllTimeRequests();
			allAccepted += file->GetAllTimeAccepted();
			allBytes += file->GetAllTimeTransferred();
		}
		// Mode 2 collects no file here, so the gauges below go to 0 and the texts to "- / -"; the
		// slot file is added later.
		if (m_clientShowMode != 2) {
			collected.push_back(file);
		}
	}

	wxStaticText* texts[3] = {dynamic_cast<wxStaticText*>(FindWindow(ID_SHARED_REQUESTED)),
		dynamic_cast<wxStaticText*>(FindWindow(ID_SHARED_ACTIVE_UPLOADS)),
		dynamic_cast<wxStaticText*>(FindWindow(ID_SHARED_TRANSFERRED))};
	wxString values[3];
	auto setGauge = [](wxGauge* gauge, uint64_t value, uint64_t range) {
		int scaledValue = 0;
		int scaledRange = 1;
		ScaleGauge(value, range, scaledValue, scaledRange);
		// The range goes first, as a value above the old range would be refused by the gauge.
		gauge->SetRange(scaledRange);
		gauge->SetValue(scaledValue);
	};
	if (!collected.empty()) {
		// A row whose file is not in the shared file list could push the sum above the total, so
		// it is cut. With 30 of 120 requests this session and 400 over all time, the gauge stands
		// at a quarter and the text reads "30 / 400".
		const uint64_t s = std::min(sessionRequests, totalRequests);
		setGauge(m_requestGauge, s, totalRequests);
		values[0] = wxString::Format(wxT("%llu / %llu"), static_cast<unsigned long long>(s),
			static_cast<unsigned long long>(allRequests));
		const uint64_t a = std::min(sessionAccepted, totalAccepted);
		setGauge(m_acceptGauge, a, totalAccepted);
		values[1] = wxString::Format(wxT("%llu / %llu"), static_cast<unsigned long long>(a),
			static_cast<unsigned long long>(allAccepted));
		const uint64_t t = std::min(sessionBytes, totalBytes);
		// The gauge counts in units of 1024 bytes, the text in exact bytes. A total of 3 TiB is
		// still 3221225472 units, which ScaleGauge halves once.
		setGauge(m_transferGauge, t / 1024, totalBytes / 1024);
		values[2] = FormatSize(t) + wxT(" / ") + FormatSize(allBytes);
	} else {
		for (wxGauge* gauge : {m_requestGauge, m_acceptGauge, m_transferGauge}) {
			gauge->SetValue(0);
		}
		for (wxString& value : values) {
			value = wxT("- / -");
		}
	}
	bool grew = false;
	for (int i = 0; i < 3; ++i) {
		if (texts[i]) {
			texts[i]->SetLabel(values[i]);
		}
		// The strip is laid out again only if a text outgrows its noted length: after "30 / 400"
		// with 8 characters, "- / -" with 5 changes nothing. This avoids needless layouts while
		// the numbers change.
		grew = grew || values[i].length() > m_textLengths[i];
	}
	if (grew) {
		for (int i = 0; i < 3; ++i) {
			m_textLengths[i] = values[i].length();
		}
		if (g_sharedStatsSizer) {
			g_sharedStatsSizer->Layout();
		}
	}
	if (m_clientShowMode == 2) {
		// The clients in upload slots.
		collected.clear();
		if (CKnownFile* slots = SlotFile()) {
			collected.push_back(slots);
		}
	}
	// Orders the files by address, so the peer list gets them independent of the row order.
	std::sort(collected.begin(), collected.end());
	if (m_peerList) {
		m_peerList->ShowFilesClients(collected);
	}
	Refresh();
	Layout();
}
