/*
 * Computes SHA-1 with Crypto++, keeping the last finished digest apart from the running state.
 */
#include "files/SHA.h"

#include <cryptopp/sha.h>

struct CSHA::Impl {
	CryptoPP::SHA1 sha;
	CAICHHashValue digest;
};

// Final writes DIGESTSIZE bytes straight into the digest's raw buffer, so the two sizes must
// match.
static_assert(CryptoPP::SHA1::DIGESTSIZE == CAICHHashValue::HashSize, "SHA-1 is 20 bytes");

CSHA::CSHA()
	: m_impl(new Impl)
{
}

CSHA::~CSHA() = default;

void CSHA::Reset()
{
	m_impl->sha.Restart();
}

void CSHA::Add(const void* data, size_t length)
{
	if (length) {
		m_impl->sha.Update(static_cast<const CryptoPP::byte*>(data), length);
	}
}

void CSHA::Finish(CAICHHashValue& hash)
{
	m_impl->sha.Final(m_impl->digest.GetRawHash());
	GetHash(hash);
}

// Gives the digest of the last Finish; later Add or Reset calls leave it unchanged.
void CSHA::GetHash(CAICHHashValue& hash)
{
	hash = m_impl->digest;
}

std::unique_ptr<CAICHHashAlgo> CreateAICHHashAlgo()
{
	return std::unique_ptr<CAICHHashAlgo>(new CSHA);
}
