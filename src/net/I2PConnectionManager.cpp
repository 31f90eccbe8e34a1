#include "net/I2PConnectionManager.h"

I2PConnectionManager::I2PConnectionManager() = default;

I2PConnectionManager::~I2PConnectionManager() = default;

void I2PConnectionManager::Connect()
{
	// The SAM sessions arrive with the I2P transport; until then the node
	// stays off the network and no connection is made.
}
