#include "app/CoreTick.h"

#include <atomic>

namespace {

std::atomic<uint32_t> s_uptimeSeconds{0};

// Clears the re-entrancy guard however the body is left.
class CTickGuard {
public:
	explicit CTickGuard(bool& flag) : m_flag(flag) { m_flag = true; }
	~CTickGuard() { m_flag = false; }
	CTickGuard(const CTickGuard&) = delete;
	CTickGuard& operator=(const CTickGuard&) = delete;

private:
	bool& m_flag;
};

} // namespace

uint32_t GetUptimeSeconds()
{
	return s_uptimeSeconds.load(std::memory_order_relaxed);
}

bool CCoreTick::Run(uint64_t nowMs, uint64_t onlineSigPeriodMs, CCoreTickJobs& jobs)
{
	s_uptimeSeconds.store(static_cast<uint32_t>(nowMs / 1000), std::memory_order_relaxed);

	if (!jobs.IsCoreRunning()) {
		return false;
	}

	// A quit request starts the shutdown and nothing else: the queues of a
	// core that is being taken down are not processed any more.
	if (jobs.IsQuitRequested()) {
		jobs.OnQuitRequest();
		return false;
	}

	if (m_inTick) {
		return false;
	}
	CTickGuard guard(m_inTick);

	jobs.ProcessUploadQueue();
	jobs.ProcessDownloadQueue();
	jobs.CalculateRates();

	// The mark advances by exactly one second so that seconds missed while
	// the main thread was blocked are recorded one per tick.
	if (IntervalExceeded(nowMs, m_statisticsMark, STATISTICS_INTERVAL)) {
		m_statisticsMark += STATISTICS_INTERVAL;
		jobs.RecordHistory();
	}

	const bool ready = jobs.IsNetworkReady();
	if (ready && IntervalExceeded(nowMs, m_coreSecondMark, CORE_SECOND_INTERVAL)) {
		m_coreSecondMark = nowMs;
		jobs.OnNetworkSecond();
	}

	// Advances whether or not the network is ready, so the listen socket's
	// upkeep runs at most 5 s after the network came up.
	if (IntervalExceeded(nowMs, m_fiveSecondMark, FIVE_SECOND_INTERVAL)) {
		m_fiveSecondMark = nowMs;
		if (jobs.IsNetworkReady()) {
			jobs.ProcessListenSocket();
		}
	}

	if (IntervalReached(nowMs, m_statisticsFileMark, STATISTICS_FILE_INTERVAL)) {
		m_statisticsFileMark = nowMs;
		jobs.SaveStatistics();
	}

	if (IntervalReached(nowMs, m_onlineSigMark, onlineSigPeriodMs)) {
		jobs.UpdateOnlineSignature();
		m_onlineSigMark = nowMs;
	}

	if (IntervalReached(nowMs, m_knownFileMark, KNOWN_FILE_INTERVAL)) {
		jobs.SaveKnownFiles();
		m_knownFileMark = nowMs;
	}

	if (jobs.IsNetworkReady()) {
		jobs.SendServerKeepAlive();
	}
	return true;
}
