// The browsing opcodes of the client stream: requests for our shared files
// and directories and their answers, file comments, previews and the
// public-address exchange.

#include "peers/ClientTCPSocket.h"

#include "app/App.h"
#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/SharedFileList.h"
#include "net/Packet.h"
#include "peers/BrowseProtocol.h"
#include "peers/PeerClient.h"

#include <wx/intl.h>

using namespace browse;

// Answers a remote peer's requests to browse our shared files and directories, takes in its
// answers to ours, and handles file comments and the public-address exchange. ProcessBrowsePacket
// picks by protocol byte, then by opcode, and returns false for what it does not know. Requests
// about our files pass the ban check and then MayBrowse before anything is answered. Our own
// browsing is steered by the client's shared-files request counter: a directory list is taken only
// while it is 1, which then sets it to the number of directories asked for, and per-directory
// lists are taken only while it is above 0.
uint32_t WriteSharedFileList(CFileDataIO& out, const std::vector<CKnownFile*>& files, const CPeerClient& client);

namespace {

// The text is built only when the category is enabled, so a silent log costs no string work.
void RemoteLine(const wxChar* name, const CPeerClient& client)
{
	if (theLogger.IsEnabled(LOGCAT_REMOTE_CLIENT_PROTOCOL)) {
		AddDebugLogLineN(LOGCAT_REMOTE_CLIENT_PROTOCOL,
			wxString(wxT("Remote Client: ")) + name + wxT(" from ") + client.GetTCPDestination().GetShortHexText());
	}
}

// "User %s (%x) ..." with the user's name (escaped) and user-id code.
wxString UserLine(const wxString& format, const CPeerClient& client, uint32_t code)
{
	return (CTextFormatter(format) % ShowControlCharacters(client.GetUserName()) % code).GetString();
}

// Fills %x with the hash code of the user-id destination, not of the TCP destination that
// RemoteLine prints.
wxString UserLine(const wxString& format, const CPeerClient& client)
{
	return UserLine(format, client, client.GetUserIdDestination().hashCode());
}

// Who may see our shared files: everybody (0), friends (1) or nobody.
bool MayBrowse(const CPeerClient& client)
{
	// At 1 only friends pass; any value other than 0 and 1 refuses everybody, friends included.
	return CPreferenceStore::SeeShare == 0 || (CPreferenceStore::SeeShare == 1 && client.IsFriend());
}

bool IsBanned(const CPeerClient& client)
{
	return client.IsBanned();
}

} // namespace

bool CClientTCPSocket::ProcessBrowsePacket(uint8_t protocol, uint8_t opcode, const uint8_t* payload, uint32_t size)
{
	// Keeps the client alive until the method returns. A handler called below may end the link and
	// clear m_client while the local pointer is still in use, so code that depends on the link
	// tests m_client and not the local pointer.
	const CClientRef hold(m_client);
	CPeerClient* client = m_client;
	if (!client) {
		return false;
	}
	// Decides between UTF-8 and Latin-1 for the directory names read from this peer and for those
	// sent back to it.
	const bool unicode = client->UnicodeSupport();
	// One refusal serves the three kinds of browse request. Nothing is written to the buffer, so
	// the packet does not tell the peer which request was refused.
	auto deny = [&]() {
		CMemFile empty(1);
		CProtocolPacket* packet = new CProtocolPacket(empty, OP_EDONKEYPROT, OP_ASKSHAREDDENIEDANS);
		// Counted before SendPacket, which is told that it owns the packet; the packet must not be
		// touched after that call.
		CountOverhead(true, OVERHEAD_OTHER, packet->GetPacketSize());
		AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
			wxT("Local Client: OP_ASKSHAREDDENIEDANS to ") + client->GetPeerDestinationText());
		SendPacket(packet, true, true);
	};

	// Opcodes have a meaning only within their protocol. An unknown opcode of this one returns
	// false at once and never reaches the switch for the base protocol.
	if (protocol == OP_PEXILPROT) {
		switch (opcode) {
			case OP_FILEDESC:
				RemoteLine(wxT("OP_FILEDESC"), *client);
				CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
				// A comment is accepted only after the hello exchange has finished. The throw
				// keeps HandleFileComment from being called for a peer we do not know yet.
				if (client->IsHelloAnswerPending()) {
					LogHandshakeNotFinished();
					throw wxString(wxT("Client send OP_FILEDESC before finishing handshake"));
				}
				client->HandleFileComment(payload, size);
				return true;
			case OP_REQUESTPREVIEW:
				RemoteLine(wxT("OP_REQUESTPREVIEW "), *client);
				return true;
			case OP_PREVIEWANSWER:
				RemoteLine(wxT("OP_PREVIEWANSWER"), *client);
				return true;
			// The peer asks how it looks from here, so the answer describes the peer's TCP
			// destination and not our own.
			case OP_PUBLICIP_REQ: {
				RemoteLine(wxT("OP_PUBLICIP_REQ"), *client);
				CountOverhead(false, OVERHEAD_OTHER, size);
				// The first four raw bytes of the destination we see.
				CMemFile answer(4);
				answer.WriteUInt32(client->GetTCPDestination().hashCode());
				CProtocolPacket* packet = new CProtocolPacket(answer, OP_PEXILPROT, OP_PUBLICIP_ANSWER);
				CountOverhead(true, OVERHEAD_OTHER, packet->GetPacketSize());
				AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
					wxT("Local Client: OP_PUBLICIP_ANSWER to") + client->GetPeerDestinationText());
				SendPacket(packet, true, true);
				return true;
			}
			case OP_PUBLICIP_ANSWER:
				RemoteLine(wxT("OP_PUBLICIP_ANSWER"), *client);
				CountOverhead(false, OVERHEAD_OTHER, size);
				client->HandlePublicIPAnswer(payload, size);
				return true;
			default:
				return false;
		}
	}
	if (protocol != OP_EDONKEYPROT) {
		return false;
	}

	switch (opcode) {
		case OP_ASKSHAREDFILES: {
			RemoteLine(wxT("OP_ASKSHAREDFILES"), *client);
			CountOverhead(false, OVERHEAD_OTHER, size);
			// A banned client gets no answer at all, not even the denial. True still marks the
			// packet as handled.
			if (IsBanned(*client)) {
				return true;
			}
			if (!MayBrowse(*client)) {
				AddLogLineN(UserLine(_("User %s (%x) requested your sharedfiles-list -> Denied"), *client));
				deny();
				return true;
			}
			AddLogLineN(UserLine(_("User %s (%x) requested your sharedfiles-list -> Accepted"), *client));
			// Stays empty when there is no shared-file list; the peer then gets an answer built
			// from no files instead of silence.
			std::vector<CKnownFile*> files;
			if (g_app && g_app->sharedFiles) {
				g_app->sharedFiles->CopyFileList(files);
			}
			CMemFile answer(1024);
			WriteSharedFileList(answer, files, *client);
			CProtocolPacket* packet = new CProtocolPacket(answer, OP_EDONKEYPROT, OP_ASKSHAREDFILESANSWER);
			CountOverhead(true, OVERHEAD_OTHER, packet->GetPacketSize());
			AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
				wxT("Local Client: OP_ASKSHAREDFILESANSWER to ") + client->GetPeerDestinationText());
			SendPacket(packet, true, true);
			return true;
		}
		case OP_ASKSHAREDFILESANSWER:
			RemoteLine(wxT("OP_ASKSHAREDFILESANSWER"), *client);
			CountOverhead(false, OVERHEAD_OTHER, size);
			// The empty name stands for a list that belongs to no single directory;
			// OP_ASKSHAREDFILESDIRANS passes the name it has read.
			client->HandleSharedFileList(payload, size, wxString());
			return true;
		case OP_ASKSHAREDDIRS:
			RemoteLine(wxT("OP_ASKSHAREDDIRS"), *client);
			CountOverhead(false, OVERHEAD_OTHER, size);
			if (IsBanned(*client)) {
				return true;
			}
			if (!MayBrowse(*client)) {
				AddLogLineN(UserLine(_("User %s (%x) requested your shareddirectories-list -> Denied"), *client));
				deny();
				return true;
			}
			AddLogLineN(UserLine(_("User %s (%x) requested your shareddirectories-list -> Accepted"), *client));
			client->SendSharedDirectories();
			return true;
		case OP_ASKSHAREDFILESDIR: {
			RemoteLine(wxT("OP_ASKSHAREDFILESDIR"), *client);
			CountOverhead(false, OVERHEAD_OTHER, size);
			if (IsBanned(*client)) {
				return true;
			}
			// The name is read before the access check because the lines for both outcomes show
			// it.
			CMemFile data(payload, size);
			const wxString directory = data.ReadString(unicode);
			if (!MayBrowse(*client)) {
				AddLogLineN((CTextFormatter(_("User %s (%x) requested your sharedfiles-list for directory %s -> denied"))
					% ShowControlCharacters(client->GetUserName()) % client->GetTCPDestination().hashCode()
					% ShowControlCharacters(directory)).GetString());
				deny();
				return true;
			}
			AddLogLineN((CTextFormatter(_("User %s (%x) requested your sharedfiles-list for directory '%s' -> accepted"))
				% ShowControlCharacters(client->GetUserName()) % client->GetUserIdDestination().hashCode()
				% ShowControlCharacters(directory)).GetString());
			client->SendSharedFilesOfDirectory(directory);
			return true;
		}
		case OP_ASKSHAREDDIRSANS: {
			RemoteLine(wxT("OP_ASKSHAREDDIRSANS"), *client);
			CountOverhead(false, OVERHEAD_OTHER, size);
			// The counter must be exactly 1. After a list of 5 directories it is 5, so another
			// list arriving then is logged and dropped and does not start a second round of
			// requests.
			if (client->GetSharedFilesRequests() != 1) {
				AddLogLineN(UserLine(_("User %s (%x) sent unrequested shared dirs."), *client));
				return true;
			}
			CMemFile data(payload, size);
			const uint32_t count = data.ReadUInt32();
			for (uint32_t i = 0; i < count; ++i) {
				// Tested anew in each round, since the link may have ended during the one before.
				// The throw drops the rest of the list.
				if (!m_client) {
					throw wxString(wxT("Client suddenly disconnected"));
				}
				const wxString directory = data.ReadString(unicode);
				AddLogLineN((CTextFormatter(_("User %s (%x) shares directory %s"))
					% ShowControlCharacters(client->GetUserName()) % client->GetUserIdDestination().hashCode()
					% ShowControlCharacters(directory)).GetString());
				CMemFile request(directory.length() + 2);
				// Written in the encoding the name was read with, so that the peer gets back the
				// name it sent.
				request.WriteString(directory, unicode ? STRING_UTF8 : STRING_LATIN1);
				CProtocolPacket* packet = new CProtocolPacket(request, OP_EDONKEYPROT, OP_ASKSHAREDFILESDIR);
				CountOverhead(true, OVERHEAD_OTHER, packet->GetPacketSize());
				AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
					wxT("Local Client: OP_ASKSHAREDFILESD to ") + client->GetPeerDestinationText());
				SendPacket(packet, true, true);
			}
			// One answer is now awaited for each directory: 3 directories give 3. It is set only
			// after the loop, so a throw on the way leaves the counter at 1.
			client->SetSharedFilesRequests(static_cast<int32_t>(count));
			return true;
		}
		case OP_ASKSHAREDFILESDIRANS: {
			RemoteLine(wxT("OP_ASKSHAREDFILESDIRANS"), *client);
			CountOverhead(false, OVERHEAD_OTHER, size);
			CMemFile data(payload, size);
			const wxString directory = data.ReadString(unicode);
			if (client->GetSharedFilesRequests() <= 0) {
				AddLogLineN(UserLine(_("User %s (%x) sent unwanted sharedfiles-list"), *client));
				return true;
			}
			AddLogLineN((CTextFormatter(_("User %s (%x) sent sharedfiles-list for directory %s"))
				% ShowControlCharacters(client->GetUserName()) % client->GetUserIdDestination().hashCode()
				% ShowControlCharacters(directory)).GetString());
			// The list starts right behind the name. A name of 5 bytes after its 16-bit length
			// leaves the position at 7, so the client gets payload + 7 and size - 7.
			const uint32_t at = static_cast<uint32_t>(data.GetPosition());
			client->HandleSharedFileList(payload + at, size - at, directory);
			// The counter was above 0 before HandleSharedFileList, so a 0 here was reached inside
			// that call, and this was the last list awaited. The call may also have ended the
			// link, hence the test of m_client.
			if (m_client && client->GetSharedFilesRequests() == 0) {
				AddLogLineN(UserLine(_("User %s (%x) finished sending sharedfiles-list"), *client));
			}
			return true;
		}
		case OP_ASKSHAREDDENIEDANS:
			RemoteLine(wxT("OP_ASKSHAREDDENIEDANS"), *client);
			CountOverhead(false, OVERHEAD_OTHER, size);
			AddLogLineN(UserLine(_("User %s (%x) denied access to shared directories/files list"), *client));
			// A denial ends the browsing: at 0, later directory lists count as unrequested and
			// later file lists as unwanted.
			client->SetSharedFilesRequests(0);
			return true;
		default:
			return false;
	}
}
