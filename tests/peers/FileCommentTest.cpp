// The rating and comment a source sends for the file we download from it
// (OP_FILEDESC): ratings above 5 count as none, comments keep their first
// 50 characters, peer texts are escaped in the log, and packets without a
// download or cut short are errors.
#include "files/PartFileSourceTestUtil.h"
#include "peers/PeerFixture.h"

#include "base/Exceptions.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "files/PartFile.h"
#include "support/LogCapture.h"
#include "support/ScopedSetting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolvo_test::PeerAppFixture;

// Lays out the packet body: the rating byte, the length as four bytes with the lowest first, then
// the text. The length is taken as given, so a test can declare more than it supplies: 5000
// (0x1388) goes out as 88 13 00 00.
std::vector<uint8_t> Desc(uint8_t rating, const std::string& comment, uint32_t declared)
{
	std::vector<uint8_t> bytes{rating};
	for (int i = 0; i < 4; ++i) {
		bytes.push_back(static_cast<uint8_t>(declared >> (8 * i)));
	}
	bytes.insert(bytes.end(), comment.begin(), comment.end());
	return bytes;
}

std::vector<uint8_t> Desc(uint8_t rating, const std::string& comment)
{
	return Desc(rating, comment, static_cast<uint32_t>(comment.size()));
}

// Gives each test one download with one source, so whatever the download reports about ratings and
// comments comes from that source alone.
class FileCommentTest : public PeerAppFixture {
protected:
	void SetUp() override
	{
		PeerAppFixture::SetUp();
		m_file = pfsources_test::MakeDownload(wxT("film.avi"), 1000000);
		m_source = pfsources_test::AddSource(*m_file, 0x4321, DS_ONQUEUE);
		// The line break in the name lets the log test see it escaped, as 'film?name.avi'.
		m_source->SetClientFilename(wxT("film\nname.avi"));
	}
	void TearDown() override
	{
		// The source is detached from the download, and its reference dropped, while the download
		// still exists. Freeing m_file first would leave EraseSource without an object to work on.
		m_source->ChangeDownloadState(DS_NONE);
		m_file->EraseSource(m_source);
		m_source->ChangeRequestFile(nullptr);
		m_source = CClientRef();
		m_file.reset();
		PeerAppFixture::TearDown();
	}
	void Feed(const std::vector<uint8_t>& bytes)
	{
		m_source->HandleFileComment(bytes.data(), static_cast<uint32_t>(bytes.size()));
	}

	std::unique_ptr<CPartFile> m_file;
	CClientRef m_source;
};

TEST_F(FileCommentTest, RatingsAndCommentsAreKeptWithinTheirLimits)
{
	const std::string sixty(60, 'c');
	const std::string thousand = std::string(999, 'k') + "\xE9";
	struct Case {
		uint8_t rating;
		std::string comment;
		uint8_t keptRating;
		std::string keptComment;
	};
	// The cases run in order on the same source, so each packet must replace what the last one
	// left: the empty comment of the second case has to clear "nice".
	const Case cases[] = {
		{4, "nice", 4, "nice"},
		{5, "", 5, ""},
		{6, "too good", 0, "too good"},
		{255, "", 0, ""},
		{3, sixty, 3, std::string(50, 'c')},
		{1, thousand, 1, std::string(50, 'k')},
	};
	for (const Case& c : cases) {
		// The cast makes the trace print a number; a uint8_t would be streamed as a character.
		SCOPED_TRACE(int(c.rating));
		Feed(Desc(c.rating, c.comment));
		EXPECT_EQ(c.keptRating, m_source->GetFileRating());
		EXPECT_EQ(wxString::From8BitData(c.keptComment.data(), c.keptComment.size()), m_source->GetFileComment());
		// The download sums up what its sources say.
		EXPECT_EQ(!c.keptComment.empty(), m_file->HasComments());
		EXPECT_EQ(c.keptRating, m_file->GetUserRating());
	}
}

TEST_F(FileCommentTest, PeerTextsAreEscapedInTheLog)
{
	tolvo_test::ScopedDebugCategory lines(LOGCAT_ED2K_CLIENT);
	tolvo_test::LogCapture log;
	Feed(Desc(9, "bad\r\nline"));
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(log.HasLine(wxT("Invalid Rating for file 'film?name.avi' received: 9"))) << log.GetText();
	EXPECT_TRUE(log.HasLine(wxT("Description for file 'film?name.avi' received: bad??line"))) << log.GetText();
	EXPECT_FALSE(log.Contains(wxT("bad\r\n")));
}

TEST_F(FileCommentTest, CommentsWithoutADownloadOrCutShortAreErrors)
{
	// A length that promises more than the packet holds.
	EXPECT_THROW(Feed(Desc(3, "short", 5000)), CEOFException);
	// Only the rating is present, so reading fails at the length field.
	EXPECT_THROW(Feed(std::vector<uint8_t>{4}), CEOFException);

	// This client is never given a file to request, so even a well-formed packet must be refused.
	CClientRef stranger(new tolvo_test::CountedClient(0x7777));
	const std::vector<uint8_t> bytes = Desc(3, "who?");
	try {
		stranger->HandleFileComment(bytes.data(), static_cast<uint32_t>(bytes.size()));
		// Reached only when nothing was thrown. The try block is there because the message is
		// checked as well as the type.
		ADD_FAILURE() << "no error";
	} catch (const CInvalidPacket& e) {
		EXPECT_TRUE(e.what().Contains(wxT("Comment packet for unknown file")));
	}
}

} // namespace
