// Kademlia routing tree: adding 100,000 contacts, 100,000 closest-contact
// queries against a brute-force sort of the same contacts, and the memory a
// contact takes (destinations as their 387 raw bytes).

#include "kademlia/Contact.h"
#include "kademlia/NodeContext.h"
#include "kademlia/RoutingZone.h"
#include "BenchDestination.h"
#include "base/I2PAddress.h"

#include <benchmark/benchmark.h>

#include <wx/init.h>

#include <malloc.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

using Kademlia::CContact;

namespace {

// The id of the node that owns the trees. Contacts must be made with the same id as the context of
// the tree they are offered to.
const CKadId128 OwnId(0x12345678u, 0x9ABCDEF0u, 0x0F1E2D3Cu, 0x4B5A6978u);
// Serves as both the node's clock and the time given to each contact, so contacts do not age
// during a run.
const int64_t Now = 1700000000;

Kademlia::KadNodeEnvironment Environment()
{
	Kademlia::KadNodeEnvironment env;
	env.clock = []() { return Now; };
	env.randomSeed = 1;
	return env;
}

using tolvo_bench::Destination;

// Ids near the own id half of the time, so that the tree grows deep.
std::vector<CContact> MakeContacts(size_t count, uint32_t seed)
{
	// The seed is fixed by the caller, so repeated runs work on the same ids and their timings can
	// be compared.
	std::mt19937 random(seed);
	std::vector<CContact> contacts;
	contacts.reserve(count);
	for (size_t i = 0; i < count; ++i) {
		CKadId128 distance(random(), random(), random(), random());
		if (random() & 1) {
			CKadId128 shifted;
			const unsigned shift = random() % 48;
			// Moves the distance down by shift bits and leaves the first ones clear. With shift 3,
			// bits 3 to 127 take bits 0 to 124 of the random value, so the resulting id agrees
			// with OwnId in its first three bits. The shift goes up to 47.
			for (unsigned bit = shift; bit < 128; ++bit) {
				shifted.SetBit(bit, distance.GetBit(bit - shift));
			}
			distance = shifted;
		}
		// XOR undoes itself, so combining the distance with OwnId gives the id that lies at just
		// that distance from it.
		contacts.emplace_back(CKadId128::XorOf(distance, OwnId), Destination(uint32_t(i + 1)), CI2PAddress::null, 8, 0,
			0, true, OwnId, Now);
	}
	return contacts;
}

// Made on first use and never destroyed, so no contact is left to be destroyed after the
// wxInitializer in main has gone.
const std::vector<CContact>& Contacts()
{
	static const std::vector<CContact>* contacts = new std::vector<CContact>(MakeContacts(100000, 42));
	return *contacts;
}

void BM_Add100000Contacts(benchmark::State& state)
{
	const std::vector<CContact>& offered = Contacts();
	size_t stored = 0;
	for (auto _ : state) {
		state.PauseTiming();
		// The zone is built on this context, so the context is declared first and is destroyed
		// after it.
		Kademlia::CNodeContext context(Environment(), OwnId);
		std::unique_ptr<Kademlia::CRoutingZone> root(new Kademlia::CRoutingZone(context));
		std::vector<CContact> fresh;
		fresh.reserve(offered.size());
		for (const CContact& contact : offered) {
			// Fresh records: a contact belongs to one tree.
			fresh.emplace_back(contact.GetKadId(), contact.GetUDPDest(), CI2PAddress::null, 8, 0, 0, true, OwnId, Now);
		}
		state.ResumeTiming();
		stored = 0;
		for (const CContact& contact : fresh) {
			bool verified = false;
			stored += root->AddNewContact(contact, verified, false, false, false) ? 1 : 0;
		}
		// Taking down the tree and the records is kept out of the timing, as building the records
		// was.
		state.PauseTiming();
		root.reset();
		fresh.clear();
		state.ResumeTiming();
	}
	state.counters["stored"] = double(stored);
	// The library multiplies this value by the iterations and divides by the time: at 100 ms an
	// iteration, 100,000 offers show as 1,000,000 a second.
	state.counters["offers/s"] = benchmark::Counter(double(offered.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Add100000Contacts)->Unit(benchmark::kMillisecond);

// The tree, the contacts it kept and the targets, shared by the two query benchmarks so that both
// answer the same questions. It offers the records of Contacts() themselves and not fresh ones, so
// no other tree may be given them.
struct LoadedTree {
	LoadedTree()
		: context(Environment(), OwnId)
		, root(new Kademlia::CRoutingZone(context))
	{
		for (const CContact& contact : Contacts()) {
			bool verified = false;
			root->AddNewContact(contact, verified, false, false, false);
		}
		// Copies what the tree kept, which can be fewer than were offered. The brute-force search
		// must run over this set, or the two would not be comparable.
		root->CopyAllContacts(held);
		std::mt19937 random(7);
		for (int i = 0; i < 100000; ++i) {
			targets.emplace_back(random(), random(), random(), random());
		}
	}
	// Must stay declared before root: members are constructed in this order and destroyed in
	// reverse, and root is built on the context.
	Kademlia::CNodeContext context;
	std::unique_ptr<Kademlia::CRoutingZone> root;
	std::vector<CContact> held;
	std::vector<CKadId128> targets;
};

LoadedTree& Tree()
{
	static LoadedTree* tree = new LoadedTree();
	return *tree;
}

void BM_Closest100000Queries(benchmark::State& state)
{
	LoadedTree& tree = Tree();
	const size_t count = size_t(state.range(0));
	size_t found = 0;
	for (auto _ : state) {
		std::map<CKadId128, CContact> result;
		for (const CKadId128& target : tree.targets) {
			// The tree is laid out by distance from the own id, so the query takes the target's
			// distance from OwnId as well as the target itself.
			tree.root->CollectClosest(4, target, CKadId128::XorOf(target, OwnId), count, result);
			found += result.size();
		}
	}
	benchmark::DoNotOptimize(found);
	state.counters["contacts"] = double(tree.held.size());
	state.counters["queries/s"] = benchmark::Counter(double(tree.targets.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Closest100000Queries)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_BruteForce100000Queries(benchmark::State& state)
{
	LoadedTree& tree = Tree();
	const size_t count = size_t(state.range(0));
	std::vector<std::pair<CKadId128, const CContact*>> keyed(tree.held.size());
	size_t found = 0;
	for (auto _ : state) {
		for (const CKadId128& target : tree.targets) {
			for (size_t i = 0; i < tree.held.size(); ++i) {
				// Refilled for each target, since the distances change and the sort has reordered
				// the pairs. The pointers stay valid because held is not changed after the tree is
				// loaded.
				keyed[i] = std::make_pair(CKadId128::XorOf(target, tree.held[i].GetKadId()), &tree.held[i]);
			}
			// Keeps the middle iterator within the vector when fewer contacts are held than asked
			// for: 30 held and a count of 50 gives 30.
			const size_t take = std::min(count, keyed.size());
			// Puts only the nearest take contacts in order and leaves the rest unsorted, which is
			// cheaper than a full sort for 10 or 50 results.
			std::partial_sort(keyed.begin(), keyed.begin() + take, keyed.end(),
				[](const std::pair<CKadId128, const CContact*>& a, const std::pair<CKadId128, const CContact*>& b) {
					return a.first < b.first;
				});
			found += take;
		}
	}
	benchmark::DoNotOptimize(found);
	state.counters["contacts"] = double(tree.held.size());
	state.counters["queries/s"] = benchmark::Counter(double(tree.targets.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BruteForce100000Queries)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// Heap bytes per contact of 100,000 contacts with a datagram destination
// and no stream destination (what nodes.dat gives), handle included.
void BM_MemoryPerContact(benchmark::State& state)
{
	double perContact = 0;
	for (auto _ : state) {
		const size_t before = mallinfo2().uordblks;
		// Makes new contacts instead of using Contacts(), whose memory may already be allocated
		// before the first reading. The second reading must come before the delete.
		std::vector<CContact>* contacts = new std::vector<CContact>(MakeContacts(100000, 3));
		const size_t after = mallinfo2().uordblks;
		perContact = double(after - before) / 100000.0;
		delete contacts;
	}
	state.counters["bytes/contact"] = perContact;
	state.counters["sizeof(Data)"] = double(sizeof(CContact::Data));
	state.counters["sizeof(CI2PAddress)"] = double(sizeof(CI2PAddress));
}
BENCHMARK(BM_MemoryPerContact)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
	wxInitializer initializer;
	if (!initializer.IsOk()) {
		std::fprintf(stderr, "Failed to initialise wxWidgets\n");
		return 1;
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
