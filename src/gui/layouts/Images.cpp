/*
 * Turns a picture set and an index into a freshly built bitmap. Each public provider names its set
 * and goes through Provide, which looks the picture up in that set's static table and builds it
 * from XPM text or from wrapped raw pixels. The tables are included inside the unnamed namespace,
 * so other sources reach a picture through FindStoredPicture. A failed lookup travels as a null
 * pointer and ends as a null bitmap.
 */
#include "gui/layouts/Images.h"

#include <cstddef>

namespace {

#include "gui/layouts/ImageArt.inc"

template <size_t N>
const StoredPicture* FindIn(const StoredPicture (&table)[N], int index)
{
	// The stored index decides, not the position in the table: a table may have gaps or stand in
	// any order, and of two equal indexes the first wins.
	for (const StoredPicture& picture : table) {
		if (picture.index == index) {
			return &picture;
		}
	}
	return nullptr;
}

wxBitmap Provide(PictureSet set, int index)
{
	const StoredPicture* picture = FindStoredPicture(set, index);
	return picture ? BuildStoredPicture(*picture) : wxBitmap();
}

} // namespace

const StoredPicture* FindStoredPicture(PictureSet set, int index)
{
	switch (set) {
	case PictureSet::ClientState: return FindIn(ClientStateArt, index);
	case PictureSet::TransferArrow: return FindIn(TransferArrowArt, index);
	case PictureSet::ConnectionStatus: return FindIn(ConnectionStatusArt, index);
	case PictureSet::ListIcon: return FindIn(ListIconArt, index);
	case PictureSet::ConnectButton: return FindIn(ConnectButtonArt, index);
	case PictureSet::PanelIcon: return FindIn(PanelIconArt, index);
	case PictureSet::ChatTab: return FindIn(ChatTabArt, index);
	case PictureSet::SortArrow: return FindIn(SortArrowArt, index);
	case PictureSet::WindowIcon: return FindIn(WindowIconArt, index);
	}
	// Reached by a value outside the enumeration. Without a default label, compilers can warn when
	// a new set lacks its case.
	return nullptr;
}

wxImage WrapRawPicture(const StoredPicture& picture)
{
	// The toolkit takes a writable pointer; with static data it neither
	// frees nor changes the pixels.
	wxImage image(picture.width, picture.height, const_cast<unsigned char*>(picture.pixels), true);
	image.SetMaskColour(picture.mask[0], picture.mask[1], picture.mask[2]);
	return image;
}

wxBitmap BuildStoredPicture(const StoredPicture& picture)
{
	if (picture.xpm) {
		return wxBitmap(picture.xpm);
	}
	// The conversion copies the pixels into the bitmap, so the temporary image may go afterwards.
	return wxBitmap(WrapRawPicture(picture), wxBITMAP_SCREEN_DEPTH);
}

wxBitmap ClientStateBitmap(int index)
{
	return Provide(PictureSet::ClientState, index);
}

wxBitmap TransferArrowBitmap(int index)
{
	return Provide(PictureSet::TransferArrow, index);
}

wxBitmap ConnectionStatusBitmap(int index)
{
	return Provide(PictureSet::ConnectionStatus, index);
}

wxBitmap ListIconBitmap(int index)
{
	return Provide(PictureSet::ListIcon, index);
}

wxBitmap ConnectButtonBitmap(int index)
{
	return Provide(PictureSet::ConnectButton, index);
}

wxBitmap PanelIconBitmap(int index)
{
	return Provide(PictureSet::PanelIcon, index);
}

wxBitmap MainWindowIconBitmap()
{
	return Provide(PictureSet::WindowIcon, 0);
}

wxBitmap ChatTabIconBitmap()
{
	return Provide(PictureSet::ChatTab, 0);
}

wxBitmap SortArrowBitmap(int index)
{
	return Provide(PictureSet::SortArrow, index);
}
