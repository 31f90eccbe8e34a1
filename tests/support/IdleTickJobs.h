#pragma once

// Core tick jobs that do nothing, so that only the tick's own bookkeeping
// runs. `running` is what IsCoreRunning answers (a tick of a core that is not
// running only stores the uptime); `networkReady` what IsNetworkReady answers.

#include "app/CoreTick.h"

namespace tolvo_test {

class IdleTickJobs : public CCoreTickJobs {
public:
	IdleTickJobs(bool running, bool networkReady) : m_running(running), m_networkReady(networkReady) {}

	bool IsCoreRunning() const override { return m_running; }
	bool IsQuitRequested() const override { return false; }
	void OnQuitRequest() override {}
	bool IsNetworkReady() const override { return m_networkReady; }
	void ProcessUploadQueue() override {}
	void ProcessDownloadQueue() override {}
	void CalculateRates() override {}
	void RecordHistory() override {}
	void OnNetworkSecond() override {}
	void ProcessListenSocket() override {}
	void SaveStatistics() override {}
	void UpdateOnlineSignature() override {}
	void SaveKnownFiles() override {}
	void SendServerKeepAlive() override {}

private:
	bool m_running;
	bool m_networkReady;
};

} // namespace tolvo_test
