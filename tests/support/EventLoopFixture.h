#pragma once

// The toolkit's event loop for tests that need socket events, timers or
// posted events on the test thread (the core tests run without a running
// application loop). Make one per test, on the thread that owns the sockets,
// and pump it until what the test waits for has happened.

#include <functional>
#include <memory>

class wxAppConsole;
class wxEventLoopBase;

namespace tolvo_test {

class EventLoopFixture {
public:
	// Makes sure an application object exists (creating a console one when
	// needed) and activates a console event loop for this thread.
	EventLoopFixture();
	~EventLoopFixture();
	EventLoopFixture(const EventLoopFixture&) = delete;
	EventLoopFixture& operator=(const EventLoopFixture&) = delete;

	// One turn: waits at most waitMs for socket or timer activity and
	// dispatches it, then processes the posted events and the idle work
	// (which deletes objects scheduled for destruction).
	void Pump(int waitMs = 10);
	// Pumps until condition() holds or timeoutMs have passed; returns the
	// last value of condition(). The time-out is only a guard against a test
	// that would hang.
	bool PumpUntil(const std::function<bool()>& condition, int timeoutMs = 10000);
	// Pumps for about that long (to let events that are not expected show
	// up).
	void PumpFor(int milliseconds);

private:
	std::unique_ptr<wxAppConsole> m_ownApp;
	std::unique_ptr<wxEventLoopBase> m_loop;
	wxEventLoopBase* m_previous = nullptr;
};

} // namespace tolvo_test
