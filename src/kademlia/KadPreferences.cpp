/*
 * Holds the node's id and counters, and keeps the id on disk in two copies. Construction runs
 * Reset, which draws a random id and then lets ReadFile replace it with a stored one; destruction
 * writes both copies when there is a path. The static instance functions pass one object around:
 * it is made on demand, and whoever releases it must delete it. The file estimate builds on the
 * stored user estimate, so that one has to be set first.
 */
#include "kademlia/KadPreferences.h"

#include "app/App.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "base/Random.h"
#include "kademlia/KadSearchType.h"
#include "kademlia/RoutingZone.h"

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <ctime>
#include <memory>

namespace {

const wxChar* const FILE_NAME = wxT("preferencesKad.dat");
const wxChar* const BACKUP_SUFFIX = wxT(".bak");
// The file holds u16 0, the id and u8 0; 18 bytes are read.
const uint64_t READ_SIZE = 18;
const int64_t RECENT_CONTACT = 1200;

// Not a static object: it must never be written from the exit handlers,
// after the toolkit has gone.
CKadPreferences* s_instance = nullptr;

wxString MessageOf(const CVeskException& e)
{
	return e.GetType() + wxT(": ") + e.GetDescription();
}

} // namespace

CKadPreferences::CKadPreferences()
{
	Reset();
}

// The path is set before Reset runs, because Reset ends in ReadFile, which works on m_path. An
// empty configDir leaves the path empty instead of a bare file name, which would point into the
// working directory.
CKadPreferences::CKadPreferences(const wxString& configDir, std::function<int64_t()> clock)
	: m_path(configDir.empty() ? wxString() : configDir + FILE_NAME)
	, m_clock(std::move(clock))
{
	Reset();
}

CKadPreferences::~CKadPreferences()
{
	if (!m_path.empty()) {
		WriteFile();
	}
}

// After ReleaseInstance the next call here makes a new object, which reads the file again.
CKadPreferences* CKadPreferences::GetInstance()
{
	if (!s_instance) {
		s_instance = new CKadPreferences(g_app ? g_app->GetConfigDir() : wxString());
	}
	return s_instance;
}

CKadPreferences* CKadPreferences::ReleaseInstance()
{
	CKadPreferences* instance = s_instance;
	s_instance = nullptr;
	return instance;
}

// Deleting null does nothing, so this may be called when no instance is held.
void CKadPreferences::DeleteInstance()
{
	delete ReleaseInstance();
}

// The random id has to come before ReadFile, which leaves m_ownKadId alone when neither copy gives
// an id. Path and clock are kept.
void CKadPreferences::Reset()
{
	m_ownKadId = RandomKadId128();
	m_lastContact = 0;
	m_userHashId.ReadBigEndian(CPreferenceStore::UserHash.GetHash());
	m_destination = CI2PAddress::null;
	m_userEstimate = 0;
	m_fileEstimate = 0;
	for (uint8_t& count : m_runningSearches) {
		count = 0;
	}
	m_publishAllowed = false;
	m_version8CountTime = 0;
	m_version8Ratio = 0;
	ReadFile();
}

int64_t CKadPreferences::Now() const
{
	return m_clock ? m_clock() : static_cast<int64_t>(std::time(nullptr));
}

// A missing file or a zero id returns false with error left empty; a file that cannot be opened or
// read also fills error, and ReadFile logs only then. The id may have been overwritten even when
// the result is false, so callers pass a local one.
bool CKadPreferences::ReadCopy(const wxString& path, CKadId128& id, wxString& error) const
{
	if (!CFilePath::FileExists(path)) {
		return false;
	}
	try {
		CFile file;
		if (!file.Open(path, CFile::OPEN_READ)) {
			error = wxT("cannot open ") + path;
			return false;
		}
		// Two bytes and the 16 of the id are read; the closing zero byte is not, so a file of 18
		// bytes still passes.
		if (file.GetLength() < READ_SIZE) {
			throw CEOFException(wxString::Format(wxT("%s holds %u bytes"), path, unsigned(file.GetLength())));
		}
		file.ReadUInt16();
		id = file.ReadUInt128();
	} catch (const CSafeIOException& e) {
		error = MessageOf(e);
		return false;
	}
	// An all-zero id is what a file zeroed by a crash holds: not an id.
	return !id.IsZero();
}

void CKadPreferences::ReadFile()
{
	if (m_path.empty()) {
		return;
	}
	CKadId128 id;
	wxString error;
	if (ReadCopy(m_path, id, error)) {
		m_ownKadId = id;
		return;
	}
	wxString backupError;
	if (ReadCopy(m_path + BACKUP_SUFFIX, id, backupError)) {
		if (!error.empty()) {
			AddDebugLogLineC(LOGCAT_KAD_PREFS, wxT("IO error while reading prefs: ") + error);
		}
		AddDebugLogLineC(LOGCAT_KAD_PREFS, wxT("Kad id read from ") + m_path + BACKUP_SUFFIX);
		m_ownKadId = id;
		return;
	}
	if (!error.empty()) {
		AddDebugLogLineC(LOGCAT_KAD_PREFS, wxT("IO error while reading prefs: ") + error);
	}
	// Neither copy gives an id: the random id of Reset stays and is saved
	// at the next write.
}

bool CKadPreferences::WriteCopy(const wxString& path) const
{
	try {
		CFile file;
		if (!file.Open(path, CFile::OPEN_SAFE_WRITE)) {
			return false;
		}
		file.WriteUInt16(0);
		file.WriteUInt128(m_ownKadId);
		file.WriteUInt8(0);
		// Close puts the new file in place, so its failure counts as a failed write even though
		// all bytes were accepted.
		if (!file.Close()) {
			throw CIOFailureException(path + wxT(" could not be put in place"));
		}
	} catch (const CIOFailureException& e) {
		AddDebugLogLineC(LOGCAT_KAD_PREFS, wxT("IO failure while saving kad-prefs: ") + MessageOf(e));
		return false;
	}
	return true;
}

bool CKadPreferences::WriteFile()
{
	if (m_path.empty()) {
		return false;
	}
	// The copy first: while the file itself is replaced, the copy holds
	// the id in full.
	const bool backup = WriteCopy(m_path + BACKUP_SUFFIX);
	// WriteCopy stands before the flag so that it runs even when the backup failed; the other way
	// round, the && would skip it.
	return WriteCopy(m_path) && backup;
}

bool CKadPreferences::HasRecentContact() const
{
	// The unsigned cast makes a contact time in the future count as not recent: 5 s ahead gives
	// -5, which becomes a huge number. 1199 s ago is recent, 1200 s is not.
	return m_lastContact != 0 && uint64_t(Now() - m_lastContact) < uint64_t(RECENT_CONTACT);
}

uint32_t CKadPreferences::ComputeUDPVerifyKey(uint32_t peerCode)
{
	const uint32_t secret = CPreferenceStore::CryptoKadUDPKey;
	// The bytes are laid out low byte first by hand, so the key does not depend on the host's byte
	// order. The same secret and code give the same key again, so none has to be stored per peer.
	const uint8_t key[4] = {uint8_t(secret), uint8_t(secret >> 8), uint8_t(secret >> 16), uint8_t(secret >> 24)};
	const uint8_t code[4] = {uint8_t(peerCode), uint8_t(peerCode >> 8), uint8_t(peerCode >> 16), uint8_t(peerCode >> 24)};
	CryptoPP::HMAC<CryptoPP::SHA256> mac(key, sizeof(key));
	uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
	mac.CalculateDigest(digest, code, sizeof(code));
	uint32_t folded = 0;
	// The 32 digest bytes are folded into 32 bits by xoring their eight words.
	for (size_t i = 0; i < sizeof(digest); i += 4) {
		folded ^= uint32_t(digest[i]) | (uint32_t(digest[i + 1]) << 8) | (uint32_t(digest[i + 2]) << 16)
			| (uint32_t(digest[i + 3]) << 24);
	}
	// 0 means "no key" on the wire.
	return folded == 0 ? 1 : folded;
}

uint32_t CKadPreferences::FileAverage(const std::vector<KadServerCounts>& servers, uint32_t localKeywords, wxString* text)
{
	uint64_t users = 0;
	uint64_t files = 0;
	for (const KadServerCounts& server : servers) {
		if (server.users != 0 && server.files != 0 && server.softFiles > 1000) {
			users += server.users;
			files += server.files;
		}
	}
	// The user threshold also keeps the division away from zero. 600000 users with 60000000 files
	// give 100 + 50 = 150, which wins over 120 local keywords; at exactly 500000 users the server
	// average is 0 and the local count is taken.
	const uint64_t serverAverage = users > 500000 ? files / users + 50 : 0;
	uint64_t average;
	wxString line;
	if (serverAverage > localKeywords) {
		average = serverAverage;
		line = wxString::Format(wxT("Kad file estimate used Server avg(%u)"), unsigned(serverAverage));
	} else {
		average = localKeywords;
		line = wxString::Format(wxT("Kad file estimate used Kad avg(%u)"), unsigned(localKeywords));
	}
	if (average < 108) {
		average = 108;
		line = wxT("Kad file estimate used default avg(108, min value)");
	}
	if (text) {
		*text = line;
	}
	return average > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(average);
}

void CKadPreferences::UpdateFileEstimate(const std::vector<KadServerCounts>& servers, uint32_t localKeywords)
{
	wxString line;
	const uint32_t average = FileAverage(servers, localKeywords, &line);
	AddDebugLogLineN(LOGCAT_KAD_PREFS, line);
	// Uses the user estimate as stored now, so SetUserEstimate must be called before.
	m_fileEstimate = m_userEstimate * average;
}

float CKadPreferences::CountVersion8Contacts(const Kademlia::CRoutingZone& root)
{
	const int64_t now = Now();
	// A count time of 0 means never counted. A clock set back gives a negative difference, which
	// as unsigned is huge and forces a new count.
	if (m_version8CountTime != 0 && uint64_t(now - m_version8CountTime) <= 60) {
		return m_version8Ratio;
	}
	m_version8CountTime = now;
	uint32_t atOrAbove = 0;
	uint32_t below = 0;
	root.CountContactsByVersion(atOrAbove, below, 8);
	const uint32_t total = atOrAbove + below;
	if (theLogger.IsEnabled(LOGCAT_KAD_ROUTING)) {
		AddDebugLogLineN(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Counted Kad V8 Contacts: %u out of %u in routing table. FirewalledRatios: UDP - %.02f%% | TCP - %.02f%%"),
			unsigned(atOrAbove), unsigned(total), 0.0, 0.0));
	}
	// Testing atOrAbove also covers an empty tree, where total is 0 and the division would fail.
	m_version8Ratio = atOrAbove == 0 ? 0.0f : float(atOrAbove) / float(total);
	return m_version8Ratio;
}

// The types are single bits from 4 to 128, so they are mapped to the slots 0 to 4 of
// m_runningSearches. Keeping another type needs a case here and a larger array.
int CKadPreferences::RunningSearchSlot(uint32_t type)
{
	switch (type) {
		case Kademlia::FILE: return 0;
		case Kademlia::STOREFILE: return 1;
		case Kademlia::STOREKEYWORD: return 2;
		case Kademlia::STORENOTES: return 3;
		case Kademlia::NOTES: return 4;
		default: return -1;
	}
}

uint8_t CKadPreferences::GetRunningSearches(uint32_t type) const
{
	const int slot = RunningSearchSlot(type);
	return slot < 0 ? 0 : m_runningSearches[slot];
}

void CKadPreferences::SetRunningSearches(uint32_t type, uint8_t count)
{
	const int slot = RunningSearchSlot(type);
	if (slot >= 0) {
		m_runningSearches[slot] = count;
	}
}
