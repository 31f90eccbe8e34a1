/*
 * Keeps the search list off the real network and hands it made-up server answers. The fake returns
 * preset states and stores what it is handed in public fields, which a test sets beforehand and
 * reads afterwards. Answers are built from the inside out: a tag list joins a hash and a
 * destination in an Entry, WriteEntry lays that out in a memory file, and Answer puts the count in
 * front. Timer and server queue are plain state here, so a global search moves on when a test
 * calls the tick itself.
 */
#pragma once

// Pieces shared by the search-list tests: a network that records what the
// search list asks of it, and result entries written from their byte
// layout (hash, 387-byte destination, tag list).

#include "base/MemFile.h"
#include "base/Tag.h"
#include "files/KnownFile.h"
#include "base/I2PAddress.h"
#include "net/Packet.h"
#include "servers/SearchList.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvo_test {

class FakeSearchNetwork : public ISearchNetwork {
public:
	bool IsServerConnected() override { return serverConnected; }
	bool IsKademliaRunning() override { return kadRunning; }
	void SendServerPacket(std::unique_ptr<CProtocolPacket> packet) override { sent.push_back(std::move(packet)); }
	uint32_t StartKadKeywordSearch(const wxString& text, const CMemFile& terms, uint32_t requestedId) override
	{
		// Thrown before anything is recorded, so a failed start leaves the texts, the terms and
		// the id counter as they were. The exception type is wxString, which is what the search
		// list must catch.
		if (!kadError.empty()) {
			throw kadError;
		}
		kadTexts.push_back(text);
		kadTerms.emplace_back(terms.GetRawBuffer(), terms.GetRawBuffer() + terms.GetLength());
		// A requested 0xFFFFFFFF comes back unchanged and uses up no number; another request gets
		// the next one, starting with 1.
		return requestedId == 0xFFFFFFFF ? requestedId : ++lastKadId;
	}
	void StopKadSearch(uint32_t searchId, bool delayed) override { stopped.emplace_back(searchId, delayed); }

	bool StartGlobalSearchTimer() override
	{
		timerRunning = true;
		return true;
	}
	void StopGlobalSearchTimer() override { timerRunning = false; }
	bool IsServerQueueAttached() override { return attached; }
	void AttachServerQueue() override
	{
		attached = true;
		// The queue is a copy, so taking servers shrinks it while GetServerCount keeps the total.
		// Progress needs both numbers: 3 left of 4 means a quarter is done.
		queue = servers;
	}
	void DetachServerQueue() override
	{
		attached = false;
		queue.clear();
	}
	bool TakeNextServer(SearchServer& server) override
	{
		// With an empty queue the output parameter stays untouched, so a caller must look at the
		// return value first.
		if (queue.empty()) {
			return false;
		}
		server = queue.front();
		queue.erase(queue.begin());
		return true;
	}
	size_t GetServerQueueSize() override { return queue.size(); }
	size_t GetServerCount() override { return servers.size(); }
	CI2PAddress GetConnectedServerDest() override { return connectedServer; }
	void SendServerDatagram(std::unique_ptr<CProtocolPacket> packet, const CI2PAddress& server) override
	{
		datagrams.emplace_back(std::move(packet), server);
	}

	bool serverConnected = true;
	bool kadRunning = true;
	wxString kadError;
	uint32_t lastKadId = 0;
	std::vector<std::unique_ptr<CProtocolPacket>> sent;
	std::vector<wxString> kadTexts;
	std::vector<std::vector<uint8_t>> kadTerms;
	std::vector<std::pair<uint32_t, bool>> stopped;

	bool timerRunning = false;
	bool attached = false;
	std::vector<SearchServer> servers;
	std::vector<SearchServer> queue;
	CI2PAddress connectedServer;
	std::vector<std::pair<std::unique_ptr<CProtocolPacket>, CI2PAddress>> datagrams;
};

inline CMD4Digest HashOf(uint8_t first, uint8_t second = 0)
{
	// The fourteen bytes not listed are zero, so two hashes differ exactly when their leading
	// bytes do.
	uint8_t bytes[16] = {first, second};
	return CMD4Digest(bytes);
}

// A valid destination whose code is the number (0: all zero bytes, which
// is invalid).
inline std::vector<uint8_t> RawDestination(uint32_t code)
{
	std::vector<uint8_t> raw(CI2PAddress::RAW_SIZE, 0);
	for (int i = 0; i < 4; ++i) {
		// Lowest byte first: 0x1234 is stored as 34 12 00 00.
		raw[i] = static_cast<uint8_t>(code >> (8 * i));
	}
	return raw;
}

// A raw destination with a certificate, which is refused.
inline std::vector<uint8_t> InvalidDestination()
{
	std::vector<uint8_t> raw(CI2PAddress::RAW_SIZE, 0);
	raw[384] = 5;
	raw[386] = 1;
	return raw;
}

// The tests fill this by position as {hash, destination, tags}, so the order of the fields
// matters.
struct Entry {
	CMD4Digest hash;
	std::vector<uint8_t> destination = RawDestination(0x1234);
	TagList tags;
};

inline TagList ResultTags(const wxString& name, uint64_t size, uint32_t sources = 0)
{
	TagList tags;
	if (!name.empty()) {
		tags.emplace_back(TAG_FILENAME, name);
	}
	// Written even for size 0, while an empty name or zero sources leaves its tag out. That lets a
	// test build an entry without a name.
	tags.emplace_back(TAG_FILESIZE, size, 64);
	if (sources) {
		tags.emplace_back(TAG_SOURCES, uint64_t(sources), 0);
	}
	return tags;
}

inline void WriteEntry(CMemFile& out, const Entry& entry)
{
	out.WriteHash(entry.hash);
	// No length goes in front of the destination, so the vector must hold exactly RAW_SIZE bytes;
	// with another length the reader would look for the tags in the wrong place.
	out.Write(entry.destination.data(), static_cast<uint32_t>(entry.destination.size()));
	entry.tags.WriteTo(out);
}

// A u32 count, then the entries.
inline std::vector<uint8_t> Answer(const std::vector<Entry>& entries, uint32_t count, size_t extraBytes = 0)
{
	CMemFile out;
	// Written as given and not compared with the entries: a count of 1000 before one entry sends
	// the reader past the end of the data.
	out.WriteUInt32(count);
	for (const Entry& entry : entries) {
		WriteEntry(out, entry);
	}
	for (size_t i = 0; i < extraBytes; ++i) {
		out.WriteUInt8(0xEE);
	}
	return std::vector<uint8_t>(out.GetRawBuffer(), out.GetRawBuffer() + out.GetLength());
}

inline std::vector<uint8_t> Answer(const std::vector<Entry>& entries)
{
	return Answer(entries, static_cast<uint32_t>(entries.size()));
}

} // namespace tolvo_test
