#pragma once

// Sets the number of EC helper threads for a test and puts the one before
// back when it ends.

#include "ec/ECWorkers.h"

#include <cstddef>

namespace tolvo_test {

class ECHelperLimit {
public:
	explicit ECHelperLimit(size_t helpers) : m_before(ECWorkers::GetHelperLimit())
	{
		ECWorkers::SetHelperLimit(helpers);
	}
	~ECHelperLimit() { ECWorkers::SetHelperLimit(m_before); }
	ECHelperLimit(const ECHelperLimit&) = delete;
	ECHelperLimit& operator=(const ECHelperLimit&) = delete;

private:
	size_t m_before;
};

} // namespace tolvo_test
