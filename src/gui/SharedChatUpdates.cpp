// The core's updates of the shared files and the chat, as the main window
// hands them to the shared files and chat panels.

#include "gui/ChatWnd.h"
#include "gui/SharedFilesWnd.h"
#include "gui/darnoDlg.h"

namespace {

// Passes on null both for a missing panel and for a panel without a list, so the callers below
// test one pointer and drop the update when it is null.
CSharedFilesCtrl* SharedList(CSharedFilesWnd* panel)
{
	return panel ? panel->GetSharedList() : nullptr;
}

CSharedFilePeersListCtrl* PeerList(CSharedFilesWnd* panel)
{
	return panel ? panel->GetPeerList() : nullptr;
}

} // namespace

void CdarnoDlg::InsertSharedFile(CKnownFile* file)
{
	if (CSharedFilesCtrl* list = SharedList(m_sharedFilesPanel)) {
		// False asks for the single insert: the list skips a file that already has a row, puts a
		// new one at its sorted place and renews the count label.
		list->InsertSharedFile(file, false);
	}
}

void CdarnoDlg::RemoveSharedFileRow(CKnownFile* file)
{
	// The peer list lets go of the file before it may go.
	if (CSharedFilePeersListCtrl* peers = PeerList(m_sharedFilesPanel)) {
		peers->ForgetFile(file);
	}
	if (CSharedFilesCtrl* list = SharedList(m_sharedFilesPanel)) {
		// Taking the row out ends in RefreshSelectionStats, which gathers files from the rows
		// still there, so the removed file is no longer among them.
		list->RemoveSharedFile(file);
	}
}

void CdarnoDlg::ClearSharedFileRows()
{
	if (CSharedFilesCtrl* list = SharedList(m_sharedFilesPanel)) {
		list->ClearSharedFiles();
	}
}

void CdarnoDlg::ReloadSharedFileRows()
{
	if (CSharedFilesCtrl* list = SharedList(m_sharedFilesPanel)) {
		// Rebuilds the rows from the application's shared file list, not from the rows shown so
		// far.
		list->ReloadSharedFileRows();
	}
}

void CdarnoDlg::RefreshSharedFileRow(CKnownFile* file)
{
	if (CSharedFilesCtrl* list = SharedList(m_sharedFilesPanel)) {
		list->RefreshSharedFileRow(file);
	}
}

void CdarnoDlg::InsertSharedPeerRow(CKnownFile* file, const CClientRef& client, SourceItemType type)
{
	if (CSharedFilePeersListCtrl* peers = PeerList(m_sharedFilesPanel)) {
		// The peer list itself decides whether the row is wanted: clients of the upload slot file
		// are left out while that file is not shown.
		peers->InsertPeerRow(file, client, type);
	}
}

void CdarnoDlg::RefreshSharedPeerRows(uint32_t ecid, SourceItemType type)
{
	if (CSharedFilePeersListCtrl* peers = PeerList(m_sharedFilesPanel)) {
		peers->RefreshSourceRows(ecid, type);
	}
}

void CdarnoDlg::EraseSharedPeerRows(uint32_t ecid, const CKnownFile* file)
{
	if (CSharedFilePeersListCtrl* peers = PeerList(m_sharedFilesPanel)) {
		peers->EraseSourceRows(ecid, file);
	}
}

void CdarnoDlg::ShowChatConnectResult(bool success, const wxString& text, uint64_t clientId)
{
	// Without a chat panel the result is dropped, not kept for later.
	if (m_chatPanel) {
		m_chatPanel->OnChatConnectResult(success, text, static_cast<uint32_t>(clientId));
	}
}

void CdarnoDlg::SendChatMessage(const wxString& text, const CI2PAddress& destination)
{
	if (m_chatPanel) {
		m_chatPanel->SendChatText(destination, text, wxEmptyString);
	}
}

void CdarnoDlg::RefreshFriend(CFriend* someFriend)
{
	if (m_chatPanel) {
		m_chatPanel->RefreshFriend(someFriend);
	}
}

void CdarnoDlg::ForgetFriend(uint32_t friendId)
{
	if (m_chatPanel) {
		m_chatPanel->ForgetFriend(friendId);
	}
}
