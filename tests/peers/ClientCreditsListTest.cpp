// The credit list: "clients.met" with its backup and its
// damaged forms, the own key in "cryptkey.dat" checked with OpenSSL, and
// signatures and their verification between two key holders.
#include "base/Logger.h"
#include "base/Preferences.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/PeerWire.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/ScopedSetting.h"
#include "support/SkipOrFail.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

// The tests drive the credit list through real files in temporary folders. The helpers write
// clients.met byte by byte, so the loader is checked against the layout and not against the list's
// own writer. One fixture loads credit files, one makes and reloads the own key, and one sets up
// two lists that sign for and verify each other. The last two fixtures switch on the global
// UseSecIdent preference first. NOW is the fixed time put into handmade records and given to the
// loader, so expiry does not hang on the clock.
const uint32_t NOW = 1700000000;
const uint64_t MIB = 1048576;

wxString Wx(const std::string& text)
{
	return wxString::FromUTF8(text.c_str());
}

// Sixteen consecutive bytes counted up from the seed, so different seeds give different hashes:
// HashOf(1) is 01 to 10 in hex, HashOf(2) is 02 to 11.
CMD4Digest HashOf(uint8_t seed)
{
	uint8_t raw[16];
	for (int i = 0; i < 16; ++i) {
		raw[i] = static_cast<uint8_t>(seed + i);
	}
	return CMD4Digest(raw);
}

// One 119-byte record of clients.met, from the byte layout.
std::string Record(uint8_t seed, uint64_t up, uint64_t down, uint32_t lastSeen, uint8_t keySize = 0,
	const std::string& key = std::string())
{
	// 16 bytes of hash, 16 of totals, 4 of time, 2 + 1 for the next two fields and 80 of key make
	// 119. Each 64-bit total goes out as two 32-bit halves, low half first.
	std::string out(reinterpret_cast<const char*>(HashOf(seed).GetHash()), 16);
	PutU32(out, static_cast<uint32_t>(up));
	PutU32(out, static_cast<uint32_t>(up >> 32));
	PutU32(out, static_cast<uint32_t>(down));
	PutU32(out, static_cast<uint32_t>(down >> 32));
	PutU32(out, lastSeen);
	PutU16(out, 0x1234);
	// Written as given, without regard to the key's real length, so a test can claim 81 bytes for
	// a field that holds 80.
	out += static_cast<char>(keySize);
	std::string keyField = key;
	keyField.resize(80, '\0');
	return out + keyField;
}

// One version byte, a 32-bit count and the records: 5 + 119 x n bytes. The count always matches
// the records, so a test that wants a wrong one patches the bytes afterwards.
std::string CreditFile(const std::vector<std::string>& records, uint8_t version = 18)
{
	std::string out(1, static_cast<char>(version));
	PutU32(out, static_cast<uint32_t>(records.size()));
	for (const std::string& record : records) {
		out += record;
	}
	return out;
}

std::string Shell(const std::string& command, int* status = nullptr)
{
	std::string output;
	FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
	if (!pipe) {
		// The status is left as the caller set it, so only a preset value can tell this from
		// success.
		return output;
	}
	char buffer[512];
	size_t got;
	// Read to the end before closing, so the command is not cut off while writing. Appending by
	// count keeps zero bytes.
	while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
		output.append(buffer, got);
	}
	const int result = ::pclose(pipe);
	// A command killed by a signal has no exit code and is reported as -1.
	if (status) {
		*status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
	}
	return output;
}

bool HaveOpenSSL()
{
	int status = -1;
	// Joined with &&, so the status is 0 only when both tools run.
	Shell("openssl version && base64 --version", &status);
	return status == 0;
}

class CreditFiles : public ::testing::Test {
protected:
	std::string MetPath() const { return m_dir.File("clients.met"); }
	std::string BakPath() const { return m_dir.File("clients.met.bak"); }
	// Each call builds a new list on the same folder, like a restart: only what is in the files
	// carries over.
	std::unique_ptr<CClientCreditsList> Load(uint32_t now = NOW)
	{
		std::unique_ptr<CClientCreditsList> list(new CClientCreditsList(Wx(m_dir.Path())));
		list->LoadCreditFile(now);
		return list;
	}

	TempDir m_dir;
	// Tests that load several times clear this between rounds, or a line from an earlier round
	// would satisfy the check.
	LogCapture m_log;
};

TEST_F(CreditFiles, SavedRecordsComeBackAndUntouchedOnesAreNotWritten)
{
	{
		CClientCreditsList list(Wx(m_dir.Path()));
		list.GetCredit(HashOf(1))->AddDownloaded(100 * MIB);
		list.GetCredit(HashOf(1))->AddUploaded(50 * MIB);
		// Asking for a credit creates it, but without traffic the save leaves it out. That is why
		// two records are expected below, not three.
		list.GetCredit(HashOf(2));
		list.GetCredit(HashOf(3))->AddUploaded(5);
		list.SaveCreditFile();
	}
	const std::string bytes = ReadFileBytes(MetPath());
	ASSERT_EQ(5u + 2 * 119, bytes.size());
	EXPECT_EQ(18, bytes[0]);
	EXPECT_EQ(2u, GetU32(bytes, 1));
	EXPECT_EQ(std::string::npos, bytes.find(std::string(reinterpret_cast<const char*>(HashOf(2).GetHash()), 16)));

	// The test gave these records no last-seen time of its own, so they are judged by the real
	// clock and not by NOW.
	std::unique_ptr<CClientCreditsList> list = Load(static_cast<uint32_t>(std::time(nullptr)));
	EXPECT_TRUE(m_log.HasLine(wxT("Creditfile loaded, 2 clients are known")));
	ASSERT_EQ(2u, list->GetCount());
	const CClientCredits* one = list->FindCredit(HashOf(1));
	ASSERT_NE(nullptr, one);
	EXPECT_EQ(100 * MIB, one->GetDownloadedTotal());
	// 100 MiB received against 50 MiB sent gives 4, twice the plain quotient of 2.
	EXPECT_FLOAT_EQ(4.0f, one->GetScoreRatio(1, true));
	// The file read in full is the new backup; a save leaves no temporary file.
	EXPECT_EQ(bytes, ReadFileBytes(BakPath()));
	EXPECT_FALSE(PathExists(MetPath() + ".new"));
}

TEST_F(CreditFiles, RecordsOfAFormerVisitAndUnknownVersionsAreNotLoaded)
{
	// One record is 151 days old and the other a single day. Only the older one is dropped, and it
	// is counted in the log line.
	const uint32_t days151 = 151u * 86400u;
	WriteFileBytes(MetPath(), CreditFile({Record(1, 1, 2, NOW - days151), Record(2, 1, 2, NOW - 86400)}));
	std::unique_ptr<CClientCreditsList> list = Load();
	EXPECT_EQ(1u, list->GetCount());
	EXPECT_EQ(nullptr, list->FindCredit(HashOf(1)));
	EXPECT_TRUE(m_log.HasLine(wxT("Creditfile loaded, 1 client is known - Credits expired for 1 client!")))
		<< m_log.GetText();

	// Both neighbours of version 18, and zero. The record itself is valid and recent, so the
	// version byte alone decides.
	for (uint8_t version : {17, 19, 0}) {
		m_log.Clear();
		WriteFileBytes(MetPath(), CreditFile({Record(2, 1, 2, NOW)}, version));
		::unlink(BakPath().c_str());
		std::unique_ptr<CClientCreditsList> other = Load();
		// Printed as int, because a uint8_t would go into the message as a character.
		EXPECT_EQ(0u, other->GetCount()) << int(version);
		EXPECT_TRUE(m_log.HasLine(wxT("Creditfile is outdated and will be replaced"))) << int(version);
		// The old backup was deleted just before, so one found here could only have been made from
		// the refused file.
		EXPECT_FALSE(PathExists(BakPath()));
		// The next save replaces it.
		other->GetCredit(HashOf(4))->AddUploaded(1);
		other->SaveCreditFile();
		EXPECT_EQ(18, ReadFileBytes(MetPath())[0]);
	}
}

TEST_F(CreditFiles, ADamagedFileFallsBackToTheBackupAndKeepsIt)
{
	const std::string good = CreditFile({Record(1, 10, 20, NOW), Record(2, 30, 40, NOW)});
	// The first record is sound and the second claims an 81-byte key. The load must not keep the
	// half it could read: seed 5 is absent from the backup, which makes a mix of both files
	// visible.
	const std::string keySize81 = CreditFile({Record(1, 10, 20, NOW), Record(5, 1, 1, NOW, 81)});
	// 243 - 7 = 236 bytes, which ends inside the key field of the last record.
	const std::string truncated = good.substr(0, good.size() - 7);
	std::string overCounted = good;
	// Byte 1 is the low byte of the count, which now promises three records where two follow.
	overCounted[1] = 3;
	// The last two are an empty file and one of three bytes, where the version is right (0x12 is
	// 18) but the count breaks off after two of its four bytes.
	const std::string damaged[] = {keySize81, truncated, overCounted, std::string(), std::string(3, '\x12')};
	for (const std::string& bytes : damaged) {
		m_log.Clear();
		// Both files are written anew each round, since the save at the end of the round replaces
		// the damaged one.
		WriteFileBytes(MetPath(), bytes);
		WriteFileBytes(BakPath(), good);
		std::unique_ptr<CClientCreditsList> list = Load();
		EXPECT_TRUE(m_log.HasLine(wxT("WARNING: Corruptions found while reading Creditfile!"))) << bytes.size();
		EXPECT_EQ(2u, list->GetCount()) << bytes.size();
		EXPECT_EQ(40u, list->FindCredit(HashOf(2))->GetDownloadedTotal());
		EXPECT_EQ(nullptr, list->FindCredit(HashOf(5)));
		// Neither file is overwritten by the load.
		EXPECT_EQ(good, ReadFileBytes(BakPath()));
		EXPECT_EQ(bytes, ReadFileBytes(MetPath()));
		// The save writes what the backup held, not an empty list.
		list->SaveCreditFile();
		// 5 + 2 x 119 = 243 bytes, so both records from the backup were written.
		EXPECT_EQ(good.size(), ReadFileBytes(MetPath()).size());
	}

	// Without a usable backup the list is empty and the backup untouched.
	m_log.Clear();
	WriteFileBytes(MetPath(), keySize81);
	// Now both files are damaged, and the sound first record in each is not used either.
	WriteFileBytes(BakPath(), truncated);
	std::unique_ptr<CClientCreditsList> list = Load();
	EXPECT_EQ(0u, list->GetCount());
	EXPECT_EQ(truncated, ReadFileBytes(BakPath()));
}

TEST_F(CreditFiles, ABackupLargerThanTheFileIsLeftAlone)
{
	const std::string small = CreditFile({Record(1, 10, 20, NOW)});
	const std::string large = CreditFile({Record(1, 10, 20, NOW), Record(2, 30, 40, NOW)});
	WriteFileBytes(MetPath(), small);
	WriteFileBytes(BakPath(), large);
	std::unique_ptr<CClientCreditsList> list = Load();
	// The 124-byte file is valid and is the one loaded. Its 243-byte backup still stays, so a file
	// that has shrunk does not wipe out the records only the backup has.
	EXPECT_EQ(1u, list->GetCount());
	EXPECT_EQ(large, ReadFileBytes(BakPath()));
}

// ---- the own key

class OwnKey : public ::testing::Test {
protected:
	// Without this preference no key is made, as the last test of this fixture shows.
	void SetUp() override { CPreferenceStore::UseSecIdent = true; }
	std::string KeyPath() const { return m_dir.File("cryptkey.dat"); }
	// Each call acts as one program start in the same folder: a key file left by an earlier call
	// is read, a missing one is created.
	std::unique_ptr<CClientCreditsList> Make()
	{
		std::unique_ptr<CClientCreditsList> list(new CClientCreditsList(Wx(m_dir.Path())));
		list->LoadOrCreateKey();
		return list;
	}

	TempDir m_dir;
	LogCapture m_log;
};

TEST_F(OwnKey, CryptkeyIsAPrivate384BitKeyWithExponent17ThatOpenSSLReads)
{
	if (!HaveOpenSSL()) {
		TOLVO_SKIP_OR_FAIL("openssl and base64 are needed for the outside check");
	}
	std::unique_ptr<CClientCreditsList> list = Make();
	ASSERT_TRUE(list->HasOwnKey()) << m_log.GetText();
	EXPECT_TRUE(m_log.HasLine(wxT("No 'cryptkey.dat' file found, creating.")));
	struct stat info;
	ASSERT_EQ(0, ::stat(KeyPath().c_str(), &info));
	// The mask drops the file type bits. What remains must be read and write for the owner alone.
	EXPECT_EQ(0600u, info.st_mode & 0777u);
	EXPECT_FALSE(PathExists(KeyPath() + ".new"));

	// Base64 in lines of 72 characters.
	const std::string text = ReadFileBytes(KeyPath());
	size_t start = 0;
	for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
		EXPECT_LE(end - start, 72u);
		// Only a line with another line end after it must be full; the last one may be shorter.
		if (text.find('\n', end + 1) != std::string::npos) {
			EXPECT_EQ(72u, end - start);
		}
	}
	// No key byte reaches the log.
	EXPECT_FALSE(m_log.Contains(Wx(text.substr(0, 40))));

	// These two paths carry their shell quotes with them. The public key's path below stays bare
	// because it is also opened directly, and gets its quotes in the command.
	const std::string key = "'" + KeyPath() + "'";
	const std::string der = "'" + m_dir.File("key.der") + "'";
	int status = -1;
	Shell("base64 -d " + key + " > " + der, &status);
	ASSERT_EQ(0, status);
	const std::string shown = Shell("openssl pkey -inform DER -in " + der + " -noout -text", &status);
	ASSERT_EQ(0, status) << shown;
	// The pattern stops after "bit" because openssl may print more inside the brackets, such as
	// the number of primes.
	EXPECT_NE(std::string::npos, shown.find("Private-Key: (384 bit")) << shown;
	EXPECT_NE(std::string::npos, shown.find("publicExponent: 17 (0x11)")) << shown;

	// Our public key is the X.509 form OpenSSL derives: 76 bytes.
	const std::string pubDer = m_dir.File("pub.der");
	Shell("openssl pkey -inform DER -in " + der + " -pubout -outform DER -out '" + pubDer + "'", &status);
	ASSERT_EQ(0, status);
	const std::string publicKey(reinterpret_cast<const char*>(list->GetOwnPublicKey()), list->GetOwnPublicKeyLength());
	EXPECT_EQ(76u, publicKey.size());
	EXPECT_EQ(ReadFileBytes(pubDer), publicKey);

	// A signature over (public key DER, little-endian challenge): OpenSSL
	// verifies it, and makes the same bytes (PKCS#1 v1.5 is deterministic).
	CClientCredits peer(HashOf(9), 1);
	// The peer is given our own public key, so one key pair serves both sides and OpenSSL can
	// check the result with the files at hand.
	peer.SetIdentKey(list->GetOwnPublicKey(), list->GetOwnPublicKeyLength());
	peer.challengeFrom = 0xA1B2C3D4;
	uint8_t signature[MAXSIGNATURESIZE];
	const uint8_t length = list->CreateSignature(&peer, signature, 0, 0);
	// An RSA signature is as long as the modulus: 384 / 8 = 48 bytes.
	ASSERT_EQ(48u, length);
	std::string message = publicKey;
	// The challenge is appended low byte first: D4 C3 B2 A1.
	PutU32(message, 0xA1B2C3D4);
	WriteFileBytes(m_dir.File("msg.bin"), message);
	WriteFileBytes(m_dir.File("sig.bin"), std::string(reinterpret_cast<const char*>(signature), length));
	const std::string verified = Shell("openssl dgst -sha1 -keyform DER -verify '" + pubDer + "' -signature '"
		+ m_dir.File("sig.bin") + "' '" + m_dir.File("msg.bin") + "'", &status);
	EXPECT_EQ(0, status) << verified;
	EXPECT_NE(std::string::npos, verified.find("Verified OK")) << verified;
	Shell("openssl dgst -sha1 -keyform DER -sign " + der + " -out '" + m_dir.File("ossl.bin") + "' '"
		+ m_dir.File("msg.bin") + "'", &status);
	ASSERT_EQ(0, status);
	EXPECT_EQ(ReadFileBytes(m_dir.File("ossl.bin")), std::string(reinterpret_cast<const char*>(signature), length));

	// The next start reads the same key.
	std::unique_ptr<CClientCreditsList> again = Make();
	ASSERT_TRUE(again->HasOwnKey());
	EXPECT_EQ(publicKey,
		std::string(reinterpret_cast<const char*>(again->GetOwnPublicKey()), again->GetOwnPublicKeyLength()));
}

TEST_F(OwnKey, AKeyFileThatDoesNotParseIsMovedAsideAndReplaced)
{
	std::string valid;
	{
		std::unique_ptr<CClientCreditsList> list = Make();
		ASSERT_TRUE(list->HasOwnKey());
		valid = ReadFileBytes(KeyPath());
	}
	struct Case {
		const char* what;
		std::string bytes;
	};
	// The binary case states its length of 6 because a plain literal would end at its zero byte.
	// The last case holds a whole key with more text behind it, and is refused all the same.
	const Case cases[] = {
		{"garbage", "this is not a key\n"},
		{"truncated", valid.substr(0, valid.size() / 2)},
		{"binary", std::string("\x30\x82\xff\xff\x00\x01", 6)},
		{"trailing data", valid + "QUJD\n"},
	};
	for (const Case& c : cases) {
		// The log and the ".bad" file are cleared first, so what is found below comes from this
		// round.
		m_log.Clear();
		::unlink((KeyPath() + ".bad").c_str());
		WriteFileBytes(KeyPath(), c.bytes);
		std::unique_ptr<CClientCreditsList> list = Make();
		EXPECT_TRUE(list->HasOwnKey()) << c.what;
		// The damaged file is kept byte for byte, so nothing the user had is lost when the new key
		// takes its place.
		EXPECT_EQ(c.bytes, ReadFileBytes(KeyPath() + ".bad")) << c.what;
		EXPECT_NE(c.bytes, ReadFileBytes(KeyPath())) << c.what;
		EXPECT_TRUE(m_log.HasLine(wxT("'cryptkey.dat' is damaged; moved to '"))) << c.what << m_log.GetText();
	}

	// An empty file is recreated in place.
	m_log.Clear();
	WriteFileBytes(KeyPath(), "");
	EXPECT_TRUE(Make()->HasOwnKey());
	EXPECT_TRUE(m_log.HasLine(wxT("'cryptkey.dat' is empty, recreating keypair.")));
	EXPECT_FALSE(ReadFileBytes(KeyPath()).empty());
}

TEST_F(OwnKey, AKeyThatCannotBeReadOrWrittenLeavesIdentificationOff)
{
	// Root reads a file whatever its mode, so this part would prove nothing there.
	if (::geteuid() != 0) {
		WriteFileBytes(KeyPath(), "QUJD\n");
		::chmod(KeyPath().c_str(), 0);
		EXPECT_FALSE(Make()->HasOwnKey());
		EXPECT_TRUE(m_log.HasLine(wxT("Cannot access 'cryptkey.dat', please check permissions.")));
		// Removing a file needs rights on the folder, not on the file, so mode 0 does not matter.
		// The path must be free for the folder made next.
		EXPECT_EQ(0, ::unlink(KeyPath().c_str()));
	}
	// A folder in its place cannot be replaced by a key file.
	ASSERT_EQ(0, ::mkdir(KeyPath().c_str(), 0700));
	EXPECT_FALSE(Make()->HasOwnKey());
	EXPECT_TRUE(m_log.HasLine(wxT("Failed to create new RSA keypair: ")));

	// Switched off, no key is made at all.
	::rmdir(KeyPath().c_str());
	ScopedSetting<bool> off(CPreferenceStore::UseSecIdent, false);
	EXPECT_FALSE(Make()->HasOwnKey());
	// The path is checked as well, since HasOwnKey would also be false for a key that was written
	// but not taken into use.
	EXPECT_FALSE(PathExists(KeyPath()));
}

// ---- signatures between two key holders

class Signatures : public ::testing::Test {
protected:
	void SetUp() override
	{
		CPreferenceStore::UseSecIdent = true;
		// Separate folders, so that each side creates a key pair of its own.
		m_alice.reset(new CClientCreditsList(Wx(m_dirA.Path())));
		m_bob.reset(new CClientCreditsList(Wx(m_dirB.Path())));
		m_alice->LoadOrCreateKey();
		m_bob->LoadOrCreateKey();
		ASSERT_TRUE(m_alice->HasOwnKey());
		ASSERT_TRUE(m_bob->HasOwnKey());
		// Alice's record of Bob holds Bob's key and the challenge she sent;
		// Bob's record of Alice her key and that challenge.
		m_bobAtAlice = m_alice->GetCredit(HashOf(2));
		m_aliceAtBob = m_bob->GetCredit(HashOf(1));
		m_bobAtAlice->SetIdentKey(m_bob->GetOwnPublicKey(), m_bob->GetOwnPublicKeyLength());
		m_bobAtAlice->SetIdentState(IS_IDNEEDED);
		m_aliceAtBob->SetIdentKey(m_alice->GetOwnPublicKey(), m_alice->GetOwnPublicKeyLength());
		// The same number on both sides: the signer reads it from challengeFrom, the verifier
		// compares against challengeFor. A signature passes only while the two agree.
		m_bobAtAlice->challengeFor = 0x12345678;
		m_aliceAtBob->challengeFrom = 0x12345678;
	}

	// Bob signs for Alice. The bytes stay in m_signature for the test to pass on or spoil, and the
	// length is returned.
	uint8_t Sign(uint32_t code, uint8_t kind)
	{
		return m_bob->CreateSignature(m_aliceAtBob, m_signature, code, kind);
	}

	TempDir m_dirA;
	TempDir m_dirB;
	std::unique_ptr<CClientCreditsList> m_alice;
	std::unique_ptr<CClientCreditsList> m_bob;
	// These point to records inside the two lists, so they are not deleted here and are valid only
	// as long as the lists are.
	CClientCredits* m_bobAtAlice = nullptr;
	CClientCredits* m_aliceAtBob = nullptr;
	uint8_t m_signature[MAXSIGNATURESIZE] = {};
};

TEST_F(Signatures, AVerifiedSignatureStoresTheKeyAndResetsEarlierCredits)
{
	m_bobAtAlice->AddDownloaded(100 * MIB);
	m_bobAtAlice->AddUploaded(50 * MIB);
	const uint8_t length = Sign(0, 0);
	ASSERT_EQ(48u, length);
	EXPECT_TRUE(m_alice->VerifyIdent(m_bobAtAlice, m_signature, length, 0x77, 0));
	EXPECT_EQ(IS_IDENTIFIED, m_bobAtAlice->GetIdentState(0x77));
	// The identity holds for the address code it was verified at. Asking for another code gives
	// the bad guy state without a new verification.
	EXPECT_EQ(IS_IDBADGUY, m_bobAtAlice->GetIdentState(0x78));
	EXPECT_TRUE(m_bobAtAlice->HasStoredKey());
	// Credits gathered before the key was proven are dropped to 1, not 0. A record without any
	// traffic would be left out of the saved file, as the first test shows.
	EXPECT_EQ(1u, m_bobAtAlice->GetDownloadedTotal());
	EXPECT_EQ(1u, m_bobAtAlice->GetUploadedTotal());
}

TEST_F(Signatures, VersionTwoCoversTheSignersDestinationCode)
{
	const uint8_t length = Sign(0xCAFE01, SIG_ADDRESS_SIGNER);
	ASSERT_EQ(48u, length);
	// Seen at another destination than the one it signed: refused.
	EXPECT_FALSE(m_alice->VerifyIdent(m_bobAtAlice, m_signature, length, 0xCAFE02, SIG_ADDRESS_SIGNER));
	EXPECT_EQ(IS_IDFAILED, m_bobAtAlice->GetIdentState(0xCAFE02));
	// The refusal left the record in the failed state, so it is put back before the same bytes are
	// tried again. Only the code differs between the two calls.
	m_bobAtAlice->SetIdentState(IS_IDNEEDED);
	EXPECT_TRUE(m_alice->VerifyIdent(m_bobAtAlice, m_signature, length, 0xCAFE01, SIG_ADDRESS_SIGNER));
	EXPECT_EQ(IS_IDENTIFIED, m_bobAtAlice->GetIdentState(0xCAFE01));
}

TEST_F(Signatures, WrongChallengesKeysAndBytesFail)
{
	// Not const: the "short" case lowers it through its captured reference.
	uint8_t length = Sign(0, 0);
	ASSERT_EQ(48u, length);
	// Each change makes the check fail (and the state 3), never throw.
	struct Case {
		const char* what;
		std::function<void()> change;
	};
	std::vector<uint8_t> saved(m_signature, m_signature + length);
	const Case cases[] = {
		{"other challenge", [&] { m_bobAtAlice->challengeFor = 0x12345679; }},
		{"flipped bit", [&] { m_signature[10] ^= 1; }},
		{"short", [&] { length = 47; }},
		{"garbage key", [&] { m_bobAtAlice->SetIdentKey(reinterpret_cast<const uint8_t*>("0123456789"), 10); }},
		{"own key as peer's", [&] { m_bobAtAlice->SetIdentKey(m_alice->GetOwnPublicKey(), m_alice->GetOwnPublicKeyLength()); }},
		{"version 2 kind on a version 1 signature", [&] {}},
	};
	for (const Case& c : cases) {
		// Everything a case can spoil is restored before its change runs, so each one fails for
		// its own reason and not for a leftover of the one before.
		m_bobAtAlice->SetIdentKey(m_bob->GetOwnPublicKey(), m_bob->GetOwnPublicKeyLength());
		m_bobAtAlice->SetIdentState(IS_IDNEEDED);
		m_bobAtAlice->challengeFor = 0x12345678;
		std::copy(saved.begin(), saved.end(), m_signature);
		length = 48;
		c.change();
		// The last case changes no data. Its label selects the kind here, so a signature made with
		// kind 0 is checked as one that covers an address.
		const uint8_t kind = std::string(c.what).find("version 2") == 0 ? SIG_ADDRESS_SIGNER : 0;
		EXPECT_FALSE(m_alice->VerifyIdent(m_bobAtAlice, m_signature, length, 0x77, kind)) << c.what;
		EXPECT_EQ(IS_IDFAILED, m_bobAtAlice->GetIdentState(0x77)) << c.what;
	}
	// Without an own key nothing is checked.
	CClientCreditsList keyless(Wx(m_dirA.Path()));
	// The folder holds Alice's key file, but LoadOrCreateKey was not called on this list, so it
	// has no key. A length of 0 means that nothing was signed.
	EXPECT_EQ(0u, keyless.CreateSignature(m_bobAtAlice, m_signature, 0, 0));
	EXPECT_FALSE(keyless.VerifyIdent(m_bobAtAlice, m_signature, 48, 0x77, 0));
	// The loop above left the record at IS_IDFAILED, so the keyless list has changed the state:
	// not available is kept apart from a failed check.
	EXPECT_EQ(IS_NOTAVAILABLE, m_bobAtAlice->GetIdentState(0x77));
}

} // namespace
