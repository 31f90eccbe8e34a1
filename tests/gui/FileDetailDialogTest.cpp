// The file details dialog and the comment dialogs over the real core: the
// figures and known names of real downloads with real sources, renaming
// through the shared-file list, stepping between downloads, the comment
// list with the comment filter, the comment dialog opened from the shared
// files list. And the downloads cancelled while the dialogs are open: the
// dialogs look the download up again, show the next one or end, and never
// touch the one that is gone (the sanitizer build sees any such access).

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "app/Notify.h"
#include "base/Helpers.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"
#include "files/PartFileSourceTestUtil.h"
#include "gui/CommentDialog.h"
#include "gui/DownloadListCtrl.h"
#include "gui/FileDetailDialog.h"
#include "gui/SharedFilesWnd.h"
#include "gui/TransferWnd.h"
#include "gui/VeskListCtrl.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/FileDetailLayouts.h"
#include "peers/PeerClient.h"
#include "support/PartFileTestAccess.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");
const wxString LinkA = wxT("ed2k://|file|alpha.bin|1048576|0123456789ABCDEF0123456789ABCDEF|/");
const wxString LinkB = wxT("ed2k://|file|beta.avi|2097152|00112233445566778899AABBCCDDEEFF|/");

CPartFile* FileNamed(const wxString& name)
{
	for (size_t i = 0; i < g_app->downloadQueue->GetFileCount(); ++i) {
		CPartFile* file = g_app->downloadQueue->GetFileByIndex(i);
		if (file->GetFileName().GetPrintableName() == name) {
			return file;
		}
	}
	return nullptr;
}

// A source of the download as the core takes one in, with what it told
// about the file.
void AddSource(CPartFile* file, uint32_t code, const wxString& fileName, const wxString& user = wxString(),
	const wxString& comment = wxString(), uint8_t rating = 0)
{
	CPeerClient* client = new CPeerClient(pfsources_test::MakeDestination(code), CI2PAddress::null, file, 1);
	client->SetClientFilename(fileName);
	client->SetUserName(user);
	client->SetFileComment(comment);
	client->SetFileRating(rating);
	g_app->downloadQueue->AddSourceClient(file, client);
}

template <typename T>
T* ShownDialog()
{
	for (wxWindow* window : wxTopLevelWindows) {
		if (T* dialog = dynamic_cast<T*>(window); dialog && dialog->IsShownOnScreen()) {
			return dialog;
		}
	}
	return nullptr;
}

wxString Label(wxWindow* dialog, int id)
{
	wxStaticText* text = dynamic_cast<wxStaticText*>(dialog->FindWindow(id));
	return text ? text->GetLabelText() : wxString(wxT("<none>"));
}

wxTextCtrl* TextField(wxWindow* dialog, int id)
{
	return dynamic_cast<wxTextCtrl*>(dialog->FindWindow(id));
}

bool Enabled(wxWindow* dialog, int id)
{
	wxWindow* control = dialog->FindWindow(id);
	return control && control->IsEnabled();
}

// A button press as the button sends it.
void Press(wxWindow* dialog, int id)
{
	wxWindow* button = dialog->FindWindow(id);
	ASSERT_NE(button, nullptr) << id;
	wxCommandEvent event(wxEVT_BUTTON, id);
	event.SetEventObject(button);
	button->ProcessWindowEvent(event);
}

// The dialog's refresh timer going off.
void RefreshTimerFires(CFileDetailDialog* dialog)
{
	wxTimer timer(dialog, CFileDetailDialog::RefreshTimerId);
	wxTimerEvent event(timer);
	dialog->ProcessWindowEvent(event);
}

// The dialog's screenshot. Without a window manager the toolkit places a
// dialog over its parent but goes on taking it for placed at (0,0): moved
// to where it is, it knows its place (the screenshot reads it).
void SaveDialogScreenshot(wxWindow* dialog, const std::string& name)
{
	const wxPoint real = dialog->ClientToScreen(wxPoint(0, 0));
	if (real != dialog->GetScreenPosition()) {
		dialog->Move(real);
	}
	dialog->Raise();
	SaveScreenshot(TakeScreenshot(dialog), name);
}

TEST(FileDetailDialog, CleanupMakesNamesTidyAndKeepsTheExtension)
{
	const struct {
		const char* name;
		const char* cleaned;
	} cases[] = {
		{"some_movie.part1.xxx.AVI", "Some Movie Part1 XXX.avi"},
		// cd, vcd and dvd also before a digit; pc only as a whole word.
		{"cd2.avi", "CD2.avi"},
		{"pc2.avi", "Pc2.avi"},
		{"movie vcd dvd5 pc iso.mpg", "Movie VCD DVD5 PC ISO.mpg"},
		{"pcgames iso2 cdx.zip", "Pcgames Iso2 Cdx.zip"},
		// No dot, or only a leading one: the dots stay, no extension.
		{"no dot name", "No Dot Name"},
		{".hidden_file", ".Hidden File"},
		// Blanks collapse; leading and trailing ones go.
		{"  double  spaces__here .txt", "Double Spaces Here.txt"},
		{"%20a%20b%20.ogg", "A B.ogg"},
		// The release tags go, in their order.
		{"[www.sharereactor.com]_Film_(2001)_cd1.AVI", "Film (2001) CD1.avi"},
		{"hYPNOTiC-movie%20name.iso.rar", "-Movie Name ISO.rar"},
		{"film-ftv deviance [].mkv", "Film.mkv"},
		// "By" as a word is lower-cased again; words after separators are
		// capitalised.
		{"My.Movie.By.Someone.DVDRip.avi", "My Movie by Someone Dvdrip.avi"},
		{"x-men (director's cut).avi", "X-Men (Director's Cut).avi"},
		// One character is left as it is.
		{"x.AVI", "x.avi"},
	};
	for (const auto& each : cases) {
		EXPECT_EQ(CleanupFileName(wxString::FromUTF8(each.name)), wxString::FromUTF8(each.cleaned)) << each.name;
	}
}

// The dialog on two downloads with sources: the figures, the known names
// with their counts, renaming (and what does not rename), the rename
// button of a complete download, stepping round the downloads, and the
// count of open details dialogs.
TEST(FileDetailDialog, ShowsTheDownloadRenamesItAndStepsRound)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CDownloadListCtrl* list = window->GetTransferPanel()->GetDownloadList();
	CPartFile* alpha = nullptr;
	CPartFile* beta = nullptr;
	CFileDetailDialog* dialog = nullptr;
	bool modalDone = false;
	Script script;
	script.Add("window on screen", [&] { return window->IsShownOnScreen(); }, [&] {
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkA, 0));
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkB, 0));
	});
	script.Add("rows", [&] { return list->GetItemCount() == 2; }, [&] {
		alpha = FileNamed(wxT("alpha.bin"));
		beta = FileNamed(wxT("beta.avi"));
		ASSERT_NE(alpha, nullptr);
		ASSERT_NE(beta, nullptr);
		AddSource(alpha, 101, wxT("alpha.bin"));
		AddSource(alpha, 102, wxT("Alpha Final.bin"), wxT("ann"), wxT("fine copy"), 4);
		AddSource(alpha, 103, wxT("alpha.bin"));
		AddSource(alpha, 104, wxEmptyString);
		ASSERT_EQ(alpha->GetSourceCount(), 4);
		EXPECT_EQ(g_app->fileDetailsDialogs, 0);
		// Shown as the download list shows it: modal, for real.
		answers.Unregister();
		wxTheApp->CallAfter([&] {
			dialog = new CFileDetailDialog(window, {alpha, beta}, 0);
			EXPECT_EQ(dialog->ShowModal(), 0);
			dialog->Destroy();
			dialog = nullptr;
			modalDone = true;
		});
	});
	script.Add("the dialog on screen", [&] { return dialog && dialog->IsShownOnScreen(); },
		[&] {
		EXPECT_EQ(g_app->fileDetailsDialogs, 1);
		EXPECT_EQ(dialog->GetTitle(), wxT("File Details"));

		EXPECT_EQ(Label(dialog, IDC_FD_X0), wxT("alpha.bin"));
		EXPECT_EQ(Label(dialog, IDC_FHASH), wxT("0123456789ABCDEF0123456789ABCDEF"));
		EXPECT_EQ(Label(dialog, IDC_FSIZE), wxT("1048576 bytes (") + FormatSize(1048576) + wxT(")"));
		EXPECT_TRUE(Label(dialog, IDC_METFILE).EndsWith(wxT(".part.met"))) << Label(dialog, IDC_METFILE);
		EXPECT_EQ(Label(dialog, IDC_SOURCECOUNT), wxT("4"));
		EXPECT_EQ(Label(dialog, IDC_SOURCECOUNT2), wxT("0"));
		EXPECT_EQ(Label(dialog, IDC_PROCCOMPL), wxT("0.0% done"));
		EXPECT_EQ(Label(dialog, IDC_LASTSEENCOMPL), wxT("Unknown"));
		EXPECT_EQ(Label(dialog, IDC_PFSTATUS), alpha->GetStatusText());
		// The names the sources use, most used first; the source without a
		// name counts for none.
		CFileDetailListCtrl* names = dynamic_cast<CFileDetailListCtrl*>(dialog->FindWindow(IDC_LISTCTRLFILENAMES));
		ASSERT_NE(names, nullptr);
		ASSERT_EQ(names->GetItemCount(), 2);
		EXPECT_EQ(names->GetRowName(0), wxT("alpha.bin"));
		EXPECT_EQ(names->GetItemText(0, 1), wxT("2"));
		EXPECT_EQ(names->GetRowName(1), wxT("Alpha Final.bin"));
		EXPECT_EQ(names->GetItemText(1, 1), wxT("1"));
		EXPECT_TRUE(Enabled(dialog, IDC_CMTBT));
		EXPECT_EQ(TextField(dialog, IDC_FILENAME)->GetValue(), wxT("alpha.bin"));
		EXPECT_FALSE(Enabled(dialog, IDC_APPLY));
		EXPECT_EQ(dialog->GetDefaultItem(), dialog->FindWindow(wxID_OK));

		// A refresh finds a name that went and one that came.
		AddSource(alpha, 105, wxT("ALPHA.BIN"));
		RefreshTimerFires(dialog);
		ASSERT_EQ(names->GetItemCount(), 3);
		EXPECT_EQ(names->GetRowName(0), wxT("alpha.bin"));
		EXPECT_EQ(Label(dialog, IDC_SOURCECOUNT), wxT("5"));

			SaveDialogScreenshot(dialog, "file-details");
			long finalRow = -1;
			for (long row = 0; row < names->GetItemCount(); ++row) {
				if (names->GetRowName(row) == wxT("Alpha Final.bin")) {
					finalRow = row;
				}
			}
			ASSERT_NE(finalRow, -1);
			// Takeover without a selection does nothing.
			Press(dialog, IDC_TAKEOVER);
			EXPECT_FALSE(dialog->IsRenameEdited());
			names->SetItemState(finalRow, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
			Press(dialog, IDC_TAKEOVER);
			EXPECT_EQ(TextField(dialog, IDC_FILENAME)->GetValue(), wxT("Alpha Final.bin"));
			EXPECT_TRUE(Enabled(dialog, IDC_APPLY));
			EXPECT_EQ(dialog->GetDefaultItem(), dialog->FindWindow(IDC_APPLY_AND_CLOSE));
			Press(dialog, IDC_APPLY);
			EXPECT_EQ(alpha->GetFileName().GetPrintableName(), wxT("Alpha Final.bin"));
			EXPECT_EQ(Label(dialog, IDC_FD_X0), wxT("Alpha Final.bin"));
			EXPECT_FALSE(dialog->IsRenameEdited());
			EXPECT_FALSE(Enabled(dialog, IDC_APPLY));

			// The same name, an empty one and one with a folder rename
			// nothing.
			for (const wxString& text : {wxString(wxT("Alpha Final.bin")), wxString(), wxString(wxT("../up.bin"))}) {
				TextField(dialog, IDC_FILENAME)->SetValue(text);
				EXPECT_TRUE(dialog->IsRenameEdited());
				Press(dialog, IDC_APPLY);
				EXPECT_EQ(alpha->GetFileName().GetPrintableName(), wxT("Alpha Final.bin")) << text;
			}
			// A name with "&" shows as it is.
			TextField(dialog, IDC_FILENAME)->SetValue(wxT("Tom & Jerry.bin"));
			Press(dialog, IDC_APPLY);
			EXPECT_EQ(alpha->GetFileName().GetPrintableName(), wxT("Tom & Jerry.bin"));
			EXPECT_EQ(Label(dialog, IDC_FD_X0), wxT("Tom & Jerry.bin"));

			// Complete and completing downloads are not renamed here.
			for (uint8_t status : {uint8_t(PS_COMPLETE), uint8_t(PS_COMPLETING)}) {
				CPartFileTestAccess::SetStatusByte(*alpha, status);
				Press(dialog, IDC_BUTTONSTRIP);
				EXPECT_TRUE(dialog->IsRenameEdited());
				EXPECT_FALSE(Enabled(dialog, IDC_APPLY)) << int(status);
				EXPECT_EQ(dialog->GetDefaultItem(), dialog->FindWindow(wxID_OK));
			}
			CPartFileTestAccess::SetStatusByte(*alpha, PS_EMPTY);

			// Next from the last is the first; previous from the first is
			// the last. Each step shows the download's own name afresh.
			Press(dialog, IDC_NEXTFILE);
			EXPECT_EQ(Label(dialog, IDC_FD_X0), wxT("beta.avi"));
			EXPECT_EQ(TextField(dialog, IDC_FILENAME)->GetValue(), wxT("beta.avi"));
			EXPECT_FALSE(dialog->IsRenameEdited());
			EXPECT_FALSE(Enabled(dialog, IDC_CMTBT));
			EXPECT_EQ(dynamic_cast<CFileDetailListCtrl*>(dialog->FindWindow(IDC_LISTCTRLFILENAMES))->GetItemCount(), 0);
			Press(dialog, IDC_NEXTFILE);
			EXPECT_EQ(Label(dialog, IDC_FD_X0), wxT("Tom & Jerry.bin"));
			Press(dialog, IDC_PREVFILE);
			EXPECT_EQ(Label(dialog, IDC_FD_X0), wxT("beta.avi"));
			Press(dialog, IDC_PREVFILE);
			EXPECT_EQ(Label(dialog, IDC_FD_X0), wxT("Tom & Jerry.bin"));

			// "Cancel" (the stock OK identifier) closes without renaming.
			TextField(dialog, IDC_FILENAME)->SetValue(wxT("unused.bin"));
			Press(dialog, wxID_OK);
			EXPECT_FALSE(dialog->IsShown());
			EXPECT_EQ(alpha->GetFileName().GetPrintableName(), wxT("Tom & Jerry.bin"));
		});
	// The count goes back when the dialog is deleted.
	script.Add("dialog gone", [&] { return modalDone && g_app->fileDetailsDialogs == 0; }, [&] {
		answers.Register();
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// The comment list: the sources' comments without the filtered ones, the
// count, a refresh that finds a new comment, and the download's rating
// recomputed. Opened from the details dialog's "Show all comments".
TEST(FileDetailDialog, TheCommentListShowsTheSourcesCommentsWithoutTheFilteredOnes)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CDownloadListCtrl* list = window->GetTransferPanel()->GetDownloadList();
	CPartFile* alpha = nullptr;
	CCommentDialogLst* comments = nullptr;
	bool modalDone = false;
	const bool filterWas = CPreferenceStore::FilterComments;
	const wxString wordsWere = CPreferenceStore::CommentFilter;
	Script script;
	script.Add("window on screen", [&] { return window->IsShownOnScreen(); }, [&] {
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkA, 0));
	});
	script.Add("row", [&] { return list->GetItemCount() == 1; }, [&] {
		alpha = FileNamed(wxT("alpha.bin"));
		ASSERT_NE(alpha, nullptr);
		CPreferenceStore::FilterComments = true;
		CPreferenceStore::CommentFilter = wxT("spam,junk");
		AddSource(alpha, 201, wxT("alpha.bin"), wxT("ann"), wxT("fine copy"), 4);
		AddSource(alpha, 202, wxT("alpha fake.bin"), wxT("bob"), wxT("  Buy SPAM here "), 1);
		AddSource(alpha, 203, wxT("alpha.bin"), wxT("cid"), wxEmptyString, 2);
		AddSource(alpha, 204, wxT("alpha.bin"), wxT("dan"));
		answers.Unregister();
		wxTheApp->CallAfter([&] {
			comments = new CCommentDialogLst(window, alpha);
			EXPECT_EQ(comments->ShowModal(), 0);
			comments->Destroy();
			comments = nullptr;
			modalDone = true;
		});
	});
	script.Add("the list up", [&] { return comments && comments->IsShownOnScreen(); }, [&] {
		EXPECT_EQ(comments->GetTitle(), wxT("File Comments"));
		CVeskListCtrl* rows = dynamic_cast<CVeskListCtrl*>(comments->FindWindow(IDC_LST));
		ASSERT_NE(rows, nullptr);
		ASSERT_EQ(rows->GetColumnCount(), 4);
		// Ann's and cid's remarks; bob's is filtered, dan sent none.
		ASSERT_EQ(rows->GetItemCount(), 2);
		std::vector<std::vector<wxString>> seen;
		for (long row = 0; row < rows->GetItemCount(); ++row) {
			seen.push_back({rows->GetItemText(row, 0), rows->GetItemText(row, 1), rows->GetItemText(row, 2),
				rows->GetItemText(row, 3)});
		}
		std::sort(seen.begin(), seen.end());
		EXPECT_EQ(seen[0], (std::vector<wxString>{wxT("ann"), wxT("alpha.bin"), wxT("Good"), wxT("fine copy")}));
		EXPECT_EQ(seen[1], (std::vector<wxString>{wxT("cid"), wxT("alpha.bin"), wxT("Poor"), wxEmptyString}));
		EXPECT_EQ(Label(comments, IDC_CMSTATUS), wxT("2 comments"));
		EXPECT_TRUE(alpha->HasComments());

		// The list sorts by rating.
		rows->SetSortOrder(2, SortDescending);
		EXPECT_EQ(rows->GetItemText(0, 0), wxT("ann"));
		rows->SetSortOrder(2, 0);
		EXPECT_EQ(rows->GetItemText(0, 0), wxT("cid"));

		AddSource(alpha, 205, wxT("alpha.bin"), wxT("eve"), wxT("plays well"), 5);
		Press(comments, IDC_CMT_REFRESH);
		EXPECT_EQ(rows->GetItemCount(), 3);
		EXPECT_EQ(Label(comments, IDC_CMSTATUS), wxT("3 comments"));

	});
	script.Add("the list on screen",
		[&] { return comments && comments->IsShownOnScreen(); }, [&] {
			SaveDialogScreenshot(comments, "comment-list");
			Press(comments, IDC_CMT_OK);
			EXPECT_FALSE(comments->IsShown());
		});
	script.Add("the list closed", [&] { return modalDone; }, [&] {
			answers.Register();
			// One comment left: the singular count.
			CPreferenceStore::CommentFilter = wxT("fine,plays,spam");
			CCommentDialogLst* few = new CCommentDialogLst(window, alpha);
			EXPECT_EQ(dynamic_cast<CVeskListCtrl*>(few->FindWindow(IDC_LST))->GetItemCount(), 1);
			EXPECT_EQ(Label(few, IDC_CMSTATUS), wxT("1 comment"));
			few->Destroy();
			CPreferenceStore::FilterComments = filterWas;
			CPreferenceStore::CommentFilter = wordsWere;
			window->Close(true);
		});
	EXPECT_TRUE(script.Run());
	CPreferenceStore::FilterComments = filterWas;
	CPreferenceStore::CommentFilter = wordsWere;
	EXPECT_EQ(node.Exit(), 0);
}

// The shared files list's "Add Comment/Rating": the comment dialog, modal,
// typed into by the keyboard (50 characters at most), applied by a click;
// the shared file keeps the comment and the rating, and the dialog shows
// them the next time.
TEST(FileDetailDialog, TheCommentDialogStoresTheCommentAndRatingOfASharedFile)
{
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	const std::string incoming = home.ConfigDir() + "/Incoming";
	::mkdir(incoming.c_str(), 0700);
	WriteFile(incoming + "/song.mp3", std::string(50000, 'x'));
	WriteFile(home.ConfigDir() + "/tolvo.conf", "[Pexil]\nAutoconnect=0\nConfirmExit=0\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CSharedFilesWnd* panel = window->GetSharedFilesPanel();
	CSharedFilesCtrl* list = panel->GetSharedList();
	CKnownFile* song = nullptr;
	CCommentDialog* dialog = nullptr;
	bool modalDone = false;
	const wxString typed = wxT("a fine recording of the whole concert, well worth it all");
	Script script;
	script.Add("shared files panel", [&] { window->SetActivePanel(panel, PANEL_SHARED); });
	script.Add("the file listed", [&] { return list->GetItemCount() == 1; }, [&] {
		song = list->GetFileAt(0);
		ASSERT_NE(song, nullptr);
		list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		std::unique_ptr<wxMenu> menu(list->BuildContextMenu(0));
		ASSERT_NE(menu->FindItem(MP_SHARED_CMT), nullptr);
		EXPECT_EQ(menu->FindItem(MP_SHARED_CMT)->GetItemLabelText(), wxT("Add Comment/Rating"));
		// The dialog shows for real: no answers while it is up.
		answers.Unregister();
		wxTheApp->CallAfter([&] {
			list->RunCommand(MP_SHARED_CMT);
			modalDone = true;
		});
	});
	script.Add("the dialog up", [&] {
		dialog = ShownDialog<CCommentDialog>();
		return dialog != nullptr;
	}, [&] {
		EXPECT_TRUE(dialog->IsModal());
		EXPECT_EQ(dynamic_cast<wxChoice*>(dialog->FindWindow(IDC_RATELIST))->GetSelection(), 0);
		TextField(dialog, IDC_CMT_TEXT)->SetFocus();
	});
	script.Add("the field focused", [&] { return wxWindow::FindFocus() == dialog->FindWindow(IDC_CMT_TEXT); }, [&] {
		wxUIActionSimulator keys;
		keys.Text(typed.utf8_str());
	});
	script.Add("typed", [&] {
		return TextField(dialog, IDC_CMT_TEXT)->GetValue() == typed.Left(50);
	}, [&] {
		dynamic_cast<wxChoice*>(dialog->FindWindow(IDC_RATELIST))->SetSelection(4);
		SaveDialogScreenshot(dialog, "comment-dialog");
		const wxRect apply = dialog->FindWindow(IDC_CMT_OK)->GetScreenRect();
		wxUIActionSimulator mouse;
		mouse.MouseMove(apply.x + apply.width / 2, apply.y + apply.height / 2);
		mouse.MouseClick();
	});
	script.Add("applied", [&] { return modalDone; }, [&] {
		answers.Register();
		EXPECT_EQ(song->GetComment(), typed.Left(50));
		EXPECT_EQ(song->GetRating(), 4);
		std::unique_ptr<wxMenu> menu(list->BuildContextMenu(0));
		EXPECT_EQ(menu->FindItem(MP_SHARED_CMT)->GetItemLabelText(), wxT("Edit Comment/Rating"));
		// Shown again the next time; "Clear" and "Cancel" store nothing.
		CCommentDialog again(window, song);
		EXPECT_EQ(TextField(&again, IDC_CMT_TEXT)->GetValue(), typed.Left(50));
		EXPECT_EQ(dynamic_cast<wxChoice*>(again.FindWindow(IDC_RATELIST))->GetSelection(), 4);
		Press(&again, IDC_FC_CLEAR);
		EXPECT_TRUE(TextField(&again, IDC_CMT_TEXT)->GetValue().empty());
		Press(&again, IDC_CMT_CANCEL);
		EXPECT_EQ(song->GetComment(), typed.Left(50));
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// Downloads cancelled while the dialogs are open, as the core, a remote
// front-end or the web interface may cancel them at any moment: the
// details dialog moves on to the download it still has and ends when none
// is left; a new name typed for a download that went renames no other; the
// comment list and the comment dialog end on their next use. Nothing
// touches a download that is gone.
TEST(FileDetailDialog, DownloadsCancelledWhileTheDialogsAreOpen)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CDownloadListCtrl* list = window->GetTransferPanel()->GetDownloadList();
	CPartFile* alpha = nullptr;
	CPartFile* beta = nullptr;
	CFileDetailDialog* details = nullptr;
	bool modalDone = false;
	int modalCode = -1;
	auto cancel = [](CPartFile* file) { VeskNotify::DispatchWithPartFile(VeskNotify::DeleteDownload, file); };
	Script script;
	script.Add("window on screen", [&] { return window->IsShownOnScreen(); }, [&] {
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkA, 0));
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkB, 0));
	});
	script.Add("rows", [&] { return list->GetItemCount() == 2; }, [&] {
		alpha = FileNamed(wxT("alpha.bin"));
		beta = FileNamed(wxT("beta.avi"));
		AddSource(alpha, 401, wxT("alpha.bin"), wxT("ann"), wxT("fine copy"), 4);
		AddSource(alpha, 402, wxT("alpha other.bin"));
		answers.Unregister();
		wxTheApp->CallAfter([&] {
			details = new CFileDetailDialog(window, {alpha, beta}, 0);
			modalCode = details->ShowModal();
			details->Destroy();
			details = nullptr;
			modalDone = true;
		});
	});
	script.Add("details up", [&] { return details && details->IsShownOnScreen(); },
		[&] {
		EXPECT_EQ(Label(details, IDC_FD_X0), wxT("alpha.bin"));
		SaveDialogScreenshot(details, "file-details-modal");
		cancel(alpha);
		ASSERT_EQ(FileNamed(wxT("alpha.bin")), nullptr);
		alpha = nullptr;
		// The next refresh shows the download that is left.
		RefreshTimerFires(details);
		EXPECT_EQ(details->GetFileCount(), 1u);
		EXPECT_EQ(details->GetShownFile(), beta);
		EXPECT_EQ(Label(details, IDC_FD_X0), wxT("beta.avi"));
		EXPECT_EQ(TextField(details, IDC_FILENAME)->GetValue(), wxT("beta.avi"));
		EXPECT_EQ(dynamic_cast<CFileDetailListCtrl*>(details->FindWindow(IDC_LISTCTRLFILENAMES))->GetItemCount(), 0);
		EXPECT_TRUE(details->IsModal());
		// Stepping with one download left stays on it.
		Press(details, IDC_NEXTFILE);
		EXPECT_EQ(details->GetShownFile(), beta);
		Press(details, IDC_PREVFILE);
		EXPECT_EQ(details->GetShownFile(), beta);

		// A name typed for beta; beta cancelled before "Rename".
		TextField(details, IDC_FILENAME)->SetValue(wxT("renamed.avi"));
		cancel(beta);
		beta = nullptr;
		ASSERT_EQ(g_app->downloadQueue->GetFileCount(), 0u);
		Press(details, IDC_APPLY);
	});
	// Deleted, the dialog counts itself out.
	script.Add("details ended", [&] { return modalDone && g_app->fileDetailsDialogs == 0; }, [&] {
		EXPECT_EQ(modalCode, 0);
		EXPECT_EQ(FileNamed(wxT("renamed.avi")), nullptr);

		// The details ending on its timer alone, and the comment list.
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkB, 0));
	});
	script.Add("beta again", [&] { return FileNamed(wxT("beta.avi")) != nullptr; }, [&] {
		beta = FileNamed(wxT("beta.avi"));
		AddSource(beta, 403, wxT("beta.avi"), wxT("bob"), wxT("good one"), 5);
		details = new CFileDetailDialog(window, {beta}, 0);
		details->Show();
		cancel(beta);
		RefreshTimerFires(details);
		EXPECT_FALSE(details->IsShown());
		EXPECT_EQ(details->GetFileCount(), 0u);
		EXPECT_EQ(details->GetShownFile(), nullptr);
		// Further events of the ended dialog find nothing to do.
		RefreshTimerFires(details);
		Press(details, IDC_NEXTFILE);
		Press(details, IDC_BUTTONSTRIP);
		details->Destroy();
		details = nullptr;

		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkA, 0));
	});
	script.Add("alpha again", [&] { return FileNamed(wxT("alpha.bin")) != nullptr; }, [&] {
		alpha = FileNamed(wxT("alpha.bin"));
		AddSource(alpha, 404, wxT("alpha.bin"), wxT("cid"), wxT("fine"), 3);
		modalDone = false;
		wxTheApp->CallAfter([&] {
			CCommentDialogLst comments(window, alpha);
			modalCode = comments.ShowModal();
			modalDone = true;
		});
	});
	script.Add("comment list up", [&] { return ShownDialog<CCommentDialogLst>() != nullptr; }, [&] {
		CCommentDialogLst* comments = ShownDialog<CCommentDialogLst>();
		EXPECT_EQ(dynamic_cast<CVeskListCtrl*>(comments->FindWindow(IDC_LST))->GetItemCount(), 1);
		cancel(alpha);
		alpha = nullptr;
		Press(comments, IDC_CMT_REFRESH);
	});
	script.Add("comment list ended", [&] { return modalDone; }, [&] {
		EXPECT_EQ(modalCode, 0);
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkA, 0));
	});
	script.Add("alpha a third time", [&] { return FileNamed(wxT("alpha.bin")) != nullptr; }, [&] {
		// The comment dialog on a download (a shared download is a shared
		// file too), cancelled before "Apply".
		alpha = FileNamed(wxT("alpha.bin"));
		CCommentDialog comment(window, alpha);
		TextField(&comment, IDC_CMT_TEXT)->SetValue(wxT("too late"));
		cancel(alpha);
		alpha = nullptr;
		EXPECT_EQ(comment.GetFile(), nullptr);
		Press(&comment, IDC_CMT_OK);
		EXPECT_FALSE(comment.IsShown());
		answers.Register();
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

} // namespace
