// EC tags and their encoding inside a payload: tag trees to exact bytes and
// back, the smallest integer types, UTF-8 number fields, and the reader
// against hostile trees.

#include "ec/ECTag.h"

#include "base/I2PAddress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

std::string Bytes(std::initializer_list<int> values)
{
	std::string bytes;
	for (int v : values) {
		bytes.push_back(char(v));
	}
	return bytes;
}

std::string Hex(const std::string& bytes)
{
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	for (unsigned char c : bytes) {
		hex.push_back(digits[c >> 4]);
		hex.push_back(digits[c & 15]);
	}
	return hex;
}

std::string EncodeTag(const CECDataTag& tag, bool utf8)
{
	ECStringTagWriter writer(utf8);
	EXPECT_TRUE(writer.WriteTag(tag));
	return writer.bytes;
}

std::string EncodePacket(const CECMessage& packet, bool utf8)
{
	ECStringTagWriter writer(utf8);
	EXPECT_TRUE(writer.WritePacket(packet));
	return writer.bytes;
}

bool DecodePacket(const std::string& bytes, bool utf8, CECMessage& packet)
{
	ECTagReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), utf8);
	return reader.ReadPacket(packet);
}

} // namespace

TEST(ECTag, IntegersTakeTheSmallestTypeWhateverTheArgumentWidth)
{
	struct Case {
		uint64_t value;
		uint8_t type;
		std::string data;
	};
	const std::vector<Case> cases = {
		{0, EC_TAGTYPE_UINT8, Bytes({0})},
		{200, EC_TAGTYPE_UINT8, Bytes({200})},
		{255, EC_TAGTYPE_UINT8, Bytes({255})},
		{256, EC_TAGTYPE_UINT16, Bytes({1, 0})},
		{0xFFFF, EC_TAGTYPE_UINT16, Bytes({0xFF, 0xFF})},
		{0x10000, EC_TAGTYPE_UINT32, Bytes({0, 1, 0, 0})},
		{0xFFFFFFFF, EC_TAGTYPE_UINT32, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
		{0x100000000ull, EC_TAGTYPE_UINT64, Bytes({0, 0, 0, 1, 0, 0, 0, 0})},
	};
	for (const Case& c : cases) {
		const CECDataTag tag(ECT_ITEM_ID, c.value);
		EXPECT_EQ(c.type, tag.GetType()) << c.value;
		EXPECT_EQ(c.data, std::string(reinterpret_cast<const char*>(tag.GetData()), tag.GetDataLength())) << c.value;
		EXPECT_EQ(c.value, tag.GetInt());
	}
	EXPECT_EQ(EC_TAGTYPE_UINT8, CECDataTag(ECT_ITEM_ID, uint32_t(7)).GetType());
	EXPECT_EQ(EC_TAGTYPE_UINT8, CECDataTag(ECT_ITEM_ID, uint16_t(7)).GetType());
}

TEST(ECTag, ValuesAndGettersOnTheWrongType)
{
	const CECDataTag empty(ECT_STRING, wxString());
	EXPECT_EQ(EC_TAGTYPE_STRING, empty.GetType());
	EXPECT_EQ(1u, empty.GetDataLength());
	const CECDataTag text(ECT_CLIENT_NAME, wxString::FromUTF8("Gr\xC3\xBC\xC3\x9F" "e"));
	EXPECT_EQ(8u, text.GetDataLength());
	EXPECT_EQ(wxString::FromUTF8("Gr\xC3\xBC\xC3\x9F" "e"), text.GetStringData());
	EXPECT_EQ(0u, text.GetInt());
	EXPECT_EQ(std::string(16, '\0'), text.GetHash());

	const CECDataTag number(ECT_ITEM_ID, uint64_t(300));
	EXPECT_EQ(wxString(), number.GetStringData());
	EXPECT_EQ(0.0, number.GetDoubleData());

	const CECDataTag real(ECT_GRAPH_LAST_TIME, 1234.5678);
	EXPECT_EQ("1234.57", std::string(reinterpret_cast<const char*>(real.GetData())));
	EXPECT_NEAR(1234.57, real.GetDoubleData(), 1e-9);
	EXPECT_EQ("1e+07", std::string(reinterpret_cast<const char*>(CECDataTag(0, 1e7).GetData())));

	const CECMessage packet(ECOP_GET_STATS);
	EXPECT_EQ(0u, packet.GetTagByNameSafe(ECT_CLIENT_ID).GetInt());
	EXPECT_EQ(wxString(), packet.GetTagByNameSafe(ECT_CLIENT_ID).GetStringData());
	EXPECT_EQ(ECDL_FULL, packet.GetDetailLevel());
	EXPECT_EQ(0u, CECMessage(ECOP_GET_STATS, ECDL_FULL).GetChildCount());
	EXPECT_EQ(ECDL_INCREMENTAL, CECMessage(ECOP_GET_STATS, ECDL_INCREMENTAL).GetDetailLevel());
}

TEST(ECTag, LengthCountsChildrenWithTheirFixedFields)
{
	CECDataTag inner(ECT_ITEM_ID, uint64_t(1));         // 1 data byte
	CECDataTag first(ECT_STRING, wxString(wxT("ab")));  // 3 data bytes
	CECDataTag second(ECT_DOWNLOAD_COMMENTS, size_t(0), nullptr);
	second.AddTag(inner);
	CECDataTag parent(ECT_DOWNLOAD, uint64_t(0x1234));  // 2 data bytes
	parent.AddTag(first);
	parent.AddTag(second);
	// 2 + (3 + 7) + ((1 + 7) + 7 + 2)
	EXPECT_EQ(2u + 10u + 17u, parent.GetTagLen());
}

TEST(ECTag, TreesToExactBytesAndBack)
{
	struct Case {
		const char* what;
		CECMessage packet;
		bool utf8;
		std::string bytes;
	};
	std::vector<Case> cases;
	{
		CECMessage p(ECOP_AUTH_REQUEST);
		p.AddTag(CECDataTag(ECT_CLIENT_NAME, "py"));
		p.AddTag(CECDataTag(ECT_PROTOCOL_VERSION, uint64_t(0x0204)));
		cases.push_back({"login request, big-endian", p, false,
			Bytes({0x02, 0x00, 0x02, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x03, 'p', 'y', 0x00, 0x00, 0x04, 0x03, 0x00,
				0x00, 0x00, 0x02, 0x02, 0x04})});
		cases.push_back({"login request, UTF-8 numbers", p, true,
			Bytes({0x02, 0x02, 0xC8, 0x80, 0x06, 0x03, 'p', 'y', 0x00, 0x04, 0x03, 0x02, 0x02, 0x04})});
	}
	{
		CECMessage p(ECOP_STATS);
		CECDataTag lines(ECT_STATS_LOGLINES, size_t(0), nullptr);
		lines.AddTag(CECDataTag(ECT_STRING, "x"));
		p.AddTag(lines);
		cases.push_back({"container with one child", p, false,
			Bytes({0x0C, 0x00, 0x01, 0x04, 0x07, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x00, 0x06, 0x00, 0x00,
				0x00, 0x02, 'x', 0x00})});
	}
	{
		// Long lengths in UTF-8 form: 300 data bytes is C4 AC.
		CECMessage p(ECOP_GRAPHS);
		const std::string data(300, 'd');
		p.AddTag(CECDataTag(ECT_GRAPH_DATA, data.size(), data.data()));
		cases.push_back({"300 data bytes", p, true,
			Bytes({0x45, 0x01, 0xE3, 0x98, 0x88, 0x01, 0xC4, 0xAC}) + data});
	}
	for (const Case& c : cases) {
		EXPECT_EQ(Hex(c.bytes), Hex(EncodePacket(c.packet, c.utf8))) << c.what;
		CECMessage back;
		ASSERT_TRUE(DecodePacket(c.bytes, c.utf8, back)) << c.what;
		EXPECT_EQ(c.packet.GetOpCode(), back.GetOpCode()) << c.what;
		EXPECT_TRUE(back == c.packet) << c.what;
	}
}

TEST(ECTag, ChildFlagWithCountZeroLeavesTheWholeLengthAsData)
{
	// Name 5 with the flag, custom, length 2, count 0, two data bytes.
	const std::string bytes = Bytes({0x01, 0x00, 0x01, 0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 'a', 'b'});
	CECMessage packet;
	ASSERT_TRUE(DecodePacket(bytes, false, packet));
	const CECDataTag& tag = packet.GetFirstTagSafe();
	EXPECT_EQ(ECT_CONNSTATE, tag.GetName());
	EXPECT_EQ(0u, tag.GetChildCount());
	EXPECT_EQ(2u, tag.GetDataLength());
}

TEST(ECTag, UTF8NumbersInTheirMinimalForms)
{
	struct Case {
		uint32_t value;
		std::string bytes;
	};
	const std::vector<Case> cases = {
		{0, Bytes({0x00})},
		{0x7F, Bytes({0x7F})},
		{0x80, Bytes({0xC2, 0x80})},
		{300, Bytes({0xC4, 0xAC})},
		{0x7FF, Bytes({0xDF, 0xBF})},
		{0x800, Bytes({0xE0, 0xA0, 0x80})},
		{0xFFFF, Bytes({0xEF, 0xBF, 0xBF})},
		{0x10000, Bytes({0xF0, 0x90, 0x80, 0x80})},
		{0x200000, Bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
		{0x4000000, Bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
		{0x7FFFFFFF, Bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
	};
	for (const Case& c : cases) {
		std::string out;
		ASSERT_TRUE(EncodeUTF8Number(c.value, out));
		EXPECT_EQ(Hex(c.bytes), Hex(out)) << c.value;
		ECTagReader reader(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), true);
		uint32_t back = 1;
		ASSERT_TRUE(reader.ReadNumber(back, 4)) << c.value;
		EXPECT_EQ(c.value, back);
	}
	std::string out;
	EXPECT_FALSE(EncodeUTF8Number(0x80000000u, out));
}

TEST(ECTag, MalformedUTF8NumbersAreRefused)
{
	const std::vector<std::pair<const char*, std::string>> cases = {
		{"two bytes for a value below 0x80", Bytes({0xC1, 0xBF})},
		{"two bytes for zero", Bytes({0xC0, 0x80})},
		{"three bytes for 0x7FF", Bytes({0xE0, 0x9F, 0xBF})},
		{"six bytes for a five-byte value", Bytes({0xFC, 0x80, 0x80, 0x80, 0x80, 0x80})},
		{"seven-byte form", Bytes({0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80})},
		{"0xFF", Bytes({0xFF})},
		{"continuation byte first", Bytes({0x80})},
		{"cut off", Bytes({0xE0, 0xA0})},
		{"bad continuation", Bytes({0xC4, 0x2C})},
		{"nothing", std::string()},
	};
	for (const auto& c : cases) {
		ECTagReader reader(reinterpret_cast<const uint8_t*>(c.second.data()), c.second.size(), true);
		uint32_t value = 0;
		EXPECT_FALSE(reader.ReadNumber(value, 4)) << c.first;
	}
}

TEST(ECTag, HostileTreesAreRefusedBeforeAnythingLarge)
{
	struct Case {
		const char* what;
		std::string bytes;
		bool utf8;
	};
	// One top-level tag whose children count claims 65535 children.
	const std::string countPastEnd = Bytes({0x09, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF});
	// Tags nested 10000 deep, each with one child.
	std::string deep = Bytes({0x09, 0x00, 0x01});
	for (int i = 0; i < 10000; ++i) {
		deep += Bytes({0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
	}
	const std::vector<Case> cases = {
		{"no opcode", std::string(), false},
		{"no tag count", Bytes({0x09}), false},
		{"tag count past the end", Bytes({0x09, 0x00, 0x05}), false},
		{"children count past the end", countPastEnd, false},
		{"data length past the end", Bytes({0x09, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0xFF, 0xFF, 0xFF, 'a'}), false},
		{"children longer than the tag", Bytes({0x09, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
			0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x05}), false},
		{"nested 10000 deep", deep, false},
		{"UTF-8 count past the end", Bytes({0x09, 0xEF, 0xBF, 0xBF, 0x00}), true},
	};
	for (const Case& c : cases) {
		CECMessage packet;
		EXPECT_FALSE(DecodePacket(c.bytes, c.utf8, packet)) << c.what;
	}
}

TEST(ECTag, NestingUpTo32DeepIsRead)
{
	for (const int depth : {32, 33}) {
		CECDataTag tag(ECT_STRING, "leaf");
		for (int i = 1; i < depth; ++i) {
			CECDataTag parent(ECT_STRING, size_t(0), nullptr);
			parent.AddTag(tag);
			tag = parent;
		}
		CECMessage packet(ECOP_STRINGS);
		packet.AddTag(tag);
		CECMessage back;
		EXPECT_EQ(depth <= ECTagReader::MaxDepth, DecodePacket(EncodePacket(packet, false), false, back)) << depth;
	}
}

TEST(ECTag, StringWithoutItsNulReadsUpToTheEnd)
{
	const std::string bytes = Bytes({0x06, 0x00, 0x01, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 'o', 'k'});
	CECMessage packet;
	ASSERT_TRUE(DecodePacket(bytes, false, packet));
	EXPECT_EQ(wxString(wxT("ok")), packet.GetFirstTagSafe().GetStringData());
}

TEST(ECTag, ChildCountsNeverWrap)
{
	// A list of n entries at a depth (0: the packet's own tags), in both
	// number forms. A full list goes out with its exact count and reads back
	// whole; one entry more is kept in the tree (nothing is dropped without
	// a word) and the writer refuses the packet instead of writing a count
	// that wraps (65536 would read back as 0, in either form).
	struct Case {
		size_t entries;
		int depth;
		// Offset of the list's count field in the big-endian payload.
		size_t countAt;
	};
	const std::vector<Case> cases = {
		{CECDataTag::MaxChildren, 0, 1},
		{CECDataTag::MaxChildren, 1, 10},
		{CECDataTag::MaxChildren, 2, 19},
		{CECDataTag::MaxChildren + 1, 0, 1},
		{CECDataTag::MaxChildren + 1, 1, 10},
		{CECDataTag::MaxChildren + 1, 2, 19},
	};
	for (const Case& c : cases) {
		const std::string what = std::to_string(c.entries) + " entries at depth " + std::to_string(c.depth);
		CECDataTag list(ECT_STATS_LOGLINES, size_t(0), nullptr);
		for (size_t i = 0; i < c.entries; ++i) {
			list.AddTag(CECDataTag(ECT_ITEM_ID, uint64_t(i & 0xFF)));
		}
		ASSERT_EQ(c.entries, list.GetChildCount()) << what;
		CECMessage packet(ECOP_STATS);
		if (c.depth == 0) {
			for (const CECDataTag& entry : list.GetChildren()) {
				packet.AddTag(entry);
			}
		} else {
			CECDataTag tree = list;
			for (int level = 1; level < c.depth; ++level) {
				CECDataTag outer(ECT_STATS_LOGLINES, size_t(0), nullptr);
				outer.AddTag(std::move(tree));
				tree = std::move(outer);
			}
			packet.AddTag(std::move(tree));
		}
		const bool fits = c.entries <= CECDataTag::MaxChildren;
		EXPECT_EQ(!fits, packet.HasOverfullList()) << what;
		for (const bool utf8 : {false, true}) {
			ECStringTagWriter writer(utf8);
			EXPECT_EQ(fits, writer.WritePacket(packet)) << what << (utf8 ? " (UTF-8)" : "");
			EXPECT_EQ(!fits, writer.MetOverfullList()) << what << (utf8 ? " (UTF-8)" : "");
			if (!fits) {
				continue;
			}
			if (!utf8) {
				EXPECT_EQ(Hex(Bytes({0xFF, 0xFF})), Hex(writer.bytes.substr(c.countAt, 2))) << what;
			}
			CECMessage back;
			ASSERT_TRUE(DecodePacket(writer.bytes, utf8, back)) << what;
			EXPECT_TRUE(back == packet) << what << (utf8 ? " (UTF-8)" : "");
		}
	}
}

TEST(ECTag, AnOverfullListDeepInATreeIsFound)
{
	// Only the list past the count counts, wherever it sits; full lists
	// beside it do not.
	CECDataTag full(ECT_STATS_LOGLINES, size_t(0), nullptr);
	for (size_t i = 0; i < CECDataTag::MaxChildren; ++i) {
		full.AddTag(CECDataTag(ECT_ITEM_ID, uint64_t(1)));
	}
	CECDataTag overfull = full;
	overfull.AddTag(CECDataTag(ECT_ITEM_ID, uint64_t(1)));

	CECMessage fine(ECOP_SHARED_FILES);
	fine.AddTag(full);
	fine.AddTag(CECDataTag(ECT_STRING, "between"));
	fine.AddTag(full);
	EXPECT_FALSE(fine.HasOverfullList());

	CECDataTag holder(ECT_CLIENT, size_t(0), nullptr);
	holder.AddTag(CECDataTag(ECT_STRING, "first"));
	holder.AddTag(overfull);
	CECMessage bad(ECOP_SHARED_FILES);
	bad.AddTag(full);
	bad.AddTag(holder);
	EXPECT_TRUE(bad.HasOverfullList());
	EXPECT_FALSE(holder.GetChildren()[0].HasOverfullList());
	ECStringTagWriter writer(false);
	EXPECT_FALSE(writer.WritePacket(bad));
	EXPECT_TRUE(writer.MetOverfullList());
}

TEST(ECTag, CacheLeavesOutUnchangedValues)
{
	CECTagCache cache;
	CECDataTag tree(ECT_DOWNLOAD, uint64_t(1));
	tree.AddTag(CECDataTag(ECT_FILE_SOURCES, uint64_t(200)), &cache);
	tree.AddTag(CECDataTag(ECT_FILE_SOURCES, uint64_t(200)), &cache);
	EXPECT_EQ(1u, tree.GetChildCount());

	// The same value as 16-bit and then as 32-bit is unchanged.
	tree.AddTag(CECDataTag(ECT_FILE_SIZE, uint16_t(300)), &cache);
	tree.AddTag(CECDataTag(ECT_FILE_SIZE, uint32_t(300)), &cache);
	EXPECT_EQ(2u, tree.GetChildCount());

	tree.AddTag(CECDataTag(ECT_FILE_NAME, "a"), &cache);
	tree.AddTag(CECDataTag(ECT_FILE_NAME, "a"), &cache);
	tree.AddTag(CECDataTag(ECT_FILE_NAME, "b"), &cache);
	EXPECT_EQ(4u, tree.GetChildCount());

	const uint8_t hash[16] = {1};
	tree.AddTag(CECDataTag::Hash(ECT_FILE_HASH, hash), &cache);
	tree.AddTag(CECDataTag::Hash(ECT_FILE_HASH, hash), &cache);
	EXPECT_EQ(5u, tree.GetChildCount());

	CECDataTag container(ECT_DOWNLOAD_COMMENTS, size_t(0), nullptr);
	container.AddTag(CECDataTag(ECT_DOWNLOAD_COMMENTS, "nice"));
	tree.AddTag(container, &cache);
	tree.AddTag(container, &cache);
	EXPECT_EQ(6u, tree.GetChildCount());
}

TEST(ECTag, CacheFastPathsAgreeWithTagsInAnyOrder)
{
	CECTagCache cache;
	const wxString longName(wxT("a name well beyond the bytes a tag keeps inside itself \u00e9"));
	EXPECT_TRUE(cache.ChangedInt(ECT_FILE_SOURCES, 70000));
	EXPECT_TRUE(cache.ChangedText(ECT_FILE_NAME, longName));
	EXPECT_TRUE(cache.ChangedBytes(ECT_FILE_HASH, EC_TAGTYPE_HASH16, std::string(16, 'h').data(), 16));
	// The same values as tags, asked for in another order: unchanged.
	EXPECT_FALSE(cache.Changed(CECDataTag::Hash(ECT_FILE_HASH,
		reinterpret_cast<const uint8_t*>(std::string(16, 'h').data()))));
	EXPECT_FALSE(cache.Changed(CECDataTag(ECT_FILE_NAME, longName)));
	EXPECT_FALSE(cache.Changed(CECDataTag(ECT_FILE_SOURCES, uint32_t(70000))));
	EXPECT_FALSE(cache.ChangedText(ECT_FILE_NAME, longName));
	EXPECT_TRUE(cache.ChangedText(ECT_FILE_NAME, longName + wxT("!")));
	EXPECT_TRUE(cache.ChangedInt(ECT_FILE_SOURCES, 70001));
	// A name sent as another kind counts as changed.
	EXPECT_TRUE(cache.Changed(CECDataTag(ECT_FILE_SOURCES, "70001")));
	EXPECT_EQ(3u, cache.GetCount());
}

TEST(ECTag, RealsAsSixSignificantDigits)
{
	// The form a front-end parses: printf's %.6g in the C locale (the
	// texts are Python's "%.6g" of each value).
	const struct {
		double value;
		const char* text;
	} cases[] = {
		{0.0, "0"},
		{-0.0, "-0"},
		{1.0, "1"},
		{0.5, "0.5"},
		{1234.5678, "1234.57"},
		{999999.5, "1e+06"},
		{123456.0, "123456"},
		{1234567.0, "1.23457e+06"},
		{0.0001, "0.0001"},
		{0.00001234567, "1.23457e-05"},
		{-98.76543, "-98.7654"},
		{1e300, "1e+300"},
		{3.0e-320, "2.99997e-320"},
		{1.0 / 0.0, "inf"},
		{-1.0 / 0.0, "-inf"},
	};
	for (const auto& c : cases) {
		const CECDataTag tag(ECT_CLIENT_DOWN_SPEED, c.value);
		EXPECT_EQ(EC_TAGTYPE_DOUBLE, tag.GetType());
		ASSERT_GT(tag.GetDataLength(), 0u);
		EXPECT_EQ(std::string(c.text) + std::string(1, '\0'),
			std::string(reinterpret_cast<const char*>(tag.GetData()), tag.GetDataLength()))
			<< c.text;
	}
}

TEST(ECTag, CacheKeepsLongValuesWithinBoundsAcrossChanges)
{
	// Values of every length move between the entry and the buffer, grow,
	// shrink and change kind; what is kept must stay what was last sent,
	// and the buffer must not grow with the number of changes.
	CECTagCache cache;
	const uint8_t destination[387] = {7, 1, 2};
	std::vector<std::string> kept(6);
	size_t largest = 0;
	for (int round = 0; round < 400; ++round) {
		for (uint16_t name = 0; name < 6; ++name) {
			const size_t length = size_t((round * 37 + name * 11) % 120);
			const std::string text(length, char('a' + (round + name) % 26));
			if (name == 5) {
				// Destination bytes with one byte changed every other round.
				uint8_t raw[387];
				std::memcpy(raw, destination, sizeof raw);
				raw[386] = uint8_t(round / 2);
				const std::string bytes(reinterpret_cast<const char*>(raw), sizeof raw);
				EXPECT_EQ(bytes != kept[name], cache.ChangedBytes(ECT_CLIENT_DEST, EC_TAGTYPE_I2PDEST, raw, sizeof raw));
				kept[name] = bytes;
				continue;
			}
			const bool wasText = kept[name].size() > 0 && kept[name][0] == 'T';
			if (round % 5 == name % 5) {
				// The same name as an integer for a round.
				EXPECT_TRUE(cache.ChangedInt(ECT_FILE_NAME + name, length));
				kept[name] = "I";
				continue;
			}
			const std::string expected = "T" + text;
			EXPECT_EQ(!wasText || expected != kept[name],
				cache.ChangedText(ECT_FILE_NAME + name, wxString::FromAscii(text.c_str())))
				<< "round " << round << " name " << name;
			// Asked again: unchanged.
			EXPECT_FALSE(cache.ChangedText(ECT_FILE_NAME + name, wxString::FromAscii(text.c_str())));
			kept[name] = expected;
		}
		largest = std::max(largest, cache.GetBufferCapacity());
	}
	EXPECT_EQ(6u, cache.GetCount());
	// At most five texts of 119 bytes and one destination live at once.
	EXPECT_LE(largest, 2048u);
}

TEST(ECTag, CacheTableKeepsEachIdsCacheThroughGrowthAndErasure)
{
	// Ids in runs and scattered (as ECIDs, server ids and friends come),
	// erased and made again: each id finds its own cache, references stay
	// good while others are made, and an erased cache comes back empty.
	CECTagCacheTable table;
	std::vector<uint32_t> ids;
	for (uint32_t i = 0; i < 3000; ++i) {
		ids.push_back(i < 2000 ? i + 1 : 0x80000000u + i * 7919u);
	}
	ids.push_back(0);
	ids.push_back(0xFFFFFFFFu);
	CECTagCache& first = table.Get(ids[0]);
	EXPECT_TRUE(first.ChangedInt(ECT_FILE_SIZE, 1));
	for (uint32_t id : ids) {
		EXPECT_TRUE(table.Get(id).ChangedInt(ECT_FILE_SIZE, uint64_t(id) + 2)) << id;
	}
	EXPECT_EQ(ids.size(), table.Count());
	// Made before all the others, found again in place.
	EXPECT_EQ(&first, &table.Get(ids[0]));
	for (size_t i = 0; i < ids.size(); i += 3) {
		table.Erase(ids[i]);
	}
	table.Erase(12345678u); // never made
	for (size_t i = 0; i < ids.size(); ++i) {
		EXPECT_EQ(i % 3 != 0, table.Has(ids[i])) << ids[i];
		if (i % 3 != 0) {
			EXPECT_FALSE(table.Get(ids[i]).ChangedInt(ECT_FILE_SIZE, uint64_t(ids[i]) + 2)) << ids[i];
		}
	}
	// Erased and made again, many times over: empty each time, and the
	// table does not fill with erased slots.
	for (int round = 0; round < 20; ++round) {
		for (size_t i = 0; i < ids.size(); i += 3) {
			CECTagCache& cache = table.Get(ids[i]);
			EXPECT_EQ(0u, cache.GetCount());
			EXPECT_TRUE(cache.ChangedInt(ECT_FILE_SIZE, 5));
			table.Erase(ids[i]);
		}
	}
	EXPECT_EQ(ids.size() - (ids.size() + 2) / 3, table.Count());
	table.Clear();
	EXPECT_EQ(0u, table.Count());
	EXPECT_FALSE(table.Has(ids[1]));
	EXPECT_EQ(0u, table.Get(ids[1]).GetCount());
}

TEST(ECTag, LongDataSurvivesCopiesAndMoves)
{
	const std::string data(300, 'q');
	CECDataTag tag(ECT_GRAPH_DATA, data.size(), data.data());
	CECDataTag copy = tag;
	CECDataTag moved = std::move(copy);
	CECDataTag shortTag(ECT_FILE_SIZE, uint64_t(7));
	moved = shortTag;
	EXPECT_EQ(7u, moved.GetInt());
	moved = tag;
	ASSERT_EQ(300u, moved.GetDataLength());
	EXPECT_EQ(data, std::string(reinterpret_cast<const char*>(moved.GetData()), moved.GetDataLength()));
	EXPECT_TRUE(moved == tag);
}

TEST(ECTag, TextsAsUTF8WithOrWithoutNonASCII)
{
	const struct {
		wxString text;
		std::string utf8;
	} cases[] = {
		{wxT(""), ""},
		{wxT("plain name.mkv"), "plain name.mkv"},
		{wxT("caf\u00e9 \u4e2d"), "caf\xc3\xa9 \xe4\xb8\xad"},
	};
	for (const auto& c : cases) {
		const CECDataTag tag(ECT_FILE_NAME, c.text);
		EXPECT_EQ(c.utf8 + std::string(1, '\0'), std::string(reinterpret_cast<const char*>(tag.GetData()),
			tag.GetDataLength()));
		EXPECT_EQ(c.text, tag.GetStringData());
		// The cache sees the same text the same way whichever form it keeps.
		CECTagCache cache;
		EXPECT_TRUE(cache.ChangedText(ECT_FILE_NAME, c.text));
		EXPECT_FALSE(cache.Changed(tag));
		EXPECT_TRUE(cache.ChangedText(ECT_FILE_NAME, c.text + wxT("\u00e9")));
		EXPECT_TRUE(cache.ChangedText(ECT_FILE_NAME, c.text));
	}
}

TEST(ECBlockPool, SizesRoundToTheirClass)
{
	const struct {
		size_t bytes;
		size_t rounded;
	} cases[] = {
		{0, 0},
		{1, 16},
		{16, 16},
		{17, 32},
		{56 * 21, 1280},
		{1024, 1024},
		{1025, 1280},
		{387, 400},
		{4095, 4096},
		{4096, 4096},
		{4097, 4097},
		{100000, 100000},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(c.rounded, ECBlockPool::RoundUp(c.bytes)) << c.bytes;
	}
}

TEST(ECBlockPool, FreedBlocksAreHandedOutAgainByClassWithinTheLimit)
{
	ECBlockPool::Release();
	EXPECT_EQ(0u, ECBlockPool::KeptBytes());
	EXPECT_EQ(nullptr, ECBlockPool::Allocate(0));
	ECBlockPool::Free(nullptr, 64);

	// A block freed is kept and comes back for any size of its class; the
	// last freed first.
	void* a = ECBlockPool::Allocate(1100);
	void* b = ECBlockPool::Allocate(1200);
	std::memset(a, 1, 1100);
	std::memset(b, 2, 1280);
	ECBlockPool::Free(a, 1100);
	ECBlockPool::Free(b, 1280);
	EXPECT_EQ(2 * 1280u, ECBlockPool::KeptBytes());
#if defined(__SANITIZE_ADDRESS__)
	// A kept block is out of bounds for its former user.
	EXPECT_TRUE(__asan_address_is_poisoned(a));
#endif
	// Another class gets a block of its own.
	void* other = ECBlockPool::Allocate(1024);
	EXPECT_NE(a, other);
	EXPECT_NE(b, other);
	ECBlockPool::Free(other, 1024);
	EXPECT_EQ(2 * 1280u + 1024u, ECBlockPool::KeptBytes());
	void* again = ECBlockPool::Allocate(1025);
	EXPECT_EQ(b, again);
	std::memset(again, 3, 1280);
	EXPECT_EQ(a, ECBlockPool::Allocate(1280));
	EXPECT_EQ(1024u, ECBlockPool::KeptBytes());
	ECBlockPool::Free(a, 1280);
	ECBlockPool::Free(again, 1280);

	// Larger blocks are not kept.
	void* large = ECBlockPool::Allocate(5000);
	std::memset(large, 4, 5000);
	ECBlockPool::Free(large, 5000);
	EXPECT_EQ(2 * 1280u + 1024u, ECBlockPool::KeptBytes());

	// Beyond two batches of a class, a thread's blocks go to the store,
	// a batch at a time, and the store hands them out to any thread whose
	// list of the class is empty; past its limit, to the system.
	ECBlockPool::Release();
	const size_t batch = ECBlockPool::BatchOf(4096);
	EXPECT_EQ(32u, batch);
	std::vector<void*> blocks;
	for (size_t i = 0; i < ECBlockPool::SharedLimit / 4096 + 4 * batch; ++i) {
		blocks.push_back(ECBlockPool::Allocate(4096));
	}
	for (size_t i = 0; i < 2 * batch - 1; ++i) {
		ECBlockPool::Free(blocks[i], 4096);
	}
	EXPECT_EQ((2 * batch - 1) * 4096, ECBlockPool::KeptBytes());
	EXPECT_EQ(0u, ECBlockPool::SharedBytes());
	ECBlockPool::Free(blocks[2 * batch - 1], 4096);
	EXPECT_EQ(batch * 4096, ECBlockPool::KeptBytes());
	EXPECT_EQ(batch * 4096, ECBlockPool::SharedBytes());
	// The oldest went: the last freed is still the first handed out here.
	void* last = ECBlockPool::Allocate(4096);
	EXPECT_EQ(blocks[2 * batch - 1], last);
	ECBlockPool::Free(last, 4096);
	// Another thread takes a batch of the store's, the latest given.
	std::vector<void*> there;
	std::thread taker([&] {
		for (size_t i = 0; i < batch + 1; ++i) {
			there.push_back(ECBlockPool::Allocate(4096));
		}
		for (void* block : there) {
			ECBlockPool::Free(block, 4096);
		}
		ECBlockPool::Release();
	});
	taker.join();
	ASSERT_EQ(batch + 1, there.size());
	EXPECT_EQ(blocks[0], there[batch - 1]);
	EXPECT_EQ(blocks[batch - 1], there[0]);
	EXPECT_EQ(batch * 4096, ECBlockPool::KeptBytes());
	EXPECT_EQ(0u, ECBlockPool::SharedBytes());
	// This thread's list holds the second batch; the first was the other
	// thread's and went back to the system with it.
	for (size_t i = 0; i < 2 * batch; ++i) {
		blocks[i] = ECBlockPool::Allocate(4096);
	}
	EXPECT_EQ(0u, ECBlockPool::KeptBytes());
	// Everything freed: the store fills up to its limit, the rest goes.
	for (void* block : blocks) {
		ECBlockPool::Free(block, 4096);
	}
	EXPECT_LT(ECBlockPool::KeptBytes(), 2 * batch * 4096);
	EXPECT_LE(ECBlockPool::SharedBytes(), ECBlockPool::SharedLimit);
	EXPECT_GT(ECBlockPool::SharedBytes(), ECBlockPool::SharedLimit - batch * 4096);
	ECBlockPool::Release();
	EXPECT_EQ(0u, ECBlockPool::KeptBytes());
	EXPECT_EQ(0u, ECBlockPool::SharedBytes());
}

namespace {

// A tree as an object's: values of every kind, long texts and
// destinations, a nested list.
CECDataTag PooledTree(uint32_t id, size_t children)
{
	CECDataTag tree(ECT_CLIENT, id);
	const std::string raw(387, char(id));
	for (size_t i = 0; i < children; ++i) {
		switch (i % 4) {
			case 0:
				tree.EmplaceTag(uint16_t(ECT_CLIENT_SCORE), uint64_t(id) * 1000003u + i);
				break;
			case 1:
				tree.EmplaceTag(uint16_t(ECT_CLIENT_NAME),
					wxString::Format(wxT("a client name long enough for a block of its own %u %zu"), id, i));
				break;
			case 2:
				tree.AddTag(CECDataTag(ECT_CLIENT_DEST, raw.size(), raw.data()));
				break;
			default: {
				CECDataTag list(ECT_DOWNLOAD_COMMENTS, size_t(0), nullptr);
				list.AddTag(CECDataTag(ECT_DOWNLOAD_COMMENTS, wxString(wxT("a comment, also past the inline bytes"))));
				list.AddTag(CECDataTag(ECT_DOWNLOAD_COMMENTS, uint8_t(i)));
				tree.AddTag(std::move(list));
			}
		}
	}
	return tree;
}

} // namespace

TEST(ECBlockPool, TreesGrowMoveBetweenTreesAndAreFreedOnAnyThread)
{
	// Lists grown through every class and past the largest, long data,
	// trees moved into others and copied; the bytes stay those of a tree
	// made afresh, whichever thread made or frees the blocks.
	for (size_t children : {size_t(1), size_t(21), size_t(40), size_t(73), size_t(300)}) {
		const std::string expected = EncodeTag(PooledTree(7, children), false);
		CECDataTag answer(ECT_CLIENT, size_t(0), nullptr);
		answer.AddTag(PooledTree(7, children));
		CECDataTag copy = answer;
		// Made on another thread, moved into this thread's tree.
		CECDataTag fromThread;
		std::thread maker([&] { fromThread = PooledTree(7, children); });
		maker.join();
		answer.AddTag(std::move(fromThread));
		EXPECT_EQ(expected, EncodeTag(answer.GetChildren()[0], false)) << children;
		EXPECT_EQ(expected, EncodeTag(answer.GetChildren()[1], false)) << children;
		EXPECT_EQ(expected, EncodeTag(copy.GetChildren()[0], false)) << children;
		// Freed on another thread, which keeps the blocks until it ends.
		size_t keptThere = 0;
		std::thread freer([&] {
			CECDataTag gone = std::move(answer);
			gone = CECDataTag();
			keptThere = ECBlockPool::KeptBytes();
		});
		freer.join();
		EXPECT_GT(keptThere, children * sizeof(CECDataTag));
		EXPECT_EQ(0u, answer.GetChildCount());
		// The blocks of this thread's copy are handed out again for a new
		// tree here.
		copy = CECDataTag();
		EXPECT_GT(ECBlockPool::KeptBytes(), 0u);
		EXPECT_EQ(expected, EncodeTag(PooledTree(7, children), false));
	}
	ECBlockPool::Release();
}

TEST(ECTag, CacheReservedForAnObjectKeepsItsValuesInOneBufferAndMoves)
{
	// Room made for a client's values: its four destinations and texts
	// fit without the buffer being made again.
	CECTagCache cache;
	cache.Reserve(40, 4 * 387 + 256);
	const size_t reserved = cache.GetBufferCapacity();
	EXPECT_GE(reserved, 4u * 387 + 256);
	uint8_t raw[387];
	for (uint16_t i = 0; i < 4; ++i) {
		std::memset(raw, i + 1, sizeof raw);
		EXPECT_TRUE(cache.ChangedBytes(ECT_CLIENT_DEST + i, EC_TAGTYPE_I2PDEST, raw, sizeof raw));
	}
	EXPECT_TRUE(cache.ChangedText(ECT_CLIENT_NAME, wxT("a name of more than eight characters")));
	EXPECT_EQ(reserved, cache.GetBufferCapacity());
	// A reservation after the first value changes nothing.
	cache.Reserve(100, 10000);
	EXPECT_EQ(reserved, cache.GetBufferCapacity());

	// Moved whole: the values go along, the cache left behind is empty and
	// usable.
	CECTagCache moved(std::move(cache));
	EXPECT_EQ(0u, cache.GetCount());
	EXPECT_EQ(0u, cache.GetBufferCapacity());
	EXPECT_TRUE(cache.ChangedText(ECT_CLIENT_NAME, wxT("a name of more than eight characters")));
	EXPECT_EQ(5u, moved.GetCount());
	EXPECT_FALSE(moved.ChangedText(ECT_CLIENT_NAME, wxT("a name of more than eight characters")));
	std::memset(raw, 3, sizeof raw);
	EXPECT_FALSE(moved.ChangedBytes(ECT_CLIENT_DEST + 2, EC_TAGTYPE_I2PDEST, raw, sizeof raw));
	cache = std::move(moved);
	EXPECT_EQ(5u, cache.GetCount());
	EXPECT_FALSE(cache.ChangedBytes(ECT_CLIENT_DEST + 2, EC_TAGTYPE_I2PDEST, raw, sizeof raw));
	raw[0] = 9;
	EXPECT_TRUE(cache.ChangedBytes(ECT_CLIENT_DEST + 2, EC_TAGTYPE_I2PDEST, raw, sizeof raw));
	EXPECT_EQ(0u, moved.GetCount());
}

TEST(ECTag, CacheHandsBackTheBytesAChangedValueIsMadeFrom)
{
	// A changed ASCII text gives the bytes its tag is made from, any other
	// text none; an unchanged one is left out either way.
	const wxString texts[] = {wxT(""), wxT("short"), wxT("eightch"), wxT("a name well past eight characters.mkv"),
		wxT("caf\u00e9"), wxT("a longer name with an \u00e9 in it")};
	CECTagCache cache;
	for (int round = 0; round < 2; ++round) {
		for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
			const wxString& text = texts[i];
			const wxString sent = round == 0 ? text : text + wxT("x");
			const uint16_t name = uint16_t(ECT_FILE_NAME + i);
			const uint8_t* ascii = reinterpret_cast<const uint8_t*>(1);
			ASSERT_TRUE(cache.ChangedText(name, sent, ascii)) << i;
			const CECDataTag expected(name, sent);
			if (sent.IsAscii()) {
				ASSERT_NE(nullptr, ascii) << i;
				EXPECT_TRUE(CECDataTag(name, EC_TAGTYPE_STRING, ascii, sent.length()) == expected) << i;
			} else {
				EXPECT_EQ(nullptr, ascii) << i;
			}
			EXPECT_FALSE(cache.ChangedText(name, sent, ascii)) << i;
			EXPECT_EQ(nullptr, ascii) << i;
			EXPECT_FALSE(cache.Changed(expected)) << i;
		}
	}

	// A destination: its raw bytes once when new or changed, then none; the
	// tag made from them is the tag made from the destination.
	std::vector<uint8_t> raw(CI2PAddress::RAW_SIZE, 0);
	for (size_t i = 0; i < 384; ++i) {
		raw[i] = uint8_t(i * 7 + 1);
	}
	CI2PAddress first;
	first.SetRawDestination(raw.data());
	raw[100] ^= 0xFF;
	CI2PAddress second;
	second.SetRawDestination(raw.data());
	const CI2PAddress* sent[] = {&first, &first, &second, &second, &first};
	const bool changed[] = {true, false, true, false, true};
	CECTagCache destinations;
	// Another value before it, so the destination lies in the buffer.
	EXPECT_TRUE(destinations.ChangedText(ECT_CLIENT_NAME, wxT("a client name past eight")));
	for (size_t i = 0; i < 5; ++i) {
		const uint8_t* kept = destinations.ChangedDestination(ECT_CLIENT_DEST, *sent[i]);
		EXPECT_EQ(changed[i], kept != nullptr) << i;
		if (kept) {
			EXPECT_TRUE(CECDataTag(ECT_CLIENT_DEST, EC_TAGTYPE_I2PDEST, kept, CI2PAddress::RAW_SIZE)
				== CECDataTag(ECT_CLIENT_DEST, *sent[i]))
				<< i;
		}
		EXPECT_FALSE(destinations.Changed(CECDataTag(ECT_CLIENT_DEST, *sent[i]))) << i;
	}
	// Kept before as other bytes of the same name: compared with them.
	uint8_t other[CI2PAddress::RAW_SIZE];
	second.CopyRawDestination(other);
	EXPECT_TRUE(destinations.ChangedBytes(ECT_CLIENT_UDP_DEST, EC_TAGTYPE_I2PDEST, other, sizeof other));
	EXPECT_EQ(nullptr, destinations.ChangedDestination(ECT_CLIENT_UDP_DEST, second));
	EXPECT_NE(nullptr, destinations.ChangedDestination(ECT_CLIENT_UDP_DEST, first));
	EXPECT_EQ(3u, destinations.GetCount());
}
