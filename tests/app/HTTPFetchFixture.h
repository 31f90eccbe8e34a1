#pragma once

// Shared pieces of the HTTP fetch and IP filter tests: an application
// object that records the fetch results posted to it, the router's proxy
// settings pointed at a loopback proxy double, a log capture and an event
// pump for code whose results arrive as events.

#include "app/App.h"
#include "app/AppEvents.h"
#include "app/HTTPDownload.h"
#include "base/Logger.h"
#include "base/Preferences.h"

#include "support/HttpProxyDouble.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/utils.h>

#include <string>
#include <vector>

namespace tolvo_test {

// Runs the queued events (and the log lines of other threads) until the
// condition holds; false when it did not within a generous bound, which
// only guards against hanging.
template <class Condition>
bool PumpUntil(Condition condition)
{
	for (int round = 0; round < 10000; ++round) {
		if (wxTheApp) {
			wxTheApp->ProcessPendingEvents();
		}
		theLogger.ProcessPendingEvents();
		if (condition()) {
			return true;
		}
		wxMilliSleep(2);
	}
	return false;
}

// Collects the log lines meant for the GUI log while it lives.
class CapturedLog {
public:
	CapturedLog()
	{
		theLogger.SetGuiSink([this](const wxString& line) { m_text += line; });
	}
	~CapturedLog() { theLogger.SetGuiSink(nullptr); }
	CapturedLog(const CapturedLog&) = delete;
	CapturedLog& operator=(const CapturedLog&) = delete;

	bool Contains(const wxString& text) const { return m_text.Contains(text); }
	size_t Count(const wxString& text) const
	{
		size_t count = 0;
		for (size_t at = m_text.find(text); at != wxString::npos; at = m_text.find(text, at + text.length())) {
			++count;
		}
		return count;
	}
	const wxString& Text() const { return m_text; }
	void Clear() { m_text.clear(); }

private:
	wxString m_text;
};

struct FetchEnd {
	int32_t result;
	int32_t kind;
	wxString url;
};

// The application object as fetches see it (g_app), with preferences over
// a configuration file in the folder; it records every fetch end instead of
// handing it on.
class FetchApp : public CdarnoApp {
public:
	explicit FetchApp(const std::string& configDir)
		: m_config(wxString(), wxString(), wxString(configDir + "/tolvo.conf"), wxString(),
			  wxCONFIG_USE_LOCAL_FILE)
	{
		preferences = new CPreferenceStore(wxString(configDir + "/"), &m_config);
		Bind(VESK_EVT_HTTP_FINISHED, [this](CVeskInternalEvent& event) {
			ends.push_back(FetchEnd{GetHTTPResult(event), GetHTTPKind(event), event.GetText()});
		});
	}

	// Waits for the next count ends (beyond those already seen).
	bool WaitForEnds(size_t count)
	{
		return PumpUntil([this, count] { return ends.size() >= count; });
	}

	std::vector<FetchEnd> ends;

private:
	wxFileConfig m_config;
};

// Points the router's HTTP proxy settings at a proxy double on loopback and
// gives fetches bounds that suit tests; restores both afterwards.
class ProxyScope {
public:
	explicit ProxyScope(const HttpProxyDouble& proxy)
		: m_saved(CPreferenceStore::Proxy)
		, m_limits(CHTTPDownloadThread::GetLimits())
	{
		CPreferenceStore::Proxy.enabled = true;
		CPreferenceStore::Proxy.type = 2;
		CPreferenceStore::Proxy.host = wxT("127.0.0.1");
		CPreferenceStore::Proxy.port = proxy.Port();
		HTTPDownloadLimits limits;
		// Long enough never to fire by accident; tests of the time-out set
		// their own.
		limits.idleTimeoutMs = 30000;
		CHTTPDownloadThread::SetLimits(limits);
	}
	~ProxyScope()
	{
		CPreferenceStore::Proxy = m_saved;
		CHTTPDownloadThread::SetLimits(m_limits);
	}
	ProxyScope(const ProxyScope&) = delete;
	ProxyScope& operator=(const ProxyScope&) = delete;

private:
	CProxySettings m_saved;
	HTTPDownloadLimits m_limits;
};

} // namespace tolvo_test
