#include "ec/ExternalConn.h"

// The listening socket, logins and requests arrive with External
// Connections; until then nothing listens.

ExternalConn::ExternalConn(const wxString&, uint16_t, wxString&) {}

ExternalConn::~ExternalConn() = default;

void ExternalConn::KillAllSockets() {}
