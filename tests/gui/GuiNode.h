#pragma once

// The GUI application object as the program makes it, for the GUI tests.

#include "gui/GuiApp.h"

#include <memory>
#include <string>
#include <vector>

namespace tolvo_gui_test {

// The application object as the program makes it, with "tolvo" as the
// whole command line (the default configuration folder).
class GuiNode {
public:
	bool Start()
	{
		m_args = {L"tolvo"};
		m_argv.clear();
		for (std::wstring& arg : m_args) {
			m_argv.push_back(&arg[0]);
		}
		m_argv.push_back(nullptr);
		m_app.reset(new CdarnoGuiApp());
		return m_app->OnInit(static_cast<int>(m_args.size()), m_argv.data()) && m_app->StartCoreTimer();
	}
	// The exit stage after the main loop; its exit code.
	int Exit()
	{
		const int code = m_app->OnExit();
		m_app.reset();
		return code;
	}
	CdarnoGuiApp& App() { return *m_app; }
	CdarnoDlg* Window() { return m_app ? m_app->GetMainWindow() : nullptr; }

private:
	std::unique_ptr<CdarnoGuiApp> m_app;
	std::vector<std::wstring> m_args;
	std::vector<wchar_t*> m_argv;
};

} // namespace tolvo_gui_test
