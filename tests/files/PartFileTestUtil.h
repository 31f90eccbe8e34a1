#pragma once

// Helpers of the download tests: a temporary folder set as the temporary
// download folder, new downloads in it, and state files put together byte
// by byte.

#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "files/GapList.h"
#include "files/KnownMetTestUtil.h"
#include "files/PartFile.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace partfile_test {

using known_test::HashOf;

inline std::string LE16(uint16_t value)
{
	return std::string{char(value & 0xFF), char(value >> 8)};
}

inline std::string LE32(uint32_t value)
{
	std::string out;
	for (int i = 0; i < 4; ++i) {
		out += char((value >> (8 * i)) & 0xFF);
	}
	return out;
}

inline std::string LE64(uint64_t value)
{
	std::string out;
	for (int i = 0; i < 8; ++i) {
		out += char((value >> (8 * i)) & 0xFF);
	}
	return out;
}

// One tag's bytes as the tag writer makes them.
inline std::string TagBytes(const CTag& tag, StringEncoding encoding = STRING_UTF8)
{
	CMemFile out;
	tag.WriteTo(out, encoding);
	return std::string(reinterpret_cast<const char*>(out.GetRawBuffer()), size_t(out.GetLength()));
}

inline std::string IntTag(uint8_t id, uint64_t value)
{
	return TagBytes(CTag(id, value, 0));
}

// An integer tag kept in 64 bits on the wire.
inline std::string U64Tag(uint8_t id, uint64_t value)
{
	return std::string{char(0x80 | TAGTYPE_UINT64), char(id)} + LE32(0) + LE64(value);
}

inline std::string StrTag(uint8_t id, const wxString& text)
{
	return TagBytes(CTag(id, text), STRING_UTF8);
}

inline std::string PairTag(uint8_t id, uint64_t first, uint64_t second)
{
	return std::string{char(0x80 | TAGTYPE_UINT64UINT64), char(id)} + LE32(0) + U64Tag(id, first) + U64Tag(id, second);
}

// A state file of the normal layout.
struct StateFile {
	uint8_t version = PARTFILE_VERSION;
	uint32_t date = 0;
	CMD4Digest hash = HashOf(0x5A);
	std::vector<CMD4Digest> partHashes;
	std::vector<std::string> tags;

	std::string Bytes() const
	{
		std::string out(1, char(version));
		out += LE32(date);
		out += std::string(reinterpret_cast<const char*>(hash.GetHash()), CMD4Digest::HashSize);
		out += LE16(uint16_t(partHashes.size()));
		for (const CMD4Digest& part : partHashes) {
			out += std::string(reinterpret_cast<const char*>(part.GetHash()), CMD4Digest::HashSize);
		}
		out += char(uint8_t(tags.size()));
		for (const std::string& tag : tags) {
			out += tag;
		}
		return out;
	}
};

// Whether [start, end] lies inside one gap of the list (all of it missing).
inline bool IsMissing(const CGapList& gaps, uint64_t start, uint64_t end)
{
	for (const auto& gap : gaps) {
		if (gap.first >= start) {
			return gap.second <= start && gap.first >= end;
		}
	}
	return false;
}

// The modification time of the file in seconds; -1 when there is none.
inline int64_t ModificationTime(const std::string& path)
{
	struct stat info = {};
	return ::stat(path.c_str(), &info) == 0 ? int64_t(info.st_mtime) : -1;
}

inline void SetModificationTime(const std::string& path, int64_t seconds)
{
	struct utimbuf times;
	times.actime = time_t(seconds);
	times.modtime = time_t(seconds);
	::utime(path.c_str(), &times);
}

// A file of the size whose bytes are not allocated.
inline bool MakeSparseFile(const std::string& path, uint64_t size)
{
	const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd == -1) {
		return false;
	}
	const bool ok = ::ftruncate(fd, off_t(size)) == 0;
	::close(fd);
	return ok;
}

// Every test runs in a fresh temporary download folder.
class PartFileFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_savedTempDir = CPreferenceStore::TempDir;
		m_savedAllocate = CPreferenceStore::AllocateFullFile;
		CPreferenceStore::TempDir = CFilePath(wxString::FromUTF8(m_dir.Path().c_str()));
		CPreferenceStore::AllocateFullFile = false;
	}
	void TearDown() override
	{
		CPreferenceStore::TempDir = m_savedTempDir;
		CPreferenceStore::AllocateFullFile = m_savedAllocate;
	}

	CFilePath Dir() const { return CFilePath(wxString::FromUTF8(m_dir.Path().c_str())); }
	std::string File(const std::string& name) const { return m_dir.File(name); }

	// A new download of the size in the temporary folder (its files are
	// created and the state file saved).
	std::unique_ptr<CPartFile> NewDownload(uint64_t size, const wxString& name = wxT("file.bin"))
	{
		std::unique_ptr<CPartFile> file(new CPartFile());
		file->SetFileHash(HashOf(0x42));
		file->SetFileName(CFilePath(name));
		file->SetFileSize(size);
		file->CreateNew();
		return file;
	}

	uint8_t Load(CPartFile& file, const std::string& metName, bool fromBackup = false, bool sizeOnly = false)
	{
		return file.LoadMetFile(Dir(), CFilePath(wxString::FromUTF8(metName.c_str())), fromBackup, sizeOnly);
	}

	// Writes the state file and a sparse data file of the size beside it,
	// with the stored date equal to the data file's modification time.
	void WriteDownload(const std::string& metName, StateFile state, uint64_t dataSize)
	{
		const std::string data = File(metName.substr(0, metName.size() - 4));
		ASSERT_TRUE(MakeSparseFile(data, dataSize));
		state.date = uint32_t(ModificationTime(data));
		ASSERT_TRUE(tolvo_test::WriteFileBytes(File(metName), state.Bytes()));
	}

	tolvo_test::TempDir m_dir;

private:
	CFilePath m_savedTempDir;
	bool m_savedAllocate = false;
};

} // namespace partfile_test
