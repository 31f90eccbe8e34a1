#pragma once

// A Kademlia node object in a folder of its own, on a clock the test turns.

#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/KadTestUtil.h"
#include "support/TempDir.h"

#include <memory>
#include <string>

namespace kad_test {

class NodeFixture {
public:
	NodeFixture() { env.clock = [this]() { return now; }; env.configDir = wxString::FromUTF8((dir.Path() + "/").c_str());
		env.randomSeed = 11;
		env.observer = &observer;
	}
	~NodeFixture() { node.reset(); }

	std::string File(const std::string& name) const { return dir.File(name); }
	CKademlia& Start()
	{
		node.reset(new CKademlia(env));
		return *node;
	}
	void Stop() { node.reset(); }
	size_t Contacts() const { return node->RoutingZone().CountContacts(); }

	tolvo_test::TempDir dir;
	int64_t now = 1700000000;
	RecordingObserver observer;
	Kademlia::KadNodeEnvironment env;
	std::unique_ptr<CKademlia> node;
};

} // namespace kad_test
