// Parses arbitrary bytes as a received stream frame (6-byte header, then the
// payload) and inflates the payload as a packed packet would be. A frame the
// checks accept must frame back to the same bytes, and whatever inflates
// must pack and inflate back to itself.
#include "base/Exceptions.h"
#include "net/Packet.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<CProtocolPacket> Received(uint8_t protocol, uint8_t opcode, const uint8_t* data, uint32_t size)
{
	std::unique_ptr<uint8_t[]> payload(new uint8_t[size > 0 ? size : 1]);
	if (size > 0) {
		std::memcpy(payload.get(), data, size);
	}
	return std::make_unique<CProtocolPacket>(protocol, opcode, std::move(payload), size);
}

void Require(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < PACKET_STREAM_HEADER_SIZE || size > 1000000) {
		return 0;
	}
	const uint8_t* header = data;
	const uint8_t* body = data + PACKET_STREAM_HEADER_SIZE;
	const uint32_t available = static_cast<uint32_t>(size - PACKET_STREAM_HEADER_SIZE);

	uint32_t announced = 0;
	const bool accepted = CProtocolPacket::CheckStreamHeader(header, announced);
	const uint32_t fromHeader = CProtocolPacket::GetSizeFromHeader(header);
	Require(!accepted || fromHeader == announced);
	Require(!accepted || announced <= PACKET_MAX_STREAM_PAYLOAD);
	CProtocolPacket::IsStreamProtocol(header[0]);

	try {
		// A complete frame frames back to its own bytes.
		if (accepted && announced <= available) {
			std::unique_ptr<CProtocolPacket> packet = Received(header[0], header[5], body, announced);
			const std::unique_ptr<uint8_t[]> frame = packet->DetachFrame();
			Require(std::memcmp(frame.get(), data, PACKET_STREAM_HEADER_SIZE + size_t(announced)) == 0);
		}

		// Whatever follows the header, inflated under both receive limits.
		for (const uint32_t limit : {uint32_t(50000), uint32_t(250000)}) {
			std::unique_ptr<CProtocolPacket> packet = Received(OP_PACKEDPROT, header[5], body, available);
			const std::vector<uint8_t> before(body, body + available);
			if (!packet->Unpack(limit)) {
				Require(packet->GetProtocol() == OP_PACKEDPROT && packet->GetPacketSize() == available);
				Require(available == 0 || std::memcmp(packet->GetPayload(), before.data(), available) == 0);
				continue;
			}
			Require(packet->GetProtocol() == OP_PEXILPROT);
			const uint32_t plainSize = packet->GetPacketSize();
			Require(plainSize <= limit && uint64_t(plainSize) <= uint64_t(available) * 10 + 300);
			const std::vector<uint8_t> plain(packet->GetPayload(), packet->GetPayload() + plainSize);

			CProtocolPacket again(*packet);
			again.Pack();
			if (again.IsPacked()) {
				Require(again.GetPacketSize() < plainSize);
				Require(again.Unpack(plainSize + 300));
				Require(again.GetPacketSize() == plainSize);
				Require(plainSize == 0 || std::memcmp(again.GetPayload(), plain.data(), plainSize) == 0);
			} else {
				Require(again.GetPacketSize() == plainSize);
			}
		}
	} catch (const CVeskException&) {
	}
	return 0;
}
