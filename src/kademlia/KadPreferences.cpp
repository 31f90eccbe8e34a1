#include "kademlia/KadPreferences.h"

// preferencesKad.dat and the node's own id arrive with Kademlia.

CKadPreferences::CKadPreferences() = default;

CKadPreferences::~CKadPreferences() = default;
