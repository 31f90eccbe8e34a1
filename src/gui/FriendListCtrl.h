#pragma once

// The friend list of the chat panel, one row per friend of the core's friend
// list (blue while the friend's client is known), with the menu that chats
// with, adds, removes and browses friends and gives the friend slot; and the
// dialog that adds a friend by destination.
//
// Rows hold the friend's EC id, never the record: a record the core deleted
// is not reached through a row. Main thread only.

#include "base/I2PAddress.h"
#include "gui/VeskListCtrl.h"

#include <wx/dialog.h>

#include <map>
#include <vector>

class CFriend;
class wxMenu;

enum {
	MP_MESSAGE = 6000,
	MP_DETAIL = 6001,
	MP_ADDFRIEND_ITEM = 6002,
	MP_REMOVEFRIEND = 6003,
	MP_SHOWLIST = 6004,
	MP_FRIENDSLOT = 6005
};

class CFriendListCtrl : public CVeskListCtrl {
public:
	CFriendListCtrl(wxWindow* parent, const wxSize& size);

	// Adds the friend's row when it has none, writes its name and colour.
	void UpdateFriend(CFriend* someFriend);
	// The row of the friend with that EC id, or -1.
	long FindFriendRow(uint32_t friendId) const;
	// The friend of a row, when the core still lists it.
	CFriend* GetFriendAt(long row) const;
	// The destination shown in a row (kept with the row).
	CI2PAddress GetRowDestination(long row) const;
	std::vector<CFriend*> GetSelectedFriends() const;

	// The menu a right click at the row (-1: empty space) shows.
	wxMenu* BuildContextMenu(long row);
	void RunCommand(int id, bool checked = false);
	// Removes the selected friends (after the question); every pass of the
	// loop takes one row away, or it ends.
	void RemoveSelectedFriends();

private:
	void OnRightClick(wxMouseEvent& event);
	void OnActivated(wxListEvent& event);
	void OnMenu(wxCommandEvent& event);
	void OnKey(wxKeyEvent& event);

	// The destination of each friend shown, by EC id.
	std::map<uint32_t, CI2PAddress> m_destinations;

	wxDECLARE_EVENT_TABLE();
};

// Adds a friend by I2P destination, with an optional name and user hash.
class CAddFriend : public wxDialog {
public:
	explicit CAddFriend(wxWindow* parent);

	// What "Add" does: false (with a message) when a field is not valid.
	bool AddFromFields();

private:
	void OnAddBtn(wxCommandEvent& event);
	void OnCancelBtn(wxCommandEvent& event);

	wxDECLARE_EVENT_TABLE();
};
