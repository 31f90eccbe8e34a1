#pragma once

// The request dispatch of a logged-in EC connection: one reply packet for
// every request.

#include "ec/ECTag.h"

#include <memory>

class CECServerSocket;

std::unique_ptr<CECMessage> ProcessRequest2(CECServerSocket& socket, const CECMessage* request);
