#pragma once

// Running the commands the user configured for an event (see UserEvents.h).
//
// A command is split into its arguments once, as the user wrote it
// (SplitCommandLine, ExternalProcess.h); the placeholders are then replaced
// inside each argument and the program is started from the argument vector,
// without a shell. Values that come from other peers (file names, nick
// names) therefore always stay inside the argument they were placed in, and
// their control characters and line breaks are dropped.
//
// Placeholders:
//   DownloadCompleted: %FILE (full path), %NAME (file name), %HASH (MD4 hash,
//                      32 upper-case hexadecimal digits), %SIZE (bytes),
//                      %DLACTIVETIME (the download's active time)
//   NewChatSession:    %SENDER
//   OutOfDiskSpace:    %PARTITION
//   ErrorOnCompletion: %FILE

#include "base/UserEvents.h"
#include "base/FilePath.h"
#include "base/Hash.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <utility>
#include <vector>

class CKnownFile;

// The file an event is about.
struct CUserEventFile {
	CFilePath fullPath;
	CFilePath name;
	CMD4Digest hash;
	uint64_t size = 0;
	// Seconds the download was active.
	uint32_t activeSeconds = 0;
};

// Placeholder texts and what they stand for.
typedef std::vector<std::pair<wxString, wxString>> UserEventValues;

// The placeholders of a file event (DownloadCompleted, ErrorOnCompletion).
UserEventValues GetUserEventValues(CUserEventTable::EventType event, const CUserEventFile& file);
// The placeholder of a text event (NewChatSession, OutOfDiskSpace).
UserEventValues GetUserEventValues(CUserEventTable::EventType event, const wxString& text);

// The argument vector of a command: the command split into arguments, then
// in each argument every placeholder replaced by its value without control
// characters. Each placeholder is matched in the command's own text only,
// never inside a value put in before. Empty for a blank command.
wxArrayString BuildUserEventArguments(const wxString& command, const UserEventValues& values);

// Runs the row's core command, then its GUI command, each when enabled, with
// the placeholders of the event filled in.
void RunUserEventCommands(CUserEventTable::EventType event, const UserEventValues& values);
void RunUserEventCommands(CUserEventTable::EventType event, const CUserEventFile& file);
// Chat sessions (the sender) and disk space (the partition).
void RunUserEventCommands(CUserEventTable::EventType event, const wxString& text);
// A finished download from its file record (name, hash, size and, for a
// download, its active time); fullPath is where the file ended up.
void RunUserEventCommands(CUserEventTable::EventType event, const CKnownFile* file,
	const CFilePath& fullPath = CFilePath());
