#include <gtest/gtest.h>

#include <functional>

#include "base/Exceptions.h"

namespace {

struct MessageCase {
	const char* name;
	std::function<void()> thrower;
	const char* prefix;
};

TEST(Exceptions, MessageIsTypeDescriptionAndBacktrace)
{
	const MessageCase cases[] = {
		{"eof", [] { throw CEOFException(wxT("Attempt to read past end of file.")); },
		 "SafeIO::EOF: Attempt to read past end of file."},
		{"params", [] { throw CInvalidParamsEx(wxT("x")); },
		 "CRunTimeException::CInvalidArgsException: x"},
		{"state", [] { throw CInvalidStateEx(wxT("y")); },
		 "CRunTimeException::CInvalidStateException: y"},
		{"seek", [] { throw CSeekFailureException(wxT("z")); },
		 "SafeIO::IOFailure::SeekFailure: z"},
		{"io", [] { throw CIOFailureException(wxT("w")); }, "SafeIO::IOFailure: w"},
		{"packet", [] { throw CInvalidPacket(wxT("bad tag")); }, "CInvalidPacket: bad tag"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		try {
			c.thrower();
			FAIL() << "no exception";
		} catch (const CVeskException& e) {
			wxString what = e.what();
			wxString prefix = wxString::FromUTF8(c.prefix);
			ASSERT_TRUE(what.StartsWith(prefix)) << what.ToStdString();
			// The backtrace follows the description directly, one line a frame.
			wxString rest = what.Mid(prefix.length());
			EXPECT_TRUE(rest.StartsWith(wxT("[0] "))) << rest.ToStdString();
			EXPECT_TRUE(rest.EndsWith(wxT("\n")));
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
	CVeskException copy = original;
	EXPECT_EQ(copy.what(), original.what());
}

TEST(Exceptions, BacktraceLinesAreNumbered)
{
	wxString trace = GetBacktrace(0);
	ASSERT_FALSE(trace.empty());
	EXPECT_TRUE(trace.StartsWith(wxT("[0] ")));
	EXPECT_NE(trace.Find(wxT("\n[1] ")), wxNOT_FOUND);
	EXPECT_NE(trace.Find(wxT("(Unknown file/line)")), wxNOT_FOUND);
}

TEST(ExceptionsDeathTest, EscapingExceptionPrintsCrashReport)
{
	EXPECT_DEATH(
		{
			std::set_terminate(TerminateHandler);
			try {
				throw CInvalidPacket(wxT("boom"));
			} catch (...) {
				std::terminate();
			}
		},
		"Terminated after throwing an instance of 'Unknown'\n\twhat\\(\\): CInvalidPacket: boom.*\tbacktrace:");
}

} // namespace
