// RC4 throughput of the obfuscation engine, over the block sizes that
// `openssl speed -evp rc4` reports (16 to 16384 bytes), and the cost of
// keying a stream (schedule plus the 1024-byte discard) and a datagram (no
// discard). See rc4_pack_vs_tools.sh for the comparison with OpenSSL.

#include "net/RC4EncryptableBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

const uint8_t kKey[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
	0x0f, 0x10};

void BM_RC4_Block(benchmark::State& state)
{
	const size_t length = static_cast<size_t>(state.range(0));
	std::vector<uint8_t> block(length, 0x5A);
	CRC4EncryptableBuffer rc4;
	rc4.SetKey(kKey, true);
	for (auto _ : state) {
		rc4.RC4Crypt(block.data(), block.data(), static_cast<uint32_t>(length));
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}
BENCHMARK(BM_RC4_Block)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(8192)->Arg(16384);

void BM_RC4_KeyStream(benchmark::State& state)
{
	for (auto _ : state) {
		CRC4EncryptableBuffer rc4;
		rc4.SetKey(kKey, false);
		benchmark::DoNotOptimize(rc4);
	}
}
BENCHMARK(BM_RC4_KeyStream);

void BM_RC4_KeyDatagram(benchmark::State& state)
{
	for (auto _ : state) {
		CRC4EncryptableBuffer rc4;
		rc4.SetKey(kKey, true);
		benchmark::DoNotOptimize(rc4);
	}
}
BENCHMARK(BM_RC4_KeyDatagram);

} // namespace

BENCHMARK_MAIN();
