#pragma once

// Type words of Kademlia searches (a search's type, 32 bits).

#include <cstdint>

namespace Kademlia {

enum EKadSearchType : uint32_t {
	NODE = 1,           // a lookup that only fills the routing tree
	NODECOMPLETE = 2,   // the lookup of the own id that lets publishing start
	FILE = 4,           // sources of a download
	STOREFILE = 32,     // publish a shared file as a source
	STOREKEYWORD = 64,  // publish a shared file under its keywords
	STORENOTES = 128    // publish a file's comment and rating
};

} // namespace Kademlia
