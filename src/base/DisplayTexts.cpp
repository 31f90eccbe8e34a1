/*
 * Turns numeric codes into readable text in two ways. Codes whose text is shown in the user's
 * language go through a switch whose cases call `_()`, so the translation is looked up at each
 * call. Codes with fixed names go through constant tables, searched by one shared helper that
 * reports a missing code as nullptr; the calling function then supplies its own fallback. Opcodes
 * take one more step first, because the protocol byte decides which table is searched. Nothing
 * here is modified after start-up, and no call depends on an earlier one.
 */
#include "base/DisplayTexts.h"

#include <wx/intl.h>

namespace {

// One row of a name table.
struct NamedCode {
	// Wider than a byte because the tables also hold larger values, such as 0xF0FF among the eD2k
	// opcodes.
	uint32_t code;
	// Points to a string literal, so it stays valid for the whole run and is shown untranslated.
	// It must not be null in a row, since nullptr is how the search reports a missing code.
	const wxChar* name;
};

// The name of `code` in `table`, or nullptr when the code has none.
template <size_t N>
const wxChar* FindName(const NamedCode (&table)[N], uint32_t code)
{
	// A linear search, so rows need not be sorted and codes may have gaps. The array size N is
	// deduced from the table, so adding a row needs no count or end marker. If a code were listed
	// twice, the first row would win.
	for (const NamedCode& row : table) {
		if (row.code == code) {
			return row.name;
		}
	}
	// Lets each caller choose its own fallback: an empty text, a fixed word or the number itself.
	return nullptr;
}

// Protocol bytes (1 to 7) and the opcodes of the server and client protocols,
// which share one number space.
const NamedCode s_ed2kOpcodes[] = {
	{0x01, wxT("OP_EDONKEYHEADER")},
	{0x02, wxT("OP_EDONKEYPROT")},
	{0x03, wxT("OP_PACKEDPROT")},
	{0x04, wxT("OP_PEXILPROT")},
	{0x05, wxT("OP_KADEMLIAHEADER")},
	{0x06, wxT("OP_KADEMLIAPACKEDPROT")},
	{0x07, wxT("OP_MLPROT")},
	{0x08, wxT("OP_LOGINREQUEST")},
	{0x09, wxT("OP_REJECT")},
	{0x0A, wxT("OP_GETSERVERLIST")},
	{0x0B, wxT("OP_OFFERFILES")},
	{0x0C, wxT("OP_SEARCHREQUEST")},
	{0x0D, wxT("OP_DISCONNECT")},
	{0x0E, wxT("OP_GETSOURCES")},
	{0x0F, wxT("OP_SEARCH_USER")},
	{0x10, wxT("OP_CALLBACKREQUEST")},
	{0x11, wxT("OP_QUERY_MORE_RESULT")},
	{0x12, wxT("OP_SERVERLIST")},
	{0x13, wxT("OP_SEARCHRESULT")},
	{0x14, wxT("OP_SERVERSTATUS")},
	{0x15, wxT("OP_CALLBACKREQUESTED")},
	{0x16, wxT("OP_CALLBACK_FAIL")},
	{0x17, wxT("OP_SERVERMESSAGE")},
	{0x18, wxT("OP_IDCHANGE")},
	{0x19, wxT("OP_SERVERIDENT")},
	{0x1A, wxT("OP_FOUNDSOURCES")},
	{0x1B, wxT("OP_USERS_LIST")},
	{0x29, wxT("OP_HELLO")},
	{0x2A, wxT("OP_SENDINGPART")},
	{0x2B, wxT("OP_REQUESTPARTS")},
	{0x2C, wxT("OP_FILEREQANSNOFIL")},
	{0x2D, wxT("OP_END_OF_DOWNLOAD")},
	{0x2E, wxT("OP_ASKSHAREDFILES")},
	{0x2F, wxT("OP_ASKSHAREDFILESANSWER")},
	{0x30, wxT("OP_HELLOANSWER")},
	{0x31, wxT("OP_CHANGE_CLIENT_ID")},
	{0x32, wxT("OP_MESSAGE")},
	{0x33, wxT("OP_SETREQFILEID")},
	{0x34, wxT("OP_FILESTATUS")},
	{0x35, wxT("OP_HASHSETREQUEST")},
	{0x36, wxT("OP_HASHSETANSWER")},
	{0x37, wxT("OP_STARTUPLOADREQ")},
	{0x38, wxT("OP_ACCEPTUPLOADREQ")},
	{0x39, wxT("OP_CANCELTRANSFER")},
	{0x3A, wxT("OP_OUTOFPARTREQS")},
	{0x3B, wxT("OP_REQUESTFILENAME")},
	{0x3C, wxT("OP_REQFILENAMEANSWER")},
	{0x3D, wxT("OP_CHANGE_SLOT")},
	{0x3E, wxT("OP_QUEUERANK")},
	{0x3F, wxT("OP_ASKSHAREDDIRS")},
	{0x40, wxT("OP_ASKSHAREDFILESDIR")},
	{0x41, wxT("OP_ASKSHAREDDIRSANS")},
	{0x42, wxT("OP_ASKSHAREDFILESDIRANS")},
	{0x43, wxT("OP_ASKSHAREDDENIEDANS")},
	{0x44, wxT("OP_PEXILINFO")},
	{0x45, wxT("OP_PEXILINFOANSWER")},
	{0x46, wxT("OP_COMPRESSEDPART")},
	{0x47, wxT("OP_QUEUERANKING")},
	{0x48, wxT("OP_FILEDESC")},
	{0x49, wxT("OP_VERIFYUPSREQ")},
	{0x4A, wxT("OP_VERIFYUPSANSWER")},
	{0x4B, wxT("OP_UDPVERIFYUPREQ")},
	{0x4C, wxT("OP_UDPVERIFYUPA")},
	{0x4D, wxT("OP_REQUESTSOURCES")},
	{0x4E, wxT("OP_ANSWERSOURCES")},
	{0x4F, wxT("OP_PUBLICKEY")},
	{0x50, wxT("OP_SIGNATURE")},
	{0x51, wxT("OP_SECIDENTSTATE")},
	{0x52, wxT("OP_REQUESTPREVIEW")},
	{0x53, wxT("OP_PREVIEWANSWER")},
	{0x54, wxT("OP_MULTIPACKET")},
	{0x55, wxT("OP_MULTIPACKETANSWER")},
	{0x59, wxT("OP_PUBLICIP_REQ")},
	{0x5A, wxT("OP_PUBLICIP_ANSWER")},
	{0x5B, wxT("OP_CALLBACK")},
	{0x5C, wxT("OP_AICHREQUEST")},
	{0x5D, wxT("OP_AICHANSWER")},
	{0x5E, wxT("OP_AICHFILEHASHANS")},
	{0x5F, wxT("OP_AICHFILEHASHREQ")},
	{0x60, wxT("OP_REASKFILEPING")},
	{0x61, wxT("OP_REASKACK")},
	{0x62, wxT("OP_FILENOTFOUND")},
	{0x63, wxT("OP_QUEUEFULL")},
	{0x64, wxT("OP_PORTTEST")},
	{0x94, wxT("OP_GLOBGETSOURCES2")},
	{0x96, wxT("OP_GLOBSERVSTATREQ")},
	{0x97, wxT("OP_GLOBSERVSTATRES")},
	{0x98, wxT("OP_GLOBSEARCHREQ")},
	{0x99, wxT("OP_GLOBSEARCHRES")},
	{0x9A, wxT("OP_GLOBGETSOURCES")},
	{0x9B, wxT("OP_GLOBFOUNDSOURCES")},
	{0x9C, wxT("OP_GLOBCALLBACKREQ")},
	{0xA0, wxT("OP_SERVER_LIST_REQ")},
	{0xA1, wxT("OP_SERVER_LIST_RES")},
	{0xA2, wxT("OP_SERVER_DESC_REQ")},
	{0xA3, wxT("OP_SERVER_DESC_RES")},
	{0xA4, wxT("OP_SERVER_LIST_REQ2")},
	{0xA5, wxT("OP_CHATCAPTCHAREQ")},
	{0xA6, wxT("OP_CHATCAPTCHARES")},
	{0xF0FF, wxT("INV_SERV_DESC_LEN")},
};

// Kept apart from the eD2k table because the numbers overlap: 17 is KADEMLIA2_REQ here, while the
// same value (0x11) is OP_QUERY_MORE_RESULT there. The codes run from 1 to 32 without a gap.
const NamedCode s_kadOpcodes[] = {
	{1, wxT("KADEMLIA_BOOTSTRAP_REQ_DEPRECATED")},
	{2, wxT("KADEMLIA_BOOTSTRAP_RES_DEPRECATED")},
	{3, wxT("KADEMLIA_HELLO_REQ_DEPRECATED")},
	{4, wxT("KADEMLIA_HELLO_RES_DEPRECATED")},
	{5, wxT("KADEMLIA_REQ_DEPRECATED")},
	{6, wxT("KADEMLIA_RES_DEPRECATED")},
	{7, wxT("KADEMLIA_SEARCH_REQ")},
	{8, wxT("KADEMLIA_SEARCH_RES")},
	{9, wxT("KADEMLIA_SEARCH_NOTES_REQ")},
	{10, wxT("KADEMLIA_PUBLISH_REQ")},
	{11, wxT("KADEMLIA_PUBLISH_RES")},
	{12, wxT("KADEMLIA_PUBLISH_NOTES_REQ_DEPRECATED")},
	{13, wxT("KADEMLIA2_BOOTSTRAP_REQ")},
	{14, wxT("KADEMLIA2_BOOTSTRAP_RES")},
	{15, wxT("KADEMLIA2_HELLO_REQ")},
	{16, wxT("KADEMLIA2_HELLO_RES")},
	{17, wxT("KADEMLIA2_REQ")},
	{18, wxT("KADEMLIA2_HELLO_RES_ACK")},
	{19, wxT("KADEMLIA2_RES")},
	{20, wxT("KADEMLIA2_SEARCH_KEY_REQ")},
	{21, wxT("KADEMLIA2_SEARCH_SOURCE_REQ")},
	{22, wxT("KADEMLIA2_SEARCH_NOTES_REQ")},
	{23, wxT("KADEMLIA2_SEARCH_RES")},
	{24, wxT("KADEMLIA2_PUBLISH_KEY_REQ")},
	{25, wxT("KADEMLIA2_PUBLISH_SOURCE_REQ")},
	{26, wxT("KADEMLIA2_PUBLISH_NOTES_REQ")},
	{27, wxT("KADEMLIA2_PUBLISH_RES")},
	{28, wxT("KADEMLIA2_PUBLISH_RES_ACK")},
	{29, wxT("KADEMLIA_FIREWALLED2_REQ")},
	{30, wxT("KADEMLIA2_PING")},
	{31, wxT("KADEMLIA2_PONG")},
	{32, wxT("KADEMLIA2_FIREWALLUDP")},
};

// Server tags (ST_), client hello tags (CT_), extension tags (ET_), file
// and Kademlia tags (TAG_).
const NamedCode s_tagNames[] = {
	{0x01, wxT("ST_SERVERNAME")},
	{0x0B, wxT("ST_DESCRIPTION")},
	{0x0C, wxT("ST_PING")},
	{0x0D, wxT("ST_FAIL")},
	{0x0E, wxT("ST_PREFERENCE")},
	{0x10, wxT("CT_NAME")},
	{0x11, wxT("CT_VERSION")},
	{0x12, wxT("CT_SERVER_FLAGS")},
	{0x13, wxT("CT_PEXILCOMPAT_OPTIONS")},
	{0x14, wxT("CT_PEXIL_MISCOPTIONS1")},
	{0x15, wxT("CT_PEXIL_VERSION")},
	{0x16, wxT("CT_DEST")},
	{0x17, wxT("CT_PEXIL_MISCOPTIONS2")},
	{0x18, wxT("ET_COMPRESSION")},
	{0x19, wxT("ET_UDPDEST")},
	{0x1A, wxT("ET_UDPVER")},
	{0x1B, wxT("ET_SOURCEEXCHANGE")},
	{0x1C, wxT("ET_COMMENTS")},
	{0x1D, wxT("ET_EXTENDEDREQUEST")},
	{0x1E, wxT("ET_COMPATIBLECLIENT")},
	{0x1F, wxT("ET_FEATURES")},
	{0x20, wxT("ET_MOD_VERSION")},
	{0x21, wxT("ET_FEATURESET")},
	{0x22, wxT("ET_OS_INFO")},
	{0x23, wxT("TAG_FILENAME")},
	{0x24, wxT("TAG_FILESIZE")},
	{0x25, wxT("TAG_FILETYPE")},
	{0x26, wxT("TAG_FILEFORMAT")},
	{0x27, wxT("TAG_LASTSEENCOMPLETE")},
	{0x28, wxT("TAG_PART_PATH")},
	{0x29, wxT("TAG_PART_HASH")},
	{0x2A, wxT("TAG_TRANSFERRED")},
	{0x2B, wxT("TAG_GAP_START")},
	{0x2C, wxT("TAG_GAP_END")},
	{0x2D, wxT("TAG_DESCRIPTION")},
	{0x2E, wxT("TAG_PING")},
	{0x2F, wxT("TAG_FAIL")},
	{0x30, wxT("TAG_PREFERENCE")},
	{0x31, wxT("TAG_VERSION")},
	{0x32, wxT("TAG_PARTFILENAME")},
	{0x33, wxT("TAG_PRIORITY")},
	{0x34, wxT("TAG_STATUS")},
	{0x35, wxT("TAG_SOURCES")},
	{0x36, wxT("TAG_QTIME")},
	{0x37, wxT("TAG_PARTS")},
	{0x38, wxT("TAG_DLPRIORITY")},
	{0x39, wxT("TAG_ULPRIORITY")},
	{0x3A, wxT("TAG_KADLASTPUBLISHKEY")},
	{0x3B, wxT("TAG_KADLASTPUBLISHSRC")},
	{0x3C, wxT("TAG_FLAGS")},
	{0x3D, wxT("TAG_DL_ACTIVE_TIME")},
	{0x3E, wxT("TAG_CORRUPTEDPARTS")},
	{0x3F, wxT("TAG_DL_PREVIEW")},
	{0x40, wxT("TAG_KADLASTPUBLISHNOTES")},
	{0x41, wxT("TAG_AICH_HASH")},
	{0x42, wxT("TAG_COMPLETE_SOURCES")},
	{0x43, wxT("TAG_COLLECTION")},
	{0x44, wxT("TAG_PERMISSIONS")},
	{0x45, wxT("TAG_ATTRANSFERRED")},
	{0x46, wxT("TAG_ATREQUESTED")},
	{0x47, wxT("TAG_ATACCEPTED")},
	{0x48, wxT("TAG_CATEGORY")},
	{0x4A, wxT("TAG_MEDIA_ARTIST")},
	{0x4B, wxT("TAG_MEDIA_ALBUM")},
	{0x4C, wxT("TAG_MEDIA_TITLE")},
	{0x4D, wxT("TAG_MEDIA_LENGTH")},
	{0x4E, wxT("TAG_MEDIA_BITRATE")},
	{0x4F, wxT("TAG_MEDIA_CODEC")},
	{0x50, wxT("TAG_FILERATING")},
	{0x51, wxT("TAG_SERVERDEST")},
	{0x52, wxT("TAG_SOURCEUDEST")},
	{0x53, wxT("TAG_SOURCEDEST")},
	{0x54, wxT("TAG_SOURCETYPE")},
	{0x55, wxT("TAG_PUBLISHINFO")},
	{0x56, wxT("TAG_COPIED")},
	{0x57, wxT("TAG_AVAILABILITY")},
	{0x58, wxT("TAG_KADMISCOPTIONS")},
	{0x59, wxT("TAG_ENCRYPTION")},
	{0x85, wxT("ST_DYNIP")},
	{0x87, wxT("ST_MAXUSERS")},
	{0x88, wxT("ST_SOFTFILES")},
	{0x89, wxT("ST_HARDFILES")},
	{0x90, wxT("ST_LASTPING")},
	{0x91, wxT("ST_VERSION")},
	{0x92, wxT("ST_UDPFLAGS")},
	{0x93, wxT("ST_AUXPORTSLIST")},
	{0x99, wxT("ST_USERS")},
	{0x9A, wxT("ST_FILES")},
};

// Several codes may share one name: 4, 40 and 68 all read "Sharrow". The text therefore cannot be
// turned back into the code. Code 54 has the name "Unknown", which differs from a code without a
// row, for which the lookup gives an empty text.
const NamedCode s_clientSoftware[] = {
	{0, wxT("Pexil")},
	{1, wxT("cPexil")},
	{2, wxT("lxPexil")},
	{3, wxT("Vesk")},
	{4, wxT("Sharrow")},
	{5, wxT("Pexil Plus")},
	{6, wxT("Hydrelle")},
	{7, wxT("Tolvo")},
	{10, wxT("MLWire")},
	{20, wxT("Lantern")},
	{40, wxT("Sharrow")},
	{50, wxT("Hybrid Donkey")},
	{51, wxT("Classic Donkey")},
	{52, wxT("MLDrive")},
	{53, wxT("Pexil")},
	{54, wxT("Unknown")},
	{68, wxT("Sharrow")},
	{152, wxT("MLWire")},
	{255, wxT("Pexil Compat")},
};

// Starts at 1; origin 0 has no row and gets the fallback text.
const NamedCode s_sourceOrigins[] = {
	{1, wxT("Local Server")},
	{2, wxT("Remote Server")},
	{3, wxT("Kad")},
	{4, wxT("Source Exchange")},
	{5, wxT("Passive")},
	{6, wxT("Link")},
	{7, wxT("Source Seeds")},
	{8, wxT("Search Result")},
};

// Has no rows for 0x11 to 0x26: GetTagTypeText builds those names from the number before it looks
// here. The codes 0x0B to 0x10 are in neither place and get the fallback.
const NamedCode s_tagTypes[] = {
	{0x00, wxT("TAGTYPE_INVALID")},
	{0x01, wxT("TAGTYPE_HASH")},
	{0x02, wxT("TAGTYPE_STRING")},
	{0x03, wxT("TAGTYPE_UINT32")},
	{0x04, wxT("TAGTYPE_FLOAT32")},
	{0x05, wxT("TAGTYPE_BOOL")},
	{0x06, wxT("TAGTYPE_BOOLARRAY")},
	{0x07, wxT("TAGTYPE_BLOB")},
	{0x08, wxT("TAGTYPE_UINT16")},
	{0x09, wxT("TAGTYPE_UINT8")},
	{0x0A, wxT("TAGTYPE_BSOB")},
	{0x27, wxT("TAGTYPE_ADDRESS")},
	{0x28, wxT("TAGTYPE_UINT64UINT64")},
	{0x29, wxT("TAGTYPE_UINT64")},
};

// Short string types: TAGTYPE_STR1 (0x11) to TAGTYPE_STR22 (0x26).
const uint32_t kShortStringFirst = 0x11;
// Inclusive, and directly below 0x27, which is TAGTYPE_ADDRESS in the table. Raising it would hide
// that row, because the range is tested first.
const uint32_t kShortStringLast = 0x26;

// Joins a search result with its fallback. Only nullptr selects the fallback; an empty name would
// be returned as it is.
wxString NameOr(const wxChar* name, const wxString& fallback)
{
	return name ? wxString(name) : fallback;
}

} // namespace

wxString GetPriorityText(uint32_t priority, bool automatic)
{
	// Each branch of this inner switch returns, so an automatic priority never reaches the manual
	// names below: 3 gives "Unknown" when automatic, but "Very High" otherwise.
	if (automatic) {
		switch (priority) {
			case 0: return _("Auto [Lo]");
			case 1: return _("Auto [No]");
			case 2: return _("Auto [Hi]");
			default: return _("Unknown");
		}
	}
	// The numbers are not in order of rank: 4 is "Very low", although it is above 3, "Very High".
	// Comparing the raw values does not sort by priority.
	switch (priority) {
		case 0: return _("Low");
		case 1: return _("Normal");
		case 2: return _("High");
		case 3: return _("Very High");
		case 4: return _("Very low");
		case 6: return _("Release");
		default: return _("Unknown");  // 5 is the stored "automatic" marker
	}
}

wxString GetDownloadStateText(uint32_t state, bool queueFull)
{
	switch (state) {
		case 0: return _("Downloading");
		// The only state for which queueFull matters. State 14 has a text of its own, "Remote
		// Queue Full", whatever the flag says.
		case 1: return queueFull ? _("Queue Full") : _("On Queue");
		case 2: return _("Asking");
		case 3: return _("Connecting");
		case 6: return _("Receiving hashset");
		case 7: return _("No needed parts");
		case 8: return _("Too many connections");
		case 9: return _("Too many Kad connections");
		case 10: return _("Cannot connect LowID to LowID");
		case 11: return _("Banned");
		case 12: return _("Connection Error");
		case 14: return _("Remote Queue Full");
		// Also reached by the gaps in the numbering: 4, 5 and 13.
		default: return _("Unknown");
	}
}

wxString GetClientSoftwareText(uint32_t software)
{
	// The fallback is an empty text, so a caller that needs something visible must test for it.
	return NameOr(FindName(s_clientSoftware, software), wxString());
}

wxString GetSourceOriginText(uint32_t origin)
{
	return NameOr(FindName(s_sourceOrigins, origin), wxT("Unknown"));
}

wxString GetConvertStateText(uint32_t state)
{
	// The "ERROR:" prefix does not mark every problem state: 7 reports a bad temporary file
	// without it. Use the number, not the text, to detect a failure.
	switch (state) {
		case 0: return _("Completed");
		case 1: return _("Queued");
		case 2: return _("In progress");
		case 3: return _("ERROR: Out of diskspace");
		case 4: return _("ERROR: Partmet not found");
		case 5: return _("ERROR: IO error!");
		case 6: return _("ERROR: Failed!");
		case 7: return _("Unknown or bad tempfile format.");
		case 8: return _("Already downloading");
		// Uses wxT rather than `_()`, so this fallback is the same in every language.
		default: return wxT("?");
	}
}

wxString GetOpcodeText(uint32_t protocol, uint32_t opcode)
{
	// The protocol must be examined first because an opcode alone is ambiguous: opcode 1 gives
	// OP_EDONKEYHEADER under protocol 3, but KADEMLIA_BOOTSTRAP_REQ_DEPRECATED under protocol 5.
	switch (protocol) {
		case 1: case 2: case 3: case 4: case 7:
			return GetED2KOpcodeText(opcode);
		case 5: case 6:
			return GetKadOpcodeText(opcode);
		default:
			// An unlisted protocol, such as 0 or 8, gives this bare word without the opcode. Under
			// a listed protocol, an unnamed opcode still shows its number.
			return wxT("unknown");
	}
}

wxString GetED2KOpcodeText(uint32_t opcode)
{
	const wxChar* name = FindName(s_ed2kOpcodes, opcode);
	// The fallback prints the number in decimal although the table is written in hexadecimal: 0x65
	// has no row and reads "unknown(101)".
	return name ? wxString(name) : wxString::Format(wxT("unknown(%u)"), opcode);
}

wxString GetKadOpcodeText(uint32_t opcode)
{
	const wxChar* name = FindName(s_kadOpcodes, opcode);
	// Here the fallback is hexadecimal without a 0x prefix, and has a blank before the bracket:
	// opcode 33 reads "unknown (21)". The eD2k form differs in both respects, so the two are not
	// interchangeable when searching a log.
	return name ? wxString(name) : wxString::Format(wxT("unknown (%x)"), opcode);
}

wxString GetTagNameText(uint32_t tagId)
{
	// Only the id is considered, not the kind of message the tag came in, so 0x01 gives
	// ST_SERVERNAME wherever it was found. Ids in the gaps, such as 0x49, give "Unknown".
	return NameOr(FindName(s_tagNames, tagId), wxT("Unknown"));
}

wxString GetTagTypeText(uint32_t tagType)
{
	// Both ends belong to the range, and the test guarantees that the subtraction below cannot
	// wrap around.
	if (tagType >= kShortStringFirst && tagType <= kShortStringLast) {
		// Subtracting one less than the first code makes the numbering start at 1: 0x11 - 0x10
		// gives TAGTYPE_STR1, and 0x26 - 0x10 gives TAGTYPE_STR22.
		return wxString::Format(wxT("TAGTYPE_STR%u"), tagType - (kShortStringFirst - 1));
	}
	// Type 0 has a row and reads TAGTYPE_INVALID, so it can be told from a code that is not
	// listed.
	return NameOr(FindName(s_tagTypes, tagType), wxT("TAGTYPE_Unknown"));
}
