// What the client views show of a peer beyond its plain fields: the state
// of its obfuscation and the name of the server it was seen on.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "base/FileHelpers.h"
#include "base/Preferences.h"
#include "servers/Server.h"
#include "servers/ServerList.h"

#include <wx/intl.h>

uint8_t CPeerClient::ObfuscationDisplayState() const
{
	if (!CPreferenceStore::IsClientCryptLayerSupported) {
		return 4;
	}
	if (!SupportsCryptLayer()) {
		return 3;
	}
	if ((RequestsCryptLayer() || IsClientCryptLayerRequested()) && IsConnectionObfuscated()) {
		return 1;
	}
	return 2;
}

wxString CPeerClient::GetServerName() const
{
	if (m_serverDestination->IsValid() && g_app && g_app->serverList) {
		if (const CServer* server = g_app->serverList->GetServerByAddress(m_serverDestination->GetDestinationText())) {
			return server->name;
		}
	}
	return _("Unknown");
}

wxString CClientRef::GetServerName() const
{
	return m_client ? m_client->GetServerName() : wxString(_("Unknown"));
}
