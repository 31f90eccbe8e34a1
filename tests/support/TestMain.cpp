// Shared main of every core test binary: brings up wxBase (no display) and
// runs GoogleTest.
#include "base/FilePath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/thread.h>

namespace {

// Detached workers of the tests (HTTP fetches, name lookups) have ended long
// before the process exits, but nothing joins them: a race detector cannot
// see that the toolkit's clean-up at the end of each of them came before the
// static destructors that run at exit. One last joined thread orders them,
// since its own clean-up takes the same toolkit lock after theirs.
class LastThread : public wxThread {
public:
	LastThread()
		: wxThread(wxTHREAD_JOINABLE)
	{
	}

protected:
	ExitCode Entry() override
	{
		// Gives this thread the toolkit's per-thread state, whose clean-up
		// takes that lock.
		wxLog::IsEnabled();
		return nullptr;
	}
};

void JoinLastThread()
{
	LastThread thread;
	if (thread.Create() == wxTHREAD_NO_ERROR && thread.Run() == wxTHREAD_NO_ERROR) {
		thread.Wait();
	}
}

} // namespace

int main(int argc, char** argv)
{
	::testing::InitGoogleTest(&argc, argv);
	// The programs these tests start run headless, also when the tests run
	// inside a desktop session: the program opens its window wherever a
	// display is named.
	::unsetenv("DISPLAY");
	::unsetenv("WAYLAND_DISPLAY");
	wxInitializer initializer;
	if (!initializer.IsOk()) {
		fprintf(stderr, "Failed to initialise wxWidgets\n");
		return 1;
	}
	CFilePath::InitFileNameConversion();
	const int result = RUN_ALL_TESTS();
	JoinLastThread();
	return result;
}
