/*
 * Writes a node's configuration file and runs the core application through its life cycle inside a
 * test. Start builds a fresh application, installs the alert prompt, lets the caller adjust it and
 * calls OnInit with a made-up command line; Stop undoes this and also runs before each Start and
 * at destruction.
 */
#include "support/HeadlessApp.h"

#include "app/AlertPrompt.h"
#include "app/App.h"
#include "support/FileContents.h"

#include <wx/config.h>

#include <sys/stat.h>

namespace tolvo_test {

void WriteNodeConfig(const std::string& configDir, uint16_t port, const std::string& i2pLines)
{
	::mkdir(configDir.c_str(), 0700);
	WriteFileBytes(configDir + "/tolvo.conf",
		"[i2p]\nI2PServerInternal=0\nI2PServerIP=127.0.0.1\nI2PSamTcpPort=" + std::to_string(port)
			+ "\nI2PInboundHops=0\nI2POutboundHops=0\n" + i2pLines + "[Pexil]\nAutoconnect=0\n");
}

class HeadlessApp::Prompt : public CAlertPrompt {
public:
	int ShowAlert(const wxString&, const wxString&, int) override { return wxOK; }
};

HeadlessApp::HeadlessApp() : m_prompt(new Prompt()) {}

HeadlessApp::~HeadlessApp()
{
	Stop();
}

bool HeadlessApp::Start(const std::string& configDir, const std::function<void(CdarnoApp&)>& beforeInit)
{
	Stop();
	m_app.reset(new CdarnoApp());
	m_app->SetAlertPrompt(m_prompt.get());
	if (beforeInit) {
		beforeInit(*m_app);
	}
	m_args.clear();
	for (const std::string& arg : {std::string("tolvo"), std::string("--config-dir"), configDir}) {
		m_args.push_back(wxString::FromUTF8(arg.c_str()).ToStdWstring());
	}
	// The pointers are taken only once m_args is complete, because a growing vector could move its
	// strings and leave them dangling.
	m_argv.clear();
	for (std::wstring& arg : m_args) {
		m_argv.push_back(&arg[0]);
	}
	m_argv.push_back(nullptr);
	return m_app->OnInit(static_cast<int>(m_args.size()), m_argv.data());
}

void HeadlessApp::Stop()
{
	if (m_app) {
		m_app->ShutDown();
		m_app->OnExit();
		m_app.reset();
	}
	delete wxConfigBase::Set(nullptr);
}

} // namespace tolvo_test
