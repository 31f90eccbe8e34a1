#include "ec/ECObjects.h"

#include "app/App.h"
#include "base/I2PAddress.h"
#include "files/PartFile.h"
#include "kademlia/Kademlia.h"
#include "servers/ServerConnectionManager.h"

namespace {

void Add(CECDataTag& tag, const CECDataTag& child, CECTagCache* cache)
{
	if (cache) {
		tag.AddTag(child, cache);
	} else {
		tag.AddTag(child);
	}
}

} // namespace

void ECAppendConnectionState(CECDataTag& packet, uint8_t)
{
	uint8_t state = 0;
	const bool serverConnected = g_app && g_app->IsServerConnected();
	const bool serverConnecting = g_app && g_app->serverConnection && g_app->serverConnection->IsConnecting();
	if (serverConnected) {
		state |= 0x01;
	}
	if (serverConnecting) {
		state |= 0x02;
	}
	if (CKademlia::IsConnected()) {
		state |= 0x04;
	}
	if (CKademlia::IsRunning()) {
		state |= 0x10;
	}
	if (g_app && g_app->connecting) {
		state |= 0x20;
	}
	const bool ready = g_app && g_app->networkReady;
	if (ready) {
		state |= 0x40;
	}
	packet.AddTag(CECDataTag(ECT_CONNSTATE, state));
	if (serverConnected) {
		packet.AddTag(CECDataTag(ECT_CLIENT_ID, g_app->GetServerClientId()));
	} else if (serverConnecting) {
		packet.AddTag(CECDataTag(ECT_CLIENT_ID, uint32_t(0xFFFFFFFF)));
	}
	if (ready) {
		packet.AddTag(CECDataTag(ECT_OWN_UDP_DEST, g_app->GetUdpDestination()));
		packet.AddTag(CECDataTag(ECT_OWN_TCP_DEST, g_app->GetTcpDestination()));
	}
}

CECDataTag ECSharedFileTag(CKnownFile& file, uint8_t level, CECTagCache* cache, uint16_t name)
{
	CECDataTag tag(name, file.GetECID());
	Add(tag, CECDataTag(ECT_SHARED_REQUESTS, uint16_t(file.GetRequests())), cache);
	Add(tag, CECDataTag(ECT_SHARED_REQUESTS_TOTAL, file.GetAllTimeRequests()), cache);
	Add(tag, CECDataTag(ECT_SHARED_ACCEPTS, uint16_t(file.GetAccepted())), cache);
	Add(tag, CECDataTag(ECT_SHARED_ACCEPTS_TOTAL, file.GetAllTimeAccepted()), cache);
	Add(tag, CECDataTag(ECT_SHARED_UPLOADED, file.GetTransferred()), cache);
	Add(tag, CECDataTag(ECT_SHARED_UPLOADED_TOTAL, file.GetAllTimeTransferred()), cache);
	Add(tag, CECDataTag(ECT_SHARED_AICH_HASH, file.GetAICHMasterHashText()), cache);
	Add(tag, CECDataTag(ECT_SHARED_PRIO, uint8_t(file.GetUpPriority() + (file.IsAutoUpPriority() ? 10 : 0))), cache);
	Add(tag, CECDataTag(ECT_SHARED_COMPLETE_LOW, file.GetCompleteSourcesCountLo()), cache);
	Add(tag, CECDataTag(ECT_SHARED_COMPLETE_HIGH, file.GetCompleteSourcesCountHi()), cache);
	Add(tag, CECDataTag(ECT_SHARED_COMPLETE, file.GetCompleteSourcesCount()), cache);
	Add(tag, CECDataTag(ECT_SHARED_SPARE, uint16_t(0)), cache);
	Add(tag, CECDataTag(ECT_SHARED_QUEUED, uint32_t(file.GetUploadingClients().size())), cache);
	if (level != ECDL_CHANGES) {
		Add(tag, CECDataTag(ECT_FILE_NAME, file.GetFileName().GetPrintableName()), cache);
		Add(tag, CECDataTag::Hash(ECT_FILE_HASH, file.GetFileHash().GetHash()), cache);
		wxString path;
		if (file.IsDownload()) {
			path = static_cast<CPartFile&>(file).GetFullMetPath().RemoveExtension().GetPrintableName();
		} else {
			path = file.GetFilePath().GetPrintableName();
		}
		Add(tag, CECDataTag(ECT_SHARED_PATH, path), cache);
		Add(tag, CECDataTag(ECT_FILE_SIZE, file.GetFileSize()), cache);
		Add(tag, CECDataTag(ECT_SHARED_COMMENT, file.GetComment()), cache);
		Add(tag, CECDataTag(ECT_SHARED_RATING, file.GetRating()), cache);
	}
	return tag;
}

CECDataTag ECDownloadTag(CPartFile& file, uint8_t level, CECTagCache* cache)
{
	CECDataTag tag = ECSharedFileTag(file, level, cache, ECT_DOWNLOAD);
	Add(tag, CECDataTag(ECT_FILE_STATUS, file.GetStatus()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_STOPPED, uint8_t(file.IsStopped() ? 1 : 0)), cache);
	Add(tag, CECDataTag(ECT_FILE_SOURCES, file.GetSourceCount()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_OTHER_SOURCES, file.GetNotCurrentSourcesCount()), cache);
	Add(tag, CECDataTag(ECT_FILE_ACTIVE_SOURCES, file.GetTransferringSrcCount()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_A4AF_COUNT, uint32_t(file.GetA4AFList().size())), cache);
	if (file.GetTransferringSrcCount() > 0 || level != ECDL_CHANGES || cache) {
		Add(tag, CECDataTag(ECT_FILE_TRANSFERRED, file.GetTransferred()), cache);
		Add(tag, CECDataTag(ECT_DOWNLOAD_DONE, file.GetCompletedSize()), cache);
		Add(tag, CECDataTag(ECT_DOWNLOAD_SPEED, uint64_t(file.GetKBpsDown() * 1024)), cache);
	}
	Add(tag, CECDataTag(ECT_DOWNLOAD_PRIO,
		uint8_t(file.GetDownloadPriority() + (file.IsAutoDownPriority() ? 10 : 0))), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_CAT, file.GetCategory()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_LAST_SEEN_COMPLETE, file.GetLastSeenComplete()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_DATE, file.GetFileDate()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_ACTIVE_TIME, file.GetDownloadActiveTime()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_AVAILABLE_PARTS, file.GetAvailablePartCount()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_LOST_CORRUPTION, file.GetLostDueToCorruption()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_GAINED_COMPRESSION, file.GetGainDueToCompression()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_SAVED_PARTS, file.GetPartsSavedDueICH()), cache);
	Add(tag, CECDataTag(ECT_DOWNLOAD_A4AF_AUTO, uint8_t(file.IsA4AFAuto() ? 1 : 0)), cache);
	if (level != ECDL_CHANGES) {
		Add(tag, CECDataTag(ECT_DOWNLOAD_MET_NUMBER, file.GetMetFileNumber()), cache);
		CECDataTag a4af(ECT_DOWNLOAD_A4AF_SOURCES, size_t(0), nullptr);
		for (const CClientRef& client : file.GetA4AFList()) {
			if (client) {
				a4af.AddTag(CECDataTag(ECT_ITEM_ID, client->GetECID()));
			}
		}
		Add(tag, a4af, cache);
	}
	return tag;
}
