#include "ec/ECFileEncoders.h"

#include "files/PartFile.h"

namespace {

void AddIfChanged(CECDataTag& tag, uint16_t name, bool changed, const std::vector<uint8_t>& bytes)
{
	if (changed) {
		tag.AddTag(CECDataTag(name, bytes.size(), bytes.data()));
	}
}

} // namespace

void CKnownFileEncoder::Encode(CECDataTag& tag, CKnownFile& file)
{
	const std::vector<uint16_t>& parts = file.IsDownload()
		? static_cast<CPartFile&>(file).GetPartAvailability() : file.GetAvailability();
	if (parts.empty()) {
		return;
	}
	std::vector<uint8_t> bytes;
	AddIfChanged(tag, ECT_FILE_PART_STATUS, m_parts.Encode16(parts, bytes), bytes);
}

void CPartFileEncoder::Encode(CECDataTag& tag, CKnownFile& file)
{
	CKnownFileEncoder::Encode(tag, file);
	if (!file.IsDownload()) {
		return;
	}
	CPartFile& download = static_cast<CPartFile&>(file);
	std::vector<uint64_t> gaps;
	for (const auto& gap : download.GetGapList()) {
		gaps.push_back(gap.second);
		gaps.push_back(gap.first);
	}
	std::vector<uint8_t> bytes;
	AddIfChanged(tag, ECT_DOWNLOAD_GAP_STATUS, m_gaps.Encode64(gaps, bytes), bytes);
	std::vector<uint64_t> requested;
	for (const RequestedBlock* block : download.GetRequestedBlocks()) {
		requested.push_back(block->start);
		requested.push_back(block->end);
	}
	AddIfChanged(tag, ECT_DOWNLOAD_REQ_STATUS, m_requested.Encode64(requested, bytes), bytes);
}
