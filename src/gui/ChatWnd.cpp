/*
 * Runs the chat panel: a notebook with one tab per peer destination, the field and buttons that
 * write to the selected tab, and the captchas shown to the user or made for peers. Incoming
 * messages, connection results and captchas enter through CChatWnd, which registers itself as chat
 * front-end and hands them to CChatSelector; that finds or opens the tab and CChatSession appends
 * the text. Text typed by the user takes the same route, and stays with the tab as pending until a
 * connection result arrives if it cannot be sent at once. Tabs are matched by the full
 * destination, while connection results carry only a short code.
 */
#include "gui/ChatWnd.h"

#include "app/App.h"
#include "app/Notify.h"
#include "app/UserEventCommands.h"
#include "base/Preferences.h"
#include "base/UserEvents.h"
#include "gui/FriendListCtrl.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/Images.h"
#include "gui/layouts/SharedChatLayouts.h"
#include "peers/ClientList.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/datetime.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>
#include <wx/wfstream.h>

#include <cstdlib>
#include <random>

namespace {

const wxColour StatusColour(255, 0, 0);
const wxColour OwnNickColour(0, 102, 0);
const wxColour PeerNameColour(0, 0, 255);
const wxColour TextColour(0, 0, 0);

wxTextAttr Style(const wxColour& colour)
{
	return wxTextAttr(colour);
}

// Has 33 characters, without I, O and 0. BuildCaptchaImage picks an index modulo 33, so a change
// of length has to be made there too.
const char CaptchaAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ123456789";

uint16_t RandomUInt16()
{
	// Seeded once, on the first call, and kept for the life of the program.
	static std::mt19937 generator{std::random_device{}()};
	return static_cast<uint16_t>(generator() & 0xffff);
}

CClientList* Clients()
{
	return g_app ? g_app->clientList : nullptr;
}

// The known client of the destination itself, or null.
CPeerClient* ClientOf(const CI2PAddress& peer)
{
	CClientList* clients = Clients();
	if (!clients || !peer.IsValid()) {
		return nullptr;
	}
	// Different destinations can have the same hash code, so the code only narrows the search and
	// the full comparison decides. The pointer returned holds no reference: use it at once or wrap
	// it in a CClientRef, as AddFriendOfCurrentTab does.
	for (const CClientRef& client : clients->GetClientsByDestCode(peer.hashCode())) {
		if (client && client->GetTCPDestination().IsSameDestinationAs(peer)) {
			return client.Get();
		}
	}
	return nullptr;
}

} // namespace

// ---- one tab

CChatSession::CChatSession(wxWindow* parent, const CI2PAddress& peer)
	: CVeskTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
		  wxTE_READONLY | wxTE_MULTILINE | wxTE_RICH, wxT("text")),
	  m_peer(peer)
{
	SetBackgroundColour(*wxWHITE);
}

CChatSession::~CChatSession()
{
	// Deleting the page ends here whichever way the tab was closed, so the client's state is reset
	// in this one place. The client is looked up afresh because it may have gone while the tab
	// stayed open.
	if (CPeerClient* client = ClientOf(m_peer)) {
		client->SetChatState(0);
	}
}

void CChatSession::AddText(const wxString& text, const wxTextAttr& style, bool finalLineBreak)
{
	// The escape character 0 turns escaping off, so backslashes in a message stay as typed.
	const wxArrayString pieces = wxSplit(text, wxT('\n'), 0);
	for (size_t i = 0; i < pieces.size(); ++i) {
		const int lines = GetNumberOfLines();
		// A time stamp goes only where a fresh line begins. A nickname added without a line break
		// and then ": hello" give one stamped line, since the second call finds the last line
		// already filled; "a\nb" gives two stamps. The very first line of a tab gets none, because
		// the control then has a single line.
		if (lines > 1 && GetLineText(lines - 1).IsEmpty()) {
			SetDefaultStyle(Style(TextColour));
			AppendText(wxT(" [") + wxDateTime::Now().Format(wxT("%H:%M:%S")) + wxT("] "));
		}
		// Set again for each piece, as the time stamp has just switched the style to TextColour.
		SetDefaultStyle(style);
		AppendText(pieces[i]);
		if (i + 1 < pieces.size() || finalLineBreak) {
			AppendText(wxT("\n"));
		}
	}
}

// ---- the notebook

CChatSelector::CChatSelector(wxWindow* parent, const wxSize& size)
	: CVeskNotebook(parent, ID_CHATSELECTOR, size), m_images(16, 16, true, 2)
{
	// The order fixes the image indexes: StartSession gives new tabs index 0.
	m_images.Add(ChatTabIconBitmap());
	m_images.Add(ListIconBitmap(4));
	SetImageList(&m_images);
}

CChatSession* CChatSelector::GetSession(int index) const
{
	// Accepts the -1 of a failed search or an empty selection and answers null, so callers can
	// pass the result of FindTabIndex on without testing it.
	if (index < 0 || index >= static_cast<int>(GetPageCount())) {
		return nullptr;
	}
	return dynamic_cast<CChatSession*>(GetPage(index));
}

CChatSession* CChatSelector::GetCurrentSession() const
{
	int index = GetSelection();
	// A selection past the end is pulled back to the last page: 3 with three pages left becomes 2.
	// With no pages it becomes -1, and GetSession answers null.
	if (index >= static_cast<int>(GetPageCount())) {
		index = static_cast<int>(GetPageCount()) - 1;
	}
	return GetSession(index);
}

int CChatSelector::FindTabIndex(const CI2PAddress& peer) const
{
	for (size_t i = 0; i < GetPageCount(); ++i) {
		const CChatSession* session = GetSession(static_cast<int>(i));
		if (session && session->GetPeer().IsSameDestinationAs(peer)) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

CChatSession* CChatSelector::StartSession(const CI2PAddress& peer, const wxString& name)
{
	const int existing = FindTabIndex(peer);
	// A second start for the same peer only brings its tab forward; the name passed in is ignored
	// and no event command runs.
	if (existing != -1) {
		SetSelection(existing);
		return GetSession(existing);
	}
	CChatSession* session = new CChatSession(this, peer);
	const wxDateTime now = wxDateTime::Now();
	// Carries its own date and time because AddText does not stamp the first line. Its closing
	// line break leaves an empty last line, which lets the next text be stamped.
	session->AddText(wxT(" *** ")
			+ wxString::Format(_("Chat-Session Started: %s (%x) - %s %s"), name, peer.hashCode(),
				now.Format(wxT("%Y-%m-%d")), now.Format(wxT("%H:%M:%S"))),
		Style(StatusColour), true);
	// The new page is selected at once; SendText relies on this when it then asks for the current
	// session.
	AddPage(session, name, true, 0);
	RunUserEventCommands(CUserEventTable::NewChatSession, name);
	return session;
}

bool CChatSelector::ShowIncomingMessage(const CI2PAddress& sender, const wxString& text)
{
	wxString name;
	wxString message = text;
	// Only the first bar separates: "bob|a|b" is the message "a|b" from bob. Without a bar the
	// whole text is the message.
	const int bar = text.Find(wxT('|'));
	if (bar != wxNOT_FOUND) {
		name = text.Left(bar);
		message = text.Mid(bar + 1);
	}
	bool opened = false;
	int index = FindTabIndex(sender);
	if (index == -1) {
		// The name serves only as the label of a new tab; an existing tab keeps its label, which
		// is also what is printed before the message below.
		if (name.IsEmpty()) {
			name = wxString::Format(wxT("DEST: %x"), sender.hashCode());
		}
		StartSession(sender, name);
		index = FindTabIndex(sender);
		opened = true;
	}
	CChatSession* session = GetSession(index);
	if (!session) {
		return opened;
	}
	// Printed once per connection. ShowConnectResult clears the flag on failure, so the first
	// message after a lost connection announces it again.
	if (!session->IsConnectedShown()) {
		session->AddText(_("*** Connected to Client ***"), Style(StatusColour), true);
		session->SetConnectedShown(true);
	}
	session->AddText(GetPageText(index), Style(PeerNameColour), false);
	session->AddText(wxT(": ") + message, Style(TextColour), true);
	return opened;
}

bool CChatSelector::SendText(const CI2PAddress& destination, const wxString& text, const wxString& name)
{
	// Tested before StartSession, so an empty text opens no tab.
	if (text.IsEmpty()) {
		return false;
	}
	// An invalid destination stands for the selected tab, as when the send button is pressed. A
	// valid one has its tab opened or selected first, so the current session below is the right
	// one either way.
	if (destination.IsValid()) {
		StartSession(destination, name);
	}
	CChatSession* session = GetCurrentSession();
	if (!session) {
		return false;
	}
	// Set in both cases, so that a reply from the peer does not add a connected line of its own.
	session->SetConnectedShown(true);
	CClientList* clients = Clients();
	if (clients && clients->SendChatMessage(session->GetPeer(), text)) {
		session->AddText(CPreferenceStore::Nick, Style(OwnNickColour), false);
		session->AddText(wxT(": ") + text, Style(TextColour), true);
	} else {
		// Kept until ShowConnectResult finds the tab by this very text. The caller still gets true
		// and empties the input field, since the text is now held here.
		session->SetPendingText(text);
		session->AddText(_("*** Connecting to Client ***"), Style(StatusColour), true);
	}
	return true;
}

void CChatSelector::ShowConnectResult(bool success, const wxString& text, uint32_t code)
{
	// Several tabs may share the code: the result belongs to the tab that
	// waits with this text.
	for (size_t i = 0; i < GetPageCount(); ++i) {
		CChatSession* session = GetSession(static_cast<int>(i));
		if (!session || session->GetKey() != code) {
			continue;
		}
		// With tabs A and B under one code and "hi" pending in B, a result for "hi" skips A, is
		// printed in B and ends the loop. A result without text applies to every tab with the
		// code.
		if (!text.IsEmpty() && session->GetPendingText() != text) {
			continue;
		}
		// Cleared on failure too: the text is then dropped from the tab and not sent again from
		// here.
		session->SetPendingText(wxString());
		if (!success) {
			session->AddText(_("*** Failed to Connect to client / Connection lost ***"), Style(StatusColour), true);
			session->SetConnectedShown(false);
		} else if (!text.IsEmpty()) {
			session->AddText(_("*** Connected to Client ***"), Style(StatusColour), true);
			session->AddText(CPreferenceStore::Nick, Style(OwnNickColour), false);
			session->AddText(wxT(": ") + text, Style(TextColour), true);
		}
		if (!text.IsEmpty()) {
			break;
		}
	}
}

void CChatSelector::PrintCaptchaOutcome(const CI2PAddress& peer, bool passed)
{
	CChatSession* session = GetSession(FindTabIndex(peer));
	if (!session) {
		return;
	}
	session->AddText(passed ? _("*** You have passed the captcha check and the user has received your message. ***")
							: _("*** Your response to the captcha was wrong and your message has been ignored. You "
								"can request a new captcha by sending a new message. ***"),
		Style(StatusColour), true);
}

void CChatSelector::CloseSessionTab(const CI2PAddress& peer)
{
	// An invalid address means the selected tab. A valid one without a tab gives -1, and nothing
	// is closed.
	const int index = peer.IsValid() ? FindTabIndex(peer) : GetSelection();
	if (index >= 0 && index < static_cast<int>(GetPageCount())) {
		DeletePage(index);
	}
}

CPeerClient* CChatSelector::GetCurrentClient() const
{
	const CChatSession* session = GetCurrentSession();
	return session ? ClientOf(session->GetPeer()) : nullptr;
}

// ---- captchas

wxImage CaptchaPixelsToImage(const CCaptchaImage& image)
{
	// The loop below writes three bytes for each pixel, so the count must match the picture
	// exactly: 100 by 40 needs 4000 grey values for 12000 bytes of RGB. The cast makes the product
	// a size_t before it can overflow.
	if (image.width == 0 || image.height == 0
		|| image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
		return wxImage();
	}
	wxImage picture(static_cast<int>(image.width), static_cast<int>(image.height));
	unsigned char* rgb = picture.GetData();
	for (size_t i = 0; i < image.pixels.size(); ++i) {
		rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = image.pixels[i];
	}
	return picture;
}

void BuildCaptchaImage(CCaptchaRecord& record)
{
	// Cleared first, as the loop appends and a record may be used again.
	record.answer.Clear();
	wxBitmap bitmap(92, 36);
	{
		wxMemoryDC dc(bitmap);
		dc.SetBackground(*wxWHITE_BRUSH);
		dc.Clear();
		dc.SetTextForeground(*wxBLACK);
		dc.SetTextBackground(*wxWHITE);
		// Four characters, starting at 0, 20, 40 and 60, each then moved right by 3 to 10 pixels.
		for (int x = 0; x < 80; x += 20) {
			const int i = RandomUInt16() % 33;
			record.answer += wxChar(CaptchaAlphabet[i]);
			const int r = RandomUInt16() % 12;
			dc.SetFont(wxFont(30 - r, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
			const int dx = RandomUInt16() % 8 + 3;
			const int s = 20 + r;
			// A smaller font may tilt further. With r = 4 the font has 26 points and s is 24, so
			// the angle falls between -23 and 24, and the limits below raise anything under -5 to
			// -5.
			int angle = s - RandomUInt16() % (2 * s);
			if (angle > 35) {
				angle = 35;
			}
			if (angle < -5) {
				angle = -5;
			}
			dc.DrawRotatedText(wxString(wxChar(CaptchaAlphabet[i])), x + dx, 0, angle);
		}
		// The bitmap has to be released by the DC before it is converted.
		dc.SelectObject(wxNullBitmap);
	}
	record.image = bitmap.ConvertToImage();
	// The option stays with the image and takes effect when MakeCaptcha saves it as BMP.
	record.image.SetOption(wxT("wxBMP_FORMAT"), 1);
}

bool CGuiCaptchaSource::MakeCaptcha(std::vector<uint8_t>& bmp, wxString& answer)
{
	CCaptchaRecord record;
	BuildCaptchaImage(record);
	wxMemoryOutputStream out;
	// On failure here both output parameters are left untouched.
	if (!record.image.IsOk() || !record.image.SaveFile(out, wxBITMAP_TYPE_BMP)) {
		return false;
	}
	bmp.resize(out.GetSize());
	out.CopyTo(bmp.data(), bmp.size());
	answer = record.answer;
	return !bmp.empty();
}

wxBEGIN_EVENT_TABLE(CCaptchaDialog, wxDialog)
	EVT_BUTTON(wxID_OK, CCaptchaDialog::OnOK)
wxEND_EVENT_TABLE()

CCaptchaDialog::CCaptchaDialog(wxWindow* parent, const CCaptchaImage& image, const CI2PAddress& peer)
	: wxDialog(parent, wxID_ANY, _("Enter Captcha"), wxDefaultPosition, wxDefaultSize,
		  wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, wxT("dialog")),
	  m_peer(peer)
{
	// The core checked the peer's file and decoded its pixels; nothing of
	// the file itself is decoded here.
	const wxImage picture = CaptchaPixelsToImage(image);
	// An image that could not be converted leaves the bitmap empty; the dialog still opens and
	// takes an answer. BuildLayout must come after this, since it hands m_bitmap to the control.
	if (picture.IsOk()) {
		m_bitmap = wxBitmap(picture);
	}
	BuildLayout();
}

bool CCaptchaDialog::BuildLayout()
{
	wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
	wxStaticBitmap* picture = new wxStaticBitmap(this, wxID_ANY, m_bitmap, wxDefaultPosition, wxSize(160, 60), 0,
		wxT("staticBitmap"));
	sizer->Add(picture, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
	m_answer = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(80, 20), 0,
		wxDefaultValidator, wxT("text"));
	sizer->Add(m_answer, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
	wxButton* ok = new wxButton(this, wxID_OK, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
		wxDefaultValidator, wxT("button"));
	// Lets the Enter key in the answer field send the answer.
	ok->SetDefault();
	sizer->Add(ok, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
	SetSizer(sizer);
	Layout();
	sizer->SetSizeHints(this);
	m_answer->SetFocus();
	return true;
}

void CCaptchaDialog::SendAnswer()
{
	const wxString answer = m_answer->GetValue().BeforeFirst(wxT('\n'));
	Notify_ChatSendMessage(answer, m_peer);
}

void CCaptchaDialog::OnOK(wxCommandEvent&)
{
	SendAnswer();
	// The dialog is modeless and was made with new, so it has to delete itself. Destroy delays the
	// deletion of a top-level window until its events are handled, which allows the call from its
	// own handler.
	Destroy();
}

// ---- the panel

CChatWnd::CChatWnd(wxWindow* parent)
	: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("chatWnd"))
{
	// Creates the child controls, so the searches by id must follow it. Either may come back null,
	// which is why the methods test both pointers.
	LayoutChatPanel(this, true, true);
	m_friendList = dynamic_cast<CFriendListCtrl*>(FindWindow(ID_FRIENDLIST));
	m_selector = dynamic_cast<CChatSelector*>(FindWindow(ID_CHATSELECTOR));
	if (m_selector) {
		// The tab menu is this panel's.
		m_selector->SetPopupHandler(this);
	}
	Bind(wxEVT_RIGHT_DOWN, &CChatWnd::OnNotebookRightClick, this);
	Bind(wxEVT_TEXT_ENTER, &CChatWnd::OnSendButton, this, ID_CHATMESSAGE);
	Bind(wxEVT_BUTTON, &CChatWnd::OnSendButton, this, IDC_CSEND);
	Bind(wxEVT_BUTTON, &CChatWnd::OnCloseButton, this, IDC_CCLOSE);
	Bind(NotebookAllPagesClosedEvent, &CChatWnd::OnAllTabsClosed, this, ID_CHATSELECTOR);
	Bind(wxEVT_MENU, &CChatWnd::OnCloseTab, this, CVeskNotebook::ID_CLOSE_TAB);
	Bind(wxEVT_MENU, &CChatWnd::OnCloseAllTabs, this, CVeskNotebook::ID_CLOSE_ALL_TABS);
	Bind(wxEVT_MENU, &CChatWnd::OnCloseOtherTabs, this, CVeskNotebook::ID_CLOSE_OTHER_TABS);
	Bind(wxEVT_MENU, &CChatWnd::OnAddFriend, this, MP_ADDFRIEND);

	// Registered only after the controls and handlers exist, because calls from the peer clients
	// may use them.
	SetChatFrontEnd(this);
	SetCaptchaSource(&m_captchas);
	// Friends already in the list when the panel is made are entered here; later changes come
	// through RefreshFriend.
	if (m_friendList && g_app && g_app->friendList) {
		for (CFriend* each : g_app->friendList->GetFriends()) {
			m_friendList->UpdateFriend(each);
		}
	}
}

CChatWnd::~CChatWnd()
{
	// Withdraws only its own registration, so another front-end set meanwhile stays. The captcha
	// source is a member of this panel and must be withdrawn before it is destroyed.
	if (&GetChatFrontEnd() == this) {
		SetChatFrontEnd(nullptr);
	}
	if (&GetCaptchaSource() == &m_captchas) {
		SetCaptchaSource(nullptr);
	}
	if (m_selector) {
		// The sessions reset their clients' chat state as they go.
		m_selector->DeleteAllPages();
	}
}

void CChatWnd::UpdateButtonState()
{
	if (!m_selector) {
		return;
	}
	const size_t tabs = m_selector->GetPageCount();
	// Only the steps between no tab and one tab change anything: 0 disables the controls and 1
	// enables them, and further tabs find them enabled already.
	if (tabs > 1) {
		return;
	}
	for (int id : {IDC_CSEND, IDC_CCLOSE, ID_CHATMESSAGE}) {
		if (wxWindow* control = FindWindow(id)) {
			control->Enable(tabs == 1);
		}
	}
}

void CChatWnd::SendChatText(const CI2PAddress& destination, const wxString& text, const wxString& name)
{
	if (!m_selector) {
		return;
	}
	if (m_selector->SendText(destination, text, name)) {
		if (wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(FindWindow(ID_CHATMESSAGE))) {
			field->Clear();
		}
	}
	UpdateButtonState();
	if (wxWindow* field = FindWindow(ID_CHATMESSAGE)) {
		field->SetFocus();
	}
}

void CChatWnd::OnSendButton(wxCommandEvent&)
{
	wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(FindWindow(ID_CHATMESSAGE));
	if (field) {
		// The invalid address directs the text to the selected tab. Pressing Enter in the field
		// arrives here as well.
		SendChatText(CI2PAddress(), field->GetValue(), wxEmptyString);
	}
}

void CChatWnd::OnCloseButton(wxCommandEvent&)
{
	if (m_selector) {
		m_selector->CloseSessionTab(CI2PAddress());
	}
}

void CChatWnd::OnAllTabsClosed(wxNotebookEvent&)
{
	if (wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(FindWindow(ID_CHATMESSAGE))) {
		field->Clear();
	}
	UpdateButtonState();
}

void CChatWnd::OnChatConnectResult(bool success, const wxString& text, uint32_t code)
{
	if (m_selector) {
		m_selector->ShowConnectResult(success, text, code);
	}
}

void CChatWnd::ShowChatMessage(const CI2PAddress& sender, const wxString& text)
{
	if (!m_selector) {
		return;
	}
	if (CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app)) {
		if (CdarnoDlg* window = gui->GetMainWindow()) {
			// Messages count as unread only while another panel is in front.
			if (window->GetActivePanel() != this) {
				window->SetUnreadMessages(true);
			}
		}
	}
	if (m_selector->ShowIncomingMessage(sender, text)) {
		UpdateButtonState();
	}
}

void CChatWnd::OnNotebookRightClick(wxMouseEvent& event)
{
	// The notebook hands its tab clicks on to this panel.
	if (!m_selector || (event.GetEventObject() != this && event.GetEventObject() != m_selector)
		|| m_selector->GetSelection() == wxNOT_FOUND
		|| m_menuOpen) {
		event.Skip();
		return;
	}
	wxMenu menu(_("Chat"));
	menu.Append(CVeskNotebook::ID_CLOSE_TAB, _("Close tab"));
	menu.Append(CVeskNotebook::ID_CLOSE_ALL_TABS, _("Close all tabs"));
	menu.Append(CVeskNotebook::ID_CLOSE_OTHER_TABS, _("Close other tabs"));
	menu.AppendSeparator();
	menu.Append(MP_ADDFRIEND, _("Add to Friends"));
	const CPeerClient* client = m_selector->GetCurrentClient();
	menu.Enable(MP_ADDFRIEND, !(client && client->GetFriend()));
	m_menuOpen = true;
	PopupMenu(&menu, event.GetPosition());
	m_menuOpen = false;
}

void CChatWnd::OnCloseTab(wxCommandEvent&)
{
	if (m_selector && m_selector->GetSelection() != wxNOT_FOUND) {
		m_selector->DeletePage(m_selector->GetSelection());
	}
}

void CChatWnd::OnCloseAllTabs(wxCommandEvent&)
{
	if (m_selector) {
		while (m_selector->GetPageCount() > 0) {
			m_selector->DeletePage(m_selector->GetPageCount() - 1);
		}
	}
}

void CChatWnd::OnCloseOtherTabs(wxCommandEvent&)
{
	if (!m_selector) {
		return;
	}
	wxWindow* kept = m_selector->GetCurrentPage();
	// Runs from the end so that a deletion does not shift pages still to be visited, and compares
	// windows because the kept page's index may change. With A, B, C and B kept, C goes, then A.
	for (int i = static_cast<int>(m_selector->GetPageCount()) - 1; i >= 0; --i) {
		if (m_selector->GetPage(i) != kept) {
			m_selector->DeletePage(i);
		}
	}
}

void CChatWnd::AddFriendOfCurrentTab()
{
	if (!m_selector || !g_app || !g_app->friendList) {
		return;
	}
	// The client of the tab's own destination, never another one under the
	// same code.
	CPeerClient* client = m_selector->GetCurrentClient();
	// Without a known client for the destination nothing is added.
	if (client && !client->GetFriend()) {
		g_app->friendList->AddFriendFromClient(CClientRef(client));
	}
}

void CChatWnd::OnAddFriend(wxCommandEvent&)
{
	AddFriendOfCurrentTab();
}

void CChatWnd::StartChatWithFriend(CFriend* someFriend)
{
	// The name becomes the tab label, so a friend without one starts no chat.
	if (!someFriend || someFriend->GetName().IsEmpty() || !m_selector) {
		return;
	}
	if (CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app)) {
		if (CdarnoDlg* window = gui->GetMainWindow()) {
			window->SetActivePanel(this, PANEL_CHAT);
		}
	}
	m_selector->StartSession(someFriend->GetDestination(), someFriend->GetName());
	UpdateButtonState();
}

void CChatWnd::RefreshFriend(CFriend* someFriend)
{
	if (!someFriend) {
		return;
	}
	if (m_selector) {
		const int index = m_selector->FindTabIndex(someFriend->GetDestination());
		if (index != -1) {
			// A friend that has lost its client also loses its tab; otherwise the tab takes the
			// friend's current name.
			if (someFriend->HasClient()) {
				m_selector->SetPageText(index, someFriend->GetName());
			} else {
				m_selector->DeletePage(index);
			}
		}
	}
	if (m_friendList) {
		m_friendList->UpdateFriend(someFriend);
	}
}

void CChatWnd::ForgetFriend(uint32_t friendId)
{
	if (!m_friendList) {
		return;
	}
	const long row = m_friendList->FindFriendRow(friendId);
	if (row == -1) {
		return;
	}
	if (m_selector) {
		// Only the id is passed in, so the destination has to be read from the row before
		// DeleteItem removes it.
		const CI2PAddress destination = m_friendList->GetRowDestination(row);
		const int index = m_selector->FindTabIndex(destination);
		if (index != -1) {
			m_selector->DeletePage(index);
		}
	}
	m_friendList->DeleteItem(row);
}

size_t CChatWnd::CountCaptchaDialogs(wxWindow* parent)
{
	size_t count = 0;
	for (wxWindow* child : parent->GetChildren()) {
		// An answered dialog is hidden at once and deleted a little later.
		if (dynamic_cast<CCaptchaDialog*>(child) && child->IsShown()) {
			++count;
		}
	}
	return count;
}

// ---- the chat front-end of the peer clients

bool CChatWnd::HasSession(const CI2PAddress& peer)
{
	return m_selector && m_selector->FindTabIndex(peer) != -1;
}

void CChatWnd::CloseSession(const CI2PAddress& peer)
{
	// The test matters: CloseSessionTab would take an invalid address to mean the selected tab and
	// close a chat with someone else.
	if (m_selector && peer.IsValid()) {
		m_selector->CloseSessionTab(peer);
	}
}

void CChatWnd::ShowCaptchaOutcome(const CI2PAddress& peer, bool passed)
{
	if (m_selector) {
		m_selector->PrintCaptchaOutcome(peer, passed);
	}
}

void CChatWnd::ShowCaptcha(const CI2PAddress& peer, const CCaptchaImage& image)
{
	wxWindow* parent = wxGetTopLevelParent(this);
	// Shown modeless, so the caller is not held up, and each call opens a further dialog. Its
	// parent is the top-level window, the one to pass to CountCaptchaDialogs.
	CCaptchaDialog* dialog = new CCaptchaDialog(parent, image, peer);
	dialog->Show();
}

void CChatWnd::MessageReceived(const CI2PAddress& peer, const wxString& userName, const wxString& message)
{
	// ShowIncomingMessage splits this again at the first bar. An empty user name gives "|hello",
	// and a new tab is then labelled with the destination's code.
	ShowChatMessage(peer, userName + wxT("|") + message);
}
