#pragma once

// Whole-file reads and writes and permission bits for tests.

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace tolvo_test {

// The bytes of the file; empty when it cannot be read.
inline std::string ReadFileBytes(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream bytes;
	bytes << in.rdbuf();
	return bytes.str();
}

// Creates or replaces the file with the bytes; false when they could not
// all be written.
inline bool WriteFileBytes(const std::string& path, const std::string& bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	out.close();
	return !out.fail();
}

inline bool PathExists(const std::string& path)
{
	struct stat info = {};
	return ::stat(path.c_str(), &info) == 0;
}

// The permission bits (0777 part) of the path; -1 when it does not exist.
inline int PermissionBits(const std::string& path)
{
	struct stat info = {};
	if (::stat(path.c_str(), &info) != 0) {
		return -1;
	}
	return static_cast<int>(info.st_mode & 0777);
}

} // namespace tolvo_test
