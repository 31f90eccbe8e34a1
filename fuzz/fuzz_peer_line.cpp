// Feeds arbitrary bytes to the reader of the peer line that starts an
// accepted stream, cut into reads of a chosen size as the accepter takes
// them, and parses what it took. However the bytes are cut, the reader takes
// the same line, never more than its longest line, never past the line
// feed, and only a line that is one destination parses.
//
// Input: byte 0 is the read size (0 means everything at once); the rest is
// what the bridge writes on the accepted connection.
#include "net/I2PSocketServer.h"

#include <wx/init.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	static wxInitializer initializer;
	return initializer.IsOk() ? 0 : 1;
}

namespace {

// What the accepter does: reads of at most the reader's room (and the read
// size), until the line is complete or the input is used up.
size_t FeedInReads(CI2PPeerLineReader& reader, const std::string& input, size_t readSize)
{
	size_t at = 0;
	size_t taken = 0;
	while (!reader.IsComplete() && at < input.size()) {
		size_t count = std::min(reader.GetRoom(), input.size() - at);
		if (readSize > 0) {
			count = std::min(count, readSize);
		}
		const size_t used = reader.Feed(input.data() + at, count);
		if (used > count) {
			std::abort();
		}
		taken += used;
		at += count;
		if (used < count) {
			break;	// the rest of this read is the stream's
		}
	}
	return taken;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	const size_t readSize = data[0];
	const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

	CI2PPeerLineReader cut;
	const size_t taken = FeedInReads(cut, input, readSize);
	CI2PPeerLineReader whole;
	const size_t takenWhole = whole.Feed(input.data(), input.size());

	const std::string& line = cut.GetLine();
	if (taken != takenWhole || line != whole.GetLine() || cut.IsComplete() != whole.IsComplete()
		|| cut.IsOverlong() != whole.IsOverlong()) {
		std::abort();	// the cuts of the input changed the line
	}
	if (line.size() > CI2PPeerLineReader::MAX_LINE || taken > input.size()
		|| std::memchr(line.data(), '\n', line.size()) != nullptr) {
		std::abort();
	}
	if (input.compare(0, line.size(), line) != 0) {
		std::abort();	// the line is the front of the stream
	}
	const bool endedByLineFeed = cut.IsComplete() && !cut.IsOverlong();
	if (endedByLineFeed != (taken == line.size() + 1 && input[line.size()] == '\n')) {
		std::abort();
	}
	if (cut.IsOverlong() != (line.size() == CI2PPeerLineReader::MAX_LINE)) {
		std::abort();
	}
	if (cut.IsPartial() != (!cut.IsComplete() && !line.empty())) {
		std::abort();
	}
	// A complete reader takes nothing more.
	if (cut.IsComplete() && cut.Feed("x\n", 2) != 0) {
		std::abort();
	}

	CI2PAddress peer;
	wxString problem;
	const bool parsed = CI2PPeerLineReader::ParsePeerLine(line, cut.IsComplete(), peer, problem);
	if (parsed != problem.empty() || parsed != peer.IsValid()) {
		std::abort();
	}
	if (parsed && (!endedByLineFeed || line.size() != CI2PAddress::TEXT_LENGTH
		|| peer.GetDestinationText() != wxString::FromAscii(line.c_str()))) {
		std::abort();
	}
	return 0;
}
