#pragma once

// The exception family of the core. Every malformed input, protocol
// violation, invalid argument, wrong state and failed file operation is
// reported by one of these. Each carries its type word, the description and
// a backtrace of the place where it was built (the throw site: the frames of
// the exception's own constructors are left out).
//
// Failed file operations (CSafeIOException) and malformed data
// (CInvalidPacket) are expected: a damaged file or a hostile peer causes
// them, and their message (what) is one line, type and description. The
// errors of the program itself (CRunTimeException) end their message with
// the backtrace. Every exception keeps its backtrace (GetBacktraceText), and
// the crash report of one that nobody caught always prints it.
//
// Building an exception only records the raw return addresses of the stack;
// they are turned into text the first time the trace is asked for, so
// throwing on hostile input stays cheap. Frames are named from the
// program's exported symbols, and given file and line through addr2line
// where debug information exists.

#include <wx/string.h>

#include <cstddef>
#include <memory>

class CBacktrace;

// Text of the current call stack, one line per frame, skipping the given
// number of frames (besides this function's own). Empty when the platform
// offers no stack walk.
wxString GetBacktrace(unsigned skip);

// Loads what the stack walk needs (the unwinder, the executable's path), so
// that a crash report does not have to. Called once at start-up.
void PrepareBacktraces();

// Handler for an exception nobody caught: prints a crash report to standard
// error and aborts. Installed at start-up by the application object.
void TerminateHandler();

class CVeskException {
public:
	CVeskException(const wxString& type, const wxString& desc);
	CVeskException(const CVeskException& other);
	CVeskException& operator=(const CVeskException& other);
	virtual ~CVeskException();

	// The type word, ": ", the description and, for the exceptions that
	// carry their trace in the message, the backtrace lines.
	virtual const wxString& what() const;

	// Type word and description, without the backtrace.
	const wxString& GetType() const { return m_type; }
	const wxString& GetDescription() const { return m_desc; }
	// The backtrace of the throw site, one line a frame.
	wxString GetBacktraceText() const;
	// Type word, ": ", description and the backtrace, whatever the class.
	wxString GetFullText() const;

protected:
	// Whether what() ends with the backtrace.
	enum TraceInMessage { TraceNotInMessage, TraceInMessageText };
	CVeskException(const wxString& type, const wxString& desc, TraceInMessage trace);

private:
	wxString m_type;
	wxString m_desc;
	std::shared_ptr<CBacktrace> m_trace;
	bool m_traceInMessage = true;
	mutable wxString m_what;
	mutable bool m_built = false;
};

class CInvalidPacket : public CVeskException {
public:
	explicit CInvalidPacket(const wxString& desc);

protected:
	CInvalidPacket(const wxString& type, const wxString& desc);
};

class CRunTimeException : public CVeskException {
public:
	CRunTimeException(const wxString& type, const wxString& desc);
};

class CInvalidParamsEx : public CRunTimeException {
public:
	explicit CInvalidParamsEx(const wxString& desc);
};

class CInvalidStateEx : public CRunTimeException {
public:
	explicit CInvalidStateEx(const wxString& desc);
};

class CSafeIOException : public CVeskException {
public:
	CSafeIOException(const wxString& type, const wxString& desc);
};

class CEOFException : public CSafeIOException {
public:
	explicit CEOFException(const wxString& desc);
};

class CIOFailureException : public CSafeIOException {
public:
	explicit CIOFailureException(const wxString& desc);

protected:
	CIOFailureException(const wxString& type, const wxString& desc);
};

class CSeekFailureException : public CIOFailureException {
public:
	explicit CSeekFailureException(const wxString& desc);
};
