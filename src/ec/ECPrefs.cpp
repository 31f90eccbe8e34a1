/*
 * Translates between the node's preferences and the tag packet that a remote front-end reads and
 * writes. Tables of tag, kind and address drive both directions: BuildItem copies a preference
 * into a tag and ApplyItem copies a tag back, so a plain preference needs just one row. Values
 * that need a conversion, a check or a getter are handled in two switches on the group bit, one
 * for building and one for applying, which have to be kept in step. The preferences are static and
 * shared by the whole program, so a received packet takes effect item by item while it is read.
 */
#include "ec/ECPrefs.h"

#include "app/App.h"
#include "base/DownloadCategory.h"
#include "base/Hash.h"
#include "base/Preferences.h"

#include <algorithm>
#include <vector>

namespace {

// The preferences used here are static members, so &P::Nick is a plain address that fits the void
// pointer of an Item and stays valid for the whole run.
typedef CPreferenceStore P;

// Values without a configuration key, kept only to be read back.
uint8_t s_spare1 = 0;
bool s_spare2 = false;
bool s_spare3 = false;
uint32_t s_spare4 = 0;
uint32_t s_spare5 = 0;
bool s_filesSpare = false;

// Decides the type the void pointer of an Item is cast to: FLAG is bool, U8 to U32 the unsigned
// integer of that width, TEXT wxString and PATH CFilePath.
enum Kind { FLAG, U8, U16, U32, TEXT, PATH };

// One plain preference. The compiler cannot check kind against the type behind value, so a row
// with the wrong kind would compile and then read or overwrite memory beside the preference.
struct Item {
	uint16_t tag;
	Kind kind;
	void* value;
	// Sent as value * scale, stored as received / scale.
	uint32_t scale;
};

// The bit is tested against the selector when a packet is built and picks the switch case in both
// directions. When a packet is applied, the group is found by its tag name alone.
struct Group {
	uint32_t bit;
	uint16_t name;
	std::vector<Item> items;
};

// The plain items of every group in packet order; the values that need more
// than a copy (user hash, passwords, folders, derived values) are handled
// around them.
const std::vector<Group>& Groups()
{
	// Built once, at the first call, but the rows hold addresses, so each packet sees the current
	// values. The I2P group has to stay at index 1, because ECApplyPrefsPacket fetches it by that
	// position. Example of a scaled row: a file buffer preference of 16 is sent as 16 * 15000 =
	// 240000, and a received 250000 is stored as 250000 / 15000 = 16, rounded down.
	static const std::vector<Group> groups = {
		{EC_PREFS_GENERAL, ECT_PREFS_GENERAL, {
			{ECT_PREFS_NICK, TEXT, &P::Nick, 1},
		}},
		{EC_PREFS_I2P, ECT_PREFS_I2P, {
			{ECT_I2P_DYN_HOST, TEXT, &P::I2PServerDynIP, 1},
			{ECT_I2P_TCP_PORT, U16, &P::I2PServerI2PTcpPort, 1},
			{ECT_I2P_UDP_PORT, U16, &P::I2PServerI2PUdpPort, 1},
			{ECT_I2P_USE_DYN_HOST, FLAG, &P::I2PServerUseDynIP, 1},
		}},
		{EC_PREFS_CONNECTIONS, ECT_PREFS_CONNECTIONS, {
			{ECT_CONN_UL_CAPACITY, U32, &P::UploadCapacity, 1},
			{ECT_CONN_DL_CAPACITY, U32, &P::DownloadCapacity, 1},
		}},
		{EC_PREFS_MESSAGEFILTER, ECT_PREFS_MESSAGES, {
			{ECT_MSG_FILTER, FLAG, &P::FilterMessages, 1},
			{ECT_MSG_FILTER_ALL, FLAG, &P::FilterAllMessages, 1},
			{ECT_MSG_FRIENDS_ONLY, FLAG, &P::MessagesFromFriendsOnly, 1},
			{ECT_MSG_SOURCES_ONLY, FLAG, &P::MessageFromValidSourcesOnly, 1},
			{ECT_MSG_FILTER_WORDS, FLAG, &P::FilterWordMessages, 1},
			{ECT_MSG_WORD_LIST, TEXT, &P::MessageFilter, 1},
		}},
		{EC_PREFS_REMOTECONTROLS, ECT_PREFS_REMOTE, {
			{ECT_WEB_PORT, U16, &P::WebServerPort, 1},
			{ECT_WEB_ENABLED, FLAG, &P::WebServerEnabled, 1},
		}},
		{EC_PREFS_ONLINESIG, ECT_PREFS_ONLINESIG, {
			{ECT_ONLINESIG_ENABLED, FLAG, &P::OnlineSignature, 1},
		}},
		{EC_PREFS_SERVERS, ECT_PREFS_SERVERS, {
			{ECT_SRV_REMOVE_DEAD, FLAG, &P::RemoveDeadServer, 1},
			{ECT_SRV_DEAD_RETRIES, U16, &P::DeadServerRetry, 1},
			{ECT_SRV_AUTO_UPDATE, FLAG, &P::Serverlist, 1},
			{ECT_SRV_ADD_FROM_SERVER, FLAG, &P::AddServerListFromServer, 1},
			{ECT_SRV_ADD_FROM_CLIENT, FLAG, &P::AddServerListFromClient, 1},
			{ECT_SRV_SCORE_SYSTEM, FLAG, &P::Scoresystem, 1},
			{ECT_SRV_SMART_ID_CHECK, FLAG, &P::SmartIdCheck, 1},
			{ECT_SRV_SAFE_CONNECT, FLAG, &P::SafeServerConnect, 1},
			{ECT_SRV_STATIC_ONLY, FLAG, &P::AutoConnectStaticOnly, 1},
			{ECT_SRV_MANUAL_HIGH_PRIO, FLAG, &P::ManualHighPrio, 1},
			{ECT_SRV_LIST_URL, TEXT, &P::Ed2kServersUrl, 1},
		}},
		{EC_PREFS_FILES, ECT_PREFS_FILES, {
			{ECT_FILES_ICH, FLAG, &P::ICH, 1},
			{ECT_FILES_AICH_TRUST, FLAG, &P::AICHTrust, 1},
			{ECT_FILES_NEW_PAUSED, FLAG, &P::AddNewFilesPaused, 1},
			{ECT_FILES_NEW_AUTO_DL_PRIO, FLAG, &P::DAPPref, 1},
			{ECT_FILES_PREVIEW_PRIO, FLAG, &P::PreviewPrio, 1},
			{ECT_FILES_NEW_AUTO_UL_PRIO, FLAG, &P::UAPPref, 1},
			{ECT_FILES_START_NEXT, FLAG, &P::StartNextFile, 1},
			{ECT_FILES_START_NEXT_SAME_CAT, FLAG, &P::StartNextFileSameCat, 1},
			{ECT_FILES_SOURCE_SEEDS, FLAG, &P::UseSrcSeeds, 1},
			{ECT_FILES_SPARE, FLAG, &s_filesSpare, 1},
			{ECT_FILES_ALLOC_FULL, FLAG, &P::AllocateFullFile, 1},
			{ECT_FILES_CHECK_SPACE, FLAG, &P::CheckDiskspace, 1},
			{ECT_FILES_MIN_FREE_SPACE, U32, &P::MinFreeDiskSpace, 1},
		}},
		{EC_PREFS_SPARE, ECT_PREFS_SPARE, {
			{ECT_SPARE_1, U8, &s_spare1, 1},
			{ECT_SPARE_2, FLAG, &s_spare2, 1},
			{ECT_SPARE_3, FLAG, &s_spare3, 1},
			{ECT_SPARE_4, U32, &s_spare4, 1},
			{ECT_SPARE_5, U32, &s_spare5, 1},
		}},
		{EC_PREFS_DIRECTORIES, ECT_PREFS_DIRS, {
			{ECT_DIR_INCOMING, PATH, &P::IncomingDir, 1},
			{ECT_DIR_TEMP, PATH, &P::TempDir, 1},
		}},
		{EC_PREFS_SECURITY, ECT_PREFS_SECURITY, {
			{ECT_SEC_SEE_SHARE, U8, &P::SeeShare, 1},
			{ECT_SEC_IPFILTER_AUTOLOAD, FLAG, &P::IPFilterAutoLoad, 1},
			{ECT_SEC_IPFILTER_URL, TEXT, &P::IPFilterURL, 1},
			{ECT_SEC_SECURE_IDENT, FLAG, &P::UseSecIdent, 1},
			{ECT_SEC_OBFUSCATION_SUPPORTED, FLAG, &P::IsClientCryptLayerSupported, 1},
		}},
		{EC_PREFS_CORETWEAKS, ECT_PREFS_TWEAKS, {
			{ECT_TWEAK_MAX_CONN_5S, U16, &P::MaxConnectionsPerFiveSeconds, 1},
			{ECT_TWEAK_VERBOSE, FLAG, &P::VerboseDebug, 1},
			{ECT_TWEAK_FILE_BUFFER, U8, &P::FileBufferSizePref, 15000},
			{ECT_TWEAK_UPLOAD_QUEUE, U8, &P::QueueSizePref, 100},
			{ECT_TWEAK_SERVER_KEEPALIVE, U32, &P::ServerKeepAliveTimeout, 60000},
		}},
		{EC_PREFS_KADEMLIA, ECT_PREFS_KAD, {
			{ECT_KAD_NODES_URL, TEXT, &P::KadNodesUrl, 1},
		}},
	};
	return groups;
}

// The I2P items after the client name and the three hosts and ports.
const std::vector<Item>& I2PTail()
{
	// Apart from the group's own rows because the SAM host and the I2CP port, which are read
	// through getters, come between the two in the packet.
	static const std::vector<Item> items = {
		{ECT_I2P_SAM_PORT, U16, &P::I2PSamTcpPort, 1},
		{ECT_I2P_PROXY_PORT, U16, &P::I2PProxyPort, 1},
		{ECT_I2P_INTERNAL, FLAG, &P::I2PServerInternal, 1},
		{ECT_I2P_IN_HOPS, U8, &P::I2PInboundHops, 1},
		{ECT_I2P_OUT_HOPS, U8, &P::I2POutboundHops, 1},
		{ECT_I2P_UDP_TUNNELS, U8, &P::I2PNbUDPTunnes, 1},
		{ECT_I2P_TCP_TUNNELS, U8, &P::I2PNbTCPTunnes, 1},
		{ECT_I2P_SHARE_PERCENT, U8, &P::I2PBandwidthSharePercentage, 1},
		{ECT_I2P_CLIENT_NAME, TEXT, &P::I2PClientName, 1},
		{ECT_I2P_IN_BANDWIDTH, U16, &P::I2PPROP_INBOUND_BANDWIDTH, 1},
		{ECT_I2P_OUT_BANDWIDTH, U16, &P::I2PPROP_OUTBOUND_BANDWIDTH, 1},
		{ECT_I2P_IN_BURST, U16, &P::I2PPROP_INBOUND_BURST_BANDWIDTH, 1},
		{ECT_I2P_OUT_BURST, U16, &P::I2PPROP_OUTBOUND_BURST_BANDWIDTH, 1},
	};
	return items;
}

// The connection items after the two capacities.
const std::vector<Item>& ConnectionTail()
{
	// Apart from the group's own rows because the upload and download limits, the slot allocation
	// and the inverted UDP flag come before these in the packet.
	static const std::vector<Item> items = {
		{ECT_CONN_MAX_SOURCES, U16, &P::MaxSourcesPerFile, 1},
		{ECT_CONN_MAX_CONNECTIONS, U16, &P::MaxConnections, 1},
		{ECT_CONN_AUTOCONNECT, FLAG, &P::Autoconnect, 1},
		{ECT_CONN_RECONNECT, FLAG, &P::Reconnect, 1},
		{ECT_CONN_ED2K, FLAG, &P::ConnectToED2K, 1},
		{ECT_CONN_KAD, FLAG, &P::ConnectToKad, 1},
	};
	return items;
}

// A flag is sent by its presence: on is a tag without data, off is no tag at all.
void AddFlag(CECDataTag& group, uint16_t name, bool on)
{
	if (on) {
		group.AddTag(CECDataTag(name, size_t(0), nullptr));
	}
}

// Appends the current value of one row. Numbers are widened to 64 bits before the multiplication,
// so a scaled value such as 200 * 15000 = 3000000 does not overflow the small type it is stored
// in.
void BuildItem(CECDataTag& group, const Item& item)
{
	switch (item.kind) {
	case FLAG:
		AddFlag(group, item.tag, *static_cast<bool*>(item.value));
		break;
	case U8:
		group.AddTag(CECDataTag(item.tag, uint64_t(*static_cast<uint8_t*>(item.value)) * item.scale));
		break;
	case U16:
		group.AddTag(CECDataTag(item.tag, uint64_t(*static_cast<uint16_t*>(item.value)) * item.scale));
		break;
	case U32:
		group.AddTag(CECDataTag(item.tag, uint64_t(*static_cast<uint32_t*>(item.value)) * item.scale));
		break;
	case TEXT:
		group.AddTag(CECDataTag(item.tag, *static_cast<wxString*>(item.value)));
		break;
	case PATH:
		group.AddTag(CECDataTag(item.tag, static_cast<CFilePath*>(item.value)->GetFileSystemName()));
		break;
	}
}

// How a present or absent flag reads: at the default level a flag tag with
// a value sets (value != 0) and one without data, like an absent one, leaves
// the preference; at any other level presence means on.
struct FlagReader {
	// Set when the received packet has the detail level ECDL_FULL.
	bool levelTwo;
	// Returns whether value was written; on false it keeps what it held, so callers can pass a
	// preference directly.
	bool Read(const CECDataTag& group, uint16_t name, bool& value) const
	{
		const CECDataTag* tag = group.GetTagByName(name);
		// Here a missing tag is a statement too: it switches the flag off, which is how AddFlag
		// expresses off.
		if (!levelTwo) {
			value = tag != nullptr;
			return true;
		}
		// A tag without data cannot say on or off at this level, so switching a flag off takes a
		// tag with the value 0.
		if (!tag || tag->GetDataLength() == 0) {
			return false;
		}
		value = tag->GetInt() != 0;
		return true;
	}
};

// True when the item was present (and stored).
bool ApplyItem(const CECDataTag& group, const Item& item, const FlagReader& flags)
{
	// Flags go first because their absence can have a meaning, while for the other kinds a missing
	// tag leaves the preference alone.
	if (item.kind == FLAG) {
		return flags.Read(group, item.tag, *static_cast<bool*>(item.value));
	}
	const CECDataTag* tag = group.GetTagByName(item.tag);
	if (!tag) {
		return false;
	}
	// Runs for text and path rows as well, although they do not use the result, so each row needs
	// a scale of at least 1.
	const uint64_t value = tag->GetInt() / item.scale;
	switch (item.kind) {
	case U8:
		*static_cast<uint8_t*>(item.value) = uint8_t(value);
		break;
	case U16:
		*static_cast<uint16_t*>(item.value) = uint16_t(value);
		break;
	case U32:
		*static_cast<uint32_t*>(item.value) = uint32_t(value);
		break;
	case TEXT:
		*static_cast<wxString*>(item.value) = tag->GetStringData();
		break;
	case PATH:
		*static_cast<CFilePath*>(item.value) = CFilePath(tag->GetStringData());
		break;
	// Already returned above; the label makes the switch cover all kinds.
	case FLAG:
		break;
	}
	return true;
}

CECDataTag PasswordFlag()
{
	// The stored digest never leaves the node: the front-end only learns
	// that a password is set.
	return CECDataTag(ECT_PASSWORD, size_t(0), nullptr);
}

void ApplyPassword(const CECDataTag* tag, wxString& stored)
{
	// Only a digest sets a password; the empty tag the packet carries for
	// a set password leaves it.
	if (tag && tag->GetType() == EC_TAGTYPE_HASH16 && tag->GetDataLength() == 16) {
		// The 16 raw bytes are stored as upper-case text. An empty stored text is what
		// ECBuildPrefsPacket takes as no password set.
		stored = CMD4Digest(tag->GetData()).Encode().Upper();
	}
}

} // namespace

// Groups appear in table order, whatever the order of the selector bits, with the categories ahead
// of them. The detail level is only handed to the message; it does not change which tags are
// added. Without an application object the static preferences are still sent, while the categories
// and the shared folders are left out.
std::unique_ptr<CECMessage> ECBuildPrefsPacket(uint32_t selector, uint8_t detailLevel)
{
	std::unique_ptr<CECMessage> packet(new CECMessage(ECOP_SET_PREFS, detailLevel));
	const CPreferenceStore* store = g_app ? g_app->preferences : nullptr;
	// With fewer than two categories the group is left out even when it is selected.
	if ((selector & EC_PREFS_CATEGORIES) && store && store->GetCatCount() > 1) {
		CECDataTag group(ECT_PREFS_CATEGORIES, size_t(0), nullptr);
		for (size_t i = 0; i < store->GetCatCount(); ++i) {
			const DownloadCategory* category = store->GetCategory(i);
			// The index is the tag's value and is added even for a null category, so the front-end
			// sees the same numbering as the store.
			CECDataTag tag(ECT_CATEGORY, uint32_t(i));
			if (category) {
				tag.AddTag(CECDataTag(ECT_CATEGORY_PATH, category->incoming.GetFileSystemName()));
				tag.AddTag(CECDataTag(ECT_CATEGORY_COMMENT, category->comment));
				tag.AddTag(CECDataTag(ECT_CATEGORY_COLOUR, category->colour));
				tag.AddTag(CECDataTag(ECT_CATEGORY_PRIO, category->priority));
				tag.AddTag(CECDataTag(ECT_CATEGORY_TITLE, category->title));
			}
			group.AddTag(tag);
		}
		packet->AddTag(group);
	}
	for (const Group& g : Groups()) {
		if (!(selector & g.bit)) {
			continue;
		}
		CECDataTag group(g.name, size_t(0), nullptr);
		for (const Item& item : g.items) {
			BuildItem(group, item);
		}
		// Adds the values that are not plain copies, after the group's table rows.
		switch (g.bit) {
		case EC_PREFS_GENERAL:
			group.AddTag(CECDataTag::Hash(ECT_PREFS_USER_HASH, P::UserHash.GetHash()));
			// Sent as a value of 0 or 1 instead of by presence, so when applied, a missing tag
			// leaves the preference at any detail level.
			group.AddTag(CECDataTag(ECT_PREFS_VERSION_CHECK, uint8_t(P::NewVersionCheck ? 1 : 0)));
			break;
		case EC_PREFS_I2P:
			group.AddTag(CECDataTag(ECT_I2P_SAM_HOST, P::GetI2PServerAddress()));
			group.AddTag(CECDataTag(ECT_I2P_I2CP_PORT, P::GetI2CPPort()));
			for (const Item& item : I2PTail()) {
				BuildItem(group, item);
			}
			break;
		case EC_PREFS_CONNECTIONS:
			group.AddTag(CECDataTag(ECT_CONN_MAX_UL, P::MaxUpload));
			group.AddTag(CECDataTag(ECT_CONN_MAX_DL, P::MaxDownload));
			group.AddTag(CECDataTag(ECT_CONN_SLOT_ALLOCATION, P::SlotAllocation));
			// The tag says disabled while the preference says enabled, hence the negation here and
			// again when it is applied.
			AddFlag(group, ECT_CONN_UDP_DISABLED, !P::UDPEnable);
			for (const Item& item : ConnectionTail()) {
				BuildItem(group, item);
			}
			break;
		case EC_PREFS_REMOTECONTROLS: {
			if (!P::WebServerPassword.IsEmpty()) {
				group.AddTag(PasswordFlag());
			}
			// The guest tag is both flag and container: its presence means the low-rights user is
			// on, and its child tells that a password is set for it.
			if (P::UseLowRightsUser) {
				CECDataTag guest(ECT_WEB_GUEST, size_t(0), nullptr);
				if (!P::WebServerPasswordLow.IsEmpty()) {
					guest.AddTag(PasswordFlag());
				}
				group.AddTag(guest);
			}
			AddFlag(group, ECT_WEB_GZIP, P::UseGzip);
			group.AddTag(CECDataTag(ECT_WEB_REFRESH, P::PageRefreshTime));
			group.AddTag(CECDataTag(ECT_WEB_TEMPLATE, P::WebServerTemplate));
			break;
		}
		case EC_PREFS_DIRECTORIES:
			if (store) {
				const std::vector<CFilePath>& dirs = store->GetSharedDirs();
				// The value is the number of folders and each child is one path; applying reads
				// only the children.
				CECDataTag shared(ECT_DIR_SHARED, uint32_t(dirs.size()));
				for (const CFilePath& dir : dirs) {
					shared.AddTag(CECDataTag(ECT_STRING, dir.GetFileSystemName()));
				}
				group.AddTag(shared);
			}
			AddFlag(group, ECT_DIR_SHARE_HIDDEN, P::ShareHiddenFiles);
			break;
		case EC_PREFS_SECURITY:
			AddFlag(group, ECT_SEC_FILTER_CLIENTS, P::IpFilterClients);
			AddFlag(group, ECT_SEC_FILTER_SERVERS, P::IpFilterServers);
			group.AddTag(CECDataTag(ECT_SEC_FILTER_LEVEL, P::FilterLevel));
			// Each step counts only with the one before it: with support off, neither requested
			// nor required is sent, even if both are stored as on.
			AddFlag(group, ECT_SEC_OBFUSCATION_REQUESTED, P::IsClientCryptLayerSupported && P::IsCryptLayerRequested);
			AddFlag(group, ECT_SEC_OBFUSCATION_REQUIRED,
				P::IsClientCryptLayerSupported && P::IsCryptLayerRequested && P::IsClientCryptLayerRequired);
			break;
		default:
			break;
		}
		packet->AddTag(group);
	}
	return packet;
}

// Groups missing from the packet stay untouched. A group that is present but empty is different:
// at a level other than ECDL_FULL it switches off the flags of that group, since absence then
// reads as off.
void ECApplyPrefsPacket(const CECMessage& packet)
{
	const FlagReader flags{packet.GetDetailLevel() == ECDL_FULL};
	CPreferenceStore* store = g_app ? g_app->preferences : nullptr;
	for (const Group& g : Groups()) {
		const CECDataTag* group = packet.GetTagByName(g.name);
		if (!group) {
			continue;
		}
		for (const Item& item : g.items) {
			ApplyItem(*group, item, flags);
		}
		switch (g.bit) {
		case EC_PREFS_GENERAL:
			if (const CECDataTag* tag = group->GetTagByName(ECT_PREFS_USER_HASH)) {
				// A hash of any other length is ignored and the present one stays.
				if (tag->GetDataLength() == 16) {
					P::UserHash = CMD4Digest(tag->GetData());
				}
			}
			if (const CECDataTag* tag = group->GetTagByName(ECT_PREFS_VERSION_CHECK)) {
				P::NewVersionCheck = tag->GetInt() != 0;
			}
			break;
		case EC_PREFS_I2P:
		case EC_PREFS_CONNECTIONS: {
			// The I2P values are read from their own group and, as older
			// front-ends send them, from the connections group.
			const Group& i2p = Groups()[1];
			// Runs for both cases. In the I2P case these rows were already applied by the loop
			// above, and reading the same tags again gives the same values.
			for (const Item& item : i2p.items) {
				ApplyItem(*group, item, flags);
			}
			for (const Item& item : I2PTail()) {
				ApplyItem(*group, item, flags);
			}
			if (const CECDataTag* tag = group->GetTagByName(ECT_I2P_SAM_HOST)) {
				P::I2PServerIP = tag->GetStringData();
			}
			if (const CECDataTag* tag = group->GetTagByName(ECT_I2P_I2CP_PORT)) {
				P::I2CPPort = uint16_t(tag->GetInt());
			}
			// Leaves the switch: what follows belongs to the connections group only.
			if (g.bit == EC_PREFS_I2P) {
				break;
			}
			// Each limit is compared with its old value before it is overwritten, and the check
			// waits until both are stored, so that it sees the new pair and runs once at most.
			bool ratioCheck = false;
			if (const CECDataTag* tag = group->GetTagByName(ECT_CONN_MAX_UL)) {
				ratioCheck = ratioCheck || uint16_t(tag->GetInt()) != P::MaxUpload;
				P::MaxUpload = uint16_t(tag->GetInt());
			}
			if (const CECDataTag* tag = group->GetTagByName(ECT_CONN_MAX_DL)) {
				ratioCheck = ratioCheck || uint16_t(tag->GetInt()) != P::MaxDownload;
				P::MaxDownload = uint16_t(tag->GetInt());
			}
			if (ratioCheck) {
				P::CheckUlDlRatio();
			}
			if (const CECDataTag* tag = group->GetTagByName(ECT_CONN_SLOT_ALLOCATION)) {
				// Keeps the low 16 bits and raises 0 to 1, so there is always a slot allocation of
				// at least 1: 0 and 65536 both give 1, 70000 gives 4464.
				P::SlotAllocation = uint16_t(std::max<uint64_t>(tag->GetInt() & 0xFFFF, 1));
			}
			// Read into a local because of the inversion; the preference is written only if the
			// packet decided the flag.
			bool udpDisabled = !P::UDPEnable;
			if (flags.Read(*group, ECT_CONN_UDP_DISABLED, udpDisabled)) {
				P::UDPEnable = !udpDisabled;
			}
			for (const Item& item : ConnectionTail()) {
				ApplyItem(*group, item, flags);
			}
			break;
		}
		case EC_PREFS_REMOTECONTROLS: {
			ApplyPassword(group->GetTagByName(ECT_PASSWORD), P::WebServerPassword);
			flags.Read(*group, ECT_WEB_GUEST, P::UseLowRightsUser);
			// Looked up separately from the flag: without a guest tag the low-rights password
			// stays as it is, even if the flag was just switched off.
			if (const CECDataTag* guest = group->GetTagByName(ECT_WEB_GUEST)) {
				ApplyPassword(guest->GetTagByName(ECT_PASSWORD), P::WebServerPasswordLow);
			}
			flags.Read(*group, ECT_WEB_GZIP, P::UseGzip);
			if (const CECDataTag* tag = group->GetTagByName(ECT_WEB_REFRESH)) {
				P::PageRefreshTime = uint32_t(tag->GetInt());
			}
			if (const CECDataTag* tag = group->GetTagByName(ECT_WEB_TEMPLATE)) {
				P::WebServerTemplate = tag->GetStringData();
			}
			break;
		}
		case EC_PREFS_DIRECTORIES:
			if (const CECDataTag* shared = group->GetTagByName(ECT_DIR_SHARED)) {
				if (store) {
					// The new list consists of the received children alone, so a front-end has to
					// send all folders, not just added ones; a tag without children hands over an
					// empty list.
					std::vector<CFilePath> dirs;
					for (const CECDataTag& dir : shared->GetChildren()) {
						dirs.push_back(CFilePath(dir.GetStringData()));
					}
					store->SetSharedDirs(dirs);
				}
			}
			flags.Read(*group, ECT_DIR_SHARE_HIDDEN, P::ShareHiddenFiles);
			break;
		case EC_PREFS_SECURITY:
			flags.Read(*group, ECT_SEC_FILTER_CLIENTS, P::IpFilterClients);
			flags.Read(*group, ECT_SEC_FILTER_SERVERS, P::IpFilterServers);
			if (const CECDataTag* tag = group->GetTagByName(ECT_SEC_FILTER_LEVEL)) {
				P::FilterLevel = uint8_t(tag->GetInt());
			}
			// Stored as received, independently of each other; the dependence between them is
			// applied when a packet is built.
			flags.Read(*group, ECT_SEC_OBFUSCATION_REQUESTED, P::IsCryptLayerRequested);
			flags.Read(*group, ECT_SEC_OBFUSCATION_REQUIRED, P::IsClientCryptLayerRequired);
			break;
		default:
			break;
		}
	}
}
