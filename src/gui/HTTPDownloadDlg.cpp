#include "gui/HTTPDownloadDlg.h"

#include "app/App.h"
#include "app/HTTPDownload.h"
#include "app/NotifyHooks.h"
#include "gui/VeskGifCtrl.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/ImportHttpLayouts.h"

#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/stattext.h>

#include <algorithm>
#include <climits>

// The listener of the fetch, owned by the dialog. Deleted on its own (a
// fetch that could not be started), it takes the dialog with it.
class CHTTPDownloadDialog::CProgressListener : public CHTTPDownloadListener {
public:
	explicit CProgressListener(CHTTPDownloadDialog* dialog) : m_dialog(dialog) {}
	~CProgressListener() override
	{
		if (m_dialog) {
			m_dialog->m_listener = nullptr;
			m_dialog->Finish();
		}
	}

	CHTTPDownloadDialog* m_dialog;

protected:
	void OnProgress(int64_t total, int64_t received) override
	{
		if (m_dialog) {
			m_dialog->UpdateProgress(received, total);
		}
	}
	void OnFinished(int32_t) override
	{
		if (m_dialog) {
			m_dialog->Finish();
		}
	}
};

CHTTPDownloadDialog::CHTTPDownloadDialog(wxWindow* parent)
	: wxDialog(parent, wxID_ANY, _("Downloading..."), wxDefaultPosition, wxDefaultSize,
		  wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, wxT("dialog"))
{
	LayoutHttpDownloadDialog(this, true, true);
	m_gauge = dynamic_cast<wxGauge*>(FindWindow(ID_HTTP_GAUGE));
	if (m_gauge) {
		m_gauge->SetRange(100);
	}
	m_text = dynamic_cast<wxStaticText*>(FindWindow(ID_HTTP_PROGRESS_TEXT));
	m_animation = dynamic_cast<VeskGifCtrl*>(FindWindow(ID_HTTP_ANIMATION));
	if (m_animation) {
		m_animation->LoadData();
		m_animation->Start();
	}
	m_listener = new CProgressListener(this);
	// The close box ends in the same Cancel.
	Bind(wxEVT_BUTTON, &CHTTPDownloadDialog::OnCancel, this, wxID_CANCEL);
}

CHTTPDownloadDialog::~CHTTPDownloadDialog()
{
	if (CProgressListener* listener = m_listener) {
		m_listener = nullptr;
		listener->m_dialog = nullptr;
		// Stops the thread, waits for it and deletes it; the reports it
		// left in the listener's queue go with the listener.
		delete listener;
	}
}

CHTTPDownloadListener* CHTTPDownloadDialog::GetListener() const
{
	return m_listener;
}

CHTTPDownloadThread* CHTTPDownloadDialog::GetThread() const
{
	return m_listener ? m_listener->GetThread() : nullptr;
}

void CHTTPDownloadDialog::UpdateProgress(int64_t received, int64_t total)
{
	if (m_ending) {
		return;
	}
	if (m_text) {
		m_text->SetLabel(CHTTPDownloadListener::FormatProgress(total, received));
	}
	if (m_gauge && total > 0) {
		// The gauge counts in ints: a larger total is shown in proportion.
		const int range = static_cast<int>(std::min<int64_t>(total, INT_MAX));
		if (range != m_gauge->GetRange()) {
			m_gauge->SetRange(range);
		}
		if (received > 0 && received <= total) {
			m_gauge->SetValue(total <= INT_MAX ? static_cast<int>(received)
											   : static_cast<int>(static_cast<double>(received) / total * range));
		}
	}
	// The text changes its width.
	Layout();
	Refresh();
}

void CHTTPDownloadDialog::Finish()
{
	if (m_ending) {
		return;
	}
	m_ending = true;
	Hide();
	Destroy();
}

void CHTTPDownloadDialog::OnCancel(wxCommandEvent&)
{
	if (m_ending) {
		return;
	}
	m_ending = true;
	Hide();
	if (m_listener) {
		// Logs "HTTP download cancelled"; the fetch ends with result -1.
		m_listener->Cancel();
	}
	Destroy();
}

namespace {

CHTTPDownloadListener* MakeDialogListener(int32_t, const wxString&)
{
	if (!VeskNotify::IsGuiPresent()) {
		return nullptr;
	}
	wxWindow* parent = nullptr;
	if (CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app)) {
		parent = gui->GetMainWindow();
	}
	if (!parent && wxTheApp) {
		parent = wxTheApp->GetTopWindow();
	}
	CHTTPDownloadDialog* dialog = new CHTTPDownloadDialog(parent);
	dialog->Show();
	return dialog->GetListener();
}

} // namespace

void EnableHTTPDownloadDialogs(bool on)
{
	SetHTTPListenerFactory(on ? HTTPListenerFactory(MakeDialogListener) : HTTPListenerFactory());
}
