/*
 * Appends the hash straight to the configured address with no separator, so the setting must end
 * where the hash belongs; an empty result stops the launch.
 */
#include "gui/StatisticsPage.h"

#include "base/Hash.h"
#include "base/Preferences.h"
#include "gui/darnoDlg.h"

wxString BuildStatisticsPageUrl(const CMD4Digest& hash)
{
	if (CPreferenceStore::StatsServerURL.empty()) {
		return wxString();
	}
	return CPreferenceStore::StatsServerURL + hash.Encode();
}

bool OpenStatisticsPage(CdarnoDlg* window, const CMD4Digest& hash)
{
	const wxString url = BuildStatisticsPageUrl(hash);
	if (!window || url.empty()) {
		return false;
	}
	window->LaunchUrl(url);
	return true;
}
