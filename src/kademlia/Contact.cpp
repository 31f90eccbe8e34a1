/*
 * Keeps Kademlia contacts and the raw destinations they refer to. Equal destinations share one
 * heap copy, found through a process-wide set and counted by its holders, so a CRawDestination is
 * just a pointer that is null for the empty destination. A contact is built from given values or
 * from a record in a stream, and can be written back in three layouts that the reading constructor
 * understands. Its type moves between two forces: RefreshType sets it from the contact's age when
 * it is seen, and AgeType raises it step by step until TYPE_DEAD. One lock guards the set and all
 * holder counts; contacts themselves take no lock here.
 */
#include "kademlia/Contact.h"

#include "base/FileDataIO.h"
#include "kademlia/KadLog.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace Kademlia {

// ---- CRawDestination

// The shared copies of raw destinations, by their bytes. A copy goes when
// its last holder lets it go. The set is never destroyed: destinations held
// by static objects may be let go after the other statics have gone.
struct CRawDestination::Bytes {
	// The set finds entries by these bytes, the flag and the hash, so none of the three may change
	// while the copy is in the set.
	std::array<uint8_t, CI2PAddress::RAW_SIZE> raw;
	bool valid = false;
	// Computed once by Assign, so a rehash of the set does not have to read all the bytes again.
	size_t hash = 0;
	// Holders; changed only under the set's lock.
	mutable size_t holders = 0;
};

namespace {

// Stands in for the bytes of an empty destination, so Raw never returns null and a missing
// destination is written as zeros of full length.
const uint8_t kNullRaw[CI2PAddress::RAW_SIZE] = {};

struct BytesHash {
	size_t operator()(const CRawDestination::Bytes* bytes) const { return bytes->hash; }
};

// Compares contents and not pointers, which lets a temporary on the stack find the shared copy.
// The flag counts too: the same bytes marked valid and not valid are two entries.
struct BytesEqual {
	bool operator()(const CRawDestination::Bytes* a, const CRawDestination::Bytes* b) const
	{
		return a->valid == b->valid && a->raw == b->raw;
	}
};

struct SharedDestinations {
	std::mutex lock;
	std::unordered_set<const CRawDestination::Bytes*, BytesHash, BytesEqual> bytes;
};

SharedDestinations& Shared()
{
	static SharedDestinations* shared = new SharedDestinations();
	return *shared;
}

// The view has an explicit length, so zero bytes inside the destination do not cut it short.
size_t HashOf(const uint8_t* raw, bool valid)
{
	return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(raw), CI2PAddress::RAW_SIZE))
		^ (valid ? 0x9E3779B9u : 0);
}

} // namespace

// No search is needed: the other object's own hold keeps the copy alive until the count is raised.
// Empty destinations skip the lock.
CRawDestination::CRawDestination(const CRawDestination& other) : m_bytes(other.m_bytes)
{
	if (m_bytes) {
		SharedDestinations& shared = Shared();
		std::lock_guard<std::mutex> guard(shared.lock);
		++m_bytes->holders;
	}
}

// Comparing the pointers covers self-assignment and two objects that already share a copy; the
// count is right as it stands then.
CRawDestination& CRawDestination::operator=(const CRawDestination& other)
{
	if (m_bytes != other.m_bytes) {
		// Release takes the lock itself and std::mutex is not recursive, so it must run before the
		// guard below is made.
		Release();
		if (other.m_bytes) {
			SharedDestinations& shared = Shared();
			std::lock_guard<std::mutex> guard(shared.lock);
			++other.m_bytes->holders;
		}
		m_bytes = other.m_bytes;
	}
	return *this;
}

// Takes over the other's hold, so the count is not raised. If both share one copy with 2 holders,
// Release lowers it to 1 and that remaining hold moves here.
CRawDestination& CRawDestination::operator=(CRawDestination&& other) noexcept
{
	if (this != &other) {
		Release();
		m_bytes = other.m_bytes;
		other.m_bytes = nullptr;
	}
	return *this;
}

CRawDestination::~CRawDestination()
{
	Release();
}

// Gives up this object's hold and leaves it empty, so a second call does nothing. Must not be
// called with the lock held.
void CRawDestination::Release()
{
	if (!m_bytes) {
		return;
	}
	SharedDestinations& shared = Shared();
	std::lock_guard<std::mutex> guard(shared.lock);
	if (--m_bytes->holders == 0) {
		// Erasing comes before deleting, because the set reads the hash and the bytes through the
		// pointer. Both happen under the lock, so Assign cannot find a copy that is about to go.
		shared.bytes.erase(m_bytes);
		delete m_bytes;
	}
	m_bytes = nullptr;
}

// Points this object at the shared copy of the given bytes, making one if there is none. Reads
// RAW_SIZE bytes. The source must not lie in this object's own copy when the flag changes, since
// Release may free it before it is read.
void CRawDestination::Assign(const uint8_t* raw, bool valid)
{
	if (m_bytes && m_bytes->valid == valid && std::equal(raw, raw + CI2PAddress::RAW_SIZE, m_bytes->raw.begin())) {
		return;
	}
	Release();
	// Invalid and all zero is the empty destination and stays a null pointer. Invalid bytes that
	// are not all zero are still stored, so they can be written out unchanged.
	if (!valid && std::equal(raw, raw + CI2PAddress::RAW_SIZE, kNullRaw)) {
		return;
	}
	Bytes probe;
	std::copy(raw, raw + CI2PAddress::RAW_SIZE, probe.raw.begin());
	probe.valid = valid;
	probe.hash = HashOf(raw, valid);
	SharedDestinations& shared = Shared();
	std::lock_guard<std::mutex> guard(shared.lock);
	const auto found = shared.bytes.find(&probe);
	if (found != shared.bytes.end()) {
		m_bytes = *found;
	} else {
		m_bytes = new Bytes(probe);
		shared.bytes.insert(m_bytes);
	}
	// Serves both branches: a found copy goes from n to n + 1, a new one from the probe's 0 to 1.
	++m_bytes->holders;
}

size_t CRawDestination::SharedCount()
{
	SharedDestinations& shared = Shared();
	std::lock_guard<std::mutex> guard(shared.lock);
	return shared.bytes.size();
}

bool CRawDestination::IsValid() const
{
	return m_bytes && m_bytes->valid;
}

// The pointer is good only while this object, or another holder, keeps the same copy; assigning to
// the object can free it.
const uint8_t* CRawDestination::Raw() const
{
	return m_bytes ? m_bytes->raw.data() : kNullRaw;
}

void CRawDestination::Set(const CI2PAddress& address)
{
	if (address.IsValid()) {
		uint8_t raw[CI2PAddress::RAW_SIZE];
		address.CopyRawDestination(raw);
		Assign(raw, true);
	} else {
		Release();
	}
}

// Valid means that the first four bytes, read as a little-endian number, are not 0. A destination
// starting 01 00 00 00 gives 1 and is valid; one starting with four zeros is not, whatever
// follows.
void CRawDestination::SetRaw(const uint8_t* raw)
{
	const bool valid = (uint32_t(raw[0]) | (uint32_t(raw[1]) << 8) | (uint32_t(raw[2]) << 16) | (uint32_t(raw[3]) << 24)) != 0;
	Assign(raw, valid);
}

CI2PAddress CRawDestination::ToAddress() const
{
	if (!IsValid()) {
		return CI2PAddress::null;
	}
	CI2PAddress address;
	address.SetRawDestination(Raw());
	return address;
}

// Two invalid destinations count as the same even when their bytes differ; bytes are compared only
// when both are valid.
bool CRawDestination::SameAs(const CI2PAddress& address) const
{
	if (!address.IsValid() || !IsValid()) {
		return address.IsValid() == IsValid();
	}
	uint8_t raw[CI2PAddress::RAW_SIZE];
	address.CopyRawDestination(raw);
	return std::equal(raw, raw + sizeof(raw), Raw());
}

namespace {

// The raw bytes of a record as a destination; the checks of CI2PAddress
// (a null certificate, valid when the code is not 0) without building the
// text form.
CRawDestination ReadRawDestination(CFileDataIO& reader)
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	reader.Read(raw, sizeof(raw));
	// Bytes 384 to 386 hold the certificate's type and length, and only zeros pass. The whole
	// destination has been read by now, but an exception still leaves the rest of the record
	// unread.
	if (raw[384] != 0 || raw[385] != 0 || raw[386] != 0) {
		const uint32_t code = uint32_t(raw[0]) | (uint32_t(raw[1]) << 8) | (uint32_t(raw[2]) << 16) | (uint32_t(raw[3]) << 24);
		const unsigned certLength = unsigned(raw[385]) | (unsigned(raw[386]) << 8);
		throw CI2PAddress::DataFormatException(wxString::Format(
			wxT("Invalid address : hashCode=%u certType=%u certLength=%u"), unsigned(code), unsigned(raw[384]), certLength));
	}
	CRawDestination destination;
	destination.SetRaw(raw);
	return destination;
}

} // namespace

// ---- CContact

CContact::BadVersionException::BadVersionException(uint32_t version)
	: CInvalidPacket(wxT("CContact::BadVersionException "), wxString::Format(wxT("version=%u"), unsigned(version)))
{
}

CContact::ContactWithNullClientID::ContactWithNullClientID(uint32_t code)
	: CInvalidPacket(wxT("CContact::ContactWithNullClientID "), wxString::Format(wxT("dest=%x"), unsigned(code)))
{
}

CContact::CContact(const CKadId128& kadId, const CI2PAddress& udpDestination, const CI2PAddress& tcpDestination,
	uint8_t kadVersion, uint32_t udpKey, uint32_t udpKeyCode, bool verified, const CKadId128& reference, int64_t now)
{
	SetRefData(new Data());
	// Must precede the setters below, because it sets kadVersion back to 0.
	ResetState(now);
	SetKadId(kadId, reference);
	SetUDPDest(udpDestination);
	SetTCPDest(tcpDestination);
	D().kadVersion = kadVersion;
	D().verified = verified;
	SetUDPKey(udpKey, udpKeyCode);
}

// Reads the record in the exact order it is stored. With a version byte the layout is version, id
// and UDP destination, plus key, key code and verified flag from file version 2 on; without one it
// is id, UDP and TCP destination and a type byte. Throws on a bad certificate, a version that is
// too high or a zero id.
CContact::CContact(CFileDataIO& reader, bool hasVersion, uint32_t fileVersion, const CKadId128& reference, int64_t now)
{
	SetRefData(new Data());
	ResetState(now);
	Data& d = D();
	if (hasVersion) {
		d.kadVersion = reader.ReadUInt8();
		SetKadId(reader.ReadUInt128(), reference);
		d.udpDestination = ReadRawDestination(reader);
		if (fileVersion >= 2) {
			d.udpKey = reader.ReadUInt32();
			d.udpKeyCode = reader.ReadUInt32();
			d.verified = reader.ReadUInt8() != 0;
		}
	} else {
		SetKadId(reader.ReadUInt128(), reference);
		d.udpDestination = ReadRawDestination(reader);
		CRawDestination tcp = ReadRawDestination(reader);
		// An invalid TCP destination is not stored, so a null pointer is the one sign for "none",
		// as in SetTCPDest.
		if (tcp.IsValid()) {
			d.tcpDestination.reset(new CRawDestination(tcp));
		}
		// The type byte of the old layout is not used: the contact starts new.
		reader.ReadUInt8();
	}
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("CContact::CContact(stream) -> ") + Describe());
	// The version and id are checked only after the full record is read, so a caller that catches
	// these exceptions finds the reader at the next record. Contacts of the old layout have
	// version 0 and pass.
	if (d.kadVersion > OWN_KAD_VERSION) {
		throw BadVersionException(d.kadVersion);
	}
	if (d.kadId.IsZero()) {
		throw ContactWithNullClientID(d.tcpDestination ? d.tcpDestination->Code() : 0);
	}
}

// Sets the times, type and flags of a contact just met. Ids, destinations, the UDP key and the
// verified flag are left alone.
void CContact::ResetState(int64_t now)
{
	Data& d = D();
	d.contactType = TYPE_NEW;
	d.typeCheckTime = now;
	d.lastSeen = 0;
	d.expires = 0;
	d.created = now;
	d.inRoutingTable = false;
	d.probeKad2 = true;
	d.receivedHello = false;
	d.kadVersion = 0;
}

// The distance is stored with the id and must be computed again whenever either the id or the
// reference changes. In four bits, id 1100 and reference 1010 give 0110.
void CContact::SetKadId(const CKadId128& id, const CKadId128& reference)
{
	D().kadId = id;
	D().distance = CKadId128::XorOf(id, reference);
}

CI2PAddress CContact::GetTCPDest() const
{
	return D().tcpDestination ? D().tcpDestination->ToAddress() : CI2PAddress::null;
}

void CContact::SetTCPDest(const CI2PAddress& destination)
{
	if (destination.IsValid()) {
		D().tcpDestination.reset(new CRawDestination(destination));
	} else {
		D().tcpDestination.reset();
	}
}

// Two contacts without a TCP destination match; one with and one without do not.
bool CContact::SameTcpDestination(const CContact& other) const
{
	const CRawDestination* mine = D().tcpDestination.get();
	const CRawDestination* theirs = other.D().tcpDestination.get();
	if (!mine || !theirs) {
		return !mine && !theirs;
	}
	return mine->SameAs(*theirs);
}

// Called when the contact is seen. The age since creation, in whole hours, picks the type and the
// time to expiry: 3599 seconds give 0 hours and one hour to live, 3600 give 1 and an hour and a
// half, 7200 give 2 and two hours. This undoes earlier steps of AgeType.
void CContact::RefreshType(int64_t now)
{
	Data& d = D();
	d.lastSeen = now;
	// A clock set back gives a negative age, which counts as new.
	const int64_t hours = d.lastSeen >= d.created ? (d.lastSeen - d.created) / 3600 : 0;
	if (hours == 0) {
		d.contactType = TYPE_NEW_ANSWERING;
		d.expires = d.lastSeen + 3600;
	} else if (hours == 1) {
		d.contactType = TYPE_ONE_HOUR;
		d.expires = d.lastSeen + 5400;
	} else {
		d.contactType = TYPE_LONG_KNOWN;
		d.expires = d.lastSeen + 7200;
	}
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("updating type of contact %s : type set to %d"),
		d.udpDestination.ShortHex(), int(d.contactType)));
}

// Moves the contact one type further and returns true, or returns false when it is outside the
// routing table, already dead or was checked less than 10 seconds ago.
bool CContact::AgeType(int64_t now)
{
	Data& d = D();
	if (!d.inRoutingTable || d.contactType == TYPE_DEAD) {
		return false;
	}
	// Unsigned difference: a check time ahead of now (the clock went back)
	// does not hold the ageing up for ever.
	if (uint64_t(now - d.typeCheckTime) < 10) {
		return false;
	}
	d.typeCheckTime = now;
	// An expiry already past is moved to two minutes from now: with expires 0 and now 1000 it
	// becomes 1120. A later expiry is kept.
	if (d.expires < d.typeCheckTime) {
		d.expires = d.typeCheckTime + 120;
	}
	// Relies on the type values being consecutive numbers; the check for TYPE_DEAD at the top ends
	// the climb.
	++d.contactType;
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("checking type of contact %s : type set to %d"),
		d.udpDestination.ShortHex(), int(d.contactType)));
	return true;
}

wxString CContact::Describe() const
{
	const Data& d = D();
	return wxString::Format(wxT("(kad: %s) (dist: %s) (udp: %s) (tcp: %s) (type: %u) (version %u)"),
		d.kadId.BitText().Left(12), d.distance.BitText().Left(12), d.udpDestination.ShortHex(),
		d.tcpDestination ? d.tcpDestination->ShortHex() : wxString(wxT("0")), unsigned(d.contactType),
		unsigned(d.kadVersion));
}

// Matches the reading constructor with a version byte and file version 2 or later; fields must
// change in both places together. The TCP destination is not part of it.
void CContact::WriteNodesRecord(CFileDataIO& out) const
{
	const Data& d = D();
	out.WriteUInt8(d.kadVersion);
	out.WriteUInt128(d.kadId);
	out.Write(d.udpDestination.Raw(), CI2PAddress::RAW_SIZE);
	out.WriteUInt32(d.udpKey);
	out.WriteUInt32(d.udpKeyCode);
	out.WriteUInt8(d.verified ? 1 : 0);
}

// The layout without a version byte. Read back, the contact has version 0 and type TYPE_NEW, since
// the reader skips the type byte.
void CContact::WriteFullRecord(CFileDataIO& out) const
{
	const Data& d = D();
	// An empty destination whose zeros fill the TCP field when the contact has none, which keeps
	// the record length fixed.
	static const CRawDestination none;
	out.WriteUInt128(d.kadId);
	out.Write(d.udpDestination.Raw(), CI2PAddress::RAW_SIZE);
	out.Write((d.tcpDestination ? *d.tcpDestination : none).Raw(), CI2PAddress::RAW_SIZE);
	out.WriteUInt8(d.contactType);
}

// The first three fields of WriteNodesRecord, readable with a version byte and a file version
// below 2.
void CContact::WriteShortRecord(CFileDataIO& out) const
{
	const Data& d = D();
	out.WriteUInt8(d.kadVersion);
	out.WriteUInt128(d.kadId);
	out.Write(d.udpDestination.Raw(), CI2PAddress::RAW_SIZE);
}

} // namespace Kademlia
