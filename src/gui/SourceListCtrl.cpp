/*
 * Shows clients as owner-drawn rows, one per client and file, and keeps these rows in step with
 * the files currently shown. Each row's record is owned by a map keyed by the client's ECID, while
 * the list control holds a plain pointer to it as item data, so a list row has to go before its
 * record does. Core changes arrive through the insert, erase and refresh methods, which adjust
 * types, the row count and cached bars; painting and sorting then read the live client through the
 * record. A table of row places spares a search of the whole list for each record.
 */
#include "gui/SourceListCtrl.h"

#include "app/App.h"
#include "base/DisplayTexts.h"
#include "base/Helpers.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/GapList.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "gui/ClientDetailDialog.h"
#include "gui/ClientMessage.h"
#include "gui/SegmentBarShader.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/TransferLayouts.h"
#include "peers/FriendList.h"
#include "peers/UploadQueue.h"

#include <wx/dcmemory.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/stattext.h>

#include <algorithm>

namespace {

enum {
	MP_DETAIL = 6001,
	MP_ADDFRIEND = 6002,
	MP_SHOWLIST = 6004,
	MP_FRIENDSLOT = 6005,
	MP_CHANGE2FILE = 6006,
	MP_SENDMESSAGE = 6013
};

// The order here is the order on screen; the first number is the column id that drawing and
// sorting switch on. The two differ: position 2 holds id 3, the speed.
const ClientListColumn SourceColumns[] = {{0, wxTRANSLATE("User Name"), 260}, {1, wxTRANSLATE("Downloaded"), 65},
	{3, wxTRANSLATE("Speed"), 65}, {2, wxTRANSLATE("Uploaded"), 65}, {5, wxTRANSLATE("Available Parts"), 170},
	{7, wxTRANSLATE("Version"), 50}, {9, wxTRANSLATE("Download Status"), 55}, {10, wxTRANSLATE("Origin"), 110},
	{11, wxTRANSLATE("Local File Name"), 200}, {13, wxTRANSLATE("Remote File Name"), 200},
	{14, wxTRANSLATE("Shares File List"), 100}};

// Indexed by column id, not by position, so id 3 takes "S" wherever its column stands. Every id in
// a column table needs an entry here, which gives the range 0 to 14.
const wxChar* const SettingsNames[] = {wxT("N"), wxT("D"), wxT("U"), wxT("S"), wxT("s"), wxT("P"), wxT("A"), wxT("V"),
	wxT("Q"), wxT("q"), wxT("O"), wxT("F"), wxT("f"), wxT("R"), wxT("m")};

// Null when the application object is missing or isn't the GUI one; callers have to check.
CdarnoDlg* MainWindow()
{
	CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app);
	return gui ? gui->GetMainWindow() : nullptr;
}

wxColour Scaled(const wxColour& colour, int percent)
{
	// Cut at 255, since a plain conversion would wrap: at 125 percent 200 becomes 250, but 220
	// would give 275.
	auto scale = [percent](unsigned char value) { return static_cast<unsigned char>(std::min(255, value * percent / 100)); };
	return wxColour(scale(colour.Red()), scale(colour.Green()), scale(colour.Blue()));
}

template <typename T>
int Cmp(const T& a, const T& b)
{
	return a < b ? -1 : (b < a ? 1 : 0);
}

int CmpNoCase(const wxString& a, const wxString& b)
{
	return Cmp(a.Lower(), b.Lower());
}

wxString Unknown()
{
	return wxT("[") + wxString(_("Unknown")) + wxT("]");
}

// The client's place in our upload queue (1 = next); 0 when it has none.
uint16_t UploadQueueRank(const CPeerClient& client)
{
	// Also 0 while there is no application object or no upload queue.
	return g_app && g_app->uploadQueue ? g_app->uploadQueue->GetWaitingPosition(&client) : 0;
}

} // namespace

// The menu range spans 6001 to 6013 and so takes in ids the enum leaves out; OnMenu lets those
// fall through to its default case.
wxBEGIN_EVENT_TABLE(CGenericClientListCtrl, CVeskListCtrl)
	EVT_LIST_ITEM_RIGHT_CLICK(wxID_ANY, CGenericClientListCtrl::OnItemRightClick)
	EVT_LIST_ITEM_ACTIVATED(wxID_ANY, CGenericClientListCtrl::OnItemActivated)
	EVT_LIST_ITEM_MIDDLE_CLICK(wxID_ANY, CGenericClientListCtrl::OnItemMiddleClick)
	EVT_MENU_RANGE(MP_DETAIL, MP_SENDMESSAGE, CGenericClientListCtrl::OnMenu)
wxEND_EVENT_TABLE()

CGenericClientListCtrl::CGenericClientListCtrl(const wxString& tableName, wxWindow* parent, wxWindowID id,
	const wxString& name)
	: CVeskListCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
		  wxBORDER_SUNKEN | wxLC_OWNERDRAW | wxLC_REPORT | wxLC_HRULES | wxLC_VRULES, wxDefaultValidator, name),
	  m_focusedBrush(Scaled(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT), 125)),
	  m_unfocusedBrush(Scaled(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW), 125))
{
	// Set before a subclass constructor calls SetUpColumns, which restores the stored column
	// settings.
	SetTableName(tableName);
}

CGenericClientListCtrl::~CGenericClientListCtrl() = default;

void CGenericClientListCtrl::SetUpColumns()
{
	// The subclass has to call SetColumnTable first; this base class has no columns of its own.
	if (!m_columns) {
		throw wxString(wxT("CRITICAL: Initialization of the column data lacks subclass information"));
	}
	for (size_t i = 0; i < m_columnCount; ++i) {
		InsertColumn(static_cast<long>(i), wxGetTranslation(m_columns[i].title), wxLIST_FORMAT_LEFT,
			m_columns[i].width, SettingsNames[m_columns[i].id]);
	}
	// Comes after the loop because the settings apply to columns that already exist.
	RestoreColumnSettings();
}

// Yields -1 for a position outside the table. Cell texts and comparisons treat that id as unknown
// and give an empty text or 0.
int CGenericClientListCtrl::ColumnIdAt(int position) const
{
	return position >= 0 && static_cast<size_t>(position) < m_columnCount ? m_columns[position].id : -1;
}

bool CGenericClientListCtrl::IsFileShown(const CKnownFile* file) const
{
	// Relies on m_shownFiles being sorted by address without duplicates. ShowFilesClients stores
	// it that way, and ForgetFile takes out single elements without disturbing the order.
	return std::binary_search(m_shownFiles.begin(), m_shownFiles.end(), const_cast<CKnownFile*>(file));
}

// A client listed as asked for another file counts as available once the file it is asked for is
// itself among those shown. Other types pass unchanged.
SourceItemType CGenericClientListCtrl::AdjustedType(const ClientRow& row, SourceItemType type) const
{
	if (type == A4AF_SOURCE && row.client && IsFileShown(row.client->GetRequestFile())) {
		return AVAILABLE_SOURCE;
	}
	return type;
}

// Appends the row at the end, unsorted, and leaves the count label to the caller. The client must
// not be null, and the caller makes sure that the pair has no row yet.
void CGenericClientListCtrl::AddRow(CKnownFile* file, const CClientRef& client, SourceItemType type)
{
	std::unique_ptr<ClientRow> row(new ClientRow);
	row->file = file;
	row->client = client;
	row->ecid = client->GetECID();
	row->type = type;
	// Taken before the record moves into the map. The record itself stays at its address however
	// the map grows, so the pointer can serve as item data.
	ClientRow* raw = row.get();
	m_rowsByClient.emplace(raw->ecid, std::move(row));
	const long index = InsertItem(GetItemCount(), wxEmptyString);
	SetItemData(index, reinterpret_cast<wxUIntPtr>(raw));
	if (m_placesCounted) {
		// Place numbers keep counting up even after rows were erased; CountedRowOf subtracts the
		// erased ones. While the table is out of date nothing is noted, as the next count picks up
		// the new row.
		m_rowPlaces[raw] = m_nextPlace++;
	}
}

// Computes the row's index as its place less the erased places before it. With places 0 to 5
// counted and 1 and 3 erased, the record at place 4 has two erased before it and stands at index
// 2.
long CGenericClientListCtrl::CountedRowOf(const ClientRow* row) const
{
	const auto found = m_rowPlaces.find(row);
	if (found == m_rowPlaces.end()) {
		return -1;
	}
	const long place = found->second;
	const long before = std::lower_bound(m_erasedPlaces.begin(), m_erasedPlaces.end(), place) - m_erasedPlaces.begin();
	const long index = place - before;
	// Sorting moves rows without touching the table, so the computed index is believed only if the
	// item there still carries this record.
	return GetItemData(index) == reinterpret_cast<wxUIntPtr>(row) ? index : -1;
}

// Tries the counted places first and counts the whole list anew only when they are out of date or
// miss. A second miss means that the record has no row, and the result is -1.
long CGenericClientListCtrl::RowOf(const ClientRow* row)
{
	if (m_placesCounted) {
		const long index = CountedRowOf(row);
		if (index != -1) {
			return index;
		}
	}
	CountRowPlaces();
	return CountedRowOf(row);
}

void CGenericClientListCtrl::CountRowPlaces()
{
	// A fresh count makes place and index equal, so the erased places have to be dropped with the
	// old table.
	m_rowPlaces.clear();
	m_erasedPlaces.clear();
	const long count = GetItemCount();
	m_rowPlaces.reserve(count);
	for (long index = 0; index < count; ++index) {
		m_rowPlaces[reinterpret_cast<const ClientRow*>(GetItemData(index))] = index;
	}
	m_nextPlace = count;
	m_placesCounted = true;
}

// Call it once the row has left the list: the rows behind it have moved up by one, and the erased
// place recorded here accounts for that. A record without a place needs no note.
void CGenericClientListCtrl::NoteRowErased(const ClientRow* row)
{
	const auto found = m_rowPlaces.find(row);
	if (found == m_rowPlaces.end()) {
		return;
	}
	const long place = found->second;
	m_rowPlaces.erase(found);
	// Past a few thousand erased places counting anew is cheaper than
	// keeping them in order.
	if (m_erasedPlaces.size() >= 4096) {
		// This erasure isn't recorded, which leaves the table wrong for the rows behind it.
		// Clearing the flag makes RowOf count again before it uses the table.
		m_placesCounted = false;
		return;
	}
	// Kept sorted for the binary search in CountedRowOf.
	m_erasedPlaces.insert(std::upper_bound(m_erasedPlaces.begin(), m_erasedPlaces.end(), place), place);
}

// Takes the list rows away first and destroys the records last, because the item data points at
// them. Afterwards the pointers in the set are dangling; callers may use its size but not its
// elements. The count label is left to them as well.
void CGenericClientListCtrl::RemoveRows(const std::unordered_set<ClientRow*>& rows)
{
	if (rows.empty()) {
		return;
	}
	// As many records as list items means that every row goes, so no index has to be looked up.
	if (rows.size() == static_cast<size_t>(GetItemCount())) {
		DeleteAllItems();
		m_placesCounted = false;
	} else if (rows.size() > 32) {
		// Many rows: the rows that stay are put back in their order at
		// once, rather than each row going on its own.
		std::vector<wxUIntPtr> kept;
		kept.reserve(GetItemCount() - rows.size());
		for (long index = 0; index < GetItemCount(); ++index) {
			const wxUIntPtr data = GetItemData(index);
			if (!rows.count(reinterpret_cast<ClientRow*>(data))) {
				kept.push_back(data);
			}
		}
		DeleteAllItems();
		for (const wxUIntPtr data : kept) {
			// The rows put back are new items that carry over nothing but their item data.
			SetItemData(InsertItem(GetItemCount(), wxEmptyString), data);
		}
		// Every index may have changed, so the counted places no longer hold.
		m_placesCounted = false;
	} else {
		for (ClientRow* row : rows) {
			// Looked up inside the loop, since each deletion shifts the rows behind it.
			const long index = RowOf(row);
			if (index != -1) {
				DeleteItem(index);
				NoteRowErased(row);
			}
		}
	}
	// Each record is found under its client.
	std::vector<uint32_t> clients;
	clients.reserve(rows.size());
	for (ClientRow* row : rows) {
		clients.push_back(row->ecid);
	}
	std::sort(clients.begin(), clients.end());
	// One entry per client, so that its range is walked once: records of clients 7, 7 and 9 give
	// two walks rather than three.
	clients.erase(std::unique(clients.begin(), clients.end()), clients.end());
	for (uint32_t ecid : clients) {
		auto range = m_rowsByClient.equal_range(ecid);
		for (auto it = range.first; it != range.second;) {
			if (rows.count(it->second.get())) {
				// Destroys the record. The iterator has to come from erase, as the old one is
				// invalid from here on.
				it = m_rowsByClient.erase(it);
			} else {
				++it;
			}
		}
	}
}

// Keeps a running total, so every caller has to pass the exact number of rows gained or lost. The
// total is kept even when no label is found.
void CGenericClientListCtrl::UpdateRowCount(int delta)
{
	m_rowTotal += delta;
	if (wxWindow* parent = GetParent()) {
		if (wxStaticText* label = dynamic_cast<wxStaticText*>(parent->FindWindow(ID_CLIENTCOUNT))) {
			label->SetLabel(wxString::Format(wxT("%i"), m_rowTotal));
			if (label->GetParent()) {
				// The number may have become wider or narrower.
				label->GetParent()->Layout();
			}
		}
	}
}

// Switches the list to another set of files by their difference. From A and B to B and C, the rows
// of A go, those of B stay as they are and those of C are added. An empty set clears the list. The
// files shown before must still exist, because their flags are reset here.
void CGenericClientListCtrl::ShowFilesClients(std::vector<CKnownFile*> files)
{
	// Sorted by address for the binary searches below and in IsFileShown. A duplicate would have
	// its clients added twice.
	std::sort(files.begin(), files.end());
	files.erase(std::unique(files.begin(), files.end()), files.end());
	Freeze();
	for (CKnownFile* file : m_shownFiles) {
		if (!std::binary_search(files.begin(), files.end(), file)) {
			SetFileShown(file, false);
		}
	}
	for (CKnownFile* file : files) {
		SetFileShown(file, true);
	}
	// Collected first, because RemoveRows erases from the map that this loop walks.
	std::unordered_set<ClientRow*> gone;
	for (auto& entry : m_rowsByClient) {
		if (!std::binary_search(files.begin(), files.end(), entry.second->file)) {
			gone.insert(entry.second.get());
		}
	}
	const int removed = static_cast<int>(gone.size());
	RemoveRows(gone);
	int added = 0;
	// The old set is needed to tell which files are new, while m_shownFiles must already hold the
	// new one.
	const std::vector<CKnownFile*> before = m_shownFiles;
	m_shownFiles = files;
	for (CKnownFile* file : files) {
		if (std::binary_search(before.begin(), before.end(), file)) {
			continue;
		}
		if (IsSourceList()) {
			// The cast is unchecked: a list that reports itself as a source list must be given
			// downloads only.
			CPartFile* download = static_cast<CPartFile*>(file);
			for (const CClientRef& source : download->GetSourceList()) {
				if (source) {
					// States 0 and 1 make the source available, higher ones unavailable.
					AddRow(file, source, source->GetDownloadState() > 1 ? UNAVAILABLE_SOURCE : AVAILABLE_SOURCE);
					++added;
				}
			}
			for (const CClientRef& other : download->GetA4AFList()) {
				// A client whose requested file is also shown gets no row as asked for another
				// file. A client without a requested file does get one.
				if (other && !std::binary_search(files.begin(), files.end(),
								 static_cast<CKnownFile*>(other->GetRequestFile()))) {
					AddRow(file, other, A4AF_SOURCE);
					++added;
				}
			}
		} else {
			// A list that isn't a source list starts with the clients the file records as
			// uploading; further ones come through InsertSourceRow.
			for (const CClientRef& peer : file->GetUploadingClients()) {
				if (peer) {
					AddRow(file, peer, peer->GetUploadState() > 1 ? UNAVAILABLE_SOURCE : AVAILABLE_SOURCE);
					++added;
				}
			}
		}
	}
	// A single net change: 8 rows added and 5 removed raise the total by 3.
	UpdateRowCount(added - removed);
	// New rows were appended at the end, so the order has to be restored before the list is
	// painted again.
	ResortItems();
	Thaw();
}

// Drops one file and its rows; a file that isn't shown is left alone. It has to run while the file
// still exists, since SetFileShown may write to it.
void CGenericClientListCtrl::ForgetFile(CKnownFile* file)
{
	auto it = std::lower_bound(m_shownFiles.begin(), m_shownFiles.end(), file);
	// lower_bound gives the first address not below the file's, which may belong to another file.
	if (it == m_shownFiles.end() || *it != file) {
		return;
	}
	m_shownFiles.erase(it);
	SetFileShown(file, false);
	std::unordered_set<ClientRow*> gone;
	// The map is keyed by client, so finding the rows of a file takes a pass over all records.
	for (auto& entry : m_rowsByClient) {
		if (entry.second->file == file) {
			gone.insert(entry.second.get());
		}
	}
	RemoveRows(gone);
	UpdateRowCount(-static_cast<int>(gone.size()));
}

// Updates the client's existing rows and adds one if the file is shown and has none yet. If a
// client has rows for X and Y and becomes available for X, the row of X turns available and that
// of Y turns to asked for another file. Other types leave the row of Y alone. A file that isn't
// shown can still change the client's other rows.
void CGenericClientListCtrl::InsertSourceRow(CKnownFile* file, const CClientRef& client, SourceItemType type)
{
	if (!file || !client) {
		return;
	}
	const uint32_t ecid = client->GetECID();
	bool hadFile = false;
	auto range = m_rowsByClient.equal_range(ecid);
	for (auto it = range.first; it != range.second; ++it) {
		ClientRow& row = *it->second;
		if (row.file == file) {
			row.type = AdjustedType(row, type);
			hadFile = true;
		} else if (type == AVAILABLE_SOURCE) {
			row.type = A4AF_SOURCE;
		} else {
			continue;
		}
		// Zero marks the cached parts bar as stale, so the next paint draws it again.
		row.cacheTime = 0;
	}
	if (!hadFile && IsFileShown(file)) {
		// Appended without sorting; the row stays at the end until the list is sorted again.
		AddRow(file, client, type);
		UpdateRowCount(1);
	}
}

// Removes the client's row for the file, or all its rows when the file is null.
void CGenericClientListCtrl::EraseSourceRows(uint32_t ecid, const CKnownFile* file)
{
	std::unordered_set<ClientRow*> gone;
	auto range = m_rowsByClient.equal_range(ecid);
	for (auto it = range.first; it != range.second; ++it) {
		if (!file || it->second->file == file) {
			gone.insert(it->second.get());
		}
	}
	if (gone.empty()) {
		return;
	}
	RemoveRows(gone);
	UpdateRowCount(-static_cast<int>(gone.size()));
}

void CGenericClientListCtrl::RefreshSourceRows(uint32_t ecid, SourceItemType type)
{
	auto range = m_rowsByClient.equal_range(ecid);
	for (auto it = range.first; it != range.second; ++it) {
		ClientRow& row = *it->second;
		row.type = AdjustedType(row, type);
		row.cacheTime = 0;
		// RowOf may recount the places but doesn't touch the map, so the iteration stays valid.
		const long index = RowOf(&row);
		if (index != -1) {
			RefreshItem(index);
		}
	}
}

// The pointers are good only until their rows are removed; don't keep them beyond the command at
// hand.
std::vector<CGenericClientListCtrl::ClientRow*> CGenericClientListCtrl::CollectSelectedRows() const
{
	std::vector<ClientRow*> rows;
	for (long index = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); index != -1;
		 index = GetNextItem(index, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		rows.push_back(reinterpret_cast<ClientRow*>(GetItemData(index)));
	}
	return rows;
}

// ---- cells

wxString CGenericClientListCtrl::GetCellText(const ClientRow& row, int columnId) const
{
	// The record must hold a client; OnDrawItem checks this before it draws a row.
	const CPeerClient& client = *row.client;
	// Traffic, speed and remote file name stay blank or unknown on a row whose client is asked for
	// another file.
	const bool available = row.type != A4AF_SOURCE;
	switch (columnId) {
		case 0:
			return client.GetUserName().empty() ? wxString(wxT("?")) : client.GetUserName();
		case 1:
			return available && client.GetBytesDownloaded() > 0 ? FormatSize(client.GetBytesDownloaded()) : wxString();
		case 2:
			return available && client.GetTransferredUp() > 0 ? FormatSize(client.GetTransferredUp()) : wxString();
		case 3:
			// The download rate is already in kB/s, while the upload rate below is in bytes: 2560
			// shows as 2.5 kB/s, and up to 1024 the cell stays empty.
			return available && client.GetDownloadRate() > 0.001f
				? wxString::Format(_("%.1f kB/s"), double(client.GetDownloadRate()))
				: wxString();
		case 4:
			return available && client.GetUploadRate() > 1024
				? wxString::Format(_("%.1f kB/s"), client.GetUploadRate() / 1024.0)
				: wxString();
		case 7:
			return client.GetFullSoftwareText();
		case 8:
			if (row.type == A4AF_SOURCE) {
				return _("Asked for another file");
			}
			if (client.GetUploadState() == US_ONUPLOADQUEUE) {
				const uint16_t rank = UploadQueueRank(client);
				return rank ? wxString::Format(_("On Queue: %u"), unsigned(rank)) : wxString(_("Waiting for upload slot"));
			}
			return client.GetUploadState() == US_UPLOADING ? wxString(_("Uploading")) : wxString(_("None"));
		case 9:
			if (row.type == A4AF_SOURCE) {
				wxString text = _("Asked for another file");
				if (client.GetRequestFile()) {
					text += wxString::Format(wxT(" (%s)"), client.GetRequestFile()->GetFileName().GetPrintableName());
				}
				return text;
			}
			if (client.GetDownloadState() == 1) {
				// Tested before the rank, so a full queue hides any rank still stored.
				if (client.IsRemoteQueueFull()) {
					return _("Queue Full");
				}
				const int rank = client.GetRemoteQueueRank();
				if (rank > 0) {
					const int old = client.GetOldRemoteQueueRank();
					// The bracket holds the change since the previous rank: from 8 to 5 shows "On
					// Queue: 5 (-3)". Without a previous rank it shows 0.
					return wxString::Format(_("On Queue: %u (%i)"), unsigned(rank), old ? rank - old : 0);
				}
				return _("On Queue");
			}
			return GetDownloadStateText(client.GetDownloadState(), client.IsRemoteQueueFull());
		case 10:
			return GetSourceOriginText(client.GetSourceFrom());
		case 11:
			return client.GetRequestFile() ? client.GetRequestFile()->GetFileName().GetPrintableName() : Unknown();
		case 12:
			return client.GetUploadFile() ? client.GetUploadFile()->GetFileName().GetPrintableName() : Unknown();
		case 13:
			return available && !client.GetClientFilename().empty() ? client.GetClientFilename() : Unknown();
		case 14:
			return (client.GetFlags() & PEER_HIDES_SHARED_FILES) ? wxString(_("No")) : wxString(_("Yes"));
		default:
			return wxString();
	}
}

void CGenericClientListCtrl::DrawSourcePartsBar(ClientRow& row, wxDC& dc, const wxRect& rect, bool flat)
{
	// One shader serves all rows, so size, depth and file size have to be set again for every bar.
	static CSegmentBarShader shader(16);
	shader.SetHeight(rect.height);
	shader.SetWidth(rect.width);
	shader.Set3dDepth(CPreferenceStore::Depth3D);
	const CPeerClient& client = *row.client;
	CPartFile* file = client.GetRequestFile();
	const CBitArray& parts = client.GetPartStatus();
	const bool stopped = file && file->IsStopped();
	auto colour = [stopped](uint8_t r, uint8_t g, uint8_t b) {
		// Halves each component for a stopped file, so 240 becomes 120.
		return stopped ? CRgbColour(r / 2, g / 2, b / 2) : CRgbColour(r, g, b);
	};
	const CRgbColour missing = flat ? colour(224, 224, 224) : colour(240, 240, 240);
	// Without a file, or when the part status has a different number of parts, the whole bar is
	// drawn as missing. This also keeps parts.Get below within its range.
	if (!file || file->GetPartCount() != parts.GetSize()) {
		shader.SetFileSize(1);
		shader.Fill(missing);
		shader.Draw(dc, rect.x, rect.y, flat);
		return;
	}
	shader.SetFileSize(file->GetFileSize());
	const uint16_t current = client.GetCurrentDownloadPart();
	for (uint16_t part = 0; part < file->GetPartCount(); ++part) {
		CRgbColour fill;
		// The first match decides: a part the client lacks is drawn as missing even if we have it,
		// and a complete part stays green even if it is the current one.
		if (!parts.Get(part)) {
			fill = missing;
		} else if (file->GetGapList().IsPartComplete(part)) {
			fill = flat ? colour(0, 150, 0) : colour(0, 192, 0);
		} else if (client.GetDownloadState() == 0 && client.GetCurrentPart() == part) {
			fill = colour(255, 208, 0);
		} else if (current == part) {
			fill = colour(255, 255, 100);
		} else {
			fill = flat ? colour(0, 0, 0) : colour(104, 104, 104);
		}
		// The cast keeps the offset in 64 bits. The end is inclusive, hence the -1, and
		// GetPartSize allows for a shorter last part.
		const uint64_t start = uint64_t(part) * PARTSIZE;
		shader.FillRange(start, start + file->GetPartSize(part) - 1, fill);
	}
	shader.Draw(dc, rect.x, rect.y, flat);
}

void CGenericClientListCtrl::DrawPeerPartsBar(const ClientRow& row, wxDC& dc, const wxRect& cell)
{
	const CBitArray& parts = row.client->GetUploadPartStatus();
	// The smallest cell that passes, 3 by 5, leaves a bar of 1 by 1 pixel: two rows are lost to
	// the margin and one pixel on each side to the frame.
	if (parts.GetSize() == 0 || cell.width < 3 || cell.height < 5) {
		return;
	}
	static CSegmentBarShader shader(16);
	const bool flat = CPreferenceStore::Depth3D == 0;
	const wxRect outer(cell.x, cell.y + 1, cell.width, cell.height - 2);
	const wxRect bar = flat ? outer : wxRect(outer).Deflate(1);
	const size_t count = parts.GetSize();
	shader.SetHeight(bar.height);
	shader.SetWidth(bar.width);
	shader.Set3dDepth(CPreferenceStore::Depth3D);
	// The size comes from the number of parts and not from the file, so all parts are drawn
	// equally wide; with 3 parts each takes a third of the bar.
	shader.SetFileSize(uint64_t(count) * PARTSIZE);
	const CRgbColour have = flat ? CRgbColour(0, 0, 0) : CRgbColour(104, 104, 104);
	const CRgbColour lack = flat ? CRgbColour(224, 224, 224) : CRgbColour(240, 240, 240);
	for (size_t part = 0; part < count; ++part) {
		const uint64_t start = uint64_t(part) * PARTSIZE;
		shader.FillRange(start, start + PARTSIZE - 1, parts.Get(part) ? have : lack);
	}
	shader.Draw(dc, bar.x, bar.y, flat);
	if (!flat) {
		// The same device context goes on to draw further cells, so its pen and brush are put back
		// afterwards.
		const wxPen pen = dc.GetPen();
		const wxBrush brush = dc.GetBrush();
		dc.SetPen(*wxBLACK_PEN);
		dc.SetBrush(*wxTRANSPARENT_BRUSH);
		dc.DrawRectangle(outer);
		dc.SetPen(pen);
		dc.SetBrush(brush);
	}
}

// Columns 0, 5 and 6 have drawings of their own; the rest is text, coloured in two cases. The cell
// is already clipped by the caller.
void CGenericClientListCtrl::DrawCell(wxDC& dc, int columnId, const wxRect& cell, ClientRow& row)
{
	const CPeerClient& client = *row.client;
	if (columnId == 0) {
		int x = cell.x;
		CdarnoDlg* window = MainWindow();
		wxImageList* images = window ? &window->GetSmallImages() : nullptr;
		// Stays 0 without usable images, and the name then starts at the left edge. With icons 16
		// pixels wide it is 18, and the name starts 36 pixels in, behind two icons.
		int advance = 0;
		int iconOffset = 0;
		int w = 0;
		int h = 0;
		if (images && images->GetImageCount() > 0 && images->GetSize(0, w, h)) {
			advance = w + 2;
			iconOffset = (cell.height - h) / 2 + 1;
		}
		if (images && advance > 0) {
			// Picture 4 stands for a download state not listed below. A row asked for another file
			// takes picture 3 whatever its state.
			int state = 4;
			if (row.type == A4AF_SOURCE) {
				state = 3;
			} else {
				switch (client.GetDownloadState()) {
					case 0:
					case 6:
						state = 0;
						break;
					case 1:
						state = client.IsRemoteQueueFull() ? 3 : 2;
						break;
					case 2:
					case 3:
					case 4:
					case 8:
						state = 1;
						break;
					case 7:
					case 10:
						state = 3;
						break;
					default:
						state = 4;
				}
			}
			images->Draw(state, dc, x, cell.y + iconOffset, wxIMAGELIST_DRAW_TRANSPARENT);
			int software = 19;
			// Being a friend takes precedence over the client's software.
			if (client.GetFriend()) {
				software = 11;
			} else {
				switch (client.GetSoftwareId()) {
					case 0: software = 12; break;
					case 2: software = 18; break;
					case 3: case 7: software = 15; break;
					case 4: case 40: case 68: software = 17; break;
					case 10: case 52: case 152: software = 13; break;
					case 20: software = 16; break;
					case 50: case 51: software = 14; break;
					default: software = 19;
				}
			}
			images->Draw(software, dc, x + advance, cell.y + iconOffset, wxIMAGELIST_DRAW_TRANSPARENT);
			// The pictures from here on are laid over the software icon at the same spot, so the
			// order of drawing matters. A credit ratio above 1 hides the mark for a missing
			// extended protocol.
			if (client.GetCreditRatio() > 1.0f) {
				images->Draw(9, dc, x + advance, cell.y + iconOffset, wxIMAGELIST_DRAW_TRANSPARENT);
			} else if (!client.IsExtendedProtocol()) {
				images->Draw(5, dc, x + advance, cell.y + iconOffset, wxIMAGELIST_DRAW_TRANSPARENT);
			}
			if (client.IsIdentVerified()) {
				images->Draw(6, dc, x + advance, cell.y + iconOffset, wxIMAGELIST_DRAW_TRANSPARENT);
			} else if (client.IsIdentBadGuy()) {
				images->Draw(7, dc, x + advance, cell.y + iconOffset, wxIMAGELIST_DRAW_TRANSPARENT);
			}
		}
		const int textOffset = (cell.height - dc.GetCharHeight()) / 2 + 1;
		DrawCellText(dc, GetCellText(row, 0), cell, wxPoint(x + 2 * advance, cell.y + textOffset));
		return;
	}
	if (columnId == 6) {
		DrawPeerPartsBar(row, dc, cell);
		return;
	}
	if (columnId == 5) {
		// From 5 pixels up the bitmap is at least 3 by 3, which leaves 1 by 1 inside the frame.
		if (!CPreferenceStore::ShowProgressBar || cell.width < 5 || cell.height < 5) {
			return;
		}
		const wxRect bar(cell.x, cell.y + 1, cell.width - 2, cell.height - 2);
		if (row.type == A4AF_SOURCE) {
			const wxString text = wxString::Format(wxT("%s: %s"), _("A4AF"),
				client.GetRequestFile() ? client.GetRequestFile()->GetFileName().GetPrintableName() : wxString(wxT("?")));
			wxCoord tw = 0;
			wxCoord th = 0;
			dc.GetTextExtent(text, &tw, &th);
			const wxColour old = dc.GetTextForeground();
			dc.SetTextForeground(*wxBLACK);
			// Centred, but never starting left of the 2 pixel margin: a text of 140 in a cell of
			// 100 would otherwise begin 20 pixels before the cell.
			dc.DrawText(text, std::max(cell.x + 2, cell.x + (cell.width - tw) / 2), cell.y + (cell.height - th) / 2);
			dc.SetTextForeground(old);
			dc.SetPen(*wxBLACK_PEN);
			dc.SetBrush(*wxTRANSPARENT_BRUSH);
			dc.DrawRectangle(bar);
			return;
		}
		const uint32_t now = static_cast<uint32_t>(GetMillisecondTicks());
		// The bar is redrawn when it is missing, has another width, was marked stale or has
		// expired. The signed difference survives the wrap of the 32-bit clock: drawn at
		// 4294960000, the bar expires at 2704, and the difference is -10000 at first and turns
		// positive once the clock has passed 2704.
		if (!row.bitmap || row.bitmap->GetWidth() != bar.width || row.cacheTime == 0
			|| static_cast<int32_t>(now - row.cacheTime) > 0) {
			row.bitmap.reset(new wxBitmap(bar.width, bar.height));
			wxMemoryDC memory(*row.bitmap);
			if (CPreferenceStore::Depth3D == 0) {
				DrawSourcePartsBar(row, memory, wxRect(0, 0, bar.width, bar.height), true);
			} else {
				DrawSourcePartsBar(row, memory, wxRect(1, 1, bar.width - 2, bar.height - 2), false);
				memory.SetPen(*wxBLACK_PEN);
				memory.SetBrush(*wxTRANSPARENT_BRUSH);
				memory.DrawRectangle(0, 0, bar.width, bar.height);
			}
			// The bitmap has to be released from the memory context before it is drawn on another
			// one.
			memory.SelectObject(wxNullBitmap);
			row.cacheTime = now + 10000;
			// Zero is reserved for a stale bar, so an expiry that happens to wrap to 0 is moved to
			// 1.
			if (row.cacheTime == 0) {
				row.cacheTime = 1;
			}
		}
		dc.DrawBitmap(*row.bitmap, bar.x, bar.y, false);
		return;
	}
	const wxString text = GetCellText(row, columnId);
	const wxColour old = dc.GetTextForeground();
	// Blue for a rank that improved, red for one that got worse: 8 to 5 is a change of -3 and
	// drawn blue. Both ranks must be known.
	if (columnId == 9 && row.type != A4AF_SOURCE && client.GetDownloadState() == 1 && !client.IsRemoteQueueFull()
		&& client.GetRemoteQueueRank() > 0 && client.GetOldRemoteQueueRank() > 0) {
		const int change = int(client.GetRemoteQueueRank()) - int(client.GetOldRemoteQueueRank());
		if (change < 0) {
			dc.SetTextForeground(wxColour(0, 0, 255));
		} else if (change > 0) {
			dc.SetTextForeground(wxColour(255, 0, 0));
		}
	}
	// Red when the client's name for the file differs from ours by more than upper and lower case.
	if (columnId == 13 && row.type != A4AF_SOURCE && !client.GetClientFilename().empty() && client.GetRequestFile()
		&& client.GetClientFilename().Lower() != client.GetRequestFile()->GetFileName().GetPrintableName().Lower()) {
		dc.SetTextForeground(wxColour(255, 0, 0));
	}
	DrawCellText(dc, text, cell, wxPoint(cell.x, cell.y + (cell.height - dc.GetCharHeight()) / 2 + 1));
	dc.SetTextForeground(old);
}

void CGenericClientListCtrl::OnDrawItem(long index, wxDC* dc, const wxRect& rect, const wxRect& rectHL, bool highlighted)
{
	CdarnoDlg* window = MainWindow();
	// Nothing is painted until the main window is ready and the panel this list belongs to is the
	// active one.
	if (!window || !window->IsReady() || window->GetActiveIndex() != GetListKind()) {
		return;
	}
	ClientRow* row = reinterpret_cast<ClientRow*>(GetItemData(index));
	// AddRow inserts an item before it sets the data, so an item can briefly be without a record.
	if (!row || !row->client) {
		return;
	}
	if (highlighted) {
		const wxBrush& brush = HasFocus() ? m_focusedBrush : m_unfocusedBrush;
		dc->SetBrush(brush);
		dc->SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT));
		dc->SetPen(wxPen(Scaled(brush.GetColour(), 65)));
	} else {
		dc->SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX)));
		dc->SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
		dc->SetPen(*wxTRANSPARENT_PEN);
	}
	dc->DrawRectangle(rectHL);
	dc->SetPen(*wxTRANSPARENT_PEN);
	int x = rect.x + 2;
	for (int position = 0; position < GetColumnCount(); ++position) {
		const int width = GetColumnWidth(position);
		// Each cell keeps 2 pixels free on both sides: a column of 65 gives a cell of 61. Columns
		// of 4 or less are skipped but still move x on.
		if (width > 4) {
			const wxRect cell(x, rect.y, width - 4, rect.height);
			// Lifted at the end of each pass, before the next column sets its own.
			wxDCClipper clip(*dc, cell);
			DrawCell(*dc, ColumnIdAt(position), cell, *row);
		}
		x += width;
	}
}

// ---- sorting

int CGenericClientListCtrl::CompareValues(int columnId, const CPeerClient& a, const CPeerClient& b)
{
	// Results are -1, 0 or 1 in ascending order, and the caller negates them for descending. An id
	// without a case compares as equal.
	switch (columnId) {
		case 0:
			// Clients without a name come first.
			if (a.GetUserName().empty() != b.GetUserName().empty()) {
				return a.GetUserName().empty() ? -1 : 1;
			}
			return CmpNoCase(a.GetUserName(), b.GetUserName());
		case 1:
			return Cmp(a.GetBytesDownloaded(), b.GetBytesDownloaded());
		case 2:
			return Cmp(a.GetTransferredUp(), b.GetTransferredUp());
		case 3:
			return Cmp(a.GetDownloadRate(), b.GetDownloadRate());
		case 4:
			return Cmp(a.GetUploadRate(), b.GetUploadRate());
		case 5:
			return Cmp(a.CountRemoteCompleteParts(), b.CountRemoteCompleteParts());
		case 7: {
			int result = a.GetSoftwareText().Cmp(b.GetSoftwareText());
			if (result == 0) {
				result = Cmp(a.GetClientVersion(), b.GetClientVersion());
			}
			if (result == 0) {
				result = a.GetModText().Cmp(b.GetModText());
			}
			// Cmp promises no more than the sign, so the result is brought to -1, 0 or 1.
			return result < 0 ? -1 : (result > 0 ? 1 : 0);
		}
		case 8: {
			int result = Cmp(a.GetUploadState(), b.GetUploadState());
			if (result == 0) {
				// Rank 0 (none) after every rank.
				const uint32_t ra = UploadQueueRank(a) ? UploadQueueRank(a) : 0x10000;
				// A rank has 16 bits, so 0x10000 (65536) lies behind the highest one, 65535.
				const uint32_t rb = UploadQueueRank(b) ? UploadQueueRank(b) : 0x10000;
				result = Cmp(ra, rb);
			}
			return result;
		}
		case 9: {
			int result = Cmp(a.GetDownloadState(), b.GetDownloadState());
			if (result == 0) {
				result = Cmp(a.IsRemoteQueueFull(), b.IsRemoteQueueFull());
			}
			if (result == 0) {
				const uint32_t ra = a.GetRemoteQueueRank() ? a.GetRemoteQueueRank() : 0x10000;
				const uint32_t rb = b.GetRemoteQueueRank() ? b.GetRemoteQueueRank() : 0x10000;
				result = Cmp(ra, rb);
			}
			return result;
		}
		case 10:
			return Cmp(a.GetSourceFrom(), b.GetSourceFrom());
		case 11: {
			const CPartFile* fa = a.GetRequestFile();
			const CPartFile* fb = b.GetRequestFile();
			if (!fa || !fb) {
				// A client without a requested file sorts before one that has it.
				return Cmp(fa != nullptr, fb != nullptr);
			}
			return CmpNoCase(fa->GetFileName().GetPrintableName(), fb->GetFileName().GetPrintableName());
		}
		case 13:
			return CmpNoCase(a.GetClientFilename(), b.GetClientFilename());
		case 14:
			return Cmp((a.GetFlags() & PEER_HIDES_SHARED_FILES) != 0, (b.GetFlags() & PEER_HIDES_SHARED_FILES) != 0);
		default:
			return 0;
	}
}

int CGenericClientListCtrl::CompareRowsWithId(const ClientRow& a, const ClientRow& b, int columnId, unsigned sortWord)
{
	// The type decides before the column and ignores the direction, so the groups keep their
	// places when the user reverses the sort; the higher type value comes first.
	if (a.type != b.type) {
		return a.type > b.type ? -1 : 1;
	}
	const int result = CompareValues(columnId, *a.client, *b.client);
	return (sortWord & SortDescending) ? -result : result;
}

int CGenericClientListCtrl::CompareRowsByColumn(const ClientRow& a, const ClientRow& b, unsigned sortWord) const
{
	// The sort word carries the column's position in its low bits and the direction as a flag.
	return CompareRowsWithId(a, b, ColumnIdAt(static_cast<int>(sortWord & SortColumnMask)), sortWord);
}

// ---- menu

void CGenericClientListCtrl::OnItemRightClick(wxListEvent& event)
{
	const long index = SelectClickedRow(event);
	if (index == -1) {
		return;
	}
	const ClientRow* row = reinterpret_cast<ClientRow*>(GetItemData(index));
	if (!row || !row->client) {
		return;
	}
	const CPeerClient& client = *row->client;
	wxMenu menu(wxT("Clients"));
	menu.Append(MP_DETAIL, _("Show &Details"));
	menu.Append(MP_ADDFRIEND, client.GetFriend() ? _("Remove from friends") : _("Add to Friends"));
	menu.AppendCheckItem(MP_FRIENDSLOT, _("Establish Friend Slot"));
	menu.Enable(MP_FRIENDSLOT, client.GetFriend() != nullptr);
	if (client.GetFriend()) {
		menu.Check(MP_FRIENDSLOT, client.IsFriendSlot());
	}
	menu.Append(MP_SHOWLIST, _("View Files"));
	menu.Enable(MP_SHOWLIST, (client.GetFlags() & PEER_HIDES_SHARED_FILES) == 0);
	menu.Append(MP_SENDMESSAGE, _("Send message"));
	menu.Enable(MP_SENDMESSAGE, client.GetPeerDestination().IsValid());
	menu.Append(MP_CHANGE2FILE, _("Swap to this file"));
	// Judged by the clicked row alone, although OnMenu applies the command to every selected row.
	menu.Enable(MP_CHANGE2FILE, row->type == A4AF_SOURCE);
	PopupMenu(&menu, event.GetPoint());
}

void CGenericClientListCtrl::ShowClientDetails(long index)
{
	if (index < 0 || index >= GetItemCount()) {
		return;
	}
	const ClientRow* row = reinterpret_cast<ClientRow*>(GetItemData(index));
	if (row && row->client) {
		// The dialog holds its own reference: the row may go while it is open.
		CClientDetailDialog dialog(this, row->client);
		dialog.ShowModal();
	}
}

void CGenericClientListCtrl::OnItemActivated(wxListEvent& event)
{
	ShowClientDetails(event.GetIndex());
}

void CGenericClientListCtrl::OnItemMiddleClick(wxListEvent& event)
{
	// A click that hits no row gives -1, which ShowClientDetails turns away.
	ShowClientDetails(SelectClickedRow(event));
}

void CGenericClientListCtrl::OnMenu(wxCommandEvent& event)
{
	// Works on the selection at the time of the command and not on the row clicked. Details, file
	// list and message need exactly one selected row, while friends and swapping go through all of
	// them.
	const std::vector<ClientRow*> rows = CollectSelectedRows();
	switch (event.GetId()) {
		case MP_DETAIL:
			if (rows.size() == 1) {
				CClientDetailDialog dialog(this, rows[0]->client);
				dialog.ShowModal();
			}
			break;
		case MP_ADDFRIEND:
			if (g_app && g_app->friendList) {
				for (ClientRow* row : rows) {
					if (row->client->GetFriend()) {
						g_app->friendList->RemoveFriend(row->client->GetFriend());
					} else {
						g_app->friendList->AddFriendFromClient(row->client);
					}
				}
			}
			break;
		case MP_SHOWLIST:
			if (rows.size() == 1) {
				rows[0]->client->AskForSharedFiles();
			}
			break;
		case MP_FRIENDSLOT:
			if (!rows.empty() && g_app && g_app->friendList) {
				// The slot goes to the first selected client; with more selected the user is told
				// so.
				g_app->friendList->AssignFriendSlot(rows[0]->client->GetFriend(), event.IsChecked());
				if (rows.size() > 1) {
					wxMessageBox(_("You are not allowed to set more than one friendslot.\n Only one slot was assigned."),
						_("Multiple selection"), wxOK | wxICON_ERROR, this);
				}
			}
			break;
		case MP_SENDMESSAGE:
			if (rows.size() == 1) {
				AskAndSendChatMessage(this, rows[0]->client);
			}
			break;
		case MP_CHANGE2FILE:
			for (ClientRow* row : rows) {
				// Only an incomplete file may be cast to CPartFile, so this test has to stay ahead
				// of the cast.
				if (row->file && row->file->IsIncomplete()) {
					row->client->MoveToOtherRequestedFile(true, false, false, static_cast<CPartFile*>(row->file));
				}
			}
			break;
		default:
			break;
	}
}

// ---- the source list

CSourceListCtrl::CSourceListCtrl(wxWindow* parent, wxWindowID id, const wxString& name)
	: CGenericClientListCtrl(wxT("Sources"), parent, id, name)
{
	// The table has to be in place before SetUpColumns, which throws without it.
	SetColumnTable(SourceColumns, sizeof(SourceColumns) / sizeof(SourceColumns[0]));
	SetSortFunc(SortProc);
	SetUpColumns();
}

void CSourceListCtrl::SetFileShown(CKnownFile* file, bool shown)
{
	if (file) {
		// The flag lives in the file itself, so the file must still exist when it is cleared.
		file->SetSourcesShown(shown);
	}
}

// The GUI shutdown empties the list (ShowFilesClients with no file) while
// the downloads still exist; by the time the list goes they may be gone.
CSourceListCtrl::~CSourceListCtrl() = default;

// A static callback has no list at hand, so it reads the column id from the table directly instead
// of through ColumnIdAt. Rows without a record or client compare as equal.
int wxCALLBACK CSourceListCtrl::SortProc(wxUIntPtr data1, wxUIntPtr data2, long sortOrder)
{
	const ClientRow* a = reinterpret_cast<const ClientRow*>(data1);
	const ClientRow* b = reinterpret_cast<const ClientRow*>(data2);
	if (!a || !b || !a->client || !b->client) {
		return 0;
	}
	const unsigned position = static_cast<unsigned>(sortOrder) & SortColumnMask;
	// Position 2 gives id 3 and sorts by download rate. A position past the table gives -1, which
	// leaves the type as the one criterion.
	const int id = position < sizeof(SourceColumns) / sizeof(SourceColumns[0]) ? SourceColumns[position].id : -1;
	return CompareRowsWithId(*a, *b, id, static_cast<unsigned>(sortOrder));
}
