#pragma once

// Tag trees of the core objects a remote front-end shows: the connection
// state, downloads and shared files, by detail level. With a tag cache only
// values that changed since the connection last saw the object are added.
//
// Main thread only.

#include "ec/ECTag.h"

class CKnownFile;
class CPartFile;

// Appends ECT_CONNSTATE and what goes with it to the packet.
void ECAppendConnectionState(CECDataTag& packet, uint8_t detailLevel);

// The shared-file tree of the file, named ECT_SHAREDFILE or, for a
// download's part of the download tree, ECT_DOWNLOAD.
CECDataTag ECSharedFileTag(CKnownFile& file, uint8_t detailLevel, CECTagCache* cache,
	uint16_t name = ECT_SHAREDFILE);
// The shared-file tree named ECT_DOWNLOAD and the download's own values.
CECDataTag ECDownloadTag(CPartFile& file, uint8_t detailLevel, CECTagCache* cache);
