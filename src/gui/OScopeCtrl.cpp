/*
 * Draws a scrolling graph of three trends and a small colour box for a legend. The graph is kept
 * in two bitmaps, one for background, frame and labels and one for the curves, and a paint copies
 * both and adds dashed lines on top. Setters only change state and pass dirty flags to
 * InvalidateCtrl; the timer then causes a paint, and DrawControl rebuilds what is dirty. New
 * samples skip that path: AppendPoints scrolls the curve bitmap and draws at its right edge,
 * continuing from the height each trend remembers. Whatever alters the plot height or a range must
 * run RecomputeScale before anything is plotted.
 */
#include "gui/OScopeCtrl.h"

#include "app/App.h"
#include "app/Statistics.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "gui/darnoDlg.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/settings.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace {

// The trends' colours until the statistics colours are applied.
const wxColour InitialTrendColours[15] = {
	wxColour(255, 255, 0), wxColour(0, 255, 0), wxColour(255, 0, 0), wxColour(0, 128, 255),
	wxColour(255, 128, 0), wxColour(255, 0, 255), wxColour(0, 255, 255), wxColour(128, 128, 255),
	wxColour(255, 255, 255), wxColour(128, 255, 128), wxColour(255, 128, 128), wxColour(192, 192, 0),
	wxColour(0, 192, 192), wxColour(192, 0, 192), wxColour(128, 128, 128)};

const int RedrawDelayMs = 100;

bool MainWindowReady()
{
	// The cast of a null g_app gives null, so this is also false before there is an application
	// object.
	CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app);
	CdarnoDlg* window = gui ? gui->GetMainWindow() : nullptr;
	return window && window->IsReady();
}

} // namespace

wxBEGIN_EVENT_TABLE(COScopeCtrl, wxControl)
	EVT_PAINT(COScopeCtrl::OnPaint)
	EVT_SIZE(COScopeCtrl::OnSize)
wxEND_EVENT_TABLE()

COScopeCtrl::COScopeCtrl(int decimals, int historyKind, wxWindow* parent)
	: wxControl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE,
		  wxDefaultValidator, wxT("control")),
	  m_historyKind(historyKind), m_decimals(decimals), m_backgroundColour(0, 0, 0), m_gridColour(0, 255, 255),
	  m_backgroundBrush(wxColour(0, 0, 0)), m_redrawTimer(this)
{
	// wxAutoBufferedPaintDC in OnPaint requires this style, which also keeps the system from
	// erasing the background before a paint.
	SetBackgroundStyle(wxBG_STYLE_PAINT);
	for (unsigned i = 0; i < TrendCount; ++i) {
		m_trends[i].colour = InitialTrendColours[i];
		m_trends[i].pen = wxPen(InitialTrendColours[i], 1, wxPENSTYLE_SOLID);
	}
	Bind(wxEVT_TIMER, &COScopeCtrl::OnTimer, this, m_redrawTimer.GetId());
}

COScopeCtrl::~COScopeCtrl()
{
	m_redrawTimer.Stop();
}

// Must run after each change of the trend's bounds or of the plot height. The factor is pixels per
// unit: a height of 165 and a range of 0 to 50 give 3.3. It is set before previousY, because
// GetPlotY reads it; previousY is then where the next line segment starts under the new scale.
void COScopeCtrl::RecomputeScale(unsigned trend)
{
	Trend& t = m_trends[trend];
	// An empty or inverted range is drawn as a range of 1, so that a bound
	// of 0 never divides by zero.
	const double span = std::max(static_cast<double>(t.upper) - t.lower, 1.0);
	t.factor = m_plot.height / span;
	t.previousY = GetPlotY(t.lastValue, trend);
}

// The result is a row of the control, not of the plot bitmap, and larger values lie higher. With
// plot.y 10, height 165 and range 0 to 50, the value 25 gives 10 + 165 - 1 - 82 = 92. Values at or
// beyond a bound are pinned to row 174 or row 11, so a curve stays inside the frame.
int COScopeCtrl::GetPlotY(float value, unsigned trend) const
{
	const Trend& t = m_trends[trend];
	if (value <= t.lower) {
		return m_plot.y + m_plot.height - 1;
	}
	if (value >= t.upper) {
		return m_plot.y + 1;
	}
	return m_plot.y + m_plot.height - 1 - static_cast<int>((value - t.lower) * t.factor);
}

void COScopeCtrl::SetRange(float lower, float upper, unsigned trend)
{
	if (trend >= TrendCount) {
		return;
	}
	Trend& t = m_trends[trend];
	if (t.lower == lower && t.upper == upper) {
		return;
	}
	t.lower = lower;
	t.upper = upper;
	RecomputeScale(trend);
	// The grid is remade for trend 0 only, as its bounds supply the axis labels when no label text
	// is set.
	InvalidateCtrl(true, trend == 0);
}

void COScopeCtrl::SetRanges(float lower, float upper)
{
	for (unsigned i = 0; i < TrendCount; ++i) {
		SetRange(lower, upper, i);
	}
}

void COScopeCtrl::SetYUnits(const wxString& units, const wxString& lowerLabel, const wxString& upperLabel)
{
	m_yUnits = units;
	m_lowerLabel = lowerLabel;
	m_upperLabel = upperLabel;
	InvalidateCtrl(false, true);
}

void COScopeCtrl::SetGridColour(const wxColour& colour)
{
	if (colour == m_gridColour) {
		return;
	}
	m_gridColour = colour;
	// The curve bitmap holds no grid colour, so it can stay as it is.
	InvalidateCtrl(false, true);
}

void COScopeCtrl::SetPlotColour(unsigned trend, const wxColour& colour)
{
	if (trend >= TrendCount || colour == m_trends[trend].colour) {
		return;
	}
	m_trends[trend].colour = colour;
	m_trends[trend].pen = wxPen(colour, 1, wxPENSTYLE_SOLID);
	// Segments already drawn keep the old pen's colour, so the curves have to be replotted from
	// the history.
	InvalidateCtrl(true, false);
}

bool COScopeCtrl::SetBackgroundColour(const wxColour& colour)
{
	if (colour == m_backgroundColour) {
		return false;
	}
	m_backgroundColour = colour;
	m_backgroundBrush = wxBrush(colour, wxBRUSHSTYLE_SOLID);
	// Both bitmaps are filled with this brush, so both must be remade.
	InvalidateCtrl(true, true);
	return true;
}

// Flags add up until a rebuild clears them. Starting a running timer restarts it, so a burst of
// calls leads to one redraw, 100 ms after the last. When both bitmaps are to be remade and the
// control has been painted before, OnPaint draws nothing until the timer fires, which spares
// rebuilding for the states in between.
void COScopeCtrl::InvalidateCtrl(bool plot, bool grid)
{
	m_plotDirty |= plot;
	m_gridDirty |= grid;
	if (m_paintedOnce && plot && grid) {
		m_suspendPainting = true;
	}
	m_redrawTimer.StartOnce(RedrawDelayMs);
}

void COScopeCtrl::OnTimer(wxTimerEvent&)
{
	if (!MainWindowReady()) {
		return;
	}
	// Must be cleared before Update, which paints at once and would otherwise draw nothing.
	m_suspendPainting = false;
	Refresh(false);
	Update();
}

void COScopeCtrl::OnSize(wxSizeEvent& event)
{
	event.Skip();
	const wxRect client = GetClientRect();
	if (client == m_client || client.width < 1 || client.height < 1) {
		return;
	}
	m_client = client;
	const int right = client.x + client.width;
	const int bottom = client.y + client.height;
	m_plot.y = 10;
	// The margins leave room for the labels, and the inner limits keep both sizes at 2 or more. A
	// client area of 300 by 200 at the origin gives a plot 259 - 20 + 1 = 240 wide and 174 - 10 +
	// 1 = 165 high. The plot's x is set in RecreateGrid, which the grid flag raised below brings
	// about before the next drawing.
	m_plot.width = std::max(right - 41, 21) - 20 + 1;
	m_plot.height = std::max(bottom - 26, 11) - 10 + 1;
	for (unsigned i = 0; i < TrendCount; ++i) {
		RecomputeScale(i);
	}
	if (!m_gridBitmap.IsOk() || m_gridBitmap.GetWidth() != client.width || m_gridBitmap.GetHeight() != client.height) {
		m_gridBitmap.Create(client.width, client.height);
	}
	if (!m_plotBitmap.IsOk() || m_plotBitmap.GetWidth() != m_plot.width || m_plotBitmap.GetHeight() != m_plot.height) {
		m_plotBitmap.Create(m_plot.width, m_plot.height);
	}
	InvalidateCtrl(true, true);
}

void COScopeCtrl::RecreateGrid()
{
	m_gridDirty = false;
	if (m_client.width < 1 || m_client.height < 1 || !m_gridBitmap.IsOk()) {
		return;
	}
	{
		// The inner block ends the DC's life, and so releases the bitmap, before the repaint is
		// requested.
		wxMemoryDC dc(m_gridBitmap);
		dc.SetPen(*wxTRANSPARENT_PEN);
		dc.SetBrush(m_backgroundBrush);
		dc.DrawRectangle(m_client);
		m_plot.x = m_client.x + 46;
		dc.SetPen(wxPen(m_gridColour, 1, wxPENSTYLE_SOLID));
		dc.SetBrush(*wxTRANSPARENT_BRUSH);
		dc.DrawRectangle(m_plot.x - 1, m_plot.y - 1, m_plot.width + 2, m_plot.height + 2);

		dc.SetFont(wxFont(10, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
		dc.SetTextForeground(m_gridColour);
		dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
		const wxString upper = m_upperLabel.empty()
			? wxString::Format(wxT("%.*f"), m_decimals, static_cast<double>(m_trends[0].upper))
			: m_upperLabel;
		const wxString lower = m_lowerLabel.empty()
			? wxString::Format(wxT("%.*f"), m_decimals, static_cast<double>(m_trends[0].lower))
			: m_lowerLabel;
		wxCoord w = 0, h = 0;
		dc.GetTextExtent(upper, &w, &h);
		dc.DrawText(upper, m_plot.x - w - 4, m_plot.y - 7);
		dc.GetTextExtent(lower, &w, &h);
		dc.DrawText(lower, m_plot.x - w - 4, m_plot.y + m_plot.height - 1);

		// The time the plot's width covers: 240 pixels at one pixel per point and 3 seconds per
		// point make 720 seconds.
		const double span = std::round(m_secondsPerPoint) * (m_plot.width / std::max(m_pixelsPerPoint, 1));
		const wxString duration = FormatDuration(static_cast<uint32_t>(std::max(span, 0.0)));
		m_xAxisText = m_disabled ? wxString::Format(_("Disabled [%s]"), duration) : duration;
		dc.GetTextExtent(m_xAxisText, &w, &h);
		dc.DrawText(m_xAxisText, m_plot.x + (m_plot.width - w) / 2, m_plot.y + m_plot.height + 3);

		if (!m_yUnits.empty()) {
			dc.GetTextExtent(m_yUnits, &w, &h);
			dc.DrawText(m_yUnits, m_plot.x - w - 4, m_plot.y + (m_plot.height - h) / 2);
		}
	}
	if (m_plotDirty) {
		RecreateGraph(false);
	}
	Refresh(false);
}

void COScopeCtrl::RecreateGraph(bool refresh)
{
	// The full replot reads the skipped points from the history too, so they must not be scrolled
	// in again afterwards.
	m_pendingPoints = 0;
	m_plotDirty = false;
	if (m_plotBitmap.IsOk()) {
		wxMemoryDC dc(m_plotBitmap);
		dc.SetBackground(m_backgroundBrush);
		dc.Clear();
	}
	PlotHistory(static_cast<unsigned>(std::max(m_plot.width, 0)), false, refresh);
}

// If points were skipped, values is not drawn; the skipped points and this one are read from the
// history together, so 4 skipped points ask for 5. Otherwise the plot moves by one point and
// values is drawn directly. The time is stored first because PlotHistory passes it on while the
// graph is stopped.
void COScopeCtrl::AppendPoints(double time, const float values[TrendCount])
{
	m_lastTime = time;
	if (m_pendingPoints > 0) {
		const unsigned n = std::min<unsigned>(static_cast<unsigned>(m_pendingPoints) + 1,
			static_cast<unsigned>(std::max(m_plot.width, 0)));
		m_pendingPoints = 0;
		PlotHistory(n, true, false);
	} else {
		ShiftGraph(1);
		const float* columns[TrendCount] = {&values[0], &values[1], &values[2]};
		DrawPoints(columns, 1);
	}
	Refresh(false);
}

void COScopeCtrl::ShiftGraph(unsigned n)
{
	if (!m_plotBitmap.IsOk() || m_plot.width <= 0) {
		return;
	}
	wxMemoryDC dc(m_plotBitmap);
	int shift = static_cast<int>(n) * m_pixelsPerPoint;
	if (shift < m_plot.width) {
		// Copies the bitmap onto itself. With a width of 240 and a shift of 5, columns 5 to 239
		// move to 0 to 234 and the last 5 are cleared below. A shift of the full width or more
		// just clears everything.
		dc.Blit(0, 0, m_plot.width - shift, m_plot.height, &dc, shift, 0);
	} else {
		shift = m_plot.width;
	}
	dc.SetPen(*wxTRANSPARENT_PEN);
	dc.SetBrush(m_backgroundBrush);
	dc.DrawRectangle(m_plot.width - shift, 0, shift, m_plot.height);
}

void COScopeCtrl::DrawPoints(const float* const values[TrendCount], unsigned n)
{
	if (!m_plotBitmap.IsOk() || n == 0) {
		return;
	}
	wxMemoryDC dc(m_plotBitmap);
	// The plot bitmap starts at the plot's top-left corner.
	const int right = m_plot.width - 1;
	// The newest point lands on the last column. With width 240, 5 points and one pixel per point,
	// x starts at 235 and the segments end at columns 235 to 239. The first segment begins one
	// point further left, at the height where the curve stopped.
	const int span = std::min(static_cast<int>(n - 1) * m_pixelsPerPoint, m_plot.width - 1);
	for (unsigned t = 0; t < TrendCount; ++t) {
		Trend& trend = m_trends[t];
		dc.SetPen(trend.pen);
		int x = right - span;
		int y = trend.previousY;
		for (int i = static_cast<int>(n) - 1; i >= 0; --i) {
			const int newY = GetPlotY(values[t][i], t);
			dc.DrawLine(x - m_pixelsPerPoint, y - m_plot.y, x, newY - m_plot.y);
			y = newY;
			x += m_pixelsPerPoint;
		}
		// Carried over so that the next call joins its first segment to this curve.
		trend.previousY = y;
		trend.lastValue = values[t][0];
	}
}

// Reads up to n points, newest first, and draws them. The history is fetched before anything is
// scrolled, so a failed allocation or a missing statistics object leaves the bitmap untouched.
// History kind 0 draws nothing.
void COScopeCtrl::PlotHistory(unsigned n, bool shift, bool refresh)
{
	if (m_historyKind == 0 || n == 0) {
		return;
	}
	std::vector<float> arrays[TrendCount];
	try {
		for (auto& array : arrays) {
			array.assign(n, 0.0f);
		}
	} catch (const std::bad_alloc&) {
		AddLogLineC(wxString::Format(wxT("Error: COScopeCtrl::PlotHistory: Insuficient memory, cntPoints == %u."), n));
		return;
	}
	CStatisticsCore* statistics = g_app ? g_app->statistics : nullptr;
	if (!statistics) {
		return;
	}
	const unsigned m = statistics->FillGraphHistory(n, arrays[0].data(), arrays[1].data(), arrays[2].data(),
		m_historyKind, m_secondsPerPoint, m_disabled ? m_lastTime : -1.0);
	const float* columns[TrendCount] = {arrays[0].data(), arrays[1].data(), arrays[2].data()};
	if (m > 1 || (m > 0 && shift)) {
		if (shift) {
			ShiftGraph(m);
			DrawPoints(columns, m);
		} else {
			// A fresh plot has no earlier curve to join, so the oldest point only sets the
			// starting height and the other m - 1 points are drawn as segments. That is why a
			// single point is drawn only when shifting.
			for (unsigned t = 0; t < TrendCount; ++t) {
				m_trends[t].lastValue = arrays[t][m - 1];
				m_trends[t].previousY = GetPlotY(arrays[t][m - 1], t);
			}
			DrawPoints(columns, m - 1);
		}
	}
	if (refresh) {
		Refresh(false);
	}
}

void COScopeCtrl::DrawControl(wxDC& dc)
{
	// RecreateGrid replots a dirty plot itself, hence the else.
	if (m_gridDirty) {
		RecreateGrid();
	} else if (m_plotDirty) {
		RecreateGraph(false);
	}
	// Still above zero only if no full replot has just covered these points. There is no extra
	// point here, unlike in AppendPoints, as no new sample came with the paint.
	if (m_pendingPoints > 0) {
		const unsigned n = std::min<unsigned>(static_cast<unsigned>(m_pendingPoints),
			static_cast<unsigned>(std::max(m_plot.width, 0)));
		m_pendingPoints = 0;
		PlotHistory(n, true, false);
	}
	if (m_gridBitmap.IsOk()) {
		dc.DrawBitmap(m_gridBitmap, 0, 0);
	}
	if (m_plotBitmap.IsOk()) {
		dc.DrawBitmap(m_plotBitmap, m_plot.x, m_plot.y);
	}
	dc.SetPen(wxPen(m_gridColour, 1, wxPENSTYLE_LONG_DASH));
	// Drawn at each paint and not into the plot bitmap, where they would scroll along with the
	// curves. Multiplying before dividing spreads the rounding: a height of 165 puts the 5 lines
	// at offsets 27, 55, 82, 110 and 137.
	for (int i = 1; i <= m_gridLines; ++i) {
		const int y = m_plot.y + i * m_plot.height / (m_gridLines + 1);
		dc.DrawLine(m_plot.x, y, m_plot.x + m_plot.width, y);
	}
}

void COScopeCtrl::OnPaint(wxPaintEvent&)
{
	// Created even when nothing will be drawn, since a paint handler has to make a paint DC; on
	// Windows the area would otherwise stay invalid and paint events keep coming.
	wxAutoBufferedPaintDC dc(this);
	m_paintedOnce = true;
	if (m_suspendPainting) {
		return;
	}
	DrawControl(dc);
}

void COScopeCtrl::SetTimeScale(double secondsPerPoint)
{
	const bool wasStopped = m_disabled;
	m_disabled = false;
	// After Stop even an unchanged scale needs a redraw, to take the "Disabled" text off the axis.
	if (secondsPerPoint != m_secondsPerPoint || wasStopped) {
		m_secondsPerPoint = secondsPerPoint;
		InvalidateCtrl(true, true);
	}
}

void COScopeCtrl::Stop()
{
	// Set before the grid is remade, so that the axis text shows the stopped state at once,
	// without the timer's delay.
	m_disabled = true;
	RecreateGrid();
}

// ---- the legend box

wxBEGIN_EVENT_TABLE(CColorFrameCtrl, wxControl)
	EVT_PAINT(CColorFrameCtrl::OnPaint)
	EVT_SIZE(CColorFrameCtrl::OnSize)
wxEND_EVENT_TABLE()

CColorFrameCtrl::CColorFrameCtrl(wxWindow* parent, wxWindowID id)
	: wxControl(parent, id, wxDefaultPosition, wxSize(20, 14), wxBORDER_NONE, wxDefaultValidator, wxT("control")),
	  m_fill(wxColour(0, 0, 0)), m_frame(wxColour(0, 255, 255))
{
	SetMinSize(wxSize(20, 14));
	SetMaxSize(wxSize(20, 14));
	m_rect = wxRect(0, 0, 20, 14);
}

void CColorFrameCtrl::SetBackgroundBrushColour(const wxColour& colour)
{
	// The brush list keeps its own brush; the member is a copy of it.
	m_fill = *wxTheBrushList->FindOrCreateBrush(colour, wxBRUSHSTYLE_SOLID);
	Refresh(false);
}

void CColorFrameCtrl::SetFrameBrushColour(const wxColour& colour)
{
	m_frame = *wxTheBrushList->FindOrCreateBrush(colour, wxBRUSHSTYLE_SOLID);
	Refresh(false);
}

void CColorFrameCtrl::OnSize(wxSizeEvent& event)
{
	event.Skip();
	m_rect = GetClientRect();
	Refresh(false);
}

void CColorFrameCtrl::OnPaint(wxPaintEvent&)
{
	wxPaintDC dc(this);
	const int left = m_rect.x;
	const int top = m_rect.y;
	const int right = m_rect.x + m_rect.width;
	const int bottom = m_rect.y + m_rect.height;
	dc.SetPen(*wxTRANSPARENT_PEN);
	dc.SetBrush(m_fill);
	dc.DrawRectangle(m_rect);
	dc.SetBrush(*wxTRANSPARENT_BRUSH);
	dc.SetPen(*wxBLACK_PEN);
	// The size is the difference of the corners: in a 20 by 14 box the black frame starts at (1,
	// 1) and is 17 by 11. The transparent brush keeps the fill inside it visible.
	dc.DrawRectangle(left + 1, top + 1, right - 2 - (left + 1), bottom - 2 - (top + 1));
	dc.SetPen(*wxWHITE_PEN);
	dc.DrawLine(right - 1, top, right - 1, bottom - 1);
	dc.DrawLine(right - 1, bottom - 1, left, bottom - 1);
	dc.SetPen(*wxGREY_PEN);
	dc.DrawLine(right, top, left, top);
	dc.DrawLine(left, top, left, bottom);
}
