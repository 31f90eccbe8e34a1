// The upload queue and the upload packing path:
// - AddClientToQueue with 5000 clients already waiting (the newcomer's place
//   is found in the order kept since the last sort; nothing is re-scored);
// - the sort of those 5000 by score, as the queue runs it every 120 s;
// - the packing of one 184320-byte block of text and of random data at
//   zlib level 9, as the upload side does it. Compare with Python:
//   python3 -c "import zlib,time,sys;d=open(sys.argv[1],'rb').read();t=time.perf_counter();[zlib.compress(d,9) for _ in range(20)];print((time.perf_counter()-t)/20)" FILE
//   on the blocks written by "bench_upload_queue --write-blocks DIR".

#include "BenchMain.h"

#include "base/FilePath.h"
#include "base/Platform.h"
#include "files/KnownFile.h"
#include "peers/ClientCredits.h"
#include "peers/PeerClient.h"
#include "peers/UploadQueue.h"

#include <benchmark/benchmark.h>

#include <wx/init.h>

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

CI2PAddress Destination(uint32_t code)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	for (int i = 0; i < 4; ++i) {
		raw[i] = static_cast<uint8_t>(code >> (8 * i));
	}
	raw[10] = 0x5A;
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

// The credit records of the clients, which keep their waits.
std::vector<std::unique_ptr<CClientCredits>>& Records()
{
	static std::vector<std::unique_ptr<CClientCredits>> records;
	return records;
}

CClientRef WaitingClient(CKnownFile& file, uint32_t code, uint32_t now)
{
	CClientRef client(new CPeerClient(Destination(code), CI2PAddress(), nullptr, 1));
	client->SetUserName(wxT("peer"));
	client->SelectUploadFile(&file);
	uint8_t hash[16] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24), 0xC5};
	Records().emplace_back(new CClientCredits(CMD4Digest(hash), now));
	client->SetCredits(Records().back().get());
	client->SetWaitStartTime(now - (code * 7919u) % 3600000u);
	return client;
}

void BM_AddClientToQueue(benchmark::State& state)
{
	uint32_t now = 100000000;
	CUploadQueue::SetClock([&now] { return now; });
	CKnownFile file;
	file.SetFileSize(1000000);
	CUploadQueue queue;
	std::vector<CClientRef> clients;
	// The first request takes the free slot; the rest wait, each from its
	// own request, so that their scores differ.
	for (uint32_t code = 1; code <= 5001; ++code) {
		clients.push_back(WaitingClient(file, code, now));
		queue.AddClientToQueue(clients.back().Get());
		now += 700;
	}
	queue.AddUpNextClient(nullptr);
	uint32_t code = 100000;
	for (auto _ : state) {
		state.PauseTiming();
		CClientRef newcomer = WaitingClient(file, ++code, now);
		state.ResumeTiming();
		queue.AddClientToQueue(newcomer.Get());
		state.PauseTiming();
		queue.DropWaitingClient(newcomer.Get());
		newcomer->SelectUploadFile(nullptr);
		newcomer->SetCredits(nullptr);
		Records().pop_back();
		state.ResumeTiming();
	}
	state.counters["waiting"] = static_cast<double>(queue.GetWaitingCount());
	for (CClientRef& client : clients) {
		queue.DropWaitingClient(client.Get());
		queue.RemoveFromUploadQueue(client.Get());
		client->SelectUploadFile(nullptr);
	}
	CUploadQueue::SetClock(nullptr);
}
BENCHMARK(BM_AddClientToQueue)->Unit(benchmark::kMicrosecond);

void BM_SortWaiting5000(benchmark::State& state)
{
	uint32_t now = 100000000;
	CUploadQueue::SetClock([&now] { return now; });
	CKnownFile file;
	file.SetFileSize(1000000);
	CUploadQueue queue;
	std::vector<CClientRef> clients;
	for (uint32_t code = 1; code <= 5001; ++code) {
		clients.push_back(WaitingClient(file, code, now));
		queue.AddClientToQueue(clients.back().Get());
		now += 700;
	}
	for (auto _ : state) {
		queue.AddUpNextClient(nullptr);
	}
	state.counters["waiting"] = static_cast<double>(queue.GetWaitingCount());
	for (CClientRef& client : clients) {
		queue.DropWaitingClient(client.Get());
		queue.RemoveFromUploadQueue(client.Get());
		client->SelectUploadFile(nullptr);
	}
	CUploadQueue::SetClock(nullptr);
}
BENCHMARK(BM_SortWaiting5000)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> TextBlock()
{
	static const char* const words[] = {"peer ", "part ", "block ", "queue ", "slot ", "hash\n", "data ", "file "};
	std::mt19937 random(7);
	std::string text;
	while (text.size() < 184320) {
		text += words[random() % 8];
	}
	return std::vector<uint8_t>(text.begin(), text.begin() + 184320);
}

std::vector<uint8_t> RandomBlock()
{
	std::mt19937 random(11);
	std::vector<uint8_t> block(184320);
	for (uint8_t& byte : block) {
		byte = static_cast<uint8_t>(random());
	}
	return block;
}

void BM_PackBlock(benchmark::State& state, std::vector<uint8_t> (*make)())
{
	const std::vector<uint8_t> block = make();
	std::vector<uint8_t> out(block.size() + 300);
	uLongf size = 0;
	for (auto _ : state) {
		size = static_cast<uLongf>(out.size());
		compress2(out.data(), &size, block.data(), static_cast<uLong>(block.size()), 9);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
	state.counters["packed"] = static_cast<double>(size);
}
BENCHMARK_CAPTURE(BM_PackBlock, text_184320, TextBlock)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackBlock, random_184320, RandomBlock)->Unit(benchmark::kMillisecond);

int WriteBlocks(const char* dir)
{
	for (const auto& kind : {std::make_pair("text", TextBlock), std::make_pair("random", RandomBlock)}) {
		const std::vector<uint8_t> block = kind.second();
		const std::string path = std::string(dir) + "/" + kind.first + "_184320.bin";
		FILE* file = std::fopen(path.c_str(), "wb");
		if (!file || std::fwrite(block.data(), 1, block.size(), file) != block.size() || std::fclose(file) != 0) {
			std::fprintf(stderr, "cannot write %s\n", path.c_str());
			return 1;
		}
	}
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	wxInitializer initializer;
	return tolvo_bench::RunBenchmarksOr(argc, argv, "--write-blocks", WriteBlocks);
}
