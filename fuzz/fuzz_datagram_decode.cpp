// Runs arbitrary bytes through every datagram decoder (peer and Kademlia with
// Kademlia running and stopped, server) and checks what they hand back: the
// data lies inside the buffer and runs to its end, and a datagram taken as
// plain is left untouched. The bytes are also encoded with every method and
// must decode back to themselves.
#include "../tests/support/DatagramKeys.h"
#include "base/Exceptions.h"
#include "base/Preferences.h"
#include "net/EncryptedDatagramSocket.h"
#include "base/I2PAddress.h"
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

using tolvo_test::FakeVerifyKey;

// The receiver with Kademlia running (own) and stopped.
struct Setup : tolvo_test::DatagramNodes {
	DatagramOwnKeys stopped;

	Setup()
	{
		stopped = own;
		stopped.kademliaRunning = false;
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
		for (const DatagramOwnKeys* own : {&setup.own, &setup.stopped}) {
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
			{setup.own.userHash, false, 0},
			{setup.own.kadId, true, 0},
			{nullptr, true, FakeVerifyKey(setup.sender.hashCode())},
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
				buffer.data(), encoded, start, setup.sender, &receiverKey, &senderKey, setup.own);
			Require(length == size && std::memcmp(start, input.data(), size) == 0);
			Require(!method.kademlia || (receiverKey == method.receiverKey && senderKey == 0x5EED5EEDu));
		}
	} catch (const CVeskException&) {
	}
	CEncryptedDatagramSocket::TakeUploadOverhead();
	CEncryptedDatagramSocket::TakeDownloadOverhead();
	return 0;
}
