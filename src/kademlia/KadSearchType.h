#pragma once

// Type words of Kademlia searches (a search's type, 32 bits).

#include <cstdint>

namespace Kademlia {

enum EKadSearchType : uint32_t {
	NODE = 1,           // a lookup that only fills the routing tree
	NODECOMPLETE = 2,   // the lookup of the own id that lets publishing start
	FILE = 4,           // sources of a download
	KEYWORD = 8,        // a keyword search of the user
	NOTES = 16,         // comments and ratings of a file
	STOREFILE = 32,     // publish a shared file as a source
	STOREKEYWORD = 64,  // publish a shared file under its keywords
	STORENOTES = 128,   // publish a file's comment and rating
	NODESPECIAL = 1024  // a lookup of one node's id
};

} // namespace Kademlia
