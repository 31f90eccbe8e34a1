// Filtering the results of one search tab on the main thread: 10000
// results in a result list (the real CSearchListCtrl in a frame), the
// filter switched between an expression that hides about half of them and
// one that shows them all, and filtering switched off and on. Needs a
// display: run it under xvfb-run (see README.md).

#include "base/Tag.h"
#include "files/KnownFile.h"
#include "gui/SearchListCtrl.h"
#include "servers/SearchFile.h"

#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int RESULTS = 10000;
constexpr uint32_t SEARCH_ID = 42;

struct Tab {
	wxFrame* frame = nullptr;
	CSearchListCtrl* list = nullptr;
	std::vector<std::unique_ptr<CSearchFile>> results;

	Tab()
	{
		frame = new wxFrame(nullptr, wxID_ANY, wxT("bench"), wxDefaultPosition, wxSize(1000, 700));
		list = new CSearchListCtrl(frame);
		list->ClearResults(SEARCH_ID);
		const wxChar* const words[] = {wxT("holiday"), wxT("concert"), wxT("lecture"), wxT("garden"), wxT("river")};
		for (int i = 0; i < RESULTS; ++i) {
			uint8_t bytes[16] = {};
			for (int b = 0; b < 4; ++b) {
				bytes[b] = static_cast<uint8_t>(i >> (8 * b));
			}
			TagList tags;
			tags.emplace_back(TAG_FILENAME,
				wxString::Format(wxT("%s %s part %d.%s"), words[i % 5], words[(i / 5) % 5], i, i % 2 ? wxT("avi") : wxT("mp3")));
			tags.emplace_back(TAG_FILESIZE, uint64_t(1000 + i * 977), 64);
			tags.emplace_back(TAG_SOURCES, uint64_t(i % 40), 0);
			results.emplace_back(new CSearchFile(CMD4Digest(bytes), tags, SEARCH_ID, false));
			list->InsertResultRow(results.back().get());
		}
		list->EnableFilter(true);
		frame->Show();
	}
};

Tab* g_tab = nullptr;

Tab& TheTab()
{
	if (!g_tab) {
		g_tab = new Tab;
	}
	return *g_tab;
}

// One filter change: half of the rows go (or come back).
void BM_FilterTenThousandResults(benchmark::State& state)
{
	Tab& tab = TheTab();
	bool half = false;
	for (auto _ : state) {
		half = !half;
		tab.list->SetFilter(half ? wxT("\\.avi$") : wxString(), false, false);
		benchmark::DoNotOptimize(tab.list->GetItemCount());
	}
	state.counters["rows"] = tab.list->GetItemCount();
}
BENCHMARK(BM_FilterTenThousandResults)->Unit(benchmark::kMillisecond);

// Filtering switched off and on again with a filter that hides half.
void BM_FilterOffAndOn(benchmark::State& state)
{
	Tab& tab = TheTab();
	tab.list->SetFilter(wxT("holiday|garden"), true, false);
	for (auto _ : state) {
		tab.list->EnableFilter(false);
		tab.list->EnableFilter(true);
		benchmark::DoNotOptimize(tab.list->GetItemCount());
	}
	state.counters["rows"] = tab.list->GetItemCount();
}
BENCHMARK(BM_FilterOffAndOn)->Unit(benchmark::kMillisecond);

class BenchApp : public wxApp {
public:
	bool OnInit() override { return true; }
};

} // namespace

int main(int argc, char** argv)
{
	wxApp::SetInstance(new BenchApp());
	if (!wxEntryStart(argc, argv)) {
		std::fprintf(stderr, "no display: run under xvfb-run\n");
		return 1;
	}
	wxTheApp->CallOnInit();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	if (g_tab) {
		delete g_tab->frame;
		delete g_tab;
	}
	wxTheApp->OnExit();
	wxEntryCleanup();
	return 0;
}
