#pragma once

// Pushed updates of one EC connection that asked for them at its login:
// changes of the connection state, of downloads (marked by the download
// notifications) and, once after the login, every shared file. Each packet
// carries one object; the connection sends the next one only when its
// output queue ran empty, so a slow front-end is never flooded.
//
// Main thread only.

#include "base/Hash.h"
#include "ec/ECTag.h"
#include "ec/ECUpdateMarks.h"

#include <deque>
#include <memory>

class CECPushSources {
public:
	// Takes every download and every shared file as new.
	CECPushSources();

	// The next packet, in the order downloads, connection state, shared
	// files; null when nothing is pending.
	std::unique_ptr<CECMessage> NextPacket();

	CECDownloadUpdateSource& GetDownloads() { return m_downloads; }

private:
	std::unique_ptr<CECMessage> NextDownloadPacket();
	std::unique_ptr<CECMessage> NextStatusPacket();
	std::unique_ptr<CECMessage> NextSharedPacket();

	CECDownloadUpdateSource m_downloads;
	int64_t m_lastServer = -1;
	int64_t m_lastKad = -1;
	std::deque<CMD4Digest> m_sharedPending;
};
