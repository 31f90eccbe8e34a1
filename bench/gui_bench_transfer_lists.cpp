// The transfer panel's lists with 500 downloads and 10000 sources: switching
// the selected download, the periodic re-sort, removing rows, and drawing
// the progress bars of 50 rows. Needs a display (xvfb-run); without one it
// says so and ends.

#include "base/I2PAddress.h"
#include "files/PartFile.h"
#include "gui/DownloadListCtrl.h"
#include "gui/SegmentBarShader.h"
#include "gui/SourceListCtrl.h"
#include "peers/PeerClient.h"

#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int Downloads = 500;
constexpr int SourcesPerDownload = 20;

// The code goes little-endian into the first four bytes, so different codes give different
// destinations: 0x10000 becomes 00 00 01 00. The other bytes are the same in all of them.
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

class BenchClient : public CPeerClient {
public:
	BenchClient(uint32_t code, CPartFile* file) : CPeerClient(Destination(code), CI2PAddress(), file, 1) {}
};

// The lists are children of the frame and go with it, while the downloads belong to the files
// vector. The lists and the clients are handed raw pointers to those downloads, so the destructor
// detaches both before the vector frees them.
struct Fixture {
	Fixture()
	{
		frame = new wxFrame(nullptr, wxID_ANY, wxT("bench"), wxDefaultPosition, wxSize(1000, 700));
		downloads = new CDownloadListCtrl(frame);
		sources = new CSourceListCtrl(frame);
		for (int i = 0; i < Downloads; ++i) {
			std::unique_ptr<CPartFile> file(new CPartFile());
			file->SetFileName(CFilePath(wxString::Format(wxT("file-%03d.bin"), i)));
			// Sizes run through seven steps plus a remainder that grows with i: for i = 8, 2 *
			// 9728000 + 98760 = 19554760 bytes.
			file->SetFileSize(uint64_t(1 + i % 7) * 9728000 + 12345 * i);
			for (int s = 0; s < SourcesPerDownload; ++s) {
				// Codes run without gaps or repeats from 0x10000 to 0x10000 + 9999, so no two
				// sources share a destination. The raw file pointer stays good after the move
				// below, which moves only the unique_ptr.
				file->InsertSource(CClientRef(new BenchClient(0x10000 + i * SourcesPerDownload + s, file.get())));
			}
			files.push_back(std::move(file));
		}
	}
	~Fixture()
	{
		sources->ShowFilesClients({});
		downloads->RemoveAllFiles();
		for (std::unique_ptr<CPartFile>& file : files) {
			// A copy, because EraseSource changes the list being walked; its references also keep
			// each client alive through both calls.
			const std::vector<CClientRef> refs(file->GetSourceList().begin(), file->GetSourceList().end());
			for (const CClientRef& ref : refs) {
				ref->ChangeRequestFile(nullptr);
				file->EraseSource(ref);
			}
		}
		// A frame's Destroy may put off the deletion, so the lists can outlive the files; they
		// were emptied above for that reason.
		frame->Destroy();
	}
	std::vector<CKnownFile*> All() const
	{
		std::vector<CKnownFile*> all;
		for (const auto& file : files) {
			all.push_back(file.get());
		}
		return all;
	}

	wxFrame* frame;
	CDownloadListCtrl* downloads;
	CSourceListCtrl* sources;
	std::vector<std::unique_ptr<CPartFile>> files;
};

// One fixture serves all the benchmarks, so rows left by one are still there for the next; each
// that works on the lists first sets up the rows it needs.
Fixture* g_fixture = nullptr;

// From every download's sources (10000 rows) to one download's, and back.
void BM_SwitchSelectedDownload(benchmark::State& state)
{
	const std::vector<CKnownFile*> all = g_fixture->All();
	for (auto _ : state) {
		state.PauseTiming();
		// The refill runs with the clock stopped; only the switch down to a single download is
		// timed.
		g_fixture->sources->ShowFilesClients(all);
		state.ResumeTiming();
		g_fixture->sources->ShowFilesClients({all[250]});
	}
	state.counters["rows after"] = g_fixture->sources->GetItemCount();
}
BENCHMARK(BM_SwitchSelectedDownload)->Unit(benchmark::kMillisecond);

void BM_ShowEverySource(benchmark::State& state)
{
	const std::vector<CKnownFile*> all = g_fixture->All();
	for (auto _ : state) {
		state.PauseTiming();
		// Emptied off the clock, so that each timed call fills the list from nothing.
		g_fixture->sources->ShowFilesClients({});
		state.ResumeTiming();
		g_fixture->sources->ShowFilesClients(all);
	}
	state.counters["rows"] = g_fixture->sources->GetItemCount();
}
BENCHMARK(BM_ShowEverySource)->Unit(benchmark::kMillisecond);

// The re-sort every 5 s: 500 downloads and 10000 source rows.
void BM_ResortBothLists(benchmark::State& state)
{
	g_fixture->sources->ShowFilesClients(g_fixture->All());
	for (const auto& file : g_fixture->files) {
		g_fixture->downloads->InsertPartFile(file.get());
	}
	// Filling and choosing the order stay outside the loop. No rows are added or removed between
	// passes, so each pass sorts what the last one left.
	g_fixture->downloads->SetSortOrder(1, SortDescending);
	for (auto _ : state) {
		g_fixture->downloads->ResortItems();
		g_fixture->sources->ResortItems();
	}
}
BENCHMARK(BM_ResortBothLists)->Unit(benchmark::kMillisecond);

// Every download's row removed, one by one, as the core reports them.
void BM_RemoveEveryDownloadRow(benchmark::State& state)
{
	for (auto _ : state) {
		state.PauseTiming();
		g_fixture->downloads->RemoveAllFiles();
		for (const auto& file : g_fixture->files) {
			g_fixture->downloads->InsertPartFile(file.get());
		}
		state.ResumeTiming();
		for (const auto& file : g_fixture->files) {
			g_fixture->downloads->ErasePartFile(file.get());
		}
	}
}
BENCHMARK(BM_RemoveEveryDownloadRow)->Unit(benchmark::kMillisecond);

// A client's rows removed for each of 2000 sources.
void BM_EraseSourceRows(benchmark::State& state)
{
	for (auto _ : state) {
		state.PauseTiming();
		// The pass before took out rows, so the list is emptied and filled again.
		g_fixture->sources->ShowFilesClients({});
		g_fixture->sources->ShowFilesClients(g_fixture->All());
		std::vector<uint32_t> ecids;
		// 100 downloads of 20 sources give the 2000 ids, gathered before the clock resumes so that
		// walking the source lists is not timed.
		for (int i = 0; i < 100; ++i) {
			for (const CClientRef& ref : g_fixture->files[i]->GetSourceList()) {
				ecids.push_back(ref->GetECID());
			}
		}
		state.ResumeTiming();
		for (uint32_t ecid : ecids) {
			g_fixture->sources->EraseSourceRows(ecid, nullptr);
		}
	}
}
BENCHMARK(BM_EraseSourceRows)->Unit(benchmark::kMillisecond);

// The progress bars of 50 rows drawn anew (cell 170 x 18).
void BM_DrawFiftyProgressBars(benchmark::State& state)
{
	// The cell less one pixel on each side: 170 x 18 gives 168 x 16, and the bar's rectangle
	// leaves another pixel all round, 166 x 14.
	wxBitmap bitmap(168, 16);
	CSegmentBarShader shader(16);
	for (auto _ : state) {
		for (int row = 0; row < 50; ++row) {
			wxMemoryDC dc(bitmap);
			DrawFileStatusBar(shader, *g_fixture->files[row], dc, wxRect(1, 1, 166, 14), false, 5);
		}
	}
}
BENCHMARK(BM_DrawFiftyProgressBars)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
	if (!std::getenv("DISPLAY")) {
		std::printf("no display: run it under xvfb-run\n");
		return 0;
	}
	// The benchmark's own options go first: the toolkit refuses options it
	// does not know.
	benchmark::Initialize(&argc, argv);
	// Set before wxEntryStart, which then uses this object instead of creating an application
	// itself.
	wxApp::SetInstance(new wxApp());
	if (!wxEntryStart(argc, argv) || !wxTheApp || !wxTheApp->CallOnInit()) {
		std::printf("the toolkit did not start\n");
		return 1;
	}
	// Makes windows, so it has to wait until the toolkit is up; it is deleted before OnExit and
	// wxEntryCleanup because its destructor still calls the lists.
	g_fixture = new Fixture();
	benchmark::RunSpecifiedBenchmarks();
	delete g_fixture;
	benchmark::Shutdown();
	wxTheApp->OnExit();
	wxEntryCleanup();
	return 0;
}
