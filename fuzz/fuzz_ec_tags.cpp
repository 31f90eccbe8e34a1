// Reads arbitrary bytes as an EC payload (opcode, tag count, tags), with
// big-endian and with UTF-8 number fields. Whatever is read must encode
// again and read back as the same tree.
#include "ec/ECTag.h"

#include <cstdint>
#include <cstdlib>

namespace {

void CheckRoundTrip(const CECMessage& packet, bool utf8)
{
	ECStringTagWriter writer(utf8);
	if (!writer.WritePacket(packet)) {
		// Only a length field past 32 bits or a UTF-8 number past 31 could
		// refuse, and a read tree has neither.
		std::abort();
	}
	ECTagReader again(reinterpret_cast<const uint8_t*>(writer.bytes.data()), writer.bytes.size(), utf8);
	CECMessage back;
	if (!again.ReadPacket(back) || !(back == packet) || back.GetOpCode() != packet.GetOpCode()) {
		std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	for (const bool utf8 : {false, true}) {
		ECTagReader reader(data, size, utf8);
		CECMessage packet;
		if (reader.ReadPacket(packet)) {
			CheckRoundTrip(packet, utf8);
			for (const CECDataTag& tag : packet.GetChildren()) {
				tag.GetInt();
				tag.GetStringData();
				tag.GetDoubleData();
				tag.GetHash();
			}
		}
	}
	return 0;
}
