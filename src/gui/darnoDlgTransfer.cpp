// The main window's part of the core's download and source notifications:
// each goes to the transfer panel's lists, and does nothing before they
// exist.

#include "gui/darnoDlg.h"

#include "app/App.h"
#include "base/Preferences.h"
#include "files/PartFile.h"
#include "gui/DownloadListCtrl.h"
#include "gui/SearchDlg.h"
#include "gui/SourceListCtrl.h"
#include "gui/TransferWnd.h"
#include "gui/VeskNotebook.h"

namespace {

CDownloadListCtrl* Downloads(CTransferWnd* panel)
{
	return panel ? panel->GetDownloadList() : nullptr;
}

CSourceListCtrl* Sources(CTransferWnd* panel)
{
	return panel ? panel->GetSourceList() : nullptr;
}

} // namespace

void CdarnoDlg::EmptyTransferLists()
{
	if (CSourceListCtrl* sources = Sources(m_transferPanel)) {
		sources->ShowFilesClients({});
	}
	if (CDownloadListCtrl* list = Downloads(m_transferPanel)) {
		list->RemoveAllFiles();
	}
}

void CdarnoDlg::InsertPartFile(CPartFile* file)
{
	if (CDownloadListCtrl* list = Downloads(m_transferPanel)) {
		list->InsertPartFile(file);
	}
}

void CdarnoDlg::ErasePartFile(CPartFile* file)
{
	if (CDownloadListCtrl* list = Downloads(m_transferPanel)) {
		list->ErasePartFile(file);
	} else if (CSourceListCtrl* sources = Sources(m_transferPanel)) {
		sources->ForgetFile(static_cast<CKnownFile*>(file));
	}
}

void CdarnoDlg::RefreshPartFile(const CPartFile* file)
{
	if (CDownloadListCtrl* list = Downloads(m_transferPanel)) {
		list->RefreshPartFile(file);
	}
}

void CdarnoDlg::ShowSourcesOfSelection()
{
	if (CDownloadListCtrl* list = Downloads(m_transferPanel)) {
		list->ShowSourcesOfSelection();
	}
}

void CdarnoDlg::ResortDownloadList()
{
	if (CDownloadListCtrl* list = Downloads(m_transferPanel)) {
		list->ResortItems();
	}
}

void CdarnoDlg::RefreshAllCategoryTitles()
{
	if (m_transferPanel) {
		m_transferPanel->RefreshCategoryTitle(-1);
	}
}

void CdarnoDlg::AddCategoryTab()
{
	if (m_transferPanel && g_app && g_app->preferences && g_app->preferences->GetCatCount() > 0) {
		m_transferPanel->AppendCategoryTab(g_app->preferences->GetCategory(g_app->preferences->GetCatCount() - 1));
	}
}

void CdarnoDlg::UpdateCategory(unsigned index)
{
	if (m_transferPanel) {
		m_transferPanel->RefreshCategoryTitle(static_cast<int>(index));
		if (CDownloadListCtrl* list = Downloads(m_transferPanel)) {
			list->Refresh();
		}
	}
	if (m_searchPanel) {
		m_searchPanel->FillCategoryChoice();
	}
}

void CdarnoDlg::DeleteCategory(unsigned index)
{
	if (m_transferPanel) {
		m_transferPanel->DropCategoryTab(static_cast<int>(index));
	}
}

void CdarnoDlg::InsertDownloadSourceRow(CPartFile* file, const CClientRef& client, SourceItemType type)
{
	if (CSourceListCtrl* sources = Sources(m_transferPanel)) {
		sources->InsertSourceRow(static_cast<CKnownFile*>(file), client, type);
	}
}

void CdarnoDlg::RefreshDownloadSourceRows(uint32_t ecid, SourceItemType type)
{
	if (CSourceListCtrl* sources = Sources(m_transferPanel)) {
		sources->RefreshSourceRows(ecid, type);
	}
}

void CdarnoDlg::EraseDownloadSourceRows(uint32_t ecid, const CPartFile* file)
{
	if (CSourceListCtrl* sources = Sources(m_transferPanel)) {
		sources->EraseSourceRows(ecid, static_cast<const CKnownFile*>(file));
	}
}
