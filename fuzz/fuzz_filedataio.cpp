// Drives the typed reads of CFileDataIO over a read-only memory file holding
// the input. The input is its own program: each step reads an operation
// byte from the file and then the operation's data from what follows.
// Every text read is also written back and read again, which must give the
// same text.

#include "base/Exceptions.h"
#include "base/FileDataIO.h"
#include "base/Hash.h"
#include "base/MemFile.h"
#include "base/KadId128.h"
#include "base/I2PAddress.h"

#include <wx/init.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void CheckRoundTrip(const wxString& text)
{
	if (text.find(wxUniChar(0)) != wxString::npos) {
		return; // bytes end at the first zero by design
	}
	CMemFile file(64);
	file.WriteString(text, STRING_UTF8_BOM, 4);
	if (file.GetLength() > 4 + 0xFFFF) {
		return;
	}
	file.Seek(0);
	if (file.ReadString(false, 4) != text) {
		__builtin_trap();
	}
}

// Operation byte: the low four bits choose the operation; bit 4 asks for
// UTF-8, bit 5 for clamping, bits 6 and 7 give the seek mode (3 is invalid).
void Step(CMemFile& in)
{
	const uint8_t op = in.ReadUInt8();
	const bool utf8 = (op & 16) != 0;
	const bool clamp = (op & 32) != 0;
	switch (op & 15) {
		case 0:
			in.ReadUInt16();
			break;
		case 1:
			in.ReadUInt32();
			break;
		case 2:
			in.ReadUInt64();
			break;
		case 3:
			in.ReadUInt128();
			break;
		case 4:
			in.ReadHash();
			break;
		case 5:
			in.ReadFloat();
			break;
		case 6: {
			uint8_t size = 0;
			std::unique_ptr<uint8_t[]> data(in.ReadBsob(&size));
			break;
		}
		case 7:
			in.ReadAddress();
			break;
		case 8:
			CheckRoundTrip(in.ReadString(utf8, 2, clamp));
			break;
		case 9:
			CheckRoundTrip(in.ReadString(utf8, 4, clamp));
			break;
		case 10:
			CheckRoundTrip(in.ReadStringOfLength(utf8, in.ReadUInt8()));
			break;
		case 11:
			in.Seek(int8_t(in.ReadUInt8()), static_cast<SeekMode>(op >> 6));
			break;
		case 12:
			// Mostly invalid length-field sizes.
			in.ReadString(utf8, uint8_t(op >> 6), clamp);
			break;
		default:
			in.ReadUInt8();
			break;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static wxInitializer initializer;
	if (size == 0) {
		return 0;
	}
	CMemFile in(data, uint32_t(size));
	// Every step consumes at least the operation byte, but a backwards seek
	// could loop; the step count bounds the run.
	for (size_t steps = 0; steps < 4 * size && !in.Eof(); ++steps) {
		try {
			Step(in);
		} catch (const CVeskException&) {
			// Malformed input is reported this way; carry on from wherever
			// the failed read left the position.
		}
	}
	return 0;
}
