// Runs arbitrary bytes through every datagram decoder (peer and Kademlia with
// Kademlia running and stopped, server) and checks what they hand back: the
// data lies inside the buffer and runs to its end, and a datagram taken as
// plain is left untouched. The bytes are also encoded with every method and
// must decode back to themselves.
#include "base/Exceptions.h"
#include "base/Preferences.h"
#include "kademlia/KadId128.h"
#include "net/EncryptedDatagramSocket.h"
#include "net/I2PAddress.h"
#include "net/OwnDestination.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Require(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

uint32_t VerifyKey(uint32_t code)
{
	return (code * 2654435761u) | 1u;
}

struct Setup {
	DatagramOwnKeys running;
	DatagramOwnKeys stopped;
	CI2PAddress sender;

	Setup()
	{
		for (uint8_t i = 0; i < 16; ++i) {
			running.userHash[i] = uint8_t(0x10 + i);
		}
		CEncryptedDatagramSocket::KadIdToKeyBytes(CKadId128(1, 2, 3, 4), running.kadId);
		running.kademliaRunning = true;
		running.verifyKey = VerifyKey;
		stopped = running;
		stopped.kademliaRunning = false;

		uint8_t raw[CI2PAddress::RAW_SIZE] = {};
		raw[0] = 0x78;
		raw[1] = 0x56;
		raw[2] = 0x34;
		raw[3] = 0x12;
		sender.SetRawDestination(raw);
		COwnDestinationCode::Set(sender.hashCode());
		CPreferenceStore::IsClientCryptLayerSupported = true;
	}
};

const uint32_t kServerKey = 0x600DF00Du;

// Checks one decoder's answer for the input given.
void CheckResult(const std::vector<uint8_t>& input, const std::vector<uint8_t>& buffer, const uint8_t* start,
	uint32_t length)
{
	const uint8_t* begin = buffer.data();
	Require(start >= begin && start <= begin + buffer.size());
	Require(size_t(start - begin) + length == buffer.size());
	if (start == begin) {
		Require(buffer == input);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static Setup setup;
	if (size == 0 || size > UDP_BUFFER_SIZE) {
		return 0;
	}
	const std::vector<uint8_t> input(data, data + size);
	try {
		for (const DatagramOwnKeys* own : {&setup.running, &setup.stopped}) {
			std::vector<uint8_t> buffer = input;
			uint8_t* start = nullptr;
			uint32_t receiverKey = 0;
			uint32_t senderKey = 0;
			const uint32_t length = CEncryptedDatagramSocket::DecodeClientDatagram(buffer.data(),
				uint32_t(buffer.size()), start, setup.sender, &receiverKey, &senderKey, *own);
			CheckResult(input, buffer, start, length);
		}
		{
			std::vector<uint8_t> buffer = input;
			uint8_t* start = nullptr;
			const uint32_t length =
				CEncryptedDatagramSocket::DecodeServerDatagram(buffer.data(), uint32_t(buffer.size()), start, kServerKey);
			CheckResult(input, buffer, start, length);
		}

		// Round trips of the three client methods.
		struct Method {
			const uint8_t* target;
			bool kademlia;
			uint32_t receiverKey;
		};
		const Method methods[] = {
			{setup.running.userHash, false, 0},
			{setup.running.kadId, true, 0},
			{nullptr, true, VerifyKey(setup.sender.hashCode())},
		};
		for (const Method& method : methods) {
			std::vector<uint8_t> buffer = input;
			const uint32_t encoded = CEncryptedDatagramSocket::EncodeClientDatagram(
				buffer, method.target, method.kademlia, method.receiverKey, 0x5EED5EEDu);
			Require(encoded == size + CEncryptedDatagramSocket::GetClientHeaderLength(method.kademlia));
			uint8_t* start = nullptr;
			uint32_t receiverKey = 0;
			uint32_t senderKey = 0;
			const uint32_t length = CEncryptedDatagramSocket::DecodeClientDatagram(
				buffer.data(), encoded, start, setup.sender, &receiverKey, &senderKey, setup.running);
			Require(length == size && std::memcmp(start, input.data(), size) == 0);
			Require(!method.kademlia || (receiverKey == method.receiverKey && senderKey == 0x5EED5EEDu));
		}
	} catch (const CVeskException&) {
	}
	CEncryptedDatagramSocket::TakeUploadOverhead();
	CEncryptedDatagramSocket::TakeDownloadOverhead();
	return 0;
}
