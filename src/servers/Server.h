#pragma once

// CServer: the record of one eD2k index server. Where it is reached over
// I2P, what it reported about itself (name, description, version, users,
// files, limits, flags), how reliable it has been (failures, ping) and the
// state of the two challenge exchanges that run over datagrams (status
// ping, description request).
//
// The server list owns one record per known server; the stream socket of a
// connection holds a private copy of the record of the server it talks to.
// The fields are plain data; the list and the sockets keep them consistent.

#include "base/I2PAddress.h"
#include "files/KnownFileUpload.h"

#include <wx/string.h>

#include <cstdint>

class CFileDataIO;

// Tag ids of the server record in server.met and in tag lists of servers.
enum ServerTagId : uint8_t {
	ST_SERVERNAME = 0x01,
	ST_DESCRIPTION = 0x0B,
	ST_PING = 0x0C,
	ST_FAIL = 0x0D,
	ST_PREFERENCE = 0x0E,
	ST_DYNIP = 0x85,
	ST_MAXUSERS = 0x87,
	ST_SOFTFILES = 0x88,
	ST_HARDFILES = 0x89,
	ST_LASTPING = 0x90,
	ST_VERSION = 0x91,
	ST_UDPFLAGS = 0x92,
	ST_AUXPORTSLIST = 0x93,
	ST_UDPKEY = 0x95,
	ST_UDPKEYIP = 0x96,
	ST_TCPPORTOBFUSCATION = 0x97,
	ST_UDPPORTOBFUSCATION = 0x98,
	ST_USERS = 0x99,
	ST_FILES = 0x9A
};

// Server priorities (the "preference" field).
enum ServerPriority : uint32_t {
	SRV_PR_NORMAL = 0,
	SRV_PR_HIGH = 1,
	SRV_PR_LOW = 2
};

// Capability bits of the login answer (tcpFlags; compression and Unicode
// are ServerTcpFlag of the file offers) and the status answer (udpFlags).
enum ServerFlags : uint32_t {
	SRV_TCPFLG_TCPOBFUSCATION = 0x0400,
	SRV_UDPFLG_EXT_GETFILES = 0x0002,
	SRV_UDPFLG_LARGEFILES = 0x0100,
	SRV_UDPFLG_UDPOBFUSCATION = 0x0200,
	SRV_UDPFLG_TCPOBFUSCATION = 0x0400
};

class CServer {
public:
	// A new record for the address, with the defaults. An address that is
	// not a valid destination (a name still to be looked up) makes its name
	// the dynamic name.
	explicit CServer(const CI2PAddress& address);
	// Copies every field and the id; the name-lookup state of datagram
	// sends starts cleared.
	CServer(const CServer& other);
	CServer& operator=(const CServer&) = delete;
	~CServer() = default;

	// Clears everything but the id and the TCP destination.
	void SetDefaults();

	// Reads a tag list and applies its known tags. Wrong tag types throw
	// CInvalidPacket, short data CEOFException. False only without a reader.
	bool ReadTagList(CFileDataIO* reader);

	// The destination used for streams, datagrams, the IP filter and
	// server.met: the UDP destination when valid, else the TCP destination.
	const CI2PAddress& GetConnectDestination() const
	{
		return udpDestination.IsValid() ? udpDestination : tcpDestination;
	}
	// The 516 characters of the TCP destination, or the name it holds.
	wxString GetAddressText() const;
	wxString GetBase64Destination() const { return tcpDestination.GetDestinationText(); }

	// The datagram key, when it was received while the node had its current
	// UDP destination (or always with force); otherwise 0.
	uint32_t GetUDPKey(bool force) const;
	bool AcceptsObfuscatedStream() const;

	// "%u.%u" of the two 16-bit halves of a numeric version.
	static wxString FormatNumericVersion(uint64_t value);
	// The translated "Unknown" every record starts with as its version.
	static wxString UnknownVersion();

	uint32_t id;
	uint32_t challenge = 0;
	uint32_t pingSentTick = 0;
	uint32_t pingDueTick = 0;
	uint32_t files = 0;
	uint32_t users = 0;
	uint32_t maxUsers = 0;
	uint32_t softFiles = 0;
	uint32_t hardFiles = 0;
	uint32_t preference = 0;
	uint32_t ping = 0;
	wxString description;
	wxString name;
	CI2PAddress tcpDestination;
	CI2PAddress udpDestination;
	wxString dynamicName;
	uint32_t failedCount = 0;
	uint32_t descChallenge = 0;
	uint8_t descRequestPhase = 0;
	bool isStatic = false;
	wxString version;
	uint32_t tcpFlags = 0;
	uint32_t udpFlags = 0;
	wxString auxText;
	uint32_t udpKey = 0;
	uint32_t udpKeyCode = 0;
	uint16_t tcpObfuscationPort = 0;
	uint16_t udpObfuscationPort = 0;
	bool cryptPingPending = false;
	bool lookupFailed = false;
	uint64_t lastLookupTick = 0;
};
