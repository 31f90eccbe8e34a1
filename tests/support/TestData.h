#pragma once

#include <string>

namespace tolvo_test {

// Absolute path of a file under tests/support/data.
inline std::string DataPath(const std::string& name)
{
	return std::string(TOLVO_TEST_DATA_DIR) + "/" + name;
}

} // namespace tolvo_test
