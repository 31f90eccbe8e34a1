// The client details dialog: its builder (identifiers, kinds, names, the
// "N/A" values, the destination fields and which grids widen), and the
// dialog over the real core: the fields of a client as the core holds it,
// opened from the source list and the friend list, and a client that the
// core deletes, or a friend that is removed, while the dialog is open. The
// source list's friend-slot and message entries beside it.

#include "GuiNode.h"
#include "ClientDetailTestSupport.h"
#include "GuiTestSupport.h"
#include "LayoutCheck.h"

#include "app/App.h"
#include "base/FilePath.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "gui/ChatWnd.h"
#include "gui/ClientDetailDialog.h"
#include "gui/DownloadListCtrl.h"
#include "gui/FriendListCtrl.h"
#include "gui/SourceListCtrl.h"
#include "gui/TransferWnd.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/ClientDetailLayouts.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"
#include "servers/Server.h"
#include "servers/ServerList.h"
#include "support/Destinations.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");
const wxString DialogTitle = wxT("Client Details");
const wxString Link = wxT("ed2k://|file|detail probe & co.bin|1048576|0123456789ABCDEF0123456789ABCDEF|/");

const std::vector<int> ValueIds = {10095, 10096, 10097, 10098, 10101, 10102, 10103, 10104, 10105, 10106, 10107, 10108,
	10109, 10110, 10111, 10112, 10113, 10114, 10115};

wxString Field(wxWindow* dialog, int id)
{
	wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(id));
	return text ? text->GetValue() : wxString(wxT("<missing>"));
}

TEST(Layouts, ClientDetailsDialog)
{
	std::vector<LayoutIdRow> ids;
	for (int id : ValueIds) {
		ids.push_back({id, LayoutKind::Of<wxStaticText>()});
	}
	ids.push_back({10099, LayoutKind::Of<wxTextCtrl>()});
	ids.push_back({10100, LayoutKind::Of<wxTextCtrl>()});
	ids.push_back({10116, LayoutKind::Of<wxButton>()});
	const LayoutTable table = {
		"LayoutClientDetailsDialog",
		LayoutClientDetailsDialog,
		true,
		true,
		ids,
		{},
		{},
		[](wxWindow* frame) -> wxWindow* {
			return new wxDialog(frame, wxID_ANY, DialogTitle, wxDefaultPosition, wxDefaultSize,
				wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
		},
	};
	CheckLayout(table);
}

// Every value starts "N/A" in blue; the destinations are one disabled line
// of 80 pixels that scrolls; widening the dialog widens the value columns
// of the transfer and score grids, not the grid of "General" nor the
// destinations.
TEST(ClientDetailsLayout, ValuesStartBlankInBlueAndOnlyTheFigureGridsWiden)
{
	wxFrame* frame = new wxFrame(nullptr, wxID_ANY, wxT("layout"));
	wxDialog* dialog = new wxDialog(frame, wxID_ANY, DialogTitle, wxDefaultPosition, wxDefaultSize,
		wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
	LayoutClientDetailsDialog(dialog, true, true);

	for (int id : ValueIds) {
		SCOPED_TRACE(id);
		wxWindow* value = dialog->FindWindow(id);
		ASSERT_NE(value, nullptr);
		EXPECT_EQ(Label(dialog, id), wxT("N/A"));
		EXPECT_EQ(value->GetForegroundColour(), wxColour(0, 0, 255));
	}
	wxButton* close = dynamic_cast<wxButton*>(dialog->FindWindow(10116));
	ASSERT_NE(close, nullptr);
	EXPECT_EQ(close->GetLabel(), wxT("Close"));
	EXPECT_EQ(dialog->GetDefaultItem(), close);

	const wxString destination(wxT('A'), 516);
	for (int id : {10099, 10100}) {
		SCOPED_TRACE(id);
		wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(id));
		ASSERT_NE(text, nullptr);
		EXPECT_EQ(text->GetValue(), wxT("N/A"));
		EXPECT_EQ(text->GetForegroundColour(), wxColour(0, 0, 255));
		EXPECT_FALSE(text->IsEnabled());
		EXPECT_FALSE(text->IsMultiLine());
		EXPECT_TRUE(text->HasFlag(wxTE_DONTWRAP));
		EXPECT_EQ(text->GetSize().x, 80);
		text->ChangeValue(destination);
		EXPECT_EQ(text->GetNumberOfLines(), 1);
		EXPECT_EQ(text->GetValue(), destination);
	}
	dialog->Layout();

	struct Width {
		int id;
		int before;
	};
	std::vector<Width> widths;
	for (int id : {10097, 10098, 10099, 10100, 10103, 10105, 10106, 10107, 10110, 10111, 10112, 10115}) {
		widths.push_back({id, dialog->FindWindow(id)->GetSize().x});
	}
	dialog->SetSize(dialog->GetSize() + wxSize(300, 0));
	dialog->Layout();
	for (const Width& width : widths) {
		SCOPED_TRACE(width.id);
		const int after = dialog->FindWindow(width.id)->GetSize().x;
		const bool general = width.id <= 10104;
		if (general) {
			EXPECT_EQ(after, width.before);
		} else {
			EXPECT_GT(after, width.before);
		}
	}
	frame->Destroy();
}

// The mapping of the obfuscation display state, values outside 1 to 4
// included.
TEST(ClientDetails, ObfuscationStateTexts)
{
	const struct {
		uint8_t state;
		const wxChar* text;
	} cases[] = {{0, wxT("Unknown")}, {1, wxT("Enabled")}, {2, wxT("Supported")}, {3, wxT("Not supported")},
		{4, wxT("Disabled")}, {5, wxT("Unknown")}, {255, wxT("Unknown")}};
	for (const auto& each : cases) {
		EXPECT_EQ(CClientDetailDialog::ObfuscationText(each.state), each.text) << int(each.state);
	}
}

// A client that counts its deletions.
class CountedClient : public CPeerClient {
public:
	CountedClient(const CI2PAddress& destination, CPartFile* file) : CPeerClient(destination, CI2PAddress(), file, 1) {}
	~CountedClient() override { ++s_deleted; }
	static int s_deleted;
};

int CountedClient::s_deleted = 0;

class ClientDetailsOverCore : public ::testing::Test {
protected:
	void SetUp() override
	{
		CountedClient::s_deleted = 0;
		m_pairs = tolvo_test::LoadDestinations();
		ASSERT_GE(m_pairs.size(), 4u);
		::mkdir(m_home.ConfigDir().c_str(), 0700);
		WriteFile(m_home.ConfigDir() + "/tolvo.conf", "[Pexil]\nAutoconnect=0\nConfirmExit=0\nNick=bobby\n");
		m_answers.SetAnswer(FirstRunTitle, wxID_OK);
		// The details dialog is shown for real.
		m_answers.SetAnswer(DialogTitle, wxID_NONE);
		ASSERT_TRUE(m_node.Start());
		m_window = m_node.Window();
		ASSERT_NE(m_window, nullptr);
	}

	void TearDown() override
	{
		if (m_window) {
			if (!m_closed) {
				CloseWindow();
				Script script;
				script.Add("closed", [] {});
				script.Run();
			}
			EXPECT_EQ(m_node.Exit(), 0);
		}
	}

	// The last step of a script: its main loop ends with the window.
	void CloseWindow()
	{
		m_closed = true;
		m_window->Close(true);
	}

	CI2PAddress Destination(size_t i) const { return CI2PAddress(wxString::FromUTF8(m_pairs[i].pub.c_str())); }

	CPartFile* Download()
	{
		if (g_app->downloadQueue->GetFileCount() == 0) {
			EXPECT_TRUE(g_app->downloadQueue->AddLinkFromText(Link, 0));
		}
		return g_app->downloadQueue->GetFileCount() ? g_app->downloadQueue->GetFileByIndex(0) : nullptr;
	}

	// While the modal dialog runs, inside() gets it once it is on the
	// screen; open() opens it (and returns when it is closed).
	void WhileOpen(const std::function<void()>& open, const std::function<void(CClientDetailDialog*)>& inside)
	{
		bool ran = false;
		wxTimer poll;
		poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
			CClientDetailDialog* dialog = nullptr;
			for (wxWindow* top : wxTopLevelWindows) {
				if (auto* found = dynamic_cast<CClientDetailDialog*>(top); found && found->IsModal()) {
					dialog = found;
				}
			}
			if (!dialog || ran || !DisplayShowsDialog(dialog)) {
				return;
			}
			ran = true;
			poll.Stop();
			inside(dialog);
		});
		poll.Start(20);
		open();
		poll.Stop();
		EXPECT_TRUE(ran) << "the dialog was not shown";
	}

	static void ClickClose(wxWindow* dialog)
	{
		wxWindow* close = dialog->FindWindow(10116);
		ASSERT_NE(close, nullptr);
		wxCommandEvent event(wxEVT_BUTTON, 10116);
		event.SetEventObject(close);
		close->GetEventHandler()->ProcessEvent(event);
	}

	TempHome m_home;
	DialogAnswers m_answers;
	std::vector<tolvo_test::DestinationPair> m_pairs;
	GuiNode m_node;
	CdarnoDlg* m_window = nullptr;
	bool m_closed = false;
};

// The fields as the core holds the client: a table of clients, each built
// from a fresh client with the changes of its row.
TEST_F(ClientDetailsOverCore, FieldsShowWhatTheCoreHolds)
{
	CPartFile* file = Download();
	ASSERT_NE(file, nullptr);
	const CI2PAddress server = Destination(3);
	CServer* record = new CServer(server);
	record->name = wxT("Big & Busy");
	ASSERT_TRUE(g_app->serverList->AddServer(record, true));
	CMD4Digest hash;
	ASSERT_TRUE(hash.Decode(wxT("00112233445566778899aabbccddeeff")));

	struct Case {
		std::string what;
		std::function<void(CPeerClient&)> setUp;
		std::vector<std::pair<int, wxString>> expected;
	};
	const std::vector<Case> cases = {
		{"a client that sent no name",
			[](CPeerClient&) {},
			{{10095, wxT("Unknown")}, {10096, wxT("Unknown")}, {10101, wxT("Unknown")}, {10102, wxT("Unknown")},
				{10104, wxT("N/A")}, {10105, wxT("-")}, {10108, wxT("0 bytes")}, {10109, wxT("0 bytes")},
				{10110, wxT("0 bytes")}, {10111, wxT("0 bytes")}, {10106, wxT("0.0 kB/s")}, {10107, wxT("0.0 kB/s")},
				{10112, wxT("0.0")}, {10114, wxT("-")}, {10115, wxT("-")}}},
		{"a named client with credits, a server and a request",
			[&](CPeerClient& client) {
				client.SetUserName(wxT("Tom & Jerry"));
				client.AssignUserHash(hash);
				CClientCredits* credits = g_app->clientCredits->GetCredit(hash);
				credits->AddDownloaded(3 * 1024 * 1024);
				credits->AddUploaded(2048);
				client.SetCredits(credits);
				client.SetServerDestination(server);
				client.ChangeRequestFile(file);
				client.SetDownloadRate(12.34f);
			},
			{{10095, wxT("Tom && Jerry")}, {10096, wxT("00112233445566778899AABBCCDDEEFF")},
				{10101, server.GetShortHexText()}, {10102, wxT("Big && Busy")},
				{10105, wxT("detail probe && co.bin")}, {10107, wxT("12.3 kB/s")}, {10111, wxT("3.00 MB")},
				{10110, wxT("2 kB")}}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		CClientRef client(new CountedClient(Destination(1), nullptr));
		c.setUp(*client);
		CClientDetailDialog dialog(m_window, client);
		EXPECT_EQ(dialog.GetTitle(), DialogTitle);
		EXPECT_EQ(dialog.GetId(), 9997);
		for (const auto& [id, text] : c.expected) {
			EXPECT_EQ(Label(&dialog, id), text) << id;
		}
		EXPECT_EQ(Field(&dialog, 10099), client->GetPeerDestination().GetDestinationText());
		EXPECT_EQ(Field(&dialog, 10099).length(), 516u);
		EXPECT_EQ(Label(&dialog, 10103), CClientDetailDialog::ObfuscationText(client->ObfuscationDisplayState()));
		EXPECT_EQ(Label(&dialog, 10113), client.GetSecureIdentStateText());
		client->ChangeRequestFile(nullptr);
		client->SetCredits(nullptr);
	}

	// Obfuscation switched off here: "Disabled".
	{
		const bool supported = CPreferenceStore::IsClientCryptLayerSupported;
		CPreferenceStore::IsClientCryptLayerSupported = false;
		CClientRef client(new CountedClient(Destination(1), nullptr));
		CClientDetailDialog dialog(m_window, client);
		EXPECT_EQ(Label(&dialog, 10103), wxT("Disabled"));
		CPreferenceStore::IsClientCryptLayerSupported = supported;
	}
}

// From the source list's menu: the core deletes the client while its
// dialog is open; the dialog keeps showing it and lets go of it when it
// closes, and only then is the client freed.
TEST_F(ClientDetailsOverCore, TheSourceListsDialogOutlivesTheClient)
{
	CPartFile* file = Download();
	ASSERT_NE(file, nullptr);
	CTransferWnd* panel = m_window->GetTransferPanel();
	CSourceListCtrl* sources = panel->GetSourceList();
	CountedClient* raw = new CountedClient(Destination(1), nullptr);
	raw->SetUserName(wxT("fleeting"));
	g_app->downloadQueue->AddSourceClient(file, raw);
	const uint32_t ecid = raw->GetECID();
	CDownloadListCtrl* downloads = panel->GetDownloadList();

	Script script;
	script.Add("the download listed", [&] { return m_window->IsShownOnScreen() && downloads->GetItemCount() == 1; },
		[&] { downloads->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED); });
	script.Add("its source listed", [&] { return sources->GetItemCount() == 1; }, [&] {
		sources->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		WhileOpen(
			[&] {
				wxCommandEvent show(wxEVT_MENU, 6001);
				sources->GetEventHandler()->ProcessEvent(show);
			},
			[&](CClientDetailDialog* dialog) {
				EXPECT_EQ(Label(dialog, 10095), wxT("fleeting"));
				EXPECT_EQ(Label(dialog, 10105), wxT("detail probe && co.bin"));
				SaveScreenshot(TakeScreenshot(dialog), "client-details");
				// The core lets go of the client: out of the download, the
				// list and the rows.
				CPeerClient* client = g_app->clientList->FindByECID(ecid);
				ASSERT_NE(client, nullptr);
				client->Destroy();
				EXPECT_EQ(g_app->clientList->FindByECID(ecid), nullptr);
				EXPECT_EQ(sources->GetItemCount(), 0);
				EXPECT_EQ(CountedClient::s_deleted, 0);
				// What the dialog holds is still the client.
				ASSERT_TRUE(dialog->GetClient());
				EXPECT_EQ(dialog->GetClient()->GetUserName(), wxT("fleeting"));
				EXPECT_TRUE(dialog->GetClient()->IsMarkedDeleted());
				ClickClose(dialog);
			});
		EXPECT_EQ(CountedClient::s_deleted, 1);
		EXPECT_EQ(m_answers.Count(DialogTitle), 1u);
		// A menu command without exactly one selected row opens nothing.
		wxCommandEvent show(wxEVT_MENU, 6001);
		sources->GetEventHandler()->ProcessEvent(show);
		EXPECT_EQ(m_answers.Count(DialogTitle), 1u);
		CloseWindow();
	});
	EXPECT_TRUE(script.Run());
}

// From the friend list: two friends selected, the second removed while the
// first's dialog is open; the second gets no dialog, and nothing reads the
// removed record.
TEST_F(ClientDetailsOverCore, TheFriendListGoesOnByIdWhenAFriendLeavesMeanwhile)
{
	CFriendListCtrl* friends = m_window->GetChatPanel()->GetFriendList();
	std::vector<CClientRef> clients;
	for (size_t i = 1; i <= 2; ++i) {
		CClientRef client(new CountedClient(Destination(i), nullptr));
		client->SetUserName(i == 1 ? wxT("first") : wxT("second"));
		g_app->clientList->AddClient(client.Get());
		ASSERT_NE(g_app->friendList->AddFriendFromClient(client), nullptr);
		clients.push_back(client);
	}
	ASSERT_EQ(friends->GetItemCount(), 2);
	for (long row = 0; row < 2; ++row) {
		friends->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	}
	CFriend* second = clients[1]->GetFriend();
	ASSERT_NE(second, nullptr);

	Script script;
	script.Add("window on screen", [&] { return m_window->IsShownOnScreen(); }, [&] {
		std::vector<wxString> shown;
		WhileOpen([&] { friends->RunCommand(6001, false); },
			[&](CClientDetailDialog* dialog) {
				shown.push_back(Label(dialog, 10095));
				g_app->friendList->RemoveFriend(second);
				EXPECT_EQ(friends->GetItemCount(), 1);
				ClickClose(dialog);
			});
		EXPECT_EQ(m_answers.Count(DialogTitle), 1u);
		ASSERT_EQ(shown.size(), 1u);
		EXPECT_EQ(shown[0], wxT("first"));
		for (CClientRef& client : clients) {
			client->Destroy();
		}
		clients.clear();
		CloseWindow();
	});
	EXPECT_TRUE(script.Run());
}

// Answers the text question with the text.
class TextAnswer : public wxModalDialogHook {
public:
	explicit TextAnswer(const wxString& text) : m_text(text) { Register(); }
	~TextAnswer() override { Unregister(); }
	int asked = 0;

protected:
	int Enter(wxDialog* dialog) override
	{
		wxTextEntryDialog* entry = dynamic_cast<wxTextEntryDialog*>(dialog);
		if (!entry) {
			return wxID_NONE;
		}
		++asked;
		entry->SetValue(m_text);
		return wxID_OK;
	}
	void Exit(wxDialog*) override {}

private:
	wxString m_text;
};

// The source list's friend-slot and message entries: the slot goes to the
// first selected row, with the "Multiple selection" box for more than one;
// the message is asked for and goes to a chat with the row's client.
TEST_F(ClientDetailsOverCore, TheSourceListGivesTheFriendSlotAndSendsAMessage)
{
	CPartFile* file = Download();
	ASSERT_NE(file, nullptr);
	CTransferWnd* panel = m_window->GetTransferPanel();
	CSourceListCtrl* sources = panel->GetSourceList();
	CDownloadListCtrl* downloads = panel->GetDownloadList();
	for (size_t i = 1; i <= 2; ++i) {
		CountedClient* client = new CountedClient(Destination(i), nullptr);
		client->SetUserName(i == 1 ? wxT("carol") : wxT("dave"));
		g_app->downloadQueue->AddSourceClient(file, client);
	}
	m_answers.SetAnswer(wxT("Multiple selection"), wxID_OK);
	m_answers.SetAnswer(wxT("Send message to user"), wxID_NONE);
	auto command = [&](int id, bool checked) {
		wxCommandEvent event(wxEVT_MENU, id);
		event.SetInt(checked ? 1 : 0);
		sources->GetEventHandler()->ProcessEvent(event);
	};
	auto select = [&](const std::vector<long>& rows) {
		for (long row = 0; row < sources->GetItemCount(); ++row) {
			const bool on = std::find(rows.begin(), rows.end(), row) != rows.end();
			sources->SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
		}
	};
	auto clientAt = [&](long row) { return reinterpret_cast<CGenericClientListCtrl::ClientRow*>(sources->GetItemData(row))->client; };

	Script script;
	script.Add("the download listed", [&] { return m_window->IsShownOnScreen() && downloads->GetItemCount() == 1; },
		[&] { downloads->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED); });
	script.Add("its sources listed", [&] { return sources->GetItemCount() == 2; }, [&] {
		const CClientRef first = clientAt(0);
		ASSERT_NE(g_app->friendList->AddFriendFromClient(first), nullptr);
		select({0});
		command(6005, true);
		EXPECT_EQ(m_answers.Count(wxT("Multiple selection")), 0u);
		select({0, 1});
		command(6005, true);
		EXPECT_EQ(m_answers.Count(wxT("Multiple selection")), 1u);

		// A message to one row; none with two rows selected or an empty
		// answer.
		const CClientRef second = clientAt(1);
		CChatWnd* chat = m_window->GetChatPanel();
		EXPECT_FALSE(chat->HasSession(second->GetPeerDestination()));
		{
			TextAnswer answer(wxT("hello there"));
			command(6013, false);
			EXPECT_EQ(answer.asked, 0);
			select({1});
			command(6013, false);
			EXPECT_EQ(answer.asked, 1);
		}
		EXPECT_TRUE(chat->HasSession(second->GetPeerDestination()));
		EXPECT_FALSE(chat->HasSession(first->GetPeerDestination()));
		{
			TextAnswer empty(wxEmptyString);
			select({0});
			command(6013, false);
			EXPECT_EQ(empty.asked, 1);
		}
		EXPECT_FALSE(chat->HasSession(first->GetPeerDestination()));
		CloseWindow();
	});
	EXPECT_TRUE(script.Run());
}

} // namespace
