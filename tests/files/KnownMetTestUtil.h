#pragma once

// Helpers of the known-file tests: small records and the bytes of
// "known.met" images built from them.

#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/KnownFile.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace known_test {

// A hash whose bytes all are the value.
inline CMD4Digest HashOf(uint8_t value)
{
	uint8_t bytes[CMD4Digest::HashSize];
	for (uint8_t& byte : bytes) {
		byte = value;
	}
	return CMD4Digest(bytes);
}

// A complete record of a file smaller than a part (no part hashes).
inline std::unique_ptr<CKnownFile> MakeRecord(const wxString& name, uint64_t size, uint32_t date, uint8_t hashByte)
{
	std::unique_ptr<CKnownFile> file(new CKnownFile());
	file->SetFileName(CFilePath(name));
	file->SetFileSize(size);
	file->SetFileDate(date);
	file->SetFileHash(HashOf(hashByte));
	return file;
}

inline std::string Bytes(const CMemFile& file)
{
	const uint8_t* raw = file.GetRawBuffer();
	return raw ? std::string(reinterpret_cast<const char*>(raw), size_t(file.GetLength())) : std::string();
}

// The bytes one record writes.
inline std::string RecordBytes(const CKnownFile& file)
{
	CMemFile out;
	file.WriteToFile(out);
	return Bytes(out);
}

// A known.met image: header, count and the records' bytes as given.
inline std::string MetImage(uint8_t header, uint32_t count, const std::vector<std::string>& records)
{
	CMemFile out;
	out.WriteUInt8(header);
	out.WriteUInt32(count);
	std::string image = Bytes(out);
	for (const std::string& record : records) {
		image += record;
	}
	return image;
}

// Sets the automatic upload priority preference for the test's lifetime.
class ScopedUAPPref {
public:
	explicit ScopedUAPPref(bool value) : m_saved(CPreferenceStore::UAPPref) { CPreferenceStore::UAPPref = value; }
	~ScopedUAPPref() { CPreferenceStore::UAPPref = m_saved; }
	ScopedUAPPref(const ScopedUAPPref&) = delete;
	ScopedUAPPref& operator=(const ScopedUAPPref&) = delete;

private:
	bool m_saved;
};

} // namespace known_test
