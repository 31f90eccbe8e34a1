/*
 * Decodes a GIF, keeps the frame on show as a bitmap and paints it centred in the control.
 * LoadData has to succeed before Start has any effect. Start runs the first tick by hand; each
 * tick moves the frame index, converts that frame, asks for a repaint and arms the one-shot timer
 * again. The paint handler only draws the stored bitmap, so no decoding happens there. m_decoder
 * is null while no animation is loaded.
 */
#include "gui/VeskGifCtrl.h"

#include "gui/layouts/BusyAnimation.h"

#include <wx/brush.h>
#include <wx/dcbuffer.h>
#include <wx/image.h>
#include <wx/mstream.h>

wxBEGIN_EVENT_TABLE(VeskGifCtrl, wxControl)
	EVT_TIMER(VeskGifCtrl::ID_FRAME_TIMER, VeskGifCtrl::OnTimer)
	EVT_PAINT(VeskGifCtrl::OnPaint)
	EVT_ERASE_BACKGROUND(VeskGifCtrl::OnEraseBackground)
wxEND_EVENT_TABLE()

VeskGifCtrl::VeskGifCtrl(wxWindow* parent, const wxPoint& position, const wxSize& size, const wxString& name)
	: wxControl(parent, ID_GIFCTRL, position, size, wxNO_BORDER, wxDefaultValidator, name),
	  m_timer(this, ID_FRAME_TIMER)
{
	// Painting is buffered and covers the whole control.
	SetBackgroundStyle(wxBG_STYLE_PAINT);
}

VeskGifCtrl::~VeskGifCtrl()
{
	m_timer.Stop();
	ReleaseDecoder();
}

// The toolkit's decoders are reference counted: DecRef frees the object with its last reference,
// so it is not deleted directly. The null pointer makes a second call harmless.
void VeskGifCtrl::ReleaseDecoder()
{
	if (m_decoder) {
		m_decoder->DecRef();
		m_decoder = nullptr;
	}
}

bool VeskGifCtrl::LoadData()
{
	return LoadData(BusyAnimationData(), BusyAnimationSize());
}

bool VeskGifCtrl::LoadData(const void* data, size_t length)
{
	if (m_decoder) {
		m_timer.Stop();
		ReleaseDecoder();
	}
	m_frame = wxBitmap();
	m_decoder = new VeskGIFDecoder();
	wxMemoryInputStream stream(data, length);
	if (m_decoder->LoadGIF(stream) != wxGIF_OK || m_decoder->GetFrameCount() == 0) {
		ReleaseDecoder();
		return false;
	}
	m_decoder->SetCurrentFrame(0);
	ShowFrame(0);
	InvalidateBestSize();
	return true;
}

void VeskGifCtrl::ShowFrame(int frame)
{
	wxImage image;
	if (m_decoder->ConvertToImage(static_cast<unsigned>(frame), &image)) {
		m_frame = wxBitmap(image);
	}
}

void VeskGifCtrl::Start()
{
	if (!m_decoder || m_decoder->GetFrameCount() <= 1) {
		return;
	}
	m_timer.Stop();
	// Starting from the last index lets the tick below wrap to frame 0: with 8 frames it goes from
	// 7 to 0.
	m_decoder->SetCurrentFrame(static_cast<int>(m_decoder->GetFrameCount()) - 1);
	wxTimerEvent first(m_timer);
	OnTimer(first);
}

void VeskGifCtrl::OnTimer(wxTimerEvent&)
{
	if (!m_decoder) {
		return;
	}
	const int frames = static_cast<int>(m_decoder->GetFrameCount());
	int frame = m_decoder->GetCurrentFrame();
	if (frames > 1) {
		frame = frame + 1 < frames ? frame + 1 : 0;
		m_decoder->SetCurrentFrame(frame);
	}
	ShowFrame(frame);
	Refresh(true);
	if (frames > 1) {
		// A frame without a delay of its own would spin the timer.
		const long delay = m_decoder->GetDelay(static_cast<unsigned>(frame));
		m_timer.StartOnce(delay > 0 ? static_cast<int>(delay) : 100);
	}
}

void VeskGifCtrl::OnPaint(wxPaintEvent&)
{
	wxAutoBufferedPaintDC dc(this);
	dc.SetBackground(*wxTheBrushList->FindOrCreateBrush(GetBackgroundColour(), wxBRUSHSTYLE_SOLID));
	dc.Clear();
	if (!m_decoder || !m_frame.IsOk()) {
		return;
	}
	const wxSize client = GetClientSize();
	const wxSize animation = m_decoder->GetAnimationSize();
	// A client width of 100 and an animation 60 wide give x = 20; a larger animation gets a
	// negative offset and is cut on both sides.
	dc.DrawBitmap(m_frame, (client.x - animation.x) / 2, (client.y - animation.y) / 2, true);
}

void VeskGifCtrl::OnEraseBackground(wxEraseEvent&)
{
	// No erasing: painting covers the control, and erasing first flickers.
}

wxSize VeskGifCtrl::DoGetBestSize() const
{
	if (m_decoder) {
		return m_decoder->GetAnimationSize();
	}
	return wxControl::DoGetBestSize();
}
