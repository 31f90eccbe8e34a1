#pragma once

// The preferences packet of remote control: groups of tags selected by the
// bits of ECT_PREFS_SELECT, each tag one preference. The same layout is
// built for ECOP_GET_PREFS and applied from ECOP_SET_PREFS.
//
// Main thread only.

#include "ec/ECTag.h"

#include <memory>

// Selector bits of the groups.
enum ECPrefsSelect : uint32_t {
	EC_PREFS_CATEGORIES = 0x0001,
	EC_PREFS_GENERAL = 0x0002,
	EC_PREFS_CONNECTIONS = 0x0004,
	EC_PREFS_MESSAGEFILTER = 0x0008,
	EC_PREFS_REMOTECONTROLS = 0x0010,
	EC_PREFS_ONLINESIG = 0x0020,
	EC_PREFS_SERVERS = 0x0040,
	EC_PREFS_FILES = 0x0080,
	EC_PREFS_SPARE = 0x0100,
	EC_PREFS_DIRECTORIES = 0x0200,
	EC_PREFS_SECURITY = 0x0800,
	EC_PREFS_CORETWEAKS = 0x1000,
	EC_PREFS_KADEMLIA = 0x2000,
	EC_PREFS_I2P = 0x4000,
};

// The ECOP_SET_PREFS packet of the selected groups. Passwords are never
// sent: a set password is an empty ECT_PASSWORD tag.
std::unique_ptr<CECMessage> ECBuildPrefsPacket(uint32_t selector, uint8_t detailLevel);

// Stores what the packet carries into the preferences (not saved here).
void ECApplyPrefsPacket(const CECMessage& packet);
