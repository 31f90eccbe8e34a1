// The datagram half of a peer client: the re-ask of a source that has us in
// its queue (OP_REASKFILEPING and what it answers), the choice of
// obfuscation for datagrams to the peer, and the request bookkeeping of a
// peer that asks us by stream or datagram.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "base/FileHelpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "net/Packet.h"
#include "peers/ClientTCPSocket.h"
#include "peers/ClientUDPSocket.h"
#include "peers/PeerClock.h"

#include <memory>

void WritePeerPartStatus(const CPartFile& file, CFileDataIO& out);

bool CPeerClient::UsesObfuscatedDatagrams() const
{
	return CPreferenceStore::IsClientCryptLayerSupported && SupportsCryptLayer() && g_app
		&& g_app->GetPublicDestination(false).IsValid() && m_validHash
		&& (IsClientCryptLayerRequested() || RequestsCryptLayer());
}

void CPeerClient::ReaskViaUDP()
{
	CClientUDPSocket* udp = g_app ? g_app->clientUDP : nullptr;
	if (!m_requestFile || m_udpReaskPending || !m_udpDestination->IsValid() || IsConnected() || !udp) {
		return;
	}
	// A source request that is due goes by stream.
	if (IsSourceRequestAllowed()) {
		return;
	}
	CPartFile* file = m_requestFile;
	CMemFile data(64);
	data.WriteHash(file->GetFileHash());
	WritePeerPartStatus(*file, data);
	data.WriteUInt16(file->GetCompleteSourcesCount());
	std::unique_ptr<CProtocolPacket> packet(new CProtocolPacket(data, OP_PEXILPROT, OP_REASKFILEPING));
	m_udpReaskPending = true;
	if (theLogger.IsEnabled(LOGCAT_CLIENT_UDP_SOCKET)) {
		AddDebugLogLineN(LOGCAT_CLIENT_UDP_SOCKET, wxT("Client UDP socket: send OP_REASKFILEPING"));
	}
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, packet->GetPacketSize());
	const bool obfuscate = UsesObfuscatedDatagrams();
	udp->SendPacket(m_udpDestination, std::move(packet), obfuscate, obfuscate ? m_userHash->GetHash() : nullptr, false, 0);
}

void CPeerClient::UDPReaskFNF()
{
	m_udpReaskPending = false;
	if (m_downloadState == DS_DOWNLOADING) {
		if (theLogger.IsEnabled(LOGCAT_REMOTE_CLIENT_PROTOCOL)) {
			AddDebugLogLineN(LOGCAT_REMOTE_CLIENT_PROTOCOL, wxT("UDP ANSWER FNF : ") + m_userName
				+ wxT(" - did not remove client because of current download state"));
		}
		return;
	}
	const CClientRef hold(this);
	if (m_requestFile) {
		m_requestFile->GetDeadSourceRegistry().AddDeadSource(*this);
	}
	if (g_app && g_app->downloadQueue) {
		g_app->downloadQueue->RemoveSourceFromAllFiles(this, true);
	}
	if (!m_socket && Disconnected(wxT("UDPReaskFNF m_socket=NULL"))) {
		Destroy();
	}
}
