// The main window's always-visible displays: the application log, the
// status line, the connection state with the connect tool, the rates and
// the fast link field.

#include "gui/darnoDlg.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "app/Statistics.h"
#include "base/Exceptions.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "gui/ServerWnd.h"
#include "gui/layouts/Images.h"
#include "gui/layouts/LayoutBuilder.h"
#include "kademlia/Kademlia.h"
#include "servers/ServerConnectionManager.h"

#include <wx/dcmemory.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>
#include <wx/tokenzr.h>

#include <cmath>

namespace {

// The server message view; no layout makes one, so its operations find
// nothing.
const int ID_SERVERINFO = 10243;

// The longest server message the server message view takes.
const size_t ServerMessageMaxLength = 500;

void LayOutParent(wxWindow* window)
{
	if (wxWindow* parent = window->GetParent()) {
		parent->Layout();
	}
}

} // namespace

void ShowStatusLabel(wxWindow* window, const wxString& name, const wxString& text)
{
	if (wxStaticText* label = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(name, window))) {
		label->SetLabelText(text);
		LayOutParent(label);
	}
}

int TrayRateLevel(float downKBps, uint32_t capacity)
{
	if (capacity == 0 || !(downKBps > 0.0f)) {
		return 0;
	}
	const float percent = std::ceil(downKBps * 100.0f / static_cast<float>(capacity));
	return percent >= 100.0f ? 100 : static_cast<int>(percent);
}

// ---- the log and the status line

void CdarnoDlg::AppendLogLine(const wxString& line)
{
	if (line.empty()) {
		return;
	}
	const bool critical = line[0] == wxT('!');
	const wxString text = line.Mid(1);

	wxTextCtrl* view = m_serverPanel
		? dynamic_cast<wxTextCtrl*>(m_serverPanel->FindWindow(CServerWnd::ID_LOGVIEW))
		: nullptr;
	if (view) {
		wxFont font = view->GetFont();
		font.SetWeight(critical ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
		wxTextAttr style = view->GetDefaultStyle();
		style.SetFont(font);
		view->SetDefaultStyle(style);
		view->AppendText(text);
		// The view keeps its last lines only: the text ends with a line
		// feed, so the last line of the control is the empty one after it.
		const long lines = view->GetNumberOfLines() - 1;
		if (lines > LogViewMaxLines) {
			view->Remove(0, view->XYToPosition(0, lines - LogViewMaxLines));
		}
		view->ShowPosition(view->GetLastPosition() - 1);
	}

	if (critical) {
		// The status line, its tool tip and the pop-up show the text as it
		// was written: no "&" turns into a mnemonic, and the lines after the
		// first, which the one-line label leaves out, stay in the tool tip
		// and the pop-up.
		// A text of several lines reaches the log as several critical
		// lines: together they are one status text.
		wxString piece = text;
		if (piece.EndsWith(wxT("\n"))) {
			piece.RemoveLast();
		}
		if (m_logEntryOpen && m_logEntryCritical) {
			m_statusText += wxT("\n") + piece;
		} else {
			m_statusText = piece;
		}
		if (wxStaticText* label = dynamic_cast<wxStaticText*>(FindWindowByName(wxT("infoLabel"), this))) {
			label->SetLabelText(m_statusText.BeforeFirst(wxT('\n')));
			label->SetToolTip(m_statusText);
			LayOutParent(label);
		}
	}
	m_logEntryOpen = true;
	m_logEntryCritical = critical;
}

void CdarnoDlg::ClearLogControl(int id)
{
	if (!m_serverPanel) {
		return;
	}
	if (wxTextCtrl* view = dynamic_cast<wxTextCtrl*>(m_serverPanel->FindWindow(id))) {
		view->Clear();
	}
	if (id == CServerWnd::ID_LOGVIEW) {
		m_statusText.clear();
		if (wxStaticText* label = dynamic_cast<wxStaticText*>(FindWindowByName(wxT("infoLabel"), this))) {
			label->SetLabelText(wxEmptyString);
			LayOutParent(label);
		}
	}
}

void CdarnoDlg::AppendServerMessage(const wxString& text)
{
	wxTextCtrl* view = m_serverPanel ? dynamic_cast<wxTextCtrl*>(m_serverPanel->FindWindow(ID_SERVERINFO)) : nullptr;
	if (!view) {
		return;
	}
	view->AppendText(text.Left(ServerMessageMaxLength) + wxT("\n"));
	view->ShowPosition(view->GetLastPosition() - 1);
}

void CdarnoDlg::OnStatusTextButton(wxCommandEvent&)
{
	if (!m_statusText.empty()) {
		wxMessageBox(m_statusText, _("Status text"), wxOK | wxICON_INFORMATION, this);
	}
}

// ---- the connection state and the connect tool

void CdarnoDlg::RefreshConnectionDisplay(bool force)
{
	if (!m_connectionImagesFilled) {
		m_connectionImagesFilled = true;
		m_connectionImages.Create(16, 16, true, 7);
		for (int index = 0; index < 7; ++index) {
			m_connectionImages.Add(ConnectionStatusBitmap(index));
		}
	}
	if (m_serverPanel) {
		m_serverPanel->RefreshKadInfoPane();
	}

	CServerConnectionManager* servers = g_app ? g_app->serverConnection : nullptr;
	wxString ed2kText;
	int ed2kImage = 0;
	if (g_app && g_app->IsServerConnected()) {
		if (servers->GetCurrentServer()) {
			ed2kText = wxString::Format(_("eD2k: %s"), servers->GetCurrentServerName());
		}
		ed2kImage = g_app->GetServerClientId() != 0 ? 3 : 1;
	} else if (servers && servers->IsConnecting()) {
		ed2kText = _("eD2k: Connecting");
		ed2kImage = 2;
	} else if (CPreferenceStore::ConnectToED2K) {
		ed2kText = _("eD2k: Disconnected");
	}

	wxString kadText;
	int kadImage = 4;
	if (CKademlia::IsConnected()) {
		kadText = _("Kad: Connected");
		kadImage = 6;
	} else if (CKademlia::IsRunning()) {
		kadText = _("Kad: Connecting");
		kadImage = 5;
	} else if (CPreferenceStore::ConnectToKad) {
		kadText = _("Kad: Off");
	}

	wxStaticText* label = dynamic_cast<wxStaticText*>(FindWindowByName(wxT("connLabel"), this));
	if (!label) {
		return;
	}
	label->SetLabelText(!ed2kText.empty() && !kadText.empty() ? ed2kText + wxT(" | ") + kadText : ed2kText + kadText);
	LayOutParent(label);

	int state = CONNECT_TOOL_CONNECT;
	if ((g_app && g_app->connecting) || (servers && servers->IsConnecting())
		|| (CKademlia::IsRunning() && !CKademlia::IsConnected())) {
		state = CONNECT_TOOL_CANCEL;
	} else if (g_app && g_app->IsNetworkConnected()) {
		state = CONNECT_TOOL_DISCONNECT;
	}
	if (m_toolBar && (force || state != m_connectToolState)) {
		m_toolBar->Freeze();
		// The tool is made anew at the front: the toolkit does not take a
		// new label on a tool that is off the bar.
		m_toolBar->DeleteTool(ID_BUTTON_CONNECT);
		wxString label;
		wxString help;
		int image = TOOLBAR_IMAGE_CONNECT;
		if (state == CONNECT_TOOL_DISCONNECT) {
			label = _("Disconnect");
			help = _("Disconnect from the currently connected networks");
			image = TOOLBAR_IMAGE_DISCONNECT;
		} else if (state == CONNECT_TOOL_CANCEL) {
			label = _("Cancel");
			help = _("Stop the current connection attempts");
			image = TOOLBAR_IMAGE_CONNECTING;
		} else {
			label = _("Connect");
			help = _("Connect to the currently enabled networks");
		}
		const wxBitmap bitmap = image < m_largeImages.GetImageCount() ? m_largeImages.GetBitmap(image) : wxBitmap();
		m_toolBar->InsertTool(0, ID_BUTTON_CONNECT, label, bitmap, wxNullBitmap, wxITEM_NORMAL, help);
		m_toolBar->Thaw();
		m_toolBar->Realize();
		const bool networks = CPreferenceStore::ConnectToED2K || CPreferenceStore::ConnectToKad;
		m_toolBar->EnableTool(ID_BUTTON_CONNECT, networks && g_app && g_app->ipFilter && g_app->ipFilter->IsReady());
		m_connectToolState = state;
	}

	if (ed2kImage != m_lastEd2kImage || kadImage != m_lastKadImage) {
		m_lastEd2kImage = ed2kImage;
		m_lastKadImage = kadImage;
		wxStaticBitmap* picture = dynamic_cast<wxStaticBitmap*>(FindWindowByName(wxT("connImage"), this));
		if (picture && picture->GetBitmap().IsOk()) {
			wxBitmap combined = picture->GetBitmap();
			{
				// Each mark covers its own quarter and the mark drawn there
				// before.
				wxMemoryDC dc(combined);
				m_connectionImages.Draw(kadImage, dc, 0, 0, wxIMAGELIST_DRAW_TRANSPARENT);
				m_connectionImages.Draw(ed2kImage, dc, 0, 0, wxIMAGELIST_DRAW_TRANSPARENT);
			}
			picture->SetBitmap(combined);
		}
	}
}

void CdarnoDlg::OnConnectButton(wxCommandEvent&)
{
	if (!g_app) {
		return;
	}
	if (g_app->networkReady || g_app->connecting) {
		g_app->StopNetwork();
	} else {
		g_app->StartNetwork();
	}
	RefreshConnectionDisplay(false);
}

// ---- the rates

void CdarnoDlg::ShowTransferRate()
{
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	const float up = nodes.MaxUploadRate ? static_cast<float>(nodes.MaxUploadRate->GetRate() / 1024.0) : 0.0f;
	const float down = nodes.MaxDownloadRate ? static_cast<float>(nodes.MaxDownloadRate->GetRate() / 1024.0) : 0.0f;

	wxString text;
	if (CPreferenceStore::ShowOverhead) {
		const float upOverhead = nodes.UpOverheadRate ? static_cast<float>(nodes.UpOverheadRate->GetRate() / 1024.0) : 0.0f;
		const float downOverhead
			= nodes.DownOverheadRate ? static_cast<float>(nodes.DownOverheadRate->GetRate() / 1024.0) : 0.0f;
		text = wxString::Format(_("Up: %.1f(%.1f) | Down: %.1f(%.1f)"), up, upOverhead, down, downOverhead);
	} else {
		text = wxString::Format(_("Up: %.1f | Down: %.1f"), up, down);
	}
	text.Truncate(50);
	if (wxStaticText* label = dynamic_cast<wxStaticText*>(FindWindowByName(wxT("speedLabel"), this))) {
		label->SetLabelText(text);
		LayOutParent(label);
	}

	if (CPreferenceStore::ShowRatesOnTitle != 0) {
		const wxString rates = wxString::Format(_("Up: %.1f | Down: %.1f"), up, down);
		if (CPreferenceStore::ShowRatesOnTitle == 1) {
			SetTitle(CdarnoGuiBase::BuildTitleText() + wxT(" -- ") + rates);
		} else {
			SetTitle(rates + wxT(" -- ") + CdarnoGuiBase::BuildTitleText());
		}
	}

	// The tray shows this level once it is there.
	m_trayLevel = TrayRateLevel(down, CPreferenceStore::DownloadCapacity);

	if (wxStaticBitmap* arrows = dynamic_cast<wxStaticBitmap*>(FindWindowByName(wxT("transferImg"), this))) {
		arrows->SetBitmap(TransferArrowBitmap(2 * (up > 0.01f ? 1 : 0) + (down > 0.01f ? 1 : 0)));
	}
}

// ---- the fast link field

void CdarnoDlg::CommitFastLinks()
{
	wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(FindWindowByName(wxT("FastEd2kLinks"), this));
	if (!field) {
		return;
	}
	wxStringTokenizer lines(field->GetValue(), wxT("\n"));
	while (lines.HasMoreTokens()) {
		wxString link = lines.GetNextToken();
		link.Trim(true).Trim(false);
		if (!link.empty() && g_app && g_app->downloadQueue) {
			// The download list's categories come with the list; until then
			// links go to the default category.
			// The queue reports a bad link itself; one bad line keeps no
			// other from being added.
			try {
				g_app->downloadQueue->AddLinkFromText(link, 0);
			} catch (const CVeskException& e) {
				AddLogLineC(e.what());
			}
		}
	}
	field->Clear();
}

void CdarnoDlg::OnCommitFastLinks(wxCommandEvent&)
{
	CommitFastLinks();
}
