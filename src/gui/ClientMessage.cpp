#include "gui/ClientMessage.h"

#include "app/App.h"
#include "gui/ChatWnd.h"
#include "gui/darnoDlg.h"
#include "peers/PeerClient.h"

#include <wx/intl.h>
#include <wx/textdlg.h>

void AskAndSendChatMessage(wxWindow* parent, const CClientRef& client)
{
	if (!client) {
		return;
	}
	// A reference of its own: the client's row may go while the question
	// is open.
	const CClientRef hold(client);
	const wxString text = wxGetTextFromUser(_("Message to send:"), _("Send message to user"), wxEmptyString, parent,
		wxDefaultCoord, wxDefaultCoord, true);
	CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app);
	CdarnoDlg* window = gui ? gui->GetMainWindow() : nullptr;
	if (!text.IsEmpty() && window && window->GetChatPanel()) {
		window->GetChatPanel()->SendChatText(hold->GetPeerDestination(), text, hold->GetUserName());
	}
}
