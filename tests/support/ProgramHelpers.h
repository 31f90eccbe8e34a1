// Helpers of the tests that run node processes (the built program, see
// NodeProcess.h): their settings, the files they exchange, and the
// command-line tools (rhash, cmp) that check those files independently.
#pragma once

#include "support/NodeProcess.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tolvo_test {

#ifdef TOLVO_BINARY
// One node process (the built program) in its configuration folder, with
// the patience of the test.
template <const std::chrono::seconds& Patience>
struct PatientNode : NodeProcess {
	PatientNode(const std::string& configDir, const std::vector<std::string>& extra = {})
		: NodeProcess(TOLVO_BINARY, configDir, extra, Patience)
	{
	}
};
#endif

// "name=value\n", or nothing for an empty value (a key the node then makes).
std::string KeyLine(const std::string& name, const std::string& value);

// Writes dir/tolvo.conf: the bridge on the port with i2pLines in [i2p],
// then pexilLines (which may open further sections). When connects, the
// node connects by itself (Autoconnect=1) in place of the manual start.
void ConfigureNode(const std::string& dir, uint16_t port, const std::string& i2pLines,
	const std::string& pexilLines, bool connects = false);

// The output of a shell command; exitCode, when given, gets its exit code
// (-1 when a signal ended it).
std::string RunCommand(const std::string& command, int* exitCode = nullptr);

std::string Upper(std::string text);

// The ed2k hash of a file by rhash, upper-case hex.
std::string Ed2kHashOf(const std::string& path);

// The two files hold the same bytes (by cmp).
bool SameBytes(const std::string& a, const std::string& b);

// The size of a file, -1 when there is none.
off_t SizeOf(const std::string& path);

// size bytes of the generator seeded with seed.
std::string RandomBytes(size_t size, uint32_t seed);

// size bytes of text made of a few words, the same every time.
std::string TextBytes(size_t size);

// The bytes a hex text stands for.
std::string HashBytes(const std::string& hex);

// The user hash in dir/preferences.dat, upper-case hex.
std::string UserHashOf(const std::string& dir);

// preferencesKad.dat holding the Kad id of the four words.
std::string KadPreferencesOf(const uint32_t (&idWords)[4]);

// nodes.dat (version 2) with one contact: the id of the four words at the
// UDP destination given.
std::string NodesDatOf(const std::string& udpDestination, const uint32_t (&idWords)[4]);

// A TCP port on the loopback that was free a moment ago.
uint16_t FreePort();

}  // namespace tolvo_test
