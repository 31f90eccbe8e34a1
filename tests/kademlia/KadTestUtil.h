#pragma once

// Helpers of the Kademlia tests: destinations with chosen codes, contacts,
// a node context on a clock the test turns, and an observer that records
// what the GUI would be told.

#include "kademlia/Contact.h"
#include "base/KadId128.h"
#include "kademlia/NodeContext.h"
#include "kademlia/RoutingZone.h"
#include "base/I2PAddress.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kad_test {

// A valid destination whose code is code; variant changes the key bytes
// only, so two variants share the code but are different destinations.
inline CI2PAddress MakeDestination(uint32_t code, uint32_t variant = 0)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	raw[0] = uint8_t(code);
	raw[1] = uint8_t(code >> 8);
	raw[2] = uint8_t(code >> 16);
	raw[3] = uint8_t(code >> 24);
	uint32_t state = code * 2654435761u + 1 + variant * 40503u;
	for (size_t i = 4; i < CI2PAddress::RAW_SIZE - 3; ++i) {
		state = state * 1664525u + 1013904223u;
		raw[i] = uint8_t(state >> 24);
	}
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

inline std::string RawBytes(const CI2PAddress& address)
{
	std::string raw(CI2PAddress::RAW_SIZE, '\0');
	address.CopyRawDestination(reinterpret_cast<uint8_t*>(&raw[0]));
	return raw;
}

class RecordingObserver : public Kademlia::IKadContactObserver {
public:
	void ContactAdded(const CKadId128& id) override
	{
		++added;
		++present[id];
	}
	void ContactUpdated(const CKadId128&) override { ++updated; }
	void ContactRemoved(const CKadId128& id) override
	{
		++removed;
		if (--present[id] == 0) {
			present.erase(id);
		}
	}
	int added = 0;
	int updated = 0;
	int removed = 0;
	std::map<CKadId128, int> present;
};

// A node's routing state on a test clock, without files.
class TestTree {
public:
	explicit TestTree(const CKadId128& ownId = CKadId128(0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978),
		int64_t start = 1700000000)
		: now(start)
	{
		env.clock = [this]() { return now; };
		env.observer = &observer;
		env.randomSeed = 7;
		env.publicDestinationCode = [this]() { return publicCode; };
		env.keepKadContacts = [this]() { return keep; };
		context.reset(new Kademlia::CNodeContext(env, ownId));
		context->startNodeLookup = [this](const CKadId128& target, bool complete) {
			lookups.push_back(std::make_pair(target, complete));
		};
		root.reset(new Kademlia::CRoutingZone(*context));
	}

	// A contact with the id and a destination of the code, distance from
	// the tree's own id.
	Kademlia::CContact Contact(const CKadId128& id, uint32_t code, uint8_t version = 8, bool verified = true,
		uint32_t variant = 0) const
	{
		return Kademlia::CContact(id, MakeDestination(code, variant), CI2PAddress::null, version, 0, 0, verified,
			context->OwnId(), now);
	}

	bool Add(const Kademlia::CContact& contact)
	{
		bool verified = false;
		return root->AddNewContact(contact, verified, false, false, false);
	}

	// Offers an update; returns the update flag afterwards.
	bool Update(const Kademlia::CContact& contact, bool* verifiedOut = nullptr)
	{
		bool verified = false;
		const bool result = root->AddNewContact(contact, verified, true, false, false);
		if (verifiedOut) {
			*verifiedOut = verified;
		}
		return result;
	}

	int64_t now;
	uint32_t publicCode = 0;
	uint32_t keep = 0;
	RecordingObserver observer;
	Kademlia::KadNodeEnvironment env;
	std::unique_ptr<Kademlia::CNodeContext> context;
	std::unique_ptr<Kademlia::CRoutingZone> root;
	std::vector<std::pair<CKadId128, bool>> lookups;
};

inline CKadId128 RandomId(std::mt19937& random)
{
	return CKadId128(random(), random(), random(), random());
}

} // namespace kad_test
