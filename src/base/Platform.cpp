#include "base/Platform.h"

#include "base/FilePath.h"
#include "base/Logger.h"

#include <wx/intl.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// strerror_r comes in two flavours: the XSI one returns an int and fills the
// buffer, the GNU one returns the text (which may or may not be the buffer).
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer)
{
	return result == 0 ? buffer : nullptr;
}

[[maybe_unused]] const char* ErrorTextOf(const char* result, const char*)
{
	return result;
}

// Magic numbers of statfs (linux/magic.h).
const int64_t MsdosSuperMagic = 0x4d44;
const int64_t NtfsSuperMagic = 0x5346544e;

bool s_sleepPrevented = false;

} // namespace

namespace {

uint64_t MonotonicMilliseconds()
{
	struct timespec now;
	if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
		return 0;
	}
	return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// What is added to the monotonic clock (modulo 2^64); 0 unless an origin
// is set.
std::atomic<uint64_t> s_tickShift{0};

// TOLVO_TICK_ORIGIN, when set to a decimal number of milliseconds, is the
// value the clock shows at the program's start: 0 makes the machine look
// freshly booted, 4294787296 makes the 32-bit ticks wrap three minutes into
// the run. Read once, before the first tick is handed out.
void ApplyOriginFromEnvironment()
{
	static std::once_flag once;
	std::call_once(once, []() {
		const char* text = std::getenv("TOLVO_TICK_ORIGIN");
		if (text == nullptr || *text == '\0') {
			return;
		}
		// A caller may be about to read errno of its own failed call.
		const int savedErrno = errno;
		char* end = nullptr;
		errno = 0;
		const unsigned long long origin = std::strtoull(text, &end, 10);
		if (errno == 0 && *end == '\0' && *text != '-') {
			s_tickShift.store(origin - MonotonicMilliseconds(), std::memory_order_relaxed);
		}
		errno = savedErrno;
	});
}

} // namespace

uint64_t GetMillisecondTicks()
{
	ApplyOriginFromEnvironment();
	return MonotonicMilliseconds() + s_tickShift.load(std::memory_order_relaxed);
}

void SetMillisecondTickOrigin(uint64_t origin)
{
	ApplyOriginFromEnvironment();
	s_tickShift.store(origin - MonotonicMilliseconds(), std::memory_order_relaxed);
}

wxString GetSystemErrorText()
{
	return GetSystemErrorText(errno);
}

wxString GetSystemErrorText(int error)
{
	char buffer[256];
	buffer[0] = '\0';
	const char* text = ErrorTextOf(::strerror_r(error, buffer, sizeof(buffer)), buffer);
	if (text == nullptr || *text == '\0') {
		return wxString::Format(wxT("Unknown error %d"), error);
	}
	wxString result(text, wxConvLocal);
	if (result.empty()) {
		result = wxString(text, wxConvISO8859_1);
	}
	return result;
}

bool SyncFolder(const CFilePath& folder)
{
	const int fd = ::open(folder.GetFileSystemName().fn_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		return false;
	}
	const bool synced = ::fsync(fd) == 0;
	// The caller reads the reason of a failed commit.
	const int error = errno;
	::close(fd);
	errno = error;
	return synced;
}

bool CreateSparseFile(const CFilePath& path, uint64_t size)
{
	const int fd = ::open(path.GetFileSystemName().fn_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0) {
		AddDebugLogLineC(LOGCAT_PART_FILES, wxString::Format(wxT("converting %s to sparse failed (OPEN): %s "),
			path.GetPrintableName(), GetSystemErrorText()));
		return false;
	}
	// A fresh file on Linux file systems is sparse by itself: sizing it
	// allocates no blocks and reads back as zeros.
	bool sized;
	if (size > static_cast<uint64_t>(INT64_MAX)) {
		errno = EFBIG;
		sized = false;
	} else {
		sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
	}
	if (!sized) {
		AddDebugLogLineC(LOGCAT_PART_FILES, wxString::Format(wxT("converting %s to sparse failed (SEEK): %s"),
			path.GetPrintableName(), GetSystemErrorText()));
	}
	::close(fd);
	return sized;
}

int GetMaxConnections()
{
	struct rlimit limit;
	if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
		return -1;
	}
	if (limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
		return INT_MAX;
	}
	return static_cast<int>(limit.rlim_cur);
}

int FilesystemTypeFromMagic(int64_t magic)
{
	switch (magic) {
	case MsdosSuperMagic:
		return FilesystemFAT;
	case NtfsSuperMagic:
		// The kernel's ntfs3 and the old ntfs driver; an NTFS volume mounted
		// through ntfs-3g shows up as fuseblk and cannot be told apart.
		return FilesystemNTFS;
	default:
		return FilesystemOther;
	}
}

int DetectFilesystemType(const CFilePath& path)
{
	wxString text = path.GetFileSystemName();
	// A folder that does not exist yet will be made on the volume of the
	// nearest directory above it.
	while (!text.empty()) {
		struct statfs info;
		if (::statfs(text.fn_str(), &info) == 0) {
			return FilesystemTypeFromMagic(static_cast<int64_t>(info.f_type));
		}
		if (errno != ENOENT && errno != ENOTDIR) {
			break;
		}
		wxString parent = CFilePath(text).GetPath().GetFileSystemName();
		if (parent.empty()) {
			// A relative name lies in the working directory.
			parent = wxT(".");
		}
		if (parent == text) {
			break;
		}
		text = parent;
	}
	return FilesystemOther;
}

int GetFilesystemType(const CFilePath& path)
{
	if (!path.IsOk()) {
		return FilesystemOther;
	}
	static std::mutex cacheLock;
	static std::map<wxString, int> cache;

	const wxString key = path.GetFileSystemName();
	std::lock_guard<std::mutex> lock(cacheLock);
	std::map<wxString, int>::const_iterator it = cache.find(key);
	if (it != cache.end()) {
		return it->second;
	}
	const int type = DetectFilesystemType(path);
	cache[key.Clone()] = type;
	return type;
}

void PreventSystemSleep()
{
	// There is no portable way to keep a Linux desktop awake; the flag still
	// records that it was asked for, so AllowSystemSleep pairs with it.
	s_sleepPrevented = true;
}

void AllowSystemSleep()
{
	if (s_sleepPrevented) {
		s_sleepPrevented = false;
	}
}

bool IsSystemSleepPrevented()
{
	return s_sleepPrevented;
}
