/*
 * Makes a directory under a unique name and deletes its whole tree on destruction, discarding any
 * removal error.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tolvo_test {

TempDir::TempDir()
{
	std::string templ = (std::filesystem::temp_directory_path() / "tolvo-test-XXXXXX").string();
	// mkdtemp replaces the X's in templ itself, so templ then holds the real path.
	if (!mkdtemp(templ.data())) {
		throw std::runtime_error("mkdtemp failed");
	}
	m_path = templ;
}

TempDir::~TempDir()
{
	std::error_code ec;
	std::filesystem::remove_all(m_path, ec);
}

} // namespace tolvo_test
