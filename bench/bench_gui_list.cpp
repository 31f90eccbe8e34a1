// A full repaint of an owner-drawn list of 50 visible rows and 13 columns,
// as the download list draws them: per cell a clipped text, in one column
// a segmented progress bar, selected rows on the highlight colour.
//
// Runs on a display (xvfb-run); see README.md. "--repaints N" paints N
// times and ends, for counting instructions under callgrind ("--repaints-dc
// N" the same with the texts through the DC's own text call).

#include "gui/VeskListCtrl.h"

#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/dc.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/memconf.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int Rows = 50;
constexpr int Columns = 13;

class CBenchApp : public wxApp {
public:
	bool OnInit() override { return true; }
};

// Rows drawn cell by cell, as an owner-drawn download list does.
class CDrawnList : public CVeskListCtrl {
public:
	explicit CDrawnList(wxWindow* parent)
		: CVeskListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
			  wxLC_REPORT | wxLC_OWNERDRAW | wxLC_VRULES | wxBORDER_SUNKEN)
	{
		for (int col = 0; col < Columns; ++col) {
			InsertColumn(col, wxString::Format(wxT("Column %d"), col), wxLIST_FORMAT_LEFT, col == 5 ? 170 : 90,
				wxString());
		}
		for (int row = 0; row < Rows; ++row) {
			InsertItem(row, wxString::Format(wxT("a download with a long name number %d.avi"), row));
			for (int col = 1; col < Columns; ++col) {
				SetItem(row, col, wxString::Format(wxT("%d.%d kB/s"), row * 7 % 100, col));
			}
		}
		for (int row = 0; row < Rows; row += 7) {
			SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		}
	}

	void OnDrawItem(long row, wxDC* dc, const wxRect& rect, const wxRect&, bool highlighted) override
	{
		++drawn;
		const wxColour back =
			wxSystemSettings::GetColour(highlighted ? wxSYS_COLOUR_HIGHLIGHT : wxSYS_COLOUR_LISTBOX);
		const wxColour text =
			wxSystemSettings::GetColour(highlighted ? wxSYS_COLOUR_HIGHLIGHTTEXT : wxSYS_COLOUR_WINDOWTEXT);
		dc->SetPen(*wxTRANSPARENT_PEN);
		dc->SetBrush(wxBrush(back));
		dc->DrawRectangle(rect);
		dc->SetTextForeground(text);
		int x = rect.x;
		for (int col = 0; col < Columns; ++col) {
			const int width = GetColumnWidth(col);
			const wxRect cell(x + 2, rect.y + 1, width - 4, rect.height - 2);
			if (col == 5) {
				DrawBar(*dc, cell, row);
			} else if (s_throughTheDC) {
				wxDCClipper clip(*dc, cell);
				dc->DrawText(GetItemText(row, col), cell.x, cell.y);
			} else {
				DrawCellText(*dc, GetItemText(row, col), cell);
			}
			x += width;
		}
	}

	wxString GetTTSText(unsigned row) const override { return GetItemText(row); }

	long drawn = 0;
	// The cells' texts through the DC's own text call instead.
	static bool s_throughTheDC;

private:
	// Twenty segments in three colours and a frame, as a part-status bar.
	static void DrawBar(wxDC& dc, const wxRect& cell, long row)
	{
		static const wxColour colours[] = {wxColour(0, 0, 0), wxColour(255, 208, 0), wxColour(0, 100, 255)};
		const int segments = 20;
		for (int i = 0; i < segments; ++i) {
			const int left = cell.x + cell.width * i / segments;
			const int right = cell.x + cell.width * (i + 1) / segments;
			dc.SetBrush(wxBrush(colours[(row + i) % 3]));
			dc.DrawRectangle(left, cell.y, right - left, cell.height);
		}
		dc.SetBrush(*wxTRANSPARENT_BRUSH);
		dc.SetPen(*wxBLACK_PEN);
		dc.DrawRectangle(cell);
		dc.SetPen(*wxTRANSPARENT_PEN);
	}
};

bool CDrawnList::s_throughTheDC = false;

wxFrame* g_frame = nullptr;
CDrawnList* g_list = nullptr;

// Lets the toolkit work until the list has been painted once on screen.
bool ShowList()
{
	g_frame = new wxFrame(nullptr, wxID_ANY, wxT("list bench"), wxPoint(0, 0), wxSize(1270, 200));
	g_list = new CDrawnList(g_frame);
	auto* rows = static_cast<VeskExtern::wxListMainWindow*>(g_list->GetMainWindow());
	const int height = rows->GetLineHeight() * Rows;
	g_frame->SetClientSize(wxSize(1270, height + static_cast<VeskExtern::wxListHeaderWindow*>(
		g_list->GetHeaderWindow())->GetHeaderHeight() + 8));
	g_frame->Show();
	for (int i = 0; i < 500 && (g_list->drawn < Rows || !rows->IsShownOnScreen()); ++i) {
		wxTheApp->Yield(true);
		wxMilliSleep(10);
	}
	return g_list->drawn >= Rows;
}

// One full repaint, painted before it returns; false when not every row
// was drawn.
bool Repaint()
{
	wxWindow* rows = g_list->GetMainWindow();
	const long before = g_list->drawn;
	rows->Refresh(false);
	rows->Update();
	return g_list->drawn - before == Rows;
}

void BM_FullRepaint50x13(benchmark::State& state)
{
	for (auto _ : state) {
		if (!Repaint()) {
			state.SkipWithError("a repaint did not draw every row at once");
			break;
		}
	}
	state.counters["rows"] = Rows;
	state.SetItemsProcessed(state.iterations() * Rows);
}
BENCHMARK(BM_FullRepaint50x13)->Unit(benchmark::kMillisecond);

// The same with every text through the DC's own text call (clipped with a
// clipping region), for comparison.
void BM_FullRepaint50x13_TextsThroughTheDC(benchmark::State& state)
{
	CDrawnList::s_throughTheDC = true;
	BM_FullRepaint50x13(state);
	CDrawnList::s_throughTheDC = false;
}
BENCHMARK(BM_FullRepaint50x13_TextsThroughTheDC)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
	CBenchApp* app = new CBenchApp();
	wxApp::SetInstance(app);
	if (!wxEntryStart(argc, argv)) {
		std::fprintf(stderr, "no display: run under xvfb-run\n");
		return 1;
	}
	wxTheApp->CallOnInit();
	// The list keeps its column settings in memory only.
	wxConfigBase::Set(new wxMemoryConfig());
	int result = 0;
	if (!ShowList()) {
		std::fprintf(stderr, "the list was not painted\n");
		result = 1;
	} else if (argc == 3 && (std::strcmp(argv[1], "--repaints") == 0 || std::strcmp(argv[1], "--repaints-dc") == 0)) {
		CDrawnList::s_throughTheDC = std::strcmp(argv[1], "--repaints-dc") == 0;
		const long count = std::strtol(argv[2], nullptr, 10);
		for (long i = 0; i < count; ++i) {
			if (!Repaint()) {
				std::fprintf(stderr, "repaint %ld did not draw every row\n", i);
				result = 1;
				break;
			}
		}
		std::printf("%ld repaints\n", count);
	} else {
		benchmark::Initialize(&argc, argv);
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
	}
	g_frame->Destroy();
	wxTheApp->Yield(true);
	wxEntryCleanup();
	return result;
}
