#include "kademlia/RoutingZone.h"

#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"
#include "base/Format.h"
#include "kademlia/KadLog.h"
#include "kademlia/NodeContext.h"
#include "kademlia/RoutingBin.h"

#include <wx/intl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace Kademlia {

namespace {

const wxChar* const NO_CONTACTS = wxT("No contacts found, please bootstrap, or download a nodes.dat file.");

// Bootstrap list of a bootstrap edition: its closest contacts.
const size_t BOOTSTRAP_LIST_SIZE = 50;
// Contacts written to nodes.dat and to the text export.
const size_t BOOTSTRAP_CONTACTS = 200;
const size_t NODES_DAT_MAX = 500;
// A smaller table than this never overwrites a nodes.dat that gave more.
const uint32_t NODES_DAT_MIN_WRITE = 25;

} // namespace

CRoutingZone::CRoutingZone(CNodeContext& context)
	: m_context(context)
{
	InitZone(nullptr, 0, CKadId128());
}

CRoutingZone::CRoutingZone(CNodeContext& context, CRoutingZone* parent, uint32_t level, const CKadId128& index)
	: m_context(context)
{
	InitZone(parent, level, index);
}

void CRoutingZone::InitZone(CRoutingZone* parent, uint32_t level, const CKadId128& index)
{
	m_superZone = parent;
	m_level = level;
	m_zoneIndex = index;
	m_bin.reset(new CRoutingBin(m_context));
	// Spread the small timers of the zones over the minute by their index.
	smallTimer.Set(m_context.Now(), index.GetWord(3) % SMALL_TIMER_PERIOD);
	RegisterTimers();
	if (IsRoot() && !m_context.nodesDatPath.empty()) {
		ReadFile();
	}
}

CRoutingZone::~CRoutingZone()
{
	if (IsRoot()) {
		if (!m_context.nodesDatPath.empty()) {
			WriteFile();
		}
		std::vector<CContact> contacts;
		CopyAllContacts(contacts);
		for (CContact& contact : contacts) {
			m_context.LeaveRoutingTable(contact);
		}
	}
	// The registry must never point at a deleted zone.
	UnregisterTimers();
}

void CRoutingZone::RegisterTimers()
{
	lookupTimer.Set(m_context.Now(), 10);
	m_context.RegisterTimerZone(this);
}

void CRoutingZone::UnregisterTimers()
{
	m_context.UnregisterTimerZone(this);
}

std::unique_ptr<CRoutingZone> CRoutingZone::MakeSubZone(unsigned side)
{
	CKadId128 index = m_zoneIndex;
	index.ShiftLeftBits(1);
	index.AddValue(CKadId128(0, 0, 0, side));
	return std::unique_ptr<CRoutingZone>(new CRoutingZone(m_context, this, m_level + 1, index));
}

CRoutingZone* CRoutingZone::LeafFor(const CKadId128& distance)
{
	CRoutingZone* zone = this;
	while (!zone->IsLeaf()) {
		zone = zone->m_subZones[distance.GetBit(zone->m_level)].get();
	}
	return zone;
}

const CRoutingZone* CRoutingZone::LeafFor(const CKadId128& distance) const
{
	return const_cast<CRoutingZone*>(this)->LeafFor(distance);
}

// ---- adding

bool CRoutingZone::AddFilteredContact(const CContact& contact, bool& verified, bool update, bool fromNodesDat, bool fromHello)
{
	const CRawDestination& udp = contact.UdpDestination();
	if (!udp.IsValid() || m_context.IsFiltered(udp.Code())) {
		return false;
	}
	return AddNewContact(contact, verified, update, fromNodesDat, fromHello);
}

bool CRoutingZone::AddNewContact(const CContact& contact, bool& verified, bool update, bool fromNodesDat, bool fromHello)
{
	if (contact.GetKadId() == m_context.OwnId()) {
		return false;
	}
	CContact offered = contact;
	if (fromNodesDat) {
		offered.SetProbeKad2(false);
	} else if (fromHello) {
		offered.SetReceivedHello(true);
	}
	if (AddOrUpdateContact(offered, update, verified)) {
		return true;
	}
	return update;
}

bool CRoutingZone::AddOrUpdateContact(const CContact& offered, bool& update, bool& verified)
{
	CRoutingZone* leaf = LeafFor(offered.GetDistance());
	CContact existing = leaf->m_bin->FindContact(offered.GetKadId());
	while (existing.IsNull()) {
		if (leaf->m_bin->GetSize() < CRoutingBin::CAPACITY) {
			update = false;
			return leaf->m_bin->AddContact(offered);
		}
		if (!leaf->MaySplit()) {
			update = false;
			return false;
		}
		leaf->SplitLeaf();
		leaf = leaf->LeafFor(offered.GetDistance());
		existing = leaf->m_bin->FindContact(offered.GetKadId());
	}
	if (!update) {
		return false;
	}

	const uint32_t publicCode = m_context.PublicDestinationCode();
	const uint32_t existingKey = existing.GetUDPKeyFor(publicCode);
	const uint32_t offeredKey = offered.GetUDPKeyFor(publicCode);
	if (existingKey != 0 && existingKey != offeredKey) {
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Sender (") + offered.UdpDestination().ShortHex()
			+ wxT(") tried to update contact entry but failed to provide the proper sender key (Sent Empty: ")
			+ (offeredKey == 0 ? wxT("Yes") : wxT("No")) + wxT(") for the entry (") + existing.UdpDestination().ShortHex()
			+ wxT(") - denying update"));
		update = false;
		return false;
	}

	if (existing.GetVersion() >= 1 && existing.GetVersion() <= 5 && existing.GetReceivedHello()) {
		// Legacy Kad2 nodes cannot prove who they are: only a refresh of
		// exactly the same details.
		if (offered.SameTcpDestination(existing) && offered.GetVersion() == existing.GetVersion()
			&& offered.UdpDestination().SameAs(existing.UdpDestination())) {
			verified = existing.IsVerified();
			leaf->m_bin->RefreshContact(existing);
			KAD_DEBUG(LOGCAT_KAD_ROUTING,
				wxString::Format(wxT("Updated kad contact refreshtimer only for legacy kad2 contact (%s, %u)"),
					existing.UdpDestination().ShortHex(), unsigned(existing.GetVersion())));
		} else {
			KAD_DEBUG(LOGCAT_KAD_ROUTING,
				wxString::Format(wxT("Rejected value update for legacy kad2 contact (%s -> %s, %u -> %u)"),
					existing.UdpDestination().ShortHex(), offered.UdpDestination().ShortHex(),
					unsigned(existing.GetVersion()), unsigned(offered.GetVersion())));
			update = false;
		}
		return false;
	}

	if (leaf->m_bin->ChangeContactDestination(offered.UdpDestination(), existing)
		&& offered.GetVersion() >= existing.GetVersion()) {
		existing.SetUDPDest(offered.UdpDestination());
		existing.SetTCPDest(offered.GetTCPDest());
		existing.SetVersion(offered.GetVersion());
		existing.SetUDPKey(offered.GetUDPKey(), offered.GetUDPKeyCode());
		if (!existing.IsVerified()) {
			existing.SetVerified(offered.IsVerified());
		}
		verified = existing.IsVerified();
		leaf->m_bin->RefreshContact(existing);
		if (offered.GetReceivedHello()) {
			existing.SetReceivedHello(true);
		}
	} else {
		update = false;
	}
	return false;
}

// ---- lookups

CContact CRoutingZone::FindContact(const CKadId128& id) const
{
	return LeafFor(CKadId128::XorOf(m_context.OwnId(), id))->m_bin->FindContact(id);
}

void CRoutingZone::CollectClosest(uint8_t maxType, const CKadId128& target, const CKadId128& distance, size_t count,
	std::map<CKadId128, CContact>& result, bool clear) const
{
	if (IsLeaf()) {
		m_bin->CollectClosest(maxType, target, count, result, clear);
		return;
	}
	const unsigned side = distance.GetBit(m_level);
	m_subZones[side]->CollectClosest(maxType, target, distance, count, result, clear);
	if (result.size() < count) {
		m_subZones[1 - side]->CollectClosest(maxType, target, distance, count, result, false);
	}
}

size_t CRoutingZone::CollectBootstrapContacts(std::vector<CContact>& list, size_t maximum)
{
	list.clear();
	CollectFromTop(5, list, true);
	if (list.size() > maximum) {
		list.resize(maximum);
	}
	return list.size();
}

void CRoutingZone::CollectFromTop(int depth, std::vector<CContact>& list, bool clear)
{
	if (IsLeaf()) {
		m_bin->CopyContacts(list, clear);
		return;
	}
	if (depth <= 0) {
		CollectFromRandomLeaf(list, clear);
		return;
	}
	m_subZones[0]->CollectFromTop(depth - 1, list, clear);
	m_subZones[1]->CollectFromTop(depth - 1, list, false);
}

void CRoutingZone::CollectFromRandomLeaf(std::vector<CContact>& list, bool clear)
{
	CRoutingZone* zone = this;
	while (!zone->IsLeaf()) {
		zone = zone->m_subZones[m_context.Random() & 1].get();
	}
	zone->m_bin->CopyContacts(list, clear);
}

size_t CRoutingZone::CountContacts() const
{
	if (IsLeaf()) {
		return m_bin->GetSize();
	}
	return m_subZones[0]->CountContacts() + m_subZones[1]->CountContacts();
}

void CRoutingZone::CountContactsByVersion(uint32_t& atOrAbove, uint32_t& below, uint8_t version) const
{
	if (IsLeaf()) {
		for (const CContact& contact : m_bin->Contacts()) {
			++(contact.GetVersion() >= version ? atOrAbove : below);
		}
		return;
	}
	m_subZones[0]->CountContactsByVersion(atOrAbove, below, version);
	m_subZones[1]->CountContactsByVersion(atOrAbove, below, version);
}

void CRoutingZone::CopyAllContacts(std::vector<CContact>& list) const
{
	if (IsLeaf()) {
		m_bin->CopyContacts(list, false);
		return;
	}
	m_subZones[0]->CopyAllContacts(list);
	m_subZones[1]->CopyAllContacts(list);
}

bool CRoutingZone::MarkContactVerified(const CI2PAddress& destination, const CKadId128& id)
{
	CContact contact = FindContact(id);
	// The whole destination must match: its code alone can be chosen.
	if (contact.IsNull() || !contact.UdpDestination().SameAs(destination)) {
		return false;
	}
	if (contact.IsVerified()) {
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Sender already verified (sender: ") + contact.UdpDestination().ShortHex() + wxT(")"));
	} else {
		contact.SetVerified(true);
		m_context.ContactUpdated(contact);
	}
	return true;
}

void CRoutingZone::MarkAllContactsVerified()
{
	std::vector<CContact> contacts;
	CopyAllContacts(contacts);
	for (CContact& contact : contacts) {
		contact.SetVerified(true);
	}
}

bool CRoutingZone::IsContactAcceptable(const CContact& contact) const
{
	const CContact known = FindContact(contact.GetKadId());
	if (!known.IsNull()) {
		return !(known.IsVerified() && !known.UdpDestination().SameAs(contact.UdpDestination()));
	}
	return m_context.IsDestinationCodeFree(contact.UdpDestination());
}

// ---- splitting and merging

bool CRoutingZone::MaySplit() const
{
	return m_level < MAX_LEVEL && (m_zoneIndex.CompareToValue(SPLIT_INDEX_LIMIT) < 0 || m_level < SPLIT_LEVEL_LIMIT);
}

void CRoutingZone::SplitLeaf()
{
	UnregisterTimers();
	m_subZones[0] = MakeSubZone(0);
	m_subZones[1] = MakeSubZone(1);
	std::vector<CContact> contacts;
	m_bin->CopyContacts(contacts, true);
	m_bin.reset();
	for (const CContact& contact : contacts) {
		m_subZones[contact.GetDistance().GetBit(m_level)]->m_bin->AddContact(contact);
	}
}

uint32_t CRoutingZone::MergeSparseLeaves()
{
	if (IsLeaf()) {
		return 0;
	}
	uint32_t merges = 0;
	for (auto& sub : m_subZones) {
		if (!sub->IsLeaf()) {
			merges += sub->MergeSparseLeaves();
		}
	}
	if (m_subZones[0]->IsLeaf() && m_subZones[1]->IsLeaf() && CountContacts() < MERGE_LIMIT) {
		m_bin.reset(new CRoutingBin(m_context));
		std::vector<CContact> contacts;
		m_subZones[0]->m_bin->CopyContacts(contacts, true);
		m_subZones[1]->m_bin->CopyContacts(contacts, false);
		m_subZones[0].reset();
		m_subZones[1].reset();
		for (const CContact& contact : contacts) {
			m_bin->AddContact(contact);
		}
		RegisterTimers();
		++merges;
	}
	return merges;
}

// ---- timers

void CRoutingZone::OnSmallTimer()
{
	if (!IsLeaf()) {
		return;
	}
	const int64_t now = m_context.Now();
	std::vector<CContact> contacts;
	m_bin->CopyContacts(contacts, true);
	for (CContact& contact : contacts) {
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("OnSmallTimer examining contact ") + contact.UdpDestination().ShortHex());
		if (contact.GetType() == CContact::TYPE_DEAD && m_context.RoutingContactCount() > m_context.KeepKadContacts()
			&& contact.GetExpireTime() != 0 && contact.GetExpireTime() <= now) {
			m_bin->DropContact(contact);
		} else if (contact.GetExpireTime() == 0) {
			contact.SetExpireTime(now);
			KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("SetExpireTime of %s to %ld"),
				contact.UdpDestination().ShortHex(), long(now)));
		}
	}

	CContact oldest = m_bin->GetOldest();
	if (oldest.IsNull()) {
		return;
	}
	if (oldest.GetExpireTime() >= now || oldest.GetType() == CContact::TYPE_DEAD) {
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("GetOldest returned %s (type %u) who expires in %lds"),
			oldest.UdpDestination().ShortHex(), unsigned(oldest.GetType()), long(oldest.GetExpireTime() - now)));
		m_bin->MoveToBack(oldest);
		return;
	}
	KAD_DEBUG(LOGCAT_KAD_ROUTING,
		wxString::Format(wxT("ping %s (version %u, type %u) with KadHelloReq to keep it alive (onSmallTimer of routing zone)"),
			oldest.UdpDestination().ShortHex(), unsigned(oldest.GetVersion()), unsigned(oldest.GetType())));
	if (oldest.AgeType(now)) {
		m_context.ContactUpdated(oldest);
	}
	if (m_context.sendKeepAliveHello) {
		m_context.sendKeepAliveHello(oldest);
	}
}

bool CRoutingZone::OnLookupTimer()
{
	if (!IsLeaf()) {
		return false;
	}
	if (m_zoneIndex.CompareToValue(SPLIT_INDEX_LIMIT) >= 0 && m_level > 3 && m_bin->GetRemaining() < 8) {
		return false;
	}
	StartRandomZoneLookup();
	return true;
}

void CRoutingZone::StartRandomZoneLookup()
{
	CKadId128 prefix = m_zoneIndex;
	prefix.ShiftLeftBits(128 - m_level);
	CKadId128 id;
	for (unsigned bit = 0; bit < 128; ++bit) {
		id.SetBit(bit, bit < m_level ? prefix.GetBit(bit) : (m_context.Random() & 1));
	}
	const CKadId128 target = CKadId128::XorOf(id, m_context.OwnId());
	if (m_context.startNodeLookup) {
		m_context.startNodeLookup(target, false);
	}
}

uint32_t CRoutingZone::EstimateUserCount() const
{
	if (!IsLeaf()) {
		return 0;
	}
	if (m_level < 4) {
		return (uint32_t(1) << m_level) * 10;
	}
	const CRoutingZone* upper = this;
	for (int i = 0; i < 3 && upper->m_superZone; ++i) {
		upper = upper->m_superZone;
	}
	const double m = double(upper->CountContacts()) / 20.0;
	const double estimate = std::ldexp(1.0, int(m_level) - 2) * 10.0 * m;
	// Deep zones would overflow the 32 bits: the largest count it is.
	if (estimate >= double(std::numeric_limits<uint32_t>::max())) {
		return std::numeric_limits<uint32_t>::max();
	}
	return uint32_t(estimate);
}

// ---- nodes.dat

void CRoutingZone::ReadFile()
{
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("CRoutingZone::readFile called"));
	if (!IsRoot() || m_context.nodesDatPath.empty()) {
		return;
	}
	CFile file;
	if (!CFilePath::FileExists(m_context.nodesDatPath) || !file.Open(m_context.nodesDatPath, CFile::OPEN_READ)) {
		AddLogLineC(wxGetTranslation(NO_CONTACTS));
		m_context.loadedCount = 0;
		return;
	}
	ReadFromStream(file);
}

void CRoutingZone::ReadFromStream(CFileDataIO& file)
{
	try {
		uint32_t count = file.ReadUInt32();
		uint32_t version = 0;
		if (count == 0 && file.GetLength() >= 8) {
			version = file.ReadUInt32();
			if (version == 3) {
				const uint32_t edition = file.ReadUInt32();
				if (edition == 1) {
					ReadBootstrapFile(file);
					return;
				}
				count = file.ReadUInt32();
			} else if (version == 1 || version == 2) {
				count = file.ReadUInt32();
			}
		}
		ReadRecords(file, count, version);
	} catch (const CSafeIOException& e) {
		AddDebugLogLineN(LOGCAT_KAD_ROUTING, wxT("IO error in CRoutingZone::readFile: ") + ExceptionMessage(e));
	} catch (const CVeskException& e) {
		AddDebugLogLineC(LOGCAT_KAD_ROUTING,
			(CTextFormatter(wxT("Contact file %s is corrupted. You should download a new one if you have trouble connecting to Kad."))
				% m_context.nodesDatPath).GetString()
				+ wxT("\n") + (CTextFormatter(wxT("Error message : %s")) % ExceptionMessage(e)).GetString());
	} catch (const std::exception& e) {
		AddDebugLogLineN(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Error in CRoutingZone::readFile: %s"), e.what()));
	}
}

void CRoutingZone::ReadRecords(CFileDataIO& reader, uint32_t count, uint32_t version)
{
	const int64_t now = m_context.Now();
	const CContact own = m_context.OwnContact();
	uint32_t stored = 0;
	bool anyVerified = false;
	for (uint32_t i = 1; i <= count; ++i) {
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Reading Kad contact %u"), unsigned(i)));
		try {
			CContact contact(reader, version != 0, version, m_context.OwnId(), now);
			KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Kad contact %u read"), unsigned(i)));
			anyVerified = anyVerified || contact.IsVerified();
			const CRawDestination& udp = contact.UdpDestination();
			if (udp.IsValid() && !m_context.IsFiltered(udp.Code()) && !udp.SameAs(own.UdpDestination())) {
				bool verified = false;
				if (AddNewContact(contact, verified, false, true, false)) {
					++stored;
					KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Added Kad contact %u"), unsigned(i)));
				}
			}
		} catch (const CContact::ContactWithNullClientID& e) {
			AddDebugLogLineC(LOGCAT_KAD_ROUTING,
				wxString::Format(wxT("Kad contact %u has a null client id. Discarded. (%s)"), unsigned(i), ExceptionMessage(e)));
		}
	}
	AddLogLineN((CTextFormatter(wxPLURAL("Read %u Kad contact", "Read %u Kad contacts", stored)) % stored).GetString());
	if (!anyVerified) {
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("No verified contacts found in nodes.dat - might be an old file version. Setting all contacts verified for this time to speed up Kad bootstrapping."));
		MarkAllContactsVerified();
	}
	if (stored != 0) {
		m_context.loadedCount = stored;
	} else {
		AddLogLineC(wxGetTranslation(NO_CONTACTS));
		m_context.loadedCount = 0;
	}
}

void CRoutingZone::ReadBootstrapFile(CFileDataIO& reader)
{
	std::vector<CContact>& list = m_context.bootstrapList;
	if (!list.empty()) {
		return;
	}
	const int64_t now = m_context.Now();
	const CContact own = m_context.OwnContact();
	const uint32_t count = reader.ReadUInt32();
	uint32_t valid = 0;
	for (uint32_t i = 0; i < count; ++i) {
		CContact contact(reader, true, 0, m_context.OwnId(), now);
		const CRawDestination& udp = contact.UdpDestination();
		if (!udp.IsValid() || udp.SameAs(own.UdpDestination()) || m_context.IsFiltered(udp.Code())
			|| contact.GetVersion() < 2) {
			continue;
		}
		++valid;
		if (list.size() < BOOTSTRAP_LIST_SIZE || contact.GetDistance() < list.back().GetDistance()) {
			const auto at = std::upper_bound(list.begin(), list.end(), contact,
				[](const CContact& a, const CContact& b) { return a.GetDistance() < b.GetDistance(); });
			list.insert(at, contact);
			if (list.size() > BOOTSTRAP_LIST_SIZE) {
				list.pop_back();
			}
		}
	}
	const uint32_t size = uint32_t(list.size());
	AddLogLineN((CTextFormatter(wxPLURAL("Read %u Kad contact", "Read %u Kad contacts", size)) % size).GetString());
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Loaded Bootstrap nodes.dat, selected %u out of %u valid contacts"),
		unsigned(size), unsigned(valid)));
	if (list.empty()) {
		AddLogLineC(wxGetTranslation(NO_CONTACTS));
	}
}

void CRoutingZone::WriteFile()
{
	if (!m_context.bootstrapList.empty() && CountContacts() == 0) {
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Skipped storing nodes.dat, because we have an unfinished bootstrap of the nodes.dat version and no contacts in our routing table"));
		return;
	}
	std::vector<CContact> contacts;
	CollectBootstrapContacts(contacts, BOOTSTRAP_CONTACTS);
	uint32_t count = uint32_t(std::min(contacts.size(), NODES_DAT_MAX));
	// An empty table never replaces the file: it would throw away the
	// contacts a next start (or a bootstrap that did not answer this time)
	// still needs.
	if ((count < NODES_DAT_MIN_WRITE && count < m_context.loadedCount) || count == 0) {
		AddLogLineN((CTextFormatter(wxPLURAL("Only %d Kad contact available, nodes.dat not written",
			"Only %d Kad contacts available, nodes.dat not written", count)) % count).GetString());
		return;
	}
	const bool withSelf = m_context.WriteMyselfToNodesDat();
	if (withSelf) {
		++count;
	}
	uint32_t written = 0;
	try {
		CFile file;
		if (file.Open(m_context.nodesDatPath, CFile::OPEN_SAFE_WRITE)) {
			file.WriteUInt32(0);
			file.WriteUInt32(2);
			file.WriteUInt32(count);
			if (withSelf) {
				const CContact own = m_context.OwnContact();
				KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Writing self kad info : ") + own.Describe());
				own.WriteNodesRecord(file);
				++written;
			}
			for (const CContact& contact : contacts) {
				if (written >= count) {
					break;
				}
				KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Writing node kad info : ") + contact.Describe());
				contact.WriteNodesRecord(file);
				++written;
			}
			// Only a completed close puts the new file in place; until then
			// the previous nodes.dat stays as it was.
			if (!file.Close()) {
				throw CIOFailureException(wxT("nodes.dat could not be put in place"));
			}
		}
	} catch (const CIOFailureException& e) {
		AddDebugLogLineC(LOGCAT_KAD_ROUTING, wxT("IO failure in CRoutingZone::writeFile: ") + ExceptionMessage(e));
		return;
	}
	AddLogLineN((CTextFormatter(wxPLURAL("Wrote %d Kad contact", "Wrote %d Kad contacts", written)) % written).GetString());
	m_context.loadedCount = withSelf && written > 0 ? written - 1 : written;
}

wxString CRoutingZone::ExportContactsText()
{
	std::vector<CContact> contacts;
	CollectBootstrapContacts(contacts, BOOTSTRAP_CONTACTS);
	wxString text;
	if (m_context.WriteMyselfToNodesDat()) {
		const CContact own = m_context.OwnContact();
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Writing self kad info : ") + own.Describe());
		text << own.GetUDPDest().GetDestinationText() << wxT("\n");
	}
	for (const CContact& contact : contacts) {
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Writing node kad info : ") + contact.Describe());
		text << contact.GetUDPDest().GetDestinationText() << wxT("\n");
	}
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Wrote %d contacts to file."), int(contacts.size())));
	return text;
}

} // namespace Kademlia
