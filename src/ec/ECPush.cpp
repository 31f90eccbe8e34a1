/*
 * Produces one update packet per call for a front-end connection. Pending work is held as download
 * marks, the last reported connection state and a queue of shared-file hashes; NextPacket tries
 * them in that order, so shared files wait while downloads keep changing. Files are looked up by
 * hash only when their packet is made.
 */
#include "ec/ECPush.h"

#include "app/App.h"
#include "base/Logger.h"
#include "ec/ECObjects.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"
#include "kademlia/Kademlia.h"
#include "servers/ServerConnectionManager.h"

CECPushSources::CECPushSources()
{
	m_downloads.SetPushesUpdates(true);
	if (!g_app) {
		return;
	}
	if (g_app->downloadQueue) {
		const size_t count = g_app->downloadQueue->GetFileCount();
		for (size_t i = 0; i < count; ++i) {
			if (CPartFile* file = g_app->downloadQueue->GetFileByIndex(i)) {
				m_downloads.MarkAdded(file->GetFileHash(), file);
			}
		}
	}
	if (g_app->sharedFiles) {
		// One copy of the list: its index lookup walks the map.
		std::vector<CKnownFile*> shared;
		g_app->sharedFiles->CopyFileList(shared);
		for (CKnownFile* file : shared) {
			if (file) {
				m_sharedPending.push_back(file->GetFileHash());
			}
		}
	}
}

std::unique_ptr<CECMessage> CECPushSources::NextDownloadPacket()
{
	CMD4Digest hash;
	CECDownloadUpdateSource::Entry entry;
	// Taking an entry uses up its mark. A download that has gone meanwhile yields no packet and
	// the loop goes on, so null means no marks are left.
	while (m_downloads.TakeNext(hash, entry)) {
		std::unique_ptr<CECMessage> packet(new CECMessage(ECOP_DOWNLOAD_QUEUE));
		if (entry.isRemoved) {
			// A removed download is reported by its bare hash, without child tags.
			packet->AddTag(CECDataTag::Hash(ECT_DOWNLOAD, hash.GetHash()));
			return packet;
		}
		// The entry's pointer is not trusted: the download is looked up again.
		CPartFile* file = g_app && g_app->downloadQueue ? g_app->downloadQueue->GetFileByHash(hash) : nullptr;
		if (file) {
			packet->AddTag(ECDownloadTag(*file, entry.isNew ? ECDL_FULL : ECDL_CHANGES, nullptr));
			return packet;
		}
	}
	return nullptr;
}

std::unique_ptr<CECMessage> CECPushSources::NextStatusPacket()
{
	// Both numbers serve only to notice a change: 0 is not connected, 1 connecting, otherwise the
	// client id.
	int64_t server = 0;
	if (g_app && g_app->IsServerConnected()) {
		server = g_app->GetServerClientId();
	} else if (g_app && g_app->serverConnection && g_app->serverConnection->IsConnecting()) {
		server = 1;
	}
	const int64_t kad = CKademlia::IsConnected() ? 1 : CKademlia::IsRunning() ? 3 : 0;
	// The stored values start at -1, which kad never takes, so the first call always reports.
	if (server == m_lastServer && kad == m_lastKad) {
		return nullptr;
	}
	m_lastServer = server;
	m_lastKad = kad;
	std::unique_ptr<CECMessage> packet(new CECMessage(ECOP_STATS));
	ECAppendConnectionState(*packet, ECDL_CHANGES);
	return packet;
}

std::unique_ptr<CECMessage> CECPushSources::NextSharedPacket()
{
	while (!m_sharedPending.empty()) {
		const CMD4Digest hash = m_sharedPending.front();
		// Removed before the lookup, so each entry is tried once and files no longer shared are
		// skipped.
		m_sharedPending.pop_front();
		CKnownFile* file = g_app && g_app->sharedFiles ? g_app->sharedFiles->GetFileByHash(hash) : nullptr;
		if (file) {
			std::unique_ptr<CECMessage> packet(new CECMessage(ECOP_SHARED_FILES));
			packet->AddTag(ECSharedFileTag(*file, ECDL_FULL, nullptr));
			return packet;
		}
	}
	return nullptr;
}

std::unique_ptr<CECMessage> CECPushSources::NextPacket()
{
	// Has to come before any tree is built, so that links use the node's current source.
	ECBeginRequest();
	std::unique_ptr<CECMessage> packet = NextDownloadPacket();
	if (!packet) {
		packet = NextStatusPacket();
	}
	if (!packet) {
		packet = NextSharedPacket();
	}
	AddDebugLogLineN(LOGCAT_EXTERNAL_CONNECT, wxString::Format(wxT("[EC] next update packet; opcode=%x"),
		packet ? unsigned(packet->GetOpCode()) : 0xFFu));
	return packet;
}
