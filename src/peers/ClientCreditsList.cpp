/*
 * Keeps the credits of all known users in memory, moves them to and from "clients.met", and runs
 * the signature exchange that ties a user hash to a key. Loading parses the main file and falls
 * back to its backup; saving builds the whole file in memory and replaces the old one in a single
 * step. LoadOrCreateKey() must have succeeded before signatures can be made or checked, since both
 * need our own key pair. A successful check ends in the credit object's Verified(), which is how a
 * peer's key gets into the record and so into the next save.
 */
#include "peers/ClientCreditsList.h"

#include "app/App.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "peers/ClientCredits.h"

#include <wx/intl.h>

#include <crypto++/base64.h>
#include <crypto++/des.h>
#include <crypto++/filters.h>
#include <crypto++/osrng.h>
#include <crypto++/rsa.h>
#include <crypto++/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

const wxChar* const CREDIT_FILE = wxT("clients.met");
const wxChar* const KEY_FILE = wxT("cryptkey.dat");

// The key size is fixed by the protocol, not chosen for strength: a peer's
// public key travels in an 80-byte field, so 384-bit RSA (76 bytes of DER,
// 48-byte signatures) with SHA-1 is what every peer sends and expects. It
// only binds credits to a user hash; nothing secret depends on it.
constexpr unsigned RSA_KEY_BITS = 384;
constexpr unsigned RSA_PUBLIC_EXPONENT = 17;
// Line length of the Base64 text of "cryptkey.dat".
constexpr int KEY_FILE_LINE_LENGTH = 72;

typedef CryptoPP::RSASSA_PKCS1v15_SHA_Signer RsaSigner;
typedef CryptoPP::RSASSA_PKCS1v15_SHA_Verifier RsaVerifier;
typedef CryptoPP::AutoSeededX917RNG<CryptoPP::DES_EDE3> KeyRng;

uint32_t NowSeconds()
{
	return static_cast<uint32_t>(std::time(nullptr));
}

uint16_t GetLE16(const uint8_t* p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift, as p[3] << 24 would overflow a signed int from 0x80 up.
uint32_t GetLE32(const uint8_t* p)
{
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
		| (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t GetLE64(const uint8_t* p)
{
	return static_cast<uint64_t>(GetLE32(p)) | (static_cast<uint64_t>(GetLE32(p + 4)) << 32);
}

// Appends the low bytes of the value, lowest first: 0x1234 in 2 bytes becomes 34 12.
void PutLE(std::string& out, uint64_t value, int bytes)
{
	for (int i = 0; i < bytes; ++i) {
		out += static_cast<char>((value >> (8 * i)) & 0xFF);
	}
}

void AppendLE32(std::string& out, uint32_t value)
{
	PutLE(out, value, 4);
}

// The whole file, or false when it cannot be read.
bool ReadWholeFile(const wxString& path, std::string& bytes, wxString& error)
{
	try {
		CFile file;
		if (!file.Open(path, CFile::OPEN_READ)) {
			error = wxT("cannot open the file");
			return false;
		}
		const uint64_t length = file.GetLength();
		// The length is passed to Read() as 32 bits, so a larger file is refused rather than read
		// in part.
		if (length > std::numeric_limits<uint32_t>::max()) {
			error = wxT("file too large");
			return false;
		}
		bytes.resize(static_cast<size_t>(length));
		if (length != 0) {
			file.Read(&bytes[0], static_cast<uint32_t>(length));
		}
		return true;
	} catch (const CVeskException& e) {
		error = e.what();
	}
	return false;
}

void LogCredits(const wxString& text)
{
	AddDebugLogLineC(LOGCAT_CREDITS, text);
}

} // namespace

// Holds our private key. It is put in place only after the key file has been parsed and validated
// and the public half extracted.
struct CClientCreditsList::Signer {
	RsaSigner rsa;
};

CClientCreditsList::CClientCreditsList(const wxString& folder) : m_folder(folder) {}

CClientCreditsList::~CClientCreditsList()
{
	DeleteAll();
}

wxString CClientCreditsList::GetCreditFilePath() const
{
	const wxString folder = m_folder.IsEmpty() && g_app ? g_app->GetConfigDir() : m_folder;
	return JoinPaths(folder, CREDIT_FILE);
}

wxString CClientCreditsList::GetKeyFilePath() const
{
	const wxString folder = m_folder.IsEmpty() && g_app ? g_app->GetConfigDir() : m_folder;
	return JoinPaths(folder, KEY_FILE);
}

void CClientCreditsList::DeleteAll()
{
	m_credits.clear();
}

// Replaces the file as a whole or leaves the old one. The result of Close() is part of the answer,
// so a caller must not take a finished Write() for a finished save. With secret set the file is
// opened in the private mode, as the key file needs.
bool CClientCreditsList::WriteFileSafely(const wxString& path, const std::string& bytes, bool secret)
{
	CFile file;
	if (!file.Open(path, secret ? CFile::OPEN_SAFE_WRITE_PRIVATE : CFile::OPEN_SAFE_WRITE)) {
		return false;
	}
	try {
		if (!bytes.empty()) {
			file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
		}
	} catch (const CVeskException&) {
		// The destructor abandons the temporary file: the old one stays.
		return false;
	}
	return file.Close();
}

// Fills the list from the bytes of a credit file. Returns 1 when it was read in full, 0 when the
// version byte differs, and -1 with the reason in damage. The list is emptied first and again on a
// bad record, so any result but 1 leaves it empty and the backup can be parsed next.
int CClientCreditsList::ParseCreditFile(
	const std::string& bytes, uint32_t nowSeconds, uint32_t& expired, wxString& damage)
{
	DeleteAll();
	expired = 0;
	const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
	if (bytes.empty()) {
		damage = wxT("empty file");
		return -1;
	}
	if (data[0] != CREDITFILE_VERSION) {
		return 0;
	}
	if (bytes.size() < 5) {
		damage = wxT("no record count");
		return -1;
	}
	const uint32_t count = GetLE32(data + 1);
	// Dividing the room avoids the overflow that multiplying an untrusted count could cause. With
	// 119-byte records a 243-byte file has room for (243 - 5) / 119 = 2, so a count of 3 is
	// damage; a smaller count passes and the bytes left over are ignored.
	if ((bytes.size() - 5) / CREDITFILE_RECORD_SIZE < count) {
		damage = wxString::Format(wxT("%u records announced, room for %u"), static_cast<unsigned>(count),
			static_cast<unsigned>((bytes.size() - 5) / CREDITFILE_RECORD_SIZE));
		return -1;
	}
	const uint32_t limit = nowSeconds - CREDIT_EXPIRY_SECONDS;
	const uint8_t* at = data + 5;
	for (uint32_t i = 0; i < count; ++i, at += CREDITFILE_RECORD_SIZE) {
		std::unique_ptr<CreditRecord> record(new CreditRecord());
		std::memcpy(record->userHash, at, 16);
		record->uploaded = GetLE64(at + 16);
		record->downloaded = GetLE64(at + 24);
		record->lastSeen = GetLE32(at + 32);
		record->reserved = GetLE16(at + 36);
		record->keySize = at[38];
		std::memcpy(record->key, at + 39, MAXPUBKEYSIZE);
		// Checked before the expiry, so a bad size rejects the file even in a record that would
		// have been dropped.
		if (record->keySize > MAXPUBKEYSIZE) {
			DeleteAll();
			damage = wxString::Format(wxT("key size %u in record %u"), static_cast<unsigned>(record->keySize),
				static_cast<unsigned>(i));
			return -1;
		}
		// An expired record does not enter the list and is therefore gone from the file after the
		// next save. One last seen exactly at the limit is kept.
		if (record->lastSeen < limit) {
			++expired;
			continue;
		}
		// The hash is copied out before the record is moved away. If a hash occurs twice, the
		// later record replaces the earlier.
		const CMD4Digest hash(record->userHash);
		m_credits[hash].reset(new CClientCredits(std::move(record)));
	}
	return 1;
}

void CClientCreditsList::LoadCreditFile()
{
	LoadCreditFile(NowSeconds());
}

// Loads the main file, or the backup when the main one is unreadable or damaged. A missing file is
// normal on a first start and changes nothing. The time is a parameter because it decides which
// records have expired.
void CClientCreditsList::LoadCreditFile(uint32_t nowSeconds)
{
	const wxString path = GetCreditFilePath();
	if (!CFilePath::FileExists(path)) {
		return;
	}
	std::string bytes;
	wxString error;
	const bool read = ReadWholeFile(path, bytes, error);
	if (!read) {
		// Then the backup is tried, as for a damaged file.
		LogCredits(wxT("IO error while loading clients.met file: ") + error);
	}
	// An empty file is a damaged one (a save cut short), not an old one.
	if (read && !bytes.empty() && static_cast<uint8_t>(bytes[0]) != CREDITFILE_VERSION) {
		// Another version is not damage, so the backup is neither loaded nor overwritten here; the
		// next save replaces the file.
		LogCredits(wxT("Creditfile is outdated and will be replaced"));
		return;
	}

	const wxString backupPath = path + wxT(".bak");
	uint32_t expired = 0;
	wxString damage;
	int result = read ? ParseCreditFile(bytes, nowSeconds, expired, damage) : -1;
	if (!read) {
		damage = error;
	}
	// Reading the count again is sound only for a result of 1, which guarantees the 5 header
	// bytes. It includes the expired records.
	uint32_t loadedCount = result == 1 ? GetLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 1) : 0;
	if (result != 1) {
		// The damaged file is not copied over the backup: the backup is
		// what the credits come back from.
		LogCredits(wxT("WARNING: Corruptions found while reading Creditfile!"));
		LogCredits(wxT("Creditfile damaged (") + damage + wxT("), loading the backup '") + backupPath + wxT("'"));
		std::string backup;
		wxString backupError;
		wxString backupDamage;
		// Parsing the backup resets the expired count, so nothing counted in the damaged file
		// carries over. A backup of another version returns 0 and is treated as a failure too.
		if (CFilePath::FileExists(backupPath) && ReadWholeFile(backupPath, backup, backupError)
			&& ParseCreditFile(backup, nowSeconds, expired, backupDamage) == 1) {
			loadedCount = GetLE32(reinterpret_cast<const uint8_t*>(backup.data()) + 1);
		} else {
			// If neither file could be read, no parse has emptied the list, so it is done here.
			DeleteAll();
			LogCredits(wxT("The backup of the creditfile could not be loaded either"));
			return;
		}
	} else {
		// A backup of a file that was read in full, unless the backup is
		// larger (the file may have lost records the backup still has).
		const int64_t backupSize = CFilePath::GetFileSizeOf(backupPath);
		if (!(CFilePath::FileExists(backupPath) && backupSize > static_cast<int64_t>(bytes.size()))) {
			if (!WriteFileSafely(backupPath, bytes, false)) {
				LogCredits((CTextFormatter(wxT("Could not create backup file '%s'")) % backupPath).GetString());
			}
		}
	}

	// With 10 records in the file and 3 of them expired, 7 are reported as known.
	const uint32_t known = loadedCount - expired;
	wxString line = (CTextFormatter(wxPLURAL("Creditfile loaded, %u client is known",
						 "Creditfile loaded, %u clients are known", known))
		% known).GetString();
	if (expired != 0) {
		line += (CTextFormatter(wxPLURAL(" - Credits expired for %u client!", " - Credits expired for %u clients!",
					 expired))
			% expired).GetString();
	}
	AddLogLineN(line);
}

void CClientCreditsList::SaveCreditFile()
{
	AddDebugLogLineN(LOGCAT_CREDITS, wxT("Saved Credit list"));
	// Set before the write, so a failed save counts as a save for the timing too.
	m_lastSaveTime = GetMillisecondTicks();

	std::string bytes;
	bytes.reserve(5 + m_credits.size() * CREDITFILE_RECORD_SIZE);
	bytes += static_cast<char>(CREDITFILE_VERSION);
	// A placeholder: the number of records is known only after the loop has skipped the empty
	// ones, and is then written over these four bytes.
	AppendLE32(bytes, 0);
	uint32_t count = 0;
	for (const auto& entry : m_credits) {
		const CreditRecord& record = entry.second->GetRecord();
		// GetCredit() creates an entry for each new hash it is asked for; those that exchanged no
		// data are left out, along with any key they hold.
		if (record.uploaded == 0 && record.downloaded == 0) {
			continue;
		}
		bytes.append(reinterpret_cast<const char*>(record.userHash), 16);
		PutLE(bytes, record.uploaded, 8);
		PutLE(bytes, record.downloaded, 8);
		PutLE(bytes, record.lastSeen, 4);
		PutLE(bytes, record.reserved, 2);
		bytes += static_cast<char>(record.keySize);
		bytes.append(reinterpret_cast<const char*>(record.key), MAXPUBKEYSIZE);
		++count;
	}
	for (int i = 0; i < 4; ++i) {
		// The count sits behind the version byte, lowest byte first: 300 is stored as 2C 01 00 00
		// at offsets 1 to 4.
		bytes[1 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
	}
	if (!WriteFileSafely(GetCreditFilePath(), bytes, false)) {
		LogCredits(wxT("IO failure while saving clients.met: ") + GetSystemErrorText());
	}
}

// Renames the key file to the first free name and returns that name, or an empty string when the
// rename fails. With ".bad" and ".bad.1" present it becomes ".bad.2".
wxString CClientCreditsList::MoveKeyFileAside()
{
	const wxString path = GetKeyFilePath();
	wxString target = path + wxT(".bad");
	for (int i = 1; CFilePath::FileExists(target) && i < 1000; ++i) {
		target = path + wxString::Format(wxT(".bad.%d"), i);
	}
	if (std::rename(path.fn_str(), target.fn_str()) != 0) {
		return wxString();
	}
	return target;
}

// Makes our key pair ready for use. The old key is dropped first, so each early return leaves
// HasOwnKey() false and identification off.
void CClientCreditsList::LoadOrCreateKey()
{
	m_ownPublicKeyLength = 0;
	std::memset(m_ownPublicKey, 0, sizeof(m_ownPublicKey));
	m_signer.reset();
	if (!CPreferenceStore::UseSecIdent) {
		return;
	}
	const wxString path = GetKeyFilePath();
	if (CFilePath::FileExists(path)) {
		const int64_t size = CFilePath::GetFileSizeOf(path);
		if (size == -1) {
			LogCredits(wxT("Cannot access 'cryptkey.dat', please check permissions."));
			return;
		}
		// An empty file holds no key worth keeping, so it is replaced without being moved aside.
		if (size == 0) {
			LogCredits(wxT("'cryptkey.dat' is empty, recreating keypair."));
			if (!CreateKeyPair()) {
				return;
			}
		}
	} else {
		AddLogLineN(_("No 'cryptkey.dat' file found, creating."));
		if (!CreateKeyPair()) {
			return;
		}
	}

	// The first pass reads the file, the second reads the new one made after a damaged file was
	// moved aside. If that fails as well, the loop gives up instead of creating keys over and
	// over.
	for (int attempt = 0; attempt < 2; ++attempt) {
		std::string text;
		wxString error;
		if (!ReadWholeFile(path, text, error)) {
			LogCredits(wxT("Cannot access 'cryptkey.dat', please check permissions."));
			return;
		}
		try {
			std::unique_ptr<Signer> signer(new Signer());
			CryptoPP::StringSource source(text, true, new CryptoPP::Base64Decoder);
			signer->rsa.AccessKey().BERDecode(source);
			// Anything after the key is not ours: the file does not parse.
			if (source.MaxRetrievable() != 0) {
				throw CryptoPP::BERDecodeErr("trailing data after the key");
			}
			KeyRng rng;
			if (!signer->rsa.GetKey().Validate(rng, 1)) {
				throw CryptoPP::BERDecodeErr("the key does not validate");
			}
			RsaVerifier verifier(signer->rsa);
			CryptoPP::ArraySink sink(m_ownPublicKey, sizeof(m_ownPublicKey));
			verifier.GetMaterial().Save(sink);
			// The sink counts the bytes offered to it, including those that did not fit, so a
			// total above the array size reveals a truncated key.
			const CryptoPP::lword written = sink.TotalPutLength();
			if (written == 0 || written > sizeof(m_ownPublicKey)) {
				throw CryptoPP::BERDecodeErr("public key too large");
			}
			m_ownPublicKeyLength = static_cast<uint8_t>(written);
			m_signer = std::move(signer);
			return;
		} catch (const CryptoPP::Exception& e) {
			// The sink may already have written part of the public key when the exception came, so
			// everything is cleared again.
			m_signer.reset();
			m_ownPublicKeyLength = 0;
			std::memset(m_ownPublicKey, 0, sizeof(m_ownPublicKey));
			LogCredits(wxT("Error while initializing encryption keys: ") + wxString::FromUTF8(e.what()));
		}
		if (attempt != 0) {
			return;
		}
		// A key file that does not parse is kept for the user, and the
		// node goes on with a new key rather than without identification.
		const wxString aside = MoveKeyFileAside();
		if (aside.IsEmpty()) {
			LogCredits(wxT("'cryptkey.dat' is damaged and could not be moved aside; secure identification is off"));
			return;
		}
		LogCredits(wxT("'cryptkey.dat' is damaged; moved to '") + aside + wxT("', creating a new keypair."));
		if (!CreateKeyPair()) {
			return;
		}
	}
}

// Only writes the new pair to the key file; LoadOrCreateKey() then reads it back, so new and old
// keys pass the same checks.
bool CClientCreditsList::CreateKeyPair()
{
	try {
		KeyRng rng;
		CryptoPP::InvertibleRSAFunction key;
		key.Initialize(rng, RSA_KEY_BITS, CryptoPP::Integer(RSA_PUBLIC_EXPONENT));
		std::string text;
		// The encoder owns the sink given to it, while the text stays ours.
		CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(text), true, KEY_FILE_LINE_LENGTH);
		key.DEREncode(encoder);
		// Flushes the last incomplete Base64 group; without it the end of the key would be missing
		// from the text.
		encoder.MessageEnd();
		if (!WriteFileSafely(GetKeyFilePath(), text, true)) {
			// The key bytes are wiped before the text goes away.
			std::fill(text.begin(), text.end(), '\0');
			LogCredits(wxT("Failed to create new RSA keypair: cannot write 'cryptkey.dat'"));
			return false;
		}
		std::fill(text.begin(), text.end(), '\0');
		AddDebugLogLineN(LOGCAT_CREDITS, wxT("Created new RSA keypair"));
		return true;
	} catch (const CryptoPP::Exception& e) {
		LogCredits(wxT("Failed to create new RSA keypair: ") + wxString::FromUTF8(e.what()));
	}
	return false;
}

bool CClientCreditsList::HasOwnKey() const
{
	return m_ownPublicKeyLength != 0 && m_signer != nullptr;
}

// Signs the peer's key followed by the challenge in challengeFrom, and for a kind other than 0
// also the address code and the kind. Returns the signature length, or 0 when none was made. The
// output must have room for MAXSIGNATURESIZE bytes. With a 76-byte key the message is 80 bytes
// long, or 85 with code and kind.
uint8_t CClientCreditsList::CreateSignature(CClientCredits* target, uint8_t* output, uint32_t code, uint8_t kind)
{
	if (!HasOwnKey() || !target || !output) {
		return 0;
	}
	try {
		std::string message(reinterpret_cast<const char*>(target->GetIdentKey()), target->GetIdentKeyLength());
		AppendLE32(message, target->challengeFrom);
		if (kind != 0) {
			AppendLE32(message, code);
			message += static_cast<char>(kind);
		}
		KeyRng rng;
		const size_t maxLength = m_signer->rsa.MaxSignatureLength();
		if (maxLength > MAXSIGNATURESIZE) {
			return 0;
		}
		CryptoPP::SecByteBlock signature(maxLength);
		const size_t length = m_signer->rsa.SignMessage(
			rng, reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(), signature);
		std::memcpy(output, signature.data(), length);
		std::fill(message.begin(), message.end(), '\0');
		return static_cast<uint8_t>(length);
	} catch (const CryptoPP::Exception& e) {
		LogCredits(wxT("Error while creating signature: ") + wxString::FromUTF8(e.what()));
	}
	return 0;
}

// Rebuilds the message the peer must have signed, which mirrors CreateSignature(): our public key,
// the challenge in challengeFor, then code and kind. The order and widths must match there and
// here, or no signature will verify.
bool CClientCreditsList::VerifyIdent(
	CClientCredits* target, const uint8_t* signature, uint8_t length, uint32_t code, uint8_t kind)
{
	if (!target) {
		return false;
	}
	if (!HasOwnKey()) {
		// Unlike a failed check, this state does not hold the score ratio at 1.
		target->SetIdentState(IS_NOTAVAILABLE);
		return false;
	}
	bool result = false;
	try {
		RsaVerifier verifier;
		CryptoPP::StringSource source(target->GetIdentKey(), target->GetIdentKeyLength(), true);
		// The key came from the peer; malformed bytes throw here and end as a failed check.
		verifier.AccessKey().BERDecode(source);
		std::string message(reinterpret_cast<const char*>(m_ownPublicKey), m_ownPublicKeyLength);
		AppendLE32(message, target->challengeFor);
		if (kind != 0) {
			uint32_t signedCode = 0;
			// The kind says whose address was signed: the peer's, which is the code passed in, or
			// ours as the verifier. For ours the client ID given by the server stands in when our
			// own address code is 0.
			if (kind == SIG_ADDRESS_SIGNER) {
				signedCode = code;
			} else if (kind == SIG_ADDRESS_VERIFIER) {
				const uint32_t own = g_app ? g_app->GetTcpDestination().hashCode() : 0;
				if (own != 0) {
					signedCode = own;
				} else if (g_app && g_app->GetServerClientId() != 0) {
					signedCode = g_app->GetServerClientId();
				} else {
					AddDebugLogLineN(LOGCAT_CREDITS, wxT("Warning: Maybe SecureHash Ident fails because LocalIP is unknown"));
				}
			}
			AppendLE32(message, signedCode);
			message += static_cast<char>(kind);
		}
		result = signature && length != 0
			&& verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
				signature, length);
	} catch (const CryptoPP::Exception& e) {
		LogCredits(wxT("Error while verifying identity: ") + wxString::FromUTF8(e.what()));
		result = false;
	}
	if (result) {
		target->Verified(code);
	} else if (target->GetStoredIdentState() == IS_IDNEEDED) {
		target->SetIdentState(IS_IDFAILED);
	}
	return result;
}

// Returns the user's credits, creating them on first sight, or null for an empty hash. The list
// owns the object, so the pointer is good until the entry is deleted or replaced.
CClientCredits* CClientCreditsList::GetCredit(const CMD4Digest& userHash)
{
	if (userHash.IsEmpty()) {
		return nullptr;
	}
	std::unique_ptr<CClientCredits>& credit = m_credits[userHash];
	if (!credit) {
		// Waiting starts are in millisecond ticks, whereas the last-seen time below is in seconds
		// since 1970; the two must not be mixed.
		credit.reset(new CClientCredits(userHash, static_cast<uint32_t>(GetMillisecondTicks())));
	}
	credit->SetLastSeen(NowSeconds());
	return credit.get();
}

// Unlike GetCredit() this neither creates an entry nor renews the last-seen time, so a look-up
// here does not put off expiry.
CClientCredits* CClientCreditsList::FindCredit(const CMD4Digest& userHash) const
{
	const auto found = m_credits.find(userHash);
	return found == m_credits.end() ? nullptr : found->second.get();
}
