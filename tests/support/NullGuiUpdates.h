/*
 * Gives the GUI update interface empty bodies, so code that reports to a GUI can run in a test
 * without one. No call keeps state, reads its arguments or calls another, so they may come in any
 * order and number. A derived test class overrides just the updates it wants to record, and the
 * rest stay silent.
 */
#pragma once

// A GUI that shows nothing: every update is dropped. Tests derive from it
// and override the few updates they watch.

#include "app/NotifyHooks.h"
#include "base/KadId128.h"

namespace tolvo_test {

class NullGuiUpdates : public VeskNotify::IGuiUpdates {
public:
	// The parameters stay unnamed because nothing reads them. With override, a signature changed
	// in the interface stops the build here instead of leaving a stray method behind.
	void ShowNetworkSize(const wxString&) override {}
	void RefreshConnectionDisplay(bool) override {}
	void RestoreMainWindow() override {}
	// The pointer is not dereferenced here, so even null passes; an override that reads the file
	// loses that tolerance.
	void InsertPartFile(CPartFile*) override {}
	void ErasePartFile(CPartFile*) override {}
	void RefreshPartFile(const CPartFile*) override {}
	void ShowSourcesOfSelection() override {}
	void ResortDownloadList() override {}
	void RefreshAllCategoryTitles() override {}
	void AddCategoryTab() override {}
	void UpdateCategory(unsigned) override {}
	void DeleteCategory(unsigned) override {}
	void InsertDownloadSourceRow(CPartFile*, const CClientRef&, SourceItemType) override {}
	// Insertion passes a client reference, but refresh and erase pass a number, so an override
	// that tracks rows has to match the two.
	void RefreshDownloadSourceRows(uint32_t, SourceItemType) override {}
	void EraseDownloadSourceRows(uint32_t, const CPartFile*) override {}
	void InsertSharedFile(CKnownFile*) override {}
	void RemoveSharedFileRow(CKnownFile*) override {}
	void ClearSharedFileRows() override {}
	void ReloadSharedFileRows() override {}
	void RefreshSharedFileRow(CKnownFile*) override {}
	void InsertSharedPeerRow(CKnownFile*, const CClientRef&, SourceItemType) override {}
	void RefreshSharedPeerRows(uint32_t, SourceItemType) override {}
	void EraseSharedPeerRows(uint32_t, const CKnownFile*) override {}
	void AddServerRow(CServer*) override {}
	void RemoveServerRow(CServer*) override {}
	void RefreshServerRow(CServer*) override {}
	void MarkConnectedServer(CServer*, bool) override {}
	// Freeze and thaw are not counted, so an unbalanced pair goes unnoticed unless a test
	// overrides both.
	void FreezeServerList() override {}
	void ThawServerList() override {}
	void SetServerMetUrlField(const wxString&) override {}
	void RestoreSearchIdleControls() override {}
	void MarkSearchTabsFinished(uint32_t) override {}
	void SetSearchProgress(unsigned) override {}
	void AddSearchResult(CSearchFile*) override {}
	void RefreshSearchResult(CSearchFile*) override {}
	void ShowChatConnectResult(bool, const wxString&, uint64_t) override {}
	void ShowChatMessage(const CI2PAddress&, const wxString&) override {}
	// The message goes nowhere, so a test that expects it to be passed on must override this.
	void SendChatMessage(const wxString&, const CI2PAddress&) override {}
	void RefreshFriend(CFriend*) override {}
	void ForgetFriend(uint32_t) override {}
	void AddKadNode(const CKadId128&) override {}
	void RefreshKadNode(const CKadId128&) override {}
	void RemoveKadNode(const CKadId128&) override {}
	void SetNodesUrlField(const wxString&) override {}
	void ShowImportProgress(float, const wxString&, const wxString&) override {}
	void ShowImportJob(const ConvertInfo&) override {}
	void RemoveImportJobRow(unsigned) override {}
	void ClearImportInfo() override {}
};

} // namespace tolvo_test
