// Chat with a peer: sending messages (queued until the stream is open), the
// filters a stranger's messages pass (preferences, a captcha to solve, the
// spam filter that looks for links and one-sided floods), and the captcha
// exchange in both directions.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "app/Notify.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "net/Packet.h"
#include "peers/Captcha.h"
#include "peers/ChatFrontEnd.h"
#include "peers/ClientCredits.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"

#include <wx/intl.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <vector>

namespace {

// Sent in both directions: SendChatPacket writes it with a 16-bit length before the text. A typed
// captcha answer travels as an ordinary message too, so HandleChatMessage must tell the two apart
// by m_captchaState.
constexpr uint8_t OP_MESSAGE = 0x32;
constexpr uint8_t OP_CHATCAPTCHAREQ = 0xA5;
constexpr uint8_t OP_CHATCAPTCHARES = 0xA6;

// Captcha results.
constexpr uint8_t CAPTCHA_SOLVED = 0;
// Tells the peer that a further message draws a new captcha; CAPTCHA_WRONG_NO_MORE says the limit
// is used up.
constexpr uint8_t CAPTCHA_WRONG = 1;
constexpr uint8_t CAPTCHA_WRONG_NO_MORE = 2;
// Captchas sent to one client at most.
constexpr uint8_t MAX_CAPTCHA_CHALLENGES = 3;
// A stranger we never answered may send this many messages.
constexpr uint8_t MAX_UNANSWERED_MESSAGES = 3;

const wxChar NO_CAPTCHA_NOTICE[] =
	wxT("In order to avoid spam messages, this user requires you to solve a captcha before you can send a message "
		"to him. However your client does not supports captchas, so you will not be able to chat with this user.");

// Built on the first call and shared afterwards. A blank inside a fragment counts: ".com " is
// found in "a.com now" but not in "a.community". No fragment may be empty, since an empty one
// would be found in every text.
const std::vector<wxString>& UrlFragments()
{
	static const std::vector<wxString> fragments = [] {
		std::vector<wxString> list;
		wxStringTokenizer tokens(wxT("http://|https://|www.|ftp:|ed2k:|ftp.|.de |.net |.com |.org |.to |.tk |.cc "
									 "|.fr |.info|.biz|.uk|.eu|.es|.tv|.cn|.tw|.ws|.nu|.jp"),
			wxT("|"), wxTOKEN_RET_EMPTY_ALL);
		while (tokens.HasMoreTokens()) {
			list.push_back(tokens.GetNextToken());
		}
		return list;
	}();
	return fragments;
}

bool ContainsUrlFragment(const wxString& text)
{
	for (const wxString& fragment : UrlFragments()) {
		if (text.find(fragment) != wxString::npos) {
			return true;
		}
	}
	return false;
}

// Stops at 255. A wrap to 0 would make a long conversation look like one in which we never wrote,
// and the captcha and spam checks would apply again.
void Count(uint8_t& counter)
{
	if (counter < 255) {
		++counter;
	}
}

void ChatDebug(const wxString& text)
{
	if (theLogger.IsEnabled(LOGCAT_ED2K_CLIENT)) {
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT, text);
	}
}

} // namespace

// Returns true only when the packet goes out at once, false when the text is queued. Writing to a
// peer also opens the filters to it: the spammer mark goes and m_messagesSent is no longer 0.
bool CPeerClient::SendChatText(const wxString& text)
{
	// State 4 means a captcha is on show, so this text is taken as its answer and 5 waits for the
	// result. Any other text sets 3, the one state in which HandleCaptchaRequest accepts a
	// captcha.
	if (m_captchaState == 4) {
		m_captchaState = 5;
	} else if (m_captchaState != 5) {
		m_captchaState = 3;
	}
	SetSpammer(false);
	Count(m_messagesSent);
	// A connection is already being opened. Texts are joined by line breaks and leave as one
	// message: "a" and then "b" go out as "a\nb", though both were counted.
	if (m_chatState == 2) {
		if (!m_pendingChatMessage.IsEmpty()) {
			m_pendingChatMessage += wxT("\n");
		}
		m_pendingChatMessage += text;
		return false;
	}
	if (IsConnected()) {
		m_chatState = 1;
		SendChatPacket(text);
		return true;
	}
	// Text and state must be set before connecting, because OnConnectionEstablished looks at them
	// to send what is queued. Nothing touches the client after TryToConnect, which may destroy it.
	m_pendingChatMessage = text;
	m_chatState = 2;
	TryToConnect(true);
	return false;
}

// Neither counts the message nor checks the connection; callers do both as needed. The captcha
// notice relies on this to leave m_messagesSent at 0.
void CPeerClient::SendChatPacket(const wxString& text)
{
	CMemFile data(static_cast<uint32_t>(text.length()) + 8);
	data.WriteString(text, m_unicodeSupport ? STRING_UTF8 : STRING_LATIN1, 2);
	CProtocolPacket* packet = new CProtocolPacket(data, OP_EDONKEYPROT, OP_MESSAGE);
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, packet->GetPacketSize());
	AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_MESSAGE to ") + m_tcpDestination->GetShortHexText());
	SendPacket(packet);
}

// Runs for each established connection with an open chat, so an empty queue is normal and reported
// as success. The queue is emptied even when sending fails; the text then survives only in the
// notification.
void CPeerClient::SendPendingChatMessage()
{
	const wxString pending = m_pendingChatMessage;
	m_pendingChatMessage.Clear();
	bool sent = true;
	if (!pending.IsEmpty()) {
		// Counted when it was queued: only the packet goes now.
		sent = IsConnected();
		if (sent) {
			SendChatPacket(pending);
		}
	}
	Notify_ChatConnectionResult(sent, GetDestinationCode(), pending);
}

void CPeerClient::OnChatConnectionLost()
{
	m_pendingChatMessage.Clear();
	// The next message opens a new connection rather than waiting for this
	// one for ever.
	if (m_chatState == 2) {
		m_chatState = 1;
	}
	Notify_ChatConnectionResult(false, GetDestinationCode(), wxString());
}

// Marking bans the client. Clearing lifts a ban only if the spammer flag is set, so a ban given
// for another reason stays. The flag is therefore written last, after it has been tested.
void CPeerClient::SetSpammer(bool spammer)
{
	if (spammer) {
		BanAggressiveClient();
	} else if (IsBanned() && HasFlag(PEER_SPAMMER)) {
		UnBan();
	}
	SetFlag(PEER_SPAMMER, spammer);
}

// May have to connect first, and a failed attempt can delete the client. A caller that goes on
// afterwards must hold a reference and check IsMarkedDeleted.
void CPeerClient::SendCaptchaResult(uint8_t result)
{
	CMemFile data(1);
	data.WriteUInt8(result);
	CProtocolPacket* packet = new CProtocolPacket(data, OP_PEXILPROT, OP_CHATCAPTCHARES);
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, packet->GetPacketSize());
	SendOrConnectFirst(packet);
}

// A message passes the preference filters, then the captcha, then the spam filter, and is shown
// only if none of them returns early. The captcha states here are 0 for none pending, 1 for
// waiting for an answer and 2 for solved.
void CPeerClient::HandleChatMessage(const wxString& text)
{
	// Banning or sending below can drop the client from its owners; this reference keeps it alive
	// until the method returns.
	const CClientRef self(this);
	const wxString name = ShowControlCharacters(m_userName);
	if (m_chatState != 1) {
		// Somebody else opened the chat: the preference filters apply.
		const bool filtered = (CPreferenceStore::MessagesFromFriendsOnly && !IsFriend())
			|| (CPreferenceStore::MessageFromValidSourcesOnly && m_userName->IsEmpty())
			|| (CPreferenceStore::FilterMessages && CPreferenceStore::IsMessageFiltered(text));
		if (filtered) {
			SetSpammer(true);
			AddLogLineC((CTextFormatter(_("Message filtered from '%s' (IP:%s)")) % name % GetPeerDestinationText())
							.GetString());
			return;
		}
	}

	wxString message = text;
	if (CPreferenceStore::AdvancedSpamFilter) {
		// Only first contact is challenged: one message sent by us, or one already accepted from
		// the peer, ends the captcha for good.
		if (CPreferenceStore::MessageUseCaptchas && !IsFriend() && m_messagesSent == 0 && m_messagesReceived == 0
			&& m_captchaState != 2) {
			if (m_captchaState == 1) {
				// The answer ends the text; blanks after it do not count.
				wxString answer = text;
				answer.Trim(true);
				// Only the end of the text is compared, so words before the answer do no harm:
				// with key "AB12", "it is AB12 " is trimmed and its last four characters match. A
				// shorter text such as "12" is compared whole and fails.
				const size_t length = std::min(m_captchaKey.length(), answer.length());
				const wxString compared = answer.Right(length);
				if (compared == m_captchaKey) {
					ChatDebug(wxString::Format(wxT("Captcha solved, showing withheld message (%s)"), GetFullInfoText()));
					m_captchaState = 2;
					// The withheld first message takes the place of the answer and still has to
					// pass the spam filter below.
					message = m_withheldMessage;
					m_withheldMessage.Clear();
					m_captchaChallengesSent = 0;
					m_captchaKey.Clear();
					SendCaptchaResult(CAPTCHA_SOLVED);
					if (IsMarkedDeleted()) {
						return;
					}
				} else {
					ChatDebug(wxString::Format(wxT("Captcha answer failed (%s). Key was '%s', answer was '%s'."),
						GetFullInfoText(), m_captchaKey, ShowControlCharacters(compared)));
					// Back to 0, so the next message draws a fresh captcha. With one or two
					// challenges sent the peer hears CAPTCHA_WRONG, after the third
					// CAPTCHA_WRONG_NO_MORE, and later messages are dropped without a reply.
					m_captchaState = 0;
					m_captchaKey.Clear();
					m_withheldMessage.Clear();
					SendCaptchaResult(m_captchaChallengesSent < MAX_CAPTCHA_CHALLENGES ? CAPTCHA_WRONG
																					  : CAPTCHA_WRONG_NO_MORE);
					return;
				}
			} else if (m_captchaState == 0) {
				if (HasFlag(PEER_CAPTCHA)) {
					if (m_captchaChallengesSent >= MAX_CAPTCHA_CHALLENGES) {
						return;
					}
					m_withheldMessage = text;
					std::vector<uint8_t> bmp;
					wxString key;
					// If no captcha can be made, the state and the count stay as they were; this
					// message is not shown and the next one tries again.
					if (GetCaptchaSource().MakeCaptcha(bmp, key) && !bmp.empty() && !key.IsEmpty()) {
						CMemFile data(static_cast<uint32_t>(bmp.size()) + 1);
						// No tags.
						data.WriteUInt8(0);
						data.Write(bmp.data(), static_cast<uint32_t>(bmp.size()));
						m_captchaKey = key;
						Count(m_captchaChallengesSent);
						m_captchaState = 1;
						CProtocolPacket* packet = new CProtocolPacket(data, OP_PEXILPROT, OP_CHATCAPTCHAREQ);
						// Read before sending, since the packet is handed over and may be gone
						// afterwards.
						const uint32_t size = packet->GetPacketSize();
						CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, size);
						SendOrConnectFirst(packet);
						AddLogLineN(wxString::Format(wxT("sent Captcha %s (%d)"), key, static_cast<int>(size)));
					}
					return;
				}
				if (m_captchaChallengesSent == 0) {
					// No captcha goes out here; the counter only marks that the notice has had its
					// turn, so it is not repeated for each message.
					m_captchaChallengesSent = 1;
					// An automatic notice, not an answer of the user: it does
					// not open the filters to the sender.
					if (IsConnected()) {
						SendChatPacket(NO_CAPTCHA_NOTICE);
					}
					ChatDebug(wxString::Format(
						wxT("Received message from client not supporting captchas, filtered and sent notifier (%s)"),
						GetFullInfoText()));
				} else {
					ChatDebug(wxString::Format(
						wxT("Received message from client not supporting captchas, filtered, didn't send notifier (%s)"),
						GetFullInfoText()));
				}
				return;
			}
		}

		if (!IsFriend()) {
			bool spammer = IsSpammer();
			// Once the user has written to the peer, links and message counts no longer matter;
			// only an existing spammer mark does.
			if (!spammer && m_messagesSent == 0) {
				spammer = ContainsUrlFragment(message) || m_messagesReceived > MAX_UNANSWERED_MESSAGES;
			}
			if (spammer) {
				ChatDebug(wxString::Format(wxT("'%s' has been marked as spammer"), name));
				SetSpammer(true);
				GetChatFrontEnd().CloseSession(m_tcpDestination);
				return;
			}
		}
	}

	wxString line = (CTextFormatter(_("New message from '%s' (IP:%s)")) % name % GetPeerDestinationText()).GetString();
	if (CPreferenceStore::ShowMessagesInLog) {
		line += wxT(": ") + ShowControlCharacters(message);
	}
	AddLogLineC(line);
	// Counts accepted messages only; filtered, withheld and captcha texts return before this.
	Count(m_messagesReceived);
	GetChatFrontEnd().MessageReceived(m_tcpDestination, m_userName, message);
}

// Accepts a picture only after we wrote to this peer and while the chat session is open, so
// unasked captchas are not shown.
void CPeerClient::HandleCaptchaRequest(CFileDataIO& data)
{
	const CClientRef self(this);
	if (m_captchaState != 3 || m_chatState == 0 || !GetChatFrontEnd().HasSession(m_tcpDestination)) {
		ChatDebug(wxString::Format(wxT("Received captcha request from client, but don't accepting it at this time (%s)"),
			GetPeerDestinationText()));
		return;
	}
	const uint8_t tagCount = data.ReadUInt8();
	if (tagCount != 0) {
		ChatDebug(wxString::Format(wxT("Received captcha request from client (%s) with (%u) tags"),
			GetPeerDestinationText(), static_cast<unsigned>(tagCount)));
		for (uint8_t i = 0; i < tagCount; ++i) {
			// Constructing the tag reads it from the stream, which moves the position on to the
			// picture.
			CTag ignored(data, m_unicodeSupport);
		}
	}
	const uint64_t left = data.GetLength() - data.GetPosition();
	// Checked before the buffer is allocated, so the packet cannot dictate its size.
	if (left < captcha::MIN_FILE_SIZE || left > captcha::MAX_FILE_SIZE) {
		ChatDebug(wxString::Format(wxT("Received captcha request from client, size sanitize check failed (%u) (%s)"),
			static_cast<unsigned>(std::min<uint64_t>(left, 0xFFFFFFFFu)), GetPeerDestinationText()));
		return;
	}
	std::vector<uint8_t> bytes(static_cast<size_t>(left));
	data.Read(bytes.data(), static_cast<uint32_t>(left));
	CCaptchaImage image;
	if (captcha::CheckAndDecodeBmp(bytes.data(), bytes.size(), image) != captcha::BmpCheck::OK) {
		ChatDebug(wxString::Format(
			wxT("Received captcha request from client, processing image failed or invalid pixel size (%s)"),
			GetPeerDestinationText()));
		return;
	}
	// From here the next text given to SendChatText counts as the answer.
	m_captchaState = 4;
	GetChatFrontEnd().ShowCaptcha(m_tcpDestination, image);
}

// Expected only in state 5, after an answer was sent. Any value but CAPTCHA_SOLVED is shown as a
// failure.
void CPeerClient::HandleCaptchaResult(uint8_t result)
{
	if (m_captchaState == 5 && m_chatState != 0 && GetChatFrontEnd().HasSession(m_tcpDestination)) {
		m_captchaState = 0;
		GetChatFrontEnd().ShowCaptchaOutcome(m_tcpDestination, result == CAPTCHA_SOLVED);
		return;
	}
	m_captchaState = 0;
	ChatDebug(wxString::Format(wxT("Received captcha result from client, but not accepting it at this time (%s)"),
		GetPeerDestinationText()));
}
