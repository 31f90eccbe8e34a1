/*
 * Shows a snapshot of one peer client: name, software, destinations, transfer totals, rates and
 * queue state. The constructor takes its own reference, lets the layout function create the
 * controls, fills them and then fits the window to the result. Filling finds each control by its
 * identifier, so the ID constants tie this code to the layout. Closing ends the modal loop or
 * hides the window, and the destructor gives the reference back.
 */
#include "gui/ClientDetailDialog.h"

#include "app/App.h"
#include "base/FilePath.h"
#include "base/Helpers.h"
#include "files/PartFile.h"
#include "peers/ClientCredits.h"
#include "peers/UploadQueue.h"
#include "gui/layouts/ClientDetailLayouts.h"

#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

constexpr int ID_CLIENT_DETAIL_DIALOG = 9997;

// A label shows the text as it is: every "&" doubled, so that none is taken
// for a mnemonic.
wxString Literal(const wxString& text)
{
	wxString out(text);
	out.Replace(wxT("&"), wxT("&&"));
	return out;
}

// An identifier that the layout lacks, or that belongs to another kind of control, is passed over
// without an error; a wrong ID therefore shows up as a label that keeps its layout text.
void SetValue(wxWindow* dialog, int id, const wxString& label)
{
	if (wxStaticText* text = dynamic_cast<wxStaticText*>(dialog->FindWindow(id))) {
		text->SetLabel(label);
	}
}

void SetText(wxWindow* dialog, int id, const wxString& value)
{
	if (wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(id))) {
		text->ChangeValue(value);
	}
}

} // namespace

wxBEGIN_EVENT_TABLE(CClientDetailDialog, wxDialog)
	EVT_BUTTON(ID_CLOSEWND, CClientDetailDialog::OnClose)
wxEND_EVENT_TABLE()

CClientDetailDialog::CClientDetailDialog(wxWindow* parent, const CClientRef& client)
	: wxDialog(parent, ID_CLIENT_DETAIL_DIALOG, _("Client Details"), wxDefaultPosition, wxDefaultSize,
		  wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, wxT("dialog"))
{
	// The order matters: the fields are read through m_client and written to controls that the
	// layout has created, and the window can be fitted once the labels have their final widths.
	m_client.Assign(client.Get());
	LayoutClientDetailsDialog(this, true, true);
	FillFields();
	GetSizer()->Fit(this);
	Layout();
}

CClientDetailDialog::~CClientDetailDialog()
{
	m_client.Unlink();
}

wxString CClientDetailDialog::ObfuscationText(uint8_t state)
{
	switch (state) {
		case 1:
			return _("Enabled");
		case 2:
			return _("Supported");
		case 3:
			return _("Not supported");
		case 4:
			return _("Disabled");
		default:
			return _("Unknown");
	}
}

void CClientDetailDialog::FillFields()
{
	if (!m_client) {
		return;
	}
	const CPeerClient& client = *m_client;

	// The hash depends on the name: a client without a user name shows "Unknown" for both,
	// whatever its hash is.
	if (!client.GetUserName().IsEmpty()) {
		SetValue(this, ID_DLOADUSERNAME, Literal(client.GetUserName()));
		SetValue(this, ID_DUSERHASH, client.GetUserHash().Encode().Upper());
	} else {
		SetValue(this, ID_DLOADUSERNAME, _("Unknown"));
		SetValue(this, ID_DUSERHASH, _("Unknown"));
	}

	wxString software = client.GetSoftwareText();
	if (!client.GetModText().IsEmpty()) {
		software += wxT(" (") + client.GetModText() + wxT(")");
	}
	SetValue(this, ID_DSOFT, Literal(software));
	SetValue(this, ID_DVERSION, Literal(client.GetVersionText()));

	SetText(this, ID_DTCPDEST, client.GetPeerDestination().GetDestinationText());
	SetText(this, ID_DUDPDEST, client.GetUDPDestination().GetDestinationText());

	if (client.GetServerDestination().IsValid()) {
		SetValue(this, ID_DSIP, client.GetServerDestination().GetShortHexText());
		SetValue(this, ID_DSNAME, Literal(m_client.GetServerName()));
	} else {
		SetValue(this, ID_DSIP, _("Unknown"));
		SetValue(this, ID_DSNAME, _("Unknown"));
	}
	SetValue(this, ID_DOBFUSCATION, ObfuscationText(client.ObfuscationDisplayState()));

	if (const CPartFile* file = client.GetRequestFile()) {
		SetValue(this, ID_DDOWNLOADING, Literal(ShortenPath(file->GetFileName(), false)));
	} else {
		SetValue(this, ID_DDOWNLOADING, wxT("-"));
	}

	SetValue(this, ID_DDOWNTOTAL, FormatSize(client.GetBytesDownloaded()));
	SetValue(this, ID_DUPTOTAL, FormatSize(client.GetTransferredUp()));
	// The download rate is printed as it comes, while the upload rate is divided by 1024 first:
	// 1536 shows as 1.5 kB/s.
	SetValue(this, ID_DAVDR, wxString::Format(_("%.1f kB/s"), double(client.GetDownloadRate())));
	SetValue(this, ID_DAVUR, wxString::Format(_("%.1f kB/s"), client.GetUploadRate() / 1024.0));

	// The credits may be null; both totals then show as zero bytes.
	const CClientCredits* credits = client.GetCredits();
	SetValue(this, ID_DDOWNTOTALALL, FormatSize(credits ? credits->GetDownloadedTotal() : 0));
	SetValue(this, ID_DUPTOTALALL, FormatSize(credits ? credits->GetUploadedTotal() : 0));
	SetValue(this, ID_DRATIO, wxString::Format(wxT("%.1f"), double(client.GetCreditRatio())));
	SetValue(this, ID_DRATING, m_client.GetSecureIdentStateText());

	if (client.GetUploadState() == US_NONE) {
		SetValue(this, ID_QUEUERANK, wxT("-"));
		SetValue(this, ID_DSCORE, wxT("-"));
	} else {
		// Without an upload queue the rank reads 0.
		const unsigned rank = g_app && g_app->uploadQueue ? g_app->uploadQueue->GetWaitingPosition(&client) : 0;
		SetValue(this, ID_QUEUERANK, wxString::Format(wxT("%u"), rank));
		SetValue(this, ID_DSCORE, wxString::Format(wxT("%u"), client.GetScore(CUploadQueue::Now())));
	}
	Layout();
}

void CClientDetailDialog::OnClose(wxCommandEvent&)
{
	// EndModal is valid only while a modal loop runs, hence the other branch.
	if (IsModal()) {
		EndModal(0);
	} else {
		Hide();
	}
}
