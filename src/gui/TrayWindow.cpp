// The main window's side of the tray icon.

#include "app/App.h"
#include "base/Preferences.h"
#include "gui/TrayIcon.h"
#include "gui/darnoDlg.h"

void CdarnoDlg::CreateTrayIcon()
{
	if (m_trayIcon) {
		return;
	}
	m_trayIcon = new CVeskTrayIcon();
	m_trayIcon->SetTrayIconLevel(0, 0, _("Tolvo"));
}

void CdarnoDlg::DeleteTrayIcon()
{
	if (m_trayIcon) {
		m_trayIcon->RemoveIcon();
		delete m_trayIcon;
		m_trayIcon = nullptr;
	}
}

void CdarnoDlg::DoIconize(bool hide)
{
	if (!CPreferenceStore::MinToTray) {
		return;
	}
	if (hide) {
		// SetIcon reports success also where no tray host shows the icon:
		// only a host the toolkit sees makes hiding safe.
		if (m_trayIcon && m_trayIcon->IsIconInstalled() && wxTaskBarIcon::IsAvailable()) {
			Hide();
		} else {
			Iconize(true);
		}
	} else {
		Show(true);
		if (IsIconized()) {
			Iconize(false);
		}
		Raise();
	}
}
