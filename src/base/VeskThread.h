#pragma once

// Base of the system's worker threads: the toolkit's thread plus a stop flag
// that the owner sets to ask the thread to finish. Long-running Entry bodies
// poll TestDestroy and return early once it is true.

#include <wx/thread.h>

#include <atomic>

class CVeskThread : public wxThread {
public:
	explicit CVeskThread(wxThreadKind kind = wxTHREAD_DETACHED)
		: wxThread(kind)
	{
	}

	// True when the toolkit asked the thread to end (Delete) or the stop
	// flag is set. Called by the thread itself.
	bool TestDestroy() override { return m_stop.load() || wxThread::TestDestroy(); }

	// Sets the stop flag; may be called from any thread.
	void Stop() { m_stop.store(true); }

	// Ends and frees a joinable thread whose Create succeeded: sets the stop
	// flag, then joins a thread that runs or ran, or releases one whose Run
	// failed without running its Entry. The caller wakes a thread that may
	// be sleeping before this.
	static void StopAndDelete(CVeskThread* thread, bool ran = true)
	{
		thread->Stop();
		if (ran) {
			thread->Wait(wxTHREAD_WAIT_BLOCK);
		} else {
			thread->Delete(nullptr, wxTHREAD_WAIT_BLOCK);
		}
		delete thread;
	}

private:
	std::atomic<bool> m_stop{false};
};
