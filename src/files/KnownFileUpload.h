#pragma once

// What a shared file writes when it is offered: the settings that choose the
// form of one offer entry (CKnownFile::WriteOfferEntry).

#include <cstdint>

// TCP flags a server announces.
enum ServerTcpFlag : uint32_t {
	SRV_TCPFLG_COMPRESSION = 0x01,
	SRV_TCPFLG_UNICODE = 0x10,
	SRV_TCPFLG_TYPETAGINTEGER = 0x80
};

// Tag ids of offer entries besides the name and size.
enum OfferTagId : uint8_t {
	TAG_FILETYPE = 0x25,
	TAG_FILERATING = 0x50
};

// Identity markers of offers to servers that know compression.
constexpr uint32_t OFFER_ID_COMPLETE = 0xFBFBFBFB;
constexpr uint32_t OFFER_ID_INCOMPLETE = 0xFCFCFCFC;

struct OfferEntryContext {
	// The entry goes to a server (else to a peer, or nowhere in particular).
	bool toServer = false;
	// That server's TCP flags (ServerTcpFlag).
	uint32_t serverTcpFlags = 0;
	// The identity written when the server has no compression flag: the
	// node's own id when it may be given, else 0 (the caller decides).
	uint32_t ownId = 0;
	// The peer the entry is for (when any) reads UTF-8, or announced
	// variable-width integer tags.
	bool clientUnicode = false;
	bool clientVarIntTags = false;
};
