#include "ec/ExternalConn.h"

// The listening socket, logins and requests arrive with External
// Connections; until then nothing listens.

ExternalConn::ExternalConn(const wxString&, uint16_t, wxString&) {}

ExternalConn::~ExternalConn() = default;

void ExternalConn::KillAllSockets() {}

void ExternalConn::ResetLogReaders()
{
	// Filled in with the EC connections: CLoggerAccess::Reset of each.
}
