#pragma once

// A stand-in for an I2P router's SAM 3.0 bridge, for tests and for people who
// want to run nodes against each other without an I2P network.
//
// It listens on 127.0.0.1 and serves any number of nodes at once, speaking
// the bridge's side of SAM 3.0 as a router does: HELLO, DEST GENERATE,
// SESSION CREATE (STREAM and DATAGRAM), NAMING LOOKUP, STREAM ACCEPT,
// STREAM CONNECT and DATAGRAM SEND / DATAGRAM RECEIVED on the session's own
// connection. Streams between its sessions are piped through it, datagrams
// are handed from one session's connection to another's.
//
// Faults that a real router and network produce can be switched on at any
// time (SamFaults): delays, replies cut into pieces or joined into one write,
// lost and reordered datagrams, a datagram size limit, senders whose
// destinations carry a key certificate, and the bridge dying.
//
// One thread runs all sockets with poll(); every public call is thread-safe.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvo_test {

struct SamFaults {
	// Every write of the bridge (replies, peer lines, datagrams, stream
	// bytes) leaves this long after it was made; the order is kept.
	int replyDelayMs = 0;

	// Cut every write into pieces of this many bytes (0: off).
	size_t splitEvery = 0;
	// Cut every write at one to three random places, seeded by seed (used
	// when splitEvery is 0).
	bool splitRandom = false;
	// Pause between the pieces of a cut write, so that they arrive apart.
	int splitPauseMs = 2;

	// Hold writes for joinWindowMs and send everything made meanwhile on a
	// connection in one write (replies, datagrams and stream bytes run
	// together). Cutting is off while joining is on.
	bool joinReplies = false;
	int joinWindowMs = 20;

	// Share of datagrams lost on the way, 0 to 1 (seeded by seed).
	double datagramDropRate = 0.0;
	// Deliver datagrams to each receiver in swapped pairs; a datagram left
	// without a partner follows after reorderHoldMs.
	bool datagramReorder = false;
	int reorderHoldMs = 100;
	// Larger datagrams are dropped without a word on their way to the
	// receiver, as i2pd drops incoming datagrams above about 7.6 KB.
	size_t maxDatagramSize = 7639;
	// A datagram a session sends to its own destination comes back to it
	// (false: it is dropped without a word, as i2pd does: a session never
	// gets a datagram of its own back).
	bool datagramsToSelf = false;
	// The first datagram a session sends to a destination it does not know
	// yet is lost, while the router looks the destination up; later ones
	// arrive. A destination is known once the session has sent to it or
	// received a datagram from it (replies reach the sender at once).
	// Measured between i2pd 2.45 bridges of a private network.
	bool loseFirstDatagram = false;

	// i2pd reads a SAM connection into a buffer of this many bytes and takes
	// a DATAGRAM SEND only when its line and whole payload fit into it
	// (8192 - 553 = 7639 bytes of payload with a 516-character destination).
	// A larger one leaves the connection deaf for good ("Sent datagram size
	// ... exceeds buffer"): nothing it sends is answered any more, and its
	// session stays registered after the connection closed, so its id is
	// DUPLICATED_ID (a new id with the same key is fine). 0: no such limit
	// (the Java router).
	size_t bridgeReadBuffer = 8192;
	// i2pd also takes only one DATAGRAM SEND per read, and only when that
	// read holds its line, its whole payload and nothing after it: bytes
	// behind the payload in the same read (a second datagram, a command)
	// are lost and the connection is deaf from then on, as is one whose
	// payload comes in a later read than its line. A read takes at most
	// bridgeReadBuffer bytes. Only with bridgeReadBuffer (i2pd); off, the
	// bridge takes coalesced writes as the Java router does.
	// Measured between two i2pd 2.45 bridges of a private network: after
	// 200 datagrams of 1 KB written back to back (or 20 in one write) the
	// sender's connection no longer answered NAMING LOOKUP, and 197 of the
	// 200 (17 of the 20) arrived; of 200 of 7168 bytes, 43. Datagrams
	// written one per write, each once the bridge has read the one before,
	// all arrive. The emulator is the stricter of the two: past the first
	// datagram of such a read nothing arrives.
	bool datagramAloneInRead = true;

	// SESSION CREATE is answered only after this many router steps (i2pd
	// checks its tunnels every 20 s: with zero-hop tunnels in a private
	// network of i2pd 2.45 routers every SESSION CREATE answered after
	// 20.01 s; the Java router answers once its tunnels are built).
	// routerStepMs scales the router's clock so that tests need not wait
	// 20 s a step: by default one step of 100 ms, so that a node never
	// finds its session there at once; 20000 is the real router.
	int sessionCreateSteps = 1;
	int routerStepMs = 100;

	// STREAM ACCEPT: RESULT=OK at once, before a peer connects (i2pd), or
	// only when the peer has connected, right before its destination line
	// (false: the Java router).
	bool acceptStatusBeforePeer = true;
	// Close every accept connection right after its RESULT=OK (a faulty
	// bridge).
	bool closeAcceptAfterOk = false;

	// NAMING LOOKUP of an unknown name: RESULT=INVALID_KEY (i2pd) or
	// RESULT=KEY_NOT_FOUND (the Java router).
	std::string unknownNameResult = "KEY_NOT_FOUND";

	// Sessions outlive the connection that created them (as a router keeps
	// the session of a deaf connection, above).
	bool sessionsOutliveConnection = false;

	// Show the node other peers' destinations as 524 characters with a key
	// certificate (the default of current routers) instead of 516 with the
	// null certificate: the sender of DATAGRAM RECEIVED and the peer line of
	// STREAM ACCEPT.
	bool keyCertSenders = false;

	// How long a STREAM CONNECT waits for the target's STREAM ACCEPT before
	// it gets RESULT=TIMEOUT.
	int connectTimeoutMs = 10000;

	// Seed of the random cuts and losses; setting the faults restarts it.
	uint32_t seed = 1;
};

struct SamSessionInfo {
	std::string id;
	std::string style;	// "STREAM" or "DATAGRAM"
	std::string publicDestination;	// 516 characters
	std::map<std::string, std::string> options;
};

struct SamCounters {
	uint64_t connections = 0;	// TCP connections accepted
	uint64_t commands = 0;	// command lines read
	uint64_t writes = 0;	// socket writes that sent bytes
	uint64_t streamsConnected = 0;	// STREAM CONNECTs paired with an accept
	uint64_t datagramsSent = 0;	// DATAGRAM SENDs read with their payload
	uint64_t datagramsDelivered = 0;	// DATAGRAM RECEIVEDs queued to a receiver
	uint64_t datagramsLost = 0;	// dropped by the loss rate
	uint64_t datagramsTooBig = 0;	// dropped by the size limit
	uint64_t datagramsUndeliverable = 0;	// no datagram session with that destination
	uint64_t datagramsToSelf = 0;	// sent to the sender's own destination and dropped
	uint64_t datagramsFirstLost = 0;	// first datagram to a destination not yet known, dropped
	uint64_t connectionsDeafened = 0;	// by a DATAGRAM SEND that did not fit the read buffer or its read
};

class SamBridgeEmulator {
public:
	// Longest command line read; a longer one closes the connection.
	static constexpr size_t MAX_LINE = 4096;
	// Largest SIZE of a DATAGRAM SEND that is read (and perhaps dropped);
	// beyond it the connection cannot be followed and is closed.
	static constexpr size_t MAX_DATAGRAM_SIZE_FIELD = 65536;
	// Received lines kept for ReceivedLines().
	static constexpr size_t MAX_LOGGED_LINES = 10000;

	SamBridgeEmulator();
	~SamBridgeEmulator();
	SamBridgeEmulator(const SamBridgeEmulator&) = delete;
	SamBridgeEmulator& operator=(const SamBridgeEmulator&) = delete;

	// Listens on 127.0.0.1:port (0: a free port) and starts the loop thread.
	// False when the port cannot be had.
	bool Start(uint16_t port = 0);
	// Closes everything and joins the thread; also done by the destructor.
	void Stop();
	uint16_t Port() const;

	void SetFaults(const SamFaults& faults);
	SamFaults GetFaults() const;

	// The bridge dies at once: every connection is closed without flushing
	// and nothing listens any more; every session is gone.
	void KillNow();
	// The bridge dies when it has read this many more command lines, before
	// answering the last (0: never).
	void KillAfterCommands(unsigned count);
	// Listens again on the same port after a death. False when the port
	// cannot be had again (or the emulator was never started).
	bool Restart();
	// Whether the bridge is listening (started and not dead).
	bool IsAlive() const;

	// A stalled bridge reads nothing from any connection, as a router that
	// hangs with its sockets open: what the nodes write waits in the
	// kernel's buffers until they are full. It still writes what it has.
	// Off again, it reads on where it stopped.
	void SetStalled(bool stalled);

	// The connection of the session with this id reads on but answers and
	// sends nothing any more, as an i2pd connection that took bytes after a
	// datagram's payload. False when no such session exists.
	bool DeafenSession(const std::string& id);
	// The router drops the session with this id: its connection is closed
	// (as a router does when the session's tunnels fail for good). False
	// when no such session exists.
	bool CloseSession(const std::string& id);

	// NAMING LOOKUP NAME=name answers value (a destination text); an empty
	// value removes the name.
	void SetNamingEntry(const std::string& name, const std::string& value);
	// STREAM CONNECT to this public destination gets RESULT=result (for
	// example "CANT_REACH_PEER" or "TIMEOUT"); an empty result lifts it.
	void RefuseStreamConnect(const std::string& publicDestination, const std::string& result);
	// The next count SESSION CREATEs get RESULT=I2P_ERROR with this message.
	void FailSessionCreates(unsigned count, const std::string& message);
	// One destination may then hold a STREAM and a DATAGRAM session at once
	// (one of each style), as an eD2k server's destination takes both
	// streams and datagrams. Off by default, as on a router.
	void AllowSharedDestinations(bool allow);

	std::vector<SamSessionInfo> Sessions() const;
	size_t SessionCount() const;
	// Options of the last SESSION CREATE read (all but STYLE, DESTINATION and
	// ID), whatever its result.
	std::map<std::string, std::string> LastSessionOptions() const;
	// Command lines read, oldest first, private keys replaced by
	// "[private key]".
	std::vector<std::string> ReceivedLines() const;
	SamCounters Counters() const;

	// Called on the loop thread with every line as ReceivedLines() keeps it.
	void SetLineObserver(std::function<void(const std::string&)> observer);

	// Waits until condition() holds, checking after every turn of the loop
	// and at least every 50 ms; false when timeoutMs passed first. The
	// condition may call the getters above.
	bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

	// Key texts of the kind DEST GENERATE makes: exposed for tests that need
	// a key of their own.
	struct KeyPair {
		std::string publicDestination;	// 516 characters
		std::string privateKey;	// 884 characters, starting with the public one
	};
	KeyPair GenerateKeys();

	// The 524-character form of a 516-character destination: the same keys
	// with a key certificate (Ed25519 signing, ElGamal encryption). Empty for
	// a text that is not a destination.
	static std::string WithKeyCertificate(const std::string& publicDestination);

private:
	struct State;
	void Run();

	std::unique_ptr<State> m_state;
	mutable std::mutex m_mutex;
	std::condition_variable m_turned;
	std::thread m_thread;
};

} // namespace tolvo_test
