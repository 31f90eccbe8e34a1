/*
 * Shows the downloads as an owner-drawn list and turns menu, mouse and key input into commands on
 * the selected files. A map owns one row record per known file. Each list row carries a raw
 * pointer to its record, and a record has a row while its file passes the current category filter.
 * Commands mostly leave as notifications, and rows then follow through the insert, refresh and
 * erase calls. Selection changes are gathered behind one pending flag, so that the source list
 * below is refilled once for a burst of them. A record must outlive its row, so the row is removed
 * first.
 */
#include "gui/DownloadListCtrl.h"

#include "app/App.h"
#include "app/AppCommon.h"
#include "app/ExternalProcess.h"
#include "app/LinkHandover.h"
#include "app/Notify.h"
#include "base/DisplayTexts.h"
#include "base/DownloadCategory.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SharedFileList.h"
#include "gui/CommentDialog.h"
#include "gui/FileDetailDialog.h"
#include "gui/SegmentBarShader.h"
#include "gui/SourceListCtrl.h"
#include "gui/TransferWnd.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/TransferLayouts.h"

#include <wx/clipbrd.h>
#include <wx/dcmemory.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <cmath>

namespace {

// Menu identifiers of the download commands.
enum {
	MP_CANCEL = 6007,
	MP_STOP = 6008,
	MP_RESUME = 6009,
	MP_PAUSE = 6010,
	MP_CLEARCOMPLETED = 6011,
	MP_VIEW = 6012,
	MP_WS = 6014,
	MP_PRIOLOW = 6022,
	MP_PRIONORMAL = 6023,
	MP_PRIOHIGH = 6024,
	MP_PRIOAUTO = 6027,
	MP_GETMAGNETLINK = 6028,
	MP_GETED2KLINK = 6029,
	MP_METINFO = 6035,
	MP_VIEWFILECOMMENTS = 6042,
	MP_FORCEA4AF = 6055,
	MP_FORCEA4AFONFLAG = 6056,
	MP_FORCEA4AFOFF = 6057,
	MP_MENU_PRIO = 6058,
	MP_MENU_EXTD = 6059,
	MP_MENU_CATS = 6060,
	// Category n has the id MP_ASSIGNCAT + n, with 0 for "unassign". The range up to
	// MP_ASSIGNCAT_LAST holds the indices 0 to 99, and both the menu and the event table rely on
	// these bounds.
	MP_ASSIGNCAT = 6076,
	MP_ASSIGNCAT_LAST = 6175
};

// These values are the column positions. The table in the constructor must keep the same order,
// because drawing, cell texts and sorting all pick a column by this index.
enum {
	COL_PART,
	COL_NAME,
	COL_SIZE,
	COL_TRANSFERRED,
	COL_COMPLETED,
	COL_SPEED,
	COL_PROGRESS,
	COL_SOURCES,
	COL_PRIORITY,
	COL_STATUS,
	COL_TIMELEFT,
	COL_LASTSEEN,
	COL_LASTRECEIVED
};

// Lies apart from the levels 0, 1 and 2 that the menu ticks, so a file on automatic priority ticks
// the Auto entry alone.
const uint8_t PRIO_AUTO = 5;

// Null when the running application is not the graphical one or does not exist yet, so callers
// test the result before use.
CdarnoDlg* MainWindow()
{
	CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app);
	return gui ? gui->GetMainWindow() : nullptr;
}

// Scales each channel and caps it at 255: at 125 percent, 200 becomes 250 and 220 stops at 255
// instead of wrapping round to 19. A percentage below 100 darkens, which OnDrawItem uses for the
// selection frame.
wxColour Brightened(const wxColour& colour, int percent)
{
	auto scale = [percent](unsigned char value) { return static_cast<unsigned char>(std::min(255, value * percent / 100)); };
	return wxColour(scale(colour.Red()), scale(colour.Green()), scale(colour.Blue()));
}

CRgbColour Halved(const CRgbColour& colour)
{
	return CRgbColour(colour.Red() / 2, colour.Green() / 2, colour.Blue() / 2);
}

// Cut to 32 bits, so the value wraps round after about 49.7 days. Compare two of them by their
// signed difference, as DrawCell does, not with a plain less-than.
uint32_t NowMs()
{
	return static_cast<uint32_t>(GetMillisecondTicks());
}

// Zero stands for "no such time" and must not reach the formatter, which would show it as a date
// in 1970.
wxString FormatTime(uint64_t when)
{
	if (when == 0) {
		return _("Unknown");
	}
	return wxDateTime(static_cast<time_t>(when)).Format(wxT("%y/%m/%d %H:%M:%S"));
}

CLinkFileInfo LinkInfo(const CPartFile& file)
{
	CLinkFileInfo info;
	info.name = file.GetFileName();
	info.size = file.GetFileSize();
	info.hash = file.GetFileHash();
	return info;
}

// Needs only operator< and subtracts nothing, so 64-bit sizes cannot overflow or lose their sign
// on the way to the int result.
template <typename T>
int Cmp(const T& a, const T& b)
{
	return a < b ? -1 : (b < a ? 1 : 0);
}

// The name of the data file: the state file's name without ".met".
wxString DataFileName(const CPartFile& file)
{
	return file.GetPartMetFileName().RemoveExtension().GetFileSystemName();
}

} // namespace

const wxChar* const DefaultPreviewCommand = wxT("xterm -T \"Tolvo Preview\" -iconic -e mplayer \"$file\"");

// Splits the command into words first and fills in the placeholders afterwards, so a space or
// quote in a path cannot break one argument in two. "$file" is taken as another spelling of
// %PARTFILE. An empty command falls back to the default one.
std::vector<wxString> BuildPreviewArguments(const wxString& command, const wxString& path, const wxString& name)
{
	const wxArrayString words = SplitCommandLine(command.empty() ? wxString(DefaultPreviewCommand) : command);
	std::vector<wxString> arguments;
	bool placeholder = false;
	for (wxString word : words) {
		if (word.Replace(wxT("$file"), wxT("%PARTFILE")) > 0 || word.Contains(wxT("%PARTFILE"))
			|| word.Contains(wxT("%PARTNAME"))) {
			placeholder = true;
		}
		arguments.push_back(word);
	}
	// A command without a placeholder gets the path as its last argument: "mplayer -fs" with the
	// path /tmp/001.part becomes mplayer, -fs, /tmp/001.part.
	if (!placeholder) {
		arguments.push_back(wxT("%PARTFILE"));
	}
	const wxString fileKey = wxT("%PARTFILE");
	const wxString nameKey = wxT("%PARTNAME");
	for (wxString& argument : arguments) {
		// One pass from left to right into a new string. Text that was put in is not scanned
		// again, so a file whose own name contains %PARTNAME keeps that name unchanged.
		wxString out;
		size_t at = 0;
		while (at < argument.length()) {
			if (argument.compare(at, fileKey.length(), fileKey) == 0) {
				out += path;
				at += fileKey.length();
			} else if (argument.compare(at, nameKey.length(), nameKey) == 0) {
				out += name;
				at += nameKey.length();
			} else {
				out += argument[at];
				++at;
			}
		}
		argument = out;
	}
	return arguments;
}

// Guards renaming: the name must stay inside its folder, so a slash, "." and ".." are refused. A
// name that StripControlCharacters would alter is refused as a whole, not silently corrected.
bool IsBareFileName(const wxString& name)
{
	if (name.empty() || name == wxT(".") || name == wxT("..") || name.Contains(wxT("/"))) {
		return false;
	}
	return StripControlCharacters(name) == name;
}

// Paints in layers, where a later fill covers an earlier one: first the downloaded stretches and
// the gaps, then the requested blocks, and last a thin strip on top for the completed share. The
// shader is set up afresh on each call, so one shader can serve many files.
void DrawFileStatusBar(CSegmentBarShader& shader, const CPartFile& file, wxDC& dc, const wxRect& rect, bool flat,
	unsigned depth)
{
	const CRgbColour complete = flat ? CRgbColour(0, 150, 0) : CRgbColour(0, 224, 0);
	const CRgbColour downloaded = flat ? CRgbColour(0, 0, 0) : CRgbColour(104, 104, 104);
	CRgbColour requesting = flat ? CRgbColour(255, 255, 100) : CRgbColour(255, 208, 0);
	CRgbColour missing(255, 0, 0);
	const bool stopped = file.IsStopped();
	// A stopped file shows its open parts at half brightness. The blue shades of available parts
	// are halved further down, where they are computed.
	if (stopped) {
		requesting = Halved(requesting);
		missing = Halved(missing);
	}
	shader.SetHeight(rect.height);
	shader.SetWidth(rect.width);
	shader.SetFileSize(file.GetFileSize());
	shader.Set3dDepth(depth);

	const uint8_t status = file.GetStatus();
	// A finished or completing file is one solid colour. Returning here also leaves out the
	// completed strip at the top.
	if (file.IsComplete() || status == PS_COMPLETING) {
		shader.Fill(complete);
		shader.Draw(dc, rect.x, rect.y, flat);
		return;
	}
	const uint64_t size = file.GetFileSize();
	const std::vector<uint16_t>& frequency = file.GetPartAvailability();
	const uint64_t partCount = file.GetPartCount();
	uint64_t covered = 0; // bytes below this are covered (prev + 1)
	// A gap entry holds its last byte in first and its first byte in second, both inclusive. What
	// lies between the end of the previous gap and the start of this one has been downloaded.
	for (const auto& gap : file.GetGapList()) {
		const uint64_t g1 = gap.second;
		const uint64_t g2 = gap.first;
		// With a gap at byte 0, g1 - 1 would wrap round to the largest 64-bit value.
		if (g1 > 0) {
			shader.FillRange(covered, g1 - 1, downloaded);
		}
		const uint64_t firstPart = g1 / PARTSIZE;
		// One past the last part the gap touches, capped so that the loop stays within the parts
		// the file has.
		const uint64_t endPart = std::min(g2 / PARTSIZE + 1, partCount);
		for (uint64_t part = firstPart; part < endPart; ++part) {
			// A part without an entry in the availability list counts as having no source and
			// takes the "missing" colour.
			const uint16_t f = part < frequency.size() ? frequency[part] : 0;
			CRgbColour colour = missing;
			if (f >= 1) {
				// More sources give a deeper blue: one source gives a green share of 210, ten give
				// 12, and from eleven on the result would be negative and is held at 0. The
				// arithmetic is done in int so that it can go below zero before the cap.
				colour = CRgbColour(0, static_cast<uint8_t>(std::max(0, 232 - 22 * int(f))), 255);
				if (stopped) {
					colour = Halved(colour);
				}
			}
			// The gap is cut at part borders because each part has its own colour. With a part
			// size P, a gap from P/2 to 2P+9 is filled as P/2 to P-1, P to 2P-1, and 2P to 2P+9.
			const uint64_t from = part == firstPart ? g1 : part * PARTSIZE;
			const uint64_t to = part + 1 == endPart ? g2 : part * PARTSIZE + PARTSIZE - 1;
			shader.FillRange(from, to, colour);
		}
		covered = g2 + 1;
	}
	// The stretch after the last gap, or the whole file when there is no gap. The test keeps size
	// - 1 from wrapping round for an empty file.
	if (size > 0) {
		shader.FillRange(covered, size - 1, downloaded);
	}
	uint64_t runStart = 0;
	uint64_t runEnd = 0;
	for (const RequestedBlock* block : file.GetRequestedBlocks()) {
		// Blocks that touch the current run extend it, and one that begins further on closes it.
		// Blocks 0-99 and 100-199 are thus filled once as 0-199. The last run is still open when
		// the loop ends and is filled after it.
		if (block->start > runEnd + 1) {
			shader.FillRange(runStart, runEnd, requesting);
			runStart = block->start;
		}
		runEnd = block->end;
	}
	shader.FillRange(runStart, runEnd, requesting);
	shader.Draw(dc, rect.x, rect.y, flat);

	// Computed in floating point, as an integer division of the bar width by the file size would
	// give 0 for nearly every file. An empty file gets no strip.
	const int width = size > 0
		? static_cast<int>(static_cast<double>(rect.width) / static_cast<double>(size) * static_cast<double>(file.GetCompletedSize()))
		: 0;
	if (width <= 0) {
		return;
	}
	// The strip is three pixels high in both styles: a plain rectangle when flat, otherwise a
	// green line between two black ones. The brush or pen of the caller's DC is put back
	// afterwards.
	if (flat) {
		const wxBrush old = dc.GetBrush();
		dc.SetBrush(CRgbColour(0, 150, 0).GetBrush());
		dc.DrawRectangle(rect.x, rect.y, width, 3);
		dc.SetBrush(old);
	} else {
		const wxPen old = dc.GetPen();
		dc.SetPen(*wxBLACK_PEN);
		dc.DrawLine(rect.x, rect.y, rect.x + width, rect.y);
		dc.DrawLine(rect.x, rect.y + 2, rect.x + width, rect.y + 2);
		dc.SetPen(CRgbColour(0, 224, 0).GetPen());
		dc.DrawLine(rect.x, rect.y + 1, rect.x + width, rect.y + 1);
		dc.SetPen(old);
	}
}

wxBEGIN_EVENT_TABLE(CDownloadListCtrl, CVeskListCtrl)
	EVT_LIST_ITEM_RIGHT_CLICK(wxID_ANY, CDownloadListCtrl::OnItemRightClick)
	EVT_LIST_ITEM_ACTIVATED(wxID_ANY, CDownloadListCtrl::OnItemActivated)
	EVT_LIST_ITEM_MIDDLE_CLICK(wxID_ANY, CDownloadListCtrl::OnItemMiddleClick)
	EVT_LIST_ITEM_SELECTED(wxID_ANY, CDownloadListCtrl::OnSelectionChanged)
	EVT_LIST_ITEM_DESELECTED(wxID_ANY, CDownloadListCtrl::OnSelectionChanged)
	EVT_MENU_RANGE(MP_CANCEL, MP_ASSIGNCAT_LAST, CDownloadListCtrl::OnMenu)
	EVT_KEY_DOWN(CDownloadListCtrl::OnKeyDown)
wxEND_EVENT_TABLE()

CDownloadListCtrl::CDownloadListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
	: CVeskListCtrl(parent, id, pos, size, wxLC_REPORT | wxBORDER_SUNKEN | wxLC_OWNERDRAW, wxDefaultValidator,
		  wxT("downloadlistctrl")),
	  m_focusedBrush(Brightened(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT), 125)),
	  m_unfocusedBrush(Brightened(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW), 125))
{
	// The table name and the columns have to be in place before the saved column settings are
	// restored at the end.
	SetTableName(wxT("Download"));
	SetSortFunc(SortProc);
	struct Column {
		const wxChar* name;
		const char* title;
		int width;
	};
	// One entry per COL_ value, in that order. The one-letter names differ by case ("c" and "C",
	// "p" and "P"), so they must be compared case-sensitively. wxTRANSLATE only marks a title for
	// the catalogues; the translation is looked up when the column is inserted.
	const Column columns[] = {{wxT("a"), wxTRANSLATE("Part"), 30}, {wxT("N"), wxTRANSLATE("File Name"), 260},
		{wxT("Z"), wxTRANSLATE("Size"), 60}, {wxT("T"), wxTRANSLATE("Transferred"), 65},
		{wxT("C"), wxTRANSLATE("Completed"), 65}, {wxT("S"), wxTRANSLATE("Speed"), 65},
		{wxT("P"), wxTRANSLATE("Progress"), 170}, {wxT("u"), wxTRANSLATE("Sources"), 50},
		{wxT("p"), wxTRANSLATE("Priority"), 55}, {wxT("s"), wxTRANSLATE("Status"), 70},
		{wxT("r"), wxTRANSLATE("Time Remaining"), 110}, {wxT("c"), wxTRANSLATE("Last Seen Complete"), 220},
		{wxT("R"), wxTRANSLATE("Last Reception"), 220}};
	long position = 0;
	for (const Column& column : columns) {
		InsertColumn(position++, wxGetTranslation(column.title), wxLIST_FORMAT_LEFT, column.width, column.name);
	}
	RestoreColumnSettings();
}

CDownloadListCtrl::~CDownloadListCtrl()
{
	// Normally null, since the right-click handler deletes its menu itself. This covers a control
	// destroyed while its menu still exists.
	delete m_menu;
	m_menu = nullptr;
}

// The item data of a row is the address of its RowItem, not of the file. Code that reads row data
// has to go through this cast, and a row without data gives null.
CPartFile* CDownloadListCtrl::FileOfData(wxUIntPtr data)
{
	const RowItem* item = reinterpret_cast<const RowItem*>(data);
	return item ? item->file : nullptr;
}

// Uses the short column names given in the constructor. The part number column "a" is the one that
// does not appear.
wxString CDownloadListCtrl::GetLegacyColumnOrder() const
{
	return wxT("N,Z,T,C,S,P,u,p,s,r,c,R");
}

wxString CDownloadListCtrl::GetTTSText(unsigned row) const
{
	const CPartFile* file = FileOfData(GetItemData(row));
	return file ? file->GetFileName().GetPrintableName() : wxString();
}

// Gives -1 both for a file the list does not know and for one whose row is hidden by the category
// filter. The const_cast serves the map's key type; the file itself is not touched.
long CDownloadListCtrl::FindFileRow(const CPartFile* file) const
{
	auto it = m_files.find(const_cast<CPartFile*>(file));
	if (it == m_files.end()) {
		return -1;
	}
	return FindItem(-1, reinterpret_cast<wxUIntPtr>(it->second.get()));
}

// Counts the rows shown, not the files known, so the number changes with the category tab. The
// parent is laid out again because the new text may have another width.
void CDownloadListCtrl::UpdateRowCountLabel()
{
	wxWindow* parent = GetParent();
	if (wxStaticText* label = dynamic_cast<wxStaticText*>(parent ? parent->FindWindow(wxT("downloadsLabel")) : nullptr)) {
		label->SetLabel(wxString::Format(_("Downloads (%i)"), m_rowCount));
		if (label->GetParent()) {
			label->GetParent()->Layout();
		}
	}
}

// Brings one row to the wanted state and does nothing when it is already there, so callers may
// call it freely. Rows are added and removed one at a time here so that m_rowCount and the label
// stay in step. A new row goes to the end; sorting it in is left to the caller.
void CDownloadListCtrl::ShowRow(RowItem* item, bool show)
{
	const long row = FindItem(-1, reinterpret_cast<wxUIntPtr>(item));
	if (show && row == -1) {
		const long added = InsertItem(GetItemCount(), wxEmptyString);
		SetItemData(added, reinterpret_cast<wxUIntPtr>(item));
		RefreshItem(added);
		++m_rowCount;
		UpdateRowCountLabel();
	} else if (!show && row != -1) {
		DeleteItem(row);
		--m_rowCount;
		UpdateRowCountLabel();
	}
}

void CDownloadListCtrl::EnableClearButton(bool enable)
{
	if (wxWindow* parent = GetParent()) {
		if (wxWindow* button = parent->FindWindow(ID_BTNCLRCOMPL)) {
			button->Enable(enable);
		}
	}
}

// The button itself holds the state; the "Clear completed" menu entry is enabled from it instead
// of searching the files again.
bool CDownloadListCtrl::IsClearButtonEnabled() const
{
	wxWindow* parent = GetParent();
	wxWindow* button = parent ? parent->FindWindow(ID_BTNCLRCOMPL) : nullptr;
	return button && button->IsEnabled();
}

void CDownloadListCtrl::InsertPartFile(CPartFile* file)
{
	// A null file or one already listed is ignored, so a repeated announcement does not make a
	// second row.
	if (!file || m_files.count(file)) {
		return;
	}
	RowItem* item = new RowItem;
	item->file = file;
	// From here on the map owns the record. It is stored even when the filter hides the file, so
	// that a later change of category can show it.
	m_files[file].reset(item);
	if (file->MatchesCategoryFilter(m_category)) {
		ShowRow(item, true);
		if (file->IsComplete()) {
			EnableClearButton(true);
		}
		ResortItems();
	}
}

void CDownloadListCtrl::ErasePartFile(CPartFile* file)
{
	auto it = m_files.find(file);
	if (it == m_files.end()) {
		return;
	}
	// The source list lets go of the download before it goes: it must not
	// look at the file again.
	if (CSourceListCtrl* sources = dynamic_cast<CSourceListCtrl*>(GetParent() && GetParent()->GetGrandParent()
				? GetParent()->GetGrandParent()->FindWindow(ID_CLIENTLIST)
				: nullptr)) {
		sources->ForgetFile(file);
	}
	// The row goes before the record is freed, because its item data points into that record.
	// Until then a repaint or a sort could still read it.
	ShowRow(it->second.get(), false);
	m_files.erase(it);
}

// Brings the row in line with a changed file, which may also have moved into or out of the
// category shown. A file that is not in the map is dropped before it is read.
void CDownloadListCtrl::RefreshPartFile(const CPartFile* file)
{
	auto it = m_files.find(const_cast<CPartFile*>(file));
	if (it == m_files.end()) {
		return;
	}
	RowItem* item = it->second.get();
	const long row = FindItem(-1, reinterpret_cast<wxUIntPtr>(item));
	const bool matches = file->MatchesCategoryFilter(m_category);
	if (row != -1 && matches) {
		// Zero marks the cached progress bar as out of date, so the repaint draws it anew instead
		// of waiting for it to expire.
		item->expiry = 0;
		RefreshItem(row);
	} else if (row != -1) {
		ShowRow(item, false);
	} else if (matches) {
		ShowRow(item, true);
	}
	if (file->IsComplete() && matches) {
		EnableClearButton(true);
	}
}

// The files come in the order of their rows. Hidden files cannot be among them, since they have no
// row.
std::vector<CPartFile*> CDownloadListCtrl::GetSelectedFiles() const
{
	std::vector<CPartFile*> files;
	for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
		 row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		if (CPartFile* file = FileOfData(GetItemData(row))) {
			files.push_back(file);
		}
	}
	return files;
}

void CDownloadListCtrl::ShowSourcesOfSelection()
{
	// Cleared before the selection is read, so that a selection change from now on queues a new
	// refresh. If it stayed set, the source list would no longer follow the selection.
	m_refreshPending = false;
	std::vector<CPartFile*> files;
	for (CPartFile* file : GetSelectedFiles()) {
		if (!file->IsComplete()) {
			files.push_back(file);
		}
	}
	// Ordered by address, so the same selection gives the same list however the rows are sorted.
	std::sort(files.begin(), files.end());
	if (CSourceListCtrl* sources = dynamic_cast<CSourceListCtrl*>(
			GetParent() && GetParent()->GetGrandParent() ? GetParent()->GetGrandParent()->FindWindow(ID_CLIENTLIST) : nullptr)) {
		// A vector of CPartFile pointers does not convert to one of CKnownFile pointers, so a new
		// one is built from the range. An empty selection is passed on as well.
		sources->ShowFilesClients(std::vector<CKnownFile*>(files.begin(), files.end()));
	}
}

void CDownloadListCtrl::ChangeCategory(uint8_t category)
{
	Freeze();
	bool completedShown = false;
	for (auto& entry : m_files) {
		CPartFile* file = entry.first;
		const bool was = file->MatchesCategoryFilter(m_category);
		const bool now = file->MatchesCategoryFilter(category);
		if (now && file->IsComplete()) {
			completedShown = true;
		}
		// Rows whose match does not change are skipped, which saves a search through the list for
		// each. For category 0 the row of every file is checked.
		if (was != now || category == 0) {
			ShowRow(entry.second.get(), now);
		}
	}
	EnableClearButton(completedShown);
	Thaw();
	// Set last, because the loop compares the old filter, read from m_category, with the new one.
	m_category = category;
}

// Takes in the completed files of the current category and leaves those of other tabs alone. No
// row is removed here; the queue is asked by ECID, and the ids are gathered first so that the walk
// over m_files is over before the queue acts.
void CDownloadListCtrl::ClearCompleted()
{
	EnableClearButton(false);
	std::vector<uint32_t> ecids;
	for (auto& entry : m_files) {
		if (entry.first->IsComplete() && entry.first->MatchesCategoryFilter(m_category)) {
			ecids.push_back(entry.first->GetECID());
		}
	}
	if (!ecids.empty() && g_app && g_app->downloadQueue) {
		g_app->downloadQueue->RemoveCompletedEntries(ecids);
	}
}

void CDownloadListCtrl::RemoveAllFiles()
{
	// Rows first, then the records they point to. The counter is reset by hand because this way
	// does not pass through ShowRow.
	DeleteAllItems();
	m_files.clear();
	m_rowCount = 0;
	UpdateRowCountLabel();
}

// ---- cells

wxString CDownloadListCtrl::GetCellText(const CPartFile& file, int column) const
{
	switch (column) {
		case COL_PART:
			// Padded to three digits, so number 7 reads "007". A completed file shows no number.
			return file.IsComplete() ? wxString() : wxString::Format(wxT("%03d"), int(file.GetMetFileNumber()));
		case COL_NAME:
			return file.GetFileName().GetPrintableName();
		case COL_SIZE:
			return FormatSize(file.GetFileSize());
		case COL_TRANSFERRED:
			return FormatSize(file.GetTransferred());
		case COL_COMPLETED:
			return FormatSize(file.GetCompletedSize());
		case COL_SPEED:
			return file.GetTransferringSrcCount() == 0 ? wxString()
			                                            : wxString::Format(_("%.1f kB/s"), double(file.GetKBpsDown()));
		// Current sources, then all of them if some are not current, then the A4AF count, then
		// those transferring. With 12 sources, 2 of them not current, 3 A4AF entries and 1
		// transferring, the text is "10/12+3 (1)".
		case COL_SOURCES: {
			const int sources = file.GetSourceCount();
			const int others = file.GetNotCurrentSourcesCount();
			wxString text = others > 0 ? wxString::Format(wxT("%i/%i"), sources - others, sources)
			                           : wxString::Format(wxT("%i"), sources);
			if (!file.GetA4AFList().empty()) {
				text += wxString::Format(wxT("+%i"), int(file.GetA4AFList().size()));
			}
			if (file.GetTransferringSrcCount() > 0) {
				text += wxString::Format(wxT(" (%i)"), int(file.GetTransferringSrcCount()));
			}
			return text;
		}
		case COL_PRIORITY:
			return GetPriorityText(file.GetDownloadPriority(), file.IsAutoDownPriority());
		case COL_STATUS:
			return file.GetStatusText();
		case COL_TIMELEFT: {
			if (file.GetStatus() == PS_COMPLETING || file.IsComplete()) {
				return wxString();
			}
			// A negative value means the time cannot be told. The size still to come is shown in
			// either case.
			const int32_t seconds = file.GetRemainingSeconds();
			const wxString left = seconds < 0 ? _("Unknown") : FormatDuration(static_cast<uint32_t>(seconds));
			return left + wxT(" (") + FormatSize(file.GetFileSize() - file.GetCompletedSize()) + wxT(")");
		}
		case COL_LASTSEEN:
			return FormatTime(file.GetLastSeenComplete());
		case COL_LASTRECEIVED:
			// A negative time is raised to 0, which FormatTime shows as "Unknown"; cast directly
			// to unsigned it would become a huge date.
			return FormatTime(static_cast<uint64_t>(std::max<int64_t>(0, file.GetLastReception())));
		// The progress column ends up here too: it has no text, as DrawCell paints it itself.
		default:
			return wxString();
	}
}

// Draws the progress bar from a bitmap kept in the row record, and any other column as text.
// Building the bar walks all gaps and requested blocks, so it is redone only when needed while the
// percentage is drawn fresh each time.
void CDownloadListCtrl::DrawCell(wxDC& dc, int column, const wxRect& cell, RowItem& item)
{
	CPartFile& file = *item.file;
	if (column == COL_PROGRESS) {
		if (!CPreferenceStore::ShowProgressBar || cell.width < 3 || cell.height < 3) {
			return;
		}
		const int width = cell.width - 2;
		const int height = cell.height - 2;
		const uint32_t now = NowMs();
		// Redrawn when there is no bitmap, the cell size has changed, a refresh has set the expiry
		// to 0, or the time is up. The signed difference stays right when the clock wraps: with
		// now at 100 and an expiry of 4294967000 it is 396, hence expired.
		if (!item.bitmap || item.bitmap->GetWidth() != width || item.bitmap->GetHeight() != height
			|| item.expiry == 0 || static_cast<int32_t>(now - item.expiry) > 0) {
			item.bitmap.reset(new wxBitmap(width, height));
			wxMemoryDC memory(*item.bitmap);
			static CSegmentBarShader shader(16);
			const unsigned depth = CPreferenceStore::Depth3D;
			// Without depth the bar fills the bitmap. With depth it is drawn one pixel further in
			// on each side, which leaves room for the black frame.
			if (depth == 0) {
				DrawFileStatusBar(shader, file, memory, wxRect(0, 0, width, height), true, depth);
			} else {
				DrawFileStatusBar(shader, file, memory, wxRect(1, 1, width - 2, height - 2), false, depth);
				memory.SetPen(*wxBLACK_PEN);
				memory.SetBrush(*wxTRANSPARENT_BRUSH);
				memory.DrawRectangle(0, 0, width, height);
			}
			// The bitmap must be released from the memory DC before it can be drawn onto another
			// DC.
			memory.SelectObject(wxNullBitmap);
			// The bar is good for five seconds. A sum that wraps to exactly 0 is moved to 1,
			// because 0 is kept for "redraw now".
			item.expiry = now + 5000;
			if (item.expiry == 0) {
				item.expiry = 1;
			}
		}
		dc.DrawBitmap(*item.bitmap, cell.x, cell.y + 1, false);
		if (CPreferenceStore::ShowPercent) {
			// Rounded down to a tenth, so 99.97 reads 99.9% and a file does not show 100.0% before
			// it is complete.
			const double percent = std::floor(file.GetPercentCompleted() * 10) / 10;
			const wxString text = wxString::Format(wxT("%.1f%%"), percent);
			wxCoord tw = 0;
			wxCoord th = 0;
			dc.GetTextExtent(text, &tw, &th);
			const wxColour old = dc.GetTextForeground();
			dc.SetTextForeground(*wxWHITE);
			dc.DrawText(text, (2 * cell.x + cell.width) / 2 - tw / 2, (2 * cell.y + cell.height) / 2 - th / 2);
			dc.SetTextForeground(old);
		}
		return;
	}
	int x = cell.x;
	if (column == COL_NAME && (file.GetUserRating() != 0 || file.HasComments())) {
		if (CdarnoDlg* window = MainWindow()) {
			// A user rating n selects image n + 19, so a rating of 1 gives image 20. A file with
			// comments but no rating gets image 25.
			const int image = file.GetUserRating() != 0 ? file.GetUserRating() + 19 : 25;
			window->GetSmallImages().Draw(image, dc, x, cell.y - 1, wxIMAGELIST_DRAW_TRANSPARENT);
		}
		x += 20;
	}
	DrawCellText(dc, GetCellText(file, column), cell, wxPoint(x, cell.y));
}

void CDownloadListCtrl::OnDrawItem(long row, wxDC* dc, const wxRect& rect, const wxRect& rectHL, bool highlighted)
{
	CdarnoDlg* window = MainWindow();
	// Nothing is painted until the main window is ready and the transfers panel is the one in
	// front.
	if (!window || !window->IsReady() || window->GetActiveIndex() != PANEL_TRANSFERS) {
		return;
	}
	RowItem* item = reinterpret_cast<RowItem*>(GetItemData(row));
	if (!item || !item->file) {
		return;
	}
	const bool focused = HasFocus();
	if (highlighted) {
		const wxBrush& brush = focused ? m_focusedBrush : m_unfocusedBrush;
		dc->SetBackground(brush);
		dc->SetBrush(brush);
		dc->SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT));
		// The frame of a selected row is its own fill colour at 65 percent. The pen is used for
		// this one rectangle and switched off again right after it.
		dc->SetPen(wxPen(Brightened(brush.GetColour(), 65)));
	} else {
		const wxBrush brush(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX));
		dc->SetBackground(brush);
		dc->SetBrush(brush);
		dc->SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
		dc->SetPen(*wxTRANSPARENT_PEN);
	}
	dc->DrawRectangle(rectHL);
	dc->SetPen(*wxTRANSPARENT_PEN);
	const uint8_t category = item->file->GetCategory();
	// The category colour replaces the text colour, except on a selected row of the focused list,
	// where it might not stand out from the highlight. Category 0 has no colour of its own.
	if (!(highlighted && focused) && category != 0 && g_app && g_app->preferences) {
		if (const DownloadCategory* cat = g_app->preferences->GetCategory(category)) {
			dc->SetTextForeground(CRgbColour::FromPackedRGB(cat->colour).ToColour());
		}
	}
	const int offset = (rect.height - dc->GetCharHeight()) / 2;
	int x = rect.x + 4;
	for (int column = 0; column < GetColumnCount(); ++column) {
		const int width = GetColumnWidth(column);
		// Text cells lose 8 pixels of the column width and the bar 12, so a column of 65 gives a
		// text cell 57 wide. The bar takes the full row height while text is centred by the
		// offset. A column too narrow for this is left out, but x still moves on by its width.
		if (width > 8) {
			wxRect cell = column == COL_PROGRESS ? wxRect(x + 4, rect.y, width - 12, rect.height)
			                                     : wxRect(x, rect.y + offset, width - 8, rect.height);
			wxDCClipper clip(*dc, cell);
			DrawCell(*dc, column, cell, *item);
		}
		x += width;
	}
}

// ---- sorting

int CDownloadListCtrl::Compare(const CPartFile& a, const CPartFile& b, unsigned column)
{
	switch (column) {
		case COL_PART:
			return Cmp(a.GetMetFileNumber(), b.GetMetFileNumber());
		case COL_NAME:
			// Compared in lower case, so "alpha" and "Beta" sort by letter and not by case.
			return Cmp(a.GetFileName().GetPrintableName().Lower(), b.GetFileName().GetPrintableName().Lower());
		case COL_SIZE:
			return Cmp(a.GetFileSize(), b.GetFileSize());
		case COL_TRANSFERRED:
			return Cmp(a.GetTransferred(), b.GetTransferred());
		case COL_COMPLETED:
			return Cmp(a.GetCompletedSize(), b.GetCompletedSize());
		case COL_SPEED:
			return Cmp(a.GetKBpsDown() * 1024.0f, b.GetKBpsDown() * 1024.0f);
		case COL_PROGRESS:
			return Cmp(a.GetPercentCompleted(), b.GetPercentCompleted());
		case COL_SOURCES:
			return Cmp(a.GetSourceCount(), b.GetSourceCount());
		case COL_PRIORITY:
			return Cmp(a.GetDownloadPriority(), b.GetDownloadPriority());
		case COL_STATUS:
			return Cmp(a.GetStatusSortRank(), b.GetStatusSortRank());
		case COL_TIMELEFT: {
			const int32_t ta = a.GetRemainingSeconds();
			const int32_t tb = b.GetRemainingSeconds();
			// An unknown time counts as longer than any known one: 30 seconds against -1 gives -1,
			// so the known file comes first when ascending. Two unknown times are equal, which
			// keeps the order consistent for the sort.
			if (ta < 0 || tb < 0) {
				return (ta < 0) == (tb < 0) ? 0 : (ta < 0 ? 1 : -1);
			}
			return Cmp(ta, tb);
		}
		case COL_LASTSEEN:
			return Cmp(static_cast<int64_t>(a.GetLastSeenComplete()), static_cast<int64_t>(b.GetLastSeenComplete()));
		case COL_LASTRECEIVED:
			return Cmp(a.GetLastReception(), b.GetLastReception());
		default:
			return 0;
	}
}

// The sort order packs the column index and the descending flag into one number. Compare gives -1,
// 0 or 1, so turning its sign round for a descending sort cannot overflow.
int wxCALLBACK CDownloadListCtrl::SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder)
{
	const CPartFile* a = FileOfData(data1);
	const CPartFile* b = FileOfData(data2);
	if (!a || !b) {
		return 0;
	}
	const int result = Compare(*a, *b, static_cast<unsigned>(sortOrder) & SortColumnMask);
	return (sortOrder & SortDescending) ? -result : result;
}

// ---- menu and commands

wxMenu* CDownloadListCtrl::BuildContextMenu(CPartFile* file)
{
	// The caller owns the menu returned, and the submenus belong to it once they are appended.
	// Entries are enabled and ticked by the clicked file alone, whereas RunCommand later acts on
	// the whole selection and so does its own filtering.
	wxMenu* menu = new wxMenu(_("Downloads"));
	wxMenu* priority = new wxMenu();
	priority->AppendCheckItem(MP_PRIOLOW, _("Low"));
	priority->AppendCheckItem(MP_PRIONORMAL, _("Normal"));
	priority->AppendCheckItem(MP_PRIOHIGH, _("High"));
	priority->AppendCheckItem(MP_PRIOAUTO, _("Auto"));
	menu->Append(MP_MENU_PRIO, _("Priority"), priority);
	menu->Append(MP_CANCEL, _("Cancel"));
	menu->Append(MP_STOP, _("&Stop"));
	menu->Append(MP_PAUSE, _("&Pause"));
	menu->Append(MP_RESUME, _("&Resume"));
	menu->Append(MP_CLEARCOMPLETED, _("C&lear completed"));
	menu->AppendSeparator();
	wxMenu* extended = new wxMenu();
	extended->Append(MP_FORCEA4AF, _("Swap every A4AF to this file now"));
	extended->AppendCheckItem(MP_FORCEA4AFONFLAG, _("Swap every A4AF to this file (Auto)"));
	extended->AppendSeparator();
	extended->Append(MP_FORCEA4AFOFF, _("Swap every A4AF to any other file now"));
	menu->Append(MP_MENU_EXTD, _("Extended Options"), extended);
	menu->AppendSeparator();
	const bool complete = file->IsComplete();
	menu->Append(MP_VIEW, complete ? wxString(_("&Open the file"))
	                               : wxString::Format(wxT("%s [%s]"), _("Preview"), DataFileName(*file)));
	menu->Append(MP_METINFO, _("Show file &details"));
	menu->Append(MP_VIEWFILECOMMENTS, _("Show all comments"));
	menu->AppendSeparator();
	menu->Append(MP_GETMAGNETLINK, _("Copy magnet URI to clipboard"));
	menu->Append(MP_GETED2KLINK, _("Copy eD2k &link to clipboard"));
	menu->Append(MP_WS, _("Copy feedback to clipboard"));
	menu->AppendSeparator();
	wxMenu* categories = new wxMenu(_("Category"));
	const size_t catCount = g_app && g_app->preferences ? g_app->preferences->GetCatCount() : 0;
	if (catCount >= 2) {
		categories->Append(MP_ASSIGNCAT, _("unassign"));
		// Index 0 is covered by "unassign". The second bound keeps the ids within the range the
		// event table listens to, so categories beyond index 99 get no entry.
		for (size_t i = 1; i < catCount && MP_ASSIGNCAT + int(i) <= MP_ASSIGNCAT_LAST; ++i) {
			categories->Append(MP_ASSIGNCAT + int(i), g_app->preferences->GetCategory(i)->title);
		}
	}
	menu->Append(MP_MENU_CATS, _("Assign to category"), categories);
	menu->Enable(MP_MENU_CATS, catCount >= 2);

	const uint8_t raw = file->GetStatus(true);
	const uint8_t status = file->GetStatus();
	bool canStop = false;
	bool canPause = false;
	// While space is being allocated none of the four commands is offered. canPause also stays
	// false, which disables the extended options below.
	if (raw == PS_ALLOCATING) {
		menu->Enable(MP_CANCEL, false);
		menu->Enable(MP_PAUSE, false);
		menu->Enable(MP_STOP, false);
		menu->Enable(MP_RESUME, false);
	} else {
		// A file can be paused only if it could also be stopped, so a paused one offers Stop and
		// Resume but not Pause.
		canStop = status != PS_ERROR && status != PS_COMPLETE && !file->IsStopped();
		canPause = canStop && status != PS_PAUSED;
		menu->Enable(MP_STOP, canStop);
		menu->Enable(MP_PAUSE, canPause);
		menu->Enable(MP_RESUME, status == PS_PAUSED || status == PS_ERROR || status == PS_INSUFFICIENT);
		menu->Enable(MP_CANCEL, status != PS_COMPLETE);
	}
	menu->Enable(MP_CLEARCOMPLETED, IsClearButtonEnabled());
	menu->Enable(MP_MENU_EXTD, canPause);
	menu->Enable(MP_VIEW, file->CanPreview());
	std::vector<SourceCommentEntry> comments;
	file->CollectSourceComments(comments);
	menu->Enable(MP_VIEWFILECOMMENTS, !comments.empty());
	menu->Check(MP_FORCEA4AFONFLAG, file->IsA4AFAuto());
	// Automatic priority goes before the level the file has at the moment: an automatic file at
	// level 2 ticks Auto and not High.
	const int checked = file->IsAutoDownPriority() ? PRIO_AUTO : file->GetDownloadPriority();
	menu->Check(MP_PRIOLOW, checked == 0);
	menu->Check(MP_PRIONORMAL, checked == 1);
	menu->Check(MP_PRIOHIGH, checked == 2);
	menu->Check(MP_PRIOAUTO, checked == PRIO_AUTO);
	return menu;
}

void CDownloadListCtrl::OnItemRightClick(wxListEvent& event)
{
	const long row = SelectClickedRow(event);
	if (row == -1) {
		return;
	}
	CPartFile* file = FileOfData(GetItemData(row));
	if (!file) {
		return;
	}
	delete m_menu;
	m_menu = BuildContextMenu(file);
	// PopupMenu returns only when the menu is closed. Automatic sorting is off for that time so
	// that rows do not move under the open menu, and the previous setting is put back afterwards.
	const bool autoSort = CPreferenceStore::AutoSortDownloads;
	CPreferenceStore::AutoSortDownloads = false;
	PopupMenu(m_menu, event.GetPoint());
	CPreferenceStore::AutoSortDownloads = autoSort;
	delete m_menu;
	m_menu = nullptr;
}

void CDownloadListCtrl::OnMenu(wxCommandEvent& event)
{
	RunCommand(event.GetId());
}

// False for a null file, an unsuitable name, an unchanged name or a rename that failed. Callers
// that want to tell "unchanged" from an error have to compare the names first, as OnKeyDown does.
bool CDownloadListCtrl::RenameDownload(CPartFile* file, const wxString& name)
{
	if (!file || !IsBareFileName(name) || name == file->GetFileName().GetPrintableName()) {
		return false;
	}
	return g_app && g_app->sharedFiles && g_app->sharedFiles->RenameFile(file, CFilePath(name));
}

bool CDownloadListCtrl::PreviewFile(CPartFile* file)
{
	wxString command = CPreferenceStore::VideoPlayer;
	// The message is a hint and does not end the preview: the empty command goes on to
	// BuildPreviewArguments, which puts the default player in its place.
	if (command.empty()) {
		wxMessageBox(_("To prevent this warning to show up in every preview,\nset your preferred video player in "
					   "preferences (default is mplayer)."),
			_("File preview"), wxOK, this);
	}
	wxString path;
	wxString name;
	// A completed file is opened under its own path and name, an unfinished one through its data
	// file in the temporary folder.
	if (file->IsComplete()) {
		path = file->GetFullName().GetFileSystemName();
		name = file->GetFileName().GetFileSystemName();
	} else {
		name = DataFileName(*file);
		path = CPreferenceStore::TempDir.JoinPaths(CFilePath(name)).GetFileSystemName();
	}
	const std::vector<wxString> arguments = BuildPreviewArguments(command, path, name);
	wxArrayString argv;
	for (const wxString& argument : arguments) {
		argv.Add(argument);
	}
	// The joined text is for the log and the process record. The player is started from the
	// separate arguments, so the quoting of this text has no influence on it.
	const wxString shown = JoinCommandLine(argv);
	if (StartWatchedProcess(argv, new CTerminationProcess(shown)) == 0) {
		AddLogLineC(wxString::Format(_("ERROR: Failed to execute external media-player! Command: `%s'"), shown));
		return false;
	}
	return true;
}

void CDownloadListCtrl::RunCommand(int id)
{
	// The selection is read once, when the command runs. Commands meant for a single file check
	// that exactly one is selected.
	std::vector<CPartFile*> files = GetSelectedFiles();
	switch (id) {
		case MP_CANCEL: {
			// Files that are being hashed or completed, or are complete, cannot be cancelled and
			// are taken out first. The question then counts just the files it concerns, and is not
			// asked when none is left.
			files.erase(std::remove_if(files.begin(), files.end(),
							[](CPartFile* file) {
								const uint8_t status = file->GetStatus();
								return status == PS_WAITINGFORHASH || status == PS_HASHING || status == PS_COMPLETING
									|| status == PS_COMPLETE;
							}),
				files.end());
			if (files.empty()) {
				return;
			}
			const wxString question = files.size() == 1 ? _("Are you sure that you wish to delete the selected file?")
			                                            : _("Are you sure that you wish to delete the selected files?");
			if (wxMessageBox(question, _("Cancel"), wxYES_NO | wxICON_QUESTION, this) == wxYES) {
				for (CPartFile* file : files) {
					VeskNotify::DispatchWithPartFile(VeskNotify::DeleteDownload, file);
				}
			}
			return;
		}
		case MP_PRIOLOW:
		case MP_PRIONORMAL:
		case MP_PRIOHIGH:
		case MP_PRIOAUTO:
			for (CPartFile* file : files) {
				Notify_PartFileSetValue(file, id == MP_PRIOAUTO);
				if (id != MP_PRIOAUTO) {
					// The level is the distance from MP_PRIOLOW: Low 0, Normal 1, High 2. The
					// three ids must therefore stay consecutive and in this order.
					VeskNotify::CVeskNotifier3<CPartFile*, uint8_t, bool> n(
						VeskNotify::SetDownloadPriority, file, static_cast<uint8_t>(id - MP_PRIOLOW), true);
					VeskNotify::DispatchNotification(n);
				}
			}
			return;
		case MP_STOP:
			for (CPartFile* file : files) {
				VeskNotify::DispatchWithPartFile(VeskNotify::StopDownload, file);
			}
			return;
		case MP_RESUME:
			for (CPartFile* file : files) {
				VeskNotify::DispatchWithPartFile(VeskNotify::ResumeDownload, file);
			}
			return;
		case MP_PAUSE:
			for (CPartFile* file : files) {
				VeskNotify::DispatchWithPartFile(VeskNotify::PauseDownload, file);
			}
			return;
		case MP_CLEARCOMPLETED:
			ClearCompleted();
			return;
		case MP_FORCEA4AF:
			for (CPartFile* file : files) {
				VeskNotify::DispatchWithPartFile(VeskNotify::SwapA4AFSourcesHere, file);
			}
			return;
		case MP_FORCEA4AFONFLAG:
			for (CPartFile* file : files) {
				VeskNotify::DispatchWithPartFile(VeskNotify::ToggleAutoA4AFSwap, file);
			}
			return;
		case MP_FORCEA4AFOFF:
			for (CPartFile* file : files) {
				VeskNotify::DispatchWithPartFile(VeskNotify::SwapSourcesToOtherFiles, file);
			}
			return;
		case MP_VIEW:
			if (files.size() == 1) {
				PreviewFile(files[0]);
			}
			return;
		case MP_METINFO:
			if (!files.empty()) {
				// The dialog opens at the first selected file but can be given all listed ones, so
				// the row is passed and not the file.
				ShowFileDetails(FindFileRow(files[0]));
			}
			return;
		case MP_VIEWFILECOMMENTS:
			if (files.size() == 1) {
				CCommentDialogLst dialog(this, files[0]);
				dialog.ShowModal();
			}
			return;
		case MP_GETMAGNETLINK:
		case MP_GETED2KLINK: {
			wxString text;
			for (CPartFile* file : files) {
				text += (id == MP_GETMAGNETLINK ? BuildMagnetLink(LinkInfo(*file)) : BuildED2KLink(LinkInfo(*file)))
					+ wxT("\n");
			}
			if (!text.empty()) {
				// Each link ends in a line break; the last one is dropped so that a single link
				// can be pasted without it.
				text.RemoveLast();
				if (wxTheClipboard->Open()) {
					wxTheClipboard->Clear();
					// The clipboard takes ownership of the data object, so it is not deleted here.
					// Flush keeps the text available after the program has ended.
					wxTheClipboard->SetData(new wxTextDataObject(text));
					wxTheClipboard->Flush();
					wxTheClipboard->Close();
				}
			}
			return;
		}
		case MP_WS: {
			wxString text = wxString::Format(wxT("Feedback from: %s (%s)\n\n"), CPreferenceStore::Nick,
				g_app ? g_app->GetCommon().BuildFullVersionText() : wxString());
			for (size_t i = 0; i < files.size(); ++i) {
				text += (i ? wxT("\n") : wxT("")) + files[i]->BuildFeedbackText();
			}
			// The heading makes the text non-empty even without a selection, so the files are
			// tested here; otherwise a bare heading would replace what the clipboard holds.
			if (!files.empty() && wxTheClipboard->Open()) {
				wxTheClipboard->Clear();
				wxTheClipboard->SetData(new wxTextDataObject(text));
				wxTheClipboard->Flush();
				wxTheClipboard->Close();
			}
			return;
		}
		default:
			break;
	}
	if (id >= MP_ASSIGNCAT && id <= MP_ASSIGNCAT_LAST) {
		const unsigned category = static_cast<unsigned>(id - MP_ASSIGNCAT);
		for (CPartFile* file : files) {
			VeskNotify::CVeskNotifier2<CPartFile*, unsigned> n(VeskNotify::SetDownloadCategory, file, category);
			VeskNotify::DispatchNotification(n);
			auto it = m_files.find(file);
			if (it != m_files.end()) {
				ShowRow(it->second.get(), false);
			}
		}
		// Shares the flag with OnSelectionChanged: if hiding the rows has already queued a refresh
		// of the source list, no second one is added.
		if (!m_refreshPending) {
			m_refreshPending = true;
			VeskNotify::CVeskNotifier0 n(VeskNotify::ShowSourcesOfSelection);
			VeskNotify::QueueNotification(n);
		}
		// Every row again as the current tab's filter says: a row hidden
		// above whose download still matches comes back.
		Freeze();
		bool completedShown = false;
		for (auto& entry : m_files) {
			const bool now = entry.first->MatchesCategoryFilter(m_category);
			completedShown = completedShown || (now && entry.first->IsComplete());
			ShowRow(entry.second.get(), now);
		}
		EnableClearButton(completedShown);
		Thaw();
		if (CTransferWnd* panel = MainWindow() ? MainWindow()->GetTransferPanel() : nullptr) {
			panel->RefreshCategoryTitle(-1);
		}
	}
}

void CDownloadListCtrl::OnItemActivated(wxListEvent& event)
{
	CPartFile* file = FileOfData(GetItemData(event.GetIndex()));
	// Activating an unfinished file does nothing, even if it could be previewed; that is left to
	// the menu.
	if (file && file->IsComplete() && file->CanPreview()) {
		PreviewFile(file);
	}
}

void CDownloadListCtrl::ShowFileDetails(long row)
{
	// Also catches the -1 that FindFileRow gives for a file without a row.
	if (row < 0 || row >= GetItemCount()) {
		return;
	}
	// A copy of the list in row order, hidden files left out, so the row number is also the index
	// of the file in it.
	std::vector<CPartFile*> files;
	for (long each = 0; each < GetItemCount(); ++each) {
		files.push_back(FileOfData(GetItemData(each)));
	}
	// Automatic sorting is held off while the dialog is open, so the rows keep the order of the
	// copy. The inner block destroys the dialog before the setting is put back.
	const bool autoSort = CPreferenceStore::AutoSortDownloads;
	CPreferenceStore::AutoSortDownloads = false;
	{
		CFileDetailDialog dialog(this, files, static_cast<int>(row));
		dialog.ShowModal();
	}
	CPreferenceStore::AutoSortDownloads = autoSort;
}

void CDownloadListCtrl::OnItemMiddleClick(wxListEvent& event)
{
	ShowFileDetails(event.GetIndex());
}

void CDownloadListCtrl::OnSelectionChanged(wxListEvent& event)
{
	event.Skip();
	// Selecting many rows sends one event for each. The first queues the refresh and the others
	// return here until ShowSourcesOfSelection has run and cleared the flag.
	if (m_refreshPending) {
		return;
	}
	m_refreshPending = true;
	VeskNotify::CVeskNotifier0 n(VeskNotify::ShowSourcesOfSelection);
	VeskNotify::QueueNotification(n);
}

void CDownloadListCtrl::OnKeyDown(wxKeyEvent& event)
{
	const int key = event.GetKeyCode();
	if (key == WXK_DELETE || key == WXK_NUMPAD_DELETE) {
		// Goes through the menu command, so the key gets the same filtering and the same question.
		RunCommand(MP_CANCEL);
		return;
	}
	if (key == WXK_F2) {
		const std::vector<CPartFile*> files = GetSelectedFiles();
		if (files.size() == 1 && !files[0]->IsComplete()) {
			const wxString name = wxGetTextFromUser(_("Enter new name for this file:"), _("File rename"),
				files[0]->GetFileName().GetPrintableName(), nullptr, wxDefaultCoord, wxDefaultCoord, true);
			// A cancelled dialog gives an empty text. That and an unchanged name end quietly; the
			// error is logged only when a really new name was refused.
			if (!name.empty() && name != files[0]->GetFileName().GetPrintableName() && !RenameDownload(files[0], name)) {
				AddLogLineC(wxString::Format(_("The file could not be renamed to '%s': a new name is one file name"), name));
			}
		}
		return;
	}
	// Other keys are passed on, or the list would lose its own keyboard handling such as moving
	// with the arrow keys.
	event.Skip();
}
