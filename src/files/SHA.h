#pragma once

// CSHA: SHA-1 (FIPS 180-1) as the hash function of AICH hash trees.

#include "files/AICHHashTree.h"

#include <cstddef>
#include <memory>

class CSHA : public CAICHHashAlgo {
public:
	// Reset.
	CSHA();
	~CSHA() override;
	CSHA(const CSHA&) = delete;
	CSHA& operator=(const CSHA&) = delete;

	void Reset() override;
	void Add(const void* data, size_t length) override;
	// Completes the digest of everything added since the last Reset, writes
	// it to hash and starts over.
	void Finish(CAICHHashValue& hash) override;
	void GetHash(CAICHHashValue& hash) override;

private:
	struct Impl;
	std::unique_ptr<Impl> m_impl;
};
