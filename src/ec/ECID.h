#pragma once

// The id under which files, clients and servers are known to remote-control
// clients: a 32-bit number from one process-wide counter, taken (counter
// incremented first) when the object is made, and taken anew when the object
// is to look new to them.

#include <atomic>
#include <cstdint>
#include <vector>

// Ids given up (their object destroyed, or the id renewed), collected while
// someone listens: the EC connections drop what they keep for them. Any
// thread may give up an id; the listener takes them on the main thread.
namespace ECIDReleases {
void Release(uint32_t ecid);
// While on, given-up ids are collected; turning it off empties the list.
void SetCollecting(bool on);
std::vector<uint32_t> Take();
} // namespace ECIDReleases

class CECID {
public:
	CECID() : m_ecid(Next()) {}
	CECID(const CECID&) : m_ecid(Next()) {}
	CECID& operator=(const CECID&) { return *this; }
	~CECID() { ECIDReleases::Release(m_ecid); }

	uint32_t GetECID() const { return m_ecid; }
	// A new id from the counter, for an object that keeps its id itself
	// (and gives it up with ECIDReleases::Release).
	static uint32_t TakeNew() { return Next(); }
	// A new id from the counter.
	void RenewECID()
	{
		ECIDReleases::Release(m_ecid);
		m_ecid = Next();
		++Renewals();
	}
	// Counts the renewals of ids, of all objects.
	static uint64_t GetRenewalCount() { return Renewals().load(); }

private:
	static std::atomic<uint64_t>& Renewals()
	{
		static std::atomic<uint64_t> renewals{0};
		return renewals;
	}
	static uint32_t Next()
	{
		static std::atomic<uint32_t> counter{0};
		return ++counter;
	}

	uint32_t m_ecid;
};
