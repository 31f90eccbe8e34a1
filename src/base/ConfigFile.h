#pragma once

// Checking and recovering the configuration file ("tolvo.conf") before the
// preferences are read from it, and the rule for its ".bak" copy.
//
// A configuration that cannot be read must never cost the user the settings
// (and the private destination keys) of the last good run: a damaged file is
// kept aside under a name of its own, its ".bak" copy is loaded when that one
// reads cleanly, and the ".bak" copy is only ever made from a file that reads
// without errors.

#include "base/FilePath.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

class wxConfigBase;
class wxFileConfig;

// A configuration file above this size is not read: it cannot be one the
// program wrote, and parsing it would take the start-up's time and memory.
constexpr uint64_t MaxConfigFileSize = 4 * 1024 * 1024;

struct ConfigFileCheck {
	enum Result {
		Missing,    // no such file
		Good,       // read and parsed without errors
		TooLarge,   // above MaxConfigFileSize; not read
		Unreadable, // exists but cannot be read (rights, an I/O error)
		Damaged     // read, but not a configuration the program wrote
	};
	Result result = Missing;
	// What is wrong, for the log (empty for Missing and Good).
	wxString problem;
	uint64_t size = 0;
};

// Reads and parses the file without changing anything. Damaged means: empty,
// cut off in the middle of a line, holding NUL bytes, or a line the
// configuration parser rejects.
ConfigFileCheck CheckConfigFile(const CFilePath& path);

// The same check on file contents already in memory.
ConfigFileCheck CheckConfigText(const std::string& bytes);

// The first of name + ".damaged", name + ".damaged.1", ".damaged.2", ...
// that does not exist yet.
CFilePath NextDamagedConfigName(const CFilePath& path);

// Copies every entry of every group of from into to (values read
// literally).
void CopyConfigEntries(wxConfigBase& from, wxConfigBase& to);

// What OpenConfiguration did.
struct ConfigOpenOutcome {
	// The configuration to install; null when start-up must not go on.
	wxFileConfig* config = nullptr;
	// The configuration in use was read without errors (from the file or
	// from its backup); only then may the ".bak" copy be made from it.
	bool readCleanly = false;
	// A configuration file was there (readable or damaged).
	bool fileExisted = false;
	// Why start-up must not go on (config is null).
	wxString fatalError;
};

// Opens the configuration file for start-up: a missing or good file as it
// is; a file above MaxConfigFileSize or one that cannot be read is refused
// (left untouched). A damaged file is renamed aside (NextDamagedConfigName);
// its ".bak" copy then replaces it when that reads cleanly, otherwise what
// could be read of the damaged file is written anew. Each recovery is one
// critical log line.
ConfigOpenOutcome OpenConfiguration(const CFilePath& file);

// The backup of path: path with ".bak" appended.
CFilePath ConfigBackupPath(const CFilePath& path);

// Takes each of the keys from the backup file into config when config has
// no usable value for it and the backup (which must read cleanly) has one;
// usable decides. Each key taken is logged by name (never its value).
// Returns the keys taken.
std::vector<wxString> RestoreKeysFromBackup(wxConfigBase& config, const CFilePath& backup,
	const std::vector<wxString>& keys, bool (*usable)(const wxString& value));

// The shutdown's copy of the configuration file to its ".bak" name, made
// only when the file reads cleanly now (and the start-up read it cleanly);
// the copy is readable by the owner only. False when no copy was made.
bool BackupConfigFile(const CFilePath& path, bool readCleanlyAtStart);
