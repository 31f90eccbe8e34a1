#pragma once

// What the chat protocol needs of whoever shows chats to the user: the
// GUI's chat panel and captcha dialog, or nothing at all when the node runs
// headless. The peer clients ask it whether a chat session with a peer is
// open (a captcha request or result is taken only then), close a session of
// a spammer, hand it a received message or a checked captcha, and tell it
// how our answer to a captcha fared. The captcha source draws the captchas
// we send to strangers.
//
// Both are installed by the GUI once it exists and removed before it goes;
// while none is installed the built-in ones serve: the headless front-end
// has no sessions (so every captcha request is refused) and hands received
// messages to the notification bridge, and the built-in captcha source
// draws a 1-bit BMP. Main thread only.

#include "base/I2PAddress.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

// A captcha a peer sent us, checked: its BMP file as received and its
// pixels, decoded top row first, one byte per pixel (0 black to 255 white).
struct CCaptchaImage {
	uint32_t width = 0;
	uint32_t height = 0;
	std::vector<uint8_t> bmp;
	std::vector<uint8_t> pixels;
};

class IChatFrontEnd {
public:
	virtual ~IChatFrontEnd() = default;

	// A chat session with the peer is open.
	virtual bool HasSession(const CI2PAddress& peer) = 0;
	virtual void CloseSession(const CI2PAddress& peer) = 0;
	// The peer told us whether our answer to its captcha was right.
	virtual void ShowCaptchaOutcome(const CI2PAddress& peer, bool passed) = 0;
	// The peer wants a captcha solved before it reads us; the user's answer
	// goes back as an ordinary chat message (CClientList::SendChatMessage).
	virtual void ShowCaptcha(const CI2PAddress& peer, const CCaptchaImage& image) = 0;
	// A message that passed every filter. The texts are the peer's own:
	// whoever logs or shows them must escape them.
	virtual void MessageReceived(const CI2PAddress& peer, const wxString& userName, const wxString& message) = 0;
};

class ICaptchaSource {
public:
	virtual ~ICaptchaSource() = default;

	// Draws a new captcha: its BMP file and the text that solves it. False
	// when none could be made.
	virtual bool MakeCaptcha(std::vector<uint8_t>& bmp, wxString& answer) = 0;
};

// The installed ones, else the built-in ones.
IChatFrontEnd& GetChatFrontEnd();
ICaptchaSource& GetCaptchaSource();
// Null puts the built-in one back. The caller keeps ownership.
void SetChatFrontEnd(IChatFrontEnd* frontEnd);
void SetCaptchaSource(ICaptchaSource* source);
