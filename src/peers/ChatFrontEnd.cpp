#include "peers/ChatFrontEnd.h"

#include "app/Notify.h"
#include "peers/Captcha.h"

namespace {

// Headless: no chat sessions; messages go to the notification bridge (which
// drops them while there is no main window; the log line of the message
// has been written already).
class CHeadlessChatFrontEnd : public IChatFrontEnd {
public:
	bool HasSession(const CI2PAddress& /*peer*/) override { return false; }
	void CloseSession(const CI2PAddress& /*peer*/) override {}
	void ShowCaptchaOutcome(const CI2PAddress& /*peer*/, bool /*passed*/) override {}
	void ShowCaptcha(const CI2PAddress& /*peer*/, const CCaptchaImage& /*image*/) override {}
	void MessageReceived(const CI2PAddress& peer, const wxString& userName, const wxString& message) override
	{
		Notify_ChatMessageReceived(peer, userName + wxT("|") + message);
	}
};

CHeadlessChatFrontEnd s_headless;
captcha::CBuiltInCaptchaSource s_builtInCaptchas;
IChatFrontEnd* s_frontEnd = nullptr;
ICaptchaSource* s_captchaSource = nullptr;

} // namespace

IChatFrontEnd& GetChatFrontEnd()
{
	return s_frontEnd ? *s_frontEnd : s_headless;
}

ICaptchaSource& GetCaptchaSource()
{
	return s_captchaSource ? *s_captchaSource : s_builtInCaptchas;
}

void SetChatFrontEnd(IChatFrontEnd* frontEnd)
{
	s_frontEnd = frontEnd;
}

void SetCaptchaSource(ICaptchaSource* source)
{
	s_captchaSource = source;
}
