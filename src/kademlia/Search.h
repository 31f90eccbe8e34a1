#pragma once

// One Kademlia search towards a 128-bit target: a source search for a
// download, a publish of the node's own data or a node lookup. The search
// manager creates, numbers, owns and deletes searches.

#include "base/KadId128.h"
#include "kademlia/KadSearchType.h"

#include <cstdint>

class CSearch {
public:
	// Search id and type of a search the manager has not set up yet; node
	// lookups keep this id.
	static constexpr uint32_t UNSET = 0xFFFFFFFF;

	CSearch() = default;
	CSearch(const CSearch&) = delete;
	CSearch& operator=(const CSearch&) = delete;

	uint32_t GetSearchID() const { return m_searchId; }
	void SetSearchID(uint32_t id) { m_searchId = id; }
	// An EKadSearchType value.
	uint32_t GetSearchType() const { return m_type; }
	void SetSearchType(uint32_t type) { m_type = type; }
	const CKadId128& GetTarget() const { return m_target; }
	void SetTargetID(const CKadId128& target) { m_target = target; }

	// Starts the lookup.
	void Go();
	bool IsStarted() const { return m_started; }

	// Lets the search run on until its next periodic step reports it
	// finished, instead of deleting it at once.
	void BeginStopping();
	bool IsStopping() const { return m_stopping; }

private:
	uint32_t m_searchId = UNSET;
	uint32_t m_type = UNSET;
	CKadId128 m_target;
	bool m_started = false;
	bool m_stopping = false;
};
