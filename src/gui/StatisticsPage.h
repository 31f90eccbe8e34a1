#pragma once

// The outside statistics page of a file, offered by the search result
// list's menu: the address "/Pexil/StatsServerURL" with the file hash
// appended, opened in the browser.

#include <wx/string.h>

class CdarnoDlg;
class CMD4Digest;

// "/Pexil/StatsServerURL" followed by the hash as 32 upper-case
// hexadecimal digits; empty while no address is set.
wxString BuildStatisticsPageUrl(const CMD4Digest& hash);

// Opens the page through the main window's browser launcher, which
// percent-encodes the text and hands it to the browser as one argument,
// never through a shell. False when there is no address or no window.
bool OpenStatisticsPage(CdarnoDlg* window, const CMD4Digest& hash);
