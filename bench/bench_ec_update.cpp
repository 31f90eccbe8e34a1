// The full incremental update of External Connections on a node with 20000
// shared files, 500 downloads and 5000 peer clients: the time of building
// the first answer of a connection (every value through fresh tag caches,
// every status array whole) and of framing it, the time of an unchanged
// second poll, and the frame bytes of both. The CPU time is that of the
// main thread, which builds the answers; the first answer's trees are made
// on helper threads too, so its figure is the elapsed time the main thread
// waits for the answer ("Time"), and the same answer made on the main
// thread alone is measured beside it.

#include "app/App.h"
#include "ec/ECRequests.h"
#include "ec/ECSocket.h"
#include "ec/ECWorkers.h"
#include "ec/ExternalConn.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "support/HeadlessApp.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <wx/init.h>
#include <wx/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The connection's stream is never used here: a bound loopback datagram
// socket stands in for it (a toolkit socket needs a system socket).
wxSocketBase* StandInSocket()
{
	wxIPV4address local;
	local.Hostname(wxT("127.0.0.1"));
	local.Service(0);
	return new wxDatagramSocket(local, wxSOCKET_NOWAIT);
}

struct Node {
	wxInitializer initializer;
	tolvo_test::HeadlessApp app;
	std::vector<std::unique_ptr<CKnownFile>> files;
	std::unique_ptr<ExternalConn> server;

	Node()
	{
		char pattern[] = "/tmp/tolvo-bench-ec-XXXXXX";
		const std::string dir = mkdtemp(pattern);
		tolvo_test::WriteNodeConfig(dir + "/cfg", 1);
		if (!app.Start(dir + "/cfg")) {
			std::abort();
		}
		CdarnoApp& core = app.App();
		for (uint32_t i = 0; i < 500; ++i) {
			uint8_t hash[16] = {0xD0, uint8_t(i >> 8), uint8_t(i)};
			core.downloadQueue->AddLinkFromText(wxString::Format(wxT("ed2k://|file|download %u.mkv|%u|%s|/"), i,
				700000000u + i, CMD4Digest(hash).Encode()));
		}
		for (uint32_t i = 0; i < 20000; ++i) {
			uint8_t hash[16] = {0x5F, uint8_t(i >> 8), uint8_t(i)};
			std::unique_ptr<CKnownFile> file(new CKnownFile());
			file->SetFileHash(CMD4Digest(hash));
			file->SetFileName(CFilePath(wxString::Format(wxT("shared file %u.ogg"), i)));
			file->SetFilePath(CFilePath(wxT("/srv/share")));
			file->SetFileSize(1000000u + i * 97u);
			core.sharedFiles->InsertFile(file.get());
			files.push_back(std::move(file));
		}
		// Sources of the downloads, ten each.
		for (uint32_t i = 0; i < 5000; ++i) {
			uint8_t raw[CI2PAddress::RAW_SIZE] = {};
			for (size_t k = 0; k < 384; ++k) {
				raw[k] = uint8_t(i * 31 + k * 7 + 1);
			}
			raw[0] = uint8_t(i);
			raw[1] = uint8_t(i >> 8);
			raw[2] = 0xC1;
			CI2PAddress destination;
			destination.SetRawDestination(raw);
			CPeerClient* client = new CPeerClient(destination, CI2PAddress(), nullptr, 0);
			client->SetUserName(wxString::Format(wxT("peer %u"), i));
			client->SetClientFilename(wxString::Format(wxT("download %u.mkv"), i % 500));
			core.clientList->AddClient(client);
		}
		wxString message;
		server.reset(new ExternalConn(wxString(), 0, message));
	}

	~Node()
	{
		for (auto& file : files) {
			app.App().sharedFiles->RemoveFile(file.get());
		}
	}

	std::unique_ptr<CECServerSocket> Connection()
	{
		return std::unique_ptr<CECServerSocket>(new CECServerSocket(*server, StandInSocket(), 1, 0));
	}
};

Node& TheNode()
{
	static Node node;
	return node;
}

CECMessage UpdateRequest()
{
	return CECMessage(ECOP_GET_UPDATE, ECDL_INCREMENTAL);
}

// Building the first answer of a fresh connection. Its frame, compressed as
// front-ends accept it (the plain payload of this node is beyond the 16 MiB
// a frame may carry), is measured by BM_ECFullUpdateFrame.
void BM_ECFullUpdateFirstPoll(benchmark::State& state)
{
	Node& node = TheNode();
	const CECMessage request = UpdateRequest();
	size_t bytes = 0;
	uint64_t payload = 0;
	// Page faults of the main thread while the answer is made.
	long faults = 0;
	for (auto _ : state) {
		state.PauseTiming();
		std::unique_ptr<CECServerSocket> connection = node.Connection();
		struct rusage before;
		getrusage(RUSAGE_THREAD, &before);
		state.ResumeTiming();
		std::unique_ptr<CECMessage> reply = ProcessRequest2(*connection, &request);
		benchmark::DoNotOptimize(reply);
		state.PauseTiming();
		struct rusage after;
		getrusage(RUSAGE_THREAD, &after);
		faults += after.ru_minflt - before.ru_minflt + after.ru_majflt - before.ru_majflt;
		payload = reply->GetTagLen();
		if (bytes == 0) {
			// Framed once: it takes ten times as long as the answer.
			bytes = CECSocket::EncodeFrame(*reply, EC_FLAG_ZLIB).size();
		}
		reply.reset();
		connection.reset();
		state.ResumeTiming();
	}
	state.counters["tag_bytes"] = double(payload);
	state.counters["zlib_frame_bytes"] = double(bytes);
	state.counters["page_faults"] = benchmark::Counter(double(faults), benchmark::Counter::kAvgIterations);
	state.counters["helpers"] = double(ECWorkers::GetHelperLimit());
}
BENCHMARK(BM_ECFullUpdateFirstPoll)->Unit(benchmark::kMillisecond);

// The same on the main thread alone (no helper threads).
void BM_ECFullUpdateFirstPollOneThread(benchmark::State& state)
{
	const size_t helpers = ECWorkers::GetHelperLimit();
	ECWorkers::SetHelperLimit(0);
	BM_ECFullUpdateFirstPoll(state);
	ECWorkers::SetHelperLimit(helpers);
	state.counters["helpers"] = 0;
}
BENCHMARK(BM_ECFullUpdateFirstPollOneThread)->Unit(benchmark::kMillisecond);

// Framing that first answer with zlib.
void BM_ECFullUpdateFrame(benchmark::State& state)
{
	Node& node = TheNode();
	const CECMessage request = UpdateRequest();
	std::unique_ptr<CECServerSocket> connection = node.Connection();
	std::unique_ptr<CECMessage> reply = ProcessRequest2(*connection, &request);
	size_t bytes = 0;
	for (auto _ : state) {
		bytes = CECSocket::EncodeFrame(*reply, EC_FLAG_ZLIB).size();
		benchmark::DoNotOptimize(bytes);
	}
	state.counters["zlib_frame_bytes"] = double(bytes);
}
BENCHMARK(BM_ECFullUpdateFrame)->Unit(benchmark::kMillisecond);

// The second poll of one connection when nothing changed, answer and plain
// frame.
void BM_ECFullUpdateUnchangedPoll(benchmark::State& state)
{
	Node& node = TheNode();
	const CECMessage request = UpdateRequest();
	std::unique_ptr<CECServerSocket> connection = node.Connection();
	const size_t first = CECSocket::EncodeFrame(*ProcessRequest2(*connection, &request), EC_FLAG_ZLIB).size();
	size_t second = 0;
	for (auto _ : state) {
		std::unique_ptr<CECMessage> reply = ProcessRequest2(*connection, &request);
		second = CECSocket::EncodeFrame(*reply, 0).size();
		benchmark::DoNotOptimize(reply);
	}
	state.counters["first_zlib_bytes"] = double(first);
	state.counters["second_bytes"] = double(second);
}
BENCHMARK(BM_ECFullUpdateUnchangedPoll)->Unit(benchmark::kMillisecond);

// With TOLVO_BENCH_EC_DUMP=FILE the payloads of the first answer and of the
// unchanged second poll of one connection are written to FILE, so the bytes
// of two builds can be compared (cmp) before a change to the answer's making
// is taken.
void DumpAnswers(const char* path)
{
	Node& node = TheNode();
	const CECMessage request = UpdateRequest();
	std::unique_ptr<CECServerSocket> connection = node.Connection();
	ECStringTagWriter writer(false);
	for (int poll = 0; poll < 2; ++poll) {
		std::unique_ptr<CECMessage> reply = ProcessRequest2(*connection, &request);
		if (!writer.WritePacket(*reply)) {
			std::abort();
		}
	}
	FILE* out = std::fopen(path, "wb");
	if (!out || std::fwrite(writer.bytes.data(), 1, writer.bytes.size(), out) != writer.bytes.size()
		|| std::fclose(out) != 0) {
		std::abort();
	}
	std::printf("%zu bytes of both answers written to %s\n", writer.bytes.size(), path);
}

} // namespace

int main(int argc, char** argv)
{
	if (const char* dump = std::getenv("TOLVO_BENCH_EC_DUMP")) {
		DumpAnswers(dump);
		return 0;
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
