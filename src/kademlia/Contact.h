#pragma once

// One remote Kademlia node as this node knows it.
//
// CContact is a handle on shared data: copies share one record, so a change
// made through one handle is seen through all, and the record goes with its
// last handle. A handle without data is the null contact. The routing bins,
// searches and the node's notifications all hold handles of the same record;
// the GUI is told only contact ids and asks the node for the rest.
//
// Destinations are kept as their 387 raw bytes, shared by every record of
// the same destination (a contact from nodes.dat has no stream destination,
// which then takes no room at all).
//
// Contact times are seconds of the node's clock; the clock is the caller's
// (every operation that needs "now" takes it).

#include "base/Exceptions.h"
#include "base/KadId128.h"
#include "base/I2PAddress.h"

#include <wx/object.h>

#include <array>
#include <cstdint>
#include <memory>

class CFileDataIO;

namespace Kademlia {

// The raw form of a destination and its code, without the text form.
//
// The bytes are kept once per process: every destination with the same raw
// bytes shares one read-only copy (a node hears of the same destinations
// from many peers, and nodes in one process know each other), so a
// destination costs a pointer. A destination that is not valid and has no
// bytes takes no copy at all.
class CRawDestination {
public:
	CRawDestination() = default;
	explicit CRawDestination(const CI2PAddress& address) { Set(address); }
	CRawDestination(const CRawDestination& other);
	CRawDestination(CRawDestination&& other) noexcept : m_bytes(other.m_bytes) { other.m_bytes = nullptr; }
	CRawDestination& operator=(const CRawDestination& other);
	CRawDestination& operator=(CRawDestination&& other) noexcept;
	~CRawDestination();

	// A destination that is not valid is kept as the null destination.
	void Set(const CI2PAddress& address);
	// Takes 387 raw bytes whose certificate was checked already.
	void SetRaw(const uint8_t* raw);
	CI2PAddress ToAddress() const;

	bool IsValid() const;
	// The first four raw bytes read little-endian; 0 for the null destination.
	uint32_t Code() const
	{
		const uint8_t* raw = Raw();
		return uint32_t(raw[0]) | (uint32_t(raw[1]) << 8) | (uint32_t(raw[2]) << 16) | (uint32_t(raw[3]) << 24);
	}
	// The low 16 bits of the code in hex, as log lines show destinations.
	wxString ShortHex() const { return wxString::Format(wxT("%x"), unsigned(Code() & 0xFFFF)); }
	// RAW_SIZE bytes, all 0 for the null destination.
	const uint8_t* Raw() const;
	// The same destination: every raw byte equal (the code alone can be
	// chosen by a node, so it never decides that two are the same). Equal
	// bytes share one copy, so this compares the copies.
	bool SameAs(const CRawDestination& other) const { return m_bytes == other.m_bytes; }
	bool SameAs(const CI2PAddress& address) const;

	// Distinct raw destinations held in the process.
	static size_t SharedCount();

	// One shared copy of raw bytes.
	struct Bytes;

private:
	void Assign(const uint8_t* raw, bool valid);
	void Release();

	const Bytes* m_bytes = nullptr;
};

// "<type>: <description>": an exception's message without its backtrace.
inline wxString ExceptionMessage(const CVeskException& e)
{
	return e.GetType() + wxT(": ") + e.GetDescription();
}

class CContact : public wxObject {
public:
	// Contact types: how far the node is trusted to answer.
	enum : uint8_t {
		TYPE_LONG_KNOWN = 0,
		TYPE_ONE_HOUR = 1,
		TYPE_NEW_ANSWERING = 2,
		TYPE_NEW = 3,
		TYPE_DEAD = 4
	};
	// This node's own Kademlia protocol version; contacts of a higher one
	// are refused on reading.
	static constexpr uint8_t OWN_KAD_VERSION = 8;

	class BadVersionException : public CInvalidPacket {
	public:
		explicit BadVersionException(uint32_t version);
	};
	class ContactWithNullClientID : public CInvalidPacket {
	public:
		explicit ContactWithNullClientID(uint32_t code);
	};

	class Data : public wxObjectRefData {
	public:
		bool inRoutingTable = false;
		CKadId128 kadId;
		CKadId128 distance;
		std::unique_ptr<CRawDestination> tcpDestination; // null: none learnt
		CRawDestination udpDestination;
		uint8_t contactType = TYPE_NEW;
		int64_t typeCheckTime = 0;
		int64_t lastSeen = 0;
		int64_t expires = 0;
		int64_t created = 0;
		uint8_t kadVersion = 0;
		bool probeKad2 = true;
		bool verified = false;
		bool receivedHello = false;
		uint32_t udpKey = 0;
		uint32_t udpKeyCode = 0;
	};

	// The null contact.
	CContact() = default;
	// A contact from values, state reset at now; distance = reference XOR id.
	CContact(const CKadId128& kadId, const CI2PAddress& udpDestination, const CI2PAddress& tcpDestination,
		uint8_t kadVersion, uint32_t udpKey, uint32_t udpKeyCode, bool verified, const CKadId128& reference,
		int64_t now);
	// A record of nodes.dat or of a contact list. hasVersion: the record
	// starts with the Kad version (nodes.dat version 1 and later), and with
	// fileVersion 2 or more it ends with the key and the verified byte.
	// Throws CEOFException on short data, BadVersionException for version 9
	// or more and ContactWithNullClientID for a zero id.
	CContact(CFileDataIO& reader, bool hasVersion, uint32_t fileVersion, const CKadId128& reference, int64_t now);

	bool IsNull() const { return GetRefData() == nullptr; }
	explicit operator bool() const { return !IsNull(); }
	// The same record.
	bool operator==(const CContact& other) const { return GetRefData() == other.GetRefData(); }
	bool operator!=(const CContact& other) const { return !(*this == other); }

	// Type 3, times at now, not in the routing table, version 0.
	void ResetState(int64_t now);
	// The id, and its distance from the reference (the node's own id).
	void SetKadId(const CKadId128& id, const CKadId128& reference);

	const CKadId128& GetKadId() const { return D().kadId; }
	const CKadId128& GetDistance() const { return D().distance; }
	CI2PAddress GetUDPDest() const { return D().udpDestination.ToAddress(); }
	CI2PAddress GetTCPDest() const;
	const CRawDestination& UdpDestination() const { return D().udpDestination; }
	void SetUDPDest(const CI2PAddress& destination) { D().udpDestination.Set(destination); }
	void SetUDPDest(const CRawDestination& destination) { D().udpDestination = destination; }
	void SetTCPDest(const CI2PAddress& destination);
	bool SameTcpDestination(const CContact& other) const;
	uint32_t GetUDPCode() const { return D().udpDestination.Code(); }

	uint8_t GetType() const { return D().contactType; }
	uint8_t GetVersion() const { return D().kadVersion; }
	void SetVersion(uint8_t version) { D().kadVersion = version; }
	int64_t GetTypeCheckTime() const { return D().typeCheckTime; }
	int64_t GetLastSeen() const { return D().lastSeen; }
	int64_t GetExpireTime() const { return D().expires; }
	void SetExpireTime(int64_t seconds) { D().expires = seconds; }
	int64_t GetCreatedTime() const { return D().created; }
	bool InRoutingTable() const { return D().inRoutingTable; }
	void SetInRoutingTable(bool in) { D().inRoutingTable = in; }
	bool IsVerified() const { return D().verified; }
	void SetVerified(bool verified) { D().verified = verified; }
	bool GetProbeKad2() const { return D().probeKad2; }
	void SetProbeKad2(bool probe) { D().probeKad2 = probe; }
	bool GetReceivedHello() const { return D().receivedHello; }
	void SetReceivedHello(bool received) { D().receivedHello = received; }
	uint32_t GetUDPKey() const { return D().udpKey; }
	uint32_t GetUDPKeyCode() const { return D().udpKeyCode; }
	void SetUDPKey(uint32_t key, uint32_t code)
	{
		D().udpKey = key;
		D().udpKeyCode = code;
	}
	// The key counts only for the destination it was issued to: the key
	// when it was given to the public destination whose code is
	// ownPublicCode, else 0.
	uint32_t GetUDPKeyFor(uint32_t ownPublicCode) const
	{
		return D().udpKeyCode == ownPublicCode ? D().udpKey : 0;
	}

	// An answer was seen: type and expiry from the contact's age.
	void RefreshType(int64_t now);
	// A keep-alive check of a contact in the routing table: the type rises
	// by one at most every 10 s and up to 4. True when it rose.
	bool AgeType(int64_t now);

	// "(kad: %s) (dist: %s) (udp: %s) (tcp: %s) (type: %u) (version %u)"
	wxString Describe() const;

	// 413 bytes: version, id, UDP destination, key, key code, verified.
	void WriteNodesRecord(CFileDataIO& out) const;
	// 791 bytes: id, UDP destination, TCP destination, type.
	void WriteFullRecord(CFileDataIO& out) const;
	// 404 bytes: version, id, UDP destination.
	void WriteShortRecord(CFileDataIO& out) const;

private:
	Data& D() const { return *static_cast<Data*>(GetRefData()); }
};

} // namespace Kademlia
