// Parses arbitrary text as an ed2k link, and as a magnet link converted to
// one. Malformed links must be refused with a thrown text; every accepted
// link must write a text that parses back to the same link.
#include "base/Exceptions.h"
#include "servers/ED2KLink.h"
#include "servers/MagnetLink.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<CED2KLink> TryParse(const wxString& text)
{
	try {
		return CED2KLink::ParseLink(text);
	} catch (const wxString&) {
	} catch (const CVeskException&) {
	}
	return nullptr;
}

void CheckRoundTrip(const CED2KLink& link)
{
	const wxString text = link.GetLinkText();
	const std::unique_ptr<CED2KLink> again = TryParse(text);
	if (!again || again->GetKind() != link.GetKind() || again->GetLinkText() != text) {
		std::abort();
	}
	if (link.GetKind() == ED2KLINK_FILE) {
		const auto& first = static_cast<const CED2KFileLink&>(link);
		const auto& second = static_cast<const CED2KFileLink&>(*again);
		if (first.GetName() != second.GetName() || first.GetSize() != second.GetSize()
			|| first.GetHash() != second.GetHash() || first.GetName().find_first_of(wxT("/\\")) != wxString::npos
			|| first.GetSize() == 0 || first.GetSize() > CED2KLink::MaxFileSize) {
			std::abort();
		}
		if (CMemFile* hashSet = first.GetHashSet()) {
			// File hash, u16 count, then exactly that many part hashes.
			hashSet->Seek(16);
			const uint16_t count = hashSet->ReadUInt16();
			if (hashSet->GetLength() != 18u + 16u * count) {
				std::abort();
			}
			hashSet->ResetPosition();
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const wxString text = wxString::FromUTF8(reinterpret_cast<const char*>(data), size);

	if (const std::unique_ptr<CED2KLink> link = TryParse(text)) {
		CheckRoundTrip(*link);
	}

	const CMagnetLink magnet(text);
	// Rebuilding the text and splitting it again keeps the fields.
	if (CMagnetLink(magnet.GetText()).GetText() != magnet.GetText()) {
		std::abort();
	}
	const wxString converted = magnet.GetEd2kLink();
	if (converted.empty() == magnet.IsEd2kConvertible()) {
		std::abort();
	}
	if (!converted.empty()) {
		if (const std::unique_ptr<CED2KLink> link = TryParse(converted)) {
			CheckRoundTrip(*link);
		}
	}
	return 0;
}
