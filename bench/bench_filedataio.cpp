// Typed reads through CFileDataIO over a memory file, against copying the
// same bytes with memcpy, and the cost of a read past the end (one
// CEOFException thrown and caught).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/Exceptions.h"
#include "base/FileDataIO.h"
#include "base/Hash.h"
#include "base/MemFile.h"

namespace {

const int RECORDS = 100000;
// uint8 + uint16 + uint32 + uint64 + hash + 2-byte length + 8 characters.
const size_t RECORD_SIZE = 1 + 2 + 4 + 8 + 16 + 2 + 8;

const std::vector<uint8_t>& Records()
{
	static const std::vector<uint8_t> bytes = [] {
		CMemFile file(64 * 1024);
		uint8_t hash[16];
		for (int i = 0; i < RECORDS; ++i) {
			file.WriteUInt8(uint8_t(i));
			file.WriteUInt16(uint16_t(i));
			file.WriteUInt32(uint32_t(i) * 2654435761u);
			file.WriteUInt64(uint64_t(i) << 33);
			std::memset(hash, i & 0xFF, sizeof(hash));
			file.WriteHash(CMD4Digest(hash));
			file.WriteString(wxString::Format(wxT("file%04d"), i % 10000), STRING_UTF8, 2);
		}
		return std::vector<uint8_t>(file.GetRawBuffer(), file.GetRawBuffer() + file.GetLength());
	}();
	return bytes;
}

void BM_TypedReads(benchmark::State& state)
{
	const std::vector<uint8_t>& bytes = Records();
	for (auto _ : state) {
		CMemFile file(bytes.data(), uint32_t(bytes.size()));
		for (int i = 0; i < RECORDS; ++i) {
			benchmark::DoNotOptimize(file.ReadUInt8());
			benchmark::DoNotOptimize(file.ReadUInt16());
			benchmark::DoNotOptimize(file.ReadUInt32());
			benchmark::DoNotOptimize(file.ReadUInt64());
			benchmark::DoNotOptimize(file.ReadHash());
			benchmark::DoNotOptimize(file.ReadString(true));
		}
	}
	state.SetItemsProcessed(state.iterations() * RECORDS);
	state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_TypedReads)->Unit(benchmark::kMillisecond);

// The same fields taken apart with memcpy alone: the floor for the typed
// reads (no text decoding, no bounds checks).
void BM_MemcpyFields(benchmark::State& state)
{
	const std::vector<uint8_t>& bytes = Records();
	for (auto _ : state) {
		const uint8_t* p = bytes.data();
		for (int i = 0; i < RECORDS; ++i) {
			uint8_t a;
			uint16_t b;
			uint32_t c;
			uint64_t d;
			uint8_t hash[16];
			char text[8];
			std::memcpy(&a, p, 1);
			std::memcpy(&b, p + 1, 2);
			std::memcpy(&c, p + 3, 4);
			std::memcpy(&d, p + 7, 8);
			std::memcpy(hash, p + 15, 16);
			std::memcpy(text, p + 33, 8);
			benchmark::DoNotOptimize(a);
			benchmark::DoNotOptimize(b);
			benchmark::DoNotOptimize(c);
			benchmark::DoNotOptimize(d);
			benchmark::DoNotOptimize(hash);
			benchmark::DoNotOptimize(text);
			p += RECORD_SIZE;
		}
	}
	state.SetItemsProcessed(state.iterations() * RECORDS);
	state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_MemcpyFields)->Unit(benchmark::kMillisecond);

// One bulk copy of all the records.
void BM_MemcpyBulk(benchmark::State& state)
{
	const std::vector<uint8_t>& bytes = Records();
	std::vector<uint8_t> copy(bytes.size());
	for (auto _ : state) {
		std::memcpy(copy.data(), bytes.data(), bytes.size());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * RECORDS);
	state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_MemcpyBulk)->Unit(benchmark::kMillisecond);

// A typed read past the end: the CEOFException is thrown and caught.
void BM_EOFThrow(benchmark::State& state)
{
	const uint8_t bytes[3] = {1, 2, 3};
	for (auto _ : state) {
		CMemFile file(bytes, sizeof(bytes));
		try {
			file.ReadUInt32();
		} catch (const CEOFException& e) {
			benchmark::DoNotOptimize(&e);
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EOFThrow);

} // namespace

BENCHMARK_MAIN();
