// The shared files panel and the chat panel over the real core: the node's
// shared files listed with their hashes and links, and a chat with another
// node process (its headless chat shows what it receives in its log) on the
// SAM bridge emulator, through a friend added by destination, with and
// without the other node's captcha.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "files/KnownFile.h"
#include "gui/ChatWnd.h"
#include "gui/FriendListCtrl.h"
#include "gui/GuiClipboard.h"
#include "gui/SharedFilesWnd.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/Images.h"
#include "gui/layouts/SharedChatLayouts.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"
#include "servers/ED2KLink.h"
#include "servers/MagnetLink.h"
#include "support/Destinations.h"
#include "support/NodeProcess.h"
#include "support/SamEmulator.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/imaglist.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");

void Click(wxWindow* button)
{
	wxCommandEvent event(wxEVT_BUTTON, button->GetId());
	event.SetEventObject(button);
	button->GetEventHandler()->ProcessEvent(event);
}

// The control as the display shows it has a pixel that passes the test,
// within the rows from top to bottom (clipped to the control).
bool DisplayShows(wxWindow* control, int top, int bottom, const std::function<bool(int, int, int)>& test)
{
	if (!control || !control->IsShownOnScreen()) {
		return false;
	}
	// The shot of the whole window, as the display shows it, cut to the
	// control's place.
	wxWindow* frame = wxGetTopLevelParent(control);
	// The polls come faster than the toolkit's own redraw would: the
	// window's pending redraw is done first.
	frame->Update();
	const wxImage image = TakeScreenshot(frame).ConvertToImage();
	const wxRect place = control->GetScreenRect();
	const int left = place.x - frame->GetScreenRect().x;
	const int above = place.y - frame->GetScreenRect().y;
	for (int y = std::max(0, top); y < std::min(bottom, place.height); ++y) {
		for (int x = 0; x < place.width; ++x) {
			const int sx = left + x;
			const int sy = above + y;
			if (sx < 0 || sy < 0 || sx >= image.GetWidth() || sy >= image.GetHeight()) {
				continue;
			}
			if (test(image.GetRed(sx, sy), image.GetGreen(sx, sy), image.GetBlue(sx, sy))) {
				return true;
			}
		}
	}
	return false;
}

// The pure rules of the shared list: the share ratio of an empty file,
// the gauge of totals beyond an int, the priority order and the
// collection extension.
TEST(SharedFilesRules, RatiosGaugesPrioritiesAndCollections)
{
	CKnownFile empty;
	empty.AddAllTimeTransferred(5000);
	EXPECT_EQ(ShareRatio(empty), 0.0);
	EXPECT_EQ(SharedCellText(empty, SHARED_COLUMN_RATIO), wxT("0.00"));

	const struct {
		uint64_t value;
		uint64_t range;
		int expectValue;
		int expectRange;
	} gauges[] = {
		{0, 0, 0, 1},
		{7, 5, 5, 5},
		{3, 10, 3, 10},
		// 8 TiB of bytes as kB: over 2^31.
		{uint64_t(1) << 32, uint64_t(1) << 33, 1 << 29, 1 << 30},
		{uint64_t(1) << 40, uint64_t(1) << 40, 1 << 30, 1 << 30},
	};
	for (const auto& each : gauges) {
		int value = -1;
		int range = -1;
		ScaleGauge(each.value, each.range, value, range);
		EXPECT_EQ(value, each.expectValue) << each.value << " of " << each.range;
		EXPECT_EQ(range, each.expectRange) << each.value << " of " << each.range;
		EXPECT_LE(value, range);
		EXPECT_GT(range, 0);
	}

	// Ascending priority: "Release" first, "Very low" last.
	CKnownFile files[4];
	const uint8_t priorities[4] = {4, 6, 0, 3};
	for (int i = 0; i < 4; ++i) {
		files[i].SetUpPriority(priorities[i]);
	}
	EXPECT_LT(CompareSharedFiles(files[1], files[3], SHARED_COLUMN_PRIORITY), 0);
	EXPECT_LT(CompareSharedFiles(files[2], files[0], SHARED_COLUMN_PRIORITY), 0);
	EXPECT_GT(CompareSharedFiles(files[2], files[0], SHARED_COLUMN_PRIORITY | SortDescending), 0);
	// The alternate bit compares all-time requests.
	files[0].AddRequests(9);
	files[1].AddAllTimeRequests(20);
	EXPECT_GT(CompareSharedFiles(files[0], files[1], SHARED_COLUMN_REQUESTS), 0);
	EXPECT_LT(CompareSharedFiles(files[0], files[1], SHARED_COLUMN_REQUESTS | SortAlternate), 0);

	EXPECT_TRUE(IsCollectionFileName(wxT("films.pexilcollection")));
	EXPECT_FALSE(IsCollectionFileName(wxT("films.PexilCollection")));
	EXPECT_FALSE(IsCollectionFileName(wxT("pexilcollection")));
}

// The node shares the files of its incoming folder: the panel lists them
// with the hashes rhash computes, and the copied links read back through
// the link parsers as the files' own.
TEST(SharedFilesPanel, ListsTheSharedFilesAndCopiesTheirLinks)
{
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	const std::string incoming = home.ConfigDir() + "/Incoming";
	::mkdir(incoming.c_str(), 0700);
	const std::string names[2] = {"alpha song.mp3", "beta & film.avi"};
	WriteTestFile(incoming + "/" + names[0], 300000, 1);
	WriteTestFile(incoming + "/" + names[1], 9728000 + 4321, 2);
	WriteFile(home.ConfigDir() + "/tolvo.conf", "[Pexil]\nAutoconnect=0\nConfirmExit=0\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CSharedFilesWnd* panel = window->GetSharedFilesPanel();
	CSharedFilesCtrl* list = panel->GetSharedList();
	ASSERT_NE(list, nullptr);

	Script script;
	script.Add("shared files panel shown", [&] { window->SetActivePanel(panel, PANEL_SHARED); });
	script.Add("both files hashed and listed", [&] { return list->GetItemCount() == 2; }, [&] {
		for (const std::string& name : names) {
			CKnownFile* file = nullptr;
			for (long row = 0; row < list->GetItemCount(); ++row) {
				if (list->GetFileAt(row)->GetFileName().GetPrintableName() == wxString::FromUTF8(name.c_str())) {
					file = list->GetFileAt(row);
				}
			}
			ASSERT_NE(file, nullptr) << name;
			EXPECT_EQ(std::string(SharedCellText(*file, SHARED_COLUMN_FILEID).ToUTF8()),
				RhashEd2k(incoming + "/" + name));
		}
		wxStaticText* label = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(wxT("sharedFilesLabel"), panel));
		ASSERT_NE(label, nullptr);
		EXPECT_EQ(label->GetLabel(), wxT("Shared Files (2)"));

		// Both rows selected: the links of both, one a line, no line feed
		// after the last.
		for (long row = 0; row < list->GetItemCount(); ++row) {
			list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		}
		list->RunCommand(MP_SHARED_GETED2KLINK);
		const wxString links = GetTextFromClipboard();
		EXPECT_FALSE(links.EndsWith(wxT("\n")));
		const wxArrayString lines = wxSplit(links, wxT('\n'), 0);
		ASSERT_EQ(lines.size(), 2u) << links;
		for (size_t i = 0; i < lines.size(); ++i) {
			std::unique_ptr<CED2KLink> link(CED2KLink::ParseLink(lines[i]));
			CED2KFileLink* fileLink = dynamic_cast<CED2KFileLink*>(link.get());
			ASSERT_NE(fileLink, nullptr) << lines[i];
			const CKnownFile* file = list->GetFileAt(static_cast<long>(i));
			EXPECT_EQ(fileLink->GetName(), file->GetFileName().GetPrintableName());
			EXPECT_EQ(fileLink->GetSize(), file->GetFileSize());
			EXPECT_EQ(fileLink->GetHash(), file->GetFileHash());
		}
		list->RunCommand(MP_SHARED_GETMAGNETLINK);
		const wxArrayString magnets = wxSplit(GetTextFromClipboard(), wxT('\n'), 0);
		ASSERT_EQ(magnets.size(), 2u);
		for (size_t i = 0; i < magnets.size(); ++i) {
			CMagnetLink magnet(magnets[i]);
			ASSERT_TRUE(magnet.IsEd2kConvertible()) << magnets[i];
			std::unique_ptr<CED2KLink> link(CED2KLink::ParseLink(magnet.GetEd2kLink()));
			CED2KFileLink* fileLink = dynamic_cast<CED2KFileLink*>(link.get());
			ASSERT_NE(fileLink, nullptr) << magnets[i];
			EXPECT_EQ(fileLink->GetName(), list->GetFileAt(static_cast<long>(i))->GetFileName().GetPrintableName());
			EXPECT_EQ(fileLink->GetHash(), list->GetFileAt(static_cast<long>(i))->GetFileHash());
		}

		// A source link without a high id or Kademlia is refused.
		answers.SetAnswer(wxT("WARNING"), wxID_OK);
		PutTextOnClipboard(wxT("untouched"));
		list->RunCommand(MP_SHARED_GETSOURCEED2KLINK);
		EXPECT_EQ(answers.Count(wxT("WARNING")), 1u);
		EXPECT_EQ(GetTextFromClipboard(), wxT("untouched"));

		// "Active uploads only": no figures.
		panel->SetClientShowMode(2);
		wxStaticText* requested = dynamic_cast<wxStaticText*>(panel->FindWindow(ID_SHARED_REQUESTED));
		ASSERT_NE(requested, nullptr);
		EXPECT_EQ(requested->GetLabel(), wxT("- / -"));
		panel->SetClientShowMode(1);
		EXPECT_EQ(requested->GetLabel(), wxT("0 / 0"));

		// The priority command reaches the core.
		list->RunCommand(MP_SHARED_PRIOHIGH);
		for (long row = 0; row < list->GetItemCount(); ++row) {
			EXPECT_EQ(list->GetFileAt(row)->GetUpPriority(), 2);
			EXPECT_FALSE(list->GetFileAt(row)->IsAutoUpPriority());
		}
		// Unselected rows show their text in the list's own colours.
		list->UnselectAll();
		window->Raise();
		window->Update();
	});
	// The display shows the rows: the list's white ground and the dark
	// text of its first row.
	script.Add("screenshot", [&] {
		return DisplayShows(list, 30, 45, [](int r, int g, int b) { return r < 90 && g < 90 && b < 90; })
			&& DisplayShows(list, list->GetSize().y / 2, list->GetSize().y / 2 + 1,
				[](int r, int g, int b) { return r == 255 && g == 255 && b == 255; });
	}, [&] {
		const wxBitmap shot = TakeScreenshot(window);
		SaveScreenshot(shot, "shared-files");
		EXPECT_GT(shot.GetWidth(), 0);
		window->Close(true);
	});
	EXPECT_TRUE(script.Run(120000));
	EXPECT_EQ(node.Exit(), 0);
}

// Node B (this window) and node A (a node process) on the SAM bridge
// emulator.
class ChatRoad : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_pairs = tolvo_test::LoadDestinations();
		ASSERT_GE(m_pairs.size(), 2u);
		ASSERT_TRUE(m_bridge.Start());
		::mkdir(m_home.ConfigDir().c_str(), 0700);
		WriteFile(m_home.ConfigDir() + "/tolvo.conf", I2PLines(m_bridge.Port()) + "tcpPrivKey=" + m_pairs[0].priv
				+ "\n[Pexil]\nAutoconnect=0\nConfirmExit=0\nNick=bobby\n");
		m_answers.SetAnswer(FirstRunTitle, wxID_OK);
	}

	void TearDown() override
	{
		if (m_a) {
			EXPECT_EQ(0, m_a->Stop()) << m_a->Output();
		}
		m_bridge.Stop();
	}

	void StartA(const std::string& settings)
	{
		const std::string dir = m_home.Path() + "/a";
		::mkdir(dir.c_str(), 0700);
		WriteFile(dir + "/tolvo.conf", I2PLines(m_bridge.Port()) + "tcpPrivKey=" + m_pairs[1].priv
				+ "\n[Pexil]\nAutoconnect=0\nNick=alice\n" + settings);
		// A runs headless: its chat shows what it receives in its log.
		const char* display = std::getenv("DISPLAY");
		const std::string kept = display ? display : "";
		::unsetenv("DISPLAY");
		m_a.reset(new tolvo_test::NodeProcess(TOLVO_BINARY, dir, {}, std::chrono::seconds(90)));
		if (display) {
			::setenv("DISPLAY", kept.c_str(), 1);
		}
		ASSERT_TRUE(m_a->WaitForLog("Connection to the underlying I2P network successful")) << m_a->Log();
		m_aDestination = CI2PAddress(wxString::FromUTF8(m_pairs[1].pub.c_str()));
	}

	bool ALogs(const std::string& text) const { return m_a->Log().find(text) != std::string::npos; }
	std::string Shown(const std::string& text) const
	{
		return "New message from 'bobby' (IP:" + m_pairs[0].pub + "): " + text;
	}
	std::string CaptchaKey() const
	{
		const std::string log = m_a->Log();
		const size_t at = log.rfind("sent Captcha ");
		return at == std::string::npos ? std::string() : log.substr(at + 13, 4);
	}

	// The key in another letter case, its digits made letters too, so that
	// it differs.
	std::string CaptchaKeyWrong() const
	{
		std::string key = CaptchaKey();
		for (char& c : key) {
			c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : 'x');
		}
		return key;
	}

	// Adds A through the add-friend dialog's fields, then opens the chat
	// with it as the friend list's "Send Message" does.
	void AddAAsFriendAndOpenTab(CChatWnd* chat)
	{
		CAddFriend dialog(chat->GetFriendList());
		dynamic_cast<wxTextCtrl*>(dialog.FindWindow(ID_ADDFRIEND_DEST))
			->SetValue(wxT("  ") + wxString::FromUTF8(m_pairs[1].pub.c_str()) + wxT(" "));
		dynamic_cast<wxTextCtrl*>(dialog.FindWindow(ID_ADDFRIEND_NAME))->SetValue(wxT("alice"));
		ASSERT_TRUE(dialog.AddFromFields());
		CFriendListCtrl* friends = chat->GetFriendList();
		ASSERT_EQ(friends->GetItemCount(), 1);
		EXPECT_EQ(friends->GetItemText(0), wxT("alice"));
		friends->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		friends->RunCommand(MP_MESSAGE);
		ASSERT_EQ(chat->GetSelector()->GetPageCount(), 1u);
		EXPECT_TRUE(chat->GetSelector()->GetSession(0)->GetPeer().IsSameDestinationAs(m_aDestination));
		// The tab shows the chat tab icon of the image providers.
		CChatSelector* selector = chat->GetSelector();
		EXPECT_EQ(selector->GetPageImage(0), 0);
		ASSERT_NE(selector->GetImageList(), nullptr);
		const wxImage shown = selector->GetImageList()->GetBitmap(0).ConvertToImage();
		const wxImage icon = ChatTabIconBitmap().ConvertToImage();
		ASSERT_EQ(shown.GetSize(), icon.GetSize());
		for (int y = 0; y < icon.GetHeight(); ++y) {
			for (int x = 0; x < icon.GetWidth(); ++x) {
				ASSERT_EQ(shown.IsTransparent(x, y), icon.IsTransparent(x, y)) << x << "," << y;
				if (!icon.IsTransparent(x, y)) {
					ASSERT_EQ(shown.GetRed(x, y), icon.GetRed(x, y)) << x << "," << y;
					ASSERT_EQ(shown.GetGreen(x, y), icon.GetGreen(x, y)) << x << "," << y;
					ASSERT_EQ(shown.GetBlue(x, y), icon.GetBlue(x, y)) << x << "," << y;
				}
			}
		}
	}

	void Type(CChatWnd* chat, const wxString& text)
	{
		dynamic_cast<wxTextCtrl*>(chat->FindWindow(ID_CHATMESSAGE))->SetValue(text);
		Click(chat->FindWindow(IDC_CSEND));
	}

	// The chat with A's captcha on, answered rightly or not in the dialog.
	void AnswerTheCaptcha(bool right);

	tolvo_test::SamBridgeEmulator m_bridge;
	TempHome m_home;
	DialogAnswers m_answers;
	std::vector<tolvo_test::DestinationPair> m_pairs;
	std::unique_ptr<tolvo_test::NodeProcess> m_a;
	CI2PAddress m_aDestination;
};

TEST_F(ChatRoad, AFriendAddedByDestinationGetsTwoMessagesFromTheTab)
{
	ASSERT_NO_FATAL_FAILURE(StartA("MessageUseCaptchas=0\n"));
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CChatWnd* chat = window->GetChatPanel();

	Script script;
	script.Add("chat panel shown", [&] { window->SetActivePanel(chat, PANEL_CHAT); });
	script.Add("network ready", [&] { return g_app->networkReady; }, [&] {
		AddAAsFriendAndOpenTab(chat);
		// The friend is stored.
		EXPECT_NE(ReadFile(m_home.ConfigDir() + "/pxfriends.met").size(), 0u);
		EXPECT_TRUE(chat->FindWindow(IDC_CSEND)->IsEnabled());
		Type(chat, wxT("first message"));
		EXPECT_TRUE(dynamic_cast<wxTextCtrl*>(chat->FindWindow(ID_CHATMESSAGE))->GetValue().IsEmpty());
	});
	script.Add("first message shown by A", [&] { return ALogs(Shown("first message")); }, [&] {
		Type(chat, wxT("second message"));
	});
	script.Add("second message shown by A", [&] { return ALogs(Shown("second message")); }, [&] {
		const wxString text = chat->GetSelector()->GetSession(0)->GetValue();
		EXPECT_NE(text.Find(wxT("bobby: first message")), wxNOT_FOUND) << text;
		EXPECT_NE(text.Find(wxT("bobby: second message")), wxNOT_FOUND) << text;
		// The friend has a client now, and the friend slot goes to it.
		CFriend* alice = g_app->friendList->GetFriends().front();
		ASSERT_TRUE(alice->HasClient());
		g_app->friendList->AssignFriendSlot(alice, true);
		EXPECT_TRUE(alice->GetLinkedClient()->IsFriendSlot());
		window->SetActivePanel(chat, PANEL_CHAT);
		chat->GetFriendList()->UnselectAll();
		window->Raise();
		window->Update();
	});
	// The display shows the tab with its red session line.
	script.Add("screenshot", [&] {
		return DisplayShows(chat->GetSelector()->GetSession(0), 0, 20,
			[](int r, int g, int b) { return r > 200 && g < 60 && b < 60; });
	}, [&] {
		EXPECT_TRUE(chat->FindWindow(IDC_CSEND)->IsEnabled());
		EXPECT_TRUE(chat->FindWindow(IDC_CCLOSE)->IsEnabled());
		SaveScreenshot(TakeScreenshot(window), "chat-two-messages");
		window->Close(true);
	});
	EXPECT_TRUE(script.Run(120000));
	EXPECT_EQ(node.Exit(), 0);
}

// With captchas on at A, B's window shows A's captcha in the dialog; the
// right answer typed there lets the withheld message through, a wrong one
// keeps it out.
void ChatRoad::AnswerTheCaptcha(bool right)
{
	{
		// A's debug lines say how it judged the answer.
		ASSERT_NO_FATAL_FAILURE(StartA("MessageUseCaptchas=1\nVerboseDebug=1\n[Debug]\nCat_ED2k Client=1\n"
									   "Cat_Local Client Protocol=1\nCat_Remote Client Protocol=1\n"));
		GuiNode node;
		ASSERT_TRUE(node.Start());
		CdarnoDlg* window = node.Window();
		ASSERT_NE(window, nullptr);
		CChatWnd* chat = window->GetChatPanel();
		CCaptchaDialog* dialog = nullptr;

		Script script;
		script.Add("network ready", [&] { return g_app->networkReady; }, [&] {
			AddAAsFriendAndOpenTab(chat);
			Type(chat, wxT("hi alice, bobby here"));
		});
		script.Add("captcha dialog shown", [&] {
			for (wxWindow* child : window->GetChildren()) {
				if (CCaptchaDialog* each = dynamic_cast<CCaptchaDialog*>(child)) {
					dialog = each;
				}
			}
			return dialog != nullptr && ALogs("sent Captcha ") && dialog->IsShownOnScreen();
		}, [&] {
			EXPECT_TRUE(dialog->GetPeer().IsSameDestinationAs(m_aDestination));
			// The core's built-in 110 x 40 picture at A, drawn black on
			// white: both colours are in the bitmap.
			const wxImage picture = dialog->GetBitmap().ConvertToImage();
			ASSERT_TRUE(picture.IsOk());
			EXPECT_EQ(picture.GetWidth(), 110);
			EXPECT_EQ(picture.GetHeight(), 40);
			bool black = false;
			bool white = false;
			for (int y = 0; y < picture.GetHeight(); ++y) {
				for (int x = 0; x < picture.GetWidth(); ++x) {
					black = black || picture.GetRed(x, y) == 0;
					white = white || picture.GetRed(x, y) == 255;
				}
			}
			EXPECT_TRUE(black && white);
			EXPECT_EQ(ALogs(Shown("hi alice, bobby here")), false);
			dialog->Raise();
			dialog->Update();
		});
		// The display shows the picture's black strokes.
		script.Add("captcha screenshot", [&] {
			wxWindow* picture = wxWindow::FindWindowByName(wxT("staticBitmap"), dialog);
			return DisplayShows(picture, 0, 60, [](int r, int g, int b) { return r == 0 && g == 0 && b == 0; });
		}, [&] {
			SaveScreenshot(TakeScreenshot(dialog), right ? "captcha-dialog" : "captcha-dialog-wrong");
			std::string key = CaptchaKey();
			ASSERT_EQ(key.size(), 4u);
			if (!right) {
				key = CaptchaKeyWrong();
			}
			dialog->GetAnswerField()->SetValue(wxString::FromUTF8(key.c_str()) + wxT("\nsecond line"));
			Click(dialog->FindWindow(wxID_OK));
		});
		if (right) {
			script.Add("message through", [&] {
				return ALogs(Shown("hi alice, bobby here"))
					&& chat->GetSelector()->GetSession(0)->GetValue().Contains(wxT("You have passed the captcha check"));
			}, [&] {
				EXPECT_TRUE(ALogs("Captcha solved, showing withheld message"));
				EXPECT_EQ(CChatWnd::CountCaptchaDialogs(window), 0u);
				window->Close(true);
			});
		} else {
			script.Add("answer refused", [&] {
				return ALogs("Captcha answer failed")
					&& chat->GetSelector()->GetSession(0)->GetValue().Contains(wxT("Your response to the captcha was wrong"));
			}, [&] {
				EXPECT_FALSE(ALogs("New message from 'bobby'"));
				// Only the first line of the field went.
				EXPECT_TRUE(ALogs("answer was '" + CaptchaKeyWrong() + "'")) << m_a->Log();
				window->Close(true);
			});
		}
		EXPECT_TRUE(script.Run(60000)) << m_a->Log();
		EXPECT_EQ(node.Exit(), 0);
	}
}

TEST_F(ChatRoad, TheRightCaptchaAnswerLetsTheMessageThrough)
{
	AnswerTheCaptcha(true);
}

TEST_F(ChatRoad, AWrongCaptchaAnswerKeepsTheMessageOut)
{
	AnswerTheCaptcha(false);
}

} // namespace
