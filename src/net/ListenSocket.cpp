#include "net/ListenSocket.h"

// Accepting and the socket upkeep arrive with the listen socket.

CListenSocket::CListenSocket() = default;

CListenSocket::~CListenSocket() = default;

void CListenSocket::OnAccept() {}

void CListenSocket::Close() {}

void CListenSocket::DestroyAllSockets() {}

void CListenSocket::UpdateConnectionAverage() {}

void CListenSocket::Process() {}
