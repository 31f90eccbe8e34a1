/*
 * Lets a test drive a wx console event loop by hand: the constructor makes the loop active, and
 * both timed waits turn it in short Pump calls.
 */
#include "support/EventLoopFixture.h"

#include <wx/app.h>
#include <wx/evtloop.h>

#include <chrono>

namespace tolvo_test {

EventLoopFixture::EventLoopFixture()
{
	// An application that already exists is used as it is and stays out of m_ownApp, so the
	// destructor leaves it alone.
	if (wxTheApp == nullptr) {
		m_ownApp.reset(new wxAppConsole);
		wxApp::SetInstance(m_ownApp.get());
	}
	m_loop.reset(new wxConsoleEventLoop);
	m_previous = wxEventLoopBase::GetActive();
	wxEventLoopBase::SetActive(m_loop.get());
}

EventLoopFixture::~EventLoopFixture()
{
	// Whatever was released during the test is deleted now.
	Pump(0);
	// Comes before the reset, or the active loop would briefly be a deleted one.
	wxEventLoopBase::SetActive(m_previous);
	m_loop.reset();
	if (m_ownApp) {
		wxApp::SetInstance(nullptr);
		m_ownApp.reset();
	}
}

void EventLoopFixture::Pump(int waitMs)
{
	// A negative wait counts as 0; cast to unsigned it would become a huge timeout.
	m_loop->DispatchTimeout(static_cast<unsigned long>(waitMs < 0 ? 0 : waitMs));
	if (wxTheApp != nullptr) {
		wxTheApp->ProcessPendingEvents();
		wxTheApp->ProcessIdle();
	}
}

bool EventLoopFixture::PumpUntil(const std::function<bool()>& condition, int timeoutMs)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
	while (!condition()) {
		if (std::chrono::steady_clock::now() >= deadline) {
			// Last look, as the condition may have turned true since the loop's test.
			return condition();
		}
		Pump(5);
	}
	return true;
}

void EventLoopFixture::PumpFor(int milliseconds)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
	while (std::chrono::steady_clock::now() < deadline) {
		Pump(5);
	}
}

} // namespace tolvo_test
