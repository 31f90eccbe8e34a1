// The server list's files and the server stream's busiest packet:
// - loading and saving a server.met of 10000 servers, in memory and through
//   the file (safe write and backup included);
// - a search answer of 300 results through the server socket's handler,
//   read by a receiver that parses the entries as the search list does.

#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Tag.h"
#include "servers/Server.h"
#include "servers/ServerList.h"
#include "servers/ServerSearchReceiver.h"
#include "servers/ServerSocket.h"

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The wxInitializer member is built before the constructor body runs, so wxWidgets is up when the
// log is opened.
struct Setup {
	Setup()
	{
		theLogger.OpenLogFile(wxT("/dev/null"));
	}
	wxInitializer initializer;
};

// The static is built on the first call and lives until the process exits. BENCHMARK_MAIN leaves
// no place for set-up in main, so each benchmark calls this before it touches anything else.
Setup& Init()
{
	static Setup setup;
	return setup;
}

// Makes a distinct address for each n. The byte pattern alone repeats every 256 values, so 1 and
// 257 would collide; the copy of n over the first four bytes keeps them apart.
CI2PAddress Destination(uint32_t n)
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	for (size_t i = 0; i < sizeof(raw); ++i) {
		raw[i] = static_cast<uint8_t>(i * 7 + n);
	}
	std::memcpy(raw, &n, 4);
	// The last three bytes of an I2P destination are its certificate; zeros mean a null
	// certificate without a payload.
	raw[384] = raw[385] = raw[386] = 0;
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

void FillList(CServerList& list, uint32_t count)
{
	// Counting starts at 1, and the number goes into the address, so no two servers of a list
	// share one.
	for (uint32_t i = 1; i <= count; ++i) {
		CServer* server = new CServer(Destination(i));
		server->name = wxString::Format(wxT("Server number %u"), i);
		server->description = wxT("A server of the benchmark");
		server->users = i * 3;
		server->files = i * 70;
		server->version = wxT("17.15");
		list.AddServer(server);
	}
}

std::string TempFolder()
{
	// mkdtemp writes the final name over the X characters, so this has to be a writable array and
	// not a pointer to a literal.
	char pattern[] = "/tmp/tolvo-bench-servers-XXXXXX";
	const char* dir = mkdtemp(pattern);
	return dir ? std::string(dir) + "/" : std::string("/tmp/");
}

void BM_ServerMetWrite10000(benchmark::State& state)
{
	Init();
	CServerList list(wxT("/nonexistent/"));
	FillList(list, 10000);
	for (auto _ : state) {
		CMemFile out(4 * 1024 * 1024);
		list.WriteServerMet(out);
		benchmark::DoNotOptimize(out.GetLength());
	}
}
BENCHMARK(BM_ServerMetWrite10000)->Unit(benchmark::kMillisecond);

void BM_ServerMetRead10000(benchmark::State& state)
{
	Init();
	CServerList source(wxT("/nonexistent/"));
	FillList(source, 10000);
	CMemFile image(4 * 1024 * 1024);
	source.WriteServerMet(image);
	for (auto _ : state) {
		// A new list for each pass, so that the servers of the pass before are not met again as
		// duplicates.
		CServerList list(wxT("/nonexistent/"));
		CMemFile in(image.GetRawBuffer(), static_cast<uint32_t>(image.GetLength()));
		bool damaged = false;
		list.ReadServerMet(in, damaged);
		benchmark::DoNotOptimize(list.GetServerCount());
	}
}
BENCHMARK(BM_ServerMetRead10000)->Unit(benchmark::kMillisecond);

void BM_ServerMetSaveAndLoadFile10000(benchmark::State& state)
{
	Init();
	const std::string folder = TempFolder();
	const wxString wxFolder = wxString::FromUTF8(folder.c_str());
	CServerList list(wxFolder);
	FillList(list, 10000);
	// Saving and loading are timed together, and the second list starts empty, so its servers come
	// from the file alone.
	for (auto _ : state) {
		list.SaveServerMet();
		CServerList loaded(wxFolder);
		loaded.LoadServerMet(wxFolder + wxT("server.met"));
		benchmark::DoNotOptimize(loaded.GetServerCount());
	}
	std::system(("rm -rf '" + folder + "'").c_str());
}
BENCHMARK(BM_ServerMetSaveAndLoadFile10000)->Unit(benchmark::kMillisecond);

// Reads the fields in the order BM_SearchAnswer300 writes them: the count, then hash, address and
// tags of each entry. The sum is of tags, not entries: 300 entries with four tags add 1200 per
// packet.
class ParsingReceiver : public IServerSearchReceiver {
public:
	void ReadServerSearchAnswer(const uint8_t* payload, uint32_t size, const CI2PAddress&) override
	{
		CMemFile data(payload, size);
		const uint32_t count = data.ReadUInt32();
		for (uint32_t i = 0; i < count; ++i) {
			data.ReadHash();
			data.ReadAddress();
			TagList tags(data, true);
			results += tags.size();
		}
	}
	void OnLocalSearchFinished() override {}
	bool ExpectsDatagramAnswerFrom(const CI2PAddress&) const override { return false; }
	void ReadServerDatagramAnswer(CFileDataIO&, const CI2PAddress&) override {}
	size_t results = 0;
};

void BM_SearchAnswer300(benchmark::State& state)
{
	Init();
	CMemFile answer(256 * 1024);
	answer.WriteUInt32(300);
	for (uint32_t i = 0; i < 300; ++i) {
		uint8_t hash[16];
		// memset keeps only the low byte, so entry 256 has the hash of entry 0. That does no harm
		// here, as the receiver parses entries without comparing them.
		std::memset(hash, static_cast<int>(i), sizeof(hash));
		answer.Write(hash, sizeof(hash));
		answer.WriteAddress(Destination(i + 1));
		TagList tags;
		tags.push_back(CTag(0x23, wxString::Format(wxT("some file name number %u.avi"), i), STRING_UTF8));
		tags.push_back(CTag(0x24, 700000000ull + i, 0));
		tags.push_back(CTag(0x35, i, 0));
		tags.push_back(CTag(0x42, i / 2, 0));
		tags.WriteTo(answer);
	}
	ParsingReceiver receiver;
	SetServerSearchReceiver(&receiver);
	CServerList list(wxT("/nonexistent/"));
	CServerSocket socket(nullptr, &list);
	for (auto _ : state) {
		socket.ProcessPacket(static_cast<uint32_t>(answer.GetLength()), answer.GetRawBuffer(), OP_SEARCHRESULT);
	}
	// The receiver is a local object, so it is unregistered before it goes out of scope.
	SetServerSearchReceiver(nullptr);
	benchmark::DoNotOptimize(receiver.results);
	// The rate is in search results, 300 to a packet.
	state.SetItemsProcessed(state.iterations() * 300);
}
BENCHMARK(BM_SearchAnswer300)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
