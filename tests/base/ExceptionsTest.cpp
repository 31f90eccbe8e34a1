/*
 * Checks the exception family by throwing its members and comparing the message, the stored
 * backtrace and the base classes that catch them. Two named functions throw from known places and
 * leave the line of the throw in s_throwLine, which the trace test reads back once the exception
 * is caught. The last test lets an exception end a child process and matches the report that
 * TerminateHandler prints. The trace checks depend on readable function names and on file and line
 * information in the test binary.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/Exceptions.h"

// Named throw sites, outside the anonymous namespace as in the program.
int s_throwLine = 0;

// Kept out of line so that it has a frame of its own; inlined, the trace could begin with the test
// body instead.
__attribute__((noinline)) void ReadPastTheEnd()
{
	// __LINE__ + 1 is right only while the throw is on the very next line, so nothing may be put
	// between the two.
	s_throwLine = __LINE__ + 1;
	throw CEOFException(wxT("Attempt to read past end of file."));
}

struct CStoredRecord {
	// A class of the family defined elsewhere, nested like the program's own.
	class BadRecord : public CInvalidPacket {
	public:
		explicit BadRecord(const wxString& desc) : CInvalidPacket(desc) {}
	};
};

__attribute__((noinline)) void RejectRecord()
{
	s_throwLine = __LINE__ + 1;
	throw CStoredRecord::BadRecord(wxT("bad record"));
}

namespace {

struct MessageCase {
	const char* name;
	std::function<void()> thrower;
	const char* prefix;
	// Errors of the program carry the trace in the message; expected input
	// and file errors are one line.
	bool traceInMessage;
};

TEST(Exceptions, MessageIsTypeDescriptionAndForProgramErrorsTheBacktrace)
{
	// Each prefix is the type name, a colon and the description; whatever what() holds beyond it
	// is judged by traceInMessage.
	const MessageCase cases[] = {
		{"eof", [] { throw CEOFException(wxT("Attempt to read past end of file.")); },
		 "SafeIO::EOF: Attempt to read past end of file.", false},
		{"params", [] { throw CInvalidParamsEx(wxT("x")); },
		 "CRunTimeException::CInvalidArgsException: x", true},
		{"state", [] { throw CInvalidStateEx(wxT("y")); },
		 "CRunTimeException::CInvalidStateException: y", true},
		{"seek", [] { throw CSeekFailureException(wxT("z")); },
		 "SafeIO::IOFailure::SeekFailure: z", false},
		{"io", [] { throw CIOFailureException(wxT("w")); }, "SafeIO::IOFailure: w", false},
		{"packet", [] { throw CInvalidPacket(wxT("bad tag")); }, "CInvalidPacket: bad tag", false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		try {
			c.thrower();
			// FAIL() records the failure and returns from the test; it throws nothing, so the
			// handler below is not entered by it.
			FAIL() << "no exception";
		} catch (const CVeskException& e) {
			wxString what = e.what();
			wxString prefix = wxString::FromUTF8(c.prefix);
			// Fatal on a mismatch, because cutting off prefix.length() characters below makes
			// sense only if the prefix is there.
			ASSERT_TRUE(what.StartsWith(prefix)) << what.ToStdString();
			// The backtrace follows the description directly, one line a frame.
			wxString rest = what.Mid(prefix.length());
			if (c.traceInMessage) {
				EXPECT_TRUE(rest.StartsWith(wxT("[0] "))) << rest.ToStdString();
				EXPECT_TRUE(rest.EndsWith(wxT("\n")));
			} else {
				EXPECT_EQ(wxString(), rest);
			}
			// Every one keeps its trace for a crash report.
			EXPECT_TRUE(e.GetBacktraceText().StartsWith(wxT("[0] "))) << e.GetBacktraceText().ToStdString();
			// The full text has the trace in both kinds: for "params" it equals what(), for "eof"
			// it is longer than what() by the whole trace.
			EXPECT_EQ(prefix + e.GetBacktraceText(), e.GetFullText());
		}
	}
}

TEST(Exceptions, CaughtByTheirBases)
{
	EXPECT_THROW(throw CSeekFailureException(wxT("s")), CIOFailureException);
	EXPECT_THROW(throw CEOFException(wxT("e")), CSafeIOException);
	EXPECT_THROW(throw CInvalidParamsEx(wxT("p")), CRunTimeException);
}

TEST(Exceptions, CopyKeepsTheMessage)
{
	CInvalidStateEx original(wxT("closed"));
	// Copying into the base type slices off the derived part, so the message must be held by the
	// base to survive.
	CVeskException copy = original;
	EXPECT_EQ(copy.what(), original.what());
}

TEST(Exceptions, BacktraceLinesAreNumbered)
{
	wxString trace = GetBacktrace(0);
	ASSERT_FALSE(trace.empty());
	// The first frame is the caller's, named, with its file and line.
	const wxString first = trace.BeforeFirst(wxT('\n'));
	EXPECT_TRUE(first.StartsWith(wxT("[0] "))) << trace.ToStdString();
	EXPECT_NE(wxNOT_FOUND, first.Find(wxT("Exceptions_BacktraceLinesAreNumbered_Test::TestBody() ("))) << trace.ToStdString();
	EXPECT_NE(wxNOT_FOUND, first.Find(wxT(" at ExceptionsTest.cpp:"))) << trace.ToStdString();
	EXPECT_NE(trace.Find(wxT("\n[1] ")), wxNOT_FOUND);
}

TEST(Exceptions, TraceStartsAtTheThrowSiteWithFileAndLine)
{
	const struct {
		const char* name;
		void (*thrower)();
		const char* function;
	} cases[] = {
		{"eof", &ReadPastTheEnd, "[0] ReadPastTheEnd() ("},
		{"nested class", &RejectRecord, "[0] RejectRecord() ("},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		try {
			c.thrower();
			FAIL() << "no exception";
		} catch (const CVeskException& e) {
			const wxString trace = e.GetBacktraceText();
			const wxString first = trace.BeforeFirst(wxT('\n'));
			EXPECT_TRUE(first.StartsWith(wxString::FromUTF8(c.function))) << trace.ToStdString();
			// Read after the thrower has run, so s_throwLine holds the line of this case and not
			// of the one before.
			EXPECT_TRUE(first.EndsWith(wxString::Format(wxT(" at ExceptionsTest.cpp:%d"), s_throwLine)))
				<< trace.ToStdString();
			// Neither the exception's constructors nor the library's
			// allocation helpers come first.
			EXPECT_EQ(wxNOT_FOUND, trace.Find(wxT("Exception::C"))) << trace.ToStdString();
			EXPECT_EQ(wxNOT_FOUND, trace.Find(wxT("BadRecord::BadRecord")));
			EXPECT_EQ(wxNOT_FOUND, trace.Find(wxT("make_shared")));
			EXPECT_EQ(wxNOT_FOUND, trace.Find(wxT("CBacktrace")));
			// The caller follows, named too.
			EXPECT_NE(wxNOT_FOUND, trace.Find(wxT("Exceptions_TraceStartsAtTheThrowSiteWithFileAndLine_Test::TestBody() (")))
				<< trace.ToStdString();
		}
	}
}

TEST(ExceptionsDeathTest, EscapingExceptionPrintsCrashReport)
{
	// The statement runs in a child process, so the terminate handler set there does not stay
	// installed for the other tests.
	EXPECT_DEATH(
		{
			std::set_terminate(TerminateHandler);
			try {
				throw CInvalidPacket(wxT("boom"));
			} catch (...) {
				// Called inside the catch block, while the exception is still the current one and
				// the handler can get at its text. what() of a CInvalidPacket has no trace, yet
				// "[0] " must follow "boom" directly, so the report carries the full text.
				std::terminate();
			}
		},
		"Terminated after throwing an instance of 'Unknown'\n\twhat\\(\\): CInvalidPacket: boom\\[0\\] .*ExceptionsTest.cpp:.*\tbacktrace:");
}

} // namespace
