#include "base/Exceptions.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

extern char** environ;

namespace {

const int MAX_FRAMES = 200;

// What is known of one return address.
struct FrameInfo {
	wxString function; // empty: unknown
	wxString module;   // the module's path
	wxString file;     // empty: unknown
	unsigned line = 0;
};

std::string Demangle(const char* name)
{
	int status = 0;
	char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
	std::string text = status == 0 && demangled ? demangled : name;
	std::free(demangled);
	return text;
}

// The path of the running executable (what addr2line must read).
std::string ExecutablePath()
{
	char buffer[4096];
	const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
	return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// Runs addr2line on the module for the addresses (offsets as addr2line
// wants them) and returns its output; false when it cannot be run.
bool RunAddr2Line(const std::string& module, const std::vector<uintptr_t>& addresses, std::string& output)
{
	int pipeFds[2];
	if (pipe2(pipeFds, O_CLOEXEC) != 0) {
		return false;
	}
	std::vector<std::string> args = {"addr2line", "-C", "-f", "-e", module};
	for (uintptr_t address : addresses) {
		char text[32];
		std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(address));
		args.push_back(text);
	}
	std::vector<char*> argv;
	for (std::string& arg : args) {
		argv.push_back(&arg[0]);
	}
	argv.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	pid_t pid = -1;
	const int spawned = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	close(pipeFds[1]);
	if (spawned != 0) {
		close(pipeFds[0]);
		return false;
	}
	char chunk[4096];
	for (;;) {
		const ssize_t got = read(pipeFds[0], chunk, sizeof(chunk));
		if (got > 0) {
			output.append(chunk, static_cast<size_t>(got));
		} else if (got < 0 && errno == EINTR) {
			continue;
		} else {
			break;
		}
	}
	close(pipeFds[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Resolved frames, kept for the rest of the run: the same throw sites come
// back, and addr2line then runs once for them.
class CFrameResolver {
public:
	void Resolve(const std::vector<void*>& frames, std::vector<FrameInfo>& infos)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Addresses still to look up, by module.
		std::map<std::string, std::vector<void*>> pending;
		for (void* address : frames) {
			if (m_known.count(address) == 0) {
				FrameInfo info;
				std::string module = Describe(address, info);
				m_known[address] = info;
				if (m_addr2lineUsable && !module.empty()) {
					pending[module].push_back(address);
				}
			}
		}
		for (const auto& entry : pending) {
			LookUp(entry.first, entry.second);
		}
		infos.clear();
		for (void* address : frames) {
			infos.push_back(m_known[address]);
		}
	}

	// Settles the executable's base and path ahead of any trace.
	void Prepare()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		MainBase();
	}

private:
	// Name and module from the dynamic symbols; returns the module's path
	// for addr2line (empty when unknown).
	std::string Describe(void* address, FrameInfo& info)
	{
		Dl_info dl;
		void* entry = nullptr;
		if (!dladdr1(address, &dl, &entry, RTLD_DL_SYMENT)) {
			return std::string();
		}
		const ElfW(Sym)* symbol = static_cast<const ElfW(Sym)*>(entry);
		// The nearest exported symbol below the address names it only when
		// the address lies inside it (a local function has none of its own).
		const uintptr_t start = reinterpret_cast<uintptr_t>(dl.dli_saddr);
		const uintptr_t at = reinterpret_cast<uintptr_t>(address);
		const bool inside = symbol != nullptr && (symbol->st_size == 0 ? at == start : at - start < symbol->st_size);
		if (dl.dli_sname && inside) {
			info.function = wxString::FromUTF8(Demangle(dl.dli_sname).c_str());
		}
		if (dl.dli_fname) {
			info.module = wxString::FromUTF8(dl.dli_fname);
		}
		m_bases[address] = reinterpret_cast<uintptr_t>(dl.dli_fbase);
		if (dl.dli_fbase == MainBase()) {
			// For the executable the loader names argv[0], which may be
			// relative to another folder.
			return m_executable;
		}
		return dl.dli_fname ? std::string(dl.dli_fname) : std::string();
	}

	void* MainBase()
	{
		if (!m_mainKnown) {
			m_mainKnown = true;
			Dl_info dl;
			if (dladdr(reinterpret_cast<void*>(&GetBacktrace), &dl)) {
				m_mainBase = dl.dli_fbase;
			}
			m_executable = ExecutablePath();
		}
		return m_mainBase;
	}

	void LookUp(const std::string& module, const std::vector<void*>& addresses)
	{
		std::vector<uintptr_t> offsets;
		for (void* address : addresses) {
			const uintptr_t base = m_bases[address];
			// A return address points behind the call: the call's own line
			// is the byte before it.
			uintptr_t offset = reinterpret_cast<uintptr_t>(address) - 1;
			const ElfW(Ehdr)* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
			if (header != nullptr && header->e_type == ET_DYN) {
				offset -= base;
			}
			offsets.push_back(offset);
		}
		std::string output;
		if (!RunAddr2Line(module, offsets, output)) {
			if (output.empty()) {
				// Not installed (or not runnable): do not try again.
				m_addr2lineUsable = false;
			}
			return;
		}
		// Two lines an address: the function, then "file:line".
		size_t position = 0;
		auto nextLine = [&](std::string& line) {
			if (position >= output.size()) {
				return false;
			}
			size_t end = output.find('\n', position);
			if (end == std::string::npos) {
				end = output.size();
			}
			line = output.substr(position, end - position);
			position = end + 1;
			return true;
		};
		for (void* address : addresses) {
			std::string function;
			std::string place;
			if (!nextLine(function) || !nextLine(place)) {
				break;
			}
			FrameInfo& info = m_known[address];
			// "file:line", perhaps followed by " (discriminator n)".
			const size_t blank = place.find(' ');
			if (blank != std::string::npos) {
				place.erase(blank);
			}
			const size_t colon = place.rfind(':');
			if (colon != std::string::npos && colon > 0 && place.compare(0, colon, "??") != 0) {
				const unsigned long line = std::strtoul(place.c_str() + colon + 1, nullptr, 10);
				if (line != 0) {
					info.file = wxString::FromUTF8(place.substr(0, colon).c_str());
					info.line = static_cast<unsigned>(line);
				}
			}
			// Its name is the function's when debug information placed the
			// address (also a local function's); without it addr2line
			// guesses the nearest symbol, which the exported one was checked
			// against already.
			if (!info.file.empty() && !function.empty() && function != "??") {
				info.function = wxString::FromUTF8(function.c_str());
			}
		}
	}

	std::mutex m_mutex;
	std::map<void*, FrameInfo> m_known;
	std::map<void*, uintptr_t> m_bases;
	bool m_addr2lineUsable = true;
	bool m_mainKnown = false;
	void* m_mainBase = nullptr;
	std::string m_executable;
};

CFrameResolver& Resolver()
{
	static CFrameResolver* resolver = new CFrameResolver();
	return *resolver;
}

// Text of one frame: "[level] function (module)" or "[level] address",
// then " at file:line" or " (Unknown file/line)".
wxString FrameLine(unsigned level, void* address, const FrameInfo& info)
{
	wxString line = wxString::Format(wxT("[%u] "), level);
	if (!info.function.empty()) {
		line << info.function << wxT(" (") << info.module.AfterLast(wxT('/')) << wxT(")");
	} else {
		line << wxString::Format(wxT("%p"), address);
	}
	if (!info.file.empty()) {
		line << wxT(" at ") << info.file.AfterLast(wxT('/')) << wxString::Format(wxT(":%u"), info.line);
	} else {
		line << wxT(" (Unknown file/line)");
	}
	line << wxT("\n");
	return line;
}

// Whether the function is a constructor of one of the classes.
bool IsConstructorOf(const wxString& function, const std::vector<wxString>& classes)
{
	for (const wxString& name : classes) {
		const wxString prefix = name + wxT("::") + name.AfterLast(wxT(':')) + wxT("(");
		if (function.StartsWith(prefix)) {
			return true;
		}
	}
	return false;
}

} // namespace

// Raw return addresses of the stack at the point an exception was built.
class CBacktrace {
public:
	// The frames of the stack from Capture's own down; skip tells how many
	// frames of the caller's own to leave out when the text is made.
	static __attribute__((noinline)) CBacktrace Capture(unsigned skip)
	{
		void* frames[MAX_FRAMES + 16];
		const int depth = backtrace(frames, MAX_FRAMES + 16);
		return CBacktrace(std::vector<void*>(frames, frames + (depth > 0 ? depth : 0)), skip);
	}

	// The lines, leaving out the stack walk's own frames, the skipped ones
	// and then the leading frames that are constructors of the given
	// classes (the exception's own).
	wxString Text(const std::vector<wxString>& constructors) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_built) {
			std::vector<FrameInfo> infos;
			Resolver().Resolve(m_frames, infos);
			// The walk may report frames of its own (a sanitizer's hook)
			// before Capture: everything up to Capture goes.
			size_t first = 1;
			for (size_t i = 0; i < infos.size() && i < 8; ++i) {
				if (infos[i].function.StartsWith(wxT("CBacktrace::Capture("))) {
					first = i + 1;
					break;
				}
			}
			first += m_skip;
			while (first < infos.size() && IsConstructorOf(infos[first].function, constructors)) {
				++first;
			}
			for (size_t i = first; i < m_frames.size() && i - first < MAX_FRAMES; ++i) {
				m_text << FrameLine(static_cast<unsigned>(i - first), m_frames[i], infos[i]);
			}
			m_built = true;
		}
		return m_text;
	}

	CBacktrace(CBacktrace&& other) noexcept
		: m_frames(std::move(other.m_frames)), m_skip(other.m_skip)
	{
	}

private:
	CBacktrace(std::vector<void*> frames, unsigned skip)
		: m_frames(std::move(frames)), m_skip(skip)
	{
	}

	std::vector<void*> m_frames;
	unsigned m_skip = 0;
	mutable std::mutex m_mutex;
	mutable wxString m_text;
	mutable bool m_built = false;
};

void PrepareBacktraces()
{
	void* frames[4];
	backtrace(frames, 4);
	Resolver().Prepare();
}

__attribute__((noinline)) wxString GetBacktrace(unsigned skip)
{
	// Besides the frames asked for, this function's own.
	return CBacktrace::Capture(skip + 1).Text(std::vector<wxString>());
}

CVeskException::CVeskException(const wxString& type, const wxString& desc)
	: CVeskException(type, desc, TraceInMessageText)
{
}

CVeskException::CVeskException(const wxString& type, const wxString& desc, TraceInMessage trace)
	: m_type(type), m_desc(desc), m_trace(std::make_shared<CBacktrace>(CBacktrace::Capture(0))),
	  m_traceInMessage(trace == TraceInMessageText)
{
}

CVeskException::CVeskException(const CVeskException& other) = default;
CVeskException& CVeskException::operator=(const CVeskException& other) = default;
CVeskException::~CVeskException() = default;

wxString CVeskException::GetBacktraceText() const
{
	if (!m_trace) {
		return wxString();
	}
	// The constructors of this class and its bases ran first on the stack.
	std::vector<wxString> classes;
	const std::type_info* type = &typeid(*this);
	while (type != nullptr) {
		classes.push_back(wxString::FromUTF8(Demangle(type->name()).c_str()));
		if (*type == typeid(CVeskException)) {
			break;
		}
		const auto* single = dynamic_cast<const abi::__si_class_type_info*>(type);
		type = single != nullptr ? single->__base_type : nullptr;
	}
	classes.push_back(wxT("CVeskException"));
	return m_trace->Text(classes);
}

wxString CVeskException::GetFullText() const
{
	return m_type + wxT(": ") + m_desc + GetBacktraceText();
}

const wxString& CVeskException::what() const
{
	if (!m_built) {
		m_what = m_traceInMessage ? GetFullText() : m_type + wxT(": ") + m_desc;
		m_built = true;
	}
	return m_what;
}

CInvalidPacket::CInvalidPacket(const wxString& desc)
	: CVeskException(wxT("CInvalidPacket"), desc, TraceNotInMessage)
{
}

CInvalidPacket::CInvalidPacket(const wxString& type, const wxString& desc)
	: CVeskException(type, desc, TraceNotInMessage)
{
}

CRunTimeException::CRunTimeException(const wxString& type, const wxString& desc)
	: CVeskException(wxT("CRunTimeException::") + type, desc)
{
}

CInvalidParamsEx::CInvalidParamsEx(const wxString& desc)
	: CRunTimeException(wxT("CInvalidArgsException"), desc)
{
}

CInvalidStateEx::CInvalidStateEx(const wxString& desc)
	: CRunTimeException(wxT("CInvalidStateException"), desc)
{
}

CSafeIOException::CSafeIOException(const wxString& type, const wxString& desc)
	: CVeskException(wxT("SafeIO::") + type, desc, TraceNotInMessage)
{
}

CEOFException::CEOFException(const wxString& desc)
	: CSafeIOException(wxT("EOF"), desc)
{
}

CIOFailureException::CIOFailureException(const wxString& desc)
	: CSafeIOException(wxT("IOFailure"), desc)
{
}

CIOFailureException::CIOFailureException(const wxString& type, const wxString& desc)
	: CSafeIOException(wxT("IOFailure::") + type, desc)
{
}

CSeekFailureException::CSeekFailureException(const wxString& desc)
	: CIOFailureException(wxT("SeekFailure"), desc)
{
}

namespace {

std::string ToLocal(const wxString& text)
{
	wxCharBuffer buf = text.mb_str(wxConvLocal);
	if (buf.data()) {
		return std::string(buf.data());
	}
	return std::string(text.ToUTF8().data());
}

} // namespace

void TerminateHandler()
{
	std::set_terminate(std::abort);
	std::fprintf(stderr, "\nTerminated after throwing an instance of '%s'\n", "Unknown");
	std::exception_ptr pending = std::current_exception();
	if (!pending) {
		std::abort();
	}
	try {
		std::rethrow_exception(pending);
	} catch (const std::exception& e) {
		std::fprintf(stderr, "\twhat(): %s\n", e.what());
	} catch (const CVeskException& e) {
		// Whatever its class, one that nobody caught shows where it came from.
		std::fprintf(stderr, "\twhat(): %s\n", ToLocal(e.GetFullText()).c_str());
	} catch (const wxString& e) {
		std::fprintf(stderr, "\twhat(): %s\n", ToLocal(e).c_str());
	} catch (const char* e) {
		std::fprintf(stderr, "\twhat(): %s\n", e);
	} catch (...) {
	}
	std::fprintf(stderr, "\tbacktrace:\n%s\n", ToLocal(GetBacktrace(1)).c_str());
	std::rethrow_exception(pending);
}
