#pragma once

// The credits of every peer ("clients.met") and the node's own RSA key
// ("cryptkey.dat") used for secure identification: signing the challenges
// of peers and checking their signatures.

#include "base/Hash.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CClientCredits;
struct CreditRecord;

// Size and layout of "clients.met".
constexpr uint8_t CREDITFILE_VERSION = 18;
constexpr size_t CREDITFILE_RECORD_SIZE = 119;
// Records not seen for this long are dropped at load (150 days).
constexpr uint32_t CREDIT_EXPIRY_SECONDS = 12960000;
// Largest signature and key packets of the identification exchange.
constexpr uint8_t MAXSIGNATURESIZE = 250;

// The kinds of address a version 2 signature covers.
enum ESignatureAddressKind : uint8_t {
	SIG_ADDRESS_NONE_V1 = 0,   // version 1: no address
	SIG_ADDRESS_VERIFIER = 10, // the verifier's own address, as the signer sees it
	SIG_ADDRESS_SIGNER = 20,   // the signer's own address
	SIG_ADDRESS_NONE = 30      // no address (code 0)
};

class CClientCreditsList {
public:
	// folder: where "clients.met" and "cryptkey.dat" live, with or without
	// a trailing separator; empty: the application's configuration folder.
	explicit CClientCreditsList(const wxString& folder = wxString());
	// Deletes every credit record and the signer.
	~CClientCreditsList();

	CClientCreditsList(const CClientCreditsList&) = delete;
	CClientCreditsList& operator=(const CClientCreditsList&) = delete;

	// Reads "clients.met"; a damaged file leaves it and its backup on disk
	// and loads the backup instead. nowSeconds: the current time (seconds
	// since 1970) that expiry counts from.
	void LoadCreditFile();
	void LoadCreditFile(uint32_t nowSeconds);
	// Writes "clients.met" (through a temporary file, so that a failed save
	// keeps the last one) and records the current millisecond tick as the
	// last-save time.
	void SaveCreditFile();
	// Loads the own key pair from "cryptkey.dat", or creates it.
	void LoadOrCreateKey();
	// Makes a new key pair and writes it to "cryptkey.dat"; false on
	// failure (logged).
	bool CreateKeyPair();
	// The own public key and a signer exist.
	bool HasOwnKey() const;
	// The own public key (X.509 DER) and its length (0: none).
	const uint8_t* GetOwnPublicKey() const { return m_ownPublicKey; }
	uint8_t GetOwnPublicKeyLength() const { return m_ownPublicKeyLength; }

	// The signature over the peer's public key (as the record holds it),
	// the challenge the peer sent (challengeFrom) and, for kind not 0, the
	// address code and kind. Written to output (room for MAXSIGNATURESIZE
	// bytes); returns its length, 0 on failure.
	uint8_t CreateSignature(CClientCredits* target, uint8_t* output, uint32_t code, uint8_t kind);
	// Checks the peer's signature over our public key, the challenge we
	// sent (challengeFor) and, for kind not 0, the address code and kind;
	// code is the address code of the peer's destination. Moves the
	// record's identification state.
	bool VerifyIdent(CClientCredits* target, const uint8_t* signature, uint8_t length, uint32_t code, uint8_t kind);

	// The record of the user hash, made when there is none; its last-seen
	// time is stamped. Null for the empty hash: users without a hash share
	// no credits.
	CClientCredits* GetCredit(const CMD4Digest& userHash);
	// The record of the user hash, or null; nothing is stamped.
	CClientCredits* FindCredit(const CMD4Digest& userHash) const;
	size_t GetCount() const { return m_credits.size(); }
	// Deletes every record.
	void DeleteAll();

	// Millisecond tick (GetMillisecondTicks) of the last save.
	uint64_t GetLastSaveTime() const { return m_lastSaveTime; }
	void SetLastSaveTime(uint64_t tick) { m_lastSaveTime = tick; }

	// The paths of the files.
	wxString GetCreditFilePath() const;
	wxString GetKeyFilePath() const;

private:
	struct Signer;

	// Parses the bytes of a credit file into records (replacing the map).
	// Returns 1 loaded, 0 wrong version (nothing loaded), -1 damaged
	// (nothing loaded).
	int ParseCreditFile(const std::string& bytes, uint32_t nowSeconds, uint32_t& expired, wxString& damage);
	// Writes the bytes under the path through a temporary file.
	static bool WriteFileSafely(const wxString& path, const std::string& bytes, bool secret);
	// Moves a key file that does not parse aside; the name it got, or an
	// empty text.
	wxString MoveKeyFileAside();

	wxString m_folder;
	uint64_t m_lastSaveTime = 0;
	std::map<CMD4Digest, std::unique_ptr<CClientCredits>> m_credits;
	std::unique_ptr<Signer> m_signer;
	uint8_t m_ownPublicKey[80] = {};
	uint8_t m_ownPublicKeyLength = 0;
};
