#pragma once

#include <string>

namespace tolvo_test {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes out of scope.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir&) = delete;
	TempDir& operator=(const TempDir&) = delete;

	const std::string& Path() const { return m_path; }
	std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
	std::string m_path;
};

} // namespace tolvo_test
