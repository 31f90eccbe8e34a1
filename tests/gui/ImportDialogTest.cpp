// The import dialog over the real core: the Import tool opens it, "Add
// imports" searches a folder left by another client and the importer's
// worker turns its downloads into downloads of ours while the rows follow
// the jobs; retry, remove, the question about the sources and the progress
// display through the core's notifications.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "app/Notify.h"
#include "base/File.h"
#include "base/Tag.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/PartFileConvert.h"
#include "gui/PartFileConvertDlg.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/ImportHttpLayouts.h"

#include <gtest/gtest.h>

#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>
#include <wx/toolbar.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");
const wxString SourcesTitle = wxT("Remove sources?");

CFilePath PathOf(const std::string& text)
{
	return CFilePath(wxString::FromUTF8(text.c_str()));
}

wxString Text(const std::string& text)
{
	return wxString::FromUTF8(text.c_str());
}

CMD4Digest HashOf(uint8_t seed)
{
	uint8_t bytes[16];
	for (uint8_t i = 0; i < 16; ++i) {
		bytes[i] = uint8_t(seed + i);
	}
	return CMD4Digest(bytes);
}

// The state file another client leaves for an unfinished download (its
// normal layout): version, date, hash, no part hashes, name and size.
void WriteForeignMet(const std::string& path, const CMD4Digest& hash, const wxString& name, uint64_t size)
{
	CFile file;
	ASSERT_TRUE(file.Open(PathOf(path), CFile::OPEN_WRITE));
	file.WriteUInt8(PARTFILE_VERSION);
	file.WriteUInt32(12345);
	file.WriteHash(hash);
	file.WriteUInt16(0);
	TagList tags;
	tags.emplace_back(TAG_FILENAME, name);
	tags.emplace_back(TAG_FILESIZE, size, 0);
	tags.WriteTo(file);
	ASSERT_TRUE(file.Close());
}

CPartFile* DownloadNamed(const wxString& name)
{
	for (size_t i = 0; i < g_app->downloadQueue->GetFileCount(); ++i) {
		CPartFile* file = g_app->downloadQueue->GetFileByIndex(i);
		if (file->GetFileName().GetPrintableName() == name) {
			return file;
		}
	}
	return nullptr;
}

void Click(wxWindow* button)
{
	ASSERT_NE(button, nullptr);
	wxCommandEvent event(wxEVT_BUTTON, button->GetId());
	event.SetEventObject(button);
	button->GetEventHandler()->ProcessEvent(event);
}

// A press of the main window's Import tool, as the tool bar sends it.
void PressImportTool(CdarnoDlg* window)
{
	wxToolBar* bar = window->GetToolBar();
	ASSERT_NE(bar, nullptr);
	ASSERT_TRUE(bar->GetToolEnabled(ID_BUTTON_IMPORT));
	wxCommandEvent event(wxEVT_TOOL, ID_BUTTON_IMPORT);
	event.SetEventObject(bar);
	bar->GetEventHandler()->ProcessEvent(event);
}

wxString Cell(wxListCtrl* list, long row, int column)
{
	return list->GetItemText(row, column);
}

// The row of the job with the ".part.met" file of that name, or -1.
long RowOfSource(wxListCtrl* list, const std::string& metName)
{
	for (const ConvertInfo& job : CPartFileConvert::GetJobs()) {
		if (job.source.GetPrintableName().EndsWith(wxT("/") + Text(metName))) {
			return list->FindItem(-1, static_cast<wxUIntPtr>(job.id));
		}
	}
	return -1;
}

ConvertInfo JobOfSource(const std::string& metName)
{
	for (const ConvertInfo& job : CPartFileConvert::GetJobs()) {
		if (job.source.GetPrintableName().EndsWith(wxT("/") + Text(metName))) {
			return job;
		}
	}
	return ConvertInfo();
}

bool AllJobsEnded()
{
	const std::vector<ConvertInfo> jobs = CPartFileConvert::GetJobs();
	return !jobs.empty() && std::all_of(jobs.begin(), jobs.end(), [](const ConvertInfo& job) {
		return job.state != CONV_QUEUE && job.state != CONV_INPROGRESS;
	});
}

void SelectRows(wxListCtrl* list, const std::vector<long>& rows)
{
	for (long row = 0; row < list->GetItemCount(); ++row) {
		const bool on = std::find(rows.begin(), rows.end(), row) != rows.end();
		list->SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
	}
}

// Some pixel of the window, as the display shows it, within the rectangle
// (window coordinates) passes the test.
bool DisplayShows(wxWindow* window, const wxRect& area, const std::function<bool(int, int, int)>& test)
{
	window->Update();
	const wxImage image = TakeScreenshot(window).ConvertToImage();
	const wxRect inside = area.Intersect(wxRect(0, 0, image.GetWidth(), image.GetHeight()));
	for (int y = inside.y; y < inside.GetBottom(); ++y) {
		for (int x = inside.x; x < inside.GetRight(); ++x) {
			if (test(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y))) {
				return true;
			}
		}
	}
	return false;
}

// The place of a child on the screen shot of its top-level window.
wxRect PlaceInShot(wxWindow* child)
{
	const wxRect frame = wxGetTopLevelParent(child)->GetScreenRect();
	const wxRect place = child->GetScreenRect();
	return wxRect(place.x - frame.x, place.y - frame.y, place.width, place.height);
}

// The first row's text is on the screen: dark pixels in the band below
// the list's header.
bool FirstRowDrawn(CPartFileConvertDlg* dialog)
{
	if (!dialog || !dialog->IsShownOnScreen() || dialog->GetJobList()->GetItemCount() == 0) {
		return false;
	}
	const wxRect list = PlaceInShot(dialog->GetJobList());
	const wxRect band(list.x + 4, list.y + 28, std::min(list.width - 8, 190), 18);
	return DisplayShows(dialog, band, [](int r, int g, int b) { return r + g + b < 200; });
}

class ImportDialog : public ::testing::Test {
protected:
	void SetUp() override
	{
		::mkdir(m_home.ConfigDir().c_str(), 0700);
		WriteFile(m_home.ConfigDir() + "/tolvo.conf", "[Pexil]\nAutoconnect=0\nConfirmExit=0\n");
		ASSERT_EQ(::mkdir(Old().c_str(), 0755), 0);
		m_answers.SetAnswer(FirstRunTitle, wxID_OK);
		CPartFileConvertDlg::SetFolderChooser([this](wxWindow* parent, const wxString& message, const wxString& start) {
			m_chooserParents.push_back(parent);
			m_chooserMessages.push_back(message);
			m_chooserStarts.push_back(start);
			return m_chosenFolder;
		});
		ASSERT_TRUE(m_node.Start());
		m_window = m_node.Window();
		ASSERT_NE(m_window, nullptr);
	}

	void TearDown() override
	{
		if (m_window) {
			EXPECT_TRUE(m_script.Run());
			EXPECT_EQ(CPartFileConvertDlg::GetOpenDialog(), nullptr);
			EXPECT_EQ(m_node.Exit(), 0);
		}
		// The importer's jobs are the process's: none is left for the next
		// test.
		CPartFileConvert::StopThread();
		for (const ConvertInfo& job : CPartFileConvert::GetJobs()) {
			CPartFileConvert::RemoveJob(job.id);
		}
		CPartFileConvert::SetThreadStartEnabled(true);
		CPartFileConvertDlg::SetFolderChooser(nullptr);
	}

	std::string Old() const { return m_home.Path() + "/old"; }

	// The unfinished download another client left: 600 of 1000 bytes.
	void MakeForeignDownload()
	{
		WriteForeignMet(Old() + "/001.part.met", HashOf(1), wxT("film.mkv"), 1000);
		WriteFile(Old() + "/001.part", std::string(600, 'd'));
		// A state file that is none.
		WriteFile(Old() + "/002.part.met", "not a state file");
	}

	// The last step of every script: the window closes, and with it the
	// open import dialog.
	void CloseAtTheEnd()
	{
		m_script.Add("close", [this] { m_window->Close(true); });
	}

	TempHome m_home;
	DialogAnswers m_answers;
	GuiNode m_node;
	CdarnoDlg* m_window = nullptr;
	Script m_script;
	wxString m_chosenFolder;
	std::vector<wxWindow*> m_chooserParents;
	std::vector<wxString> m_chooserMessages;
	std::vector<wxString> m_chooserStarts;
};

// Jobs queued while the dialog was closed are all listed when it opens, in
// the importer's order; raising the open dialog changes no row; closing it
// leaves the jobs in the core, and removing adjacent selected rows removes
// each of their jobs.
TEST_F(ImportDialog, OpensWithEveryJobAndRemovesTheSelectedOnes)
{
	CPartFileConvert::SetThreadStartEnabled(false);
	for (const char* name : {"a.part.met", "b.part.met", "c.part.met"}) {
		WriteFile(Old() + "/" + name, "x");
	}
	ASSERT_EQ(::mkdir((Old() + "/sub").c_str(), 0755), 0);
	WriteFile(Old() + "/sub/d.part.met", "x");

	m_script.Add("window on screen", [this] { return m_window->IsShownOnScreen(); }, [this] {
		EXPECT_EQ(CPartFileConvert::ScanFolder(PathOf(Old()), false), 3u);
		// Nothing to show them in yet.
		VeskNotify::ShowImportProgress(50.0f, wxT("text"), wxT("header"));
		VeskNotify::ClearImportInfo();
		PressImportTool(m_window);
		CPartFileConvertDlg* dialog = CPartFileConvertDlg::GetOpenDialog();
		ASSERT_NE(dialog, nullptr);
		EXPECT_EQ(dialog->GetTitle(), wxT("Import partfiles"));
		EXPECT_EQ(dialog->GetParent(), nullptr);
		EXPECT_TRUE(dialog->HasFlag(wxRESIZE_BORDER));
		EXPECT_TRUE(dialog->HasFlag(wxCLOSE_BOX));
		EXPECT_TRUE(dialog->GetIcon().IsOk());
		wxListCtrl* list = dialog->GetJobList();
		ASSERT_NE(list, nullptr);
		ASSERT_EQ(list->GetColumnCount(), 4);
		const wxChar* titles[] = {wxT("File name"), wxT("State"), wxT("Size"), wxT("Filehash")};
		const int widths[] = {200, 100, 100, 100};
		for (int column = 0; column < 4; ++column) {
			wxListItem item;
			item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH | wxLIST_MASK_FORMAT);
			ASSERT_TRUE(list->GetColumn(column, item));
			EXPECT_EQ(item.GetText(), titles[column]);
			EXPECT_EQ(item.GetWidth(), widths[column]);
			EXPECT_EQ(item.GetAlign(), wxLIST_FORMAT_LEFT);
		}

		const std::vector<ConvertInfo> jobs = CPartFileConvert::GetJobs();
		ASSERT_EQ(jobs.size(), 4u);
		ASSERT_EQ(list->GetItemCount(), 4);
		for (long row = 0; row < 4; ++row) {
			SCOPED_TRACE(row);
			EXPECT_EQ(list->GetItemData(row), jobs[row].id);
			EXPECT_EQ(Cell(list, row, 0), jobs[row].source.GetPrintableName());
			EXPECT_EQ(Cell(list, row, 1), wxT("Queued"));
			EXPECT_EQ(Cell(list, row, 2), wxString());
			EXPECT_EQ(Cell(list, row, 3), wxString());
		}
		// The sub-folder's job comes after the folder's own.
		EXPECT_TRUE(Cell(list, 3, 0).EndsWith(wxT("/sub/d.part.met"))) << Cell(list, 3, 0);

		list->SetItem(0, 1, wxT("marked"));
		PressImportTool(m_window);
		EXPECT_EQ(CPartFileConvertDlg::GetOpenDialog(), dialog);
		EXPECT_EQ(list->GetItemCount(), 4);
		EXPECT_EQ(Cell(list, 0, 1), wxT("marked"));
	});
	m_script.Add("rows on screen", [] { return FirstRowDrawn(CPartFileConvertDlg::GetOpenDialog()); }, [this] {
		CPartFileConvertDlg* dialog = CPartFileConvertDlg::GetOpenDialog();
		wxListCtrl* list = dialog->GetJobList();
		SaveScreenshot(TakeScreenshot(dialog), "import-dialog-queued");

		// The Close button: the dialog goes, the jobs stay.
		Click(dialog->FindWindow(wxID_CANCEL));
		EXPECT_EQ(CPartFileConvertDlg::GetOpenDialog(), nullptr);
		EXPECT_EQ(CPartFileConvert::GetJobs().size(), 4u);
		PressImportTool(m_window);
		dialog = CPartFileConvertDlg::GetOpenDialog();
		ASSERT_NE(dialog, nullptr);
		list = dialog->GetJobList();
		ASSERT_EQ(list->GetItemCount(), 4);
		EXPECT_EQ(Cell(list, 0, 1), wxT("Queued"));

		// Nothing selected: nothing happens.
		SelectRows(list, {});
		Click(dialog->FindWindow(ID_IMPORT_REMOVE));
		Click(dialog->FindWindow(ID_IMPORT_RETRY));
		EXPECT_EQ(CPartFileConvert::GetJobs().size(), 4u);
		EXPECT_EQ(list->GetItemCount(), 4);

		// Two adjacent rows and the last one.
		const std::vector<ConvertInfo> before = CPartFileConvert::GetJobs();
		SelectRows(list, {1, 2, 3});
		Click(dialog->FindWindow(ID_IMPORT_REMOVE));
		const std::vector<ConvertInfo> after = CPartFileConvert::GetJobs();
		ASSERT_EQ(after.size(), 1u);
		EXPECT_EQ(after[0].id, before[0].id);
		ASSERT_EQ(list->GetItemCount(), 1);
		EXPECT_EQ(list->GetItemData(0), before[0].id);

		// The window's close box does what Close does.
		dialog->Close();
		EXPECT_EQ(CPartFileConvertDlg::GetOpenDialog(), nullptr);
		EXPECT_EQ(CPartFileConvert::GetJobs().size(), 1u);
		PressImportTool(m_window);
	});
	CloseAtTheEnd();
}

// The road of an import: "Add imports" asks for the folder and about the
// sources, the worker imports the other client's download while the dialog
// is closed, and the dialog opened again shows every job's outcome with
// "Waiting..."; the sources stay (No), a retried bad file fails again, a
// completed job is not retried.
TEST_F(ImportDialog, ImportsAnotherClientsDownloadKeepingTheSources)
{
	MakeForeignDownload();
	m_chosenFolder = Text(Old());
	m_answers.SetAnswer(SourcesTitle, wxID_NO);

	m_script.Add("window on screen", [this] { return m_window->IsShownOnScreen(); }, [this] {
		PressImportTool(m_window);
		CPartFileConvertDlg* dialog = CPartFileConvertDlg::GetOpenDialog();
		ASSERT_NE(dialog, nullptr);
		Click(dialog->FindWindow(ID_IMPORT_ADD));
		ASSERT_EQ(m_chooserMessages.size(), 1u);
		EXPECT_EQ(m_chooserParents[0], dialog);
		EXPECT_EQ(m_chooserMessages[0],
			wxT("Please choose a folder to search for temporary downloads! (subfolders will be included)"));
		EXPECT_EQ(m_chooserStarts[0], wxStandardPaths::Get().GetDocumentsDir());
		ASSERT_EQ(m_answers.Count(SourcesTitle), 1u);
		EXPECT_EQ(m_answers.Messages().back(),
			wxT("Do you want the source files of succesfully imported downloads be deleted?"));
		EXPECT_EQ(CPartFileConvert::GetJobs().size(), 2u);
		EXPECT_EQ(dialog->GetJobList()->GetItemCount(), 2);
		// Closed at once: the worker goes on without it.
		Click(dialog->FindWindow(wxID_CANCEL));
		EXPECT_EQ(CPartFileConvertDlg::GetOpenDialog(), nullptr);
	});
	m_script.Add("imported", [] { return AllJobsEnded() && DownloadNamed(wxT("film.mkv")); }, [this] {
		EXPECT_EQ(JobOfSource("001.part.met").state, uint32_t(CONV_OK));
		EXPECT_EQ(JobOfSource("002.part.met").state, uint32_t(CONV_BADFORMAT));
		// No: the other client's files stay as they were.
		EXPECT_EQ(ReadFile(Old() + "/001.part"), std::string(600, 'd'));
		EXPECT_TRUE(FileExists(Old() + "/001.part.met"));

		PressImportTool(m_window);
		CPartFileConvertDlg* dialog = CPartFileConvertDlg::GetOpenDialog();
		ASSERT_NE(dialog, nullptr);
		EXPECT_EQ(dialog->GetStatusTitle(), wxT("Waiting..."));
		EXPECT_EQ(dialog->GetGauge()->GetValue(), 0);
		wxListCtrl* list = dialog->GetJobList();
		ASSERT_EQ(list->GetItemCount(), 2);
		const long film = RowOfSource(list, "001.part.met");
		const long bad = RowOfSource(list, "002.part.met");
		ASSERT_NE(film, -1);
		ASSERT_NE(bad, -1);
		EXPECT_EQ(Cell(list, film, 0), wxT("film.mkv"));
		EXPECT_EQ(Cell(list, film, 1), wxT("Completed"));
		EXPECT_EQ(Cell(list, film, 2), wxT("1000 bytes (Disk: 600 bytes)"));
		EXPECT_EQ(Cell(list, film, 3), wxT("0102030405060708090A0B0C0D0E0F10"));
		EXPECT_EQ(Cell(list, bad, 0), JobOfSource("002.part.met").source.GetPrintableName());
		EXPECT_EQ(Cell(list, bad, 1), wxT("Unknown or bad tempfile format."));
		EXPECT_EQ(Cell(list, bad, 2), wxString());

		// Both retried: the completed one stays, the bad one is queued and
		// fails again.
		SelectRows(list, {0, 1});
		Click(dialog->FindWindow(ID_IMPORT_RETRY));
		EXPECT_EQ(Cell(list, film, 1), wxT("Completed"));
	});
	m_script.Add("failed again", [] {
		CPartFileConvertDlg* dialog = CPartFileConvertDlg::GetOpenDialog();
		return dialog && AllJobsEnded()
			&& Cell(dialog->GetJobList(), RowOfSource(dialog->GetJobList(), "002.part.met"), 1)
			== wxT("Unknown or bad tempfile format.");
	}, [this] {
		CPartFileConvertDlg* dialog = CPartFileConvertDlg::GetOpenDialog();
		ASSERT_NE(dialog, nullptr);
		wxListCtrl* list = dialog->GetJobList();
		EXPECT_EQ(Cell(list, RowOfSource(list, "002.part.met"), 1), wxT("Unknown or bad tempfile format."));
		EXPECT_EQ(JobOfSource("002.part.met").state, uint32_t(CONV_BADFORMAT));
		// One download from the import, however often it was retried.
		size_t films = 0;
		for (size_t i = 0; i < g_app->downloadQueue->GetFileCount(); ++i) {
			films += g_app->downloadQueue->GetFileByIndex(i)->GetFileName().GetPrintableName() == wxT("film.mkv");
		}
		EXPECT_EQ(films, 1u);
	});
	CloseAtTheEnd();
}

// Yes in the question: the rows follow the jobs while the dialog is open
// and the imported sources are deleted. An empty folder choice and Cancel
// in the question queue nothing.
TEST_F(ImportDialog, ImportsWithTheDialogOpenAndDeletesTheSources)
{
	MakeForeignDownload();
	m_script.Add("window on screen", [this] { return m_window->IsShownOnScreen(); }, [this] {
		PressImportTool(m_window);
		CPartFileConvertDlg* dialog = CPartFileConvertDlg::GetOpenDialog();
		ASSERT_NE(dialog, nullptr);
		// No folder chosen: no question, no job.
		m_chosenFolder.clear();
		Click(dialog->FindWindow(ID_IMPORT_ADD));
		EXPECT_EQ(m_chooserMessages.size(), 1u);
		EXPECT_EQ(m_answers.Count(SourcesTitle), 0u);
		// Cancel in the question: no job.
		m_chosenFolder = Text(Old());
		m_answers.SetAnswer(SourcesTitle, wxID_CANCEL);
		Click(dialog->FindWindow(ID_IMPORT_ADD));
		EXPECT_EQ(m_answers.Count(SourcesTitle), 1u);
		EXPECT_TRUE(CPartFileConvert::GetJobs().empty());
		EXPECT_EQ(dialog->GetJobList()->GetItemCount(), 0);

		m_answers.SetAnswer(SourcesTitle, wxID_YES);
		Click(dialog->FindWindow(ID_IMPORT_ADD));
		EXPECT_EQ(CPartFileConvert::GetJobs().size(), 2u);
	});
	m_script.Add("rows show the outcome", [] {
		CPartFileConvertDlg* dialog = CPartFileConvertDlg::GetOpenDialog();
		if (!dialog || !AllJobsEnded() || dialog->GetStatusTitle() != wxT("Waiting...")) {
			return false;
		}
		wxListCtrl* list = dialog->GetJobList();
		const long film = RowOfSource(list, "001.part.met");
		const long bad = RowOfSource(list, "002.part.met");
		return film != -1 && bad != -1 && Cell(list, film, 1) == wxT("Completed")
			&& Cell(list, bad, 1) == wxT("Unknown or bad tempfile format.");
	}, [this] {
		CPartFileConvertDlg* dialog = CPartFileConvertDlg::GetOpenDialog();
		wxListCtrl* list = dialog->GetJobList();
		const long film = RowOfSource(list, "001.part.met");
		EXPECT_EQ(Cell(list, film, 0), wxT("film.mkv"));
		// The data was moved: no space needed.
		EXPECT_EQ(Cell(list, film, 2), wxT("1000 bytes (Disk: 0 bytes)"));
		EXPECT_EQ(Cell(list, RowOfSource(list, "002.part.met"), 1), wxT("Unknown or bad tempfile format."));
		EXPECT_NE(DownloadNamed(wxT("film.mkv")), nullptr);
		// Yes: what was imported is gone, the bad file stays.
		EXPECT_FALSE(FileExists(Old() + "/001.part.met"));
		EXPECT_FALSE(FileExists(Old() + "/001.part"));
		EXPECT_TRUE(FileExists(Old() + "/002.part.met"));
	});
	m_script.Add("rows on screen", [] { return FirstRowDrawn(CPartFileConvertDlg::GetOpenDialog()); }, [] {
		SaveScreenshot(TakeScreenshot(CPartFileConvertDlg::GetOpenDialog()), "import-dialog-imported");
	});
	CloseAtTheEnd();
}

// The progress display and the rows as the core's notifications give them.
TEST_F(ImportDialog, ProgressAndJobReportsShowAsTheCoreSendsThem)
{
	m_script.Add("window on screen", [this] { return m_window->IsShownOnScreen(); }, [this] {
		PressImportTool(m_window);
		CPartFileConvertDlg* dialog = CPartFileConvertDlg::GetOpenDialog();
		ASSERT_NE(dialog, nullptr);
		wxWindow* status = dialog->FindWindow(ID_IMPORT_STATUS_TEXT);
		wxWindow* percent = dialog->FindWindow(ID_IMPORT_PERCENT);
		wxGauge* gauge = dialog->GetGauge();

		const struct {
			float percent;
			const wxChar* text;
			const wxChar* header;
			int gauge;
			const wxChar* shownPercent;
			const wxChar* shownText;
			const wxChar* shownHeader;
		} reports[] = {
			// Cut, not rounded; the empty texts leave the old ones.
			{99.996f, wxT(""), wxT(""), 99, wxT("100.00 %"), wxT(""), wxT("Waiting...")},
			{42.5f, wxT("Copying 001.part"), wxT("Importing film.mkv"), 42, wxT("42.50 %"), wxT("Copying 001.part"),
				wxT("Importing film.mkv")},
			{7.0f, wxT(""), wxT(""), 7, wxT("7.00 %"), wxT("Copying 001.part"), wxT("Importing film.mkv")},
			{0.0f, wxT("Reading"), wxT(""), 0, wxT("0.00 %"), wxT("Reading"), wxT("Importing film.mkv")},
		};
		for (const auto& report : reports) {
			SCOPED_TRACE(report.percent);
			VeskNotify::ShowImportProgress(report.percent, report.text, report.header);
			EXPECT_EQ(gauge->GetValue(), report.gauge);
			EXPECT_EQ(percent->GetLabel(), report.shownPercent);
			EXPECT_EQ(status->GetLabel(), report.shownText);
			EXPECT_EQ(dialog->GetStatusTitle(), report.shownHeader);
		}
		VeskNotify::ClearImportInfo();
		EXPECT_EQ(dialog->GetStatusTitle(), wxT("Waiting..."));
		EXPECT_EQ(percent->GetLabel(), wxString());
		EXPECT_EQ(gauge->GetValue(), 0);
		EXPECT_EQ(status->GetLabel(), wxString());

		// A job's reports: the path until the name is known, then the name
		// in the same row; the size only when there is one.
		wxListCtrl* list = dialog->GetJobList();
		ConvertInfo job;
		job.id = 4711;
		job.source = PathOf(Old() + "/007.part.met");
		job.state = CONV_QUEUE;
		VeskNotify::ShowImportJob(job);
		ASSERT_EQ(list->GetItemCount(), 1);
		EXPECT_EQ(list->GetItemData(0), 4711u);
		EXPECT_EQ(Cell(list, 0, 0), Text(Old() + "/007.part.met"));
		EXPECT_EQ(Cell(list, 0, 1), wxT("Queued"));
		EXPECT_EQ(Cell(list, 0, 2), wxString());

		job.fileName = CFilePath(wxT("holiday.avi"));
		job.fileHash = wxT("00112233445566778899AABBCCDDEEFF");
		job.state = CONV_INPROGRESS;
		job.size = 1048576;
		job.spaceNeeded = 2097152;
		VeskNotify::ShowImportJob(job);
		ASSERT_EQ(list->GetItemCount(), 1);
		EXPECT_EQ(Cell(list, 0, 0), wxT("holiday.avi"));
		EXPECT_EQ(Cell(list, 0, 1), wxT("In progress"));
		EXPECT_EQ(Cell(list, 0, 2), wxT("1.00 MB (Disk: 2.00 MB)"));
		EXPECT_EQ(Cell(list, 0, 3), wxT("00112233445566778899AABBCCDDEEFF"));
		// Sizes past 4 GiB are shown whole.
		job.size = 5ull * 1024 * 1024 * 1024;
		job.spaceNeeded = 0;
		VeskNotify::ShowImportJob(job);
		EXPECT_EQ(Cell(list, 0, 2), wxT("5.000 GB (Disk: 0 bytes)"));

		const struct {
			uint32_t state;
			const wxChar* text;
		} states[] = {
			{CONV_OK, wxT("Completed")},
			{CONV_OUTOFDISKSPACE, wxT("ERROR: Out of diskspace")},
			{CONV_PARTMETNOTFOUND, wxT("ERROR: Partmet not found")},
			{CONV_IOERROR, wxT("ERROR: IO error!")},
			{CONV_FAILED, wxT("ERROR: Failed!")},
			{CONV_ALREADYEXISTS, wxT("Already downloading")},
			{9, wxT("?")},
		};
		for (const auto& state : states) {
			job.state = state.state;
			VeskNotify::ShowImportJob(job);
			EXPECT_EQ(Cell(list, 0, 1), state.text);
		}

		// A second job comes below; rows leave by their job id.
		ConvertInfo other;
		other.id = 4712;
		other.source = PathOf(Old() + "/008.part.met");
		VeskNotify::ShowImportJob(other);
		ASSERT_EQ(list->GetItemCount(), 2);
		EXPECT_EQ(list->GetItemData(1), 4712u);
		VeskNotify::RemoveImportJobRow(9999);
		EXPECT_EQ(list->GetItemCount(), 2);

		// Reports may arrive out of order: an older one than the row shows
		// changes nothing.
		job.revision = 50;
		job.state = CONV_INPROGRESS;
		VeskNotify::ShowImportJob(job);
		EXPECT_EQ(Cell(list, 0, 1), wxT("In progress"));
		ConvertInfo older = job;
		older.revision = 40;
		older.state = CONV_QUEUE;
		VeskNotify::ShowImportJob(older);
		EXPECT_EQ(Cell(list, 0, 1), wxT("In progress"));
		job.revision = 51;
		job.state = CONV_OK;
		VeskNotify::ShowImportJob(job);
		EXPECT_EQ(Cell(list, 0, 1), wxT("Completed"));

		// A removed job's report still on its way brings no row back.
		VeskNotify::RemoveImportJobRow(4711);
		ASSERT_EQ(list->GetItemCount(), 1);
		EXPECT_EQ(list->GetItemData(0), 4712u);
		job.revision = 60;
		VeskNotify::ShowImportJob(job);
		ASSERT_EQ(list->GetItemCount(), 1);
		EXPECT_EQ(list->GetItemData(0), 4712u);
	});
	CloseAtTheEnd();
}

} // namespace
