// Kademlia listener: Kad2 routing requests handled per second by a node
// with a full routing tree (read, flood check, closest-11 query, answer
// built, packed and handed to the sender), from 1000 senders in turn.

#include "BenchDestination.h"
#include "base/I2PAddress.h"
#include "base/MemFile.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/KademliaUDPListener.h"
#include "kademlia/RoutingZone.h"

#include <benchmark/benchmark.h>

#include <wx/init.h>

#include <random>
#include <vector>

namespace {

using tolvo_bench::Destination;

// Stands in for the network at the end of the path: each datagram the node sends is counted and
// dropped. The node keeps a pointer to it through the environment, so it must outlive the node.
class CountingSender : public Kademlia::IKadDatagramSender {
public:
	void SendKadDatagram(const std::vector<uint8_t>& datagram, const CI2PAddress&, const CKadId128*, uint32_t) override
	{
		bytes += datagram.size();
		++count;
	}
	uint64_t bytes = 0;
	uint64_t count = 0;
};

void BM_RoutingRequests(benchmark::State& state)
{
	// Simulated time that both clocks read by reference. The loop advances it, so the node sees
	// the same request rate on a fast machine as on a slow one.
	uint64_t ms = 1700000000000ull;
	CountingSender sender;
	Kademlia::KadNodeEnvironment env;
	env.clock = [&ms]() { return int64_t(ms / 1000); };
	env.millisecondClock = [&ms]() { return ms; };
	env.sender = &sender;
	const CI2PAddress own = Destination(0x0A0B0C0D);
	env.udpDestination = [&own]() { return own; };
	env.publicDestinationCode = []() { return 0x0A0B0C0Du; };
	env.randomSeed = 3;
	const CKadId128 ownId(0x80000000u, 1, 2, 3);
	CKadPreferences* prefs = new CKadPreferences();
	prefs->SetKadID(ownId);
	CKademlia node(env, prefs);
	std::mt19937 random(5);
	for (uint32_t i = 0; i < 5000; ++i) {
		Kademlia::CContact contact(CKadId128(random(), random(), random(), random()), Destination(0x100 + i),
			CI2PAddress::null, 8, 0, 0, true, ownId, node.Context().Now());
		contact.RefreshType(node.Context().Now());
		bool verified = false;
		node.RoutingZone().AddNewContact(contact, verified, false, false, false);
	}
	std::vector<CI2PAddress> senders;
	for (uint32_t i = 0; i < 1000; ++i) {
		senders.push_back(Destination(0x1000000 + i));
	}
	// The requests are built before the loop, so only their handling is timed. Each is three
	// single bytes and three 128-bit ids, 51 bytes in all; only the first id differs between them.
	std::vector<std::vector<uint8_t>> requests;
	for (int i = 0; i < 1024; ++i) {
		CMemFile out;
		out.WriteUInt8(5);
		out.WriteUInt8(17);
		out.WriteUInt8(11);
		out.WriteUInt128(CKadId128(random(), random(), random(), random()));
		out.WriteUInt128(ownId);
		out.WriteUInt128(CKadId128(1, 2, 3, 4));
		requests.emplace_back(out.GetRawBuffer(), out.GetRawBuffer() + out.GetLength());
	}
	Kademlia::KadUDPKey key;
	key.key = 0x1234;
	// The same value that publicDestinationCode returns above; the two have to be changed
	// together.
	key.code = 0x0A0B0C0D;
	size_t i = 0;
	for (auto _ : state) {
		const std::vector<uint8_t>& request = requests[i % requests.size()];
		// With 1000 senders and 2 ms a request, a sender comes round again after 2000 ms of node
		// time. As there are 1024 requests, a sender meets a different one each round, and a
		// pairing repeats only after 128000 requests.
		node.ProcessNodePacket(request.data(), uint32_t(request.size()), senders[i % senders.size()], true, key);
		++i;
		// 2 ms a request: each sender stays within its allowance.
		ms += 2;
	}
	state.SetItemsProcessed(int64_t(i));
	// Datagrams sent, to be compared with the items processed: requests that the node drops
	// without an answer make this number fall behind.
	state.counters["answers"] = double(sender.count);
	state.counters["contacts"] = double(node.RoutingZone().CountContacts());
}
BENCHMARK(BM_RoutingRequests);

} // namespace

int main(int argc, char** argv)
{
	wxInitializer init;
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	return 0;
}
