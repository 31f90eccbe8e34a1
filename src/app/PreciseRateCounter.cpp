#include "app/PreciseRateCounter.h"

namespace {

// Spacing of the empty entries that prefill a new counter: one core tick.
const uint64_t kPrefillStep = 100;

} // namespace

CPreciseRateCounter::CPreciseRateCounter(uint32_t window, bool averageMode, uint64_t now)
	: m_window(window),
	  m_total(0),
	  m_rate(0.0),
	  m_maxRate(0.0),
	  m_pending(0),
	  m_averageMode(averageMode)
{
	if (averageMode) {
		return;
	}
	// A clock younger than the window reaches back to tick 0 only; the tick
	// never goes below 0 when it is lowered step by step.
	const uint64_t target = now > window ? now - window : 0;
	while (now > target) {
		m_tickHistory.push_front(now);
		m_byteHistory.push_front(0);
		now = now > kPrefillStep ? now - kPrefillStep : 0;
	}
	m_tickHistory.push_front(now);
}

void CPreciseRateCounter::AddBytes(uint32_t bytes)
{
	std::lock_guard<std::mutex> guard(m_lock);
	// Saturates rather than wrapping round to a tiny amount.
	m_pending = bytes > UINT32_MAX - m_pending ? UINT32_MAX : m_pending + bytes;
}

void CPreciseRateCounter::CalculateRate(uint64_t now)
{
	std::lock_guard<std::mutex> guard(m_lock);

	m_total += m_pending;
	m_byteHistory.push_back(m_pending);
	m_tickHistory.push_back(now);
	m_pending = 0;

	while (!m_byteHistory.empty() && now - m_tickHistory.front() > m_window) {
		m_total -= m_byteHistory.front();
		m_byteHistory.pop_front();
		m_tickHistory.pop_front();
	}

	if (m_averageMode) {
		if (!m_byteHistory.empty()) {
			m_rate = static_cast<double>(m_total) / static_cast<double>(m_byteHistory.size());
		}
	} else {
		const uint64_t span = now - m_tickHistory.front();
		if (span != 0) {
			m_rate = static_cast<double>(m_total) / (static_cast<double>(span) / 1000.0);
		}
	}

	if (m_maxRate < m_rate) {
		m_maxRate = m_rate;
	}
}

double CPreciseRateCounter::GetRate() const
{
	std::lock_guard<std::mutex> guard(m_lock);
	return m_rate;
}

double CPreciseRateCounter::GetMaxRate() const
{
	std::lock_guard<std::mutex> guard(m_lock);
	return m_maxRate;
}

void CPreciseRateCounter::Reset(uint32_t window)
{
	std::lock_guard<std::mutex> guard(m_lock);
	m_byteHistory.clear();
	m_tickHistory.clear();
	m_window = window;
	m_total = 0;
	m_pending = 0;
}

void CPreciseRateCounter::PrependEntry(uint64_t tick, uint32_t bytes)
{
	std::lock_guard<std::mutex> guard(m_lock);
	m_tickHistory.push_front(tick);
	m_byteHistory.push_front(bytes);
	m_total += bytes;
}

uint32_t CPreciseRateCounter::GetWindow() const
{
	std::lock_guard<std::mutex> guard(m_lock);
	return m_window;
}
