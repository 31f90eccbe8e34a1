#pragma once

// Test access to a known file's private state.

#include "files/KnownFile.h"

#include <cstdint>
#include <vector>

class CKnownFileTestAccess {
public:
	// Lets the next RefreshPartsInfo make the complete-source estimate at
	// once instead of a minute after the last one.
	static void ExpireCompleteSourcesTime(CKnownFile& file) { file.m_completeSourcesTime = 0; }
	static uint64_t CompleteSourcesTime(const CKnownFile& file) { return file.m_completeSourcesTime; }
	static std::vector<uint16_t>& Availability(CKnownFile& file) { return file.m_availability; }
};
