#pragma once

// The chat panel: the friend list beside the chat notebook, one tab per
// peer, with the message field and the "Send" and "Close" buttons; and the
// captcha dialog, in which the user answers a peer's captcha.
//
// A tab belongs to one peer destination, the whole destination: two peers
// whose destinations share the 32-bit code still get two tabs. The panel is
// the chat front-end of the peer clients while it exists.
//
// Main thread only.

#include "base/I2PAddress.h"
#include "gui/VeskNotebook.h"
#include "gui/VeskTextCtrl.h"
#include "peers/ChatFrontEnd.h"

#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/panel.h>

#include <cstdint>
#include <memory>

class CChatWnd;
class CFriend;
class CFriendListCtrl;
class CPeerClient;
class wxTextAttr;
class wxTextCtrl;

// Menu identifiers of the chat panel's tab menu.
enum {
	MP_ADDFRIEND = 6002
};

// One chat tab: the text of the session with one peer.
class CChatSession : public CVeskTextCtrl {
public:
	CChatSession(wxWindow* parent, const CI2PAddress& peer);
	~CChatSession() override;

	// Appends the text, piece by piece at its line breaks; every line after
	// the first begins with the time in black.
	void AddText(const wxString& text, const wxTextAttr& style, bool finalLineBreak = true);

	const CI2PAddress& GetPeer() const { return m_peer; }
	uint32_t GetKey() const { return m_peer.hashCode(); }
	bool IsConnectedShown() const { return m_connectedShown; }
	void SetConnectedShown(bool shown) { m_connectedShown = shown; }
	// A text handed to the client list that waits for its connection.
	const wxString& GetPendingText() const { return m_pending; }
	void SetPendingText(const wxString& text) { m_pending = text; }

private:
	CI2PAddress m_peer;
	bool m_connectedShown = false;
	wxString m_pending;
};

class CChatSelector : public CVeskNotebook {
public:
	CChatSelector(wxWindow* parent, const wxSize& size = wxDefaultSize);

	// Opens the tab of the destination, or selects it when it is open.
	CChatSession* StartSession(const CI2PAddress& peer, const wxString& name);
	// text: the sender's name, "|" and the message; true when a tab was
	// opened for it.
	bool ShowIncomingMessage(const CI2PAddress& sender, const wxString& text);
	// Sends the text to the destination's tab (opened when needed), or to
	// the selected tab when the destination is not valid. False when
	// nothing was sent.
	bool SendText(const CI2PAddress& destination, const wxString& text, const wxString& name);
	// The result of a connection for a chat, named by the peer's code: it
	// goes to the tab of that code that waits with that text.
	void ShowConnectResult(bool success, const wxString& text, uint32_t code);
	void PrintCaptchaOutcome(const CI2PAddress& peer, bool passed);
	// The tab of the destination, or -1.
	int FindTabIndex(const CI2PAddress& peer) const;
	// Closes the destination's tab; the selected one for an invalid
	// destination.
	void CloseSessionTab(const CI2PAddress& peer);
	CChatSession* GetSession(int index) const;
	CChatSession* GetCurrentSession() const;
	// The peer client known for the selected tab's destination, or null.
	CPeerClient* GetCurrentClient() const;

private:
	wxImageList m_images;
};

// Shows a peer's captcha and sends the answer back as a chat message.
class CCaptchaDialog : public wxDialog {
public:
	// image: the peer's picture, already checked and decoded by the core.
	CCaptchaDialog(wxWindow* parent, const CCaptchaImage& image, const CI2PAddress& peer);
	virtual bool BuildLayout();

	const CI2PAddress& GetPeer() const { return m_peer; }
	wxTextCtrl* GetAnswerField() const { return m_answer; }
	const wxBitmap& GetBitmap() const { return m_bitmap; }
	void SendAnswer();

private:
	void OnOK(wxCommandEvent& event);

	wxBitmap m_bitmap;
	wxTextCtrl* m_answer = nullptr;
	CI2PAddress m_peer;

	wxDECLARE_EVENT_TABLE();
};

// The picture of a checked captcha: its pixels, grey levels, top row first.
wxImage CaptchaPixelsToImage(const CCaptchaImage& image);

// A fresh challenge: the answer (four characters of the alphabet) drawn
// rotated into a 92 x 36 picture.
struct CCaptchaRecord {
	wxImage image;
	wxString answer;
};
void BuildCaptchaImage(CCaptchaRecord& record);

// The captchas the GUI draws for the peer clients: BuildCaptchaImage saved
// as a 1-bit BMP.
class CGuiCaptchaSource : public ICaptchaSource {
public:
	bool MakeCaptcha(std::vector<uint8_t>& bmp, wxString& answer) override;
};

class CChatWnd : public wxPanel, public IChatFrontEnd {
public:
	explicit CChatWnd(wxWindow* parent);
	~CChatWnd() override;

	// Sends through the selector; the field is emptied once sent.
	void SendChatText(const CI2PAddress& destination, const wxString& text, const wxString& name);
	void OnChatConnectResult(bool success, const wxString& text, uint32_t code);
	// A message from the notification bridge: text is the name, "|" and the
	// message.
	void ShowChatMessage(const CI2PAddress& sender, const wxString& text);
	void RefreshFriend(CFriend* someFriend);
	void ForgetFriend(uint32_t friendId);
	void UpdateButtonState();
	void StartChatWithFriend(CFriend* someFriend);
	void AddFriendOfCurrentTab();

	CChatSelector* GetSelector() const { return m_selector; }
	CFriendListCtrl* GetFriendList() const { return m_friendList; }
	// The captcha dialogs open now (tests).
	static size_t CountCaptchaDialogs(wxWindow* parent);

	// IChatFrontEnd
	bool HasSession(const CI2PAddress& peer) override;
	void CloseSession(const CI2PAddress& peer) override;
	void ShowCaptchaOutcome(const CI2PAddress& peer, bool passed) override;
	void ShowCaptcha(const CI2PAddress& peer, const CCaptchaImage& image) override;
	void MessageReceived(const CI2PAddress& peer, const wxString& userName, const wxString& message) override;

private:
	void OnSendButton(wxCommandEvent& event);
	void OnCloseButton(wxCommandEvent& event);
	void OnAllTabsClosed(wxNotebookEvent& event);
	void OnNotebookRightClick(wxMouseEvent& event);
	void OnCloseTab(wxCommandEvent& event);
	void OnCloseAllTabs(wxCommandEvent& event);
	void OnCloseOtherTabs(wxCommandEvent& event);
	void OnAddFriend(wxCommandEvent& event);

	CFriendListCtrl* m_friendList = nullptr;
	CChatSelector* m_selector = nullptr;
	CGuiCaptchaSource m_captchas;
	bool m_menuOpen = false;
};
