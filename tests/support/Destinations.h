#pragma once

#include <string>
#include <vector>

namespace tolvo_test {

// A destination made by a real I2P router: its 516-character public text and
// the 884-character private key that begins with it.
struct DestinationPair {
	std::string pub;
	std::string priv;
};

// The pairs of tests/support/data/destinations.json, in file order.
std::vector<DestinationPair> LoadDestinations();

} // namespace tolvo_test
