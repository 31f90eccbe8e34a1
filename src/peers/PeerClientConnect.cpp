// Connecting a peer client: the checks before a stream is opened, opening
// it, and what is sent once the hello exchange is done.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "base/FileHelpers.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "net/ListenSocket.h"
#include "net/Packet.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/TransferProtocol.h"
#include "peers/UploadQueue.h"

// False while the socket is still connecting, not only when there is none.
bool CPeerClient::IsConnected() const
{
	return m_socket && m_socket->GetConnectionState() == CEMSocket::EMS_CONNECTED;
}

bool CPeerClient::IsIdentVerified() const
{
	return m_credits && m_credits->GetIdentState(m_tcpDestination->hashCode()) == IS_IDENTIFIED;
}

bool CPeerClient::IsIdentBadGuy() const
{
	return m_credits && m_credits->GetIdentState(m_tcpDestination->hashCode()) == IS_IDBADGUY;
}

// Without credits the ratio is 0. An unproven hash gets the neutral 1.0, so credits stored under
// that hash have no effect.
float CPeerClient::GetCreditRatio() const
{
	if (!m_credits) {
		return 0.0f;
	}
	if (IsHashUnproven()) {
		return 1.0f;
	}
	const bool secure = g_app && g_app->clientCredits && g_app->clientCredits->HasOwnKey();
	return m_credits->GetScoreRatio(m_tcpDestination->hashCode(), secure);
}

// False means the client is gone and must not be used. True does not promise a connection: a
// refused client that is kept also returns true.
bool CPeerClient::TryToConnect(bool ignoreConnectionLimit)
{
	const CClientRef self(this);
	wxString refusal;
	CListenSocket* listen = g_app ? g_app->listenSocket : nullptr;
	if (listen && listen->IsOverConnectionLimit(false) && !ignoreConnectionLimit && !IsConnected()) {
		refusal = wxT("Too many connections");
	} else if ((RequiresCryptLayer() && !CPreferenceStore::IsClientCryptLayerSupported)
		|| (IsClientCryptLayerRequired() && !SupportsCryptLayer())) {
		refusal = wxT("CryptLayer-Settings (Obfuscation) incompatible");
	} else {
		// Falls back to the code from the user id when the connection address has none. If both
		// are 0, the filter and ban checks are skipped.
		const uint32_t code = m_tcpDestination->hashCode() != 0 ? m_tcpDestination->hashCode() : m_userIdDestCode;
		if (code != 0) {
			if (CPreferenceStore::IpFilterClients && g_app && g_app->ipFilter && g_app->ipFilter->IsFiltered(code)) {
				AddDebugLogLineN(LOGCAT_IP_FILTER,
					wxString::Format(wxT("Filtered dest %x on TryToConnect\n"), static_cast<unsigned>(code)));
				refusal = wxT("IPFilter");
			} else if (CClientList* list = g_app ? g_app->clientList : nullptr; list && list->IsAddressBanned(code)) {
				AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
					wxString::Format(wxT("Refused to connect to banned client %x"), static_cast<unsigned>(code)));
				refusal = wxT("Banned IP");
			}
		}
	}
	if (!refusal.IsEmpty()) {
		// Disconnected returns true when nothing needs the client any longer; it is destroyed
		// then.
		if (Disconnected(refusal, false)) {
			Destroy();
			return false;
		}
		return true;
	}

	if (m_socket) {
		// An open stream is reused: whatever waits for a connection is sent now.
		if (IsConnected()) {
			OnConnectionEstablished();
			return true;
		}
		CClientTCPSocket* old = m_socket;
		// Cleared first, so the client no longer points to the old socket while that is taken
		// down.
		m_socket = nullptr;
		old->DetachAndDestroy();
	}
	CClientTCPSocket* socket = new CClientTCPSocket(this);
	// OpenConnection also returns false for an attempt already under way; only a stopped socket is
	// a failure. Closing it can remove the client, which the list state then tells.
	if (!OpenConnection() && socket->GetSocketState() == wxI2PSocketBase::STATE_STOPPED) {
		// No stream session to open it from: a failed attempt.
		socket->CloseWithReason(wxT("No stream session to connect from"));
		return m_listState != 2;
	}
	return true;
}

bool CPeerClient::OpenConnection()
{
	m_connectionObfuscated = false;
	if (!m_socket) {
		return false;
	}
	if (m_socket->GetSocketState() == wxI2PSocketBase::STATE_CONNECTING) {
		return false;
	}
	if (m_validHash && SupportsCryptLayer() && CPreferenceStore::IsClientCryptLayerSupported
		&& (RequestsCryptLayer() || IsClientCryptLayerRequested())) {
		m_socket->ConfigureObfuscation(&m_userHash.Value(), true, false);
	} else {
		m_socket->ConfigureObfuscation(nullptr, false, false);
	}
	AddDebugLogLineN(LOGCAT_ED2K_CLIENT, wxT("Trying to connect to ") + m_connectDestination.GetShortHexText());
	m_socket->Connect(CI2PAddress(m_connectDestination));
	// Tested again, since Connect can fail at once and take the socket away.
	return m_socket && m_socket->GetSocketState() != wxI2PSocketBase::STATE_STOPPED;
}

// Sends what piled up while connecting: chat, file request, upload slot, shared files request,
// then waiting packets. Each send may lose the connection, hence the repeated tests of m_socket.
void CPeerClient::OnConnectionEstablished()
{
	m_connectionObfuscated = m_socket && IsConnected() && m_socket->IsObfuscated();
	// Set before sending, so that later texts go out directly instead of joining the queue.
	if (m_chatState == 2) {
		m_chatState = 1;
	}
	if (m_chatState == 1) {
		SendPendingChatMessage();
	}
	if (m_downloadState == DS_CONNECTING) {
		ChangeDownloadState(DS_ASKING);
		SendFileRequest();
	}
	// A slot given while we were connecting to the client.
	if (m_uploadState == US_CONNECTING && g_app && g_app->uploadQueue && g_app->uploadQueue->IsDownloading(this)) {
		SetUploadState(US_UPLOADING);
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, 0);
		AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
			wxT("Local Client: OP_ACCEPTUPLOADREQ to ") + m_tcpDestination->GetShortHexText());
		SendPacket(new CProtocolPacket(transfer::OP_ACCEPTUPLOADREQ, 0, OP_EDONKEYPROT));
	}
	// The counter stays at 1 until HandleSharedFileList takes an answer, so a new connection
	// before that asks again.
	if (m_sharedFilesRequests == 1 && m_socket) {
		SendSharedFilesRequest();
	}
	while (!m_waitingPackets.empty() && m_socket) {
		// Taken off the queue before it is sent. If the socket goes, the remaining packets stay
		// queued for the next connection.
		CProtocolPacket* packet = m_waitingPackets.front().release();
		m_waitingPackets.pop_front();
		SendPacket(packet);
	}
}

// Takes over the packet. It is queued before connecting, so that OnConnectionEstablished finds it;
// a false result means the client is gone.
bool CPeerClient::SendOrConnectFirst(CProtocolPacket* packet)
{
	if (IsConnected()) {
		SendPacket(packet);
		return true;
	}
	m_waitingPackets.emplace_back(packet);
	return TryToConnect(true);
}
