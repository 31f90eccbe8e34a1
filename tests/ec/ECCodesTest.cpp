// The numbers the protocol fixes, which front-ends rely on: a renumbering
// of the shared header must fail here.

#include "app/StatTree.h"
#include "ec/ECCodes.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

// Holds enumerators of the EC header against literal numbers, first through two tables walked by
// loops, then through single checks. Only non-fatal expectations are used, so one run reports
// every mismatch instead of stopping at the first. A code that is not named here has no check of
// its own.
TEST(ECCodes, FixedOpcodeAndTagNumbers)
{
	// Each pair is the enumerator, then its fixed number; both become unsigned so that one table
	// type serves.
	const std::vector<std::pair<unsigned, unsigned>> opcodes = {
		{ECOP_OK, 0x01}, {ECOP_AUTH_REQUEST, 0x02}, {ECOP_AUTH_FAIL, 0x03}, {ECOP_AUTH_OK, 0x04}, {ECOP_FAILED, 0x05},
		{ECOP_GET_SHARED, 0x10}, {ECOP_PARTFILE_A4AF_TO_THIS, 0x16}, {ECOP_DOWNLOAD_QUEUE, 0x1F},
		{ECOP_SHARED_FILES, 0x22}, {ECOP_RENAME_FILE, 0x25}, {ECOP_KAD_NODES_FROM_URL, 0x4D},
		{ECOP_AUTH_SALT, 0x4F}, {ECOP_AUTH_PASSWORD, 0x50}, {ECOP_KAD_CONTACTS, 0x5C},
	};
	for (const auto& entry : opcodes) {
		// A failure shows only the two numbers, in decimal: look for 31 in the table as 0x1F.
		EXPECT_EQ(entry.second, entry.first);
	}
	const std::vector<std::pair<unsigned, unsigned>> tags = {
		{ECT_STRING, 0x0000}, {ECT_PASSWORD, 0x0001}, {ECT_PROTOCOL_VERSION, 0x0002}, {ECT_DEV_BUILD, 0x0003},
		{ECT_DETAIL_LEVEL, 0x0004}, {ECT_CONNSTATE, 0x0005}, {ECT_CLIENT_ID, 0x0006}, {ECT_LOG_CRITICAL, 0x0007},
		{ECT_BOOTSTRAP_DEST, 0x0008}, {ECT_SALT, 0x000B}, {ECT_CAN_ZLIB, 0x000C}, {ECT_CAN_UTF8_NUMBERS, 0x000D},
		{ECT_WANT_PUSH, 0x000E}, {ECT_ITEM_ID, 0x000F}, {ECT_CLIENT_NAME, 0x0100}, {ECT_CLIENT_VERSION, 0x0101},
		{ECT_DOWNLOAD, 0x0300}, {ECT_FILE_PART_STATUS, 0x0312}, {ECT_DOWNLOAD_GAP_STATUS, 0x0313},
		{ECT_DOWNLOAD_REQ_STATUS, 0x0314}, {ECT_DOWNLOAD_SOURCE_NAMES, 0x0315},
		{ECT_DOWNLOAD_SOURCE_NAME_COUNT, 0x031C}, {ECT_SERVER_VERSION, 0x050B}, {ECT_PREFS_SELECT, 0x1000},
		{ECT_PREFS_CATEGORIES, 0x1100}, {ECT_PREFS_GENERAL, 0x1200}, {ECT_PREFS_CONNECTIONS, 0x1300},
		{ECT_PREFS_MESSAGES, 0x1400}, {ECT_PREFS_REMOTE, 0x1500}, {ECT_PREFS_ONLINESIG, 0x1600},
		{ECT_PREFS_SERVERS, 0x1700}, {ECT_PREFS_FILES, 0x1800}, {ECT_PREFS_SPARE, 0x1900}, {ECT_PREFS_DIRS, 0x1A00},
		{ECT_PREFS_SECURITY, 0x1C00}, {ECT_PREFS_TWEAKS, 0x1D00}, {ECT_PREFS_KAD, 0x1E00}, {ECT_PREFS_I2P, 0x1F00},
	};
	for (const auto& entry : tags) {
		// The hex form applies to the added text alone: for 0x031C it adds 31c, while the compared
		// values still print as 796.
		EXPECT_EQ(entry.second, entry.first) << std::hex << entry.second;
	}
	// The families end where their ranges end.
	EXPECT_LE(unsigned(ECT_STATS_KAD_LAN_MODE), 0x021Au);
	// An upper bound only: 0x0322 or less passes, 0x0323 fails.
	EXPECT_LE(unsigned(ECT_DOWNLOAD_SHARED), 0x0322u);
	// Equality, unlike the bounds around it, also catches a shift downwards.
	EXPECT_EQ(0x050Cu, unsigned(ECT_SERVER_FILES));
	EXPECT_LE(unsigned(ECT_OWN_TCP_DEST), 0x062Du);
	EXPECT_LE(unsigned(ECT_SEARCH_PARENT), 0x0709u);
	EXPECT_LE(unsigned(ECT_FRIEND_CLIENT), 0x0809u);
	EXPECT_EQ(0x1106u, unsigned(ECT_CATEGORY_TITLE));
	EXPECT_EQ(0x1F13u, unsigned(ECT_I2P_OUT_BURST));
	// The statistics core builds its tree under the same names.
	EXPECT_EQ(0x1B01u, unsigned(ECT_GRAPH_COUNT));
	EXPECT_EQ(0x1B04u, unsigned(ECT_GRAPH_DATA));
	EXPECT_EQ(0x1B05u, unsigned(ECT_STATTREE_LIMIT));
	// These four compare two names with each other, so a renumbering that moved both alike would
	// pass.
	EXPECT_EQ(StatECTagName::Node, ECT_STATTREE_NODE);
	EXPECT_EQ(StatECTagName::Value, ECT_STATTREE_VALUE);
	EXPECT_EQ(StatECTagName::ValueType, ECT_STATTREE_VALUE_TYPE);
	EXPECT_EQ(StatECTagName::NodeId, ECT_STATTREE_NODE_ID);
	EXPECT_EQ(0x0204u, unsigned(EC_CURRENT_PROTOCOL_VERSION));
}
