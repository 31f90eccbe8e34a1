/*
 * Runs a whole Kademlia network in one process on a virtual clock. Nodes send through Send, which
 * encodes a datagram and queues it with a due time; Step delivers what is due and ticks the live
 * nodes once per virtual second. Build has to come first, as it makes the nodes and joins them one
 * by one; Run then measures traffic, memory and lookups and, when asked, the effect of departures
 * and the publishing and finding of files. Node choices, ids and shuffles draw from one seeded
 * generator, so changing the order of draws changes the run.
 */
#include "support/KadSimulation.h"

#include "base/Exceptions.h"
#include "kademlia/Entry.h"
#include "kademlia/Indexed.h"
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
	// The secret fills the upper half and the code the lower half before mixing, so one node gives
	// different peers different keys. The products wrap modulo 2^64, and both halves are folded
	// into the result.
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
	// The code goes into the first four bytes, lowest byte first: 0x01020304 becomes 04 03 02 01.
	// Send looks nodes up in m_byCode by hashCode(), so that value has to equal the code for a
	// datagram to arrive.
	raw[0] = uint8_t(code);
	raw[1] = uint8_t(code >> 8);
	raw[2] = uint8_t(code >> 16);
	raw[3] = uint8_t(code >> 24);
	// The salt changes only the filler bytes. A node's UDP and TCP destinations, made with salts 1
	// and 2, therefore share their code bytes but are different destinations. The last three bytes
	// stay zero.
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

// A node's files: what it shares and downloads, and what its searches
// found, by search id.
struct SimFiles : public Kademlia::IKadFiles {
	// The tests fill shared and downloads; the callbacks below fill the other maps. Sets are used
	// for hits and sources, so the same answer from several nodes counts once.
	std::map<CKadId128, Kademlia::KadSharedFile> shared;
	std::map<CKadId128, uint64_t> downloads;
	std::map<uint32_t, std::set<CKadId128>> keywordHits;
	std::map<uint32_t, std::set<uint32_t>> sourceCodes;
	std::map<uint32_t, std::vector<wxString>> notes;
	std::map<uint32_t, bool> ended;

	bool GetDownloadSize(const CKadId128& fileId, uint64_t& size) override
	{
		const auto it = downloads.find(fileId);
		if (it == downloads.end()) {
			return false;
		}
		size = it->second;
		return true;
	}
	bool GetSharedFile(const CKadId128& fileId, Kademlia::KadSharedFile& file) override
	{
		const auto it = shared.find(fileId);
		if (it != shared.end()) {
			file = it->second;
			return true;
		}
		// A file still being downloaded is offered as an incomplete one with nothing but its size.
		// When the file is in neither map, the caller's object stays untouched.
		const auto download = downloads.find(fileId);
		if (download == downloads.end()) {
			return false;
		}
		file = Kademlia::KadSharedFile();
		file.size = download->second;
		file.complete = false;
		return true;
	}
	void SourceFound(uint32_t searchId, const CKadId128&, const CKadId128&, uint8_t, const CI2PAddress& tcp,
		const CI2PAddress&, uint8_t) override
	{
		sourceCodes[searchId].insert(tcp.hashCode());
	}
	void KeywordResult(uint32_t searchId, const CKadId128& fileId, const wxString&, uint64_t, const wxString&, uint32_t,
		const TagList&) override
	{
		keywordHits[searchId].insert(fileId);
	}
	bool NoteFound(uint32_t searchId, const CKadId128& fileId, const Kademlia::CEntry& note) override
	{
		// Notes are taken only for files this node shares or downloads, which is why MeasureData
		// registers a download before it searches for notes.
		if (!shared.count(fileId) && !downloads.count(fileId)) {
			return false;
		}
		for (const CTag& tag : note.tags) {
			if (tag.GetNameID() == Kademlia::TAG_DESCRIPTION) {
				notes[searchId].push_back(tag.GetString());
			}
		}
		return true;
	}
	void PublishAnswered(const CKadId128&, uint32_t, uint32_t) override {}
	void SearchEnded(uint32_t searchId, uint32_t, const CKadId128&, bool answered) override { ended[searchId] = answered; }
};

CKadSimulation::Inflater::~Inflater()
{
	// Without a successful inflateInit there is no stream to end or free.
	if (m_ready) {
		inflateEnd(static_cast<z_stream*>(m_stream));
		delete static_cast<z_stream*>(m_stream);
	}
}

bool CKadSimulation::Inflater::Inflate(const uint8_t* in, uint32_t inLength, uint8_t* out, size_t capacity,
	uint32_t& outLength)
{
	// The stream is set up on first use and then reset for each datagram, which saves allocating
	// zlib's state every time. A failed set-up leaves m_ready false, so the next call tries again.
	if (!m_ready) {
		z_stream* stream = new z_stream();
		if (inflateInit(stream) != Z_OK) {
			delete stream;
			return false;
		}
		m_stream = stream;
		m_ready = true;
	}
	z_stream* stream = static_cast<z_stream*>(m_stream);
	if (inflateReset(stream) != Z_OK) {
		return false;
	}
	// The cast is needed because next_in is a pointer to non-const bytes unless zlib is built for
	// const input; inflate only reads them.
	stream->next_in = const_cast<Bytef*>(in);
	stream->avail_in = inLength;
	stream->next_out = out;
	stream->avail_out = uInt(capacity);
	// The whole stream or nothing, as uncompress takes it.
	if (inflate(stream, Z_FINISH) != Z_STREAM_END) {
		return false;
	}
	outLength = uint32_t(stream->total_out);
	return true;
}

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
	SimFiles files;
	// Declared last and so destroyed first, while the files and the sender it was given pointers
	// to still exist.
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
	// All Kademlia objects go before any Node is freed, so one that is being torn down can still
	// reach the other Node objects through m_nodes.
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
	// Counts every attempt, including datagrams dropped below, so the traffic figures show what
	// nodes send and not what arrives.
	++m_datagrams;
	const auto to = m_byCode.find(destination.hashCode());
	// The code alone is not enough: a node's TCP destination carries the same code bytes, and a
	// datagram sent there must not reach its UDP side.
	if (to == m_byCode.end() || !m_nodes[to->second]->udp.IsSameDestinationAs(destination)) {
		++m_dropped;
		return;
	}
	// The random number is drawn only when loss is switched on, so a run without loss does not use
	// up draws here.
	if (m_options.loss > 0 && Random01() < m_options.loss) {
		++m_dropped;
		return;
	}
	// Room for the obfuscation header, so encoding keeps the buffer.
	std::vector<uint8_t> bytes;
	bytes.reserve(datagram.size() + CEncryptedDatagramSocket::KademliaHeaderLength);
	bytes.assign(datagram.begin(), datagram.end());
	uint8_t id[16];
	if (targetId) {
		CEncryptedDatagramSocket::KadIdToKeyBytes(*targetId, id);
	}
	// The last argument is the key that the sender will expect back from this destination. When
	// the peer answers with it as receiverKey, Deliver computes the same value from the same
	// secret and code and treats the sender as verified.
	CEncryptedDatagramSocket::EncodeClientDatagram(bytes, targetId ? id : nullptr, true, receiverKey,
		VerifyKey(m_nodes[from]->secret, destination.hashCode()));
	uint64_t delay = m_options.delayMs;
	// Extra delay for some datagrams lets later ones overtake them: with delayMs 50, a second draw
	// of 0.25 makes the delay 300 ms.
	if (m_options.reorder > 0 && Random01() < m_options.reorder) {
		delay += uint64_t(Random01() * 1000);
	}
	// Sending only queues, even while another datagram is being processed. Deliver is thus never
	// entered from within itself, and its shared buffer m_inflated stays valid during
	// ProcessNodePacket.
	m_inFlight.push(InFlight{m_nowMs + delay, ++m_order, from, to->second, std::move(bytes)});
}

void CKadSimulation::Deliver(InFlight& datagram)
{
	Node& receiver = *m_nodes[datagram.to];
	const Node& sender = *m_nodes[datagram.from];
	// Only the receiver has to be alive: what a node sent before it left still arrives.
	if (!receiver.alive) {
		++m_dropped;
		return;
	}
	const auto ban = receiver.bannedUntil.find(sender.code);
	if (ban != receiver.bannedUntil.end()) {
		// A ban holds until its virtual end time; an expired entry is removed by the first
		// datagram that comes after it.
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
	// Has to be set before the decoding, because ReceiverVerifyKey has no other way to learn whose
	// secret to use.
	t_receiverSecret = receiver.secret;
	uint8_t* start = nullptr;
	uint32_t receiverKey = 0;
	uint32_t senderKey = 0;
	const uint32_t length = CEncryptedDatagramSocket::DecodeClientDatagram(datagram.bytes.data(),
		uint32_t(datagram.bytes.size()), start, sender.udp, &receiverKey, &senderKey, own);
	// The protocol byte and the opcode are both read below, so anything shorter is given up here.
	if (length < 2) {
		return;
	}
	const uint8_t* plain = start;
	uint32_t plainLength = length;
	if (start[0] == OP_KADEMLIAPACKEDPROT) {
		// At most ten times the packed size, as the socket allows.
		const size_t limit = (size_t(length) + 30) * 10;
		// The buffer only grows and is reused between datagrams. For a length of 100 the limit is
		// (100 + 30) * 10 = 1300 bytes, of which 1298 are for the unpacked data; the limit is
		// passed on instead of the buffer size, which may be larger from an earlier datagram.
		if (m_inflated.size() < limit) {
			m_inflated.resize(limit);
		}
		uint32_t out = 0;
		if (!m_inflater.Inflate(start + 2, length - 2, m_inflated.data() + 2, limit - 2, out)) {
			return;
		}
		// The two header bytes travel unpacked. Writing them in front of the inflated data gives
		// the node the same layout as a datagram that was never packed.
		m_inflated[0] = OP_KADEMLIAHEADER;
		m_inflated[1] = start[1];
		plain = m_inflated.data();
		plainLength = out + 2;
	} else if (start[0] != OP_KADEMLIAHEADER) {
		return;
	}
	Kademlia::KadUDPKey key;
	key.key = senderKey;
	// The key is stored with this node's own code, as it was made for that code and is of use only
	// when sent from it.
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
		// Time moves in pieces that end at the next full second or at the goal. From 0 to 2500
		// with the last tick at 0 the pieces end at 1000, 2000 and 2500, and the nodes tick after
		// the first two only.
		const uint64_t next = std::min<uint64_t>(untilMs, m_lastSecond + 1000);
		while (!m_inFlight.empty() && m_inFlight.top().due <= next) {
			// top() gives const access, hence the cast to move the bytes out. The due time and
			// order number are plain values that survive the move, so pop still compares
			// correctly. The entry is removed before delivery because Deliver may cause new
			// datagrams to be queued.
			InFlight datagram = std::move(const_cast<InFlight&>(m_inFlight.top()));
			m_inFlight.pop();
			// The clock follows each delivery, so answers get their delay from the moment of
			// arrival. It never runs backwards.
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
		// Codes must be unique, because m_byCode finds a node by its code, and 0 is left out.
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
	// A second pass, once all addresses exist. Nodes not yet reached here are not alive, and
	// Deliver drops what is sent to them.
	for (size_t i = 0; i < m_nodes.size(); ++i) {
		Node* node = m_nodes[i].get();
		Kademlia::KadNodeEnvironment env;
		env.clock = [this]() { return EPOCH + int64_t(m_nowMs / 1000); };
		env.millisecondClock = [this]() { return m_nowMs; };
		// Raw pointers into the Node are kept from here on; they hold because m_nodes owns each
		// Node through a pointer, so the objects do not move when the vector does.
		env.sender = node;
		env.files = &node->files;
		const CI2PAddress udp = node->udp;
		const CI2PAddress tcp = node->tcp;
		env.udpDestination = [udp]() { return udp; };
		env.tcpDestination = [tcp]() { return tcp; };
		const uint32_t code = node->code;
		env.publicDestinationCode = [code]() { return code; };
		// A ban lasts one virtual hour from now and is enforced in Deliver, not by the node
		// itself.
		env.banAddress = [this, node](uint32_t banned) { node->bannedUntil[banned] = m_nowMs + 3600 * 1000; };
		// Setting the lowest bit makes the seed odd and so never 0.
		env.randomSeed = m_random() | 1;
		CKadPreferences* prefs = new CKadPreferences();
		prefs->SetKadID(node->id);
		node->node.reset(new CKademlia(env, prefs));
		node->alive = true;
		// Join: bootstrap from random nodes that are already there.
		std::set<size_t> chosen;
		// The first node has nobody to ask. Later ones want the smaller of the bootstrap option
		// and i: with bootstrap 3, node 2 asks both nodes before it. Duplicate picks do not
		// enlarge the set, so the number of tries is capped and a node may end up with fewer
		// contacts.
		for (size_t tries = 0; i > 0 && chosen.size() < std::min(m_options.bootstrap, i) && tries < 100; ++tries) {
			chosen.insert(std::uniform_int_distribution<size_t>(0, i - 1)(m_random));
		}
		for (size_t other : chosen) {
			node->node->Listener()->SendBootstrapRequest(m_nodes[other]->udp, true, 0, nullptr);
		}
		// Gives the replies some virtual time before the next node joins, so later nodes meet a
		// network that is already forming.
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
	// With a single live node there would be no other node to find, and truth[0] below would not
	// exist.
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
		// Lookups run in batches that overlap in virtual time: a count of 120 gives batches of 50,
		// 50 and 20.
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
				// A search that has ended can no longer be found, so its state is copied on every
				// 100 ms step while it runs. The contacts add up in a set, and the request count
				// is overwritten with the newest value.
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
			// The true answer is worked out from the ids of all live nodes, ordered by XOR
			// distance to the target. The asking node is left out, since it does not look for
			// itself.
			std::vector<std::pair<CKadId128, CKadId128>> truth;
			for (size_t index : live) {
				if (index != p.node) {
					truth.emplace_back(CKadId128::XorOf(m_nodes[index]->id, p.target), m_nodes[index]->id);
				}
			}
			const size_t ten = std::min<size_t>(10, truth.size());
			// Only the nearest ten, or fewer in a small network, need to be in order.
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
	// A count from 0 to 10 and not a share: 18 hits in 2 lookups give 9.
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
	// Rounded down: a share of 0.25 of 10 live nodes takes out 2. The share must not be above 1,
	// as leave is used to index live.
	const size_t leave = size_t(double(live.size()) * share);
	for (size_t i = 0; i < leave; ++i) {
		// A departed node keeps its objects but gets no more ticks or datagrams. The others are
		// not told and have to notice the silence themselves.
		m_nodes[live[i]]->alive = false;
	}
}

SimFigures CKadSimulation::Run()
{
	SimFigures figures;
	// Read before Build, so that the difference further down covers everything the nodes allocate.
	const size_t heapBefore = mallinfo2().uordblks;
	Build();
	const uint64_t start = m_nowMs;
	// Taken after Build, which keeps the joining traffic out of the rate.
	const uint64_t sentBefore = m_datagrams;
	RunMinutes(m_options.minutes);
	const double minutes = double(m_nowMs - start) / 60000.0;
	figures.nodes = LiveNodes();
	// The lower bound on minutes avoids a division by zero when the run is set to last no time.
	figures.datagramsPerNodeMinute = double(m_datagrams - sentBefore) / double(figures.nodes) / std::max(minutes, 1e-9);
	size_t total = 0;
	// Starts at the largest value, so the first node's size replaces it.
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
		// The lookups after the departures compare against the remaining nodes only, because
		// MeasureLookups collects the live ones anew.
		figures.nodesAfterChurn = LiveNodes();
		figures.lookupsAfterChurn = MeasureLookups(m_options.lookups);
	}
	if (m_options.sharers > 0) {
		figures.data = MeasureData(m_options.sharers);
	}
	figures.datagramsDropped = m_dropped;
	return figures;
}

size_t CKadSimulation::RandomLiveNode(size_t except)
{
	// Draws until it hits a live node other than except, and so would not end if there were none.
	// MeasureData makes sure of at least two live nodes before it calls this.
	for (;;) {
		const size_t index = std::uniform_int_distribution<size_t>(0, m_nodes.size() - 1)(m_random);
		if (index != except && m_nodes[index]->alive) {
			return index;
		}
	}
}

void CKadSimulation::RunSearches(const std::vector<std::pair<size_t, uint32_t>>& searches, double minutes)
{
	const uint64_t until = m_nowMs + uint64_t(minutes * 60000);
	while (m_nowMs < until) {
		// Searches are checked once per virtual second, and the wait ends early when none is
		// running. The first second passes in any case.
		Step(m_nowMs + 1000);
		bool running = false;
		for (const auto& search : searches) {
			running = running || m_nodes[search.first]->node->GetSearches().IsSearching(search.second);
		}
		if (!running) {
			return;
		}
	}
}

namespace {

// Search expressions in the Kademlia encoding.
std::vector<uint8_t> TextBytes(const std::string& text)
{
	// The length comes first in two bytes, low byte first: "abc" becomes 03 00 61 62 63. Text
	// longer than 65535 bytes would not fit this length.
	std::vector<uint8_t> bytes{uint8_t(text.size()), uint8_t(text.size() >> 8)};
	bytes.insert(bytes.end(), text.begin(), text.end());
	return bytes;
}

std::vector<uint8_t> WordTerm(const std::string& word)
{
	std::vector<uint8_t> bytes{0x01};
	const auto text = TextBytes(word);
	bytes.insert(bytes.end(), text.begin(), text.end());
	return bytes;
}

std::vector<uint8_t> TypeTerm(const std::string& type)
{
	std::vector<uint8_t> bytes{0x02};
	const auto text = TextBytes(type);
	bytes.insert(bytes.end(), text.begin(), text.end());
	bytes.push_back(Kademlia::TAG_FILETYPE);
	return bytes;
}

std::vector<uint8_t> SizeTerm(uint64_t value, uint8_t comparison)
{
	std::vector<uint8_t> bytes{0x08};
	for (int i = 0; i < 8; ++i) {
		// Eight bytes, lowest first: 1000 is written as E8 03 followed by six zero bytes.
		bytes.push_back(uint8_t(value >> (8 * i)));
	}
	bytes.push_back(comparison);
	bytes.push_back(Kademlia::TAG_FILESIZE);
	return bytes;
}

std::vector<uint8_t> BooleanNode(uint8_t op, const std::vector<uint8_t>& left, const std::vector<uint8_t>& right)
{
	// The operator stands before its two operands. Each term shows its own end, so nodes can be
	// nested without a total length or brackets; the keyword forms in MeasureData use 0 for AND, 1
	// for OR and 2 for NOT.
	std::vector<uint8_t> bytes{0x00, op};
	bytes.insert(bytes.end(), left.begin(), left.end());
	bytes.insert(bytes.end(), right.begin(), right.end());
	return bytes;
}

} // namespace

DataFigures CKadSimulation::MeasureData(size_t sharers)
{
	DataFigures figures;
	std::vector<size_t> live;
	for (const auto& node : m_nodes) {
		if (node->alive) {
			live.push_back(node->index);
		}
	}
	if (live.size() < 2) {
		return figures;
	}
	std::shuffle(live.begin(), live.end(), m_random);
	// At least one live node stays without a file of its own. Each sharer gets exactly one file,
	// since the shuffled list holds each node once.
	sharers = std::min(sharers, live.size() - 1);
	figures.sharers = sharers;
	static const char* const commons[] = {"holiday", "concert", "lecture", "garden", "harbour"};
	struct Shared {
		size_t node;
		CKadId128 fileId;
		std::string unique;
		std::string common;
		std::string type;
		uint64_t size;
		wxString comment;
	};
	std::vector<Shared> files;
	for (size_t i = 0; i < sharers; ++i) {
		Shared file;
		file.node = live[i];
		file.fileId = CKadId128(m_random(), m_random(), m_random(), m_random());
		char unique[16];
		// File 7 gets the word "kw0007x", the common word "lecture", the type Audio and the size
		// 1007000. The unique word is what every keyword search aims at; the other properties
		// serve as conditions that hold or fail.
		std::snprintf(unique, sizeof(unique), "kw%04zux", i);
		file.unique = unique;
		file.common = commons[i % 5];
		const bool video = i % 2 == 0;
		file.type = video ? "Video" : "Audio";
		file.size = 1000000 + uint64_t(i) * 1000;
		file.comment = wxString::Format(wxT("comment on %s"), unique);
		Kademlia::KadSharedFile& shared = m_nodes[file.node]->files.shared[file.fileId];
		shared.name = wxString::FromUTF8((file.unique + " " + file.common + (video ? " film.avi" : " song.mp3")).c_str());
		shared.size = file.size;
		shared.typeText = wxString::FromUTF8(file.type.c_str());
		shared.rating = 4;
		shared.comment = file.comment;
		files.push_back(file);
	}

	// Publishing: keywords and sources at once, then the notes (a target is
	// searched once at a time).
	std::vector<std::pair<size_t, uint32_t>> stores;
	auto publish = [&](size_t node, Kademlia::EKadSearchType type, const CKadId128& target, const wxString& name,
					   const std::vector<CKadId128>& ids) {
		Kademlia::CSearchRegistry& searches = m_nodes[node]->node->GetSearches();
		CSearch* search = searches.PrepareLookup(type, false, target);
		// No search object means nothing was started, and the publish is left out of the figures
		// altogether.
		if (!search) {
			return;
		}
		search->SetFileName(name);
		search->SetFileIds(ids);
		// The id is read before the search is handed over, so the object is not touched after
		// RegisterAndStart, whatever its result.
		const uint32_t id = search->GetSearchID();
		if (searches.RegisterAndStart(search)) {
			stores.emplace_back(node, id);
		}
	};
	for (const Shared& file : files) {
		const Kademlia::KadSharedFile& shared = m_nodes[file.node]->files.shared[file.fileId];
		std::vector<wxString> words;
		CSearchManager::SplitKeywords(words, shared.name, false);
		// Every word of the name is published under its own hash, so one file leads to several
		// keyword stores and one source store.
		for (const wxString& word : words) {
			CKadId128 keywordId;
			CKademlia::KeywordHash(word, keywordId);
			publish(file.node, Kademlia::STOREKEYWORD, keywordId, word, {file.fileId});
		}
		publish(file.node, Kademlia::STOREFILE, file.fileId, shared.name, {});
	}
	RunSearches(stores, 6);
	for (const Shared& file : files) {
		publish(file.node, Kademlia::STORENOTES, file.fileId, wxString(), {});
	}
	// The list still holds the earlier stores too, so this waits for any of them that are
	// unfinished, and the count below covers both rounds.
	RunSearches(stores, 6);
	for (const auto& store : stores) {
		const auto& ended = m_nodes[store.first]->files.ended;
		const auto it = ended.find(store.second);
		++figures.publishes;
		// A store search without an entry in ended has not finished in time and counts as
		// unanswered.
		figures.publishesAnswered += it != ended.end() && it->second ? 1 : 0;
	}

	// Searches from other nodes, all of one kind at once.
	struct Query {
		size_t node;
		uint32_t id;
		// Points into files, which must not grow or be reordered once queries exist.
		const Shared* file;
		bool expectFound;
		DataShare* share;
		int kind; // 0 keyword, 1 source, 2 notes
	};
	auto runQueries = [&](std::vector<Query>& queries) {
		std::vector<std::pair<size_t, uint32_t>> running;
		for (const Query& q : queries) {
			running.emplace_back(q.node, q.id);
		}
		// Answers come within seconds; a search runs on until its lifetime.
		RunSearches(running, m_options.searchMinutes);
		for (const Query& q : queries) {
			SimFiles& found = m_nodes[q.node]->files;
			bool hit = false;
			if (q.kind == 0) {
				hit = found.keywordHits[q.id].count(q.file->fileId) != 0;
			} else if (q.kind == 1) {
				// SourceFound recorded only the codes of the TCP destinations, so the sharer is
				// recognised by its code.
				hit = found.sourceCodes[q.id].count(m_nodes[q.file->node]->tcp.hashCode()) != 0;
			} else {
				for (const wxString& note : found.notes[q.id]) {
					hit = hit || note == q.file->comment;
				}
			}
			// The two kinds of query count separately: those that should find the file make up the
			// share found, while those whose condition excludes it can only add wrong hits.
			if (q.expectFound) {
				++q.share->searches;
				q.share->found += hit ? 1 : 0;
			} else {
				q.share->wrong += hit ? 1 : 0;
			}
			// Stopped only after its results were read, so that it does not run on into the next
			// group of queries.
			m_nodes[q.node]->node->GetSearches().StopSearchById(q.id, false);
		}
		queries.clear();
	};
	auto keywordQuery = [&](const Shared& file, const std::vector<uint8_t>& terms, DataShare* share, bool expect,
							std::vector<Query>& queries) {
		// Any live node but the sharer may ask, including one that shares another file.
		const size_t node = RandomLiveNode(file.node);
		CKadId128 keywordId;
		const wxString word = wxString::FromUTF8(file.unique.c_str());
		// The lookup always goes to the hash of the unique word, whatever the expression says. The
		// terms only decide which of the entries stored there match.
		CKademlia::KeywordHash(word, keywordId);
		Kademlia::CSearchRegistry& searches = m_nodes[node]->node->GetSearches();
		CSearch* search = searches.PrepareLookup(Kademlia::KEYWORD, false, keywordId);
		if (!search) {
			return;
		}
		search->SetWords({word});
		search->SetSearchTerms(terms);
		const uint32_t id = search->GetSearchID();
		if (searches.RegisterAndStart(search)) {
			queries.push_back(Query{node, id, &file, expect, share, 0});
		}
	};
	std::vector<Query> queries;
	const struct {
		// A pointer to a member of DataFigures, so that one loop can fill a different field for
		// each form.
		DataShare DataFigures::*share;
		int form;
	} keywordForms[] = {{&DataFigures::keyword, 0}, {&DataFigures::andForm, 1}, {&DataFigures::orForm, 2},
		{&DataFigures::notForm, 3}, {&DataFigures::typeForm, 4}, {&DataFigures::sizeForm, 5}};
	for (const auto& form : keywordForms) {
		for (const Shared& file : files) {
			const std::vector<uint8_t> word = WordTerm(file.unique);
			std::string lowerType = file.type;
			std::transform(lowerType.begin(), lowerType.end(), lowerType.begin(), ::tolower);
			const std::string otherType = file.type == "Video" ? "audio" : "video";
			DataShare* share = &(figures.*form.share);
			switch (form.form) {
				case 0: keywordQuery(file, {}, share, true, queries); break;
				case 1:
					keywordQuery(file, BooleanNode(0, word, WordTerm(file.common)), share, true, queries);
					break;
				case 2:
					// The first word is in no file name, so a hit shows that the second operand
					// alone is enough.
					keywordQuery(file, BooleanNode(1, WordTerm("nosuchword"), word), share, true, queries);
					break;
				case 3:
					keywordQuery(file, BooleanNode(2, word, WordTerm("nosuchword")), share, true, queries);
					// The common word is part of the file's name, so excluding it has to hide the
					// file. With 10 files this form starts up to 20 queries, of which 10 expect a
					// hit.
					keywordQuery(file, BooleanNode(2, word, WordTerm(file.common)), share, false, queries);
					break;
				case 4:
					keywordQuery(file, BooleanNode(0, word, TypeTerm(lowerType)), share, true, queries);
					keywordQuery(file, BooleanNode(0, word, TypeTerm(otherType)), share, false, queries);
					break;
				case 5:
					// Both limits are meant to admit exactly this file's size. The query after it
					// compares with the same size in a way that has to leave the file out.
					keywordQuery(file,
						BooleanNode(0, word, BooleanNode(0, SizeTerm(file.size, 3), SizeTerm(file.size + 1, 2))), share,
						true, queries);
					keywordQuery(file, BooleanNode(0, word, SizeTerm(file.size, 1)), share, false, queries);
					break;
			}
		}
		// Each form finishes before the next begins, so the searches of different forms do not
		// compete.
		runQueries(queries);
	}
	for (int kind = 1; kind <= 2; ++kind) {
		for (const Shared& file : files) {
			const size_t node = RandomLiveNode(file.node);
			// Has to be in place before the search starts: GetDownloadSize reads this entry, and
			// NoteFound refuses notes for a file the node does not know.
			m_nodes[node]->files.downloads[file.fileId] = file.size;
			Kademlia::CSearchRegistry& searches = m_nodes[node]->node->GetSearches();
			CSearch* search = searches.PrepareLookup(kind == 1 ? Kademlia::FILE : Kademlia::NOTES, false, file.fileId);
			if (!search) {
				continue;
			}
			const uint32_t id = search->GetSearchID();
			if (searches.RegisterAndStart(search)) {
				queries.push_back(Query{node, id, &file, true, kind == 1 ? &figures.source : &figures.notes, kind});
			}
		}
		runQueries(queries);
	}
	// Adds up what every node stores, departed ones included. An entry kept by several nodes
	// counts once for each of them.
	for (const auto& node : m_nodes) {
		figures.indexedKeywords += node->node->Indexed().GetKeywordCount();
		figures.indexedSources += node->node->Indexed().GetSourceCount();
		figures.indexedNotes += node->node->Indexed().GetNotesCount();
	}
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
	// ShareClosest() is a fraction and becomes a percentage here, whereas meanOfTen is printed as
	// the count out of ten that it is.
	out << "lookups " << f.lookups.lookups << ": found the true closest " << f.lookups.ShareClosest() * 100
		<< "%, mean of the true 10 found " << f.lookups.meanOfTen << ", routing requests per lookup "
		<< f.lookups.requestsPerLookup << "\n";
	// The churn and data parts appear only when the options asked for them; Run leaves their
	// figures at the defaults otherwise.
	if (options.churn > 0) {
		out << "after " << options.churn * 100 << "% left and " << options.churnMinutes << " minutes (" << f.nodesAfterChurn
			<< " nodes): found the true closest " << f.lookupsAfterChurn.ShareClosest() * 100
			<< "%, mean of the true 10 found " << f.lookupsAfterChurn.meanOfTen << "\n";
	}
	if (options.sharers > 0) {
		const DataFigures& d = f.data;
		out << "data: " << d.sharers << " sharers, " << d.publishesAnswered << " of " << d.publishes
			<< " store searches acknowledged; indexed keywords " << d.indexedKeywords << ", sources "
			<< d.indexedSources << ", notes " << d.indexedNotes << "\n";
		const struct {
			const char* name;
			const DataShare* share;
		} rows[] = {{"keyword", &d.keyword}, {"AND", &d.andForm}, {"OR", &d.orForm}, {"NOT", &d.notForm},
			{"file type", &d.typeForm}, {"size limits", &d.sizeForm}, {"source", &d.source}, {"notes", &d.notes}};
		for (const auto& row : rows) {
			out << "  " << row.name << " searches " << row.share->searches << ": found " << row.share->Share() * 100
				<< "%, wrong hits " << row.share->wrong << "\n";
		}
	}
	return out.str();
}

} // namespace kad_sim
