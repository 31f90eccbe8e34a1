#include "files/KnownFile.h"

#include "base/Exceptions.h"
#include "base/FileDataIO.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "files/FileHasher.h"
#include "files/PartSizes.h"
#include "kademlia/Entry.h"
#include "kademlia/SearchManager.h"

#include <algorithm>

#include <wx/config.h>
#include <cstring>
#include <ctime>
#include <unordered_set>
#include <utility>

namespace {

// A source publish time further ahead than this is taken for garbage.
constexpr uint64_t KAD_REPUBLISH_SOURCES_SECONDS = 18000;
// A tag list counts its tags in one byte.
constexpr size_t MAX_TAGS_PER_LIST = 255;

uint32_t WallClockSeconds()
{
	return static_cast<uint32_t>(std::time(nullptr));
}

bool RemoveLastExtension(wxString& name, wxString& extension)
{
	const size_t dot = name.rfind(wxT('.'));
	if (dot == wxString::npos) {
		return false;
	}
	extension = name.substr(dot + 1);
	name.erase(dot);
	return true;
}

} // namespace

wxString GetNameWithoutExtensions(const wxString& name)
{
	wxString stem = name;
	wxString extension;
	if (!RemoveLastExtension(stem, extension)) {
		return name;
	}
	if (extension == wxT("gz") || extension == wxT("bz2")) {
		wxString withoutTar = stem;
		if (RemoveLastExtension(withoutTar, extension) && extension == wxT("tar")) {
			return withoutTar;
		}
		return stem;
	}
	if (extension.length() == 3 || extension == wxT("7z") || extension == wxT("rm") || extension == wxT("jpeg")
		|| extension == wxT("mpeg")) {
		return stem;
	}
	return name;
}

// ------------------------------------------------------------ CAbstractFile

CAbstractFile::CAbstractFile()
	: m_rating(0),
	  m_commentsAvailable(false),
	  m_userRating(0),
	  m_fileSize(0)
{
}

CAbstractFile::CAbstractFile(const CAbstractFile& other)
	: m_fileHash(other.m_fileHash),
	  m_comment(other.m_comment),
	  m_rating(other.m_rating),
	  m_commentsAvailable(other.m_commentsAvailable),
	  m_userRating(other.m_userRating),
	  m_tags(other.m_tags),
	  m_fileSize(other.m_fileSize),
	  m_fileName(other.m_fileName)
{
}

CAbstractFile::~CAbstractFile() = default;

uint64_t CAbstractFile::GetIntTagValue(uint8_t tagId) const
{
	for (const CTag& tag : m_tags) {
		if (tag.GetNameID() == tagId && tag.HasIntegerType()) {
			return tag.GetInteger();
		}
	}
	return 0;
}

bool CAbstractFile::AddNote(const Kademlia::CEntry& note)
{
	bool fresh = true;
	for (auto it = m_kadNotes.begin(); it != m_kadNotes.end(); ++it) {
		// A note without a destination names its publisher by id alone.
		const bool sameDestination = note.tcpDest.IsValid() && (*it)->tcpDest == note.tcpDest;
		if (sameDestination || (*it)->sourceId == note.sourceId) {
			m_kadNotes.erase(it);
			fresh = false;
			break;
		}
	}
	m_kadNotes.push_back(note.Copy());
	return fresh;
}

void CAbstractFile::AddTagUnique(const CTag& tag)
{
	for (CTag& existing : m_tags) {
		if (existing.GetNameID() != 0 && existing.GetNameID() == tag.GetNameID()
			&& existing.GetType() == tag.GetType()) {
			tag.CopyInto(existing);
			return;
		}
	}
	m_tags.push_back(tag);
}

// --------------------------------------------------------------- CKnownFile

CKnownFile::CKnownFile()
	: m_aichHashSet(nullptr)
{
	Init();
}

CKnownFile::CKnownFile(const CAbstractFile& searchFile)
	: CAbstractFile(searchFile),
	  m_aichHashSet(nullptr)
{
	Init();
	SetFileName(searchFile.GetFileName());
	SetFileSize(searchFile.GetFileSize());
}

CKnownFile::~CKnownFile()
{
	// A client that still names this file as its upload file must not keep a
	// pointer to it; one that moved on to another file keeps that one.
	const std::set<CClientRef> clients = std::move(m_uploadClients.Edit());
	m_uploadClients.Edit().clear();
	for (const CClientRef& client : clients) {
		if (client && (client->GetUploadFile() == this || client->GetUploadFile() == nullptr)) {
			client->SetUploadFileHash(CMD4Digest());
			client->SetUploadFile(nullptr);
		}
	}
	delete m_aichHashSet;
}

namespace {

// The configuration group of a file's comment and rating.
wxString CommentGroup(const CMD4Digest& hash)
{
	return wxT("/") + hash.Encode().Upper() + wxT("/");
}

struct DigestHasher {
	size_t operator()(const CMD4Digest& hash) const
	{
		size_t value;
		std::memcpy(&value, hash.GetHash(), sizeof value);
		return value;
	}
};

// The hashes that have a group in the configuration, read in one pass over
// its groups when the first comment is asked for, and kept in step by
// SetCommentAndRating, which writes and deletes those groups. A file whose
// hash has no group is answered from here. Asked for a key of a group it
// does not have, the configuration file splits the path, searches its
// sorted groups by case-insensitive comparison and then makes the group
// (empty, never written out) in its list: one group more per file asked,
// each search and insertion longer than the one before.
//
// The list belongs to one configuration object: a mark is attached to that
// object's reference data, which the toolkit's configurations do not use.
// Another configuration (set in place of it, or a new one at the place of a
// deleted one) has no mark, and the list is read again from it. The mark
// goes with its configuration and forgets the list.
class CommentGroups {
public:
	// Whether the configuration has a group for the hash.
	bool Has(wxConfigBase& config, const CMD4Digest& hash)
	{
		if (!Follows(config) && !Read(config)) {
			return config.HasGroup(CommentGroup(hash));
		}
		return m_hashes.count(hash) != 0;
	}

	// The group of the hash was written or deleted.
	void Written(wxConfigBase& config, const CMD4Digest& hash, bool exists)
	{
		if (!Follows(config)) {
			return;
		}
		if (exists) {
			m_hashes.insert(hash);
		} else {
			m_hashes.erase(hash);
		}
	}

private:
	class Mark : public wxObjectRefData {
	public:
		explicit Mark(CommentGroups& owner) : m_owner(owner) {}

	protected:
		~Mark() override
		{
			if (m_owner.m_mark == this) {
				m_owner.m_mark = nullptr;
				m_owner.m_hashes.clear();
			}
		}

	private:
		CommentGroups& m_owner;
	};

	bool Follows(const wxConfigBase& config) const
	{
		return m_mark != nullptr && config.GetRefData() == m_mark;
	}

	// False when the configuration cannot carry the mark.
	bool Read(wxConfigBase& config)
	{
		if (config.GetRefData() != nullptr) {
			return false;
		}
		m_hashes.clear();
		const wxString path = config.GetPath();
		config.SetPath(wxT("/"));
		wxString name;
		long cookie = 0;
		for (bool more = config.GetFirstGroup(name, cookie); more; more = config.GetNextGroup(name, cookie)) {
			CMD4Digest hash;
			if (hash.Decode(name)) {
				m_hashes.insert(hash);
			}
		}
		config.SetPath(path.empty() ? wxString(wxT("/")) : path);
		m_mark = new Mark(*this);
		config.SetRefData(m_mark);
		return true;
	}

	Mark* m_mark = nullptr;
	std::unordered_set<CMD4Digest, DigestHasher> m_hashes;
};

CommentGroups& TheCommentGroups()
{
	static CommentGroups* groups = new CommentGroups();
	return *groups;
}

} // namespace

void CKnownFile::LoadCommentAndRating()
{
	m_commentLoaded = true;
	wxConfigBase* config = wxConfigBase::Get(false);
	if (!config) {
		return;
	}
	wxString comment;
	long rate = 0;
	if (TheCommentGroups().Has(*config, m_fileHash)) {
		const wxString group = CommentGroup(m_fileHash);
		comment = config->Read(group + wxT("Comment"), wxEmptyString);
		rate = config->Read(group + wxT("Rate"), 0L);
	}
	m_comment = comment;
	m_rating = (rate >= 0 && rate <= 255) ? static_cast<uint8_t>(rate) : 0;
	CountChange();
}

wxString CKnownFile::GetComment()
{
	if (!m_commentLoaded) {
		LoadCommentAndRating();
	}
	return m_comment;
}

uint8_t CKnownFile::GetRating()
{
	if (!m_commentLoaded) {
		LoadCommentAndRating();
	}
	return m_rating;
}

void CKnownFile::SetCommentAndRating(const wxString& comment, uint8_t rating)
{
	if (comment == GetComment() && rating == GetRating()) {
		return;
	}
	SetNextPublishTimeKadNotes(0);
	if (wxConfigBase* config = wxConfigBase::Get(false)) {
		const wxString group = CommentGroup(m_fileHash);
		const bool kept = !comment.IsEmpty() || rating != 0;
		if (kept) {
			config->Write(group + wxT("Comment"), comment);
			config->Write(group + wxT("Rate"), static_cast<long>(rating));
		} else {
			config->DeleteGroup(group);
		}
		TheCommentGroups().Written(*config, m_fileHash, kept);
	}
	m_comment = comment;
	m_rating = rating;
	CountChange();
	for (const CClientRef& client : GetUploadingClients()) {
		client->SetCommentDirty(true);
	}
}

void CKnownFile::SetFileName(const CFilePath& name)
{
	CAbstractFile::SetFileName(name);
	m_kadKeywords.clear();
	CSearchManager::SplitKeywords(m_kadKeywords, GetNameWithoutExtensions(name.GetPrintableName()), false);
}

void CKnownFile::Init()
{
	m_requests = 0;
	m_transferred = 0;
	m_accepted = 0;
	m_allTimeRequests = 0;
	m_allTimeTransferred = 0;
	m_allTimeAccepted = 0;
	m_date = 0;
	m_partCount = 0;
	m_ed2kPartCount = 0;
	m_ed2kPartHashCount = 0;
	m_lastPartSize = 0;
	m_lastPublishTimeKadSrc = 0;
	m_nextPublishTimeKadNotes = 0;
	m_completeSourcesTime = static_cast<uint64_t>(std::time(nullptr));
	m_totalSourcesCount = 0;
	m_completeSourcesCount = 0;
	m_completeSourcesCountLo = 0;
	m_completeSourcesCountHi = 0;
	m_autoUpPriority = CPreferenceStore::UAPPref;
	m_upPriority = m_autoUpPriority.Value() ? PR_HIGH : PR_NORMAL;
	delete m_aichHashSet;
	m_aichHashSet = new CSHAHashSet(this);
}

void CKnownFile::SetFileSize(uint64_t size)
{
	CAbstractFile::SetFileSize(size);
	m_aichHashSet->SetFileSize(size);

	if (size == 0) {
		m_partCount = 0;
		m_ed2kPartCount = 0;
		m_ed2kPartHashCount = 0;
		m_lastPartSize = 0;
		return;
	}
	const uint64_t wholeParts = size / PARTSIZE;
	m_partCount = static_cast<uint16_t>((size + PARTSIZE - 1) / PARTSIZE);
	m_lastPartSize = static_cast<uint32_t>(size % PARTSIZE == 0 ? PARTSIZE : size % PARTSIZE);
	m_ed2kPartCount = static_cast<uint16_t>(wholeParts + 1);
	m_ed2kPartHashCount = static_cast<uint16_t>(size >= PARTSIZE ? wholeParts + 1 : 0);
}

void CKnownFile::SetAICHHashset(CSHAHashSet* hashSet)
{
	if (hashSet == m_aichHashSet) {
		return;
	}
	delete m_aichHashSet;
	m_aichHashSet = hashSet ? hashSet : new CSHAHashSet(this);
	m_aichHashSet->SetOwner(this);
}

void CKnownFile::SwapAICHHashset(CKnownFile& other)
{
	// SetOwner tells each file it has another set.
	std::swap(m_aichHashSet, other.m_aichHashSet);
	m_aichHashSet->SetOwner(this);
	other.m_aichHashSet->SetOwner(&other);
}

bool CKnownFile::HasValidAICHMasterHash() const
{
	const AICHSetStatus status = m_aichHashSet->GetStatus();
	return m_aichHashSet->HasValidMasterHash() && (status == AICH_VERIFIED || status == AICH_HASHSETCOMPLETE);
}

wxString CKnownFile::GetAICHMasterHashText() const
{
	return HasValidAICHMasterHash() ? m_aichHashSet->GetMasterHash().GetBase32() : wxString();
}

void CKnownFile::ComputeFileHashFromParts(const std::vector<CMD4Digest>& partHashes, CMD4Digest& output)
{
	if (partHashes.empty()) {
		return;
	}
	if (partHashes.size() == 1) {
		output = CMD4Hasher::Digest(partHashes.front().GetHash(), CMD4Digest::HashSize);
		return;
	}
	output = ComputeED2KFileHash(partHashes);
}

// ---------------------------------------------------------- record writing

bool CKnownFile::WriteToFile(CFileDataIO& file) const
{
	if (IsIncomplete()) {
		return false;
	}
	file.WriteUInt32(static_cast<uint32_t>(m_date));
	WriteHashSet(file);
	WriteTags(file);
	return true;
}

void CKnownFile::WriteHashSet(CFileDataIO& file) const
{
	// The size caps the number of parts far below 65536; a list that does
	// not fit the count cannot be written truthfully.
	if (m_partHashes.size() > UINT16_MAX) {
		throw CInvalidStateEx(wxT("Too many part hashes to write"));
	}
	const bool logging = theLogger.IsEnabled(LOGCAT_KNOWN_FILE_LIST);
	if (logging) {
		AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
			(CTextFormatter(wxT("Write file hash : %s")) % m_fileHash.Encode()).GetString());
		AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
			(CTextFormatter(wxT("Write parts : %lu")) % m_partHashes.size()).GetString());
	}
	file.WriteHash(m_fileHash);
	file.WriteUInt16(static_cast<uint16_t>(m_partHashes.size()));
	for (size_t i = 0; i < m_partHashes.size(); ++i) {
		if (logging) {
			AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
				(CTextFormatter(wxT("Write m_hashlist[%d]=%s")) % i % m_partHashes[i].Encode()).GetString());
		}
		file.WriteHash(m_partHashes[i]);
	}
}

void CKnownFile::WriteTags(CFileDataIO& file) const
{
	TagList tags;
	tags.emplace_back(TAG_FILENAME, m_fileName.GetFileSystemName(), STRING_UTF8_BOM);
	tags.emplace_back(TAG_FILENAME, CFilePath::ToStorageString(m_fileName), STRING_UTF8);
	tags.emplace_back(TAG_FILESIZE, m_fileSize, 0);
	tags.emplace_back(TAG_ATTRANSFERRED, m_allTimeTransferred.Value(), 0);
	tags.emplace_back(TAG_ATREQUESTED, uint64_t(m_allTimeRequests.Value()), 0);
	tags.emplace_back(TAG_ATACCEPTED, uint64_t(m_allTimeAccepted.Value()), 0);
	tags.emplace_back(TAG_ULPRIORITY, uint64_t(m_autoUpPriority.Value() ? uint8_t(PR_AUTO) : m_upPriority.Value()), 0);
	if (HasValidAICHMasterHash()) {
		tags.emplace_back(TAG_AICH_HASH, m_aichHashSet->GetMasterHash().GetBase32(), STRING_UTF8);
	}
	if (m_lastPublishTimeKadSrc != 0) {
		tags.emplace_back(TAG_KADLASTPUBLISHSRC, uint64_t(m_lastPublishTimeKadSrc), 0);
	}
	if (m_nextPublishTimeKadNotes != 0) {
		tags.emplace_back(TAG_KADLASTPUBLISHNOTES, uint64_t(m_nextPublishTimeKadNotes), 0);
	}
	// A record read with a full list of tags of its own would not fit one
	// list count together with ours: the surplus is dropped rather than the
	// whole save failing.
	for (const CTag& tag : m_tags) {
		if (tags.size() >= MAX_TAGS_PER_LIST) {
			break;
		}
		tags.push_back(tag);
	}
	tags.WriteTo(file);
}

// ---------------------------------------------------------- record reading

bool CKnownFile::LoadFromFile(CFileDataIO& file)
{
	const bool ret1 = ReadDate(file);
	const bool ret2 = ReadHashSet(file, false);
	const bool ret3 = ReadTags(file);
	RefreshPartsInfo();

	if (theLogger.IsEnabled(LOGCAT_KNOWN_FILE_LIST)) {
		auto result = [](bool ok) { return ok ? wxT("success") : wxT("failure"); };
		AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
			(CTextFormatter(
				 wxT("Load from file : ret1=%s, ret2=%s, ret3=%s, GetED2KPartHashCount=%lld, GetHashCount=%lld"))
				% result(ret1) % result(ret2) % result(ret3) % static_cast<long long>(m_ed2kPartHashCount)
				% static_cast<long long>(m_partHashes.size()))
				.GetString());
	}
	return ret1 && ret2 && ret3 && m_ed2kPartHashCount == m_partHashes.size();
}

bool CKnownFile::ReadDate(CFileDataIO& file)
{
	m_date = file.ReadUInt32();
	return true;
}

bool CKnownFile::ReadHashSet(CFileDataIO& file, bool check)
{
	CMD4Digest hash = file.ReadHash();
	const uint16_t count = file.ReadUInt16();

	m_partHashes.clear();
	// Reserve no more than the data can hold; a count past the end throws
	// at the first missing hash.
	const uint64_t length = file.GetLength();
	const uint64_t position = file.GetPosition();
	const uint64_t available = length > position ? (length - position) / CMD4Digest::HashSize : 0;
	m_partHashes.reserve(static_cast<size_t>(std::min<uint64_t>(count, available)));
	for (uint16_t i = 0; i < count; ++i) {
		m_partHashes.push_back(file.ReadHash());
	}

	if (check) {
		// A hash set that is not this file's must not stay behind: it would
		// be taken for the file's own part hashes.
		if (hash != m_fileHash || count != m_ed2kPartHashCount) {
			m_partHashes.clear();
			return false;
		}
	} else {
		m_fileHash = hash;
		CountChange();
		if (count < 2) {
			return true;
		}
	}

	ComputeFileHashFromParts(m_partHashes, hash);
	if (hash == m_fileHash) {
		return true;
	}
	m_partHashes.clear();
	return false;
}

bool CKnownFile::ReadTags(CFileDataIO& file)
{
	const TagList tags(file, true);
	bool sizeOk = true;
	for (const CTag& tag : tags) {
		ApplyTag(tag, sizeOk);
	}
	// Every record written from now on carries both, with the value 0.
	AddTagUnique(CTag(TAG_SOURCES, uint64_t(0), 0));
	AddTagUnique(CTag(TAG_COMPLETE_SOURCES, uint64_t(0), 0));
	return sizeOk;
}

void CKnownFile::ApplyStoredUpPriority(uint64_t value)
{
	m_autoUpPriority = value == PR_AUTO;
	if (m_autoUpPriority.Value()) {
		m_upPriority = PR_HIGH;
	} else {
		m_upPriority = IsUploadPriority(value) ? static_cast<uint8_t>(value) : uint8_t(PR_NORMAL);
	}
}

void CKnownFile::ApplyStoredKadSourcePublish(uint64_t time)
{
	m_lastPublishTimeKadSrc =
		time > uint64_t(WallClockSeconds()) + KAD_REPUBLISH_SOURCES_SECONDS ? 0 : static_cast<uint32_t>(time);
}

void CKnownFile::ApplyStoredAICHHash(const wxString& base32)
{
	uint8_t raw[CAICHHashValue::HashSize];
	if (DecodeBase32(base32, sizeof(raw), raw) == sizeof(raw)) {
		m_aichHashSet->SetMasterHash(CAICHHashValue(raw), AICH_VERIFIED);
	}
}

void CKnownFile::ApplyTag(const CTag& tag, bool& sizeOk)
{
	switch (tag.GetNameID()) {
	case TAG_FILENAME: {
		const wxString& text = tag.GetString();
		if (!m_fileName.IsOk()) {
			SetFileName(CFilePath(text));
		} else {
			// The storage form (the second name tag) wins when it decodes.
			// (Most often it is the same name: nothing to set again.)
			const CFilePath stored = CFilePath::FromStorageString(text);
			if (stored.IsOk() && stored.GetFileSystemName() != m_fileName.GetFileSystemName()) {
				SetFileName(stored);
			}
		}
		break;
	}
	case TAG_FILESIZE: {
		const uint64_t size = tag.GetInteger();
		if (size > MAX_FILE_SIZE) {
			// Part counts would not fit their 16 bits.
			sizeOk = false;
			break;
		}
		SetFileSize(size);
		m_availability.assign(m_partCount, 0);
		CountChange();
		break;
	}
	case TAG_ULPRIORITY:
		ApplyStoredUpPriority(tag.GetInteger());
		break;
	case TAG_KADLASTPUBLISHSRC:
		ApplyStoredKadSourcePublish(tag.GetInteger());
		break;
	case TAG_KADLASTPUBLISHNOTES:
		m_nextPublishTimeKadNotes = static_cast<uint32_t>(tag.GetInteger());
		break;
	case TAG_AICH_HASH:
		ApplyStoredAICHHash(tag.GetString());
		break;
	case TAG_ATTRANSFERRED:
		AddAllTimeTransferred(tag.GetInteger());
		break;
	case TAG_ATREQUESTED:
		AddAllTimeRequests(static_cast<uint32_t>(tag.GetInteger()));
		break;
	case TAG_ATACCEPTED:
		AddAllTimeAccepted(static_cast<uint32_t>(tag.GetInteger()));
		break;
	case TAG_SOURCES:
	case TAG_KADLASTPUBLISHKEY:
	case TAG_COMPLETE_SOURCES:
	case TAG_PERMISSIONS:
		break;
	default:
		m_tags.push_back(tag);
		break;
	}
}
