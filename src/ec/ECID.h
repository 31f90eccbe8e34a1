#pragma once

// The id under which files, clients and servers are known to remote-control
// clients: a 32-bit number from one process-wide counter, taken (counter
// incremented first) when the object is made, and taken anew when the object
// is to look new to them.

#include <atomic>
#include <cstdint>

class CECID {
public:
	CECID() : m_ecid(Next()) {}
	CECID(const CECID&) : m_ecid(Next()) {}
	CECID& operator=(const CECID&) { return *this; }

	uint32_t GetECID() const { return m_ecid; }
	// A new id from the counter.
	void RenewECID() { m_ecid = Next(); }

private:
	static uint32_t Next()
	{
		static std::atomic<uint32_t> counter{0};
		return ++counter;
	}

	uint32_t m_ecid;
};
