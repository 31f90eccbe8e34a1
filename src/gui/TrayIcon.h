#pragma once

// The icon of the program in the system tray: the connection state with the
// download rate as a thin bar on its right edge, the rates as its tooltip,
// and a menu of status lines, the upload and download limits, connect or
// disconnect, hide or show the main window, and exit.
//
// Hiding the main window into the tray needs a tray host that shows the
// icon: where none runs the window is minimised instead, so that it never
// disappears for good. Main thread only.

#include <wx/icon.h>
#include <wx/taskbar.h>

#include <cstdint>
#include <vector>

class wxMenu;

enum {
	MP_TRAY_CLIENT_INFO = 6236,
	MP_TRAY_DISCONNECT = 6237,
	MP_TRAY_CONNECT = 6238,
	MP_TRAY_HIDE = 6239,
	MP_TRAY_SHOW = 6240,
	MP_TRAY_EXIT = 6241,
	MP_TRAY_UP_UNLIMITED = 6242,
	MP_TRAY_UP_FIRST = 6243,
	MP_TRAY_DOWN_UNLIMITED = 6248,
	MP_TRAY_DOWN_FIRST = 6249
};

// The five rates of a limit menu for a capacity (kB/s): a capacity of 0
// counts as 100 and one below 10 as 10; the fifth of it, truncated, times
// 5, 4, 3, 2 and 1.
std::vector<unsigned> TrayLimitRates(uint32_t capacity);
// The limit a limit item stands for, from its menu id and the capacities
// (0 for "Unlimited"); upload tells which limit it is. False for an id that
// is no limit item.
bool TrayLimitForMenuId(int id, uint32_t uploadCapacity, uint32_t downloadCapacity, unsigned& limit, bool& upload);
// Sets the limit of a limit item when it differs from the stored one, then
// re-balances the two limits; false when nothing changed.
bool ApplyTrayLimit(int id);

// The "Client Information" submenu of the tray menu: the nickname, the
// server connection, the node's destinations, the online signature switch,
// the uptime and the counts and totals of the statistics, one line each
// (the caller owns it).
wxMenu* BuildTrayClientInfoMenu();

class CVeskTrayIcon : public wxTaskBarIcon {
public:
	CVeskTrayIcon();

	// Draws the icon for the connection state (0 disconnected, 1 low id,
	// 2 connected) with the rate bar at percent (0 to 100).
	void SetTrayIconLevel(int percent, int state, const wxString& tooltip);
	int GetState() const { return m_state; }
	int GetBarHeight() const { return m_barHeight; }
	const wxIcon& GetCurrentIcon() const { return m_icon; }

	wxMenu* CreatePopupMenu() override;
	// Runs a menu item as a click on it does.
	void RunMenuCommand(int id);

private:
	void OnDoubleClick(wxTaskBarIconEvent& event);
	void OnMenu(wxCommandEvent& event);

	int m_state = -1;
	int m_barHeight = 0xFFFF;
	wxIcon m_icon;
	wxString m_tooltip;
};
