/*
 * Tracks how far one user has proved its identity and turns the bytes exchanged with it into an
 * upload queue bonus. A key given to SetIdentKey() stays provisional until Verified() puts it in a
 * record that has none; both constructors call InitializeIdent(), which takes up a stored key
 * again. Verified() also notes the address code, against which GetIdentState() compares later
 * callers. The score ratio and the waiting start both consult that state.
 */
#include "peers/ClientCredits.h"

#include "base/Logger.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Below this many downloaded bytes a user has no credit yet.
constexpr uint64_t CREDIT_THRESHOLD = 1000000;

} // namespace

CClientCredits::CClientCredits(const CMD4Digest& userHash, uint32_t now) : m_record(new CreditRecord())
{
	std::memcpy(m_record->userHash, userHash.GetHash(), sizeof(m_record->userHash));
	InitializeIdent();
	m_secureWaitStart = now;
	m_unsecureWaitStart = now;
}

CClientCredits::CClientCredits(std::unique_ptr<CreditRecord> record) : m_record(std::move(record))
{
	if (!m_record) {
		m_record.reset(new CreditRecord());
	}
	// The key length is later used to read from the 80-byte key array, so a larger stored size
	// must not get through.
	m_record->keySize = std::min(m_record->keySize, MAXPUBKEYSIZE);
	InitializeIdent();
}

CClientCredits::~CClientCredits() = default;

void CClientCredits::InitializeIdent()
{
	if (m_record->keySize != 0) {
		std::memcpy(m_identKey, m_record->key, sizeof(m_identKey));
		m_identKeyLength = m_record->keySize;
		m_identState = IS_IDNEEDED;
	} else {
		std::memset(m_identKey, 0, sizeof(m_identKey));
		m_identKeyLength = 0;
		m_identState = IS_NOTAVAILABLE;
	}
	challengeFor = 0;
	challengeFrom = 0;
	m_identifiedCode = 0;
}

ESecureIdentState CClientCredits::GetIdentState(uint32_t addressCode) const
{
	if (m_identState != IS_IDENTIFIED) {
		return m_identState;
	}
	return addressCode == m_identifiedCode ? IS_IDENTIFIED : IS_IDBADGUY;
}

void CClientCredits::SetIdentKey(const uint8_t* key, uint8_t length)
{
	m_identKeyLength = std::min(length, MAXPUBKEYSIZE);
	// The tail is zeroed because Verified() copies the whole array into the record, not just the
	// used length.
	std::memset(m_identKey, 0, sizeof(m_identKey));
	if (key) {
		std::memcpy(m_identKey, key, m_identKeyLength);
	}
}

void CClientCredits::Verified(uint32_t addressCode)
{
	m_identifiedCode = addressCode;
	if (m_record->keySize == 0) {
		std::memcpy(m_record->key, m_identKey, sizeof(m_record->key));
		m_record->keySize = m_identKeyLength;
		if (m_record->downloaded != 0) {
			m_record->uploaded = 1;
			m_record->downloaded = 1;
			AddDebugLogLineN(LOGCAT_CREDITS, wxT("Credits deleted due to new SecureIdent"));
		}
	}
	m_identState = IS_IDENTIFIED;
}

float CClientCredits::GetScoreRatio(uint32_t addressCode, bool secureIdentAvailable) const
{
	if (secureIdentAvailable) {
		const ESecureIdentState state = GetIdentState(addressCode);
		if (state == IS_IDNEEDED || state == IS_IDFAILED || state == IS_IDBADGUY) {
			return 1.0f;
		}
	}
	const uint64_t downloaded = m_record->downloaded;
	if (downloaded < CREDIT_THRESHOLD) {
		return 1.0f;
	}
	const uint64_t uploaded = m_record->uploaded;
	// The lower of two limits counts: with 10,000,000 bytes downloaded and 4,000,000 uploaded, r1
	// is 5.0 and r2 is the root of about 11.54, so the ratio is about 3.4.
	const float r1 = uploaded == 0 ? 10.0f
		: static_cast<float>(static_cast<double>(downloaded) * 2.0 / static_cast<double>(uploaded));
	const float r2 = static_cast<float>(std::sqrt(static_cast<double>(downloaded) / 1048576.0 + 2.0));
	float ratio = std::min(r1, r2);
	if (ratio < 1.0f) {
		ratio = 1.0f;
	} else if (ratio > 10.0f) {
		ratio = 10.0f;
	}
	return ratio;
}

uint32_t CClientCredits::GetSecureWaitStartTime(uint32_t addressCode, uint32_t now)
{
	if (m_unsecureWaitStart == 0 || m_secureWaitStart == 0) {
		m_unsecureWaitStart = now - 1;
		m_secureWaitStart = now - 1;
		m_waitCode = addressCode;
	}
	if (m_record->keySize == 0) {
		return m_unsecureWaitStart;
	}
	if (GetIdentState(addressCode) == IS_IDENTIFIED) {
		return m_secureWaitStart;
	}
	if (addressCode == m_waitCode) {
		return m_unsecureWaitStart;
	}
	// An unidentified peer at a new address code starts waiting afresh. The secure start is left
	// alone, so the key holder gets its old place back once identified.
	m_unsecureWaitStart = now;
	m_waitCode = addressCode;
	return m_unsecureWaitStart;
}

void CClientCredits::SetSecWaitStartTime(uint32_t addressCode, uint32_t now)
{
	m_unsecureWaitStart = now - 1;
	m_secureWaitStart = now - 1;
	m_waitCode = addressCode;
}

void CClientCredits::ClearWaitStartTime()
{
	m_unsecureWaitStart = 0;
	m_secureWaitStart = 0;
}
