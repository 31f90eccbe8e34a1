/*
 * Runs CCompletionTask on real files in a temporary folder and checks where a finished download
 * ends up, which files go away and what the posted event says. Run builds a
 * RecordingCompletionTask from a CompletionJob, calls Entry and OnExit in the test's own thread
 * and returns the task, whose kept event and new path are then compared with the folder contents.
 * The same class can pretend that source and target lie on different disks, which forces the
 * copying path. MakeCompletedFileName and MoveFileNoReplace are also tested directly, without a
 * task.
 */
#include "files/FileTasks.h"

#include "app/AppEvents.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WxText.h"
#include "support/SkipOrFail.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using tolvo_test::LogCapture;
using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;
using tolvo_test::Wx;

namespace {

CFilePath PathOf(const std::string& text)
{
	return CFilePath(Wx(text));
}

std::string Utf8(const CFilePath& path)
{
	return std::string(path.GetFileSystemName().utf8_str());
}

// Gives the bare names in a folder as a set, so that a comparison ignores directory order and also
// fails on a leftover temporary file. The iterator leaves out the dot entries and throws when the
// folder does not exist.
std::set<std::string> Entries(const std::string& folder)
{
	std::set<std::string> names;
	for (const auto& entry : std::filesystem::directory_iterator(folder)) {
		names.insert(entry.path().filename().string());
	}
	return names;
}

// Keeps the posted event; can make every move look like one across file
// systems, so that the copying path runs on one disk.
class RecordingCompletionTask : public CCompletionTask {
public:
	using CCompletionTask::CCompletionTask;

	std::vector<std::unique_ptr<wxEvent>> events;
	bool forceCrossDevice = false;

	// The count check does not stop the test, but at() throws when no event was posted and the
	// cast throws when the event has another type, so a wrong event is never returned. The
	// reference is valid only as long as the task lives.
	const CCompletionEvent& Only() const
	{
		EXPECT_EQ(1u, events.size());
		return dynamic_cast<const CCompletionEvent&>(*events.at(0));
	}

protected:
	bool PostEvent(wxEvent* event) override
	{
		// Takes ownership of the raw pointer; the event is deleted with the task.
		events.emplace_back(event);
		return true;
	}
	int MoveFile(const CFilePath& from, const CFilePath& to) override
	{
		// The real move runs first so that a taken name still comes back as EEXIST, and the task
		// goes on to the next numbered name. With the flag set, any other result for 001.part
		// becomes EXDEV.
		const int result = CCompletionTask::MoveFile(from, to);
		// Only the first attempt of the original: what the task copied
		// itself is moved for real.
		if (forceCrossDevice && result != EEXIST && from.GetFullName().GetPrintableName() == wxT("001.part")) {
			if (result == 0) {
				// Undo the real move and report what another disk would.
				std::rename(Utf8(to).c_str(), Utf8(from).c_str());
			}
			return EXDEV;
		}
		return result;
	}
};

class CompletionTaskTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, ::mkdir(Temp().c_str(), 0755));
		ASSERT_EQ(0, ::mkdir(Incoming().c_str(), 0755));
	}

	std::string Temp() const { return m_dir.File("temp"); }
	std::string Incoming() const { return m_dir.File("incoming"); }
	std::string DataFile() const { return Temp() + "/001.part"; }
	std::string MetFile() const { return Temp() + "/001.part.met"; }

	// A finished download in the temporary folder with every companion file.
	void MakeDownload(const std::string& data = "finished data")
	{
		ASSERT_TRUE(WriteFileBytes(DataFile(), data));
		ASSERT_TRUE(WriteFileBytes(MetFile(), "met"));
		ASSERT_TRUE(WriteFileBytes(MetFile() + ".bak", "bak"));
		ASSERT_TRUE(WriteFileBytes(MetFile() + ".seeds", "seeds"));
	}

	// Without a category folder the job's field keeps its default value. The job has no field set
	// for the data file: the task finds 001.part through metPath.
	CompletionJob Job(const std::string& name, const std::string& categoryFolder = std::string()) const
	{
		CompletionJob job;
		job.metPath = PathOf(MetFile());
		job.fileName = PathOf(name);
		job.incomingFolder = PathOf(Incoming());
		if (!categoryFolder.empty()) {
			job.categoryFolder = PathOf(categoryFolder);
		}
		return job;
	}

	// Runs the task as the scheduler does and returns it.
	std::unique_ptr<RecordingCompletionTask> Run(const CompletionJob& job, bool crossDevice = false)
	{
		// The null first argument is why GetFile() of the event is null in the tests.
		std::unique_ptr<RecordingCompletionTask> task(new RecordingCompletionTask(nullptr, job));
		task->forceCrossDevice = crossDevice;
		// Called directly instead of through a thread, so the event and the moved files can be
		// checked as soon as Run returns.
		task->Entry();
		task->OnExit();
		return task;
	}

	void ExpectStateFilesGone() const
	{
		EXPECT_FALSE(PathExists(MetFile()));
		EXPECT_FALSE(PathExists(MetFile() + ".bak"));
		EXPECT_FALSE(PathExists(MetFile() + ".seeds"));
	}

	// The default text has to match that of MakeDownload, or a download left alone would look
	// changed.
	void ExpectDownloadUntouched(const std::string& data = "finished data") const
	{
		EXPECT_EQ(data, ReadFileBytes(DataFile()));
		EXPECT_TRUE(PathExists(MetFile()));
		EXPECT_TRUE(PathExists(MetFile() + ".bak"));
		EXPECT_TRUE(PathExists(MetFile() + ".seeds"));
	}

	TempDir m_dir;
};

TEST_F(CompletionTaskTest, MovesDataIntoIncomingAndRemovesStateFiles)
{
	MakeDownload();
	const auto task = Run(Job("movie.avi"));

	const CCompletionEvent& event = task->Only();
	EXPECT_FALSE(event.ErrorOccurred());
	EXPECT_EQ(nullptr, event.GetFile());
	EXPECT_EQ(Incoming() + "/movie.avi", Utf8(event.GetFullPath()));
	EXPECT_EQ("finished data", ReadFileBytes(Incoming() + "/movie.avi"));
	EXPECT_FALSE(PathExists(DataFile()));
	ExpectStateFilesGone();
	EXPECT_EQ(wxT("Completing"), task->GetType());
	EXPECT_EQ(2, task->GetPriority());
}

TEST_F(CompletionTaskTest, NeverOverwritesAnExistingFile)
{
	// The numbered names go on from the first free one; a link named like
	// the target is neither followed nor replaced.
	MakeDownload();
	ASSERT_TRUE(WriteFileBytes(Incoming() + "/a.txt", "first"));
	ASSERT_TRUE(WriteFileBytes(Incoming() + "/a(0).txt", "second"));
	ASSERT_TRUE(WriteFileBytes(m_dir.File("outside"), "outside"));
	// With a.txt, a(0).txt and this link all taken, a(2).txt is the first free name. The link has
	// a real target, so writing through it would show up in the outside file.
	ASSERT_EQ(0, ::symlink(m_dir.File("outside").c_str(), (Incoming() + "/a(1).txt").c_str()));
	LogCapture log;

	const auto task = Run(Job("a.txt"));

	EXPECT_FALSE(task->Only().ErrorOccurred());
	EXPECT_EQ(Incoming() + "/a(2).txt", Utf8(task->GetNewPath()));
	EXPECT_EQ("finished data", ReadFileBytes(Incoming() + "/a(2).txt"));
	EXPECT_EQ("first", ReadFileBytes(Incoming() + "/a.txt"));
	EXPECT_EQ("second", ReadFileBytes(Incoming() + "/a(0).txt"));
	EXPECT_EQ("outside", ReadFileBytes(m_dir.File("outside")));
	EXPECT_TRUE(log.HasLine(wxT("WARNING: The file 'a.txt' already exists, new file renamed to 'a(2).txt'.")));
}

TEST_F(CompletionTaskTest, HostileNamesStayInsideTheIncomingFolder)
{
	struct Case {
		const char* name;
		const char* expected;
	};
	// Slashes, backslashes and control characters are dropped, not replaced: "../../escape.txt"
	// keeps its four dots and becomes "....escape.txt". A name with nothing usable left becomes
	// "Unknown".
	const Case cases[] = {
		{"../../escape.txt", "....escape.txt"},
		{"..", "Unknown"},
		{".", "Unknown"},
		{"", "Unknown"},
		{"/", "Unknown"},
		{"sub/dir\\name.txt", "subdirname.txt"},
		{"bell\a\nline.txt", "bellline.txt"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		// The previous case moved the data and removed the state files, so each case needs a new
		// download.
		MakeDownload();
		LogCapture log;
		const auto task = Run(Job(c.name));

		EXPECT_FALSE(task->Only().ErrorOccurred());
		EXPECT_EQ(Incoming() + "/" + c.expected, Utf8(task->GetNewPath()));
		EXPECT_EQ("finished data", ReadFileBytes(Incoming() + "/" + c.expected));
		EXPECT_EQ((std::set<std::string>{"incoming", "temp"}), Entries(m_dir.Path()));
		EXPECT_TRUE(log.Contains(wxT("is invalid and has been renamed to")));
		// Several cases end as "Unknown"; with the file still there the next one would get a
		// numbered name instead.
		ASSERT_EQ(0, ::unlink((Incoming() + "/" + c.expected).c_str()));
	}
}

TEST(CompletedFileNameTest, CapsAt255BytesWithoutCuttingACharacter)
{
	const std::string avi(300, 'a');
	// 200 characters of two bytes make 400 bytes, so the cap has to cut inside the run of accents.
	const std::string accents = [] {
		std::string text;
		for (int i = 0; i < 200; ++i) {
			text += "\xC3\xA9"; // é, two bytes
		}
		return text;
	}();
	struct Case {
		std::string name;
		std::string postfix;
		std::string expected;
	};
	// The postfix and extension are kept and the stem gives way: with ".avi" 255 - 4 = 251 bytes
	// remain, and with "(12)" as well, 247. The leading dot of ".hidden" starts no extension, so
	// the postfix goes at the end.
	const Case cases[] = {
		{"short.txt", "", "short.txt"},
		{"a.txt", "(0)", "a(0).txt"},
		{".hidden", "(3)", ".hidden(3)"},
		{avi + ".avi", "", std::string(251, 'a') + ".avi"},
		{avi + ".avi", "(12)", std::string(247, 'a') + "(12).avi"},
		// 251 bytes are left for the stem: 125 whole characters.
		{accents + ".mkv", "", accents.substr(0, 250) + ".mkv"},
		// An extension that cannot be kept is cut with the rest.
		{"a." + avi, "(1)", ("a." + avi).substr(0, 252) + "(1)"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.expected);
		const CFilePath name = MakeCompletedFileName(PathOf(c.name), Wx(c.postfix));
		const std::string bytes = Utf8(name);
		EXPECT_EQ(c.expected, bytes);
		EXPECT_LE(bytes.size(), 255u);
	}
}

TEST_F(CompletionTaskTest, LongNameCompletesUnderItsCappedName)
{
	MakeDownload();
	const std::string name = std::string(400, 'x') + ".iso";
	// Takes the capped name itself, 251 + 4 = 255 bytes, so that a number has to be added to a
	// name already at the limit.
	ASSERT_TRUE(WriteFileBytes(Incoming() + "/" + std::string(251, 'x') + ".iso", "taken"));

	const auto task = Run(Job(name));

	ASSERT_FALSE(task->Only().ErrorOccurred());
	// The three bytes of "(0)" come out of the stem: 255 - 4 - 3 = 248.
	const std::string expected = std::string(248, 'x') + "(0).iso";
	EXPECT_EQ(Incoming() + "/" + expected, Utf8(task->GetNewPath()));
	EXPECT_EQ("finished data", ReadFileBytes(Incoming() + "/" + expected));
}

TEST_F(CompletionTaskTest, CategoryFolderFirstThenIncoming)
{
	const std::string category = m_dir.File("category");
	ASSERT_EQ(0, ::mkdir(category.c_str(), 0755));
	MakeDownload();
	EXPECT_EQ(category + "/x.bin", Utf8(Run(Job("x.bin", category))->GetNewPath()));

	// A category whose folder is gone completes into the incoming folder.
	MakeDownload();
	// The first x.bin lies in the category folder, so the name is still free in the incoming
	// folder and gets no number.
	EXPECT_EQ(Incoming() + "/x.bin", Utf8(Run(Job("x.bin", m_dir.File("gone")))->GetNewPath()));
}

TEST_F(CompletionTaskTest, MissingFolderOrDataFailsAndKeepsTheDownload)
{
	MakeDownload();
	CompletionJob job = Job("x.bin");
	job.incomingFolder = PathOf(m_dir.File("missing"));
	const auto noFolder = Run(job);
	EXPECT_TRUE(noFolder->Only().ErrorOccurred());
	EXPECT_FALSE(noFolder->Only().GetFullPath().IsOk());
	// Also a precondition for the next step, which reuses this download and removes only its data
	// file.
	ExpectDownloadUntouched();

	ASSERT_EQ(0, ::unlink(DataFile().c_str()));
	const auto noData = Run(Job("x.bin"));
	EXPECT_TRUE(noData->Only().ErrorOccurred());
	EXPECT_TRUE(Entries(Incoming()).empty());
	// The state file goes only after a successful move, so a failed completion does not drop the
	// download's record.
	EXPECT_TRUE(PathExists(MetFile()));
}

TEST_F(CompletionTaskTest, CrossDeviceMoveCopiesBesideTheTargetWithoutReplacing)
{
	MakeDownload(std::string(3 << 20, 'z'));
	// The taken name gives a true EEXIST even in forced mode, so this run needs both the numbering
	// and the copy.
	ASSERT_TRUE(WriteFileBytes(Incoming() + "/big.bin", "existing"));
	// A rename would keep the mode by itself, but a copy has to set it on the new file.
	ASSERT_EQ(0, ::chmod(DataFile().c_str(), 0640));

	const auto task = Run(Job("big.bin"), true);

	ASSERT_FALSE(task->Only().ErrorOccurred());
	EXPECT_EQ(Incoming() + "/big(0).bin", Utf8(task->GetNewPath()));
	EXPECT_EQ(std::string(3 << 20, 'z'), ReadFileBytes(Incoming() + "/big(0).bin"));
	EXPECT_EQ("existing", ReadFileBytes(Incoming() + "/big.bin"));
	EXPECT_EQ(0640, tolvo_test::PermissionBits(Incoming() + "/big(0).bin"));
	// The original goes once the copy is in place; no temporary is left.
	EXPECT_FALSE(PathExists(DataFile()));
	EXPECT_EQ((std::set<std::string>{"big.bin", "big(0).bin"}), Entries(Incoming()));
	ExpectStateFilesGone();
}

TEST_F(CompletionTaskTest, FailedCopyLeavesTheSourceAndNoPartialCopy)
{
	// A data file that cannot be read through (a folder) makes the copy
	// fail after its temporary file was made.
	ASSERT_EQ(0, ::mkdir(DataFile().c_str(), 0755));
	ASSERT_TRUE(WriteFileBytes(MetFile(), "met"));

	// Forced across devices so that the folder has to be copied and is not simply renamed.
	const auto task = Run(Job("dir.bin"), true);

	EXPECT_TRUE(task->Only().ErrorOccurred());
	EXPECT_TRUE(std::filesystem::is_directory(DataFile()));
	EXPECT_TRUE(PathExists(MetFile()));
	EXPECT_TRUE(Entries(Incoming()).empty());
}

TEST_F(CompletionTaskTest, MovesAcrossRealFileSystems)
{
	// The temporary folder on a memory file system, when there is one that
	// differs from the incoming folder's.
	std::string shm = "/dev/shm/tolvo-completion-XXXXXX";
	struct stat shmStatus, incomingStatus;
	// mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
	// buffer.
	if (!::mkdtemp(&shm[0])) {
		TOLVO_SKIP_OR_FAIL("no /dev/shm");
	}
	// Equal device numbers would let a plain rename succeed, and the test would then not reach the
	// copy.
	if (::stat(shm.c_str(), &shmStatus) != 0 || ::stat(Incoming().c_str(), &incomingStatus) != 0 ||
		shmStatus.st_dev == incomingStatus.st_dev) {
		// This folder lies outside m_dir, so the test has to remove it itself, here and at the
		// end.
		std::filesystem::remove_all(shm);
		TOLVO_SKIP_OR_FAIL("/dev/shm and the temporary folder are one file system");
	}
	ASSERT_TRUE(WriteFileBytes(shm + "/001.part", "far away"));
	ASSERT_TRUE(WriteFileBytes(shm + "/001.part.met", "met"));
	CompletionJob job = Job("far.txt");
	// Points the job away from the fixture's temporary folder; the data file is looked for beside
	// this path.
	job.metPath = PathOf(shm + "/001.part.met");

	// No forced mode here: EXDEV has to come from the system.
	const auto task = Run(job);

	EXPECT_FALSE(task->Only().ErrorOccurred());
	EXPECT_EQ("far away", ReadFileBytes(Incoming() + "/far.txt"));
	EXPECT_EQ((std::set<std::string>{"far.txt"}), Entries(Incoming()));
	EXPECT_TRUE(Entries(shm).empty());
	std::filesystem::remove_all(shm);
}

TEST(MoveFileNoReplaceTest, RefusesAnExistingTarget)
{
	TempDir dir;
	ASSERT_TRUE(WriteFileBytes(dir.File("a"), "a"));
	ASSERT_TRUE(WriteFileBytes(dir.File("b"), "b"));
	// The result is an errno value, with 0 for success; a refusal leaves both files as they were.
	EXPECT_EQ(EEXIST, MoveFileNoReplace(PathOf(dir.File("a")), PathOf(dir.File("b"))));
	EXPECT_EQ("a", ReadFileBytes(dir.File("a")));
	EXPECT_EQ("b", ReadFileBytes(dir.File("b")));
	EXPECT_EQ(0, MoveFileNoReplace(PathOf(dir.File("a")), PathOf(dir.File("c"))));
	EXPECT_EQ("a", ReadFileBytes(dir.File("c")));
	EXPECT_FALSE(PathExists(dir.File("a")));
	// The move to c took the source away, so this one fails for lack of a source, not because of
	// the target.
	EXPECT_EQ(ENOENT, MoveFileNoReplace(PathOf(dir.File("a")), PathOf(dir.File("d"))));
}

} // namespace
