/*
 * Pins down the texts that stand for numeric codes: priorities, download states, source origins,
 * client software, opcodes and tags. Most tests walk a table of codes and expected texts,
 * including values in gaps and beyond the end, and some then scan a whole range to prove that
 * names are unique and complete. A separate fixture installs a small French catalogue built in
 * memory, which shows which texts are translated and which stay as they are. The other tests need
 * no catalogue to be installed, so the fixture removes its own after each test.
 */
#include <gtest/gtest.h>

#include <wx/arrstr.h>
#include <wx/translation.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/DisplayTexts.h"
#include "kademlia/KadSearchType.h"
#include "peers/ClientEnums.h"

// The stored values of these enumerations are part of files and packets.
static_assert(DS_DOWNLOADING == 0 && DS_CONNECTING == 3 && DS_REQHASHSET == 6 &&
		DS_NONE == 13 && DS_REMOTEQUEUEFULL == 14, "download states are stored values");
// Besides the values the width is fixed too, since a wider type would change the layout of
// whatever stores it.
static_assert(sizeof(EPeerDownloadState) == 1, "the download state is one byte");
static_assert(SO_LOCAL_SERVER == 1 && SO_SEARCH_RESULT == 8, "source origins are stored values");
static_assert(sizeof(ESourceOrigin) == 4, "the source origin is 32 bits");
static_assert(Kademlia::FILE == 4 && Kademlia::STOREFILE == 32 && Kademlia::STOREKEYWORD == 64 &&
		Kademlia::STORENOTES == 128, "Kademlia search type words");

namespace {

// The value is a plain 32-bit number and not an enumeration, so rows can also hold codes that no
// enumeration names.
struct TextCase {
	uint32_t value;
	const char* text;
};

wxString W(const char* s)
{
	return wxString::FromUTF8(s);
}

// ---------------------------------------------------------------------------
// A translation catalogue held in memory, so that the tests can tell
// translated texts from untranslated ones.

// Builds the bytes of a GNU .mo file holding the given messages.
std::string BuildMoFile(const std::map<std::string, std::string>& messages)
{
	// The format wants the original texts sorted, and the map provides that order. The entry with
	// the empty key comes first and is the catalogue's header, which tells the reader that the
	// texts are UTF-8.
	std::map<std::string, std::string> all(messages);
	all[""] = "Content-Type: text/plain; charset=UTF-8\n";

	const uint32_t count = static_cast<uint32_t>(all.size());
	// The header is seven words of 4 bytes. Each table entry takes 8 bytes, a length and an
	// offset. With the five messages below plus the header entry, count is 6, the second table
	// starts at 28 + 48 = 76 and the strings at 124.
	const uint32_t originals = 28;
	const uint32_t translations = originals + count * 8;
	uint32_t offset = translations + count * 8;

	// The magic word, the revision, the number of messages and the offsets of the two tables; the
	// last two words describe a hash table, which is left out with size 0.
	std::vector<uint32_t> header = {0x950412de, 0, count, originals, translations, 0, 0};
	std::vector<uint32_t> origTable;
	std::vector<uint32_t> transTable;
	std::string strings;
	for (const auto& m : all) {
		// The length does not count the closing zero byte, though that byte is written. The offset
		// runs from the start of the file and must be taken before the text is appended.
		origTable.push_back(static_cast<uint32_t>(m.first.size()));
		origTable.push_back(offset + static_cast<uint32_t>(strings.size()));
		strings += m.first;
		strings += '\0';
	}
	for (const auto& m : all) {
		transTable.push_back(static_cast<uint32_t>(m.second.size()));
		transTable.push_back(offset + static_cast<uint32_t>(strings.size()));
		strings += m.second;
		strings += '\0';
	}

	std::string out;
	// The three blocks have to be written in this order with nothing between them, or the offsets
	// worked out above no longer fit.
	for (const auto* words : {&header, &origTable, &transTable}) {
		for (uint32_t w : *words) {
			// The words go out in the byte order of this machine; a reader recognises the order
			// from the magic word.
			out.append(reinterpret_cast<const char*>(&w), sizeof(w));
		}
	}
	return out + strings;
}

class MemoryCatalogLoader : public wxTranslationsLoader {
public:
	explicit MemoryCatalogLoader(std::string mo) : m_mo(std::move(mo)) {}

	wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString&) override
	{
		// The buffer only points at the bytes in m_mo and does not copy them, so the string must
		// stay unchanged for as long as the catalogue may read it.
		return wxMsgCatalog::CreateFromData(
			wxScopedCharBuffer::CreateNonOwned(m_mo.data(), m_mo.size()), domain);
	}

	// wxWidgets picks the catalogue language from this list, so it has to contain the language
	// that SetUp selects.
	wxArrayString GetAvailableTranslations(const wxString&) const override
	{
		wxArrayString langs;
		langs.Add(wxT("fr"));
		return langs;
	}

private:
	std::string m_mo;
};

class TranslatedTexts : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Allocated with new because wxTranslations::Set takes ownership, as SetLoader does with
		// the loader; neither may be deleted here.
		auto* translations = new wxTranslations;
		translations->SetLoader(new MemoryCatalogLoader(BuildMoFile({
			{"Unknown", "Inconnu"},
			{"Low", "Basse"},
			{"Auto [Hi]", "Auto [Haute]"},
			{"Queue Full", "File pleine"},
			{"Completed", "Fini"},
		})));
		// The language has to be set before AddCatalog, which loads the catalogue for the language
		// chosen at that time.
		translations->SetLanguage(wxT("fr"));
		wxTranslations::Set(translations);
		ASSERT_TRUE(translations->AddCatalog(wxT("tolvo")));
	}

	// Deletes the installed object together with its loader, so the tests that expect the plain
	// English texts are not affected.
	void TearDown() override { wxTranslations::Set(nullptr); }
};

TEST_F(TranslatedTexts, UserFacingTextsPassThroughTheCatalogue)
{
	EXPECT_EQ(GetPriorityText(5, false), W("Inconnu"));
	EXPECT_EQ(GetPriorityText(0, false), W("Basse"));
	EXPECT_EQ(GetPriorityText(2, true), W("Auto [Haute]"));
	// Value 3 has a manual text but no automatic one, so it falls back to the translated word for
	// unknown.
	EXPECT_EQ(GetPriorityText(3, true), W("Inconnu"));
	EXPECT_EQ(GetDownloadStateText(DS_ONQUEUE, true), W("File pleine"));
	EXPECT_EQ(GetDownloadStateText(DS_NONE, false), W("Inconnu"));
	EXPECT_EQ(GetConvertStateText(0), W("Fini"));
}

TEST_F(TranslatedTexts, ProtocolAndSoftwareNamesStayUntranslated)
{
	// The catalogue does have a translation for this word, so getting it back in English shows
	// that it was not looked up.
	EXPECT_EQ(GetSourceOriginText(0), W("Unknown"));
	EXPECT_EQ(GetClientSoftwareText(54), W("Unknown"));
	EXPECT_EQ(GetTagNameText(0), W("Unknown"));
	EXPECT_EQ(GetConvertStateText(9), W("?"));
}

// ---------------------------------------------------------------------------
// The user-facing tables (no catalogue loaded: the texts come back as given).

TEST(DisplayTexts, PriorityTexts)
{
	// The values are not in order of urgency: 4 is the lowest priority, and 5 has no name although
	// 6 does.
	const TextCase manual[] = {
		{0, "Low"}, {1, "Normal"}, {2, "High"}, {3, "Very High"}, {4, "Very low"},
		{5, "Unknown"}, {6, "Release"}, {7, "Unknown"}, {0xFFFFFFFF, "Unknown"},
	};
	for (const auto& c : manual) {
		EXPECT_EQ(GetPriorityText(c.value, false), W(c.text)) << c.value;
	}
	// Only 0 to 2 have an automatic form; 6 has a manual name and is unknown here.
	const TextCase automatic[] = {
		{0, "Auto [Lo]"}, {1, "Auto [No]"}, {2, "Auto [Hi]"}, {3, "Unknown"},
		{5, "Unknown"}, {6, "Unknown"},
	};
	for (const auto& c : automatic) {
		EXPECT_EQ(GetPriorityText(c.value, true), W(c.text)) << c.value;
	}
}

TEST(DisplayTexts, DownloadStateTexts)
{
	// States 4 and 5 and DS_NONE give the same text as values beyond the last state.
	// DS_REMOTEQUEUEFULL has a text of its own, which differs from the one that the queue-full
	// flag produces.
	const TextCase cases[] = {
		{DS_DOWNLOADING, "Downloading"}, {DS_ONQUEUE, "On Queue"}, {DS_ASKING, "Asking"},
		{DS_CONNECTING, "Connecting"}, {4, "Unknown"}, {5, "Unknown"},
		{DS_REQHASHSET, "Receiving hashset"}, {DS_NONEEDEDPARTS, "No needed parts"},
		{DS_TOOMANYCONNS, "Too many connections"}, {DS_TOOMANYCONNSKAD, "Too many Kad connections"},
		{DS_CANNOTCONNECT, "Cannot connect LowID to LowID"}, {DS_BANNED, "Banned"},
		{DS_ERROR, "Connection Error"}, {DS_NONE, "Unknown"},
		{DS_REMOTEQUEUEFULL, "Remote Queue Full"}, {15, "Unknown"}, {255, "Unknown"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(GetDownloadStateText(c.value, false), W(c.text)) << c.value;
		// The queue-full flag only changes the on-queue text.
		const char* full = c.value == DS_ONQUEUE ? "Queue Full" : c.text;
		EXPECT_EQ(GetDownloadStateText(c.value, true), W(full)) << c.value;
	}
}

TEST(DisplayTexts, ConvertStateTexts)
{
	// The fallback here is a question mark and not the word used by the other tables.
	const TextCase cases[] = {
		{0, "Completed"}, {1, "Queued"}, {2, "In progress"}, {3, "ERROR: Out of diskspace"},
		{4, "ERROR: Partmet not found"}, {5, "ERROR: IO error!"}, {6, "ERROR: Failed!"},
		{7, "Unknown or bad tempfile format."}, {8, "Already downloading"}, {9, "?"},
		{0xFFFFFFFF, "?"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(GetConvertStateText(c.value), W(c.text)) << c.value;
	}
}

TEST(DisplayTexts, SourceOriginTexts)
{
	const TextCase cases[] = {
		{0, "Unknown"}, {SO_LOCAL_SERVER, "Local Server"}, {SO_REMOTE_SERVER, "Remote Server"},
		{SO_KADEMLIA, "Kad"}, {SO_SOURCE_EXCHANGE, "Source Exchange"}, {SO_PASSIVE, "Passive"},
		{SO_LINK, "Link"}, {SO_SOURCE_SEEDS, "Source Seeds"}, {SO_SEARCH_RESULT, "Search Result"},
		{9, "Unknown"}, {static_cast<uint32_t>(-1), "Unknown"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(GetSourceOriginText(c.value), W(c.text)) << c.value;
	}
}

TEST(DisplayTexts, ClientSoftwareNames)
{
	const std::set<uint32_t> named = {0, 1, 2, 3, 4, 5, 6, 7, 10, 20, 40, 50, 51, 52, 53, 54, 68, 152, 255};
	// Running to 256 goes one past the largest one-byte code: 255 has a name and 256 must not be
	// taken for 0.
	for (uint32_t code = 0; code <= 256; ++code) {
		EXPECT_EQ(GetClientSoftwareText(code).empty(), named.count(code) == 0) << code;
	}
	EXPECT_TRUE(GetClientSoftwareText(0xFFFFFFFF).empty());
	// This code really is named Unknown; a code without a name gives an empty text instead.
	EXPECT_EQ(GetClientSoftwareText(54), W("Unknown"));
	EXPECT_EQ(GetClientSoftwareText(7), W("Tolvo"));

	// Codes naming the same program share the name; every other named code
	// has a name of its own.
	const std::vector<std::vector<uint32_t>> groups = {
		{0, 53}, {4, 40, 68}, {10, 152}, {1}, {2}, {3}, {5}, {6}, {7}, {20}, {50}, {51}, {52}, {54}, {255},
	};
	std::set<wxString> seen;
	// The first code of a group supplies the name and the others must match it. The insertion then
	// fails if an earlier group had the same name. The groups hold the same 19 codes as the set
	// above, so a newly named code belongs in both.
	for (const auto& group : groups) {
		const wxString name = GetClientSoftwareText(group.front());
		for (uint32_t code : group) {
			EXPECT_EQ(GetClientSoftwareText(code), name) << code;
		}
		EXPECT_TRUE(seen.insert(name).second) << name;
	}
}

// ---------------------------------------------------------------------------
// Protocol names.

TEST(DisplayTexts, OpcodeTextDispatchesOnProtocolByte)
{
	// Protocols 1 to 4 and 7 share one table of names, while 5 and 6 use the Kademlia one. The
	// fallbacks differ: opcode 33 gives hexadecimal 21 after a space, opcode 28 gives decimal 28
	// without one. The row with 0x102 would pass for protocol 2 if the value were cut to a byte.
	struct Case {
		uint32_t protocol;
		uint32_t opcode;
		const char* text;
	} const cases[] = {
		{1, 1, "OP_EDONKEYHEADER"},
		{2, 1, "OP_EDONKEYHEADER"},
		{3, 0x29, "OP_HELLO"},
		{4, 0x51, "OP_SECIDENTSTATE"},
		{4, 0xA5, "OP_CHATCAPTCHAREQ"},
		{4, 0xA6, "OP_CHATCAPTCHARES"},
		{7, 0x0B, "OP_OFFERFILES"},
		{5, 1, "KADEMLIA_BOOTSTRAP_REQ_DEPRECATED"},
		{6, 32, "KADEMLIA2_FIREWALLUDP"},
		{5, 33, "unknown (21)"},
		{2, 28, "unknown(28)"},
		{0, 1, "unknown"},
		{8, 1, "unknown"},
		{9, 1, "unknown"},
		{0xF5, 0x29, "unknown"},
		{0x102, 1, "unknown"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(GetOpcodeText(c.protocol, c.opcode), W(c.text)) << c.protocol << "/" << c.opcode;
	}
}

TEST(DisplayTexts, ED2KOpcodeNames)
{
	// Unnamed values are printed in decimal, so 0x28 appears as 40. The named value 0xF0FF lies
	// far from the rest, and its neighbour 0xF0FE checks that it is matched exactly.
	const TextCase cases[] = {
		{0x01, "OP_EDONKEYHEADER"}, {0x04, "OP_PEXILPROT"}, {0x06, "OP_KADEMLIAPACKEDPROT"},
		{0x08, "OP_LOGINREQUEST"}, {0x1B, "OP_USERS_LIST"}, {0x29, "OP_HELLO"},
		{0x46, "OP_COMPRESSEDPART"}, {0x4E, "OP_ANSWERSOURCES"}, {0x64, "OP_PORTTEST"},
		{0x94, "OP_GLOBGETSOURCES2"}, {0x9C, "OP_GLOBCALLBACKREQ"}, {0xA4, "OP_SERVER_LIST_REQ2"},
		// the captcha opcodes of the extended protocol
		{0xA5, "OP_CHATCAPTCHAREQ"}, {0xA6, "OP_CHATCAPTCHARES"},
		{0xF0FF, "INV_SERV_DESC_LEN"},
		// gaps between the named values
		{0x00, "unknown(0)"}, {28, "unknown(28)"}, {0x28, "unknown(40)"}, {0x56, "unknown(86)"},
		{0x65, "unknown(101)"}, {0x95, "unknown(149)"}, {0x9D, "unknown(157)"},
		{0xA7, "unknown(167)"}, {0xFF, "unknown(255)"}, {0xF0FE, "unknown(61694)"},
		{0xFFFFFFFF, "unknown(4294967295)"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(GetED2KOpcodeText(c.value), W(c.text)) << c.value;
	}

	// Every name is unique: 99 values up to 0xA6 carry one, besides 0xF0FF.
	std::set<wxString> names;
	// The scan goes well past 0xA6, so a name that turned up higher would change the count as
	// well.
	for (uint32_t v = 0; v <= 0x3FF; ++v) {
		const wxString name = GetED2KOpcodeText(v);
		if (!name.StartsWith(wxT("unknown("))) {
			EXPECT_TRUE(names.insert(name).second) << name;
		}
	}
	// Has to be raised together with the table when an opcode gets a name.
	EXPECT_EQ(names.size(), 99u);
	EXPECT_EQ(names.count(GetED2KOpcodeText(0xF0FF)), 0u);
}

TEST(DisplayTexts, KadOpcodeNames)
{
	// Unnamed values are printed in lower-case hexadecimal: 33 as 21 and 255 as ff.
	const TextCase cases[] = {
		{1, "KADEMLIA_BOOTSTRAP_REQ_DEPRECATED"}, {12, "KADEMLIA_PUBLISH_NOTES_REQ_DEPRECATED"},
		{13, "KADEMLIA2_BOOTSTRAP_REQ"}, {18, "KADEMLIA2_HELLO_RES_ACK"}, {19, "KADEMLIA2_RES"},
		{29, "KADEMLIA_FIREWALLED2_REQ"}, {30, "KADEMLIA2_PING"}, {32, "KADEMLIA2_FIREWALLUDP"},
		{0, "unknown (0)"}, {33, "unknown (21)"}, {255, "unknown (ff)"},
		{0xABCDEF, "unknown (abcdef)"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(GetKadOpcodeText(c.value), W(c.text)) << c.value;
	}
	std::set<wxString> names;
	// The named values run from 1 to 32 without a gap, so each of them must have a name of its
	// own.
	for (uint32_t v = 1; v <= 32; ++v) {
		const wxString name = GetKadOpcodeText(v);
		EXPECT_TRUE(name.StartsWith(wxT("KADEMLIA"))) << v;
		EXPECT_TRUE(names.insert(name).second) << name;
	}
}

TEST(DisplayTexts, TagNamesFollowTheirIdRanges)
{
	// The last row checks that the id is not cut to a byte: 0x123 would otherwise give the name of
	// 0x23.
	const TextCase cases[] = {
		{0x01, "ST_SERVERNAME"}, {0x0E, "ST_PREFERENCE"}, {0x10, "CT_NAME"}, {0x16, "CT_DEST"},
		{0x17, "CT_PEXIL_MISCOPTIONS2"}, {0x18, "ET_COMPRESSION"}, {0x22, "ET_OS_INFO"},
		{0x23, "TAG_FILENAME"}, {0x48, "TAG_CATEGORY"}, {0x4A, "TAG_MEDIA_ARTIST"},
		{0x59, "TAG_ENCRYPTION"}, {0x85, "ST_DYNIP"}, {0x88, "ST_SOFTFILES"}, {0x9A, "ST_FILES"},
		{0x00, "Unknown"}, {0x02, "Unknown"}, {0x0A, "Unknown"}, {0x0F, "Unknown"},
		{0x49, "Unknown"}, {0x5A, "Unknown"}, {0x86, "Unknown"}, {0x8A, "Unknown"},
		{0x94, "Unknown"}, {0x9B, "Unknown"}, {0xFF, "Unknown"}, {0x123, "Unknown"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(GetTagNameText(c.value), W(c.text)) << c.value;
	}

	// Every named id carries the prefix of its range, and every name is unique.
	auto prefixOf = [](uint32_t id) -> const char* {
		// ST_ covers two separate ranges with the other prefixes between them. An id outside all
		// ranges, such as 0x0F, gives a null pointer, so a name turning up there stops the test.
		if ((id >= 0x01 && id <= 0x0E) || (id >= 0x85 && id <= 0x9A)) return "ST_";
		if (id >= 0x10 && id <= 0x17) return "CT_";
		if (id >= 0x18 && id <= 0x22) return "ET_";
		if (id >= 0x23 && id <= 0x59) return "TAG_";
		return nullptr;
	};
	std::set<wxString> names;
	for (uint32_t id = 0; id <= 0x1FF; ++id) {
		const wxString name = GetTagNameText(id);
		// Ids without a name are skipped; the count at the end makes sure that no named id
		// disappears this way.
		if (name == wxT("Unknown")) {
			continue;
		}
		const char* prefix = prefixOf(id);
		ASSERT_NE(prefix, nullptr) << id;
		EXPECT_TRUE(name.StartsWith(W(prefix))) << id << " " << name;
		EXPECT_TRUE(names.insert(name).second) << name;
	}
	EXPECT_EQ(names.size(), 88u);
}

TEST(DisplayTexts, TagTypeNames)
{
	// The short string types carry their length in the type: 0x11 is 1 and 0x26 is 0x26 - 0x10 =
	// 22, while 0x10, which would be length 0, has no name. The high bit is not masked off, so
	// 0x91 is not read as 0x11.
	const TextCase cases[] = {
		{0x00, "TAGTYPE_INVALID"}, {0x01, "TAGTYPE_HASH"}, {0x02, "TAGTYPE_STRING"},
		{0x03, "TAGTYPE_UINT32"}, {0x04, "TAGTYPE_FLOAT32"}, {0x05, "TAGTYPE_BOOL"},
		{0x06, "TAGTYPE_BOOLARRAY"}, {0x07, "TAGTYPE_BLOB"}, {0x08, "TAGTYPE_UINT16"},
		{0x09, "TAGTYPE_UINT8"}, {0x0A, "TAGTYPE_BSOB"}, {0x11, "TAGTYPE_STR1"},
		{0x1A, "TAGTYPE_STR10"}, {0x26, "TAGTYPE_STR22"}, {0x27, "TAGTYPE_ADDRESS"},
		{0x28, "TAGTYPE_UINT64UINT64"}, {0x29, "TAGTYPE_UINT64"},
		{0x0B, "TAGTYPE_Unknown"}, {0x10, "TAGTYPE_Unknown"}, {0x2A, "TAGTYPE_Unknown"},
		{0x80, "TAGTYPE_Unknown"}, {0x91, "TAGTYPE_Unknown"}, {0xFFFFFFFF, "TAGTYPE_Unknown"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(GetTagTypeText(c.value), W(c.text)) << c.value;
	}
}

} // namespace
