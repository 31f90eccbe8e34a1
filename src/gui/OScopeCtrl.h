#pragma once

// COScopeCtrl: an oscilloscope-style line graph of three trends. New
// samples are drawn at the right edge of a plot bitmap that scrolls left by
// a block copy; full redraws (after a resize, a range or colour change) are
// coalesced by a 100 ms one-shot timer and replot the visible width from
// the statistics core's history. CColorFrameCtrl is the small legend box
// that shows one trend's colour.
//
// Main thread only.

#include <wx/bitmap.h>
#include <wx/brush.h>
#include <wx/control.h>
#include <wx/pen.h>
#include <wx/timer.h>

#include <cstdint>

class wxDC;

class COScopeCtrl : public wxControl {
public:
	static const unsigned TrendCount = 3;

	COScopeCtrl(int decimals, int historyKind, wxWindow* parent);
	~COScopeCtrl() override;

	void SetRange(float lower, float upper, unsigned trend);
	void SetRanges(float lower, float upper);
	void SetYUnits(const wxString& units, const wxString& lowerLabel = wxString(),
		const wxString& upperLabel = wxString());
	void SetGridColour(const wxColour& colour);
	void SetPlotColour(unsigned trend, const wxColour& colour);
	bool SetBackgroundColour(const wxColour& colour) override;
	// One sample of the three trends at time (seconds).
	void AppendPoints(double time, const float values[TrendCount]);
	void SetTimeScale(double secondsPerPoint);
	void Stop();
	// Draws n points of history; with shift they are scrolled in at the right.
	void PlotHistory(unsigned n, bool shift, bool refresh);

	float GetLowerLimit(unsigned trend = 0) const { return m_trends[trend].lower; }
	float GetUpperLimit(unsigned trend = 0) const { return m_trends[trend].upper; }
	// The plot row of a value of the trend.
	int GetPlotY(float value, unsigned trend) const;
	const wxRect& GetPlotRect() const { return m_plot; }
	int GetPendingPoints() const { return m_pendingPoints; }
	void CountSkippedPoint() { ++m_pendingPoints; }
	bool IsStopped() const { return m_disabled; }
	const wxString& GetXAxisText() const { return m_xAxisText; }
	const wxBitmap& GetPlotBitmap() const { return m_plotBitmap; }
	double GetLastTime() const { return m_lastTime; }
	// The whole control as the next paint would draw it (grid, plot, lines).
	void DrawControl(wxDC& dc);
	// Remakes the grid bitmap now (labels, frame) and replots a dirty plot.
	void RecreateGrid();
	// Clears the plot and redraws the visible width from the history.
	void RecreateGraph(bool refresh);

private:
	struct Trend {
		wxColour colour;
		wxPen pen;
		int previousY = 0;
		float lastValue = 0.0f;
		float lower = 0.0f;
		float upper = 0.0f;
		double factor = 0.0;
	};

	void InvalidateCtrl(bool plot, bool grid);
	void ShiftGraph(unsigned n);
	// values[t][i]: trend t, i = 0 the newest.
	void DrawPoints(const float* const values[TrendCount], unsigned n);
	void RecomputeScale(unsigned trend);
	void OnPaint(wxPaintEvent& event);
	void OnSize(wxSizeEvent& event);
	void OnTimer(wxTimerEvent& event);

	int m_historyKind;
	int m_gridLines = 5;
	int m_pixelsPerPoint = 1;
	int m_decimals;
	wxString m_xAxisText = wxT("X");
	wxString m_yUnits = wxT("Y");
	wxString m_lowerLabel;
	wxString m_upperLabel;
	wxColour m_backgroundColour;
	wxColour m_gridColour;
	Trend m_trends[TrendCount];
	wxRect m_client;
	wxRect m_plot;
	wxBrush m_backgroundBrush;
	wxBitmap m_gridBitmap;
	wxBitmap m_plotBitmap;
	bool m_gridDirty = true;
	bool m_plotDirty = true;
	bool m_suspendPainting = false;
	bool m_disabled = false;
	int m_pendingPoints = 0;
	double m_lastTime = 0.0;
	double m_secondsPerPoint = 1.0;
	wxTimer m_redrawTimer;
	bool m_paintedOnce = false;

	wxDECLARE_EVENT_TABLE();
};

class CColorFrameCtrl : public wxControl {
public:
	CColorFrameCtrl(wxWindow* parent, wxWindowID id);
	~CColorFrameCtrl() override = default;

	void SetBackgroundBrushColour(const wxColour& colour);
	void SetFrameBrushColour(const wxColour& colour);
	wxColour GetFillColour() const { return m_fill.GetColour(); }

private:
	void OnPaint(wxPaintEvent& event);
	void OnSize(wxSizeEvent& event);

	wxRect m_rect;
	wxBrush m_fill;
	wxBrush m_frame;

	wxDECLARE_EVENT_TABLE();
};
