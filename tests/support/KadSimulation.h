#pragma once

// Many Kademlia nodes in one process over an in-memory datagram switch, on
// a virtual clock. Every datagram is built by the node's listener, obfuscated
// with the keys a real node would use (the receiver's id or verify key, both
// verify keys in the header), delivered after a delay with optional loss and
// reordering, decoded (and inflated when packed) by the receiver with its own
// keys, and handed to its packet entry with its authenticated sender. Each
// node has its own destination, with a code of its own, and its own verify
// key secret.

#include "base/KadId128.h"
#include "base/I2PAddress.h"
#include "kademlia/Kademlia.h"
#include "kademlia/NodeContext.h"

#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace kad_sim {

struct SimOptions {
	size_t nodes = 100;
	size_t bootstrap = 3;
	double minutes = 30;
	double loss = 0;      // share of datagrams lost
	double reorder = 0;   // share of datagrams delayed by up to a second more
	uint32_t delayMs = 200; // one-way delay
	double churn = 0;     // share of nodes that leave at once at the end
	double churnMinutes = 10; // virtual minutes run after the churn
	size_t lookups = 1000;
	uint32_t seed = 7;
	bool verbose = false;
	// The data phase: this many nodes share one file each (0: none) and
	// other nodes search for them.
	size_t sharers = 0;
	// Virtual minutes each round of data searches runs.
	double searchMinutes = 0.75;
};

// Searches of one kind and how many found what they looked for.
struct DataShare {
	size_t searches = 0;
	size_t found = 0;
	// Searches that must find nothing and found something.
	size_t wrong = 0;
	double Share() const { return searches ? double(found) / double(searches) : 0; }
};

struct DataFigures {
	size_t sharers = 0;
	// Store searches that got at least one acknowledgement.
	size_t publishesAnswered = 0;
	size_t publishes = 0;
	DataShare keyword;
	DataShare source;
	DataShare notes;
	DataShare andForm;
	DataShare orForm;
	DataShare notForm;
	DataShare typeForm;
	DataShare sizeForm;
	// Entries the nodes' indexes hold after publishing.
	size_t indexedKeywords = 0;
	size_t indexedSources = 0;
	size_t indexedNotes = 0;
};

struct LookupFigures {
	size_t lookups = 0;
	size_t foundClosest = 0;
	double meanOfTen = 0;
	// Routing requests a lookup sent, on average (each gets one answer
	// datagram at most).
	double requestsPerLookup = 0;
	double ShareClosest() const { return lookups ? double(foundClosest) / double(lookups) : 0; }
};

struct SimFigures {
	size_t nodes = 0;
	double datagramsPerNodeMinute = 0;
	double meanTreeSize = 0;
	size_t minTreeSize = 0;
	size_t maxTreeSize = 0;
	LookupFigures lookups;
	// After the churn (when asked for).
	size_t nodesAfterChurn = 0;
	LookupFigures lookupsAfterChurn;
	DataFigures data;
	uint64_t datagramsDropped = 0;
	double bytesPerNode = 0;
};

class CKadSimulation {
public:
	explicit CKadSimulation(const SimOptions& options);
	~CKadSimulation();

	// Joins the nodes (each bootstraps from up to options.bootstrap random
	// nodes that joined before it) and runs the given virtual minutes.
	void Build();
	void RunMinutes(double minutes);
	// Random-target lookups from random live nodes, measured against a
	// brute force over all live nodes.
	LookupFigures MeasureLookups(size_t count);
	// Takes a share of the nodes away at once.
	void Churn(double share);
	// Publishes options.sharers files and searches for them by keyword,
	// expression, source and notes from other nodes.
	DataFigures MeasureData(size_t sharers);
	SimFigures Run();

	size_t LiveNodes() const;
	uint64_t DatagramsSent() const { return m_datagrams; }
	uint64_t NowMs() const { return m_nowMs; }

	struct Node;

private:
	struct InFlight {
		uint64_t due;
		uint64_t order;
		size_t from;
		size_t to;
		std::vector<uint8_t> bytes;
		bool operator>(const InFlight& other) const { return due != other.due ? due > other.due : order > other.order; }
	};

	void Send(size_t from, const std::vector<uint8_t>& datagram, const CI2PAddress& destination, const CKadId128* targetId,
		uint32_t receiverKey);
	void Deliver(InFlight& datagram);
	void Step(uint64_t untilMs);
	double Random01() { return std::uniform_real_distribution<double>(0, 1)(m_random); }
	size_t RandomLiveNode(size_t except);
	// Runs until none of the searches runs any more, or the minutes passed.
	void RunSearches(const std::vector<std::pair<size_t, uint32_t>>& searches, double minutes);

	// One inflate stream for every packed datagram, reset between them.
	class Inflater {
	public:
		Inflater() = default;
		Inflater(const Inflater&) = delete;
		Inflater& operator=(const Inflater&) = delete;
		~Inflater();
		// The whole zlib stream of in, into at most capacity bytes.
		bool Inflate(const uint8_t* in, uint32_t inLength, uint8_t* out, size_t capacity, uint32_t& outLength);

	private:
		void* m_stream = nullptr;
		bool m_ready = false;
	};

	SimOptions m_options;
	Inflater m_inflater;
	std::vector<uint8_t> m_inflated;
	std::mt19937 m_random;
	uint64_t m_nowMs = 0;
	uint64_t m_order = 0;
	uint64_t m_datagrams = 0;
	uint64_t m_dropped = 0;
	uint64_t m_lastSecond = 0;
	std::vector<std::unique_ptr<Node>> m_nodes;
	std::map<uint32_t, size_t> m_byCode;
	std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>> m_inFlight;
	friend struct Node;
};

// Prints the figures as the program does.
std::string FormatFigures(const SimOptions& options, const SimFigures& figures);

} // namespace kad_sim
