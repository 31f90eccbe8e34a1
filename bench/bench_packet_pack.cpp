// Packing (zlib level 9, kept only when smaller) and unpacking of 10 KB
// packet payloads: text, which packs well, and noise, which does not pack
// and is sent as it is.
//
// With "--write-blocks DIR" the program only writes the blocks it measures
// (DIR/text_10k.bin, DIR/noise_10k.bin, and DIR/text_1000x10k.bin and
// DIR/noise_1000x10k.bin: 1000 different blocks of each kind one after the
// other) and prints the packed size of each 10 KB block, for a comparison
// with gzip -9 on the same data; see rc4_pack_vs_tools.sh.

#include "net/Packet.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint32_t kBlock = 10 * 1024;

uint32_t Next(uint32_t& x)
{
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	return x;
}

// Words drawn from a small vocabulary: text that packs the way chat, file
// names and tag lists do.
std::vector<uint8_t> TextBlock(uint32_t seed)
{
	static const char* const kWords[] = {"the", "file", "part", "source", "server", "hash", "share", "download",
		"upload", "queue", "client", "search", "keyword", "complete", "music", "video", "archive", "of", "and",
		"with", "a", "in", "to", "destination", "kademlia", "node", "release", "2024", "final", "edition"};
	const size_t words = sizeof(kWords) / sizeof(kWords[0]);
	std::string text;
	uint32_t x = seed * 2654435761u + 1;
	while (text.size() < kBlock) {
		text += kWords[Next(x) % words];
		text += (Next(x) % 11 == 0) ? ".\n" : " ";
	}
	return std::vector<uint8_t>(text.begin(), text.begin() + kBlock);
}

std::vector<uint8_t> NoiseBlock(uint32_t seed)
{
	std::vector<uint8_t> noise(kBlock);
	uint32_t x = seed * 2246822519u + 7;
	for (auto& b : noise) {
		b = static_cast<uint8_t>(Next(x) >> 11);
	}
	return noise;
}

CProtocolPacket MakePacket(const std::vector<uint8_t>& payload)
{
	CProtocolPacket packet(0x46, static_cast<uint32_t>(payload.size()), OP_PEXILPROT);
	packet.CopyToPayload(0, payload.data(), static_cast<uint32_t>(payload.size()));
	return packet;
}

void BM_Pack(benchmark::State& state, std::vector<uint8_t> (*make)(uint32_t))
{
	const CProtocolPacket original = MakePacket(make(1));
	uint32_t packedSize = 0;
	for (auto _ : state) {
		CProtocolPacket packet(original);
		packet.Pack();
		packedSize = packet.GetPacketSize();
		benchmark::DoNotOptimize(packedSize);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
	state.counters["packed_bytes"] = packedSize;
}
BENCHMARK_CAPTURE(BM_Pack, text_10k, TextBlock);
BENCHMARK_CAPTURE(BM_Pack, noise_10k, NoiseBlock);

void BM_Unpack_Text(benchmark::State& state)
{
	CProtocolPacket packed = MakePacket(TextBlock(1));
	packed.Pack();
	for (auto _ : state) {
		CProtocolPacket packet(packed);
		const bool ok = packet.Unpack(250000);
		benchmark::DoNotOptimize(ok);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_Unpack_Text);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
	FILE* file = std::fopen(path.c_str(), "wb");
	if (file == nullptr) {
		return false;
	}
	const bool ok = std::fwrite(data.data(), 1, data.size(), file) == data.size();
	return std::fclose(file) == 0 && ok;
}

int WriteBlocks(const std::string& dir)
{
	struct Kind {
		const char* name;
		std::vector<uint8_t> (*make)(uint32_t);
	};
	for (const Kind& kind : {Kind{"text", TextBlock}, Kind{"noise", NoiseBlock}}) {
		const std::vector<uint8_t> one = kind.make(1);
		std::vector<uint8_t> many;
		for (uint32_t seed = 1; seed <= 1000; ++seed) {
			const std::vector<uint8_t> block = kind.make(seed);
			many.insert(many.end(), block.begin(), block.end());
		}
		if (!WriteFile(dir + "/" + kind.name + "_10k.bin", one)
			|| !WriteFile(dir + "/" + kind.name + "_1000x10k.bin", many)) {
			std::fprintf(stderr, "cannot write the blocks into %s\n", dir.c_str());
			return 1;
		}
		CProtocolPacket packet = MakePacket(one);
		packet.Pack();
		std::printf("%s_10k packed: %u bytes%s\n", kind.name, packet.GetPacketSize(),
			packet.IsPacked() ? "" : " (kept plain)");
	}
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	return tolvo_bench::RunBenchmarksOr(argc, argv, "--write-blocks", WriteBlocks);
}
