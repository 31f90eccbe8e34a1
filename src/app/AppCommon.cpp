/*
 * Carries the program from its command line to loaded preferences, and decides whether start-up
 * goes on, ends normally or ends as a failure. SetupCommon drives the rest in a fixed order: the
 * command line settles the folder, the folder is checked, an optional reset and the passed links
 * are dealt with, and then the single-instance lock picks one of two paths. A first instance opens
 * configuration, log and preferences; a second one leaves its request in the hand-over file and
 * ends. The steps share the configuration folder, the parsed options and m_setupEnd, so none of
 * them can be moved ahead of the parsing.
 */
#include "app/AppCommon.h"

#include "app/AlertPrompt.h"
#include "app/LinkHandover.h"
#include "base/ConfigFile.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FileHelpers.h"
#include "base/Folders.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "base/I2PAddress.h"
#include "servers/ED2KLink.h"
#include "servers/MagnetLink.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/snglinst.h>
#include <wx/utils.h>
#include <wx/wxcrtvararg.h>

#include <cstdio>
#include <limits>
#include <memory>

// A const object at namespace scope is private to its source file by default; the extern
// declaration in the header is what makes this one visible to others.
const wxChar* const TolvoVersion = wxT("2.3.2");

namespace {

// The lock is created under this name inside the configuration folder, so instances with different
// folders do not exclude each other.
const wxChar* const LockName = wxT("veskLock");
const wxChar* const LinksFileName = wxT("ED2KLinks");

// An 8-bit copy of the text in the local encoding.
std::string ToLocal8(const wxString& text)
{
	// The buffer's data can be a null pointer, from which a std::string must not be built; the
	// result is then an empty string.
	const wxCharBuffer buffer = WideToLocal(text);
	return std::string(buffer.data() ? buffer.data() : "");
}

// The text of a destination's private key: longer than the destination
// itself, in I2P base64.
bool IsUsableDestinationKey(const wxString& text)
{
	// A text of exactly TEXT_LENGTH could hold no more than the destination, so it is refused too.
	// OpenFirstInstance hands this function to RestoreKeysFromBackup as the test for a key.
	if (text.length() <= CI2PAddress::TEXT_LENGTH) {
		return false;
	}
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar::value_type c = (*it).GetValue();
		const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
			|| c == '~' || c == '=';
		if (!ok) {
			return false;
		}
	}
	return true;
}

// Covers 0x00 to 0x1F and 0x7F, so tabs count as well as line ends. CheckPassedLink runs it on the
// trimmed text, where white space at either end no longer matters.
bool HasControlCharacters(const wxString& text)
{
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar c = *it;
		if (c < 0x20 || c == 0x7F) {
			return true;
		}
	}
	return false;
}

} // namespace

// The configuration folder stays empty here. Until ParseCommandLine has set it, the path getters
// return bare file names without a folder.
CdarnoAppCommon::CdarnoAppCommon()
	: m_logFileName(wxT("logfile"))
	, m_appName(wxT("Tolvo"))
	, m_configFileName(wxT("tolvo.conf"))
{
}

// Defined here and not in the header, because deleting the wxSingleInstanceChecker needs its full
// type, which the header only declares.
CdarnoAppCommon::~CdarnoAppCommon() = default;

wxString CdarnoAppCommon::BuildFullVersionText() const
{
	return m_appName + wxT(" ") + GetVersionText();
}

// Plain joining works because m_configDir ends with a separator; any new way of setting the folder
// has to keep that.
CFilePath CdarnoAppCommon::GetConfigFilePath() const
{
	return CFilePath(m_configDir + m_configFileName);
}

CFilePath CdarnoAppCommon::GetLinksFilePath() const
{
	return CFilePath(m_configDir + LinksFileName);
}

// The answer matters to CheckDirectory: without a prompt, the default answer for the style decides
// whether its fallback folder is tried.
int CdarnoAppCommon::ShowAlert(const wxString& message, const wxString& title, int style) const
{
	if (m_prompt) {
		return m_prompt->ShowAlert(message, title, style);
	}
	return CAlertPrompt::DefaultAnswer(style);
}

bool CdarnoAppCommon::SetupCommon(int argc, wxChar** argv)
{
	// Failure is assumed from the start, so an early return needs no code of its own to report it.
	// Only the normal ends and the full success overwrite this value.
	m_setupEnd = SetupFailed;
	if (wxTheApp) {
		wxTheApp->SetAppName(m_appName);
	}
	m_fullVersion = ToLocal8(BuildFullVersionText());
	const wxString osDescription = wxGetOsDescription();
	m_osDescription = ToLocal8(osDescription);
	// Keeps the first word: "Linux 6.1 x86_64" gives "Linux". A description that is empty or
	// begins with a blank gives an empty name, hence the substitute below.
	m_osName = osDescription.BeforeFirst(wxT(' '));
	if (m_osName.empty()) {
		m_osName = wxT("Unknown");
	}

	if (!ParseCommandLine(argc, argv)) {
		return false;
	}

	AddLogLineNS(_("Initialising ") + BuildFullVersionText());

	CFilePath configDir;
	if (!CheckDirectory(wxT("configuration"), CFilePath(m_configDir), CFilePath(), configDir, true)) {
		return false;
	}

	// Has to come before OpenFirstInstance, which would otherwise load the old settings.
	if (m_resetConfig) {
		ResetConfig();
	}

	if (!m_links.IsEmpty()) {
		// Written before the lock is tried, so the links are in the hand-over file whichever
		// instance this turns out to be. SignalRunningInstance later reports the count kept here.
		m_linksWritten = WriteLinksFile(m_links, m_category);
	}

	AddLogLineNS(_("Checking if there is an instance already running..."));

	m_singleInstance.reset(new wxSingleInstanceChecker());
	if (!m_singleInstance->Create(LockName, m_configDir)) {
		// Without the lock nothing keeps a second instance out of the
		// folder, and two instances would overwrite each other's files.
		AddLogLineCS((CTextFormatter(_("Could not create the single-instance lock (%s%s); not starting, as another instance might be using this folder."))
			% m_configDir % LockName).GetString());
		m_singleInstance.reset();
		return false;
	}

	if (m_singleInstance->IsAnotherRunning()) {
		SignalRunningInstance();
		m_setupEnd = SetupDone;
		return false;
	}

	if (!OpenFirstInstance()) {
		return false;
	}
	m_setupEnd = SetupContinue;
	return true;
}

bool CdarnoAppCommon::ParseCommandLine(int argc, wxChar** argv)
{
	wxCmdLineParser parser(argc, argv);
	parser.AddSwitch(wxT("v"), wxT("version"), _("Displays the current version number."));
	parser.AddSwitch(wxT("h"), wxT("help"), _("Displays this information."), wxCMD_LINE_OPTION_HELP);
	parser.AddOption(wxT("c"), wxT("config-dir"), _("read config from <dir> instead of home"));
	parser.AddOption(wxEmptyString, wxT("geometry"),
		_("Sets the geometry of the app.\n\t<str> uses the same format as standard X11 apps:\n\t[=][<width>{xX}<height>][{+-}<xoffset>{+-}<yoffset>]"));
	parser.AddSwitch(wxT("o"), wxT("log-stdout"), _("Print log messages to stdout."));
	parser.AddSwitch(wxT("r"), wxT("reset-config"), _("Resets config to default values."));
	parser.AddOption(wxT("w"), wxT("use-darnoweb"), _("Specify location of darnoweb binary."));
	parser.AddOption(wxT("t"), wxT("category"), _("Set category for passed ED2K links."), wxCMD_LINE_VAL_NUMBER);
	parser.AddParam(_("ED2K link"), wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);

	// The parser shows the usage text itself, for "help" and for errors.
	const int result = parser.Parse(true);
	// Parse returns -1 when help was asked for, 0 on success and a positive number for a syntax
	// error. The last case keeps the SetupFailed that SetupCommon set beforehand.
	if (result == -1) {
		m_setupEnd = SetupDone;
		return false;
	}
	if (result != 0) {
		return false;
	}

	// Answered before the folder is settled, so asking for the version neither creates a folder
	// nor takes the lock.
	if (parser.Found(wxT("version"))) {
		wxPrintf(wxT("%s (OS: %s)\n"), BuildFullVersionText(), m_osName);
		std::fflush(stdout);
		m_setupEnd = SetupDone;
		return false;
	}

	wxString configDir;
	if (parser.Found(wxT("config-dir"), &configDir)) {
		// DirName takes the whole text as a folder, even without a trailing separator. Started in
		// /home/u, "conf/../data" becomes "/home/u/data/": made absolute, dots resolved, separator
		// added.
		wxFileName dir = wxFileName::DirName(configDir);
		dir.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
		m_configDir = dir.GetPathWithSep();
	} else {
		// The folder default (~/.tolvo/, or the executable's folder when
		// portable), not this object's own, still empty, folder.
		m_configDir = ::GetConfigDir();
	}

	if (parser.Found(wxT("log-stdout"))) {
		theLogger.SetEchoToStdout(true);
		AddLogLineNS(_("Logging to stdout enabled"));
	}
	m_geometryEnabled = parser.Found(wxT("geometry"), &m_geometry);
	m_resetConfig = parser.Found(wxT("reset-config"));
	m_useDarnoweb = parser.Found(wxT("use-darnoweb"), &m_darnowebPath);

	long category = 0;
	m_category = 0;
	if (parser.Found(wxT("category"), &category)) {
		// A category is an unsigned number; anything else means the
		// default category, as no link could be filed under it.
		if (category > 0 && static_cast<unsigned long>(category) <= std::numeric_limits<uint32_t>::max()) {
			// Where long has 64 bits, 4294967296 is one above the limit and leaves m_category at
			// 0, as -1 does; CheckPassedLink then adds no suffix.
			m_category = static_cast<uint32_t>(category);
		}
	}

	m_links.Clear();
	for (size_t i = 0; i < parser.GetParamCount(); ++i) {
		m_links.Add(parser.GetParam(i));
	}
	return true;
}

// Tries path first and the fallback at most once: the recursive call passes an empty fallback, so
// it ends in success or in the fatal alert. out is set on each way out.
bool CdarnoAppCommon::CheckDirectory(const wxString& description, const CFilePath& path,
	const CFilePath& fallback, CFilePath& out, bool ownerOnly)
{
	wxString message;
	if (path.IsOk() && path.IsDir(CFilePath::dirReadable | CFilePath::dirWritable)) {
		out = path;
		return true;
	}
	if (path.IsOk() && path.DirExists()) {
		message = (CTextFormatter(_("Permissions on the %s directory too strict!\nTolvo cannot proceed. To fix this, you must set read/write/exec\npermissions for the folder '%s'"))
			% description % path).GetString();
	} else {
		// The flags value 0 creates just the last folder of the path, so with ownerOnly a missing
		// parent folder makes this fail.
		const bool created = path.IsOk() &&
			(ownerOnly ? wxFileName::Mkdir(path.GetFileSystemName(), 0700, 0) : CFilePath::MakeDir(path));
		if (created) {
			out = path;
			return true;
		}
		message = (CTextFormatter(_("Could not create the %s directory at '%s'.")) % description % path).GetString();
	}

	// A fallback naming the same folder is skipped, as it would only repeat the failure just seen.
	if (fallback.IsOk() && !CFilePath::AreSameFileNames(path.GetFileSystemName(), fallback.GetFileSystemName())) {
		message += _("\nAttempting to use default directory at location \n'") +
			fallback.GetPrintableName() + wxT("'.");
		if (ShowAlert(message, _("Error accessing directory."), wxOK | wxCANCEL | wxICON_ERROR) ==
			wxCANCEL) {
			out = CFilePath();
			return false;
		}
		return CheckDirectory(description, fallback, CFilePath(), out, ownerOnly);
	}

	ShowAlert(message, _("Fatal error."), wxOK | wxICON_ERROR);
	out = CFilePath();
	return false;
}

void CdarnoAppCommon::ResetConfig()
{
	const CFilePath config = GetConfigFilePath();
	const wxString backupName = m_configFileName + wxT(".backup");
	const CFilePath backup(m_configDir + backupName);
	// Without a configuration there is nothing to reset, and the backup of
	// an earlier reset is the only copy left: keep it.
	if (!config.FileExists()) {
		return;
	}
	if (backup.FileExists() && !wxRemoveFile(backup.GetFileSystemName())) {
		LogFileError(false, backup, wxT("removing"));
		return;
	}
	// If this or the removal above fails, the problem is logged and start-up carries on with the
	// settings still in place.
	if (!wxRenameFile(config.GetFileSystemName(), backup.GetFileSystemName(), true)) {
		LogFileError(false, config, wxT("renaming"));
		return;
	}
	AddLogLineNS((CTextFormatter(_("Your settings have been reset to default values.\nThe old config file has been saved as %s.backup\n"))
		% m_configFileName).GetString());
}

wxString CdarnoAppCommon::MagnetToED2KLink(const wxString& magnet)
{
	return CMagnetLink(magnet).GetEd2kLink();
}

bool CdarnoAppCommon::CheckPassedLink(const wxString& link, wxString& line, uint32_t category) const
{
	wxString text = link;
	// The fields of an eD2k link are separated by "|", which often arrives escaped. Other escapes
	// are left as they are for the parser.
	text.Replace(wxT("%7C"), wxT("|"));
	text.Replace(wxT("%7c"), wxT("|"));
	text.Trim(true).Trim(false);

	if (text.StartsWith(wxT("magnet:"))) {
		const wxString converted = MagnetToED2KLink(text);
		if (converted.empty()) {
			AddLogLineCS((CTextFormatter(_("Cannot convert magnet link to eD2k: %s")) % ShowControlCharacters(link)).GetString());
			return false;
		}
		// The converted text takes the same road as a link given directly, including the control
		// character check and the parser.
		text = converted;
	}

	// A line end would smuggle a second command into the hand-over file.
	if (HasControlCharacters(text)) {
		AddLogLineCS((CTextFormatter(_("Invalid eD2k link \"%s\" - ERROR: %s")) % ShowControlCharacters(text) %
			wxT("the link contains control characters")).GetString());
		return false;
	}
	std::unique_ptr<CED2KLink> parsed;
	try {
		parsed = CED2KLink::ParseLink(text);
	} catch (const wxString& error) {
		AddLogLineCS((CTextFormatter(_("Invalid eD2k link \"%s\" - ERROR: %s")) % ShowControlCharacters(text) % error).GetString());
		return false;
	}

	// The line is rebuilt from the parsed link instead of copied from the input. What follows is
	// appended in a fixed order: sources first, category last.
	line = parsed->GetLinkText();
	if (parsed->GetKind() == ED2KLINK_FILE) {
		// The sources named in the link go along: the download reaches them
		// first. Their addresses were checked by the parser (no blank, no
		// control character); user hashes and crypt options are left out.
		const CED2KFileLink& file = static_cast<const CED2KFileLink&>(*parsed);
		if (file.HasSources()) {
			// Two sources A and B add "|sources,A,B|/" to the link.
			line += wxT("|sources");
			for (const CED2KFileLink::SourceEntry& source : file.GetSources()) {
				line += wxT(",") + source.addr;
			}
			line += wxT("|/");
		}
	}
	// Category 3 makes the line end in ":3". Other kinds of link are handed over without a
	// category, even if one was given.
	if (category != 0 && parsed->GetKind() == ED2KLINK_FILE) {
		line += (CTextFormatter(wxT(":%u")) % category).GetString();
	}
	return true;
}

bool CdarnoAppCommon::AppendToLinksFile(const wxArrayString& lines) const
{
	// The leading "::" is needed: the member function of the same name would otherwise hide the
	// free one.
	return ::AppendToLinksFile(GetLinksFilePath(), lines);
}

// A bad link drops out alone, while the good ones are appended in one call. When none is left, the
// hand-over file is not touched and 0 is returned.
size_t CdarnoAppCommon::WriteLinksFile(const wxArrayString& links, uint32_t category) const
{
	wxArrayString lines;
	for (size_t i = 0; i < links.GetCount(); ++i) {
		wxString line;
		if (CheckPassedLink(links[i], line, category)) {
			lines.Add(line);
		}
	}
	if (lines.IsEmpty()) {
		return 0;
	}
	if (!AppendToLinksFile(lines)) {
		AddLogLineC(_("Failed to open 'ED2KLinks', cannot add links."));
		return 0;
	}
	return lines.GetCount();
}

bool CdarnoAppCommon::OpenFirstInstance()
{
	AddLogLineNS(_("No other instances are running."));

	// The configuration holds private keys and password digests: the
	// preferences open it readable by the owner only. A damaged file is
	// kept aside and its backup loaded; one too large or unreadable ends
	// the start-up, leaving it untouched.
	const ConfigOpenOutcome config = OpenConfiguration(GetConfigFilePath());
	if (config.config == nullptr) {
		ShowAlert(config.fatalError, _("Fatal error."), wxOK | wxICON_ERROR);
		return false;
	}
	m_configReadCleanly = config.readCleanly;
	// Set returns the previous global configuration object, which the caller then owns; deleting
	// null is harmless. The new object must be in place before LoadAllItems fetches it through
	// Get.
	delete wxConfigBase::Set(config.config);
	if (config.fileExisted) {
		// A destination key lost from the file (a line cut off) would make
		// the node a stranger to its peers: the backup's copy is taken.
		RestoreKeysFromBackup(*config.config, ConfigBackupPath(GetConfigFilePath()),
			{ wxT("/i2p/tcpPrivKey"), wxT("/i2p/udpPrivKey"), wxT("/i2p/serverUdpPrivKey") },
			&IsUsableDestinationKey);
	}

	const CFilePath logFile(m_configDir + m_logFileName);
	// The earlier log is copied aside before OpenLogFile gets hold of its name.
	if (logFile.FileExists()) {
		CFilePath::BackupFile(logFile, wxT(".bak"));
	}
	if (!theLogger.OpenLogFile(logFile.GetFileSystemName())) {
		std::fputs("ERROR: unable to open log file\n", stderr);
		return false;
	}

	// The item table is built first, since loading the items depends on it.
	CPreferenceStore::BuildItemTable(m_configDir);
	CPreferenceStore::LoadAllItems(wxConfigBase::Get(true));

	if (m_useDarnoweb) {
		// Set after the items are loaded, so that the path from the command line wins over a
		// stored one.
		CPreferenceStore::WebServerPath = m_darnowebPath;
		AddLogLineNS((CTextFormatter(_("Using darnoweb in '%s'.")) % m_darnowebPath).GetString());
	}
	return true;
}

void CdarnoAppCommon::SignalRunningInstance()
{
	AddLogLineCS((CTextFormatter(_("There is an instance of %s already running")) % m_appName).GetString());
	AddLogLineNS((CTextFormatter(_("(lock file: %s%s)")) % m_configDir % LockName).GetString());

	// SetupCommon has already put the links into the hand-over file, so only the message remains.
	// The raise command below is for a start without links.
	if (!m_links.IsEmpty()) {
		const wxString noun = m_links.GetCount() == 1 ? _("link") : _("links");
		AddLogLineNS((CTextFormatter(_("passed %d %s to it, finished")) % m_linksWritten % noun).GetString());
		return;
	}

	wxArrayString lines;
	lines.Add(RaiseDialogCommand);
	if (AppendToLinksFile(lines)) {
		AddLogLineNS(_("Raising current running instance."));
	} else {
		AddLogLineCS(_("Failed to open 'ED2KFile', cannot signal running instance."));
	}
}
