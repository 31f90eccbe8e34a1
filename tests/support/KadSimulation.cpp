#include "support/KadSimulation.h"

#include "base/Exceptions.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/KademliaUDPListener.h"
#include "kademlia/RoutingZone.h"
#include "kademlia/Search.h"
#include "kademlia/SearchManager.h"
#include "net/EncryptedDatagramSocket.h"
#include "net/Packet.h"

#include <zlib.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

namespace kad_sim {

namespace {

const int64_t EPOCH = 1700000000;

// The verify key a node with this secret gives a peer code: a keyed mix,
// never 0.
uint32_t VerifyKey(uint32_t secret, uint32_t code)
{
	uint64_t x = (uint64_t(secret) << 32) ^ code ^ 0x9E3779B97F4A7C15ull;
	x ^= x >> 33;
	x *= 0xff51afd7ed558ccdull;
	x ^= x >> 33;
	x *= 0xc4ceb9fe1a85ec53ull;
	x ^= x >> 33;
	const uint32_t key = uint32_t(x) ^ uint32_t(x >> 32);
	return key == 0 ? 1 : key;
}

// The decoder takes a plain function for the receiver's keys: the node
// being delivered to is set around each decode.
thread_local uint32_t t_receiverSecret = 0;

uint32_t ReceiverVerifyKey(uint32_t senderCode)
{
	return VerifyKey(t_receiverSecret, senderCode);
}

CI2PAddress SimDestination(uint32_t code, uint32_t salt)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	raw[0] = uint8_t(code);
	raw[1] = uint8_t(code >> 8);
	raw[2] = uint8_t(code >> 16);
	raw[3] = uint8_t(code >> 24);
	uint32_t state = code * 2654435761u + salt * 40503u + 1;
	for (size_t i = 4; i < CI2PAddress::RAW_SIZE - 3; ++i) {
		state = state * 1664525u + 1013904223u;
		raw[i] = uint8_t(state >> 24);
	}
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

} // namespace

struct CKadSimulation::Node : public Kademlia::IKadDatagramSender {
	CKadSimulation* sim = nullptr;
	size_t index = 0;
	uint32_t code = 0;
	uint32_t secret = 0;
	CI2PAddress udp;
	CI2PAddress tcp;
	CKadId128 id;
	bool alive = false;
	std::map<uint32_t, uint64_t> bannedUntil;
	std::unique_ptr<CKademlia> node;

	void SendKadDatagram(const std::vector<uint8_t>& datagram, const CI2PAddress& destination, const CKadId128* targetId,
		uint32_t receiverVerifyKey) override
	{
		sim->Send(index, datagram, destination, targetId, receiverVerifyKey);
	}
};

CKadSimulation::CKadSimulation(const SimOptions& options)
	: m_options(options)
	, m_random(options.seed)
{
}

CKadSimulation::~CKadSimulation()
{
	for (auto& node : m_nodes) {
		node->node.reset();
	}
}

size_t CKadSimulation::LiveNodes() const
{
	size_t live = 0;
	for (const auto& node : m_nodes) {
		live += node->alive ? 1 : 0;
	}
	return live;
}

void CKadSimulation::Send(size_t from, const std::vector<uint8_t>& datagram, const CI2PAddress& destination,
	const CKadId128* targetId, uint32_t receiverKey)
{
	++m_datagrams;
	const auto to = m_byCode.find(destination.hashCode());
	if (to == m_byCode.end() || !m_nodes[to->second]->udp.IsSameDestinationAs(destination)) {
		++m_dropped;
		return;
	}
	if (m_options.loss > 0 && Random01() < m_options.loss) {
		++m_dropped;
		return;
	}
	std::vector<uint8_t> bytes = datagram;
	uint8_t id[16];
	if (targetId) {
		CEncryptedDatagramSocket::KadIdToKeyBytes(*targetId, id);
	}
	CEncryptedDatagramSocket::EncodeClientDatagram(bytes, targetId ? id : nullptr, true, receiverKey,
		VerifyKey(m_nodes[from]->secret, destination.hashCode()));
	uint64_t delay = m_options.delayMs;
	if (m_options.reorder > 0 && Random01() < m_options.reorder) {
		delay += uint64_t(Random01() * 1000);
	}
	m_inFlight.push(InFlight{m_nowMs + delay, ++m_order, from, to->second, std::move(bytes)});
}

void CKadSimulation::Deliver(InFlight& datagram)
{
	Node& receiver = *m_nodes[datagram.to];
	const Node& sender = *m_nodes[datagram.from];
	if (!receiver.alive) {
		++m_dropped;
		return;
	}
	const auto ban = receiver.bannedUntil.find(sender.code);
	if (ban != receiver.bannedUntil.end()) {
		if (ban->second > m_nowMs) {
			++m_dropped;
			return;
		}
		receiver.bannedUntil.erase(ban);
	}
	DatagramOwnKeys own;
	own.kademliaRunning = true;
	CEncryptedDatagramSocket::KadIdToKeyBytes(receiver.id, own.kadId);
	own.verifyKey = &ReceiverVerifyKey;
	t_receiverSecret = receiver.secret;
	uint8_t* start = nullptr;
	uint32_t receiverKey = 0;
	uint32_t senderKey = 0;
	const uint32_t length = CEncryptedDatagramSocket::DecodeClientDatagram(datagram.bytes.data(),
		uint32_t(datagram.bytes.size()), start, sender.udp, &receiverKey, &senderKey, own);
	if (length < 2) {
		return;
	}
	std::vector<uint8_t> inflated;
	const uint8_t* plain = start;
	uint32_t plainLength = length;
	if (start[0] == OP_KADEMLIAPACKEDPROT) {
		inflated.resize((size_t(length) + 30) * 10);
		uLongf out = uLongf(inflated.size() - 2);
		if (uncompress(inflated.data() + 2, &out, start + 2, length - 2) != Z_OK) {
			return;
		}
		inflated[0] = OP_KADEMLIAHEADER;
		inflated[1] = start[1];
		plain = inflated.data();
		plainLength = uint32_t(out + 2);
	} else if (start[0] != OP_KADEMLIAHEADER) {
		return;
	}
	Kademlia::KadUDPKey key;
	key.key = senderKey;
	key.code = receiver.code;
	try {
		receiver.node->ProcessNodePacket(plain, plainLength, sender.udp, VerifyKey(receiver.secret, sender.code) == receiverKey, key);
	} catch (...) {
		// Logged by the node; the socket drops the datagram.
	}
}

void CKadSimulation::Step(uint64_t untilMs)
{
	while (m_nowMs < untilMs) {
		const uint64_t next = std::min<uint64_t>(untilMs, m_lastSecond + 1000);
		while (!m_inFlight.empty() && m_inFlight.top().due <= next) {
			InFlight datagram = std::move(const_cast<InFlight&>(m_inFlight.top()));
			m_inFlight.pop();
			m_nowMs = std::max(m_nowMs, datagram.due);
			Deliver(datagram);
		}
		m_nowMs = next;
		if (m_nowMs >= m_lastSecond + 1000) {
			m_lastSecond += 1000;
			for (auto& node : m_nodes) {
				if (node->alive) {
					node->node->ProcessNode();
				}
			}
		}
	}
}

void CKadSimulation::Build()
{
	std::set<uint32_t> codes;
	for (size_t i = 0; i < m_options.nodes; ++i) {
		std::unique_ptr<Node> node(new Node());
		node->sim = this;
		node->index = i;
		do {
			node->code = m_random();
		} while (node->code == 0 || !codes.insert(node->code).second);
		node->secret = m_random();
		node->udp = SimDestination(node->code, 1);
		node->tcp = SimDestination(node->code, 2);
		node->id = CKadId128(m_random(), m_random(), m_random(), m_random());
		m_byCode[node->code] = i;
		m_nodes.push_back(std::move(node));
	}
	for (size_t i = 0; i < m_nodes.size(); ++i) {
		Node* node = m_nodes[i].get();
		Kademlia::KadNodeEnvironment env;
		env.clock = [this]() { return EPOCH + int64_t(m_nowMs / 1000); };
		env.millisecondClock = [this]() { return m_nowMs; };
		env.sender = node;
		const CI2PAddress udp = node->udp;
		const CI2PAddress tcp = node->tcp;
		env.udpDestination = [udp]() { return udp; };
		env.tcpDestination = [tcp]() { return tcp; };
		const uint32_t code = node->code;
		env.publicDestinationCode = [code]() { return code; };
		env.banAddress = [this, node](uint32_t banned) { node->bannedUntil[banned] = m_nowMs + 3600 * 1000; };
		env.randomSeed = m_random() | 1;
		CKadPreferences* prefs = new CKadPreferences();
		prefs->SetKadID(node->id);
		node->node.reset(new CKademlia(env, prefs));
		node->alive = true;
		// Join: bootstrap from random nodes that are already there.
		std::set<size_t> chosen;
		for (size_t tries = 0; i > 0 && chosen.size() < std::min(m_options.bootstrap, i) && tries < 100; ++tries) {
			chosen.insert(std::uniform_int_distribution<size_t>(0, i - 1)(m_random));
		}
		for (size_t other : chosen) {
			node->node->Listener()->SendBootstrapRequest(m_nodes[other]->udp, true, 0, nullptr);
		}
		Step(m_nowMs + 100);
	}
}

void CKadSimulation::RunMinutes(double minutes)
{
	Step(m_nowMs + uint64_t(minutes * 60000));
}

LookupFigures CKadSimulation::MeasureLookups(size_t count)
{
	LookupFigures figures;
	std::vector<size_t> live;
	for (const auto& node : m_nodes) {
		if (node->alive) {
			live.push_back(node->index);
		}
	}
	if (live.size() < 2) {
		return figures;
	}
	size_t totalOfTen = 0;
	size_t totalRequests = 0;
	const size_t batch = 50;
	for (size_t done = 0; done < count;) {
		struct Pending {
			size_t node;
			CKadId128 target;
			std::set<CKadId128> found;
			uint32_t requests = 0;
		};
		std::vector<Pending> pending;
		for (size_t i = 0; i < batch && done + i < count; ++i) {
			Pending p;
			p.node = live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(m_random)];
			p.target = CKadId128(m_random(), m_random(), m_random(), m_random());
			m_nodes[p.node]->node->GetSearches().StartNodeLookup(p.target, true);
			pending.push_back(p);
		}
		// Lookups end within their lifetime and one more round.
		for (int t = 0; t < 70 * 10; ++t) {
			Step(m_nowMs + 100);
			bool running = false;
			for (Pending& p : pending) {
				if (CSearch* search = m_nodes[p.node]->node->GetSearches().Find(p.target)) {
					running = true;
					p.requests = search->RequestsSent();
					for (const auto& entry : search->Asked()) {
						p.found.insert(entry.second.GetKadId());
					}
				}
			}
			if (!running) {
				break;
			}
		}
		for (Pending& p : pending) {
			std::vector<std::pair<CKadId128, CKadId128>> truth;
			for (size_t index : live) {
				if (index != p.node) {
					truth.emplace_back(CKadId128::XorOf(m_nodes[index]->id, p.target), m_nodes[index]->id);
				}
			}
			const size_t ten = std::min<size_t>(10, truth.size());
			std::partial_sort(truth.begin(), truth.begin() + ten, truth.end());
			figures.foundClosest += p.found.count(truth[0].second) ? 1 : 0;
			for (size_t k = 0; k < ten; ++k) {
				totalOfTen += p.found.count(truth[k].second) ? 1 : 0;
			}
			++figures.lookups;
			totalRequests += p.requests;
		}
		done += pending.size();
	}
	figures.meanOfTen = figures.lookups ? double(totalOfTen) / double(figures.lookups) : 0;
	figures.requestsPerLookup = figures.lookups ? double(totalRequests) / double(figures.lookups) : 0;
	return figures;
}

void CKadSimulation::Churn(double share)
{
	std::vector<size_t> live;
	for (const auto& node : m_nodes) {
		if (node->alive) {
			live.push_back(node->index);
		}
	}
	std::shuffle(live.begin(), live.end(), m_random);
	const size_t leave = size_t(double(live.size()) * share);
	for (size_t i = 0; i < leave; ++i) {
		m_nodes[live[i]]->alive = false;
	}
}

SimFigures CKadSimulation::Run()
{
	SimFigures figures;
	const size_t heapBefore = mallinfo2().uordblks;
	Build();
	const uint64_t start = m_nowMs;
	const uint64_t sentBefore = m_datagrams;
	RunMinutes(m_options.minutes);
	const double minutes = double(m_nowMs - start) / 60000.0;
	figures.nodes = LiveNodes();
	figures.datagramsPerNodeMinute = double(m_datagrams - sentBefore) / double(figures.nodes) / std::max(minutes, 1e-9);
	size_t total = 0;
	figures.minTreeSize = SIZE_MAX;
	for (const auto& node : m_nodes) {
		const size_t size = node->node->RoutingZone().CountContacts();
		total += size;
		figures.minTreeSize = std::min(figures.minTreeSize, size);
		figures.maxTreeSize = std::max(figures.maxTreeSize, size);
	}
	figures.meanTreeSize = double(total) / double(m_nodes.size());
	// The heap of the nodes with what is in flight (0 under a sanitizer,
	// whose allocator glibc does not see).
	const size_t heapAfter = mallinfo2().uordblks;
	figures.bytesPerNode = heapAfter > heapBefore ? double(heapAfter - heapBefore) / double(m_nodes.size()) : 0;
	figures.lookups = MeasureLookups(m_options.lookups);
	if (m_options.churn > 0) {
		Churn(m_options.churn);
		RunMinutes(m_options.churnMinutes);
		figures.nodesAfterChurn = LiveNodes();
		figures.lookupsAfterChurn = MeasureLookups(m_options.lookups);
	}
	figures.datagramsDropped = m_dropped;
	return figures;
}

std::string FormatFigures(const SimOptions& options, const SimFigures& f)
{
	std::ostringstream out;
	out << "nodes " << f.nodes << ", bootstrap " << options.bootstrap << ", minutes " << options.minutes << ", loss "
		<< options.loss << ", reorder " << options.reorder << ", seed " << options.seed << "\n";
	out << "datagrams per node per virtual minute: " << f.datagramsPerNodeMinute << "\n";
	out << "heap per simulated node: " << f.bytesPerNode / 1024 << " KiB\n";
	out << "routing tree sizes: mean " << f.meanTreeSize << ", min " << f.minTreeSize << ", max " << f.maxTreeSize << "\n";
	out << "lookups " << f.lookups.lookups << ": found the true closest " << f.lookups.ShareClosest() * 100
		<< "%, mean of the true 10 found " << f.lookups.meanOfTen << ", routing requests per lookup "
		<< f.lookups.requestsPerLookup << "\n";
	if (options.churn > 0) {
		out << "after " << options.churn * 100 << "% left and " << options.churnMinutes << " minutes (" << f.nodesAfterChurn
			<< " nodes): found the true closest " << f.lookupsAfterChurn.ShareClosest() * 100
			<< "%, mean of the true 10 found " << f.lookupsAfterChurn.meanOfTen << "\n";
	}
	return out.str();
}

} // namespace kad_sim
