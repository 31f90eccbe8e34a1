#pragma once

// A control that plays the built-in busy animation (the HTTP download
// dialog): LoadData decodes it, Start runs it frame by frame on a one-shot
// timer with each frame's own delay.

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/gifdecod.h>
#include <wx/timer.h>

// The toolkit's GIF decoder with the index of the frame shown.
class VeskGIFDecoder : public wxGIFDecoder {
public:
	VeskGIFDecoder() = default;
	~VeskGIFDecoder() override = default;

	int GetCurrentFrame() const { return m_currentFrame; }
	void SetCurrentFrame(int frame) { m_currentFrame = frame; }

private:
	int m_currentFrame = 0;
};

class VeskGifCtrl : public wxControl {
public:
	enum {
		ID_GIFCTRL = 10073,
		ID_FRAME_TIMER = 271283
	};

	VeskGifCtrl(wxWindow* parent, const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
		const wxString& name = wxT("control"));
	~VeskGifCtrl() override;

	// Decodes the built-in animation and shows its first frame; false when
	// it cannot be decoded.
	bool LoadData();
	// The same for an animation of the caller's (the bytes are copied).
	bool LoadData(const void* data, size_t length);
	// Runs the animation from its first frame; nothing without data or
	// with a single frame.
	void Start();

	const VeskGIFDecoder* GetDecoder() const { return m_decoder; }
	// The frame shown; -1 without data.
	int GetCurrentFrame() const { return m_decoder ? m_decoder->GetCurrentFrame() : -1; }
	const wxBitmap& GetFrameBitmap() const { return m_frame; }
	const wxTimer& GetFrameTimer() const { return m_timer; }

protected:
	wxSize DoGetBestSize() const override;

private:
	void OnTimer(wxTimerEvent& event);
	void OnPaint(wxPaintEvent& event);
	void OnEraseBackground(wxEraseEvent& event);
	void ShowFrame(int frame);
	void ReleaseDecoder();

	VeskGIFDecoder* m_decoder = nullptr;
	wxTimer m_timer;
	wxBitmap m_frame;

	wxDECLARE_EVENT_TABLE();
};
