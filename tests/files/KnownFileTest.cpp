#include "files/KnownFile.h"

#include "base/Exceptions.h"
#include "base/Helpers.h"
#include "base/MemFile.h"
#include "files/FileHasher.h"
#include "files/KnownMetTestUtil.h"
#include "files/PartSizes.h"

#include "peers/PeerClient.h"

#include <gtest/gtest.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/sstream.h>

#include <ctime>
#include <string>
#include <vector>

using known_test::Bytes;
using known_test::HashOf;
using known_test::MakeRecord;
using known_test::RecordBytes;
using known_test::ScopedUAPPref;

namespace {

std::string LE16(uint16_t value)
{
	return std::string{char(value & 0xFF), char(value >> 8)};
}

std::string LE32(uint32_t value)
{
	std::string out;
	for (int i = 0; i < 4; ++i) {
		out += char((value >> (8 * i)) & 0xFF);
	}
	return out;
}

std::string HashBytes(const CMD4Digest& hash)
{
	return std::string(reinterpret_cast<const char*>(hash.GetHash()), CMD4Digest::HashSize);
}

// A string tag with raw value bytes (any bytes, valid text or not).
std::string RawStringTag(uint8_t nameId, const std::string& value)
{
	return std::string{char(0x82), char(nameId)} + LE32(0) + LE16(uint16_t(value.size())) + value;
}

std::string TagBytes(const TagList& tags)
{
	CMemFile out;
	tags.WriteTo(out);
	// The writer puts the count first; the builder adds its own.
	return Bytes(out).substr(1);
}

// A record put together field by field.
struct RecordBuilder {
	uint32_t date = 1000;
	CMD4Digest hash = HashOf(0x11);
	std::vector<CMD4Digest> parts;
	std::vector<std::string> tags;

	RecordBuilder& Tags(const TagList& list)
	{
		for (const CTag& tag : list) {
			TagList one;
			one.push_back(tag);
			tags.push_back(TagBytes(one));
		}
		return *this;
	}

	std::string Build() const
	{
		std::string out = LE32(date) + HashBytes(hash) + LE16(uint16_t(parts.size()));
		for (const CMD4Digest& part : parts) {
			out += HashBytes(part);
		}
		out += char(tags.size());
		for (const std::string& tag : tags) {
			out += tag;
		}
		return out;
	}
};

TagList NameAndSize(const wxString& name, uint64_t size)
{
	TagList tags;
	tags.emplace_back(TAG_FILENAME, name, STRING_UTF8);
	tags.emplace_back(TAG_FILESIZE, size, 0);
	return tags;
}

// Loads the record; the stream must be consumed whole.
bool Load(CKnownFile& file, const std::string& bytes)
{
	CMemFile in(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
	const bool ok = file.LoadFromFile(in);
	EXPECT_EQ(in.GetLength(), in.GetPosition());
	return ok;
}

const CTag* FindTag(const CAbstractFile& file, uint8_t id)
{
	for (const CTag& tag : file.GetTags()) {
		if (tag.GetNameID() == id) {
			return &tag;
		}
	}
	return nullptr;
}

} // namespace

TEST(KnownFileRecord, PartCountsFollowTheSize)
{
	struct Case {
		uint64_t size;
		uint16_t parts;
		uint32_t lastPart;
		uint16_t ed2kParts;
		uint16_t ed2kHashes;
		uint64_t aichBase;
	};
	const Case cases[] = {
		{0, 0, 0, 0, 0, EMBLOCKSIZE},
		{1, 1, 1, 1, 0, EMBLOCKSIZE},
		{PARTSIZE - 1, 1, PARTSIZE - 1, 1, 0, EMBLOCKSIZE},
		{PARTSIZE, 1, PARTSIZE, 2, 2, EMBLOCKSIZE},
		{PARTSIZE + 1, 2, 1, 2, 2, PARTSIZE},
		{3 * PARTSIZE, 3, PARTSIZE, 4, 4, PARTSIZE},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.size);
		CKnownFile file;
		file.SetFileSize(c.size);
		EXPECT_EQ(c.parts, file.GetPartCount());
		EXPECT_EQ(c.lastPart, file.GetLastPartSize());
		EXPECT_EQ(c.ed2kParts, file.GetED2KPartCount());
		EXPECT_EQ(c.ed2kHashes, file.GetED2KPartHashCount());
		EXPECT_EQ(c.size, file.GetAICHHashset()->GetHashTree().GetDataSize());
		EXPECT_EQ(c.aichBase, file.GetAICHHashset()->GetHashTree().GetBaseSize());
	}
}

TEST(KnownFileRecord, WritesTheGoldenBytesAndReadsThemBack)
{
	ScopedUAPPref manual(false);
	std::unique_ptr<CKnownFile> file = MakeRecord(wxT("a.txt"), 5, 0x5F5E1000, 0);
	uint8_t hash[16];
	for (int i = 0; i < 16; ++i) {
		hash[i] = uint8_t(i);
	}
	file->SetFileHash(CMD4Digest(hash));

	// -1 marks the tag serials, which come from a process-wide counter.
	const int S = -1;
	const std::vector<int> golden = {
		0x00, 0x10, 0x5E, 0x5F,                                                                         // date
		0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, // hash
		0x00, 0x00,                                                                                     // no parts
		0x07,                                                                                           // 7 tags
		0x98, 0x23, S, S, S, S, 0xEF, 0xBB, 0xBF, 'a', '.', 't', 'x', 't', // name, UTF-8 with mark
		0x95, 0x23, S, S, S, S, 'a', '.', 't', 'x', 't',                   // name, storage form
		0x89, 0x24, S, S, S, S, 0x05,                                      // size
		0x89, 0x45, S, S, S, S, 0x00,                                      // all-time bytes sent
		0x89, 0x46, S, S, S, S, 0x00,                                      // all-time requests
		0x89, 0x47, S, S, S, S, 0x00,                                      // all-time accepted
		0x89, 0x39, S, S, S, S, 0x01,                                      // upload priority normal
	};
	const std::string bytes = RecordBytes(*file);
	ASSERT_EQ(golden.size(), bytes.size());
	for (size_t i = 0; i < golden.size(); ++i) {
		if (golden[i] != S) {
			EXPECT_EQ(golden[i], uint8_t(bytes[i])) << "byte " << i;
		}
	}

	CKnownFile back;
	ASSERT_TRUE(Load(back, bytes));
	EXPECT_EQ(file->GetFileHash(), back.GetFileHash());
	EXPECT_EQ(wxT("a.txt"), back.GetFileName().GetPrintableName());
	EXPECT_EQ(5u, back.GetFileSize());
	EXPECT_EQ(0x5F5E1000u, back.GetFileDate());
	EXPECT_EQ(PR_NORMAL, back.GetUpPriority());
	EXPECT_FALSE(back.IsAutoUpPriority());
	EXPECT_TRUE(back.GetPartHashes().empty());
}

TEST(KnownFileRecord, StatisticsPublishTimesAndAICHHashRoundTrip)
{
	std::unique_ptr<CKnownFile> file = MakeRecord(wxT("b.bin"), 1000, 7, 0x22);
	file->AddAllTimeTransferred(5000000000ULL);
	file->AddAllTimeRequests(70000);
	file->AddAllTimeAccepted(3);
	file->SetLastPublishTimeKadSrc(uint32_t(std::time(nullptr)));
	file->SetNextPublishTimeKadNotes(123456);
	uint8_t raw[20];
	for (int i = 0; i < 20; ++i) {
		raw[i] = uint8_t(0xA0 + i);
	}
	file->GetAICHHashset()->SetMasterHash(CAICHHashValue(raw), AICH_HASHSETCOMPLETE);

	CKnownFile back;
	ASSERT_TRUE(Load(back, RecordBytes(*file)));
	EXPECT_EQ(5000000000ULL, back.GetAllTimeTransferred());
	EXPECT_EQ(70000u, back.GetAllTimeRequests());
	EXPECT_EQ(3u, back.GetAllTimeAccepted());
	EXPECT_EQ(file->GetLastPublishTimeKadSrc(), back.GetLastPublishTimeKadSrc());
	EXPECT_EQ(123456u, back.GetNextPublishTimeKadNotes());
	// A stored master hash is trusted as verified, not as a complete tree.
	EXPECT_EQ(CAICHHashValue(raw), back.GetAICHHashset()->GetMasterHash());
	EXPECT_EQ(AICH_VERIFIED, back.GetAICHHashset()->GetStatus());
	EXPECT_EQ(file->GetAICHMasterHashText(), back.GetAICHMasterHashText());
}

TEST(KnownFileRecord, UploadsOfThisRunCountTwiceButOnlyAllTimeIsStored)
{
	std::unique_ptr<CKnownFile> file = MakeRecord(wxT("c.bin"), 2000, 7, 0x23);
	file->AddAllTimeTransferred(1000);
	file->AddAllTimeRequests(10);
	file->AddAllTimeAccepted(4);
	file->AddTransferred(500);
	file->AddRequests(2);
	file->AddAccepted(1);
	EXPECT_EQ(500u, file->GetTransferred());
	EXPECT_EQ(2u, file->GetRequests());
	EXPECT_EQ(1u, file->GetAccepted());
	EXPECT_EQ(1500u, file->GetAllTimeTransferred());
	EXPECT_EQ(12u, file->GetAllTimeRequests());
	EXPECT_EQ(5u, file->GetAllTimeAccepted());

	// Kademlia's estimates only ever grow, and stop at 16 bits.
	file->RaiseKadSourceCounts(40, 7);
	file->RaiseKadSourceCounts(30, 9);
	EXPECT_EQ(40, file->GetTotalSourcesCount());
	EXPECT_EQ(9, file->GetCompleteSourcesCount());
	file->RaiseKadSourceCounts(70000, 0);
	EXPECT_EQ(0xFFFF, file->GetTotalSourcesCount());
	EXPECT_EQ(9, file->GetCompleteSourcesCount());

	const wxString text = file->BuildFeedbackText();
	EXPECT_TRUE(text.Contains(wxT("\nUploaded: 500 bytes (1 kB)\nRequested: 2 (12)\nAccepted: 1 (5)\n"))) << text;
	EXPECT_TRUE(text.EndsWith(wxT("\nComplete sources: 9\nTotal sources: 65535\n"))) << text;

	// The next run starts again from zero; all time goes on.
	CKnownFile back;
	ASSERT_TRUE(Load(back, RecordBytes(*file)));
	EXPECT_EQ(0u, back.GetTransferred());
	EXPECT_EQ(0u, back.GetRequests());
	EXPECT_EQ(0u, back.GetAccepted());
	EXPECT_EQ(0, back.GetTotalSourcesCount());
	EXPECT_EQ(1500u, back.GetAllTimeTransferred());
	EXPECT_EQ(12u, back.GetAllTimeRequests());
	EXPECT_EQ(5u, back.GetAllTimeAccepted());
}

TEST(KnownFileRecord, UploadPriorityTagIsMappedAndWrittenBack)
{
	struct Case {
		uint8_t stored;
		bool automatic;
		uint8_t priority;
		uint8_t written;
	};
	const Case cases[] = {
		{5, true, PR_HIGH, 5},
		{9, false, PR_NORMAL, 1},
		{3, false, PR_VERYHIGH, 3},
		{6, false, PR_POWERSHARE, 6},
		{0, false, PR_LOW, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(int(c.stored));
		TagList tags = NameAndSize(wxT("p.txt"), 10);
		tags.emplace_back(TAG_ULPRIORITY, uint64_t(c.stored), 0);
		CKnownFile file;
		ASSERT_TRUE(Load(file, RecordBuilder().Tags(tags).Build()));
		EXPECT_EQ(c.automatic, file.IsAutoUpPriority());
		EXPECT_EQ(c.priority, file.GetUpPriority());

		CKnownFile again;
		ASSERT_TRUE(Load(again, RecordBytes(file)));
		CMemFile out;
		again.WriteTags(out);
		out.Seek(0);
		const TagList written(out, true);
		bool found = false;
		for (const CTag& tag : written) {
			if (tag.GetNameID() == TAG_ULPRIORITY) {
				EXPECT_EQ(c.written, tag.GetInteger());
				found = true;
			}
		}
		EXPECT_TRUE(found);
	}
}

TEST(KnownFileRecord, SourcePublishTimeFarInTheFutureIsDropped)
{
	const uint64_t now = uint64_t(std::time(nullptr));
	for (const uint64_t stored : {now + 18000 + 100, now + 60}) {
		TagList tags = NameAndSize(wxT("k.txt"), 10);
		tags.emplace_back(TAG_KADLASTPUBLISHSRC, stored, 0);
		CKnownFile file;
		ASSERT_TRUE(Load(file, RecordBuilder().Tags(tags).Build()));
		EXPECT_EQ(stored > now + 18000 ? 0u : uint32_t(stored), file.GetLastPublishTimeKadSrc());
	}
}

TEST(KnownFileRecord, OwnTagsAreKeptDroppedTagsAreNotAndSourceCountsAreAdded)
{
	TagList tags = NameAndSize(wxT("t.txt"), 10);
	tags.emplace_back(0x4A, wxString(wxT("artist")));      // kept
	tags.emplace_back(TAG_SOURCES, uint64_t(77), 0);        // dropped
	tags.emplace_back(TAG_PERMISSIONS, uint64_t(1), 0);     // dropped
	tags.emplace_back(TAG_KADLASTPUBLISHKEY, uint64_t(1), 0); // dropped
	CKnownFile file;
	ASSERT_TRUE(Load(file, RecordBuilder().Tags(tags).Build()));

	ASSERT_EQ(3u, file.GetTags().size());
	EXPECT_EQ(wxT("artist"), file.GetTags()[0].GetString());
	EXPECT_EQ(0u, file.GetIntTagValue(TAG_SOURCES));
	EXPECT_EQ(0u, file.GetIntTagValue(TAG_COMPLETE_SOURCES));
	ASSERT_NE(nullptr, FindTag(file, TAG_SOURCES));
	ASSERT_NE(nullptr, FindTag(file, TAG_COMPLETE_SOURCES));
	EXPECT_EQ(nullptr, FindTag(file, TAG_PERMISSIONS));

	// Written back and read again: the same three, not doubled.
	CKnownFile again;
	ASSERT_TRUE(Load(again, RecordBytes(file)));
	EXPECT_EQ(3u, again.GetTags().size());
}

TEST(KnownFileRecord, FullListOfOwnTagsStillWrites)
{
	// 255 tags of its own plus the record's fixed ones cannot share one
	// count byte: the surplus goes, the record is still written.
	std::string record = RecordBuilder().Build();
	record.back() = char(255);
	std::string body = RawStringTag(TAG_FILENAME, "full.txt") + std::string{char(0x89), char(TAG_FILESIZE)} + LE32(0)
		+ std::string(1, char(10));
	for (int i = 0; i < 253; ++i) {
		body += std::string{char(0x89), char(0x60)} + LE32(0) + std::string(1, char(i));
	}
	CKnownFile file;
	ASSERT_TRUE(Load(file, record + body));
	EXPECT_EQ(255u, file.GetTags().size());

	CKnownFile again;
	ASSERT_TRUE(Load(again, RecordBytes(file)));
	EXPECT_EQ(wxT("full.txt"), again.GetFileName().GetPrintableName());
	EXPECT_EQ(10u, again.GetFileSize());
}

TEST(KnownFileRecord, HashSetOfSeveralParts)
{
	const uint64_t size = 2 * PARTSIZE + 5;
	const std::vector<CMD4Digest> parts = {HashOf(1), HashOf(2), HashOf(3)};
	const CMD4Digest fileHash = ComputeED2KFileHash(parts);

	RecordBuilder good;
	good.hash = fileHash;
	good.parts = parts;
	good.Tags(NameAndSize(wxT("big.bin"), size));
	CKnownFile file;
	ASSERT_TRUE(Load(file, good.Build()));
	EXPECT_EQ(parts, file.GetPartHashes());
	EXPECT_EQ(fileHash, file.GetFileHash());
	// Written back the same way.
	const size_t hashSetEnd = 4 + 16 + 2 + 3 * 16;
	EXPECT_EQ(good.Build().substr(0, hashSetEnd), RecordBytes(file).substr(0, hashSetEnd));

	// A hash of hashes that does not match: no part hashes, load fails.
	RecordBuilder wrongHash = good;
	wrongHash.hash = HashOf(0x77);
	CKnownFile broken;
	EXPECT_FALSE(Load(broken, wrongHash.Build()));
	EXPECT_TRUE(broken.GetPartHashes().empty());

	// Part hashes that do not fit the size.
	RecordBuilder tooFew = good;
	tooFew.parts.pop_back();
	tooFew.hash = ComputeED2KFileHash(tooFew.parts);
	CKnownFile shortSet;
	EXPECT_FALSE(Load(shortSet, tooFew.Build()));
}

TEST(KnownFileRecord, CheckedHashSetOfAnotherFileIsNotKept)
{
	CKnownFile file;
	file.SetFileSize(PARTSIZE * 2);
	const std::vector<CMD4Digest> parts = {HashOf(1), HashOf(2), HashOf(3)};
	file.SetFileHash(ComputeED2KFileHash(parts));

	struct Case {
		CMD4Digest hash;
		std::vector<CMD4Digest> parts;
		bool ok;
	};
	const Case cases[] = {
		{ComputeED2KFileHash(parts), parts, true},
		{HashOf(9), parts, false},                                                     // another file
		{ComputeED2KFileHash({HashOf(1), HashOf(2)}), {HashOf(1), HashOf(2)}, false}, // wrong count
	};
	for (const Case& c : cases) {
		std::string bytes = HashBytes(c.hash) + LE16(uint16_t(c.parts.size()));
		for (const CMD4Digest& part : c.parts) {
			bytes += HashBytes(part);
		}
		CMemFile in(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
		EXPECT_EQ(c.ok, file.ReadHashSet(in, true));
		EXPECT_EQ(c.ok ? parts.size() : 0u, file.GetPartHashes().size());
	}
}

TEST(KnownFileRecord, MalformedRecordsThrowOrFail)
{
	const std::string good = RecordBuilder().Tags(NameAndSize(wxT("m.txt"), 10)).Build();
	// Cut anywhere: a short read.
	for (size_t cut : {size_t(3), size_t(21), good.size() - 1}) {
		CKnownFile file;
		CMemFile in(reinterpret_cast<const uint8_t*>(good.data()), uint32_t(cut));
		EXPECT_THROW(file.LoadFromFile(in), CEOFException) << cut;
	}
	// A size that is no integer.
	RecordBuilder textSize;
	textSize.tags.push_back(RawStringTag(TAG_FILESIZE, "12"));
	CKnownFile file;
	EXPECT_THROW(Load(file, textSize.Build()), CInvalidPacket);

	// A size beyond what the network handles fails the record.
	CKnownFile huge;
	EXPECT_FALSE(Load(huge, RecordBuilder().Tags(NameAndSize(wxT("h.bin"), MAX_FILE_SIZE + 1)).Build()));
	EXPECT_EQ(0u, huge.GetFileSize());
}

TEST(KnownFileRecord, NamesThatAreNotValidUtf8StillLoad)
{
	// The marked form is UTF-8 or nothing; the storage form falls back to
	// single bytes.
	const std::string bad = "x\xFF\xFEy.txt";
	RecordBuilder builder;
	builder.tags.push_back(RawStringTag(TAG_FILENAME, "\xEF\xBB\xBF" + bad));
	builder.tags.push_back(RawStringTag(TAG_FILENAME, bad));
	TagList size;
	size.emplace_back(TAG_FILESIZE, uint64_t(10), 0);
	builder.Tags(size);
	CKnownFile file;
	ASSERT_TRUE(Load(file, builder.Build()));
	ASSERT_TRUE(file.GetFileName().IsOk());

	CKnownFile again;
	ASSERT_TRUE(Load(again, RecordBytes(file)));
	EXPECT_EQ(file.GetFileName().GetFileSystemName(), again.GetFileName().GetFileSystemName());
}

TEST(KnownFileRecord, AICHHashTagNeedsTwentyBytes)
{
	uint8_t raw[20] = {1, 2, 3};
	const wxString good = EncodeBase32(raw, sizeof(raw));
	for (const wxString& text : {good, good.Left(16), wxString(wxT("!!notbase32!!"))}) {
		TagList tags = NameAndSize(wxT("a.txt"), 10);
		tags.emplace_back(TAG_AICH_HASH, text, STRING_UTF8);
		CKnownFile file;
		ASSERT_TRUE(Load(file, RecordBuilder().Tags(tags).Build()));
		EXPECT_EQ(text == good, file.HasValidAICHMasterHash());
	}
}

TEST(KnownFileRecord, NameWithoutExtensions)
{
	const std::pair<const wxChar*, const wxChar*> cases[] = {
		{wxT("music.tar.gz"), wxT("music")},
		{wxT("music.tar.bz2"), wxT("music")},
		{wxT("music.gz"), wxT("music")},
		{wxT("song.mp3"), wxT("song")},
		{wxT("photo.jpeg"), wxT("photo")},
		{wxT("pack.7z"), wxT("pack")},
		{wxT("track.flac"), wxT("track.flac")},
		{wxT("Song.MP3"), wxT("Song")},
		{wxT("noextension"), wxT("noextension")},
		{wxT("photo.JPEG"), wxT("photo.JPEG")},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(wxString(c.second), GetNameWithoutExtensions(c.first)) << c.first;
	}
}

TEST(KnownFileRecord, TagsAreReplacedOnlyWithTheSameIdAndType)
{
	CKnownFile file;
	file.AddTagUnique(CTag(0x60, uint64_t(1), 32));
	file.AddTagUnique(CTag(0x60, uint64_t(2), 32));                 // replaces
	file.AddTagUnique(CTag(0x60, wxString(wxT("text"))));           // another type: appended
	file.AddTagUnique(CTag(0x00, uint64_t(3), 32));
	file.AddTagUnique(CTag(0x00, uint64_t(4), 32));                 // id 0 never matches
	ASSERT_EQ(4u, file.GetTags().size());
	EXPECT_EQ(2u, file.GetIntTagValue(0x60));
	EXPECT_EQ(0u, file.GetIntTagValue(0x61));
}

TEST(KnownFileRecord, RecordOfASearchResultHasItsPartCounts)
{
	CAbstractFile result;
	result.SetFileName(CFilePath(wxT("found.iso")));
	result.SetFileSize(PARTSIZE * 3);
	result.SetFileHash(HashOf(5));
	const CKnownFile file(result);
	EXPECT_EQ(HashOf(5), file.GetFileHash());
	EXPECT_EQ(wxT("found.iso"), file.GetFileName().GetPrintableName());
	EXPECT_EQ(4u, file.GetED2KPartHashCount());
	EXPECT_EQ(PARTSIZE * 3, file.GetAICHHashset()->GetHashTree().GetDataSize());
}

TEST(KnownFileRecord, SwappedHashSetsBelongToTheirNewFiles)
{
	CKnownFile a;
	CKnownFile b;
	CSHAHashSet* first = a.GetAICHHashset();
	CSHAHashSet* second = b.GetAICHHashset();
	a.SwapAICHHashset(b);
	EXPECT_EQ(second, a.GetAICHHashset());
	EXPECT_EQ(&a, second->GetOwner());
	EXPECT_EQ(first, b.GetAICHHashset());
	EXPECT_EQ(&b, first->GetOwner());
}

// The user's comment and rating live in the configuration file under the
// file's hash: read on first use, removed with both emptied, and a change
// makes the notes due again and every upload client ask for them again.
TEST(KnownFile, CommentAndRatingLiveInTheConfiguration)
{
	wxFileConfig* config = new wxFileConfig(wxEmptyString, wxEmptyString, wxEmptyString, wxEmptyString, 0);
	delete wxConfigBase::Set(config);
	CKnownFile file;
	file.SetFileHash(HashOf(0x5C));
	const wxString group = wxT("/") + file.GetFileHash().Encode().Upper() + wxT("/");
	config->Write(group + wxT("Comment"), wxT("good copy"));
	config->Write(group + wxT("Rate"), 4L);
	EXPECT_EQ(wxT("good copy"), file.GetComment());
	EXPECT_EQ(4, file.GetRating());

	CClientRef client(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 1));
	file.AddUploadingClient(client);
	file.SetNextPublishTimeKadNotes(12345);
	file.SetCommentAndRating(wxT("better"), 5);
	EXPECT_EQ(wxT("better"), config->Read(group + wxT("Comment"), wxEmptyString));
	EXPECT_EQ(5, config->Read(group + wxT("Rate"), 0L));
	EXPECT_EQ(0u, file.GetNextPublishTimeKadNotes());
	EXPECT_TRUE(client->IsCommentDirty());

	// Unchanged: nothing happens.
	client->SetCommentDirty(false);
	file.SetCommentAndRating(wxT("better"), 5);
	EXPECT_FALSE(client->IsCommentDirty());

	file.SetCommentAndRating(wxEmptyString, 0);
	EXPECT_FALSE(config->HasGroup(group));
	file.RemoveUploadingClient(client);
	delete wxConfigBase::Set(nullptr);
}

namespace {

// A configuration from the text of a configuration file, set as the
// program's; the one set before is deleted.
wxFileConfig* SetConfigFromText(const wxString& text)
{
	wxStringInputStream input(text);
	wxFileConfig* config = new wxFileConfig(input);
	delete wxConfigBase::Set(config);
	return config;
}

size_t RootGroupCount(wxConfigBase& config)
{
	const wxString path = config.GetPath();
	config.SetPath(wxT("/"));
	const size_t count = config.GetNumberOfGroups(false);
	config.SetPath(path.empty() ? wxString(wxT("/")) : path);
	return count;
}

CMD4Digest CommentHash(uint8_t first)
{
	uint8_t bytes[CMD4Digest::HashSize] = {first, 0xC0, 0x33};
	return CMD4Digest(bytes);
}

class KnownFileComments : public ::testing::Test {
protected:
	void TearDown() override { delete wxConfigBase::Set(nullptr); }

	// A new file object of the hash, which has read nothing yet.
	static std::unique_ptr<CKnownFile> FileOf(const CMD4Digest& hash)
	{
		std::unique_ptr<CKnownFile> file(new CKnownFile());
		file->SetFileHash(hash);
		return file;
	}

	// The text with the group name in lower case.
	static wxString LowerGroupName(const wxString& text)
	{
		const size_t end = text.find(wxT(']'));
		return text.Left(end).Lower() + text.Mid(end);
	}

	static wxString GroupText(const CMD4Digest& hash, const wxString& comment, long rate)
	{
		return wxT("[") + hash.Encode() + wxT("]\nComment=") + comment + wxT("\nRate=")
			+ wxString::Format(wxT("%ld"), rate) + wxT("\n");
	}
};

} // namespace

// Files with and without a group in the configuration file; the group name
// is found in either case, as the configuration's groups are, and groups
// that are no hash are left alone. Asking for a file without a group adds
// none to the configuration.
TEST_F(KnownFileComments, FilesWithAndWithoutAStoredComment)
{
	const CMD4Digest upper = CommentHash(1);
	const CMD4Digest lower = CommentHash(2);
	const CMD4Digest none = CommentHash(3);
	wxFileConfig* config = SetConfigFromText(wxT("[General]\nNick=me\n") + GroupText(upper, wxT("fine rip"), 5)
		+ LowerGroupName(GroupText(lower, wxT("bad audio"), 1)) + wxT("[Not a hash]\nComment=x\nRate=3\n")
		+ wxT("[") + none.Encode() + wxT("0]\nComment=too long\nRate=2\n"));
	const size_t groups = RootGroupCount(*config);

	struct Case {
		CMD4Digest hash;
		const wxChar* comment;
		uint8_t rating;
	};
	const Case cases[] = {
		{upper, wxT("fine rip"), 5},
		{lower, wxT("bad audio"), 1},
		{none, wxT(""), 0},
	};
	for (const Case& c : cases) {
		std::unique_ptr<CKnownFile> file = FileOf(c.hash);
		EXPECT_EQ(wxString(c.comment), file->GetComment()) << c.hash.Encode();
		EXPECT_EQ(c.rating, file->GetRating()) << c.hash.Encode();
	}
	for (uint8_t i = 10; i < 60; ++i) {
		EXPECT_EQ(wxEmptyString, FileOf(CommentHash(i))->GetComment());
	}
	EXPECT_EQ(groups, RootGroupCount(*config));
	EXPECT_FALSE(config->HasGroup(wxT("/") + none.Encode()));
	EXPECT_EQ(wxEmptyString, config->GetPath());
}

// A comment set through one file object is what another object of the same
// hash reads first, and so is its removal; a group written into the
// configuration before the first comment is read counts too.
TEST_F(KnownFileComments, CommentSetThroughOneFileIsReadByAnother)
{
	const CMD4Digest hash = CommentHash(4);
	const CMD4Digest other = CommentHash(5);
	wxFileConfig* config = SetConfigFromText(wxT("[General]\nNick=me\n"));
	config->Write(wxT("/") + other.Encode() + wxT("/Comment"), wxT("written before"));
	// Read from another path than the root: it is where it was afterwards.
	config->SetPath(wxT("/General"));
	EXPECT_EQ(wxEmptyString, FileOf(hash)->GetComment());
	EXPECT_EQ(wxT("written before"), FileOf(other)->GetComment());
	EXPECT_EQ(wxT("/General"), config->GetPath());
	config->SetPath(wxT("/"));

	std::unique_ptr<CKnownFile> writer = FileOf(hash);
	writer->SetCommentAndRating(wxT("checked"), 4);
	std::unique_ptr<CKnownFile> reader = FileOf(hash);
	EXPECT_EQ(wxT("checked"), reader->GetComment());
	EXPECT_EQ(4, reader->GetRating());

	// A rating alone keeps the group; nothing at all removes it.
	writer->SetCommentAndRating(wxEmptyString, 2);
	EXPECT_EQ(wxEmptyString, FileOf(hash)->GetComment());
	EXPECT_EQ(2, FileOf(hash)->GetRating());
	writer->SetCommentAndRating(wxEmptyString, 0);
	EXPECT_FALSE(config->HasGroup(wxT("/") + hash.Encode()));
	EXPECT_EQ(0, FileOf(hash)->GetRating());
	writer->SetCommentAndRating(wxT("again"), 0);
	EXPECT_EQ(wxT("again"), FileOf(hash)->GetComment());
	// The value of a group that stays is read from the configuration.
	config->Write(wxT("/") + hash.Encode() + wxT("/Comment"), wxT("edited"));
	EXPECT_EQ(wxT("edited"), FileOf(hash)->GetComment());
}

// Another configuration in place of the first (also one made after the
// first was deleted, which may take its place in memory) is read anew: its
// comments are seen and the first one's are not.
TEST_F(KnownFileComments, AConfigurationLoadedAgainIsReadAnew)
{
	const CMD4Digest first = CommentHash(6);
	const CMD4Digest second = CommentHash(7);
	SetConfigFromText(GroupText(first, wxT("one"), 1));
	EXPECT_EQ(wxT("one"), FileOf(first)->GetComment());
	EXPECT_EQ(wxEmptyString, FileOf(second)->GetComment());

	// Set while the first still lives, then the first deleted.
	SetConfigFromText(GroupText(second, wxT("two"), 2));
	EXPECT_EQ(wxEmptyString, FileOf(first)->GetComment());
	EXPECT_EQ(wxT("two"), FileOf(second)->GetComment());

	for (int round = 0; round < 4; ++round) {
		delete wxConfigBase::Set(nullptr);
		EXPECT_EQ(wxEmptyString, FileOf(second)->GetComment());
		const bool odd = round % 2 != 0;
		SetConfigFromText(GroupText(odd ? first : second, wxT("again"), 3));
		EXPECT_EQ(odd ? 3 : 0, FileOf(first)->GetRating()) << round;
		EXPECT_EQ(odd ? 0 : 3, FileOf(second)->GetRating()) << round;
	}

	// A configuration with reference data of its own is asked for every
	// file, and sees what is written into it directly.
	wxFileConfig* config = SetConfigFromText(GroupText(first, wxT("own data"), 1));
	config->SetRefData(new wxObjectRefData());
	EXPECT_EQ(wxT("own data"), FileOf(first)->GetComment());
	EXPECT_EQ(wxEmptyString, FileOf(second)->GetComment());
	config->Write(wxT("/") + second.Encode() + wxT("/Comment"), wxT("direct"));
	EXPECT_EQ(wxT("direct"), FileOf(second)->GetComment());
	EXPECT_FALSE(config->HasGroup(wxT("/") + CommentHash(8).Encode()));
	EXPECT_EQ(wxEmptyString, FileOf(CommentHash(8))->GetComment());
	EXPECT_FALSE(config->HasGroup(wxT("/") + CommentHash(8).Encode()));
}
