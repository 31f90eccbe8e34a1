#pragma once

// A chat front-end for tests: it installs itself while it lives, keeps the
// sessions the test opens, and records what the core hands it (messages,
// captchas, outcomes, closed sessions). A captcha source with a fixed
// answer goes with it.

#include "peers/ChatFrontEnd.h"
#include "peers/Captcha.h"
#include "peers/PeerClient.h"

#include <wx/string.h>

#include <random>
#include <vector>

namespace tolvo_test {

class ChatRecorder : public IChatFrontEnd {
public:
	struct Message {
		CI2PAddress peer;
		wxString userName;
		wxString text;
	};
	struct Outcome {
		CI2PAddress peer;
		bool passed;
	};
	struct Captcha {
		CI2PAddress peer;
		CCaptchaImage image;
	};

	ChatRecorder() { SetChatFrontEnd(this); }
	~ChatRecorder() override { SetChatFrontEnd(nullptr); }
	ChatRecorder(const ChatRecorder&) = delete;
	ChatRecorder& operator=(const ChatRecorder&) = delete;

	void OpenSession(const CI2PAddress& peer) { sessions.push_back(peer); }

	bool HasSession(const CI2PAddress& peer) override
	{
		for (const CI2PAddress& open : sessions) {
			if (IsSameDestination(open, peer)) {
				return true;
			}
		}
		return false;
	}
	void CloseSession(const CI2PAddress& peer) override
	{
		closed.push_back(peer);
		for (auto it = sessions.begin(); it != sessions.end(); ++it) {
			if (IsSameDestination(*it, peer)) {
				sessions.erase(it);
				break;
			}
		}
	}
	void ShowCaptchaOutcome(const CI2PAddress& peer, bool passed) override { outcomes.push_back({peer, passed}); }
	void ShowCaptcha(const CI2PAddress& peer, const CCaptchaImage& image) override { captchas.push_back({peer, image}); }
	void MessageReceived(const CI2PAddress& peer, const wxString& userName, const wxString& message) override
	{
		messages.push_back({peer, userName, message});
	}

	std::vector<CI2PAddress> sessions;
	std::vector<CI2PAddress> closed;
	std::vector<Outcome> outcomes;
	std::vector<Captcha> captchas;
	std::vector<Message> messages;
};

// Draws real captchas, all with the one answer given.
class FixedCaptchaSource : public ICaptchaSource {
public:
	explicit FixedCaptchaSource(const wxString& answer) : m_answer(answer) { SetCaptchaSource(this); }
	~FixedCaptchaSource() override { SetCaptchaSource(nullptr); }
	FixedCaptchaSource(const FixedCaptchaSource&) = delete;
	FixedCaptchaSource& operator=(const FixedCaptchaSource&) = delete;

	bool MakeCaptcha(std::vector<uint8_t>& bmp, wxString& answer) override
	{
		answer = m_answer;
		bmp = captcha::DrawBmp(m_answer, m_random);
		return true;
	}

private:
	wxString m_answer;
	std::mt19937 m_random{5};
};

} // namespace tolvo_test
