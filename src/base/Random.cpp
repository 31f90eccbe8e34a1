#include "base/Random.h"

#include "base/KadId128.h"

#include <cryptopp/osrng.h>

#include <mutex>

namespace {

// Wraps the auto-seeded pool so that every draw, whether from the helpers
// below or from Crypto++ routines given the pool, takes the same lock.
class CLockedRandomPool : public CryptoPP::RandomNumberGenerator {
public:
	// 32 seed bytes from the non-blocking entropy source.
	CLockedRandomPool()
		: m_pool(false, 32)
	{
	}

	void GenerateBlock(CryptoPP::byte* output, size_t size) override
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_pool.GenerateBlock(output, size);
	}

	void IncorporateEntropy(const CryptoPP::byte* input, size_t length) override
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_pool.IncorporateEntropy(input, length);
	}

	bool CanIncorporateEntropy() const override { return true; }

	std::string AlgorithmName() const override { return m_pool.AlgorithmName(); }

private:
	std::mutex m_mutex;
	CryptoPP::AutoSeededRandomPool m_pool;
};

CLockedRandomPool& Pool()
{
	// Built on first use (thread-safe since C++11), so code that runs during
	// static initialisation can already draw from it.
	static CLockedRandomPool pool;
	return pool;
}

// Created before main, as the pool is expected to exist from the start.
[[maybe_unused]] const bool g_poolCreated = (Pool(), true);

} // namespace

CryptoPP::RandomNumberGenerator& GetRandomPool()
{
	return Pool();
}

uint8_t RandomUInt8()
{
	uint8_t value = 0;
	Pool().GenerateBlock(&value, 1);
	return value;
}

uint16_t RandomUInt16()
{
	uint8_t bytes[2];
	Pool().GenerateBlock(bytes, sizeof(bytes));
	return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t RandomUInt32()
{
	uint8_t bytes[4];
	Pool().GenerateBlock(bytes, sizeof(bytes));
	return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
		(static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

CKadId128 RandomKadId128()
{
	uint8_t bytes[16];
	Pool().GenerateBlock(bytes, sizeof(bytes));
	CKadId128 id;
	id.ReadBigEndian(bytes);
	return id;
}
