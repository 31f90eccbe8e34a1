// The upload side's packing of one requested block of file data: a whole
// 184320-byte block packed with zlib at level 9 and cut into the pieces of
// OP_COMPRESSEDPART packets (CPeerClient::BuildCompressedDataPackets), for
// text, which packs, and random bytes, which do not (the block is then sent
// plain, after the try).
//
// With "--write-blocks DIR" the program only writes the blocks it measures
// (DIR/text_blocks.bin and DIR/random_blocks.bin, 16 different blocks of
// each kind one after the other) and prints the size zlib level 9 packs each
// kind to, for a comparison with Python's zlib.compress(data, 9) on the same
// bytes; see upload_pack_vs_python_zlib.sh.

#include "base/I2PAddress.h"
#include "peers/PeerClient.h"
#include "peers/TransferProtocol.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBlock = 184320;
constexpr int kBlocks = 16;

uint32_t Next(uint32_t& x)
{
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	return x;
}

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

std::vector<uint8_t> RandomBlock(uint32_t seed)
{
	std::vector<uint8_t> bytes(kBlock);
	uint32_t x = seed * 2246822519u + 7;
	for (auto& b : bytes) {
		b = static_cast<uint8_t>(Next(x) >> 11);
	}
	return bytes;
}

std::vector<std::vector<uint8_t>> Blocks(bool text)
{
	std::vector<std::vector<uint8_t>> blocks;
	for (int i = 0; i < kBlocks; ++i) {
		blocks.push_back(text ? TextBlock(i + 1) : RandomBlock(i + 1));
	}
	return blocks;
}

CI2PAddress Destination()
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	raw[0] = 0x42;
	raw[10] = 0x5A;
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

void PackBlocks(benchmark::State& state, bool text)
{
	const std::vector<std::vector<uint8_t>> blocks = Blocks(text);
	// A client without a socket: the packets are made and dropped.
	CClientRef client(new CPeerClient(Destination(), CI2PAddress(), nullptr, 1));
	UploadBlockRequest block;
	size_t next = 0;
	for (auto _ : state) {
		block.start = uint64_t(next) * kBlock;
		block.end = block.start + kBlock;
		client->BuildCompressedDataPackets(blocks[next].data(), kBlock, block);
		next = (next + 1) % blocks.size();
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_UploadPack_Text184320(benchmark::State& state)
{
	PackBlocks(state, true);
}
BENCHMARK(BM_UploadPack_Text184320)->Unit(benchmark::kMillisecond);

void BM_UploadPack_Random184320(benchmark::State& state)
{
	PackBlocks(state, false);
}
BENCHMARK(BM_UploadPack_Random184320)->Unit(benchmark::kMillisecond);

int WriteBlocks(const char* dir)
{
	for (bool text : {true, false}) {
		const std::string path = std::string(dir) + (text ? "/text_blocks.bin" : "/random_blocks.bin");
		FILE* out = std::fopen(path.c_str(), "wb");
		if (!out) {
			return 1;
		}
		uint64_t packed = 0;
		for (const std::vector<uint8_t>& block : Blocks(text)) {
			std::fwrite(block.data(), 1, block.size(), out);
			std::vector<uint8_t> buffer(compressBound(kBlock));
			uLongf size = static_cast<uLongf>(buffer.size());
			compress2(buffer.data(), &size, block.data(), kBlock, 9);
			packed += size;
		}
		std::fclose(out);
		std::printf("%s: %d blocks of %u bytes, zlib level 9 (the node's): %llu bytes\n", text ? "text" : "random",
			kBlocks, kBlock, static_cast<unsigned long long>(packed));
	}
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	return tolvo_bench::RunBenchmarksOr(argc, argv, "--write-blocks", WriteBlocks);
}
