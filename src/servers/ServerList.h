#pragma once

// The list of known eD2k servers, in one order, persisted in "server.met"
// and "staticservers.dat" in the configuration folder. It merges lists
// fetched over HTTP, applies the IP filter to servers, keeps two rotations
// over the list (one for connecting, one for status pings) and sends the
// datagram status pings with their random challenge.
//
// Observers (the download queue's server observer, the global search) see
// additions and removals through the observable-queue events.
//
// Main thread only.

#include "app/NotifyHooks.h"
#include "files/ObservableQueue.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

class CFileDataIO;
class CI2PAddress;
class CProtocolPacket;
class CServer;
class CServerConnectionManager;

// What the statistics tree shows of the servers.
struct ServerListStatistics {
	uint64_t totalFiles = 0;
	uint64_t totalUsers = 0;
	uint32_t failed = 0;
	uint64_t workingUsers = 0;
	uint64_t workingFiles = 0;
	float occupation = 0.0f;
};

class CServerList : public CObservableQueue<CServer*>, public VeskNotify::IServerHooks {
public:
	// Where the status pings go: the connection manager's datagram send
	// (which frees the packet) while connected. Tests put their own here.
	struct Transport {
		std::function<bool()> isConnected;
		std::function<void(CProtocolPacket* packet, CServer* server)> sendDatagram;
		// Whether the node's public destination is known (an obfuscated
		// ping needs it); empty: the application's, else Kademlia's own.
		std::function<bool()> isPublicDestinationKnown;
	};

	// An empty list that keeps its files in folder (empty: the
	// configuration folder).
	explicit CServerList(const wxString& folder = wxString());
	// Saves server.met when the list was loaded and the eD2k network is on.
	~CServerList() override;

	CServerList(const CServerList&) = delete;
	CServerList& operator=(const CServerList&) = delete;

	// Loads "server.met" (falling back to "server.met.bak" when it is
	// damaged) and "staticservers.dat"; starts the auto-update when the
	// preferences ask for it. Returns the result of the server.met load.
	bool Init();

	// Takes ownership of the server only when it returns true. Loaders go
	// through CdarnoApp::AddServerToList, which adds the GUI row.
	bool AddServer(CServer* server, bool fromUser = false);
	// Adds and shows the row (what CdarnoApp::AddServerToList does).
	bool AddServerAndShow(CServer* server, bool fromUser);
	// Refuses the server of the current connection (with an alert).
	void RemoveServer(CServer* server) override;
	// Deletes every server (observers are told).
	void RemoveAllServers();

	CServer* GetServerByAddress(const wxString& addressText) const;
	// The server whose connect destination is the address: the full
	// destination must match, not only its 32-bit code.
	CServer* GetServerByUDPDestination(const CI2PAddress& address) const;

	void SetStaticServer(CServer* server, bool isStatic);
	// Sets a server's priority; a static server's line in
	// staticservers.dat is written again with it.
	void SetServerPriority(CServer* server, uint32_t priority);

	// Connect rotation: the next server of the pass, null at the end.
	CServer* GetNextServer(bool obfuscatedOnly);
	// Puts the connect rotation back to the first server.
	void ResetConnectPosition();
	// Status rotation: wraps around; null for an empty list.
	CServer* GetNextStatusServer();
	// Stable: high priority first, then normal, then low.
	void SortByPriority();

	ServerListStatistics GetServerStatistics() const;
	void GetUserFileTotals(uint64_t& users, uint64_t& files) const;
	std::vector<CServer*> CopyServers() const;
	// IServerHooks (the dead-server clean-up of the notification bridge).
	std::vector<CServer*> GetServers() override { return CopyServers(); }
	uint32_t GetFailedCount(const CServer* server) override;
	bool IsStatic(const CServer* server) override;
	size_t GetServerCount() const { return m_servers.size(); }

	// Removes every server the IP filter blocks.
	void FilterServers();

	// One status ping to the next server that is due.
	void SendNextStatusPing();
	void SetTransport(const Transport& transport) { m_transport = transport; }
	// The connection manager whose current server the list protects and
	// reconnects from; null: the application's.
	void SetConnectionManager(CServerConnectionManager* manager) { m_connection = manager; }
	CServerConnectionManager* GetConnectionManager() const { return m_connection; }

	// Server-list fetches over HTTP (file kinds 2 and 3). A fetch asked for
	// while another of kind 2 runs waits for it: both would share the
	// temporary file.
	bool DownloadServerMet(const wxString& url);
	void OnServerMetDownloaded(int result);
	void StartAutoUpdate();
	void OnAutoUpdateDownloaded(int result);

	// Reads or merges a server.met file; false when it was missing, of an
	// unknown format or damaged (the servers read before the damage stay).
	bool LoadServerMet(const wxString& path);
	bool SaveServerMet();
	// The server.met image of the list, and reading one (what the two
	// above do between the file and memory).
	void WriteServerMet(CFileDataIO& target) const;
	bool ReadServerMet(CFileDataIO& source, bool& damaged);

	void LoadStaticServers(const wxString& path);
	bool SaveStaticServers();

	// The name of a staticservers.dat line: "%" and "," (and line breaks)
	// as %XX, so that the line splits back into its three fields.
	static wxString EscapeStaticName(const wxString& name);
	static wxString UnescapeStaticName(const wxString& field);

	const wxString& GetFolder() const { return m_folder; }

protected:
	void OnObserverAttached(ObserverType* observer) override;

private:
	typedef std::list<CServer*> ServerSequence;

	bool IsCurrentServer(const CServer* server) const;
	// Moves the rotations off the position of a server about to go.
	void StepPositionsPast(ServerSequence::iterator it);
	bool LoadServerMetFile(const wxString& path, bool& damaged);
	bool IsConnected() const;
	bool IsPublicDestinationKnown() const;
	void SendDatagram(CProtocolPacket* packet, CServer* server);

	wxString m_folder;
	ServerSequence m_servers;
	// Address text -> server, for the duplicate check of large lists.
	std::unordered_map<std::wstring, CServer*> m_byAddress;
	wxString m_staticPath;
	uint8_t m_autoUpdatePosition = 0;
	ServerSequence::iterator m_connectPosition;
	ServerSequence::iterator m_statusPosition;
	wxString m_downloadUrl;
	bool m_downloadRunning = false;
	std::vector<wxString> m_waitingDownloads;
	bool m_loaded = false;
	// server.met was damaged at load: its next save must not replace the
	// backup the servers came from.
	bool m_metDamaged = false;
	Transport m_transport;
	CServerConnectionManager* m_connection = nullptr;
	CServerConnectionManager* Connection() const;
};
