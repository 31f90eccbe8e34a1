#pragma once

// A disk that fills up, inside the test process: while an object of this
// class lives, a write that would take any regular file beyond the limit
// fails (EFBIG; the signal such a write raises is ignored), so the code
// under test meets a short or failed write at a chosen size. Lowering the
// limit needs no permission. Files already longer stay readable and can be
// cut shorter.

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace tolvo_test {

class ScopedFileSizeLimit {
public:
	explicit ScopedFileSizeLimit(uint64_t bytes)
	{
		m_haveSaved = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
		m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
		struct rlimit limit = m_saved;
		limit.rlim_cur = static_cast<rlim_t>(bytes);
		m_active = m_haveSaved && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
	}
	~ScopedFileSizeLimit()
	{
		if (m_haveSaved) {
			::setrlimit(RLIMIT_FSIZE, &m_saved);
		}
		std::signal(SIGXFSZ, m_savedHandler);
	}
	ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
	ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

	bool IsActive() const { return m_active; }

private:
	struct rlimit m_saved {};
	bool m_haveSaved = false;
	bool m_active = false;
	void (*m_savedHandler)(int) = SIG_DFL;
};

} // namespace tolvo_test
