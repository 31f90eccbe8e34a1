// Search, publish and notes packets against a node's local index, as peers
// send them.

#include "kademlia/Entry.h"
#include "kademlia/Indexed.h"
#include "kademlia/ListenerFixture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kademlia;
using kad_test::Bytes;
using kad_test::ListenerFixture;
using kad_test::MakeDestination;
using kad_test::SentDatagram;

namespace {

const CKadId128 FILE_ID(0xF11E0000, 1, 2, 3);
const CKadId128 KEYWORD_ID(0x11110000, 4, 5, 6);

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (const auto& part : parts) {
		out.insert(out.end(), part.begin(), part.end());
	}
	return out;
}

std::vector<uint8_t> IdBytes(const CKadId128& id)
{
	CMemFile out;
	out.WriteUInt128(id);
	return Bytes(out);
}

// Low byte first, as the packets hold numbers: 0x8003 becomes 03 80.
std::vector<uint8_t> U16(uint16_t v)
{
	return {uint8_t(v), uint8_t(v >> 8)};
}

// Low byte first: 101 becomes 65 in hex followed by seven zero bytes.
std::vector<uint8_t> U64(uint64_t v)
{
	std::vector<uint8_t> out;
	for (int i = 0; i < 8; ++i) {
		out.push_back(uint8_t(v >> (8 * i)));
	}
	return out;
}

std::vector<uint8_t> Tags(const TagList& tags)
{
	CMemFile out;
	tags.WriteTo(out);
	return Bytes(out);
}

// The three tags a published file has here. The size is written as a 64-bit number so that values
// above 32 bits can be tried.
TagList FileTags(const wxString& name, uint64_t size)
{
	TagList tags;
	tags.push_back(CTag(TAG_FILENAME, name, STRING_UTF8));
	tags.push_back(CTag(TAG_FILESIZE, size, 64));
	tags.push_back(CTag(TAG_FILETYPE, wxString(wxT("Video"))));
	return tags;
}

// The results of a search answer datagram.
std::vector<std::pair<CKadId128, TagList>> Results(const SentDatagram& datagram)
{
	CMemFile in = datagram.Payload();
	// A Kad2 answer has one more id ahead of the target than a Kad1 answer. It has to be skipped,
	// or the count would be read from the middle of an id.
	if (datagram.Opcode() == KADEMLIA2_SEARCH_RES) {
		in.ReadUInt128();
	}
	in.ReadUInt128();
	const uint16_t count = in.ReadUInt16();
	std::vector<std::pair<CKadId128, TagList>> results;
	for (uint16_t i = 0; i < count; ++i) {
		const CKadId128 id = in.ReadUInt128();
		// Reading the list also moves the stream to the next result, so the order of the reads
		// matters.
		results.emplace_back(id, TagList(in, true));
	}
	return results;
}

// Returns the first tag with this id, or null. The pointer leads into the list that was passed in,
// so that list must outlive it.
const CTag* FindTag(const TagList& tags, uint8_t id)
{
	for (const CTag& tag : tags) {
		if (tag.GetNameID() == id) {
			return &tag;
		}
	}
	return nullptr;
}

// The test class is the listener fixture itself, so sender, node and Receive are used directly,
// and each test starts with a node and an index of its own.
class KadIndexPackets : public ::testing::Test, public ListenerFixture {
protected:
	std::vector<SentDatagram> OfOpcode(uint8_t opcode)
	{
		std::vector<SentDatagram> out;
		// Take empties the sender, so datagrams of other opcodes are gone after this call.
		for (const SentDatagram& d : sender.Take()) {
			if (d.Opcode() == opcode) {
				out.push_back(d);
			}
		}
		return out;
	}

	// A Kad2 source publish of FILE_ID by the destination.
	std::string PublishSource(const CI2PAddress& from, const CKadId128& sourceId, const TagList& tags)
	{
		return Receive(KADEMLIA2_PUBLISH_SOURCE_REQ, Concat({IdBytes(FILE_ID), IdBytes(sourceId), Tags(tags)}), from);
	}

	std::vector<std::pair<CKadId128, TagList>> AskSources(uint64_t size = 0)
	{
		// Drops what was sent earlier, so that the single answer expected below can only belong to
		// this request.
		sender.Take();
		// The request is the file id, a 16-bit start position and a 64-bit file size.
		EXPECT_EQ(Receive(KADEMLIA2_SEARCH_SOURCE_REQ, Concat({IdBytes(FILE_ID), U16(0), U64(size)}), asker), "");
		const auto answers = OfOpcode(KADEMLIA2_SEARCH_RES);
		// A function that returns a value cannot use ASSERT_EQ, so the next line has to cope with
		// an empty list itself.
		EXPECT_EQ(answers.size(), 1u);
		return answers.empty() ? std::vector<std::pair<CKadId128, TagList>>() : Results(answers[0]);
	}

	CI2PAddress asker = MakeDestination(0xA5CE0001);
};

// A publisher names a UDP destination that is not its own. The stored source must have the sender
// of the datagram there, or anyone could direct downloaders to a third party; the stream
// destination is taken from its tag.
TEST_F(KadIndexPackets, ASourceIsWhereItsDatagramCameFrom)
{
	const CI2PAddress publisher = MakeDestination(0x50B10001);
	const CI2PAddress victim = MakeDestination(0x71C71001);
	const CI2PAddress stream = MakeDestination(0x50B10002);
	// Taken from the last: the named UDP destination would come first.
	TagList tags;
	tags.push_back(CTag(TAG_SOURCETYPE, 1, 8));
	tags.push_back(CTag(TAG_SOURCEDEST, stream));
	tags.push_back(CTag(TAG_SOURCEUDEST, victim));
	ASSERT_EQ(PublishSource(publisher, CKadId128(1, 1, 1, 1), tags), "");
	const auto answers = OfOpcode(KADEMLIA2_PUBLISH_RES);
	ASSERT_EQ(answers.size(), 1u);
	// The acknowledgement also goes to the sender and not to the destination named in the tag.
	EXPECT_TRUE(answers[0].destination.IsSameDestinationAs(publisher));

	const auto results = AskSources();
	ASSERT_EQ(results.size(), 1u);
	const CTag* udp = FindTag(results[0].second, TAG_SOURCEUDEST);
	ASSERT_TRUE(udp);
	EXPECT_TRUE(udp->GetAddr().IsSameDestinationAs(publisher));
	const CTag* tcp = FindTag(results[0].second, TAG_SOURCEDEST);
	ASSERT_TRUE(tcp);
	EXPECT_TRUE(tcp->GetAddr().IsSameDestinationAs(stream));

	// Without TAG_SOURCETYPE nothing is stored or answered.
	TagList plain;
	plain.push_back(CTag(TAG_SOURCEDEST, stream));
	// The packet is accepted without an error but has no effect: no acknowledgement goes out, and
	// the count stays at the one source from above.
	ASSERT_EQ(PublishSource(MakeDestination(0x50B10003), CKadId128(2, 2, 2, 2), plain), "");
	EXPECT_TRUE(OfOpcode(KADEMLIA2_PUBLISH_RES).empty());
	EXPECT_EQ(node->Indexed().CountSources(FILE_ID), 1u);
}

TEST_F(KadIndexPackets, ReplacingASourceNeedsTheWholeDestination)
{
	TagList tags;
	tags.push_back(CTag(TAG_SOURCETYPE, 1, 8));
	tags.push_back(CTag(TAG_SOURCEDEST, MakeDestination(0x50B10002)));
	ASSERT_EQ(PublishSource(MakeDestination(0x50B10001), CKadId128(1, 1, 1, 1), tags), "");
	// Another publisher whose destinations share both codes.
	TagList forged;
	forged.push_back(CTag(TAG_SOURCETYPE, 1, 8));
	forged.push_back(CTag(TAG_SOURCEDEST, MakeDestination(0x50B10002, 1)));
	// Shared codes are not enough to take over an entry: the count grows to 2 and the first source
	// stays.
	ASSERT_EQ(PublishSource(MakeDestination(0x50B10001, 1), CKadId128(3, 3, 3, 3), forged), "");
	EXPECT_EQ(node->Indexed().CountSources(FILE_ID), 2u);
	// The same publisher again replaces its own.
	ASSERT_EQ(PublishSource(MakeDestination(0x50B10001), CKadId128(1, 1, 1, 1), tags), "");
	// Here the full destinations match, so the entry is replaced and the count remains 2.
	EXPECT_EQ(node->Indexed().CountSources(FILE_ID), 2u);
}

TEST_F(KadIndexPackets, KeywordPublishAnswersAndBadItems)
{
	const CI2PAddress publisher = MakeDestination(0x50B10001);
	// Kad1: one answer per item.
	std::vector<uint8_t> kad1 = Concat({IdBytes(KEYWORD_ID), U16(3)});
	for (uint32_t i = 0; i < 3; ++i) {
		// The files have the same name under one keyword and differ in id and size, so they are
		// kept as three entries.
		kad1 = Concat({kad1, IdBytes(CKadId128(i, 0, 0, 1)), Tags(FileTags(wxT("holiday.avi"), 100 + i))});
	}
	ASSERT_EQ(Receive(KADEMLIA_PUBLISH_REQ, kad1, publisher), "");
	EXPECT_EQ(OfOpcode(KADEMLIA_PUBLISH_RES).size(), 3u);

	// Kad2: one answer; items of size 0, above 2^38, and with every
	// interpreted tag of a wrong type are refused.
	TagList wrongTypes;
	// A number for the name and texts for the numeric tags and the destination: such tags are not
	// usable, which leaves the item with neither name nor size.
	wrongTypes.push_back(CTag(TAG_FILENAME, 12345, 32));
	wrongTypes.push_back(CTag(TAG_FILESIZE, wxString(wxT("100"))));
	wrongTypes.push_back(CTag(TAG_SOURCETYPE, wxString(wxT("1"))));
	wrongTypes.push_back(CTag(TAG_SOURCEDEST, wxString(wxT("dest"))));
	// The limit itself is allowed: of the sizes 0, 2^38 + 1 and 2^38 only the last is stored. One
	// bad item does not stop the ones after it.
	std::vector<uint8_t> kad2 = Concat({IdBytes(KEYWORD_ID), U16(4),
		IdBytes(CKadId128(9, 0, 0, 1)), Tags(FileTags(wxT("empty.avi"), 0)),
		IdBytes(CKadId128(9, 0, 0, 2)), Tags(FileTags(wxT("huge.avi"), (uint64_t(1) << 38) + 1)),
		IdBytes(CKadId128(9, 0, 0, 3)), Tags(wrongTypes),
		IdBytes(CKadId128(9, 0, 0, 4)), Tags(FileTags(wxT("fine.avi"), uint64_t(1) << 38))});
	ASSERT_EQ(Receive(KADEMLIA2_PUBLISH_KEY_REQ, kad2, publisher), "");
	EXPECT_EQ(OfOpcode(KADEMLIA2_PUBLISH_RES).size(), 1u);
	// Counts the files stored, not the different keywords: three from the Kad1 packet and fine.avi
	// from this one, all under one keyword.
	EXPECT_EQ(node->Indexed().GetKeywordCount(), 4u);

	// Items beyond what an entry keeps are refused, in the same packet as
	// one that is kept: 255 tags; a few long texts; a single huge text (in
	// a datagram of its own, as datagrams hold 10240 bytes).
	TagList many = FileTags(wxT("many.avi"), 10);
	// FileTags supplies 3 tags and the loop adds 252. The ids run through 0x90 to 0x9F again and
	// again, clear of the tags that are interpreted.
	while (many.size() < 255) {
		many.push_back(CTag(uint8_t(0x90 + many.size() % 16), uint64_t(many.size()), 32));
	}
	// No single text is very long here; it is the sum that goes too far, five times 850 = 4250
	// characters.
	TagList longTexts = FileTags(wxT("long.avi"), 10);
	for (uint8_t id = 0x90; id < 0x95; ++id) {
		longTexts.push_back(CTag(id, wxString(wxT('t'), 850)));
	}
	TagList huge = FileTags(wxT("huge.avi"), 10);
	huge.push_back(CTag(TAG_DESCRIPTION, wxString(wxT('h'), 5000)));
	ASSERT_EQ(Receive(KADEMLIA2_PUBLISH_KEY_REQ,
				  Concat({IdBytes(KEYWORD_ID), U16(3), IdBytes(CKadId128(9, 0, 0, 5)), Tags(many),
					  IdBytes(CKadId128(9, 0, 0, 6)), Tags(longTexts), IdBytes(CKadId128(9, 0, 0, 8)),
					  Tags(FileTags(wxT("kept.avi"), 10))}),
				  publisher),
		"");
	ASSERT_EQ(Receive(KADEMLIA2_PUBLISH_KEY_REQ,
				  Concat({IdBytes(KEYWORD_ID), U16(1), IdBytes(CKadId128(9, 0, 0, 7)), Tags(huge)}), publisher),
		"");
	// There is one answer for each packet, including the one whose only item was refused.
	EXPECT_EQ(OfOpcode(KADEMLIA2_PUBLISH_RES).size(), 2u);
	// Only kept.avi was added to the four from before, though it stood behind two refused items.
	EXPECT_EQ(node->Indexed().GetKeywordCount(), 5u);
	// A count past the end stores what came and raises the end of data.
	EXPECT_NE(Receive(KADEMLIA2_PUBLISH_KEY_REQ,
				  Concat({IdBytes(KEYWORD_ID), U16(60000), IdBytes(CKadId128(9, 0, 0, 9)),
					  Tags(FileTags(wxT("last.avi"), 10))}),
				  publisher),
		"");
	// The item that was complete is in the index before the reader runs out of data, so an error
	// does not mean that nothing was stored.
	EXPECT_EQ(node->Indexed().GetKeywordCount(), 6u);
}

TEST_F(KadIndexPackets, KeywordSearchRequestsAndExpressions)
{
	const CI2PAddress publisher = MakeDestination(0x50B10001);
	std::vector<uint8_t> publish = Concat({IdBytes(KEYWORD_ID), U16(5)});
	// Five files with sizes 100 to 104, which the size expression below can tell apart.
	for (uint32_t i = 0; i < 5; ++i) {
		publish = Concat({publish, IdBytes(CKadId128(i, 0, 0, 1)), Tags(FileTags(wxT("holiday.avi"), 100 + i))});
	}
	ASSERT_EQ(Receive(KADEMLIA2_PUBLISH_KEY_REQ, publish, publisher), "");
	sender.Take();

	// Start position 3, with and without an expression.
	const std::vector<uint8_t> sizeAtLeast101 = Concat({{0x08}, U64(101), {3, TAG_FILESIZE}});
	// The top bit of the 16-bit field says that an expression follows; the lower 15 bits are the
	// start position, here 3.
	ASSERT_EQ(Receive(KADEMLIA2_SEARCH_KEY_REQ, Concat({IdBytes(KEYWORD_ID), U16(0x8003), sizeAtLeast101}), asker), "");
	auto answers = OfOpcode(KADEMLIA2_SEARCH_RES);
	ASSERT_EQ(answers.size(), 1u);
	// Sizes 101 to 104 give four matches, and skipping three leaves one. Without the expression,
	// five entries less three leave the two expected below.
	EXPECT_EQ(Results(answers[0]).size(), 1u);
	ASSERT_EQ(Receive(KADEMLIA2_SEARCH_KEY_REQ, Concat({IdBytes(KEYWORD_ID), U16(0x0003)}), asker), "");
	answers = OfOpcode(KADEMLIA2_SEARCH_RES);
	ASSERT_EQ(answers.size(), 1u);
	EXPECT_EQ(Results(answers[0]).size(), 2u);

	// Refused expressions get no answer.
	std::vector<uint8_t> deep;
	// Each pair opens an operator whose operands should follow, so the list nests 1000 levels
	// deep. A parser that recursed without a limit would use up stack for each level.
	for (int i = 0; i < 1000; ++i) {
		deep.insert(deep.end(), {0x00, 0x00});
	}
	const std::string stringTerm = "holiday";
	const struct {
		const char* what;
		std::vector<uint8_t> expression;
	} refused[] = {
		{"1000 deep", deep},
		{"unknown operator", {0x00, 0x07, 0x01, 0x01, 0x00, 'a', 0x01, 0x01, 0x00, 'b'}},
		{"unknown comparison", Concat({{0x08}, U64(1), {6, TAG_FILESIZE}})},
		{"unknown kind", {0x05}},
	};
	// Refusal shows in two ways: Receive returns the error text, and the asker gets no datagram,
	// not even an empty result.
	for (const auto& c : refused) {
		EXPECT_EQ(Receive(KADEMLIA2_SEARCH_KEY_REQ, Concat({IdBytes(KEYWORD_ID), U16(0x8000), c.expression}), asker),
			"Invalid search expression")
			<< c.what;
		EXPECT_TRUE(OfOpcode(KADEMLIA2_SEARCH_RES).empty()) << c.what;
	}

	// String terms of 0 and 65535 bytes match nothing but are answered.
	std::vector<uint8_t> longTerm{0x01, 0xFF, 0xFF};
	longTerm.insert(longTerm.end(), 65535, 'h');
	for (const auto& term : {std::vector<uint8_t>{0x01, 0x00, 0x00}, longTerm}) {
		EXPECT_EQ(Receive(KADEMLIA2_SEARCH_KEY_REQ, Concat({IdBytes(KEYWORD_ID), U16(0x8000), term}), asker), "");
		answers = OfOpcode(KADEMLIA2_SEARCH_RES);
		ASSERT_EQ(answers.size(), 1u);
		// Unlike a refused expression, a valid term that matches nothing still gets an answer,
		// with a count of 0.
		EXPECT_TRUE(Results(answers[0]).empty());
	}

	// Kad1: restriction 0 is a keyword search without expression.
	ASSERT_EQ(Receive(KADEMLIA_SEARCH_REQ, Concat({IdBytes(KEYWORD_ID), {0}}), asker), "");
	answers = OfOpcode(KADEMLIA_SEARCH_RES);
	ASSERT_EQ(answers.size(), 1u);
	// The Kad1 request has no start position, so all five files come back.
	EXPECT_EQ(Results(answers[0]).size(), 5u);
	// Without the restriction byte, the 16 bytes of the id alone are an error.
	EXPECT_NE(Receive(KADEMLIA_SEARCH_REQ, IdBytes(KEYWORD_ID), asker), "");
}

TEST_F(KadIndexPackets, Kad1SourceSearchOfSeventeenBytes)
{
	TagList tags;
	tags.push_back(CTag(TAG_SOURCETYPE, 1, 8));
	tags.push_back(CTag(TAG_SOURCEDEST, MakeDestination(0x50B10002)));
	ASSERT_EQ(PublishSource(MakeDestination(0x50B10001), CKadId128(1, 1, 1, 1), tags), "");
	sender.Take();
	// The 16 bytes of the id and one restriction byte make 17. A value of 1 asks for sources,
	// where 0 asks for keywords, and no further data is needed.
	ASSERT_EQ(Receive(KADEMLIA_SEARCH_REQ, Concat({IdBytes(FILE_ID), {1}}), asker), "");
	const auto answers = OfOpcode(KADEMLIA_SEARCH_RES);
	ASSERT_EQ(answers.size(), 1u);
	EXPECT_EQ(Results(answers[0]).size(), 1u);
}

TEST_F(KadIndexPackets, NotesAreStoredAndFound)
{
	const CI2PAddress publisher = MakeDestination(0x50B10001);
	// Six tags are one more than the Kad1 request accepts, while the Kad2 request below takes the
	// same payload. This keeps the limit tied to the older opcode.
	TagList six;
	six.push_back(CTag(TAG_FILENAME, wxString(wxT("film.avi"))));
	six.push_back(CTag(TAG_FILESIZE, 100, 64));
	six.push_back(CTag(TAG_DESCRIPTION, wxString(wxT("a fine film"))));
	six.push_back(CTag(TAG_FILERATING, 4, 8));
	six.push_back(CTag(0x90, 1, 8));
	six.push_back(CTag(0x91, 1, 8));
	const std::vector<uint8_t> payload = Concat({IdBytes(FILE_ID), IdBytes(CKadId128(5, 5, 5, 5)), Tags(six)});
	EXPECT_EQ(Receive(KADEMLIA_PUBLISH_NOTES_REQ_DEPRECATED, payload, publisher),
		"CKademliaUDPListener::processPublishNotesRequest: entry->GetTagCount() == 0 || entry->GetTagCount() > 5");
	// The refusal comes before the index is touched.
	EXPECT_EQ(node->Indexed().GetNotesCount(), 0u);
	ASSERT_EQ(Receive(KADEMLIA2_PUBLISH_NOTES_REQ, payload, publisher), "");
	EXPECT_EQ(OfOpcode(KADEMLIA2_PUBLISH_RES).size(), 1u);
	EXPECT_EQ(node->Indexed().GetNotesCount(), 1u);

	ASSERT_EQ(Receive(KADEMLIA2_SEARCH_NOTES_REQ, Concat({IdBytes(FILE_ID), U64(0)}), asker), "");
	auto answers = OfOpcode(KADEMLIA2_SEARCH_RES);
	ASSERT_EQ(answers.size(), 1u);
	auto results = Results(answers[0]);
	ASSERT_EQ(results.size(), 1u);
	// A result is listed under the id of the note's publisher, not under the file searched for.
	EXPECT_EQ(results[0].first, CKadId128(5, 5, 5, 5));
	const CTag* comment = FindTag(results[0].second, TAG_DESCRIPTION);
	ASSERT_TRUE(comment);
	EXPECT_EQ(comment->GetString(), wxT("a fine film"));
	// The Kad1 notes search (32 bytes at least).
	ASSERT_EQ(Receive(KADEMLIA_SEARCH_NOTES_REQ, Concat({IdBytes(FILE_ID), IdBytes(FILE_ID)}), asker), "");
	EXPECT_EQ(OfOpcode(KADEMLIA_SEARCH_RES).size(), 1u);
}

TEST_F(KadIndexPackets, PublishAnswersMustBeRequested)
{
	const CI2PAddress peer = MakeDestination(0x50B10001);
	// The payload is the 16 bytes of the id and two more, hence the 18 in the error. No request of
	// this node went to the peer, so the answer is turned away.
	const std::string error = Receive(KADEMLIA2_PUBLISH_RES, Concat({IdBytes(FILE_ID), {5, 1}}), peer);
	EXPECT_NE(error.find("Received unrequested response packet, size (18)"), std::string::npos);
	EXPECT_NE(Receive(KADEMLIA_PUBLISH_RES, Concat({IdBytes(FILE_ID), {5}}), peer), "");
}

} // namespace

namespace {

// A node keeps what was published to it across a restart in its folder.
TEST(KadIndexRestart, PublishedSourcesSurviveTheNodesRestart)
{
	// Declared first, so the folder is removed only after the nodes that use it are gone.
	tolvo_test::TempDir dir;
	const CKadId128 ownId(0x11111111, 0x22222222, 0x33333333, 0x44444444);
	// Starts a node on the same folder with the same id and a clock that stands still at now. A
	// restart at a later time is thus another call with a larger number.
	auto start = [&](int64_t now) {
		Kademlia::KadNodeEnvironment env;
		env.clock = [now]() { return now; };
		env.configDir = wxString::FromUTF8(dir.Path().c_str()) + wxT("/");
		const CI2PAddress own = MakeDestination(0x51A70001);
		env.udpDestination = [own]() { return own; };
		CKadPreferences* prefs = new CKadPreferences();
		prefs->SetKadID(ownId);
		return std::unique_ptr<CKademlia>(new CKademlia(env, prefs));
	};
	TagList tags;
	tags.push_back(CTag(TAG_SOURCETYPE, 1, 8));
	tags.push_back(CTag(TAG_SOURCEDEST, MakeDestination(0x50B10002)));
	CMemFile payload;
	// ProcessNodePacket gets the whole datagram here, so the protocol header and the opcode are
	// written by hand before the payload.
	payload.WriteUInt8(OP_KADEMLIAHEADER);
	payload.WriteUInt8(KADEMLIA2_PUBLISH_SOURCE_REQ);
	payload.WriteUInt128(FILE_ID);
	payload.WriteUInt128(CKadId128(1, 1, 1, 1));
	tags.WriteTo(payload);
	const std::vector<uint8_t> datagram = Bytes(payload);
	{
		// The inner block destroys this node before the next one starts, so what that one knows
		// can only come from the folder.
		auto node = start(1700000000);
		node->ProcessNodePacket(datagram.data(), uint32_t(datagram.size()), MakeDestination(0x50B10001), false,
			KadUDPKey());
		EXPECT_EQ(node->Indexed().CountSources(FILE_ID), 1u);
	}
	// The node is a temporary that ends with this statement, so it too is gone before the last
	// start.
	EXPECT_EQ(start(1700000000 + 3600)->Indexed().CountSources(FILE_ID), 1u);
	// Past the five hours of src_index.dat nothing is left.
	EXPECT_EQ(start(1700000000 + 3600 + 18001)->Indexed().CountSources(FILE_ID), 0u);
}

} // namespace
