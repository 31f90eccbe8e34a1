#pragma once

// The core application object started in a configuration folder the way the
// headless program runs it, for tests that need a whole node. Alerts are
// answered with OK. One at a time: the application is a process-wide
// singleton (g_app).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CdarnoApp;

namespace tolvo_test {

// Writes "tolvo.conf" of a node that uses the SAM bridge at 127.0.0.1:port
// with zero-hop tunnels and no automatic server or Kademlia connection;
// i2pLines are more lines of the "[i2p]" group ("key=value\n" each). The
// folder is made when missing.
void WriteNodeConfig(const std::string& configDir, uint16_t port, const std::string& i2pLines = std::string());

class HeadlessApp {
public:
	HeadlessApp();
	// Stops the application when it still runs.
	~HeadlessApp();
	HeadlessApp(const HeadlessApp&) = delete;
	HeadlessApp& operator=(const HeadlessApp&) = delete;

	// Makes the application, hands it to beforeInit (to change what must be
	// set before the start-up, such as the network retry delay) and runs
	// the start-up with "--config-dir configDir". True when it succeeded.
	bool Start(const std::string& configDir, const std::function<void(CdarnoApp&)>& beforeInit = nullptr);
	// Shutdown, exit, deletion; the configuration object goes too.
	void Stop();

	bool IsRunning() const { return static_cast<bool>(m_app); }
	CdarnoApp& App() const { return *m_app; }

private:
	class Prompt;
	std::unique_ptr<Prompt> m_prompt;
	std::unique_ptr<CdarnoApp> m_app;
	std::vector<std::wstring> m_args;
	std::vector<wchar_t*> m_argv;
};

} // namespace tolvo_test
