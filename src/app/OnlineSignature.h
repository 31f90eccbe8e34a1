#pragma once

// The online signature: two small text files in a folder the user chose that
// describe the node's current state for other programs (forum signature
// generators and the like):
//   "onlinesig.dat": server status, then the rates and waiting uploads;
//   "tolvosig.dat":  one value per line.
// The files are rewritten periodically, when the server connection changes
// and once in a zeroed form at shutdown. Every line ends with CR LF.
//
// Server names come from the servers themselves: they lose "|", CR and LF
// before they are written, so a name can neither add fields nor lines.

#include "base/FilePath.h"

#include <wx/string.h>

#include <cstdint>

class CdarnoApp;

// The values written, read at the moment of writing.
struct COnlineSigState {
	enum ServerState { NotConnected, Connecting, Connected };

	ServerState server = NotConnected;
	wxString serverName;
	// The server's destination text.
	wxString serverDestination;
	// The server gave a non-zero client id.
	bool highId = false;
	bool kadConnected = false;
	// Bytes per second.
	double downloadRate = 0;
	double uploadRate = 0;
	uint32_t waitingUploads = 0;
	uint64_t sharedFiles = 0;
	wxString nick;
	uint64_t totalDownloaded = 0;
	uint64_t totalUploaded = 0;
	uint64_t sessionDownloaded = 0;
	uint64_t sessionUploaded = 0;
	uint64_t uptimeSeconds = 0;
};

class COnlineSignature {
public:
	// The contents of the two files; zero gives the form written at shutdown
	// (nick, totals and version kept, everything else 0).
	static wxString BuildOnlineSigText(const COnlineSigState& state, bool zero);
	static wxString BuildTolvoSigText(const COnlineSigState& state, bool zero);

	// The text of the alert shown for a folder that does not exist.
	static wxString GetInvalidFolderText();

	// Sets the two paths in the folder when the feature is enabled and the
	// folder exists, clears them otherwise. False when the feature is
	// enabled but the folder does not exist (the caller tells the user).
	bool SetFolder(bool enabled, const CFilePath& folder);
	// Forgets both paths: nothing is written until SetFolder sets them.
	void Clear();

	// Paths are set: Update writes (while the feature is enabled).
	bool IsActive() const { return m_onlineSigPath.IsOk(); }
	const CFilePath& GetOnlineSigPath() const { return m_onlineSigPath; }
	const CFilePath& GetTolvoSigPath() const { return m_tolvoSigPath; }

	// Rewrites both files when the feature is enabled and the paths are
	// set. A file that cannot be created is logged and clears the paths for
	// the rest of the session; false then.
	bool Update(bool enabled, bool zero, const COnlineSigState& state);

private:
	CFilePath m_onlineSigPath;
	CFilePath m_tolvoSigPath;
};

// The state of the running node: server connection, Kademlia, statistics and
// the nick.
COnlineSigState CollectOnlineSigState(const CdarnoApp& app);
