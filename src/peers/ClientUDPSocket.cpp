#include "peers/ClientUDPSocket.h"

// The datagram session arrives with the UDP socket base.
CClientUDPSocket::CClientUDPSocket() = default;

CClientUDPSocket::~CClientUDPSocket() = default;
