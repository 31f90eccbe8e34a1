/*
 * Moves preference values between the preference items and the controls of a window.
 * ConnectToWindow looks a control up by its id and stores it in the item; both transfers ask the
 * item for it, so connecting has to come first. The transfers find the kind of item and then the
 * kind of control by dynamic casts, and return false when the two do not fit. The language and
 * skin choices are also filled here; the language choice starts with two entries and gets its full
 * list only when the user asks for it.
 */
#include "gui/PrefsBinder.h"

#include "base/FilePath.h"
#include "base/Folders.h"
#include "base/Preferences.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/radiobox.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>

namespace {

// The number a control of this kind can show.
bool ReadInt(wxWindow* control, int& value)
{
	// Radio boxes and choices give the zero-based row, which is wxNOT_FOUND (-1) for a choice
	// without a selection. For other kinds of control the value stays untouched.
	if (wxSpinCtrl* spin = dynamic_cast<wxSpinCtrl*>(control)) {
		value = spin->GetValue();
	} else if (wxSlider* slider = dynamic_cast<wxSlider*>(control)) {
		value = slider->GetValue();
	} else if (wxRadioBox* radio = dynamic_cast<wxRadioBox*>(control)) {
		value = radio->GetSelection();
	} else if (wxChoice* choice = dynamic_cast<wxChoice*>(control)) {
		value = choice->GetSelection();
	} else {
		return false;
	}
	return true;
}

// The counterpart of ReadInt. Spin controls, sliders and radio boxes take the nearest value they
// can hold: 250 in a spin control from 1 to 100 shows 100, and 5 in a radio box of three buttons
// selects row 2. A choice keeps its selection when the row does not exist, and the result is still
// true.
bool WriteInt(wxWindow* control, int value)
{
	if (wxSpinCtrl* spin = dynamic_cast<wxSpinCtrl*>(control)) {
		spin->SetValue(std::min(std::max(value, spin->GetMin()), spin->GetMax()));
	} else if (wxSlider* slider = dynamic_cast<wxSlider*>(control)) {
		slider->SetValue(std::min(std::max(value, slider->GetMin()), slider->GetMax()));
		// Labels that follow the slider show the loaded position.
		wxScrollEvent event(wxEVT_SCROLL_CHANGED, slider->GetId(), slider->GetValue(), wxHORIZONTAL);
		// SetValue sends no event of its own, so this one runs the slider's handlers before
		// WriteInt returns. It carries the position after clamping, not the value passed in.
		event.SetEventObject(slider);
		slider->GetEventHandler()->ProcessEvent(event);
	} else if (wxRadioBox* radio = dynamic_cast<wxRadioBox*>(control)) {
		// With no buttons the upper bound below would be -1, which is no row.
		if (radio->GetCount() == 0) {
			return false;
		}
		radio->SetSelection(std::min(std::max(value, 0), static_cast<int>(radio->GetCount()) - 1));
	} else if (wxChoice* choice = dynamic_cast<wxChoice*>(control)) {
		if (value >= 0 && value < static_cast<int>(choice->GetCount())) {
			choice->SetSelection(value);
		}
	} else {
		return false;
	}
	return true;
}

// Appends the zip files or the subfolders of one folder, sorted by name, each with the prefix in
// front. A folder that is missing or cannot be opened adds nothing.
void AddSkinEntries(wxChoice* choice, const wxString& folder, const wxString& prefix, bool files)
{
	if (!wxDir::Exists(folder)) {
		return;
	}
	wxLogNull quiet;
	wxDir dir(folder);
	if (!dir.IsOpened()) {
		return;
	}
	wxArrayString names;
	wxString name;
	const int flags = files ? wxDIR_FILES : wxDIR_DIRS;
	for (bool more = dir.GetFirst(&name, files ? wxT("*.zip") : wxString(), flags); more; more = dir.GetNext(&name)) {
		names.Add(name);
	}
	names.Sort();
	for (const wxString& each : names) {
		const wxString entry = prefix + each;
		// The comparison is case-sensitive. A web template found in both folders has no prefix and
		// is listed once, while a skin found in both stays twice, as "User:" and "System:".
		if (choice->FindString(entry, true) == wxNOT_FOUND) {
			choice->Append(entry);
		}
	}
}

void FillSkinChoice(Cfg_Skin& item, wxChoice* choice)
{
	choice->Clear();
	const bool skins = item.IsSkinList();
	const wxString folder = skins ? wxT("skins") : wxT("webserver");
	if (skins) {
		// This entry must stay at row 0, because TransferFromWindow reads row 0 of a skin list as
		// the empty value.
		choice->Append(_("- default -"));
	}
	AddSkinEntries(choice, JoinPaths(GetConfigDir(), folder), skins ? wxT("User:") : wxString(), skins);
	AddSkinEntries(choice, JoinPaths(GetDataDir(), folder), skins ? wxT("System:") : wxString(), skins);
	// Only a template choice can be empty here, since a skin list has its default entry.
	// TransferFromWindow recognises the placeholder by its text.
	if (choice->GetCount() == 0) {
		choice->Append(NoTemplateEntry());
	}
	// A stored value that is empty or no longer offered shows as row 0.
	const int row = item.GetControlValue().empty() ? wxNOT_FOUND : choice->FindString(item.GetControlValue(), true);
	choice->SetSelection(row == wxNOT_FOUND ? 0 : row);
}

// The language table's display text of a row.
wxString LanguageDisplayText(const LanguageTableRow& row)
{
	if (row.id == 0) {
		return wxGetTranslation(row.englishName);
	}
	return wxGetTranslation(row.englishName) + wxT(" [") + row.englishName + wxT("]");
}

int CurrentLanguageRow()
{
	const int id = LanguageNameToId(CPreferenceStore::Language);
	for (size_t row = 0; row < LanguageTableSize; ++row) {
		if (g_languageTable[row].id == id) {
			return static_cast<int>(row);
		}
	}
	// A language that is not in the table counts as row 0.
	return 0;
}

void FillLanguageChoice(Cfg_Lang& item, wxChoice* choice)
{
	choice->Clear();
	// The short form holds the current language and "Change Language", whose position
	// ChoiceSelected compares with the user's pick.
	if (!item.IsListFilled()) {
		const LanguageTableRow& row = g_languageTable[CurrentLanguageRow()];
		choice->Append(LanguageDisplayText(row));
		item.SetChangeLanguageRow(static_cast<int>(choice->Append(_("Change Language"))));
		item.SetControlValue(0);
		choice->SetSelection(0);
		return;
	}
	int selection = 0;
	const int current = CurrentLanguageRow();
	for (size_t row = 0; row < LanguageTableSize; ++row) {
		if (!g_languageTable[row].available) {
			continue;
		}
		const int position = static_cast<int>(choice->Append(g_languageTable[row].displayText));
		// Positions count available rows only: if table rows 0, 3 and 7 are available and 7 is
		// current, the selection is 2.
		if (static_cast<int>(row) == current) {
			selection = position;
		}
	}
	item.SetControlValue(selection);
	choice->SetSelection(selection);
}

// Finds every installed translation, once.
void FillLanguageList(Cfg_Lang& item, wxChoice* choice)
{
	wxBusyCursor busy;
	// Row 0 is offered without a test, so a list of one entry at the end means that no translation
	// was found.
	g_languageTable[0].available = true;
	g_languageTable[0].displayText = wxGetTranslation(g_languageTable[0].englishName);
	for (size_t row = 1; row < LanguageTableSize; ++row) {
		LanguageTableRow& each = g_languageTable[row];
		if (each.id <= 230 && !wxLocale::IsAvailable(each.id)) {
			continue;
		}
		wxLogNull quiet;
		// The probe lives for one turn of the loop, and its destructor puts the previous locale
		// back. The display text is made while the probe still exists, so the name can come from
		// that language's own catalog.
		wxLocale probe;
		if (InitLocaleCatalogs(probe, each.id) && probe.IsLoaded(wxT("tolvo"))) {
			each.available = true;
			each.displayText = LanguageDisplayText(each);
		}
	}
	// Set before the choice is filled, or FillLanguageChoice would build the short form again.
	item.SetListFilled(true);
	FillLanguageChoice(item, choice);
	if (choice->GetCount() == 1) {
		wxMessageBox(_("There are no translations installed for Darno"), _("No languages available"),
			wxOK | wxICON_INFORMATION);
	}
}

} // namespace

wxString NoTemplateEntry()
{
	return _("no options available");
}

CPrefsWindowBinder& CPrefsWindowBinder::Get()
{
	static CPrefsWindowBinder binder;
	return binder;
}

void CPrefsWindowBinder::Install()
{
	Cfg_Base::SetWindowBinder(&Get());
}

bool CPrefsWindowBinder::ConnectToWindow(Cfg_Base& item, int id, wxWindow* parent)
{
	// An id of 0 or a missing parent detaches the item, after which both transfers return false
	// for it.
	if (id == 0 || !parent) {
		item.SetControl(nullptr);
		return false;
	}
	wxWindow* control = parent->FindWindow(id);
	item.SetControl(control);
	return control != nullptr;
}

bool CPrefsWindowBinder::TransferToWindow(Cfg_Base& item)
{
	wxWindow* control = item.GetControl();
	if (!control) {
		return false;
	}
	// The special items are tested before the general ones. A password item that also matched the
	// text case would otherwise have its value put into the field.
	if (Cfg_Lang* lang = dynamic_cast<Cfg_Lang*>(&item)) {
		wxChoice* choice = dynamic_cast<wxChoice*>(control);
		if (!choice) {
			return false;
		}
		FillLanguageChoice(*lang, choice);
		return true;
	}
	if (Cfg_Skin* skin = dynamic_cast<Cfg_Skin*>(&item)) {
		wxChoice* choice = dynamic_cast<wxChoice*>(control);
		if (!choice) {
			return false;
		}
		FillSkinChoice(*skin, choice);
		return true;
	}
	if (dynamic_cast<Cfg_Str_Encrypted*>(&item)) {
		wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(control);
		if (!text) {
			return false;
		}
		// Neither the password nor its digest is ever shown.
		text->ChangeValue(wxString());
		// Clears the field's modified flag, which TransferFromWindow passes on to tell an edited
		// password from an untouched one.
		text->DiscardEdits();
		return true;
	}
	if (Cfg_Tmpl<wxString>* str = dynamic_cast<Cfg_Tmpl<wxString>*>(&item)) {
		wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(control);
		if (!text) {
			return false;
		}
		text->ChangeValue(str->GetControlValue());
		text->DiscardEdits();
		return true;
	}
	if (Cfg_Tmpl<bool>* flag = dynamic_cast<Cfg_Tmpl<bool>*>(&item)) {
		wxCheckBox* box = dynamic_cast<wxCheckBox*>(control);
		if (!box) {
			return false;
		}
		box->SetValue(flag->GetControlValue());
		return true;
	}
	if (Cfg_Tmpl<int>* number = dynamic_cast<Cfg_Tmpl<int>*>(&item)) {
		return WriteInt(control, number->GetControlValue());
	}
	return false;
}

bool CPrefsWindowBinder::TransferFromWindow(Cfg_Base& item)
{
	wxWindow* control = item.GetControl();
	if (!control) {
		return false;
	}
	if (Cfg_Lang* lang = dynamic_cast<Cfg_Lang*>(&item)) {
		wxChoice* choice = dynamic_cast<wxChoice*>(control);
		if (!choice) {
			return false;
		}
		if (!lang->IsListFilled()) {
			// Only the current language is listed: nothing to change.
			lang->SetChanged(false);
			return true;
		}
		const int selection = choice->GetSelection();
		lang->SetControlValue(selection);
		int position = 0;
		for (size_t row = 0; row < LanguageTableSize; ++row) {
			if (!g_languageTable[row].available) {
				continue;
			}
			// The reverse of FillLanguageChoice: with table rows 0, 3 and 7 available, selection 1
			// is table row 3. Without a selection (-1) no row matches and the language stays as it
			// is.
			if (position++ == selection) {
				const wxString name = LanguageIdToName(g_languageTable[row].id);
				lang->SetChanged(name != CPreferenceStore::Language);
				CPreferenceStore::Language = name;
				break;
			}
		}
		return true;
	}
	if (Cfg_Skin* skin = dynamic_cast<Cfg_Skin*>(&item)) {
		wxChoice* choice = dynamic_cast<wxChoice*>(control);
		if (!choice) {
			return false;
		}
		const int selection = choice->GetSelection();
		wxString value = selection == wxNOT_FOUND ? wxString() : choice->GetString(selection);
		if (value == NoTemplateEntry()) {
			// Nothing was offered: the stored choice stays.
			value = skin->GetControlValue();
		} else if (skin->IsSkinList() && selection == 0) {
			// The default entry is stored as an empty value, not as its translated text.
			value.clear();
		}
		return skin->SetControlValue(value);
	}
	if (Cfg_Str_Encrypted* password = dynamic_cast<Cfg_Str_Encrypted*>(&item)) {
		wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(control);
		if (!text) {
			return false;
		}
		return password->SetFromControl(text->GetValue(), text->IsModified());
	}
	if (Cfg_Tmpl<wxString>* str = dynamic_cast<Cfg_Tmpl<wxString>*>(&item)) {
		wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(control);
		if (!text) {
			return false;
		}
		return str->SetControlValue(text->GetValue());
	}
	if (Cfg_Tmpl<bool>* flag = dynamic_cast<Cfg_Tmpl<bool>*>(&item)) {
		wxCheckBox* box = dynamic_cast<wxCheckBox*>(control);
		if (!box) {
			return false;
		}
		return flag->SetControlValue(box->GetValue());
	}
	if (Cfg_Tmpl<int>* number = dynamic_cast<Cfg_Tmpl<int>*>(&item)) {
		int value = 0;
		if (!ReadInt(control, value)) {
			return false;
		}
		return number->SetControlValue(value);
	}
	return false;
}

void CPrefsWindowBinder::ChoiceSelected(Cfg_Base& item, int position)
{
	Cfg_Lang* lang = dynamic_cast<Cfg_Lang*>(&item);
	wxChoice* choice = dynamic_cast<wxChoice*>(item.GetControl());
	// Only a pick of "Change Language" in the short list goes on. Once the list is filled, picks
	// are left for TransferFromWindow to read.
	if (!lang || !choice || lang->IsListFilled() || position != lang->GetChangeLanguageRow()) {
		return;
	}
	FillLanguageList(*lang, choice);
}
