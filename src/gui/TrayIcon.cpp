/*
 * Draws the tray icon as a coloured disc with a level bar, builds its popup menu and carries out
 * the chosen command. Menu entries and commands are joined by ids alone: TrayLimitRates produces
 * the offered speeds, and TrayLimitForMenuId calls it again to turn the chosen id back into a
 * speed, so labels are never parsed. Window commands go to the main window, which is looked up at
 * each use and may be absent. The icon remembers its last state and bar height so that an
 * unchanged picture is not drawn again.
 */
#include "gui/TrayIcon.h"

#include "app/App.h"
#include "app/Statistics.h"
#include "base/Helpers.h"
#include "base/Preferences.h"
#include "gui/darnoDlg.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/menu.h>

#include <algorithm>

namespace {

constexpr int IconSide = 22;

// The base picture of a state: a disc in the state's colour on the
// transparent red.
wxBitmap BaseIcon(int state)
{
	// Indexed by state 0 to 2; any other state uses the first colour. None of them may be pure
	// red, which is the colour masked out later.
	static const unsigned char colours[3][3] = {{200, 60, 50}, {230, 180, 40}, {46, 139, 87}};
	wxImage image(IconSide, IconSide);
	image.SetRGB(wxRect(0, 0, IconSide, IconSide), 255, 0, 0);
	const unsigned char* c = colours[state < 0 || state > 2 ? 0 : state];
	for (int y = 0; y < IconSide; ++y) {
		// The last five columns stay free for the level bar. The disc has radius 8 around (8, 11),
		// so it covers columns 0 to 16 and rows 3 to 19.
		for (int x = 0; x < IconSide - 5; ++x) {
			const int dx = x - 8;
			const int dy = y - 11;
			if (dx * dx + dy * dy <= 64) {
				image.SetRGB(x, y, c[0], c[1], c[2]);
			}
		}
	}
	return wxBitmap(image);
}

// Null when the application object is missing or has no graphical interface, as well as when there
// is no main window.
CdarnoDlg* MainWindow()
{
	CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app);
	return gui ? gui->GetMainWindow() : nullptr;
}

} // namespace

// Offers five evenly spaced rates, highest first. An unset capacity of 0 counts as 100 and gives
// 100, 80, 60, 40, 20; a smaller one than 10 is raised to 10, so the step is at least 2. Integer
// division rounds the step down: 57 gives a step of 11 and a top rate of 55.
std::vector<unsigned> TrayLimitRates(uint32_t capacity)
{
	if (capacity == 0) {
		capacity = 100;
	} else if (capacity < 10) {
		capacity = 10;
	}
	const unsigned step = capacity / 5;
	std::vector<unsigned> rates;
	for (unsigned i = 0; i < 5; ++i) {
		rates.push_back((5 - i) * step);
	}
	return rates;
}

// Relies on each unlimited id standing directly before its five rate ids, since the distance from
// the first rate id is the index into the rates. With an upload capacity of 100, MP_TRAY_UP_FIRST
// + 1 gives 80. An unlimited id gives 0, and for an unrelated id both outputs are left untouched.
bool TrayLimitForMenuId(int id, uint32_t uploadCapacity, uint32_t downloadCapacity, unsigned& limit, bool& upload)
{
	if (id >= MP_TRAY_UP_UNLIMITED && id < MP_TRAY_UP_FIRST + 5) {
		upload = true;
		limit = id == MP_TRAY_UP_UNLIMITED ? 0 : TrayLimitRates(uploadCapacity)[id - MP_TRAY_UP_FIRST];
		return true;
	}
	if (id >= MP_TRAY_DOWN_UNLIMITED && id < MP_TRAY_DOWN_FIRST + 5) {
		upload = false;
		limit = id == MP_TRAY_DOWN_UNLIMITED ? 0 : TrayLimitRates(downloadCapacity)[id - MP_TRAY_DOWN_FIRST];
		return true;
	}
	return false;
}

// True only when a limit really changed; an unrelated id and the limit already in force both give
// false. The ratio check runs after the new value is stored, because it has to see it.
bool ApplyTrayLimit(int id)
{
	unsigned limit = 0;
	bool upload = false;
	if (!TrayLimitForMenuId(id, CPreferenceStore::UploadCapacity, CPreferenceStore::DownloadCapacity, limit, upload)) {
		return false;
	}
	uint16_t& stored = upload ? CPreferenceStore::MaxUpload : CPreferenceStore::MaxDownload;
	if (stored == limit) {
		return false;
	}
	stored = static_cast<uint16_t>(limit);
	CPreferenceStore::CheckUlDlRatio();
	return true;
}

CVeskTrayIcon::CVeskTrayIcon()
{
	Bind(wxEVT_TASKBAR_LEFT_DCLICK, &CVeskTrayIcon::OnDoubleClick, this);
	Bind(wxEVT_MENU, &CVeskTrayIcon::OnMenu, this, MP_TRAY_CLIENT_INFO, MP_TRAY_DOWN_FIRST + 4);
}

// Clamps the percentage and scales it to the icon, so 50 gives a bar of 50 * 22 / 100 = 11 pixels.
// The picture is redrawn only if the state or this height changed, which means small changes of
// the percentage cost nothing.
void CVeskTrayIcon::SetTrayIconLevel(int percent, int state, const wxString& tooltip)
{
	percent = std::max(0, std::min(100, percent));
	const int height = static_cast<int>(static_cast<unsigned>(percent) * IconSide / 100);
	m_tooltip = tooltip;
	if (state == m_state && height == m_barHeight) {
		return;
	}
	wxBitmap bitmap;
	// A growing bar can be painted over the present icon, but a shorter one would leave the old
	// top visible, so shrinking starts from the plain picture, as do a new state and the first
	// call.
	if (height < m_barHeight || state != m_state || !m_icon.IsOk()) {
		bitmap = BaseIcon(state);
	} else {
		bitmap.CopyFromIcon(m_icon);
	}
	m_state = state;
	m_barHeight = height;
	wxImage image = bitmap.ConvertToImage();
	// The mask is removed for drawing and made anew from pure red below.
	image.SetMask(false);
	wxBitmap canvas(image);
	{
		wxMemoryDC dc(canvas);
		dc.SetPen(*wxTRANSPARENT_PEN);
		dc.SetBrush(*wxBLACK_BRUSH);
		// The bar is two pixels wide and stands on the bottom edge: a height of 11 starts at row
		// 11.
		dc.DrawRectangle(canvas.GetWidth() - 4, IconSide - height, 2, height);
		// The bitmap must be released from the drawing context before a mask is made from it.
		dc.SelectObject(wxNullBitmap);
	}
	canvas.SetMask(new wxMask(canvas, wxColour(255, 0, 0)));
	m_icon.CopyFromBitmap(canvas);
	SetIcon(m_icon, m_tooltip);
}

// Called by wxWidgets each time the menu is to open, and wxWidgets deletes the returned menu. The
// figures in it are therefore those of the moment of opening.
wxMenu* CVeskTrayIcon::CreatePopupMenu()
{
	wxMenu* menu = new wxMenu(_("tolvo Tray Menu"));
	menu->Append(0, wxT("Tolvo SVN "));
	menu->AppendSeparator();
	const wxString up = CPreferenceStore::MaxUpload ? wxString::Format(_("UL: %u"), CPreferenceStore::MaxUpload)
												   : wxString(_("UL: None"));
	const wxString down = CPreferenceStore::MaxDownload
		? wxString::Format(_("DL: %u"), CPreferenceStore::MaxDownload)
		: wxString(_("DL: None"));
	menu->Append(0, _("Speed limits:") + wxT(" ") + up + wxT(", ") + down);
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	// The counters may not exist yet and then show as 0.0; the division turns bytes into kilobytes
	// per second.
	const double downRate = nodes.MaxDownloadRate ? nodes.MaxDownloadRate->GetRate() / 1024.0 : 0.0;
	const double upRate = nodes.MaxUploadRate ? nodes.MaxUploadRate->GetRate() / 1024.0 : 0.0;
	menu->Append(0, wxString::Format(_("Download speed: %.1f"), downRate));
	menu->Append(0, wxString::Format(_("Upload speed: %.1f"), upRate));
	menu->AppendSeparator();

	menu->Append(0, _("Client Information"), BuildTrayClientInfoMenu());
	menu->AppendSeparator();

	wxMenu* upload = new wxMenu();
	upload->Append(MP_TRAY_UP_UNLIMITED, _("Unlimited"));
	// These must be the same rates, in the same order, that TrayLimitForMenuId computes, since an
	// entry's position is all that its id carries.
	const std::vector<unsigned> upRates = TrayLimitRates(CPreferenceStore::UploadCapacity);
	for (int i = 0; i < 5; ++i) {
		upload->Append(MP_TRAY_UP_FIRST + i, wxString::Format(wxT("%u %s"), upRates[i], _("kB/s")));
	}
	menu->Append(0, _("Upload limit"), upload);
	wxMenu* download = new wxMenu();
	download->Append(MP_TRAY_DOWN_UNLIMITED, _("Unlimited"));
	const std::vector<unsigned> downRates = TrayLimitRates(CPreferenceStore::DownloadCapacity);
	for (int i = 0; i < 5; ++i) {
		download->Append(MP_TRAY_DOWN_FIRST + i, wxString::Format(wxT("%d %s"), downRates[i], _("kB/s")));
	}
	menu->Append(0, _("Download limit"), download);
	menu->AppendSeparator();

	if (g_app && g_app->IsNetworkConnected()) {
		menu->Append(MP_TRAY_DISCONNECT, _("Disconnect"));
	} else {
		menu->Append(MP_TRAY_CONNECT, _("Connect"));
	}
	menu->AppendSeparator();
	CdarnoDlg* window = MainWindow();
	if (window && window->IsShown()) {
		menu->Append(MP_TRAY_HIDE, _("Hide Tolvo"));
	} else {
		menu->Append(MP_TRAY_SHOW, _("Show Tolvo"));
	}
	menu->AppendSeparator();
	menu->Append(MP_TRAY_EXIT, _("Exit"));
	return menu;
}

// Each line has the same id because none is a command of its own. Values that depend on the
// application, a server or a counter have a fallback text or 0, so the menu can be built while
// disconnected.
wxMenu* BuildTrayClientInfoMenu()
{
	wxMenu* info = new wxMenu();
	auto line = [info](const wxString& text) { info->Append(MP_TRAY_CLIENT_INFO, text); };
	line(wxString::Format(_("Nickname: %s"),
		CPreferenceStore::Nick.IsEmpty() ? wxString(_("No Nickname Selected!")) : CPreferenceStore::Nick));
	const bool connected = g_app && g_app->IsServerConnected();
	line(_("ClientID: ")
		+ (connected ? wxString::Format(wxT("%u"), g_app->GetServerClientId()) : wxString(_("Not connected"))));
	// The server is asked for only while connected; otherwise both server lines show their
	// fallback.
	const CServer* server
		= connected && g_app->serverConnection ? g_app->serverConnection->GetCurrentServer() : nullptr;
	line(_("ServerName: ") + (server ? server->name : wxString(_("Not connected"))));
	line(_("ServerDest: ")
		+ (server ? server->GetConnectDestination().GetShortHexText() : wxString(_("Not Connected"))));
	const CI2PAddress tcp = g_app ? g_app->GetTcpDestination() : CI2PAddress();
	line(tcp.IsValid() ? wxT("TCP Dest: ") + tcp.GetShortHexText() : wxString(wxT("TCP Dest: Not Ready")));
	const CI2PAddress udp = g_app ? g_app->GetUdpDestination() : CI2PAddress();
	line(udp.IsValid() ? _("UDP Dest: ") + udp.GetShortHexText() : wxString(_("UDP Dest: Not Ready")));
	line(CPreferenceStore::OnlineSignature ? _("Online Signature: Enabled") : _("Online Signature: Disabled"));
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	const uint64_t uptime = nodes.Uptime ? nodes.Uptime->GetTimerSeconds() : 0;
	// Limited to the largest 32-bit value before the cast, which would otherwise wrap a longer
	// time to a small one.
	line(wxString::Format(_("Uptime: %s"), FormatDuration(static_cast<uint32_t>(std::min<uint64_t>(uptime, UINT32_MAX)))));
	line(wxString::Format(_("Shared files: %d"),
		nodes.SharedFileCount ? static_cast<int>(nodes.SharedFileCount->GetValue()) : 0));
	line(wxString::Format(_("Queued clients: %d"),
		nodes.WaitingUploads ? static_cast<int>(nodes.WaitingUploads->GetValue()) : 0));
	line(wxString::Format(_("Total DL: %s"), FormatSize(CStatisticsCore::GetTotalDownloaded())));
	line(wxString::Format(_("Total UL: %s"), FormatSize(CStatisticsCore::GetTotalUploaded())));
	return info;
}

void CVeskTrayIcon::RunMenuCommand(int id)
{
	CdarnoDlg* window = MainWindow();
	switch (id) {
		case MP_TRAY_EXIT:
			// A modal dialog disables the main window, and leaving is ignored meanwhile.
			// Close(false) still lets the window refuse.
			if (window && window->IsEnabled()) {
				window->Close(false);
			}
			return;
		case MP_TRAY_CONNECT:
		case MP_TRAY_DISCONNECT:
			if (window) {
				// Both entries send the event of the main window's connect button, so connecting
				// and disconnecting take the same path as there.
				wxCommandEvent event(wxEVT_TOOL, ID_BUTTON_CONNECT);
				window->GetEventHandler()->ProcessEvent(event);
			}
			return;
		case MP_TRAY_HIDE:
		case MP_TRAY_SHOW:
			if (window) {
				// Show and hide share this line: a visible window is iconized and a hidden one is
				// brought back.
				window->DoIconize(window->IsShown());
			}
			return;
		default:
			// The limit comes from the item's id, never from its label.
			ApplyTrayLimit(id);
			return;
	}
}

void CVeskTrayIcon::OnMenu(wxCommandEvent& event)
{
	RunMenuCommand(event.GetId());
}

void CVeskTrayIcon::OnDoubleClick(wxTaskBarIconEvent&)
{
	if (CdarnoDlg* window = MainWindow()) {
		window->DoIconize(window->IsShown());
	}
}
