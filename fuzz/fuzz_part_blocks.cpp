// Block requests, received data and reads of a download driven by hostile
// input: ranges a sender claims, part maps, offsets of upload reads. The
// download lives in a temporary folder; its files are removed after each
// input.

#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "base/FilePath.h"
#include "base/Preferences.h"
#include "files/FileArea.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "base/I2PAddress.h"
#include "peers/PeerClient.h"

#include <wx/dir.h>
#include <wx/filefn.h>

#include <cstdlib>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bytes for every received range (their content does not matter here).
const std::vector<uint8_t>& Payload()
{
	static const std::vector<uint8_t> bytes(2 * EMBLOCKSIZE + 1, 0xA5);
	return bytes;
}

const wxString& Folder()
{
	static const wxString folder = [] {
		// Every input creates and saves a download; on a memory file system
		// the commits of those saves cost nothing.
		char shmPattern[] = "/dev/shm/tolvo-fuzz-blocks-XXXXXX";
		char tmpPattern[] = "/tmp/tolvo-fuzz-blocks-XXXXXX";
		const char* made = ::mkdtemp(shmPattern);
		if (!made) {
			made = ::mkdtemp(tmpPattern);
		}
		if (!made) {
			std::abort();
		}
		static std::string path = made;
		std::atexit([] { ::rmdir(path.c_str()); });
		return wxString::FromUTF8(made);
	}();
	return folder;
}

void RemoveFiles()
{
	wxArrayString names;
	wxDir::GetAllFiles(Folder(), &names, wxEmptyString, wxDIR_FILES);
	for (const wxString& name : names) {
		wxRemoveFile(name);
	}
}

class Input {
public:
	Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
	bool Empty() const { return m_pos >= m_size; }
	uint64_t Take(unsigned bytes)
	{
		uint64_t value = 0;
		for (unsigned i = 0; i < bytes; ++i) {
			value = value << 8 | (m_pos < m_size ? m_data[m_pos++] : 0);
		}
		return value;
	}

private:
	const uint8_t* m_data;
	size_t m_size;
	size_t m_pos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static const uint64_t sizes[] = {1000, EMBLOCKSIZE + 7, PARTSIZE, PARTSIZE + 1000, 5 * PARTSIZE / 2};
	Input in(data, size);
	CPreferenceStore::TempDir = CFilePath(Folder());
	CPreferenceStore::CheckDiskspace = false;
	std::srand(1);

	std::unique_ptr<CPartFile> file;
	// Every block handed out; the download's list holds some of them.
	std::vector<RequestedBlock*> held;
	try {
		file.reset(new CPartFile());
		file->SetFileName(CFilePath(wxT("fuzz.bin")));
		file->SetFileSize(sizes[in.Take(1) % (sizeof(sizes) / sizeof(sizes[0]))]);
		file->CreateNew();
		// Part hashes that no data matches: completed parts are corrupt.
		file->SetPartHashes(std::vector<CMD4Digest>(file->GetED2KPartHashCount()));
		file->SetHashSetNeeded(false);

		CClientRef source(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 0));
		const uint64_t fileSize = file->GetFileSize();
		for (int step = 0; step < 64 && !in.Empty(); ++step) {
			const uint8_t op = static_cast<uint8_t>(in.Take(1) % 6);
			// Offsets near the file, and now and then far beyond it.
			const uint64_t raw = in.Take(5);
			const uint64_t start = (raw & 0x8000000000ULL) ? raw : raw % (fileSize + EMBLOCKSIZE);
			const uint64_t length = in.Take(3) % Payload().size();
			switch (op) {
			case 0: {
				RequestedBlock* block = held.empty() ? nullptr : held[length % held.size()];
				file->BufferReceivedData(Payload().data(), static_cast<uint32_t>(length), start,
					length ? start + length - 1 : start - 1, block, source.Get());
				break;
			}
			case 1:
				file->FlushWriteBuffer(length & 1);
				break;
			case 2: {
				std::unique_ptr<RequestedBlock> block(new RequestedBlock);
				file->GetNextEmptyBlockInPart(static_cast<uint16_t>(raw), block.get());
				break;
			}
			case 3: {
				CFileArea area;
				file->ReadArea(area, start, static_cast<uint32_t>(length));
				break;
			}
			case 4:
				file->RemoveRequestedBlock(start, start + length);
				break;
			case 5: {
				CBitArray parts(static_cast<size_t>(raw % 8));
				for (size_t i = 0; i < parts.GetSize(); ++i) {
					parts.Set(i, (length >> i) & 1);
				}
				source->SetPartStatus(parts);
				uint16_t count = static_cast<uint16_t>(length % 4);
				file->SelectBlocksForSource(*source, held, count);
				break;
			}
			}
		}
	} catch (const CVeskException&) {
		// Failures of the data file are reported this way.
	}
	// The sources' part: they free the blocks they hold.
	for (RequestedBlock* block : held) {
		if (file) {
			file->RemoveRequestedBlock(block->start, block->end);
		}
	}
	for (RequestedBlock* block : held) {
		delete block;
	}
	file.reset();
	RemoveFiles();
	return 0;
}
