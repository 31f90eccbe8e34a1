/*
 * Turns a snapshot of the node's state into two small text files. CollectOnlineSigState fills the
 * snapshot, the two Build functions format it without touching the object, and Update writes the
 * results. The object's own state is the pair of paths, which SetFolder sets together and Clear
 * empties together. Update writes nothing before a successful SetFolder, nor after a failed write
 * until SetFolder succeeds again.
 */
#include "app/OnlineSignature.h"

#include "app/App.h"
#include "app/AppCommon.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "kademlia/Kademlia.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"

#include <wx/filefn.h>
#include <wx/intl.h>

namespace {

const wxChar* const OnlineSigFileName = wxT("onlinesig.dat");
const wxChar* const TolvoSigFileName = wxT("tolvosig.dat");
const wxChar* const LineEnd = wxT("\r\n");

// A text from outside as one field of one line.
wxString CleanField(const wxString& text, bool dropBars)
{
	wxString result;
	result.reserve(text.length());
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar c = *it;
		// Dropped characters leave no gap: "A|B" becomes "AB" when bars are dropped.
		if (c == wxT('\r') || c == wxT('\n') || (dropBars && c == wxT('|'))) {
			continue;
		}
		result += c;
	}
	return result;
}

// A rate in kB/s.
wxString FormatRate(double bytesPerSecond)
{
	// One decimal is kept: 1536 bytes per second gives "1.5".
	return (CTextFormatter(wxT("%.1f")) % (bytesPerSecond / 1024.0)).GetString();
}

wxString FormatU64(uint64_t value)
{
	return (CTextFormatter(wxT("%llu")) % value).GetString();
}

void RemoveIfExists(const CFilePath& path)
{
	if (path.FileExists()) {
		::wxRemoveFile(path.GetFileSystemName());
	}
}

// Writes the text into a new file.
bool WriteSigFile(const CFilePath& path, const wxString& text, const wxString& failure)
{
	try {
		CFile file;
		if (!file.Create(path, false)) {
			AddLogLineC(failure);
			return false;
		}
		// The length passed to Write counts UTF-8 bytes, not characters, so a name or nick outside
		// ASCII is written whole.
		const wxScopedCharBuffer utf8 = text.utf8_str();
		file.Write(utf8.data(), static_cast<uint32_t>(utf8.length()));
		return file.Close();
	} catch (const CVeskException& e) {
		// The exception ends here: the caller sees the same false as for a failed Create, with the
		// reason as a second log line.
		AddLogLineC(failure);
		AddLogLineC(e.what());
		return false;
	}
}

} // namespace

wxString COnlineSignature::BuildOnlineSigText(const COnlineSigState& state, bool zero)
{
	// The zeroed form ignores the state completely.
	if (zero) {
		return wxString(wxT("0\n0.0|0.0|0")) + LineEnd;
	}
	wxString text;
	// Only a connected server adds fields; connecting and not connected both give a bare "0". Name
	// "A|B" with destination "xyz" gives "1|AB|xyz|xyz".
	if (state.server == COnlineSigState::Connected) {
		const wxString destination = CleanField(state.serverDestination, true);
		text = wxT("1|") + CleanField(state.serverName, true) + wxT("|") + destination + wxT("|") + destination;
	} else {
		text = wxT("0");
	}
	text += wxT("\n");
	text += FormatRate(state.downloadRate) + wxT("|") + FormatRate(state.uploadRate) + wxT("|") +
		(CTextFormatter(wxT("%d")) % state.waitingUploads).GetString();
	return text + LineEnd;
}

wxString COnlineSignature::BuildTolvoSigText(const COnlineSigState& state, bool zero)
{
	wxString text;
	auto add = [&text](const wxString& entry) { text += entry + LineEnd; };

	if (zero) {
		// Ten values in one entry: five for the server, then Kademlia, two rates, waiting uploads
		// and shared files. They must match the branch below in number and order.
		add(wxT("0\n0\n0\n0\n0\n0\n0.0\n0.0\n0\n0"));
	} else {
		// Each case yields five lines, so the values after them keep their line numbers whatever
		// the server status.
		switch (state.server) {
		case COnlineSigState::Connected: {
			const wxString destination = CleanField(state.serverDestination, true);
			add(wxT("1"));
			add(CleanField(state.serverName, true));
			add(destination);
			add(destination);
			add(state.highId ? wxT("H") : wxT("L"));
			break;
		}
		case COnlineSigState::Connecting:
			add(wxT("2\n0\n0\n0\n0"));
			break;
		case COnlineSigState::NotConnected:
			add(wxT("0\n0\n0\n0\n0"));
			break;
		}
		add(state.kadConnected ? wxT("2") : wxT("0"));
		add(FormatRate(state.downloadRate));
		add(FormatRate(state.uploadRate));
		add((CTextFormatter(wxT("%d")) % state.waitingUploads).GetString());
		add((CTextFormatter(wxT("%d")) % state.sharedFiles).GetString());
	}

	// Bars may stay in the nick because a value here ends at the line break, not at a bar.
	add(CleanField(state.nick, false));
	add(FormatU64(state.totalDownloaded));
	add(FormatU64(state.totalUploaded));
	add(TolvoVersion);

	if (zero) {
		add(wxT("0"));
		add(wxT("0"));
		add(wxT("0"));
	} else {
		add(FormatU64(state.sessionDownloaded));
		add(FormatU64(state.sessionUploaded));
		add(FormatU64(state.uptimeSeconds));
	}
	return text;
}

wxString COnlineSignature::GetInvalidFolderText()
{
	return _("The folder for Online Signature files you specified is INVALID!\n OnlineSignature will be DISABLED until you fix it on preferences.");
}

bool COnlineSignature::SetFolder(bool enabled, const CFilePath& folder)
{
	// Clearing first means that a disabled feature or a bad folder leaves no earlier paths in use.
	Clear();
	if (!enabled) {
		return true;
	}
	if (!folder.IsOk() || !folder.DirExists()) {
		return false;
	}
	m_onlineSigPath = folder.JoinPaths(CFilePath(OnlineSigFileName));
	m_tolvoSigPath = folder.JoinPaths(CFilePath(TolvoSigFileName));
	return true;
}

void COnlineSignature::Clear()
{
	m_onlineSigPath = CFilePath();
	m_tolvoSigPath = CFilePath();
}

bool COnlineSignature::Update(bool enabled, bool zero, const COnlineSigState& state)
{
	// Having nothing to write counts as success, so after a failure has cleared the paths, later
	// calls return true here.
	if (!enabled || !IsActive()) {
		return true;
	}
	// Both old files go first, so a reader never pairs a new file with an
	// old one.
	RemoveIfExists(m_onlineSigPath);
	RemoveIfExists(m_tolvoSigPath);
	// The second file is not attempted when the first one fails.
	if (!WriteSigFile(m_onlineSigPath, BuildOnlineSigText(state, zero), _("Failed to create OnlineSig File")) ||
		!WriteSigFile(m_tolvoSigPath, BuildTolvoSigText(state, zero), _("Failed to create Tolvo OnlineSig File"))) {
		Clear();
		return false;
	}
	return true;
}

COnlineSigState CollectOnlineSigState(const CdarnoApp& app)
{
	COnlineSigState state;
	// The connecting test counts only while no server is connected; without a connection manager
	// the default NotConnected stays.
	if (app.IsServerConnected()) {
		state.server = COnlineSigState::Connected;
	} else if (app.serverConnection && app.serverConnection->IsConnecting()) {
		state.server = COnlineSigState::Connecting;
	}
	if (app.serverConnection) {
		// Set whatever the connection status, but BuildTolvoSigText reads it only when connected.
		state.highId = app.serverConnection->GetClientId() != 0;
		if (const CServer* server = app.serverConnection->GetCurrentServer()) {
			state.serverName = server->name;
			state.serverDestination = server->GetConnectDestination().GetDestinationText();
		}
	}
	state.kadConnected = CKademlia::IsConnected();

	// A statistics node that does not exist leaves its value at the default 0.
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	if (nodes.MaxDownloadRate) {
		state.downloadRate = nodes.MaxDownloadRate->GetRate();
	}
	if (nodes.MaxUploadRate) {
		state.uploadRate = nodes.MaxUploadRate->GetRate();
	}
	if (nodes.WaitingUploads) {
		state.waitingUploads = nodes.WaitingUploads->GetValue();
	}
	if (nodes.SharedFileCount) {
		state.sharedFiles = nodes.SharedFileCount->GetValue();
	}
	if (nodes.SessionDownloaded) {
		state.sessionDownloaded = nodes.SessionDownloaded->GetValue();
	}
	if (nodes.SessionUploaded) {
		state.sessionUploaded = nodes.SessionUploaded->GetValue();
	}
	if (nodes.Uptime) {
		state.uptimeSeconds = nodes.Uptime->GetTimerSeconds();
	}
	state.nick = CPreferenceStore::Nick;
	state.totalDownloaded = CStatisticsCore::GetTotalDownloaded();
	state.totalUploaded = CStatisticsCore::GetTotalUploaded();
	return state;
}
