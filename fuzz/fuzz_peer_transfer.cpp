// The transfer packets of the client stream driven by hostile input: data
// packets (plain and packed) for a download with blocks pending, block
// requests in both forms, file status, hash set and the extended part map
// of a file request. The first byte picks the handler; with its top bit set
// the next 16 bytes are replaced by the download's hash so that the input
// gets past the file check.

#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "base/FilePath.h"
#include "base/I2PAddress.h"
#include "files/PartFile.h"
#include "peers/PeerClient.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

CI2PAddress Destination()
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	raw[0] = 0x42;
	raw[10] = 0x5A;
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1 || size > 1000000) {
		return 0;
	}
	std::unique_ptr<CPartFile> file(new CPartFile());
	CMD4Digest hash;
	for (size_t i = 0; i < CMD4Digest::HashSize; ++i) {
		hash.GetHash()[i] = static_cast<uint8_t>(0x30 + i);
	}
	const uint64_t fileSize = 3 * 9728000 + 12345;
	file->SetFileHash(hash);
	file->SetFileName(CFilePath(wxT("fuzz.bin")));
	file->SetFileSize(fileSize);
	file->GetGapList().Init(fileSize, true);

	CClientRef source(new CPeerClient(Destination(), CI2PAddress(), file.get(), 1));
	file->InsertSource(source);
	source->ChangeDownloadState(DS_DOWNLOADING);
	CBitArray parts(file->GetPartCount());
	for (size_t i = 0; i < parts.GetSize(); ++i) {
		parts.Set(i);
	}
	source->SetPartStatus(parts);
	source->RequestNextBlocks();
	source->SetUploadState(US_UPLOADING);

	std::vector<uint8_t> input(data + 1, data + size);
	if ((data[0] & 0x80) && input.size() >= CMD4Digest::HashSize) {
		std::memcpy(input.data(), hash.GetHash(), CMD4Digest::HashSize);
	}
	static const uint8_t empty = 0;
	const uint8_t* bytes = input.empty() ? &empty : input.data();
	const uint32_t length = static_cast<uint32_t>(input.size());
	try {
		switch (data[0] & 0x07) {
			case 0:
				source->ProcessBlockPacket(bytes, length, false);
				break;
			case 1:
				source->ProcessBlockPacket(bytes, length, true);
				break;
			case 2: {
				CMemFile reader(bytes, length);
				source->ProcessRequestPartsV2(reader);
				break;
			}
			case 3:
				source->ProcessRequestParts(bytes, length);
				break;
			case 4: {
				CMemFile reader(bytes, length);
				source->ProcessFileStatus(false, reader, file.get());
				break;
			}
			case 5:
				source->SetFlag(PEER_HASHSET_REQUESTED, true);
				source->ProcessHashSet(bytes, length);
				break;
			default: {
				CMemFile reader(bytes, length);
				source->ReadExtendedFileRequest(reader, file.get());
				break;
			}
		}
	} catch (const wxString&) {
	} catch (const CVeskException&) {
	}
	source->ChangeDownloadState(DS_NONE);
	source->SelectUploadFile(nullptr);
	file->EraseSource(source);
	source->ChangeRequestFile(nullptr);
	source = CClientRef();
	return 0;
}
