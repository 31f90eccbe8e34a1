#pragma once

// Collects the log lines meant for the GUI log while it lives (one at a
// time: it takes the logger's GUI sink).

#include "base/Logger.h"

#include <wx/string.h>

#include <cstddef>
#include <vector>

namespace tolvo_test {

class LogCapture {
public:
	LogCapture()
	{
		theLogger.SetGuiSink([this](const wxString& line) {
			m_text += line;
			m_lines.push_back(line);
		});
	}
	~LogCapture() { theLogger.SetGuiSink(nullptr); }
	LogCapture(const LogCapture&) = delete;
	LogCapture& operator=(const LogCapture&) = delete;

	bool Contains(const wxString& text) const { return m_text.Contains(text); }
	// Whether one single line holds the text.
	bool HasLine(const wxString& text) const
	{
		for (const wxString& line : m_lines) {
			if (line.Contains(text)) {
				return true;
			}
		}
		return false;
	}
	size_t Count() const { return m_lines.size(); }
	const wxString& GetText() const { return m_text; }
	void Clear()
	{
		m_text.clear();
		m_lines.clear();
	}

private:
	wxString m_text;
	std::vector<wxString> m_lines;
};

} // namespace tolvo_test
