// Datagram decodes per second: a plain Kademlia datagram (no key is
// derived), a peer datagram found at the first try, a Kademlia datagram
// found at the third try, and obfuscated-looking noise that fails all three
// tries. Each decode runs on a fresh copy of a 100-byte datagram, as a
// received datagram would be decoded once.

#include "../tests/support/DatagramKeys.h"
#include "net/EncryptedDatagramSocket.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using Setup = tolvo_test::DatagramNodes;

std::vector<uint8_t> Plain()
{
	std::vector<uint8_t> datagram(100);
	for (size_t i = 0; i < datagram.size(); ++i) {
		datagram[i] = uint8_t(i * 13 + 7);
	}
	datagram[0] = OP_KADEMLIAHEADER;
	return datagram;
}

void Decode(benchmark::State& state, const Setup& setup, const std::vector<uint8_t>& datagram)
{
	std::vector<uint8_t> buffer(datagram.size());
	for (auto _ : state) {
		std::memcpy(buffer.data(), datagram.data(), datagram.size());
		uint8_t* start = nullptr;
		uint32_t receiverKey = 0;
		uint32_t senderKey = 0;
		const uint32_t length = CEncryptedDatagramSocket::DecodeClientDatagram(buffer.data(),
			uint32_t(buffer.size()), start, setup.sender, &receiverKey, &senderKey, setup.own);
		benchmark::DoNotOptimize(length);
		benchmark::DoNotOptimize(start);
	}
	state.SetItemsProcessed(state.iterations());
	CEncryptedDatagramSocket::TakeDownloadOverhead();
	CEncryptedDatagramSocket::TakeUploadOverhead();
}

void BM_Decode_Plain(benchmark::State& state)
{
	static const Setup setup;
	Decode(state, setup, Plain());
}
BENCHMARK(BM_Decode_Plain);

void BM_Decode_PeerFirstTry(benchmark::State& state)
{
	static const Setup setup;
	std::vector<uint8_t> datagram = Plain();
	datagram.resize(92);
	CEncryptedDatagramSocket::EncodeClientDatagram(datagram, setup.own.userHash, false, 0, 0);
	Decode(state, setup, datagram);
}
BENCHMARK(BM_Decode_PeerFirstTry);

void BM_Decode_KadThirdTry(benchmark::State& state)
{
	static const Setup setup;
	std::vector<uint8_t> datagram = Plain();
	datagram.resize(84);
	CEncryptedDatagramSocket::EncodeClientDatagram(datagram, setup.own.kadId, true, 0, 9);
	// Marker bits 01: tried as method 1, then 2, then 0.
	datagram[0] = 0x01;
	Decode(state, setup, datagram);
}
BENCHMARK(BM_Decode_KadThirdTry);

void BM_Decode_NoMatch(benchmark::State& state)
{
	static const Setup setup;
	std::vector<uint8_t> datagram = Plain();
	datagram[0] = 0x11;
	Decode(state, setup, datagram);
}
BENCHMARK(BM_Decode_NoMatch);

void BM_Encode_Peer(benchmark::State& state)
{
	static const Setup setup;
	const std::vector<uint8_t> plain = Plain();
	for (auto _ : state) {
		std::vector<uint8_t> datagram = plain;
		benchmark::DoNotOptimize(
			CEncryptedDatagramSocket::EncodeClientDatagram(datagram, setup.own.userHash, false, 0, 0));
	}
	state.SetItemsProcessed(state.iterations());
	CEncryptedDatagramSocket::TakeUploadOverhead();
}
BENCHMARK(BM_Encode_Peer);

} // namespace

BENCHMARK_MAIN();
