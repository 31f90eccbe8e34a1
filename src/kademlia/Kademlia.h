#pragma once

// The Kademlia facade: start, stop and the periodic work of the node.

#include <cstdint>

class CKadPreferences;

class CKademlia {
public:
	static void Start();
	static void Stop();
	// Periodic work, once a second while the network is ready.
	static void Process();

	static bool IsRunning();
	// Running, and a contact was seen less than 1200 s ago.
	static bool IsConnected();

	// The running instance's preferences; null when not running.
	static CKadPreferences* GetPreferences();
	// Creates the preferences instance when there is none yet (before the
	// network starts).
	static void EnsurePreferences();

	// Estimates of the network's users and files.
	static uint32_t GetUserEstimate();
	static uint32_t GetFileEstimate();
};
