#pragma once

// Preference items: each binds one static setting of CPreferenceStore to its
// configuration key and its default, and moves the value between the static
// and the configuration file. The preference table creates one item per
// setting, so loading and saving need no knowledge of a setting's type.
//
// Stored texts: texts as they are, booleans "1" or "0", integers as signed
// 32-bit decimals (an unsigned 32-bit value of 2^31 or more is written as a
// negative number; reading keeps the low 32 bits, so it survives the round
// trip), colours as the decimal packed value, paths as their storage text,
// passwords as the lower-case hexadecimal MD5 of the typed text.
//
// The core has no GUI. The preferences dialog moves values between the items
// and its controls through a CCfgWindowBinder that the GUI installs: without
// one, ConnectToWindow, TransferFromWindow and TransferToWindow return false.
// The binder reads and writes values through GetControlValue and
// SetControlValue of the typed items (text, bool or int), which apply the
// dialog's rules (the changed flag, digesting passwords, building paths).

#include "base/Helpers.h"

#include <wx/string.h>

#include <cstdint>

class wxConfigBase;
class wxWindow;
class CFilePath;
class Cfg_Base;

// The GUI side of the items: binds an item to a dialog control and moves the
// value between them. Installed once by the GUI with Cfg_Base::SetWindowBinder.
class CCfgWindowBinder {
public:
	virtual ~CCfgWindowBinder() = default;

	// Control id 0 detaches the item and returns false.
	virtual bool ConnectToWindow(Cfg_Base& item, int id, wxWindow* parent) = 0;
	virtual bool TransferFromWindow(Cfg_Base& item) = 0;
	virtual bool TransferToWindow(Cfg_Base& item) = 0;
	// A choice control of the item reports its new selection (the language
	// choice).
	virtual void ChoiceSelected(Cfg_Base& item, int position) = 0;
};

class Cfg_Base {
public:
	explicit Cfg_Base(const wxString& key);
	virtual ~Cfg_Base();
	Cfg_Base(const Cfg_Base&) = delete;
	Cfg_Base& operator=(const Cfg_Base&) = delete;

	// Reads the key into the static; the default applies when the key is
	// absent or its text cannot be read as the item's type.
	virtual void LoadFromConfig(wxConfigBase* cfg) = 0;
	// Writes the static under the key.
	virtual void SaveToConfig(wxConfigBase* cfg) = 0;

	// Through the installed binder; false without one.
	virtual bool TransferFromWindow();
	virtual bool TransferToWindow();
	virtual bool ConnectToWindow(int id, wxWindow* parent);

	const wxString& GetKey() const { return m_key; }
	bool HasChanged() const { return m_changed; }
	void SetChanged(bool changed) { m_changed = changed; }

	// The control the binder connected the item to; null while not connected.
	// The core never looks at it.
	wxWindow* GetControl() const { return m_control; }
	void SetControl(wxWindow* control) { m_control = control; }

	static void SetWindowBinder(CCfgWindowBinder* binder);
	static CCfgWindowBinder* GetWindowBinder();

private:
	wxString m_key;
	bool m_changed = false;
	wxWindow* m_control = nullptr;
};

template <typename T>
class Cfg_Tmpl : public Cfg_Base {
public:
	Cfg_Tmpl(const wxString& key, T* value, const T& defaultValue)
		: Cfg_Base(key), m_value(value), m_default(defaultValue)
	{
	}

	const T& GetDefault() const { return m_default; }
	void SetDefault(const T& value) { m_default = value; }

	// The value as the dialog control shows it.
	virtual T GetControlValue() const { return *m_value; }
	// Takes the value of the dialog control; the item is marked changed
	// exactly when the value differs from the one it replaces.
	virtual bool SetControlValue(const T& value)
	{
		const bool changed = !(*m_value == value);
		*m_value = value;
		SetChanged(changed);
		return true;
	}

protected:
	T* m_value;
	T m_default;
};

class Cfg_Str : public Cfg_Tmpl<wxString> {
public:
	Cfg_Str(const wxString& key, wxString* value, const wxString& defaultValue);

	void LoadFromConfig(wxConfigBase* cfg) override;
	void SaveToConfig(wxConfigBase* cfg) override;
};

// A password kept as the lower-case hexadecimal MD5 of the typed text. The
// stored digest is never shown in a control: the control starts empty. So
// that an untouched control keeps the password while an emptied one clears
// it, the dialog tells the item whether the user edited the control
// (SetFromControl).
class Cfg_Str_Encrypted : public Cfg_Str {
public:
	Cfg_Str_Encrypted(const wxString& key, wxString* value, const wxString& defaultValue);

	// Always empty.
	wxString GetControlValue() const override;
	// A text of a control whose editing is not known: an empty text is
	// taken as untouched and keeps the stored digest; any other text is
	// SetFromControl(value, true).
	bool SetControlValue(const wxString& value) override;

	// The control's text: when the user did not edit the control the
	// stored digest stays (not marked changed); an edited control that is
	// empty stores the empty text (no password); any other text stores its
	// digest. The item is marked changed exactly when the stored text
	// changes.
	bool SetFromControl(const wxString& text, bool edited);
};

// A folder. The static is a CFilePath; the configuration keeps its storage
// text, the control shows its printable name.
class Cfg_Path : public Cfg_Str {
public:
	Cfg_Path(const wxString& key, CFilePath* path, const wxString& defaultStorageText);

	void LoadFromConfig(wxConfigBase* cfg) override;
	void SaveToConfig(wxConfigBase* cfg) override;

	// The printable name of the path.
	wxString GetControlValue() const override;
	// A path built from the typed text; an unchanged text keeps the path as
	// it is.
	bool SetControlValue(const wxString& value) override;

private:
	wxString m_text;
	CFilePath* m_path;
};

// The skin ("/SkinGUIOptions/Skin") or the web-server template choice; the
// GUI fills the choice from the "skins" or "webserver" folders.
class Cfg_Skin : public Cfg_Str {
public:
	Cfg_Skin(const wxString& key, wxString* value, const wxString& defaultValue);

	// The item serves the skin list (its first row, "- default -", stands
	// for the empty text).
	bool IsSkinList() const { return m_isSkinList; }

private:
	bool m_isSkinList;
};

class Cfg_Bool : public Cfg_Tmpl<bool> {
public:
	Cfg_Bool(const wxString& key, bool* value, bool defaultValue);

	// Only the text "1" is true.
	void LoadFromConfig(wxConfigBase* cfg) override;
	void SaveToConfig(wxConfigBase* cfg) override;
};

// An integer setting of type T (uint8_t, uint16_t, uint32_t, int or
// AllCategoryFilter). The dialog works on an int copy; the static takes the
// copy truncated to T.
template <typename T>
class Cfg_Int : public Cfg_Tmpl<int> {
public:
	Cfg_Int(const wxString& key, T* value, int defaultValue)
		: Cfg_Tmpl<int>(key, &m_working, defaultValue), m_static(value), m_working(static_cast<int>(*value))
	{
	}

	void LoadFromConfig(wxConfigBase* cfg) override;
	void SaveToConfig(wxConfigBase* cfg) override;

	int GetControlValue() const override { return static_cast<int>(*m_static); }
	bool SetControlValue(const int& value) override
	{
		m_working = static_cast<int>(*m_static);
		Cfg_Tmpl<int>::SetControlValue(value);
		*m_static = static_cast<T>(m_working);
		return true;
	}

	// The int copy as last loaded or set (it keeps what T cuts off).
	int GetWorkingValue() const { return m_working; }

private:
	T* m_static;
	int m_working;
};

// A statistics colour, packed red + 256 * green + 65536 * blue. Bound to no
// control.
class Cfg_Colour : public Cfg_Base {
public:
	// The default is the colour's value at construction.
	Cfg_Colour(const wxString& key, uint32_t* value);

	// Bits above 23 of the stored number are dropped.
	void LoadFromConfig(wxConfigBase* cfg) override;
	void SaveToConfig(wxConfigBase* cfg) override;

	bool TransferFromWindow() override { return false; }
	bool TransferToWindow() override { return false; }
	bool ConnectToWindow(int, wxWindow*) override { return false; }

	uint32_t GetDefault() const { return m_default; }

private:
	uint32_t* m_value;
	uint32_t m_default;
};

// Through it the dialog reports the selection of the language choice.
class Cfg_Lang_Base {
public:
	virtual ~Cfg_Lang_Base() = default;
	virtual void UpdateChoice(int position) = 0;
};

namespace prefs_detail {
// Holds the language item's value ahead of its bases, which point at it.
struct LangValue {
	int m_selection = 0;
};
} // namespace prefs_detail

// The language choice: no key (the language text is "/Pexil/Language"),
// value 0. The GUI fills the choice and maps the selection to a language.
class Cfg_Lang : private prefs_detail::LangValue, public Cfg_Int<int>, public Cfg_Lang_Base {
public:
	Cfg_Lang();

	void LoadFromConfig(wxConfigBase*) override {}
	void SaveToConfig(wxConfigBase*) override {}

	// Hands the selection to the binder.
	void UpdateChoice(int position) override;

	// State the GUI keeps in the item: whether the full language list has
	// been filled, and the row of "Change Language" (-1 while none).
	bool IsListFilled() const { return m_listFilled; }
	void SetListFilled(bool filled) { m_listFilled = filled; }
	int GetChangeLanguageRow() const { return m_changeRow; }
	void SetChangeLanguageRow(int row) { m_changeRow = row; }

private:
	bool m_listFilled = false;
	int m_changeRow = -1;
};

// Reading and writing of the stored texts, shared by the items and the
// preference table.
namespace CfgText {
// The integer of the entry's text (surrounding blanks allowed), low 32 bits;
// defaultValue when the entry is absent or not a decimal number.
int32_t ReadInt(wxConfigBase* cfg, const wxString& key, int32_t defaultValue);
// A number other than 0 is true; an absent entry or a text that is no
// number gives defaultValue.
bool ReadNumericBool(wxConfigBase* cfg, const wxString& key, bool defaultValue);
void WriteInt(wxConfigBase* cfg, const wxString& key, int32_t value);
void WriteBool(wxConfigBase* cfg, const wxString& key, bool value);
} // namespace CfgText

extern template class Cfg_Int<uint8_t>;
extern template class Cfg_Int<uint16_t>;
extern template class Cfg_Int<uint32_t>;
extern template class Cfg_Int<int>;
extern template class Cfg_Int<AllCategoryFilter>;
