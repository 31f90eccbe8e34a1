// A private I2P network of three real i2pd 2.45 routers on loopback, for the
// program tests that move files and run Kademlia through real routers.
//
// Safety first: the routers run only inside a network namespace of their
// own that holds nothing but loopback (LoopbackNamespace), they carry a
// network id of their own (99) so that they could never join the public
// network, and every outside service of theirs is off. The test enters the
// namespace itself, so the node processes and clients it starts run there
// too. The routers are stopped by their process ids; the namespace is
// removed when the test ends, and, should the test process die without
// cleaning up (a crash, a signal, a timeout's SIGKILL), by a small guard
// process that outlives it for that alone.
//
// The network (PrivateI2PNetwork): r1 is a floodfill without a SAM bridge,
// r2 and r3 carry the SAM bridges that nodes use (BridgePort(0), (1)). It
// comes up from nothing in two phases: each router alone until it has
// written its router.info, then all three with each other's router.info in
// their netDb, until the floodfill logs "RouterInfo updated" for both others
// and each of them "Publishing confirmed". Before it counts as ready, one
// stream and one repliable datagram go each way between the two bridges;
// when that fails (two routers that dialled each other at once may stay
// deaf to each other for minutes), the routers start again, up to three
// times.
//
// i2pd 2.45 refuses incoming NTCP2 connections from 127/8 whatever its
// "reservedrange" option says; the routers run with a small preloaded
// library (i2pd_loopback_peer.c) that shows them such a peer's address in
// its IPv4-mapped IPv6 form.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvo_test {

// A named network namespace that holds loopback only, made here and removed
// on every exit.
class LoopbackNamespace {
public:
	// Makes the namespace (name: tolvo-<tag>-<pid>) and brings up its
	// loopback. Check Ok().
	explicit LoopbackNamespace(const std::string& tag);
	// Leaves the namespace when entered, then removes it.
	~LoopbackNamespace();
	LoopbackNamespace(const LoopbackNamespace&) = delete;
	LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;

	bool Ok() const { return m_made && m_error.empty(); }
	const std::string& Error() const { return m_error; }
	const std::string& Name() const { return m_name; }

	// Whether "ip -n NAME addr" shows the loopback interface and nothing
	// else; what it showed goes to shown.
	bool HoldsOnlyLoopback(std::string* shown = nullptr) const;
	// The calling thread moves into the namespace: its sockets and the
	// processes it starts from now on live there. False on failure.
	bool Enter();
	// Back to the namespace the thread came from.
	void Leave();

private:
	void StartGuard();

	std::string m_name;
	std::string m_error;
	bool m_made = false;
	int m_home = -1;	// the thread's namespace before Enter()
	int m_guard = -1;	// write end of the guard's pipe
};

// "ip" and "i2pd" when both are installed, with the reason when not.
struct RouterTools {
	std::string ip;
	std::string i2pd;
	std::string missing;	// empty when all is there
};
RouterTools FindRouterTools();

class PrivateI2PNetwork {
public:
	// The routers keep their folders and logs in workDir; shim is the
	// preloaded library. Nothing starts before Start().
	PrivateI2PNetwork(const std::string& i2pd, const std::string& workDir, const std::string& shim);
	// Stops every router still running.
	~PrivateI2PNetwork();
	PrivateI2PNetwork(const PrivateI2PNetwork&) = delete;
	PrivateI2PNetwork& operator=(const PrivateI2PNetwork&) = delete;

	// Brings the network up and checks it (see above); must run inside the
	// namespace. False, with the reason in Report(), when it did not come up.
	bool Start();
	// Stops the routers: SIGTERM, then SIGKILL when one has not ended
	// within the bound (i2pd 2.45 may hang stopping its SAM bridge).
	void Stop();

	// Whether every router still runs (none has crashed).
	bool AllRunning();

	// The SAM bridge ports of r2 (0) and r3 (1), on 127.0.0.1.
	uint16_t BridgePort(int index) const;
	// What the bring-up did, step by step, with the time each step took.
	const std::string& Report() const { return m_report; }
	// Every router's log.
	std::string Logs() const;
	// Router starts of the second phase (1 when no restart was needed).
	int Starts() const { return m_starts; }

	static constexpr int NETWORK_ID = 99;
	static constexpr int MAX_RESTARTS = 3;

private:
	struct Router {
		std::string name;	// r1, r2, r3
		std::string address;	// 127.0.0.11 ...
		uint16_t ntcp2Port = 0;
		uint16_t samPort = 0;	// 0: no bridge
		bool floodfill = false;
		std::string dir;
		std::string identHash;	// base64 of the SHA-256 of the router identity
		pid_t pid = -1;
		bool stopping = false;	// SIGTERM sent
		int runs = 0;
	};

	bool StartRouter(Router& router);
	// Whether the router's process has ended (and is reaped now).
	bool Reaped(Router& router);
	bool FirstPhase();
	bool ShareRouterInfos();
	bool MeetPhase();
	bool CheckReach();
	std::string LogOf(const Router& router) const;
	void Note(const std::string& step);

	std::string m_i2pd;
	std::string m_workDir;
	std::string m_shim;
	std::vector<Router> m_routers;
	std::string m_report;
	std::chrono::steady_clock::time_point m_start;
	int m_starts = 0;
	std::vector<int> m_held;	// the reach check's SAM connections
};

}  // namespace tolvo_test
