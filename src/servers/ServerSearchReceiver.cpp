/*
 * Holds the one registered receiver, null at start.
 */
#include "servers/ServerSearchReceiver.h"

namespace {

IServerSearchReceiver* s_receiver = nullptr;

} // namespace

void SetServerSearchReceiver(IServerSearchReceiver* receiver)
{
	// The previous receiver is replaced, not deleted.
	s_receiver = receiver;
}

IServerSearchReceiver* GetServerSearchReceiver()
{
	return s_receiver;
}
