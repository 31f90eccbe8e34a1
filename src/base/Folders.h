#pragma once

// Where the program keeps its files, portable operation, translations, the
// table of user-interface languages and the console password prompt.
//
// The folder functions cache their first answer for the rest of the run;
// everything here is meant for the main thread (start-up and the
// preferences dialog).

#include "base/FilePath.h"

#include <wx/intl.h>
#include <wx/string.h>

#include <array>
#include <cstddef>
#include <cstdio>

// Name of the marker file next to the executable that switches portable
// mode on: the configuration then lives in the executable's folder.
extern const wxChar* const PortableMarkerName; // "thisIsTolvoConfigDir"

// The folder of the running executable, without a trailing separator
// (Linux: the target of /proc/self/exe). Cached; the first call also sets
// the portable marker path.
const wxString& GetExecutableDir();

// The full path of the portable marker file (the executable folder joined
// with PortableMarkerName). The preferences dialog creates or deletes this
// file to switch portable mode for the next start.
const CFilePath& GetPortableMarkerPath();

// True when the portable marker file exists right now.
bool IsPortableMode();

// Switches portable mode for the next start: on creates the marker file,
// readable and writable by its owner only (an existing marker is left as
// it is); off deletes it (no marker is no error). A failure is logged as a
// critical line ("Error when creating the portable-mode marker (<path>):
// <system error>", likewise "deleting") and the result is false; so is a
// call while the program's folder is unknown.
bool SetPortableMarker(bool on);

// The default configuration folder, always ending with a path separator,
// cached on first use: the executable folder in portable mode, otherwise
// $HOME/.tolvo/. Outside portable mode a missing folder is created with
// permissions 0700 (it holds keys and password digests); an existing one
// is left as it is.
const wxString& GetConfigDir();

// The program's read-only data folder: the installation prefix followed by
// "/share/tolvo" (the prefix as the toolkit determines it from the
// executable's location, "/usr/local" when it cannot tell). The toolkit's
// own data folder is not used because it follows the display name of the
// application ("Tolvo"), while the installed folder is lower-case.
wxString GetDataDir();

// Initialises the locale for the language (with the toolkit's default
// catalogue), adds the catalogue search prefixes "locale" in GetDataDir()
// and "locale" in GetExecutableDir(), in that order, and returns whether
// the "tolvo" catalogue was added. A missing catalogue is no error: the
// result is simply false. The locale must not have been initialised yet.
bool InitLocaleCatalogs(wxLocale& locale, int language);

// Language id of a locale name such as "de_DE.UTF-8@euro": only the text
// before the first "." and then before the first "@" is looked up among the
// toolkit's languages (canonical names and descriptions). Generic Chinese
// is returned as Chinese (Traditional). Empty or unknown: 0 (system
// default).
int LanguageNameToId(const wxString& name);

// The toolkit's canonical locale name of the language id; empty for 0
// (system default) and for unknown ids.
wxString LanguageIdToName(int id);

// Makes sure the toolkit knows every language of the table. Asturian ("ast")
// is the only one older toolkit builds lack; it is added, left-to-right,
// when missing. Returns whether a language was added. Call once at start-up
// before the locale is set up.
bool RegisterExtraLanguages();

// One user-interface language.
struct LanguageTableRow {
	// The toolkit's language id (wxLANGUAGE_*); 0 is the system default.
	int id;
	// Whether a translation for it was found (filled by the preferences).
	bool available;
	// Text shown in the language choice (filled by the preferences).
	wxString displayText;
	// English name, marked for translation.
	wxString englishName;
};

constexpr size_t LanguageTableSize = 37;

// The user-interface languages in display order; row 0 is the system
// default and is available from the start.
extern std::array<LanguageTableRow, LanguageTableSize> g_languageTable;

// Asks for the password of a remote-control connection on the console and
// returns its MD5 digest as 32 upper-case hexadecimal digits, never the
// typed text. An empty line prints "No empty password allowed." and asks
// again. When the input is a terminal, echo is off while the password is
// typed and is restored on every way out (return, exception, or a hang-up,
// interrupt, quit or terminate signal). At most 511 characters of a line
// count; the rest of a longer line is discarded. On end of input (or a read
// error) "No password given." is printed and the result is empty.
wxString PromptConsolePassword(FILE* in = stdin, FILE* out = stdout);

namespace folders_detail {

// Forgets every cached folder so that the next call looks again. A non-empty
// executableDir is taken as the executable folder instead of the real one.
// For tests only.
void ResetCaches(const wxString& executableDir = wxEmptyString);

} // namespace folders_detail
