/*
 * Turns a program event into started processes. The file-record, file and text overloads of
 * RunUserEventCommands reduce their input to a list of placeholder values, then pass it to the
 * overload that looks up the event's row. From there a command is split, filled in and handed to
 * StartWatchedProcess. No state is kept here between calls, and a failed start ends in a log line,
 * not in a result for the caller.
 */
#include "app/UserEventCommands.h"

#include "app/ExternalProcess.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"

#include <wx/intl.h>

namespace {

// Starts one command of the row; a blank command runs nothing.
void RunUserEventCommand(const CUserEventRow& row, const wxString& command, const UserEventValues& values)
{
	const wxArrayString arguments = BuildUserEventArguments(command, values);
	if (arguments.IsEmpty()) {
		return;
	}
	if (StartWatchedProcess(arguments, new CTerminationProcess(command)) == 0) {
		AddLogLineC((CTextFormatter(_("Failed to execute command `%s' on `%s' event.")) %
			JoinCommandLine(arguments) % wxGetTranslation(row.displayName)).GetString());
	}
}

} // namespace

UserEventValues GetUserEventValues(CUserEventTable::EventType event, const CUserEventFile& file)
{
	UserEventValues values;
	values.emplace_back(wxT("%FILE"), file.fullPath.GetFileSystemName());
	// For other events %NAME and the rest are not in the list, so they stay in the command as
	// literal text.
	if (event == CUserEventTable::DownloadCompleted) {
		values.emplace_back(wxT("%NAME"), file.name.GetFileSystemName());
		values.emplace_back(wxT("%HASH"), file.hash.Encode());
		values.emplace_back(wxT("%SIZE"), (CTextFormatter(wxT("%llu")) % file.size).GetString());
		values.emplace_back(wxT("%DLACTIVETIME"), FormatDuration(file.activeSeconds));
	}
	return values;
}

UserEventValues GetUserEventValues(CUserEventTable::EventType event, const wxString& text)
{
	UserEventValues values;
	if (event == CUserEventTable::NewChatSession) {
		values.emplace_back(wxT("%SENDER"), text);
	} else if (event == CUserEventTable::OutOfDiskSpace) {
		values.emplace_back(wxT("%PARTITION"), text);
	}
	return values;
}

wxArrayString BuildUserEventArguments(const wxString& command, const UserEventValues& values)
{
	wxArrayString arguments = SplitCommandLine(command);
	for (size_t i = 0; i < arguments.GetCount(); ++i) {
		// This refers into the array, so the new text is built in result and stored after the
		// scan.
		const wxString& argument = arguments[i];
		wxString result;
		size_t pos = 0;
		while (pos < argument.length()) {
			bool replaced = false;
			for (const auto& value : values) {
				// An empty name would match everywhere and move pos by 0, so the loop would not
				// end. With "-f=%FILE" and the value "/a b", three characters are copied, the
				// match at 3 moves pos to 8, and the argument becomes "-f=/a b".
				if (!value.first.empty() && argument.compare(pos, value.first.length(), value.first) == 0) {
					result += StripControlCharacters(value.second);
					pos += value.first.length();
					replaced = true;
					break;
				}
			}
			if (!replaced) {
				result += argument[pos];
				++pos;
			}
		}
		arguments[i] = result;
	}
	return arguments;
}

void RunUserEventCommands(CUserEventTable::EventType event, const UserEventValues& values)
{
	// The cast turns a negative value into a huge one, so one comparison covers both ends.
	if (static_cast<size_t>(event) >= CUserEventTable::GetCount()) {
		return;
	}
	const CUserEventRow& row = CUserEventTable::GetRow(event);
	if (row.coreEnabled) {
		RunUserEventCommand(row, row.coreCommand, values);
	}
	if (row.guiEnabled) {
		RunUserEventCommand(row, row.guiCommand, values);
	}
}

void RunUserEventCommands(CUserEventTable::EventType event, const CUserEventFile& file)
{
	RunUserEventCommands(event, GetUserEventValues(event, file));
}

void RunUserEventCommands(CUserEventTable::EventType event, const wxString& text)
{
	RunUserEventCommands(event, GetUserEventValues(event, text));
}

void RunUserEventCommands(CUserEventTable::EventType event, const CKnownFile* file, const CFilePath& fullPath)
{
	CUserEventFile values;
	// Without a record the name and hash stay default and the size 0; the active time also stays 0
	// for a file that is no CPartFile.
	if (file) {
		values.name = file->GetFileName();
		values.hash = file->GetFileHash();
		values.size = file->GetFileSize();
		if (const CPartFile* download = dynamic_cast<const CPartFile*>(file)) {
			values.activeSeconds = download->GetDownloadActiveTime();
		}
	}
	values.fullPath = fullPath;
	RunUserEventCommands(event, values);
}
