/*
 * Works out what an EC connection still has to be told about files, downloads and clients. The
 * encoders keep the state of the arrays and source names last encoded and add only differences to
 * a tag. Input records are snapshots of the values a tree is made of; a poll that finds an equal
 * one can skip the tree. Client records are used in walks: Begin, then Find and Keep for the
 * clients, then End, which makes the new records the ones to search. Plain links live in one map
 * by file id, apart from any connection's state.
 */
#include "ec/ECFileEncoders.h"

#include "app/LinkHandover.h"
#include "files/PartFile.h"
#include "peers/PeerClient.h"

#include <cstring>
#include <set>
#include <type_traits>
#include <unordered_map>

namespace {

// The bytes come by reference, so they are read only after the encoder call in the caller's
// argument list has filled them, whatever order the arguments are evaluated in.
void AddIfChanged(CECDataTag& tag, uint16_t name, bool changed, const std::vector<uint8_t>& bytes)
{
	if (changed) {
		tag.AddTag(CECDataTag(name, bytes.size(), bytes.data()));
	}
}

} // namespace

struct ECPlainLinkPlace {
	wxString name;
	uint64_t size = 0;
	CMD4Digest hash;
	wxString link;
};

namespace {

std::unordered_map<uint32_t, ECPlainLinkPlace>& PlainLinks()
{
	static std::unordered_map<uint32_t, ECPlainLinkPlace> links;
	return links;
}

} // namespace

ECPlainLinkPlace& ECPlainLinkPlaceOf(uint32_t ecid)
{
	// Inserting may rehash the map, which must not happen beside another access; references to
	// places already handed out survive it.
	return PlainLinks()[ecid];
}

const wxString& ECPlainLink(ECPlainLinkPlace& entry, CKnownFile& file, const wxString& name)
{
	// An empty link marks a place just made; otherwise the kept link serves as long as name, size
	// and hash all match.
	if (entry.link.empty() || name != entry.name || file.GetFileSize() != entry.size
		|| file.GetFileHash() != entry.hash) {
		entry.link = BuildPlainED2KLink(file.GetFileName(), file.GetFileSize(), file.GetFileHash());
		entry.name = name;
		entry.size = file.GetFileSize();
		entry.hash = file.GetFileHash();
	}
	return entry.link;
}

const wxString& ECPlainLink(CKnownFile& file, const wxString& name)
{
	return ECPlainLink(ECPlainLinkPlaceOf(file.GetECID()), file, name);
}

ECSharedFileInputs::ECSharedFileInputs()
{
	std::memset(this, 0, sizeof *this);
}

ECSharedFileInputs::ECSharedFileInputs(const CKnownFile& known, uint64_t linkSourceGeneration)
{
	// Zeroed first so that any padding is defined: ECDownloadInputs copies this record byte for
	// byte and compares it with memcmp.
	std::memset(this, 0, sizeof *this);
	file = &known;
	linkSource = linkSourceGeneration;
	changes = known.GetChangeCount();
	sharedChanges = known.GetSharedChangeCount();
}

bool ECSharedFileInputs::operator==(const ECSharedFileInputs& other) const
{
	return file == other.file && linkSource == other.linkSource && changes == other.changes
		&& sharedChanges == other.sharedChanges;
}

// Records are made from zeros and compared as bytes.
static_assert(std::is_trivially_copyable<ECDownloadInputs>::value, "a download's record is plain bytes");

ECDownloadInputs::ECDownloadInputs()
{
	std::memset(static_cast<void*>(this), 0, sizeof *this);
}

ECDownloadInputs::ECDownloadInputs(const CPartFile& download, uint64_t linkSource, bool shared)
{
	// The same values, read the same way, as ECDownloadTag at level 4.
	std::memset(static_cast<void*>(this), 0, sizeof *this);
	const ECSharedFileInputs sharedPart(download, linkSource);
	// Bytes, padding and all: the records are compared as bytes.
	std::memcpy(&this->shared, &sharedPart, sizeof sharedPart);
	renewals = CECID::GetRenewalCount();
	gaps = download.GetGapList().GetGeneration();
	transferred = download.GetTransferred();
	completed = download.GetCompletedSize();
	lastSeenComplete = download.GetLastSeenComplete();
	date = download.GetFileDate();
	lost = download.GetLostDueToCorruption();
	gained = download.GetGainDueToCompression();
	changes = download.GetDownloadChangeCount();
	const float rate = download.GetKBpsDown();
	// Keeps the float's bits, not a rounded number: 1.5 is stored as 0x3FC00000, and a change in
	// the last bit already makes the records differ.
	std::memcpy(&speed, &rate, sizeof speed);
	activeTime = download.GetDownloadActiveTime();
	savedParts = download.GetPartsSavedDueICH();
	transferring = download.GetTransferringSrcCount();
	notCurrent = download.GetNotCurrentSourcesCount();
	availableParts = download.GetAvailablePartCount();
	status = download.GetStatus();
	stopped = download.IsStopped() ? 1 : 0;
	priority = download.GetDownloadPriority();
	autoPriority = download.IsAutoDownPriority() ? 1 : 0;
	category = download.GetCategory();
	a4afAuto = download.IsA4AFAuto() ? 1 : 0;
	sharedToo = shared ? 1 : 0;
}

bool ECDownloadInputs::operator==(const ECDownloadInputs& other) const
{
	// Made from zeros, so the padding compares equal too.
	return std::memcmp(this, &other, sizeof *this) == 0;
}

ECClientInputs::ECClientInputs()
{
	std::memset(this, 0, sizeof *this);
}

bool ECClientInputs::operator==(const ECClientInputs& other) const
{
	// Made from zeros, so the padding compares equal too.
	return std::memcmp(this, &other, sizeof *this) == 0;
}

void ECClientRecords::Begin()
{
	m_next.clear();
	m_next.reserve(m_seen.size());
	m_place = 0;
	m_byId.clear();
	m_indexed = false;
}

// Clients met in last walk's order are found without hashing. With records for 5, 7 and 9 and
// client 7 gone, 5 moves the place to 1; 9 does not match there, so the index is built, finds it
// at 2 and sets the place to 3. The pointer is good until End or Clear.
const ECClientInputs* ECClientRecords::Find(uint32_t ecid)
{
	if (!m_forgotten.empty() && m_forgotten.count(ecid) != 0) {
		return nullptr;
	}
	if (m_place < m_seen.size() && m_seen[m_place].ecid == ecid) {
		return &m_seen[m_place++].inputs;
	}
	if (!m_indexed) {
		m_byId.reserve(m_seen.size());
		for (size_t i = 0; i < m_seen.size(); ++i) {
			m_byId.emplace(m_seen[i].ecid, i);
		}
		m_indexed = true;
	}
	auto found = m_byId.find(ecid);
	if (found == m_byId.end()) {
		return nullptr;
	}
	m_place = found->second + 1;
	return &m_seen[found->second].inputs;
}

void ECClientRecords::Keep(uint32_t ecid, const ECClientInputs& inputs)
{
	m_next.push_back(Entry{ecid, inputs});
}

void ECClientRecords::End()
{
	// The index holds positions in the old vector, so it has to go with the swap. Forget marks
	// concerned the replaced records and end here too.
	m_seen.swap(m_next);
	m_next.clear();
	m_byId.clear();
	m_indexed = false;
	m_forgotten.clear();
}

void ECClientRecords::Forget(uint32_t ecid)
{
	m_forgotten.insert(ecid);
}

void ECClientRecords::Clear()
{
	m_seen.clear();
	m_next.clear();
	m_byId.clear();
	m_indexed = false;
	m_forgotten.clear();
}

void ECForgetPlainLink(uint32_t ecid)
{
	// Destroys the place, so references obtained earlier for this id must not be used afterwards.
	PlainLinks().erase(ecid);
}

void CKnownFileEncoder::Encode(CECDataTag& tag, CKnownFile& file)
{
	const std::vector<uint16_t>& parts = file.IsDownload()
		? static_cast<CPartFile&>(file).GetPartAvailability() : file.GetAvailability();
	// Leaves the encoder untouched, so the next array that is not empty is still encoded against
	// the last one that was.
	if (parts.empty()) {
		return;
	}
	std::vector<uint8_t> bytes;
	AddIfChanged(tag, ECT_FILE_PART_STATUS, m_parts.Encode16(parts, bytes), bytes);
}

void CPartFileEncoder::Encode(CECDataTag& tag, CKnownFile& file)
{
	CKnownFileEncoder::Encode(tag, file);
	if (!file.IsDownload()) {
		return;
	}
	CPartFile& download = static_cast<CPartFile&>(file);
	// Gaps and requested blocks are flattened to two numbers each. Unlike availability, an empty
	// list still goes through the encoder, since a list running empty is a change as well.
	std::vector<uint64_t> gaps;
	for (const auto& gap : download.GetGapList()) {
		gaps.push_back(gap.second);
		gaps.push_back(gap.first);
	}
	std::vector<uint8_t> bytes;
	AddIfChanged(tag, ECT_DOWNLOAD_GAP_STATUS, m_gaps.Encode64(gaps, bytes), bytes);
	std::vector<uint64_t> requested;
	for (const RequestedBlock* block : download.GetRequestedBlocks()) {
		requested.push_back(block->start);
		requested.push_back(block->end);
	}
	AddIfChanged(tag, ECT_DOWNLOAD_REQ_STATUS, m_requested.Encode64(requested, bytes), bytes);
	EncodeSourceNames(tag, download);
}

uint64_t CPartFileEncoder::SourceState(const CClientRef& ref, const CPartFile& download)
{
	const CPeerClient* source = ref.Get();
	if (!source) {
		return 0;
	}
	// Bit 0 marks a living source, so its state never equals the 0 of a vanished one; bit 1 tells
	// whether it asks for this download. Change count 5 gives 23 when it does and 21 when not.
	return uint64_t(source->GetChangeCount()) << 2 | (source->GetRequestFile() == &download ? 2 : 0) | 1;
}

void CPartFileEncoder::SetDownloadSeen(const ECDownloadInputs& inputs, const CPartFile& download)
{
	// Bytes, padding and all: the records are compared as bytes.
	std::memcpy(&m_downloadSeen, &inputs, sizeof inputs);
	m_sourcesSeen.clear();
	for (const CClientRef& source : download.GetSourceList()) {
		m_sourcesSeen.push_back(SourceState(source, download));
	}
	m_downloadSeenValid = true;
}

bool CPartFileEncoder::IsDownloadSeen(const ECDownloadInputs& inputs, const CPartFile& download) const
{
	if (!m_downloadSeenValid || !(m_downloadSeen == inputs)) {
		return false;
	}
	// The same change count: the same sources, in the same order.
	const std::set<CClientRef>& sources = download.GetSourceList();
	// Must precede the loop, which indexes the kept states by the position in the current list.
	if (sources.size() != m_sourcesSeen.size()) {
		return false;
	}
	size_t i = 0;
	for (const CClientRef& source : sources) {
		if (SourceState(source, download) != m_sourcesSeen[i++]) {
			return false;
		}
	}
	return true;
}

void CPartFileEncoder::ForgetSent()
{
	// Names keep their entries and ids; only the text is marked unsent. A name that has
	// disappeared meanwhile can therefore still be reported with count zero.
	Reset();
	for (auto& entry : m_names) {
		entry.second.sent = false;
	}
}

// Compares the current counts with the names already announced. If "a" (id 1, count 2) and "b" (id
// 2, count 1) were sent and now three sources use "a" and one uses "c", the tag gets id 1 with
// count 3, id 2 with count 0, and id 3 with the text "c" and count 1.
void CPartFileEncoder::EncodeSourceNames(CECDataTag& tag, CPartFile& download)
{
	std::map<wxString, uint32_t> counts;
	for (const CClientRef& ref : download.GetSourceList()) {
		const CPeerClient* source = ref.Get();
		if (source && source->GetRequestFile() == &download && !source->GetClientFilename().empty()) {
			++counts[source->GetClientFilename()];
		}
	}
	CECDataTag names(ECT_DOWNLOAD_SOURCE_NAMES, size_t(0), nullptr);
	for (auto it = m_names.begin(); it != m_names.end();) {
		auto found = counts.find(it->first);
		// A count of zero withdraws the id. A name that returns later gets a new id, as the id
		// counter only goes up.
		if (found == counts.end()) {
			CECDataTag item(ECT_DOWNLOAD_SOURCE_NAMES, it->second.id);
			item.AddTag(CECDataTag(ECT_DOWNLOAD_SOURCE_NAME_COUNT, uint32_t(0)));
			names.AddTag(std::move(item));
			it = m_names.erase(it);
			continue;
		}
		if (!it->second.sent) {
			it->second.sent = true;
			it->second.count = found->second;
			CECDataTag item(ECT_DOWNLOAD_SOURCE_NAMES, it->second.id);
			item.AddTag(CECDataTag(ECT_DOWNLOAD_SOURCE_NAMES, it->first));
			item.AddTag(CECDataTag(ECT_DOWNLOAD_SOURCE_NAME_COUNT, found->second));
			names.AddTag(std::move(item));
		} else if (found->second != it->second.count) {
			it->second.count = found->second;
			CECDataTag item(ECT_DOWNLOAD_SOURCE_NAMES, it->second.id);
			item.AddTag(CECDataTag(ECT_DOWNLOAD_SOURCE_NAME_COUNT, found->second));
			names.AddTag(std::move(item));
		}
		// Removes the handled name, so that what remains after the loop are the names without an
		// id.
		counts.erase(found);
		++it;
	}
	for (const auto& entry : counts) {
		const uint32_t id = ++m_lastNameId;
		CECDataTag item(ECT_DOWNLOAD_SOURCE_NAMES, id);
		item.AddTag(CECDataTag(ECT_DOWNLOAD_SOURCE_NAMES, entry.first));
		item.AddTag(CECDataTag(ECT_DOWNLOAD_SOURCE_NAME_COUNT, entry.second));
		names.AddTag(std::move(item));
		m_names[entry.first] = SourceName{id, entry.second, true};
	}
	if (names.GetChildCount() != 0) {
		tag.AddTag(std::move(names));
	}
}
