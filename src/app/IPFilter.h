#pragma once

// The IP filter: ranges of 32-bit address codes that peers and servers are
// checked against. Its lists load as a background task.

class CIPFilter {
public:
	// Starts loading "ipfilter.dat" and "ipfilter_static.dat".
	CIPFilter();
	~CIPFilter();

	CIPFilter(const CIPFilter&) = delete;
	CIPFilter& operator=(const CIPFilter&) = delete;

	// The lists have been loaded.
	bool IsReady() const { return m_ready; }
	// Kademlia is started as soon as the lists are loaded.
	void StartKadWhenReady() { m_startKadWhenReady = true; }
	bool IsStartKadWhenReady() const { return m_startKadWhenReady; }

private:
	bool m_ready = false;
	bool m_startKadWhenReady = false;
};
