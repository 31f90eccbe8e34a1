// MD4 throughput over 1 GiB, the way files are hashed: 9728000-byte parts
// hashed one by one, and one digest over the whole GiB fed in 1 MiB pieces.
//
// With "--file PATH" the program only prints the MD4 of that file (lower-case
// hex, then the path), for a comparison with other tools on the same data;
// see md4_vs_openssl.sh.

#include "base/Hash.h"

#include "BenchData.h"
#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tolvo_bench::MakeData;

const size_t kGiB = size_t(1) << 30;
const size_t kMiB = size_t(1) << 20;
const size_t kPartSize = 9728000;

// One GiB as 9728000-byte parts, each its own digest (the last one short).
void BM_MD4_GiB_InParts(benchmark::State& state)
{
	const std::vector<uint8_t> part = MakeData(kPartSize);
	for (auto _ : state) {
		for (size_t done = 0; done < kGiB; done += kPartSize) {
			const size_t length = std::min(kPartSize, kGiB - done);
			CMD4Digest digest = CMD4Hasher::Digest(part.data(), length);
			benchmark::DoNotOptimize(digest);
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kGiB));
}
BENCHMARK(BM_MD4_GiB_InParts)->Unit(benchmark::kMillisecond);

// One digest over one GiB, fed in 1 MiB pieces.
void BM_MD4_GiB_Streamed(benchmark::State& state)
{
	const std::vector<uint8_t> piece = MakeData(kMiB);
	for (auto _ : state) {
		CMD4Hasher hasher;
		for (size_t done = 0; done < kGiB; done += kMiB) {
			hasher.Update(piece.data(), piece.size());
		}
		CMD4Digest digest = hasher.Final();
		benchmark::DoNotOptimize(digest);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kGiB));
}
BENCHMARK(BM_MD4_GiB_Streamed)->Unit(benchmark::kMillisecond);

int HashFile(const char* path)
{
	FILE* file = std::fopen(path, "rb");
	if (!file) {
		std::fprintf(stderr, "cannot open %s\n", path);
		return 1;
	}
	std::vector<uint8_t> buffer(kMiB);
	CMD4Hasher hasher;
	size_t got;
	while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
		hasher.Update(buffer.data(), got);
	}
	const bool failed = std::ferror(file) != 0;
	std::fclose(file);
	if (failed) {
		std::fprintf(stderr, "read error on %s\n", path);
		return 1;
	}
	std::string hex = hasher.Final().EncodeToStdString();
	for (char& c : hex) {
		if (c >= 'A' && c <= 'F') {
			c = static_cast<char>(c - 'A' + 'a');
		}
	}
	std::printf("%s  %s\n", hex.c_str(), path);
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	return tolvo_bench::RunBenchmarksOr(argc, argv, "--file", HashFile);
}
