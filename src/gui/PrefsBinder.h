#pragma once

// The GUI side of the preference items: attaches an item to a control of the
// preferences dialog and moves the value between them. Check boxes carry
// booleans; spin controls, sliders, radio boxes and the language choice
// integers; text fields and the skin choices texts.
//
// A control shows only values it can hold: a number outside a spin
// control's or slider's range shows as the nearest end of the range, and
// that value is what goes back to the item.
//
// Password fields never show the stored digest: they start empty, and what
// goes back depends on whether the user edited the field (an untouched
// field keeps the password, an emptied one removes it).

#include "base/PreferenceItems.h"

class CPrefsWindowBinder : public CCfgWindowBinder {
public:
	// The binder of the program; installed with Install.
	static CPrefsWindowBinder& Get();
	// Makes it the items' binder (once is enough).
	static void Install();

	bool ConnectToWindow(Cfg_Base& item, int id, wxWindow* parent) override;
	bool TransferFromWindow(Cfg_Base& item) override;
	bool TransferToWindow(Cfg_Base& item) override;
	void ChoiceSelected(Cfg_Base& item, int position) override;
};

// The entry of a web template choice that has nothing to offer.
wxString NoTemplateEntry();
