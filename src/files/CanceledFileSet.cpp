/*
 * Holds a sorted set of file hashes in memory and moves it to and from one small file. Loading
 * replaces the whole set: LoadFromFile opens the file and LoadFromStream parses it. Saving builds
 * the image in memory with SaveToStream before SaveToFile touches the disk. Insert and Erase
 * change only the memory, so a change lasts only once SaveToFile has succeeded.
 */
#include "files/CanceledFileSet.h"

#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "files/KnownFileList.h"

#include <wx/intl.h>


namespace {

const wxChar* const CanceledFileName = wxT("canceled.met");
constexpr uint8_t CANCELED_HEADER = 0x21;

} // namespace

CCanceledFileSet::CCanceledFileSet(const wxString& folder)
	: m_folder(ResolveListFolder(folder))
{
}

CCanceledFileSet::~CCanceledFileSet() = default;

bool CCanceledFileSet::LoadFromFile()
{
	// Cleared before the file is looked for, so a missing file leaves an empty set rather than the
	// old one.
	m_hashes.clear();
	const CFilePath path(JoinPaths(m_folder, CanceledFileName));
	if (!path.FileExists()) {
		return false;
	}
	CFile file;
	if (!file.Open(path, CFile::OPEN_READ)) {
		AddLogLineC((CTextFormatter(_("WARNING: %s cannot be opened.")) % CanceledFileName).GetString());
		return false;
	}
	return LoadFromStream(file);
}

bool CCanceledFileSet::LoadFromStream(CFileDataIO& stream)
{
	m_hashes.clear();
	try {
		const uint8_t header = stream.ReadUInt8();
		if (header != CANCELED_HEADER) {
			AddLogLineC(_("WARNING: Canceled file list corrupted, contains invalid header."));
			return false;
		}
		const uint32_t count = stream.ReadUInt32();
		AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
			(CTextFormatter(wxT("Reading %i canceled files from file format 0x%02x.")) % count
				% unsigned(CANCELED_HEADER))
				.GetString());
		// Asked once, so that a long list does not pay for encoding and formatting each hash when
		// the category is off.
		const bool logging = theLogger.IsEnabled(LOGCAT_KNOWN_FILE_LIST);
		for (uint32_t i = 0; i < count; ++i) {
			const CMD4Digest hash = stream.ReadHash();
			if (logging) {
				AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
					(CTextFormatter(wxT("Canceled file read: %s")) % hash.Encode()).GetString());
			}
			// Empty hashes are dropped and duplicates merge in the set, so GetCount can be lower
			// than the count in the file.
			if (!hash.IsEmpty()) {
				m_hashes.insert(hash);
			}
		}
		AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST, wxT("Finished reading canceled files"));
		return true;
	} catch (const CSafeIOException& e) {
		AddLogLineC((CTextFormatter(_("IO error while reading %s file: %s")) % CanceledFileName % e.what()).GetString());
	}
	return false;
}

void CCanceledFileSet::SaveToStream(CFileDataIO& stream) const
{
	stream.WriteUInt8(CANCELED_HEADER);
	stream.WriteUInt32(static_cast<uint32_t>(m_hashes.size()));
	for (const CMD4Digest& hash : m_hashes) {
		stream.WriteHash(hash);
	}
}

bool CCanceledFileSet::SaveToFile()
{
	// The 5 is the header byte plus the u32 count: three hashes make 5 + 3 * 16 = 53 bytes.
	CMemFile image(static_cast<uint32_t>(5 + m_hashes.size() * CMD4Digest::HashSize));
	SaveToStream(image);

	// Written as a whole under a temporary name, so that a failed save does
	// not cut the list short.
	CFile file;
	// Open and Close report failure by returning false; throwing here gives them the same log line
	// and false result as an exception from the write.
	try {
		if (!file.Open(CFilePath(JoinPaths(m_folder, CanceledFileName)), CFile::OPEN_SAFE_WRITE)) {
			throw CIOFailureException(wxT("the new file could not be created"));
		}
		file.Write(image.GetRawBuffer(), static_cast<uint32_t>(image.GetLength()));
		// The close commits the new file and moves it onto the old one.
		if (!file.Close()) {
			throw CIOFailureException(wxT("the new file could not be committed and moved into place"));
		}
	} catch (const CIOFailureException& e) {
		AddLogLineC((CTextFormatter(_("Error while saving %s file: %s")) % CanceledFileName % e.what()).GetString());
		return false;
	}
	return true;
}
