#pragma once

// What the server subsystem counts in the statistics tree: the server
// traffic that is not file data (packets, bytes and the overhead rate of its
// direction), the servers added to and deleted from the list, and the
// reconnects with the time connected to the current server. Without a
// statistics core nothing is counted. Main thread only.

#include <cstdint>

namespace ServerCounts {

// A packet with this payload size sent to a server (stream or datagram).
void CountSent(uint32_t payloadSize);
// A packet with this payload size received from a server.
void CountReceived(uint32_t payloadSize);

// A server joined the list, or left it.
void CountServerAdded();
void CountServerDeleted();

// A login was accepted: one more (re)connect, and the connected-since
// time starts now. StopConnectedTime: the connection is gone.
void CountConnected();
void StopConnectedTime();

} // namespace ServerCounts
