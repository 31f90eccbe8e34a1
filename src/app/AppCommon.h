#pragma once

// CdarnoAppCommon: the part of the application object that runs before any
// other: it names the application, keeps the version and system texts for
// crash reports, parses the command line, settles the configuration folder,
// writes command-line links into the hand-over file "ED2KLinks", makes sure
// only one instance uses the folder, opens "tolvo.conf" and the log file and
// loads the preferences. It also checks the temporary and incoming folders.

#include "base/FilePath.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string>

class CAlertPrompt;
class wxSingleInstanceChecker;

// The program's version.
extern const wxChar* const TolvoVersion; // "2.3.2"

class CdarnoAppCommon {
public:
	// How SetupCommon ended when it returned false.
	enum SetupEnd {
		SetupContinue = 0, // true was returned: start-up goes on
		SetupDone = 1,     // help, version, or the links went to the running instance
		SetupFailed = 2    // a parse error or an unusable folder, lock or log file
	};

	CdarnoAppCommon();
	// Releases the single-instance lock.
	~CdarnoAppCommon();

	CdarnoAppCommon(const CdarnoAppCommon&) = delete;
	CdarnoAppCommon& operator=(const CdarnoAppCommon&) = delete;

	// Everything up to the loaded preferences; true to go on with start-up,
	// false to end the program (GetSetupEnd tells why).
	bool SetupCommon(int argc, wxChar** argv);
	SetupEnd GetSetupEnd() const { return m_setupEnd; }

	// Makes sure path is a usable folder (readable, writable), creating it
	// when missing: with permissions 0700 when ownerOnly is set, else 0777
	// less the umask. On a problem the user is told; with a usable fallback
	// that differs from path the user may go on with the fallback instead.
	// out receives the folder to use (empty on failure).
	bool CheckDirectory(const wxString& description, const CFilePath& path, const CFilePath& fallback,
		CFilePath& out, bool ownerOnly = false);

	// "Tolvo " and the version text with the toolkit it was built with.
	wxString BuildFullVersionText() const;

	// Normalises and checks one link given on the command line. line
	// receives the line to hand over (a file link gets ":" and the
	// category when it is not 0). Problems are logged; false drops the link.
	bool CheckPassedLink(const wxString& link, wxString& line, uint32_t category) const;
	// The ed2k link of a magnet link; empty when it cannot be converted.
	static wxString MagnetToED2KLink(const wxString& magnet);

	// Appends lines to the hand-over file (creating it), under the file's
	// "_lock" so that a running instance never reads or deletes it half
	// written. False when it could not be written.
	bool AppendToLinksFile(const wxArrayString& lines) const;
	// Checks each link and appends the good ones; returns how many were
	// written.
	size_t WriteLinksFile(const wxArrayString& links, uint32_t category) const;

	// The prompt alerts go through (not owned). Without one, alerts are
	// answered with their default button unseen.
	void SetAlertPrompt(CAlertPrompt* prompt) { m_prompt = prompt; }
	int ShowAlert(const wxString& message, const wxString& title, int style) const;

	// The configuration folder, with a trailing separator.
	const wxString& GetConfigDir() const { return m_configDir; }
	const wxString& GetConfigFileName() const { return m_configFileName; }
	const wxString& GetLogFileName() const { return m_logFileName; }
	const wxString& GetAppName() const { return m_appName; }
	// Full path of "tolvo.conf".
	CFilePath GetConfigFilePath() const;
	// Full path of the hand-over file "ED2KLinks".
	CFilePath GetLinksFilePath() const;

	// Whether the configuration in use was read without errors at start-up
	// (the shutdown's ".bak" copy is made only then).
	bool IsConfigReadCleanly() const { return m_configReadCleanly; }

	bool IsGeometryEnabled() const { return m_geometryEnabled; }
	const wxString& GetGeometry() const { return m_geometry; }

	// 8-bit copies for the crash report, made at start-up.
	const std::string& GetFullVersion8() const { return m_fullVersion; }
	const std::string& GetOsDescription8() const { return m_osDescription; }
	const wxString& GetOsName() const { return m_osName; }

private:
	// Runs the parser; false when start-up is to end here.
	bool ParseCommandLine(int argc, wxChar** argv);
	// Moves "tolvo.conf" to "tolvo.conf.backup".
	void ResetConfig();
	// The part of a first instance: configuration file, log file,
	// preferences.
	bool OpenFirstInstance();
	// The part of a second instance: hand over and end.
	void SignalRunningInstance();

	std::unique_ptr<wxSingleInstanceChecker> m_singleInstance;
	std::string m_fullVersion;
	std::string m_osDescription;
	wxString m_osName;
	bool m_geometryEnabled = false;
	wxString m_geometry;
	wxString m_logFileName;
	wxString m_appName;
	wxString m_configDir;
	wxString m_configFileName;

	// Values of the command line.
	bool m_resetConfig = false;
	bool m_useDarnoweb = false;
	wxString m_darnowebPath;
	uint32_t m_category = 0;
	wxArrayString m_links;
	size_t m_linksWritten = 0;

	CAlertPrompt* m_prompt = nullptr;
	bool m_configReadCleanly = false;
	SetupEnd m_setupEnd = SetupContinue;
};
