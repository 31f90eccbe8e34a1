// The server, Kademlia and statistics panels' work on the main thread:
// 1000 servers re-sorted in the server list, 5000 Kademlia contacts added
// and then updated in the node list, and the graph's redraw (one new sample
// scrolled in and painted; the whole grid remade and painted). Needs a
// display: run under xvfb-run.

#include "base/I2PAddress.h"
#include "base/KadId128.h"
#include "gui/KadDlg.h"
#include "gui/OScopeCtrl.h"
#include "gui/ServerListCtrl.h"
#include "kademlia/Contact.h"
#include "servers/Server.h"

#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/init.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

wxFrame* g_frame = nullptr;

// A destination text of 516 characters made from a number.
CI2PAddress MakeDestination(uint32_t n)
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	std::mt19937 random(n);
	for (uint8_t& byte : raw) {
		byte = static_cast<uint8_t>(random());
	}
	// A null certificate: type 0, length 0.
	raw[384] = 0;
	raw[385] = 0;
	raw[386] = 0;
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

void BM_ServerListResort1000(benchmark::State& state)
{
	CServerListCtrl* list = new CServerListCtrl(g_frame, 10253);
	list->SetTableName(wxString());
	std::vector<std::unique_ptr<CServer>> servers;
	std::mt19937 random(7);
	for (uint32_t i = 0; i < 1000; ++i) {
		servers.emplace_back(new CServer(MakeDestination(i)));
		servers.back()->name = wxString::Format(wxT("server %u"), static_cast<unsigned>(random() % 100000));
		servers.back()->users = random() % 50000;
		servers.back()->ping = random() % 3000;
		list->RefreshServerRow(servers.back().get());
	}
	unsigned column = 0;
	for (auto _ : state) {
		// Each round sorts by another column: a full re-sort of 1000 rows.
		list->SetSortOrder(column % 10, (column / 10) % 2 ? SortDescending : 0);
		++column;
	}
	state.counters["rows"] = list->GetItemCount();
	list->Destroy();
}
BENCHMARK(BM_ServerListResort1000)->Unit(benchmark::kMillisecond);

void BM_KadNodes5000Update(benchmark::State& state)
{
	KadNodesListView* list = new KadNodesListView(g_frame);
	list->SetTableName(wxString());
	const CKadId128 own(1, 2, 3, 4);
	std::vector<std::pair<CKadId128, Kademlia::CContact>> contacts;
	std::mt19937 random(11);
	for (uint32_t i = 0; i < 5000; ++i) {
		const CKadId128 id(random(), random(), random(), random());
		contacts.emplace_back(id, Kademlia::CContact(id, MakeDestination(i), CI2PAddress(), 8, 0, 0, true, own, 1000));
		list->AddNode(id, contacts.back().second);
	}
	int64_t now = 2000;
	for (auto _ : state) {
		// Every contact seen again: 5000 updates of rows in place.
		for (auto& entry : contacts) {
			entry.second.RefreshType(now);
			list->AddNode(entry.first, entry.second);
		}
		// The one re-sort the updates asked for.
		wxTheApp->ProcessPendingEvents();
		++now;
	}
	state.counters["rows"] = list->GetItemCount();
	list->ClearNodes();
	list->Destroy();
}
BENCHMARK(BM_KadNodes5000Update)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KadNodes5000Add(benchmark::State& state)
{
	KadNodesListView* list = new KadNodesListView(g_frame);
	list->SetTableName(wxString());
	const CKadId128 own(1, 2, 3, 4);
	std::vector<std::pair<CKadId128, Kademlia::CContact>> contacts;
	std::mt19937 random(13);
	for (uint32_t i = 0; i < 5000; ++i) {
		const CKadId128 id(random(), random(), random(), random());
		contacts.emplace_back(id, Kademlia::CContact(id, MakeDestination(i), CI2PAddress(), 8, 0, 0, true, own, 1000));
	}
	for (auto _ : state) {
		for (auto& entry : contacts) {
			list->AddNode(entry.first, entry.second);
		}
		wxTheApp->ProcessPendingEvents();
		state.PauseTiming();
		list->ClearNodes();
		state.ResumeTiming();
	}
	list->Destroy();
}
BENCHMARK(BM_KadNodes5000Add)->Unit(benchmark::kMillisecond)->Iterations(3);

COScopeCtrl* MakeGraph()
{
	COScopeCtrl* graph = new COScopeCtrl(1, 0, g_frame);
	graph->SetSize(400, 200);
	wxSizeEvent size(graph->GetSize(), graph->GetId());
	size.SetEventObject(graph);
	graph->GetEventHandler()->ProcessEvent(size);
	graph->SetRanges(0.0f, 100.0f);
	return graph;
}

void BM_GraphSampleRedraw(benchmark::State& state)
{
	COScopeCtrl* graph = MakeGraph();
	wxBitmap target(400, 200);
	wxMemoryDC dc(target);
	graph->DrawControl(dc);
	float t = 0.0f;
	for (auto _ : state) {
		const float values[3] = {50.0f + 40.0f * std::sin(t), 30.0f, 10.0f};
		graph->AppendPoints(t, values);
		graph->DrawControl(dc);
		t += 0.1f;
	}
	dc.SelectObject(wxNullBitmap);
	graph->Destroy();
}
BENCHMARK(BM_GraphSampleRedraw)->Unit(benchmark::kMicrosecond);

void BM_GraphFullRedraw(benchmark::State& state)
{
	COScopeCtrl* graph = MakeGraph();
	wxBitmap target(400, 200);
	wxMemoryDC dc(target);
	for (auto _ : state) {
		graph->RecreateGrid();
		graph->DrawControl(dc);
	}
	dc.SelectObject(wxNullBitmap);
	graph->Destroy();
}
BENCHMARK(BM_GraphFullRedraw)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
	// The benchmark's own options first: the toolkit refuses them.
	benchmark::Initialize(&argc, argv);
	wxApp::SetInstance(new wxApp());
	if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
		return 1;
	}
	g_frame = new wxFrame(nullptr, wxID_ANY, wxT("bench"), wxDefaultPosition, wxSize(800, 600));
	g_frame->Show();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	g_frame->Destroy();
	wxTheApp->OnExit();
	wxEntryCleanup();
	return 0;
}
