#include "base/Exceptions.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

const int MAX_FRAMES = 200;

// Text of one frame: "[level] function (module)" or "[level] address",
// followed by the source position when known.
wxString FrameLine(unsigned level, void* address)
{
	wxString line = wxString::Format(wxT("[%u] "), level);
	Dl_info info;
	bool named = false;
	if (dladdr(address, &info) && info.dli_sname) {
		int status = 0;
		char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
		wxString name = wxString::FromUTF8(status == 0 && demangled ? demangled : info.dli_sname);
		std::free(demangled);
		wxString module = info.dli_fname ? wxString::FromUTF8(info.dli_fname) : wxString();
		module = module.AfterLast(wxT('/'));
		line << name << wxT(" (") << module << wxT(")");
		named = true;
	}
	if (!named) {
		line << wxString::Format(wxT("%p"), address);
	}
	// No debug-information reader is linked in: file and line stay unknown.
	line << wxT(" (Unknown file/line)\n");
	return line;
}

} // namespace

// Raw return addresses of the stack at the point an exception was built.
class CBacktrace {
public:
	explicit CBacktrace(unsigned skip)
	{
		void* frames[MAX_FRAMES + 8];
		int depth = backtrace(frames, MAX_FRAMES + 8);
		// Skip this constructor and the caller's own frame as well.
		unsigned first = skip + 2;
		for (int i = static_cast<int>(first); i < depth && m_frames.size() < MAX_FRAMES; ++i) {
			m_frames.push_back(frames[i]);
		}
	}

	wxString Text() const
	{
		wxString text;
		for (size_t i = 0; i < m_frames.size(); ++i) {
			text << FrameLine(static_cast<unsigned>(i), m_frames[i]);
		}
		return text;
	}

private:
	std::vector<void*> m_frames;
};

wxString GetBacktrace(unsigned skip)
{
	return CBacktrace(skip).Text();
}

CVeskException::CVeskException(const wxString& type, const wxString& desc)
	: m_type(type), m_desc(desc), m_trace(std::make_shared<CBacktrace>(0))
{
}

CVeskException::CVeskException(const CVeskException& other) = default;
CVeskException& CVeskException::operator=(const CVeskException& other) = default;
CVeskException::~CVeskException() = default;

const wxString& CVeskException::what() const
{
	if (!m_built) {
		m_what = m_type + wxT(": ") + m_desc + (m_trace ? m_trace->Text() : wxString());
		m_built = true;
	}
	return m_what;
}

CInvalidPacket::CInvalidPacket(const wxString& desc)
	: CVeskException(wxT("CInvalidPacket"), desc)
{
}

CInvalidPacket::CInvalidPacket(const wxString& type, const wxString& desc)
	: CVeskException(type, desc)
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
	: CVeskException(wxT("SafeIO::") + type, desc)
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
		std::fprintf(stderr, "\twhat(): %s\n", ToLocal(e.what()).c_str());
	} catch (const wxString& e) {
		std::fprintf(stderr, "\twhat(): %s\n", ToLocal(e).c_str());
	} catch (const char* e) {
		std::fprintf(stderr, "\twhat(): %s\n", e);
	} catch (...) {
	}
	std::fprintf(stderr, "\tbacktrace:\n%s\n", ToLocal(GetBacktrace(1)).c_str());
	std::rethrow_exception(pending);
}
