// Notes found by a Kademlia notes search and publish answers reach the
// records of the program's files.

#include "app/App.h"
#include "base/KadId128.h"
#include "base/Tag.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/KnownMetTestUtil.h"
#include "files/SharedFileList.h"
#include "kademlia/Entry.h"
#include "kademlia/NodeContext.h"
#include "kademlia/ProgramFiles.h"
#include "support/Destinations.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using Kademlia::CEntry;

namespace {

CI2PAddress Destination(size_t index)
{
	static const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	return CI2PAddress(wxString::FromUTF8(pairs.at(index).pub.c_str()));
}

CEntry Note(uint32_t sourceWord, const CI2PAddress& destination, const wxString& comment)
{
	CEntry note;
	note.sourceId = CKadId128(sourceWord, 0, 0, 0);
	note.tcpDest = destination;
	note.tags.push_back(CTag(Kademlia::TAG_DESCRIPTION, comment));
	return note;
}

wxString CommentOf(const CEntry& note)
{
	const CTag* tag = note.FindTag(Kademlia::TAG_DESCRIPTION);
	return tag ? tag->GetString() : wxString();
}

std::vector<wxString> Comments(const CAbstractFile& file)
{
	std::vector<wxString> out;
	for (const auto& note : file.GetKadNotes()) {
		out.push_back(CommentOf(*note));
	}
	return out;
}

CKadId128 IdOf(const CMD4Digest& hash)
{
	CKadId128 id;
	id.ReadBigEndian(hash.GetHash());
	return id;
}

} // namespace

TEST(KadFileNotes, ANoteReplacesTheOneFromTheSamePublisherOnly)
{
	CAbstractFile file;
	const CI2PAddress none;
	const CI2PAddress a = Destination(0);
	const CI2PAddress b = Destination(1);

	struct Step {
		uint32_t source;
		CI2PAddress destination;
		const wchar_t* comment;
		bool fresh;
		std::vector<wxString> after;
	};
	const std::vector<Step> steps = {
		{1, a, L"first", true, {wxT("first")}},
		// Another id, another destination: a second note.
		{2, b, L"second", true, {wxT("first"), wxT("second")}},
		// The same destination under a new id replaces the older note.
		{3, a, L"first again", false, {wxT("second"), wxT("first again")}},
		// The same id from another destination replaces it too; only the
		// first earlier match goes.
		{2, a, L"second again", false, {wxT("first again"), wxT("second again")}},
		// Notes without a destination are told apart by their ids: they do
		// not replace each other (nor one that has a destination).
		{4, none, L"anonymous 4", true, {wxT("first again"), wxT("second again"), wxT("anonymous 4")}},
		{5, none, L"anonymous 5", true,
			{wxT("first again"), wxT("second again"), wxT("anonymous 4"), wxT("anonymous 5")}},
		{4, none, L"anonymous 4 again", false,
			{wxT("first again"), wxT("second again"), wxT("anonymous 5"), wxT("anonymous 4 again")}},
	};
	for (const Step& step : steps) {
		const CEntry note = Note(step.source, step.destination, step.comment);
		EXPECT_EQ(step.fresh, file.AddNote(note)) << step.comment;
		EXPECT_EQ(step.after, Comments(file)) << step.comment;
	}

	// The record holds copies: the notes outlive the entries handed in, and
	// a copy of the record starts without notes.
	ASSERT_EQ(4u, file.GetKadNotes().size());
	EXPECT_EQ(CKadId128(2, 0, 0, 0), file.GetKadNotes()[1]->sourceId);
	EXPECT_EQ(a, file.GetKadNotes()[1]->tcpDest);
	const CAbstractFile copy(file);
	EXPECT_TRUE(copy.GetKadNotes().empty());
	const CKnownFile known(file);
	EXPECT_TRUE(known.GetKadNotes().empty());
}

namespace {

class NotesApp : public CdarnoApp {
public:
	void ExitMainLoop() override {}
};

} // namespace

TEST(KadFileNotes, NotesAndPublishAnswersReachTheSharedFile)
{
	tolvo_test::TempDir dir;
	CKnownFileList list(wxString::FromUTF8(dir.Path().c_str()));
	NotesApp app;
	CSharedFilesHost host;
	app.sharedFiles = new CSharedFileList(&list, &host);
	std::unique_ptr<CKnownFile> owned = known_test::MakeRecord(wxT("noted song.mp3"), 1000, 1, 7);
	CKnownFile* file = owned.get();
	ASSERT_TRUE(list.AddFile(owned.release(), false));
	ASSERT_TRUE(app.sharedFiles->InsertFile(file));
	const CKadId128 fileId = IdOf(file->GetFileHash());
	const CKadId128 unknownId = IdOf(known_test::HashOf(8));

	Kademlia::IKadFiles* files = Kademlia::ProgramFiles();
	EXPECT_TRUE(files->NoteFound(1, fileId, Note(1, Destination(0), wxT("nice"))));
	EXPECT_TRUE(files->NoteFound(1, fileId, Note(2, CI2PAddress(), wxT("bad rip"))));
	EXPECT_TRUE(files->NoteFound(2, fileId, Note(1, Destination(0), wxT("nice, really"))));
	// A note on a file the node does not have is refused (the search does
	// not count it as an answer).
	EXPECT_FALSE(files->NoteFound(1, unknownId, Note(3, Destination(1), wxT("who?"))));
	EXPECT_EQ((std::vector<wxString>{wxT("bad rip"), wxT("nice, really")}), Comments(*file));

	// The counts a source-publish answer reports raise the file's estimates
	// (they never lower them); an unknown file is left alone.
	files->PublishAnswered(fileId, 12, 3);
	files->PublishAnswered(fileId, 5, 4);
	files->PublishAnswered(unknownId, 500, 500);
	EXPECT_EQ(12, file->GetTotalSourcesCount());
	EXPECT_EQ(4, file->GetCompleteSourcesCount());
	EXPECT_TRUE(file->BuildFeedbackText().EndsWith(wxT("\nComplete sources: 4\nTotal sources: 12\n")));

	app.sharedFiles->RemoveFile(file);
}
