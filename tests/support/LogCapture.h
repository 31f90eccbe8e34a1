#pragma once

// Collects the log lines meant for the GUI log while it lives (one at a
// time: it takes the logger's GUI sink).

#include "base/Logger.h"

#include <wx/string.h>

namespace tolvo_test {

class LogCapture {
public:
	LogCapture()
	{
		theLogger.SetGuiSink([this](const wxString& line) { m_text += line; });
	}
	~LogCapture() { theLogger.SetGuiSink(nullptr); }
	LogCapture(const LogCapture&) = delete;
	LogCapture& operator=(const LogCapture&) = delete;

	bool Contains(const wxString& text) const { return m_text.Contains(text); }
	const wxString& GetText() const { return m_text; }
	void Clear() { m_text.clear(); }

private:
	wxString m_text;
};

} // namespace tolvo_test
