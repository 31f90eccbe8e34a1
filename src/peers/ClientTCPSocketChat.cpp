// The chat opcodes of the client stream: chat messages and the captcha
// request and result.

#include "peers/ClientTCPSocket.h"

#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "net/Packet.h"
#include "peers/PeerClient.h"

namespace {

// Takes chat messages and captcha packets from the remote peer, counts and logs them, and hands
// their content to the client. ProcessChatPacket tests protocol and opcode as a pair and returns
// false for every other pair or when no client is linked. ReadChatMessage uses no socket state: it
// checks the length, decodes and shortens the text before the client sees it.
constexpr uint8_t OP_MESSAGE = 0x32;
constexpr uint8_t OP_CHATCAPTCHAREQ = 0xA5;
constexpr uint8_t OP_CHATCAPTCHARES = 0xA6;
// Longer messages are cut to this many characters.
constexpr size_t MAX_MESSAGE_CHARACTERS = 450;

void RemoteLine(const wxChar* name, const CPeerClient& client)
{
	if (theLogger.IsEnabled(LOGCAT_REMOTE_CLIENT_PROTOCOL)) {
		AddDebugLogLineN(LOGCAT_REMOTE_CLIENT_PROTOCOL,
			wxString(wxT("Remote Client: ")) + name + wxT(" from ") + client.GetTCPDestination().GetShortHexText());
	}
}

} // namespace

wxString ReadChatMessage(const uint8_t* payload, uint32_t size, bool utf8, size_t* cutCharacters)
{
	// A payload too short for the length field gets the same error as one with a wrong length.
	if (size < 2) {
		throw wxString(wxT("invalid message packet"));
	}
	CMemFile data(payload, size);
	const uint16_t length = data.ReadUInt16();
	// The text must fill the payload exactly: a length of 5 needs a size of 7. Trailing bytes are
	// refused just like missing ones.
	if (static_cast<uint32_t>(length) + 2 != size) {
		throw wxString(wxT("invalid message packet"));
	}
	// Decoded whole, then cut by characters: a cut in bytes could split a
	// character and spoil the decoding of the rest.
	wxString text = data.ReadStringOfLength(utf8, length);
	*cutCharacters = 0;
	// A text of 460 characters keeps its first 450 and reports 10 as cut; one of exactly 450 stays
	// whole.
	if (text.length() > MAX_MESSAGE_CHARACTERS) {
		*cutCharacters = text.length() - MAX_MESSAGE_CHARACTERS;
		text.Truncate(MAX_MESSAGE_CHARACTERS);
	}
	return text;
}

bool CClientTCPSocket::ProcessChatPacket(uint8_t protocol, uint8_t opcode, const uint8_t* payload, uint32_t size)
{
	if (!m_client) {
		return false;
	}
	// Keeps the client alive while its handler runs, even if the handler ends the link.
	const CClientRef hold(m_client);
	if (protocol == OP_EDONKEYPROT && opcode == OP_MESSAGE) {
		CountOverhead(false, OVERHEAD_OTHER, size);
		RemoteLine(wxT("OP_MESSAGE"), *m_client);
		size_t cut = 0;
		const wxString text = ReadChatMessage(payload, size, m_client->UnicodeSupport(), &cut);
		if (cut != 0 && theLogger.IsEnabled(LOGCAT_REMOTE_CLIENT_PROTOCOL)) {
			AddDebugLogLineN(LOGCAT_REMOTE_CLIENT_PROTOCOL,
				wxString::Format(wxT("Message from '%s' (IP:%s) exceeds limit by %u chars, truncated."),
					ShowControlCharacters(m_client->GetUserName()), m_client->GetPeerDestinationText(),
					static_cast<unsigned>(cut)));
		}
		m_client->HandleChatMessage(text);
		return true;
	}
	if (protocol == OP_PEXILPROT && opcode == OP_CHATCAPTCHAREQ) {
		CountOverhead(false, OVERHEAD_OTHER, size);
		RemoteLine(wxT("OP_CHATCAPTCHAREQ"), *m_client);
		CMemFile data(payload, size);
		m_client->HandleCaptchaRequest(data);
		return true;
	}
	if (protocol == OP_PEXILPROT && opcode == OP_CHATCAPTCHARES) {
		CountOverhead(false, OVERHEAD_OTHER, size);
		RemoteLine(wxT("OP_CHATCAPTCHARES"), *m_client);
		// Guards the read of payload[0]. An empty result still counts as handled, but the client
		// is not told.
		if (size >= 1) {
			m_client->HandleCaptchaResult(payload[0]);
		}
		return true;
	}
	return false;
}
