/*
 * Decides whether a configuration file can be used, opens it or a replacement, and looks after its
 * ".bak" copy. CheckConfigFile judges the file by its type and size and passes the contents to
 * CheckConfigText, which has the toolkit parse them in memory. OpenConfiguration acts on that
 * verdict: it opens the file, refuses the start, or sets a damaged file aside and continues from
 * the backup or from the readable entries. BackupConfigFile applies the same check before it
 * replaces the backup. Parsing swaps the toolkit's active log target and assert handler for a
 * moment, and both are program-wide.
 */
#include "base/ConfigFile.h"

#include "base/Format.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"

#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace {

// Collects what the toolkit's configuration parser complains about while it
// lives, instead of letting it reach the log.
class CParseComplaints : public wxLog {
public:
	// Becomes the active log target on construction and puts the previous one back on destruction,
	// so nested objects must be destroyed in reverse order.
	CParseComplaints()
		: m_previous(wxLog::SetActiveTarget(this))
	{
	}
	~CParseComplaints() override { wxLog::SetActiveTarget(m_previous); }
	CParseComplaints(const CParseComplaints&) = delete;
	CParseComplaints& operator=(const CParseComplaints&) = delete;

	bool Any() const { return !m_first.empty(); }
	const wxString& First() const { return m_first; }

protected:
	void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
	{
		if (level <= wxLOG_Warning && m_first.empty()) {
			m_first = msg.empty() ? wxString(wxT("unreadable line")) : msg;
		}
	}

private:
	wxLog* m_previous;
	wxString m_first;
};

// The parser names the (here unnamed) file first: "file '', line 3: ...".
wxString WithoutEmptyFileName(wxString text)
{
	for (const wxChar* prefix : {wxT("file '', "), wxT("file '': ")}) {
		if (text.StartsWith(prefix, &text)) {
			break;
		}
	}
	text.Replace(wxT("\n"), wxT(" "));
	return text;
}

// A configuration object over file contents in memory; the caller keeps a
// CParseComplaints alive around it to hear what the parser rejected. The
// toolkit's asserts on malformed lines are off.
std::unique_ptr<wxFileConfig> ParseInMemory(const std::string& bytes)
{
	wxMemoryInputStream input(bytes.data(), bytes.size());
	const wxAssertHandler_t savedHandler = wxSetAssertHandler(nullptr);
	// The constructor reads the whole stream, so input may go away afterwards. An object made from
	// a stream has no file behind it and writes nothing to disk when it is deleted.
	std::unique_ptr<wxFileConfig> cfg(new wxFileConfig(input));
	wxSetAssertHandler(savedHandler);
	// Values must come back as they stand in the file: with expansion on, CopyGroup would write
	// the contents of an environment variable in place of a text such as "$HOME".
	cfg->SetExpandEnvVars(false);
	return cfg;
}

// Reads the whole file into bytes; false with the reason when it cannot.
bool ReadWholeFile(const CFilePath& path, uint64_t size, std::string& bytes, wxString& problem)
{
	std::FILE* file = std::fopen(path.GetFileSystemName().fn_str(), "rb");
	if (file == nullptr) {
		problem = GetSystemErrorText(errno);
		return false;
	}
	bytes.resize(static_cast<size_t>(size));
	// At most size bytes are read, the size the caller took from stat. An empty string has no
	// buffer to read into, so fread is skipped for it.
	const size_t got = bytes.empty() ? 0 : std::fread(&bytes[0], 1, bytes.size(), file);
	const bool failed = std::ferror(file) != 0;
	// Saved before fclose, which may change errno.
	const int error = errno;
	std::fclose(file);
	if (failed) {
		problem = GetSystemErrorText(error);
		return false;
	}
	// A file that changed size while being read is judged by what was read.
	bytes.resize(got);
	return true;
}

// Copies the entries of one group as text, then its subgroups by recursion. Targets are written by
// absolute path, so the current path of the destination does not matter, while that of the source
// is moved. The test for "/" avoids a double slash: group "A" in the root becomes "/A", and "B"
// inside it "/A/B".
void CopyGroup(wxConfigBase& from, wxConfigBase& to, const wxString& path)
{
	from.SetPath(path);
	wxString name;
	long cookie = 0;
	for (bool more = from.GetFirstEntry(name, cookie); more; more = from.GetNextEntry(name, cookie)) {
		wxString value;
		if (from.Read(name, &value)) {
			to.Write((path == wxT("/") ? path : path + wxT("/")) + name, value);
		}
	}
	// The names are collected first because the recursion moves the current path of from, and the
	// enumeration works on the group at that path.
	std::vector<wxString> groups;
	cookie = 0;
	for (bool more = from.GetFirstGroup(name, cookie); more; more = from.GetNextGroup(name, cookie)) {
		groups.push_back(name);
	}
	for (const wxString& group : groups) {
		CopyGroup(from, to, (path == wxT("/") ? path : path + wxT("/")) + group);
		from.SetPath(path);
	}
}

wxString FileNameOf(const CFilePath& path)
{
	return path.GetPrintableName().AfterLast(wxT('/'));
}

} // namespace

ConfigFileCheck CheckConfigText(const std::string& bytes)
{
	ConfigFileCheck check;
	check.size = bytes.size();
	// Damaged is the verdict until all tests have passed, so the early returns need to set just
	// the problem.
	check.result = ConfigFileCheck::Damaged;
	if (bytes.empty()) {
		check.problem = wxT("the file is empty");
		return check;
	}
	if (bytes.find('\0') != std::string::npos) {
		check.problem = wxT("the file holds NUL bytes");
		return check;
	}
	// A missing final line break is taken as a sign of a file cut short: "a=1" is refused, "a=1"
	// with a line break goes on to the parser.
	if (bytes.back() != '\n') {
		check.problem = wxT("the file ends in the middle of a line");
		return check;
	}
	CParseComplaints complaints;
	// The parsed object is dropped at once; what counts is whether complaints, which must exist
	// before this call, heard anything.
	ParseInMemory(bytes);
	if (complaints.Any()) {
		check.problem = WithoutEmptyFileName(complaints.First());
		return check;
	}
	check.result = ConfigFileCheck::Good;
	return check;
}

ConfigFileCheck CheckConfigFile(const CFilePath& path)
{
	ConfigFileCheck check;
	struct stat info;
	if (::stat(path.GetFileSystemName().fn_str(), &info) != 0) {
		// stat follows symbolic links, so a link whose target is gone also counts as missing.
		// Other errors, such as a folder without access, must not look like a first start and are
		// reported as unreadable.
		if (errno == ENOENT) {
			check.result = ConfigFileCheck::Missing;
		} else {
			check.result = ConfigFileCheck::Unreadable;
			check.problem = GetSystemErrorText(errno);
		}
		return check;
	}
	// Turned away before fopen, which could block on a named pipe.
	if (!S_ISREG(info.st_mode)) {
		check.result = ConfigFileCheck::Unreadable;
		check.problem = wxT("not a regular file");
		return check;
	}
	check.size = static_cast<uint64_t>(info.st_size);
	// Tested before reading, so that no buffer is allocated for an oversized file; a file of
	// exactly the limit still passes.
	if (check.size > MaxConfigFileSize) {
		check.result = ConfigFileCheck::TooLarge;
		check.problem = (CTextFormatter(wxT("%s, more than the %s a configuration file may have"))
			% FormatSize(check.size) % FormatSize(MaxConfigFileSize)).GetString();
		return check;
	}
	std::string bytes;
	if (!ReadWholeFile(path, check.size, bytes, check.problem)) {
		check.result = ConfigFileCheck::Unreadable;
		return check;
	}
	return CheckConfigText(bytes);
}

// Finds a free name without creating anything: ".damaged" first, then ".damaged.1", ".damaged.2"
// and so on. A directory counts as taken too, so earlier damaged copies are kept.
CFilePath NextDamagedConfigName(const CFilePath& path)
{
	const wxString base = path.GetFileSystemName() + wxT(".damaged");
	CFilePath candidate(base);
	for (unsigned n = 1; candidate.FileExists() || wxDirExists(candidate.GetFileSystemName()); ++n) {
		candidate = CFilePath(base + (CTextFormatter(wxT(".%u")) % n).GetString());
	}
	return candidate;
}

void CopyConfigEntries(wxConfigBase& from, wxConfigBase& to)
{
	// CopyGroup leaves from at another path, so the caller's path is put back afterwards.
	const wxString oldPath = from.GetPath();
	CopyGroup(from, to, wxT("/"));
	from.SetPath(oldPath);
}

CFilePath ConfigBackupPath(const CFilePath& path)
{
	return CFilePath(path.GetFileSystemName() + wxT(".bak"));
}

// Fills in either config or fatalError on each way out. A missing file counts as read cleanly,
// with fileExisted false.
ConfigOpenOutcome OpenConfiguration(const CFilePath& file)
{
	ConfigOpenOutcome outcome;
	const ConfigFileCheck check = CheckConfigFile(file);
	switch (check.result) {
		case ConfigFileCheck::Missing:
		case ConfigFileCheck::Good:
			outcome.config = CPreferenceStore::OpenConfigFile(file);
			outcome.readCleanly = true;
			outcome.fileExisted = check.result == ConfigFileCheck::Good;
			return outcome;
		// Too large and unreadable files may be intact, so these two cases stop here without
		// touching the file or trying the backup.
		case ConfigFileCheck::TooLarge:
			outcome.fatalError = (CTextFormatter(_("The configuration file %s is too large (%s). It is left as it is; move it away or make it smaller, then start Tolvo again."))
				% file % check.problem).GetString();
			return outcome;
		case ConfigFileCheck::Unreadable:
			outcome.fatalError = (CTextFormatter(_("The configuration file %s cannot be read (%s). It is left as it is; make it readable, then start Tolvo again."))
				% file % check.problem).GetString();
			return outcome;
		case ConfigFileCheck::Damaged:
			break;
	}

	outcome.fileExisted = true;
	const CFilePath backup = ConfigBackupPath(file);
	const ConfigFileCheck backupCheck = CheckConfigFile(backup);
	const CFilePath aside = NextDamagedConfigName(file);
	// The damaged file is moved, not copied, which frees its name for the backup or a new file.
	// The last argument forbids overwriting, so a file that appeared under the chosen name in the
	// meantime makes the rename fail.
	if (!wxRenameFile(file.GetFileSystemName(), aside.GetFileSystemName(), false)) {
		outcome.fatalError = (CTextFormatter(_("The configuration file %s cannot be read (%s), and it could not be kept aside as %s (%s). It is left as it is."))
			% file % check.problem % aside % GetSystemErrorText()).GetString();
		return outcome;
	}

	if (backupCheck.result == ConfigFileCheck::Good) {
		if (!CFilePath::CopyFile(backup, file, false)) {
			// Put the file back where it was: nothing may be lost.
			wxRenameFile(aside.GetFileSystemName(), file.GetFileSystemName(), false);
			outcome.fatalError = (CTextFormatter(_("The configuration file %s cannot be read (%s), and its backup %s could not be copied in its place."))
				% file % check.problem % backup).GetString();
			return outcome;
		}
		AddLogLineCS((CTextFormatter(_("The configuration file %s cannot be read (%s): loading its backup %s instead; the damaged file is kept as %s."))
			% FileNameOf(file) % check.problem % FileNameOf(backup) % aside).GetString());
		outcome.config = CPreferenceStore::OpenConfigFile(file);
		// The opened file is a copy of a backup that passed the check, so it may serve as the
		// source of the next backup.
		outcome.readCleanly = true;
		return outcome;
	}

	// No usable backup: go on with what can be read of the damaged file, in
	// a file written anew (the unreadable lines stay in the kept copy).
	std::string bytes;
	wxString problem;
	struct stat info;
	// If the kept copy cannot be examined, bytes stays empty and the configuration starts without
	// entries.
	if (::stat(aside.GetFileSystemName().fn_str(), &info) == 0) {
		ReadWholeFile(aside, static_cast<uint64_t>(info.st_size), bytes, problem);
	}
	outcome.config = CPreferenceStore::OpenConfigFile(file);
	{
		// The complaints are expected here and are swallowed unread. The block ends before Flush,
		// so that messages sent to wxLog while writing reach the normal target again.
		CParseComplaints complaints;
		std::unique_ptr<wxFileConfig> damaged = ParseInMemory(bytes);
		CopyConfigEntries(*damaged, *outcome.config);
	}
	outcome.config->Flush();
	// Handed on to BackupConfigFile, this false makes it leave the old backup alone, so a partly
	// recovered configuration does not replace it.
	outcome.readCleanly = false;
	AddLogLineCS((CTextFormatter(_("The configuration file %s cannot be read (%s) and has no readable backup: starting with what could be read of it; the damaged file is kept as %s."))
		% FileNameOf(file) % check.problem % aside).GetString());
	return outcome;
}

// Replaces keys that are absent or fail usable with the backup's values and returns the names of
// those replaced. A value from the backup must pass the same test; if it does not, the key stays
// as it was.
std::vector<wxString> RestoreKeysFromBackup(wxConfigBase& config, const CFilePath& backup,
	const std::vector<wxString>& keys, bool (*usable)(const wxString& value))
{
	std::vector<wxString> taken;
	std::unique_ptr<wxFileConfig> saved;
	for (const wxString& key : keys) {
		wxString current;
		if (config.Read(key, &current) && usable(current)) {
			continue;
		}
		// The backup is read when the first unusable key turns up and then kept for the rest, so a
		// configuration in order costs no file access here. An unusable backup ends the search,
		// and taken is still empty at that point.
		if (!saved) {
			struct stat info;
			std::string bytes;
			wxString problem;
			if (::stat(backup.GetFileSystemName().fn_str(), &info) != 0
				|| !ReadWholeFile(backup, static_cast<uint64_t>(info.st_size), bytes, problem)
				|| bytes.size() > MaxConfigFileSize
				|| CheckConfigText(bytes).result != ConfigFileCheck::Good) {
				return taken;
			}
			CParseComplaints complaints;
			saved = ParseInMemory(bytes);
		}
		wxString value;
		if (saved->Read(key, &value) && usable(value)) {
			config.Write(key, value);
			taken.push_back(key);
			AddLogLineCS((CTextFormatter(_("The stored %s was missing or damaged: it is taken from %s, so that the node keeps its I2P destination."))
				% key % FileNameOf(backup)).GetString());
		}
	}
	if (!taken.empty()) {
		config.Flush();
	}
	return taken;
}

bool BackupConfigFile(const CFilePath& path, bool readCleanlyAtStart)
{
	const CFilePath backup = ConfigBackupPath(path);
	if (!readCleanlyAtStart) {
		AddLogLineN((CTextFormatter(_("The configuration was not read cleanly at start-up: its backup %s is left as it is."))
			% FileNameOf(backup)).GetString());
		return false;
	}
	// The file is checked again as it is on disk now, because copying a damaged one would destroy
	// the last good backup.
	const ConfigFileCheck check = CheckConfigFile(path);
	if (check.result == ConfigFileCheck::Missing) {
		return false;
	}
	if (check.result != ConfigFileCheck::Good) {
		AddLogLineC((CTextFormatter(_("The configuration file %s cannot be read (%s): its backup %s is left as it is."))
			% FileNameOf(path) % check.problem % FileNameOf(backup)).GetString());
		return false;
	}
	// The suffix must agree with ConfigBackupPath: OpenConfiguration looks for the backup there,
	// and the file mode below is set through that path.
	if (!CFilePath::BackupFile(path, wxT(".bak"))) {
		return false;
	}
	// The copy holds the same private keys as the original.
	::chmod(backup.GetFileSystemName().fn_str(), S_IRUSR | S_IWUSR);
	return true;
}
