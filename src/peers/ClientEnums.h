#pragma once

// Enumerations of a peer client's state, as stored in the client object and
// as numbered in the display texts (base/DisplayTexts.h).

#include <cstdint>

// What a source of one of our downloads is doing for us. Stored as one byte.
// The values 4 and 5 (waiting for a callback) have no display text.
enum EPeerDownloadState : uint8_t {
	DS_DOWNLOADING = 0,
	DS_ONQUEUE = 1,
	DS_ASKING = 2,
	DS_CONNECTING = 3,
	DS_WAITCALLBACK = 4,
	DS_WAITCALLBACKKAD = 5,
	DS_REQHASHSET = 6,      // receiving the hash set
	DS_NONEEDEDPARTS = 7,
	DS_TOOMANYCONNS = 8,
	DS_TOOMANYCONNSKAD = 9,
	DS_CANNOTCONNECT = 10,  // cannot connect (low id to low id)
	DS_BANNED = 11,
	DS_ERROR = 12,          // connection error
	DS_NONE = 13,           // the initial state
	DS_REMOTEQUEUEFULL = 14
};

// Where a download source was learnt from. Stored as 32 bits.
enum ESourceOrigin : int32_t {
	SO_NONE = 0,
	SO_LOCAL_SERVER = 1,
	SO_REMOTE_SERVER = 2,
	SO_KADEMLIA = 3,
	SO_SOURCE_EXCHANGE = 4,
	SO_PASSIVE = 5,
	SO_LINK = 6,
	SO_SOURCE_SEEDS = 7,
	SO_SEARCH_RESULT = 8
};

// The identification state of a credit record, as seen from one address
// code (secure identification).
enum ESecureIdentState : int32_t {
	IS_NOTAVAILABLE = 0,
	IS_IDNEEDED = 1,
	IS_IDENTIFIED = 2,
	IS_IDFAILED = 3,
	IS_IDBADGUY = 4 // verified, but under another address code; only computed
};
