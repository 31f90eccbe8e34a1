/*
 * Shows the core's friends as rows and turns clicks, menu choices and keys into actions on them,
 * and holds the dialog that adds a friend. A row stores only a friend's EC id as item data, so
 * each action first turns ids back into records through the core's friend list and has to cope
 * with a friend that is gone. Mouse menu choices pass through OnMenu to RunCommand, which acts on
 * the current selection, so a right click settles the selection before the menu opens.
 * UpdateFriend is where rows are created, and it keeps a copy of each friend's destination beside
 * them. The dialog checks its fields before it hands a new friend to the core.
 */
#include "gui/FriendListCtrl.h"

#include "app/App.h"
#include "gui/ChatWnd.h"
#include "gui/ClientDetailDialog.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/SharedChatLayouts.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"

#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

namespace {

// Null while there is no application object or it has no friend list; the callers test for that
// before they use it.
CFriendList* Friends()
{
	return g_app ? g_app->friendList : nullptr;
}

// Walks up from the window itself through its parents until one is a chat panel. Null when the
// list sits in some other window, and then starting a chat in the panel is skipped.
CChatWnd* ChatPanelOf(wxWindow* window)
{
	for (wxWindow* up = window; up; up = up->GetParent()) {
		if (CChatWnd* panel = dynamic_cast<CChatWnd*>(up)) {
			return panel;
		}
	}
	return nullptr;
}

// Takes the ids out of the records at once, so that a caller can look each friend up again later
// instead of holding pointers that may go stale.
std::vector<uint32_t> FriendIds(const std::vector<CFriend*>& friends)
{
	std::vector<uint32_t> ids;
	for (const CFriend* each : friends) {
		ids.push_back(each->GetECID());
	}
	return ids;
}

} // namespace

// The menu range runs from MP_MESSAGE (6000) to MP_FRIENDSLOT (6005). A new command reaches OnMenu
// only if its identifier lies between these two.
wxBEGIN_EVENT_TABLE(CFriendListCtrl, CVeskListCtrl)
	EVT_RIGHT_DOWN(CFriendListCtrl::OnRightClick)
	EVT_LIST_ITEM_ACTIVATED(ID_FRIENDLIST, CFriendListCtrl::OnActivated)
	EVT_MENU_RANGE(MP_MESSAGE, MP_FRIENDSLOT, CFriendListCtrl::OnMenu)
	EVT_CHAR(CFriendListCtrl::OnKey)
wxEND_EVENT_TABLE()

CFriendListCtrl::CFriendListCtrl(wxWindow* parent, const wxSize& size)
	: CVeskListCtrl(parent, ID_FRIENDLIST, wxDefaultPosition, size, wxLC_REPORT | wxSUNKEN_BORDER, wxDefaultValidator,
		  wxT("vesklistctrl"))
{
	InsertColumn(0, _("Username"), wxLIST_FORMAT_LEFT, size.GetWidth() - 4, wxEmptyString);
}

// The cast picks the FindItem overload that compares item data instead of the one that compares
// text; -1 starts the search at the first row.
long CFriendListCtrl::FindFriendRow(uint32_t friendId) const
{
	return FindItem(-1, static_cast<wxUIntPtr>(friendId));
}

// Looks the friend up anew on each call, so the pointer is good only for immediate use. A row out
// of range gives null.
CFriend* CFriendListCtrl::GetFriendAt(long row) const
{
	CFriendList* friends = Friends();
	if (!friends || row < 0 || row >= GetItemCount()) {
		return nullptr;
	}
	return friends->FindByECID(static_cast<uint32_t>(GetItemData(row)));
}

// Answers from the copy kept in m_destinations, not from the core, so a row whose friend the core
// has dropped can still tell its destination. A bad row or an unknown id gives a default address.
CI2PAddress CFriendListCtrl::GetRowDestination(long row) const
{
	if (row < 0 || row >= GetItemCount()) {
		return CI2PAddress();
	}
	const auto found = m_destinations.find(static_cast<uint32_t>(GetItemData(row)));
	return found == m_destinations.end() ? CI2PAddress() : found->second;
}

// Rows whose friend the core no longer knows are passed over, so the result can be shorter than
// GetSelectedItemCount says, or even empty while rows are selected.
std::vector<CFriend*> CFriendListCtrl::GetSelectedFriends() const
{
	std::vector<CFriend*> selected;
	for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
		 row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		if (CFriend* each = GetFriendAt(row)) {
			selected.push_back(each);
		}
	}
	return selected;
}

void CFriendListCtrl::UpdateFriend(CFriend* someFriend)
{
	if (!someFriend) {
		return;
	}
	const uint32_t id = someFriend->GetECID();
	long row = FindFriendRow(id);
	// A new row goes to the end and gets its id straight away, since later calls find the row by
	// that id alone. Without it the next update would add the friend a second time.
	if (row == -1) {
		row = InsertItem(GetItemCount(), wxEmptyString);
		SetItemData(row, static_cast<wxUIntPtr>(id));
	}
	m_destinations[id] = someFriend->GetDestination();
	SetItem(row, 0, someFriend->GetName());
	SetItemTextColour(row, someFriend->HasClient() ? *wxBLUE : *wxBLACK);
	RefreshItem(row);
}

// The caller owns the menu returned. A row without a friend, such as -1 for empty space, gets only
// the entry for adding one. Details and the friend slot need a known client and are greyed without
// it.
wxMenu* CFriendListCtrl::BuildContextMenu(long row)
{
	wxMenu* menu = new wxMenu(_("Friends"));
	const CFriend* clicked = GetFriendAt(row);
	const bool linked = clicked && clicked->HasClient();
	if (clicked) {
		menu->Append(MP_DETAIL, _("Show &Details"));
		menu->Enable(MP_DETAIL, linked);
	}
	menu->Append(MP_ADDFRIEND_ITEM, _("Add a friend"));
	if (clicked) {
		menu->Append(MP_REMOVEFRIEND, _("Remove Friend"));
		menu->Append(MP_MESSAGE, _("Send &Message"));
		menu->Append(MP_SHOWLIST, _("View Files"));
		menu->AppendCheckItem(MP_FRIENDSLOT, _("Establish Friend Slot"));
		menu->Enable(MP_FRIENDSLOT, linked);
		if (linked) {
			menu->Check(MP_FRIENDSLOT, clicked->GetLinkedClient()->IsFriendSlot());
		}
	}
	return menu;
}

void CFriendListCtrl::OnRightClick(wxMouseEvent& event)
{
	int flags = 0;
	const long row = HitTest(event.GetPosition(), flags);
	// The commands act on the selection, so an unselected row under the pointer becomes the only
	// selected one. A row that is already selected leaves a multiple selection as it is.
	if (row != -1 && !GetItemState(row, wxLIST_STATE_SELECTED)) {
		UnselectAll();
		SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	}
	std::unique_ptr<wxMenu> menu(BuildContextMenu(row));
	PopupMenu(menu.get(), event.GetPosition());
}

// The first selected friend wins over the activated row; the row from the event is used only when
// no selected row yields a friend.
void CFriendListCtrl::OnActivated(wxListEvent& event)
{
	const std::vector<CFriend*> selected = GetSelectedFriends();
	CFriend* first = selected.empty() ? GetFriendAt(event.GetIndex()) : selected.front();
	if (CChatWnd* panel = ChatPanelOf(this)) {
		panel->StartChatWithFriend(first);
	}
}

// The checked state matters only to the friend slot entry, where it says whether the slot is given
// or taken away.
void CFriendListCtrl::OnMenu(wxCommandEvent& event)
{
	RunCommand(event.GetId(), event.IsChecked());
}

void CFriendListCtrl::RemoveSelectedFriends()
{
	CFriendList* friends = Friends();
	// Counts rows, not friends, so that rows whose friend is already gone can be cleared away too.
	const int count = GetSelectedItemCount();
	if (!friends || count == 0) {
		return;
	}
	const wxString question = count == 1 ? _("Are you sure that you wish to delete the selected friend?")
										 : _("Are you sure that you wish to delete the selected friends?");
	if (wxMessageBox(question, _("Cancel"), wxYES_NO | wxICON_QUESTION, this) != wxYES) {
		return;
	}
	// Each removal's notification takes its row away. A row whose friend
	// is gone already, or that stays after its removal, is taken out here,
	// so that every pass leaves one row fewer.
	for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
		 row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		// The search starts from the top on each pass because a removal shifts the rows below it.
		// The count taken here shows afterwards whether the notification already removed the row.
		const int before = GetItemCount();
		const uint32_t id = static_cast<uint32_t>(GetItemData(row));
		if (CFriend* each = friends->FindByECID(id)) {
			friends->RemoveFriend(each);
		}
		if (GetItemCount() == before) {
			m_destinations.erase(id);
			DeleteItem(row);
		}
	}
}

// Works on the selection as it is at the time of the call. The friend list may be null, so each
// command that needs it tests it first.
void CFriendListCtrl::RunCommand(int id, bool checked)
{
	CFriendList* friends = Friends();
	const std::vector<CFriend*> selected = GetSelectedFriends();
	switch (id) {
		case MP_MESSAGE:
			for (CFriend* each : selected) {
				if (CChatWnd* panel = ChatPanelOf(this)) {
					panel->StartChatWithFriend(each);
				}
				if (friends) {
					friends->StartChatSession(each);
				}
			}
			break;
		case MP_DETAIL:
			// By id: a friend may be removed while a dialog is open.
			for (const uint32_t id : FriendIds(selected)) {
				CFriend* each = friends ? friends->FindByECID(id) : nullptr;
				if (each && each->GetLinkedClient()) {
					CClientDetailDialog dialog(this, each->GetLinkedClient());
					dialog.ShowModal();
				}
			}
			break;
		case MP_ADDFRIEND_ITEM: {
			CAddFriend dialog(this);
			dialog.ShowModal();
			break;
		}
		case MP_REMOVEFRIEND:
			RemoveSelectedFriends();
			break;
		case MP_SHOWLIST:
			for (CFriend* each : selected) {
				if (friends) {
					friends->RequestSharedFiles(each);
				}
			}
			break;
		case MP_FRIENDSLOT:
			// Only one friend can be given the slot: with three rows selected the first gets it
			// and the message tells the user that the others were left out.
			if (friends && !selected.empty()) {
				friends->AssignFriendSlot(selected.front(), checked);
				UpdateFriend(selected.front());
				if (selected.size() > 1) {
					wxMessageBox(_("You are not allowed to set more than one friendslot.\n Only one slot was assigned."),
						_("Multiple selection"), wxOK | wxICON_ERROR, this);
				}
			}
			break;
		default:
			break;
	}
}

// The two key codes are consumed whenever the list has rows, even with none selected. Other keys
// are skipped so that the base class can still handle them.
void CFriendListCtrl::OnKey(wxKeyEvent& event)
{
	const int key = event.GetKeyCode();
	if ((key == 127 || key == 385) && GetItemCount() > 0) {
		RemoveSelectedFriends();
		return;
	}
	event.Skip();
}

// ---- the add-friend dialog

wxBEGIN_EVENT_TABLE(CAddFriend, wxDialog)
	EVT_BUTTON(ID_ADDFRIEND_ADD, CAddFriend::OnAddBtn)
	EVT_BUTTON(ID_ADDFRIEND_CANCEL, CAddFriend::OnCancelBtn)
wxEND_EVENT_TABLE()

CAddFriend::CAddFriend(wxWindow* parent)
	: wxDialog(parent, 9995, _("Add a Friend"), wxDefaultPosition, wxDefaultSize,
		  wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, wxT("dialog"))
{
	LayoutAddFriendDialog(this, true, true);
}

// Checks the destination first, then the hash, and reaches AddFriend only when both pass, so a
// refused entry leaves the friend list untouched and the fields as typed.
bool CAddFriend::AddFromFields()
{
	// A control that is missing reads as an empty field. Blanks at both ends are cut, so a pasted
	// value with stray spaces still parses.
	auto field = [this](int id) {
		wxTextCtrl* control = dynamic_cast<wxTextCtrl*>(FindWindow(id));
		return control ? control->GetValue().Strip(wxString::both) : wxString();
	};
	wxString name = field(ID_ADDFRIEND_NAME);
	const wxString hashText = field(ID_ADDFRIEND_HASH);
	const wxString destinationText = field(ID_ADDFRIEND_DEST);

	CI2PAddress destination;
	// Malformed text makes the constructor throw. The handler falls back to a default address, so
	// bad format and unusable destination end in the same message below.
	try {
		destination = CI2PAddress(destinationText);
	} catch (const CI2PAddress::DataFormatException&) {
		destination = CI2PAddress();
	}
	if (!destination.IsValid() || destination.IsNameOnly()) {
		wxMessageBox(_("You have to enter a valid Destination!"), _("Information"), wxOK | wxICON_INFORMATION, this);
		return false;
	}
	CMD4Digest hash;
	// The hash is optional: an empty field skips Decode and leaves the digest as constructed,
	// while text that does not decode is refused.
	if (!hashText.IsEmpty() && !hash.Decode(hashText)) {
		wxMessageBox(_("The specified userhash is not valid!"), _("Information"), wxOK | wxICON_INFORMATION, this);
		return false;
	}
	if (name.IsEmpty()) {
		name = destination.GetShortHexText();
	}
	if (CFriendList* friends = Friends()) {
		friends->AddFriend(hash, destination, name);
	}
	return true;
}

// The dialog ends with 1 only after the fields were accepted; otherwise it stays open for
// correction. Cancel ends it with 0.
void CAddFriend::OnAddBtn(wxCommandEvent&)
{
	if (AddFromFields()) {
		EndModal(1);
	}
}

void CAddFriend::OnCancelBtn(wxCommandEvent&)
{
	EndModal(0);
}
