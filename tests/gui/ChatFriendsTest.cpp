// The chat tabs and the friend list over the real core without a network:
// tabs belong to whole destinations, the add-friend dialog checks its
// fields, the remove loop of the friend list ends, and a captcha's picture
// comes from the pixels the core decoded.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "gui/ChatWnd.h"
#include "gui/FriendListCtrl.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/SharedChatLayouts.h"
#include "peers/Captcha.h"
#include "peers/FriendList.h"
#include "support/Destinations.h"

#include <gtest/gtest.h>

#include <wx/mstream.h>
#include <wx/textctrl.h>

#include <string>
#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");

// The destination with one raw byte past the code changed: the same
// 32-bit code, another destination.
CI2PAddress SameCodeOtherDestination(const CI2PAddress& destination)
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	destination.CopyRawDestination(raw);
	raw[40] ^= 0x5a;
	CI2PAddress other;
	other.SetRawDestination(raw);
	return other;
}

class ChatFriends : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_pairs = tolvo_test::LoadDestinations();
		ASSERT_GE(m_pairs.size(), 2u);
		::mkdir(m_home.ConfigDir().c_str(), 0700);
		WriteFile(m_home.ConfigDir() + "/tolvo.conf", "[Pexil]\nAutoconnect=0\nConfirmExit=0\nNick=bobby\n");
		m_answers.SetAnswer(FirstRunTitle, wxID_OK);
		ASSERT_TRUE(m_node.Start());
		m_window = m_node.Window();
		ASSERT_NE(m_window, nullptr);
		m_chat = m_window->GetChatPanel();
	}

	void TearDown() override
	{
		if (m_window) {
			m_window->Close(true);
			Script script;
			script.Add("closed", [] {});
			script.Run();
			EXPECT_EQ(m_node.Exit(), 0);
		}
	}

	CI2PAddress Destination(size_t i) const { return CI2PAddress(wxString::FromUTF8(m_pairs[i].pub.c_str())); }

	TempHome m_home;
	DialogAnswers m_answers;
	std::vector<tolvo_test::DestinationPair> m_pairs;
	GuiNode m_node;
	CdarnoDlg* m_window = nullptr;
	CChatWnd* m_chat = nullptr;
};

// Two peers whose destinations share the 32-bit code have a tab each; a
// message and a captcha outcome go to the tab of the peer that sent them.
TEST_F(ChatFriends, TabsBelongToWholeDestinations)
{
	const CI2PAddress first = Destination(0);
	const CI2PAddress twin = SameCodeOtherDestination(first);
	ASSERT_TRUE(twin.IsValid());
	ASSERT_EQ(first.hashCode(), twin.hashCode());
	ASSERT_FALSE(first.IsSameDestinationAs(twin));

	CChatSelector* selector = m_chat->GetSelector();
	m_chat->MessageReceived(first, wxT("carol"), wxT("hello from carol"));
	m_chat->MessageReceived(twin, wxT("mallory"), wxT("hello from mallory"));
	ASSERT_EQ(selector->GetPageCount(), 2u);
	EXPECT_TRUE(m_chat->HasSession(first));
	EXPECT_TRUE(m_chat->HasSession(twin));
	const int carol = selector->FindTabIndex(first);
	const int mallory = selector->FindTabIndex(twin);
	ASSERT_NE(carol, mallory);
	EXPECT_EQ(selector->GetPageText(carol), wxT("carol"));
	EXPECT_EQ(selector->GetPageText(mallory), wxT("mallory"));
	EXPECT_FALSE(selector->GetSession(carol)->GetValue().Contains(wxT("mallory")));

	// A message without a name from a third peer: "DEST: " and the code.
	const CI2PAddress third = Destination(1);
	selector->ShowIncomingMessage(third, wxT("no name here"));
	const int thirdTab = selector->FindTabIndex(third);
	EXPECT_EQ(selector->GetPageText(thirdTab), wxString::Format(wxT("DEST: %x"), third.hashCode()));
	// The second message of a sender does not repeat the connected line;
	// the first line carries no time stamp, the later ones do.
	selector->ShowIncomingMessage(third, wxT("|again"));
	const wxString text = selector->GetSession(thirdTab)->GetValue();
	// The start line's three stars and one connected line's six.
	EXPECT_EQ(text.Freq(wxT('*')), 9) << text;
	EXPECT_TRUE(text.StartsWith(wxT(" *** Chat-Session Started"))) << text;
	EXPECT_TRUE(text.AfterFirst(wxT('\n')).StartsWith(wxT(" ["))) << text;

	m_chat->ShowCaptchaOutcome(twin, false);
	EXPECT_TRUE(selector->GetSession(mallory)->GetValue().Contains(wxT("Your response to the captcha was wrong")));
	EXPECT_FALSE(selector->GetSession(carol)->GetValue().Contains(wxT("captcha")));

	// The spammer's tab closes, the other one with the same code stays.
	m_chat->CloseSession(twin);
	EXPECT_FALSE(m_chat->HasSession(twin));
	EXPECT_TRUE(m_chat->HasSession(first));

	// Sending an empty text does nothing; "Close other tabs" keeps the
	// selected tab; closing the last one disables the controls.
	wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(m_chat->FindWindow(ID_CHATMESSAGE));
	EXPECT_FALSE(selector->SendText(CI2PAddress(), wxEmptyString, wxEmptyString));
	selector->SetSelection(selector->FindTabIndex(first));
	wxCommandEvent closeOthers(wxEVT_MENU, CVeskNotebook::ID_CLOSE_OTHER_TABS);
	m_chat->GetEventHandler()->ProcessEvent(closeOthers);
	ASSERT_EQ(selector->GetPageCount(), 1u);
	EXPECT_TRUE(m_chat->HasSession(first));
	m_chat->UpdateButtonState();
	EXPECT_TRUE(m_chat->FindWindow(IDC_CSEND)->IsEnabled());
	field->SetValue(wxT("left over"));
	selector->CloseSessionTab(CI2PAddress());
	EXPECT_EQ(selector->GetPageCount(), 0u);
	EXPECT_FALSE(m_chat->FindWindow(IDC_CSEND)->IsEnabled());
	EXPECT_FALSE(field->IsEnabled());
	EXPECT_TRUE(field->GetValue().IsEmpty());
}

// The add-friend dialog: a table of field contents and what they give.
TEST_F(ChatFriends, TheAddFriendDialogChecksItsFields)
{
	const wxString destination = wxString::FromUTF8(m_pairs[0].pub.c_str());
	wxString badCertificate = destination;
	// The last characters carry the certificate bytes.
	badCertificate[badCertificate.length() - 2] = wxT('B');
	const wxString invalidDest = wxT("You have to enter a valid Destination!");
	const wxString invalidHash = wxT("The specified userhash is not valid!");
	const struct {
		wxString dest;
		wxString name;
		wxString hash;
		wxString message; // empty: added
		wxString storedName;
	} cases[] = {
		{destination.Left(515), wxT("x"), wxEmptyString, invalidDest, wxEmptyString},
		{destination + wxT("A"), wxT("x"), wxEmptyString, invalidDest, wxEmptyString},
		{wxT("alice.i2p"), wxT("x"), wxEmptyString, invalidDest, wxEmptyString},
		{badCertificate, wxT("x"), wxEmptyString, invalidDest, wxEmptyString},
		// Both wrong: only the destination is reported.
		{wxT("short"), wxT("x"), wxT("123"), invalidDest, wxEmptyString},
		{destination, wxT("x"), wxString(wxT('a'), 31), invalidHash, wxEmptyString},
		{destination, wxT("x"), wxString(wxT('a'), 33), invalidHash, wxEmptyString},
		{destination, wxT("x"), wxString(wxT('a'), 31) + wxT("g"), invalidHash, wxEmptyString},
		{wxT(" ") + destination + wxT("\t"), wxT("  dave "), wxT(" 0123456789ABCDEF0123456789abcdef "), wxEmptyString,
			wxT("dave")},
		{destination, wxEmptyString, wxEmptyString, wxEmptyString, CI2PAddress(destination).GetShortHexText()},
	};
	m_answers.SetAnswer(wxT("Information"), wxID_OK);
	size_t boxes = 0;
	for (const auto& each : cases) {
		SCOPED_TRACE(std::string(each.dest.Left(20).utf8_str()) + " / " + std::string(each.hash.utf8_str()));
		const size_t friendsBefore = g_app->friendList->GetFriends().size();
		CAddFriend dialog(m_chat->GetFriendList());
		dynamic_cast<wxTextCtrl*>(dialog.FindWindow(ID_ADDFRIEND_DEST))->SetValue(each.dest);
		dynamic_cast<wxTextCtrl*>(dialog.FindWindow(ID_ADDFRIEND_NAME))->SetValue(each.name);
		dynamic_cast<wxTextCtrl*>(dialog.FindWindow(ID_ADDFRIEND_HASH))->SetValue(each.hash);
		const bool added = dialog.AddFromFields();
		EXPECT_EQ(added, each.message.IsEmpty());
		if (!added) {
			++boxes;
			ASSERT_EQ(m_answers.Messages().size(), boxes + 1);
			EXPECT_EQ(m_answers.Messages().back(), each.message);
			EXPECT_EQ(g_app->friendList->GetFriends().size(), friendsBefore);
		} else {
			ASSERT_EQ(g_app->friendList->GetFriends().size(), friendsBefore + 1);
			const CFriend* added = g_app->friendList->GetFriends().back();
			EXPECT_EQ(added->GetName(), each.storedName);
			EXPECT_TRUE(added->GetDestination().IsSameDestinationAs(CI2PAddress(destination)));
		}
	}
	// Both friends are listed and stored.
	EXPECT_EQ(m_chat->GetFriendList()->GetItemCount(), 2);
	EXPECT_NE(ReadFile(m_home.ConfigDir() + "/pxfriends.met").size(), 0u);
	CMD4Digest hash;
	ASSERT_TRUE(hash.Decode(wxT("0123456789ABCDEF0123456789ABCDEF")));
	EXPECT_EQ(g_app->friendList->GetFriends()[0]->GetUserHash(), hash);
	EXPECT_TRUE(g_app->friendList->GetFriends()[1]->GetUserHash().IsEmpty());
}

// Removing the selected friends takes every selected row away and ends,
// also for a row whose friend the core no longer has.
TEST_F(ChatFriends, RemovingSelectedFriendsEndsWithEveryRowGone)
{
	CFriendListCtrl* list = m_chat->GetFriendList();
	for (size_t i = 0; i < 2; ++i) {
		g_app->friendList->AddFriend(CMD4Digest(), Destination(i), wxString::Format(wxT("friend %u"), unsigned(i)));
	}
	ASSERT_EQ(list->GetItemCount(), 2);
	// A row the core knows nothing of (its friend went without a word).
	list->InsertItem(2, wxT("ghost"));
	list->SetItemData(2, 0xfffffff0u);
	for (long row = 0; row < list->GetItemCount(); ++row) {
		list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	}
	m_answers.SetAnswer(wxT("Cancel"), wxID_NO);
	list->RemoveSelectedFriends();
	EXPECT_EQ(list->GetItemCount(), 3);
	m_answers.SetAnswer(wxT("Cancel"), wxID_YES);
	list->RemoveSelectedFriends();
	EXPECT_EQ(list->GetItemCount(), 0);
	EXPECT_TRUE(g_app->friendList->GetFriends().empty());
	EXPECT_EQ(m_answers.Messages().back(), wxT("Are you sure that you wish to delete the selected friends?"));
	// The Delete key on an empty list does nothing.
	const size_t boxes = m_answers.Titles().size();
	list->RemoveSelectedFriends();
	EXPECT_EQ(m_answers.Titles().size(), boxes);
}

// The dialog's picture is made of the pixels the core decoded after its
// checks; our own captchas are 1-bit BMPs of four characters of the
// alphabet that the core's check accepts.
TEST_F(ChatFriends, CaptchaPicturesComeFromCheckedPixels)
{
	CGuiCaptchaSource source;
	for (int round = 0; round < 20; ++round) {
		std::vector<uint8_t> bmp;
		wxString answer;
		ASSERT_TRUE(source.MakeCaptcha(bmp, answer));
		ASSERT_EQ(answer.length(), 4u);
		for (wxChar c : answer) {
			EXPECT_NE(wxString(wxT("ABCDEFGHJKLMNPQRSTUVWXYZ123456789")).Find(c), wxNOT_FOUND) << answer;
		}
		CCaptchaImage image;
		ASSERT_EQ(captcha::CheckAndDecodeBmp(bmp.data(), bmp.size(), image), captcha::BmpCheck::OK);
		EXPECT_EQ(image.width, 92u);
		EXPECT_EQ(image.height, 36u);
		// One bit per pixel.
		EXPECT_EQ(bmp[28], 1);
	}
	// A picture whose pixels do not match its size gives an empty bitmap
	// and nothing else is read.
	CCaptchaImage damaged;
	damaged.width = 100;
	damaged.height = 40;
	damaged.pixels.assign(10, 0);
	damaged.bmp.assign(500, 0x42);
	EXPECT_FALSE(CaptchaPixelsToImage(damaged).IsOk());
	CCaptchaDialog* dialog = new CCaptchaDialog(m_window, damaged, Destination(0));
	EXPECT_FALSE(dialog->GetBitmap().IsOk());
	// A field of several lines sends its first line only.
	m_chat->MessageReceived(Destination(0), wxT("carol"), wxT("hi"));
	dialog->GetAnswerField()->SetValue(wxT("ABCD\nmore"));
	dialog->SendAnswer();
	const wxString text = m_chat->GetSelector()->GetSession(0)->GetValue();
	EXPECT_TRUE(text.Contains(wxT("*** Connecting to Client ***"))) << text;
	EXPECT_EQ(m_chat->GetSelector()->GetSession(0)->GetPendingText(), wxT("ABCD"));
	dialog->Destroy();
}

} // namespace
