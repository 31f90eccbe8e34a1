/*
 * Moves settings between their statics, the configuration and the dialog controls. A load reads
 * the stored text, falls back to the item's default and fills the static; a save turns the static
 * back into text. Dialog values come in through SetControlValue, which sets the changed flag and,
 * for passwords and paths, converts the text first. All items share one binder pointer, which has
 * to be installed before a dialog connects its controls, since connecting and transferring fail
 * without it.
 */
#include "base/PreferenceItems.h"

#include "base/FilePath.h"
#include "base/Hash.h"

#include <wx/config.h>

namespace {

// Not owned: nothing here deletes it, so it must stay alive while it is installed.
CCfgWindowBinder* s_binder = nullptr;

} // namespace

namespace CfgText {

int32_t ReadInt(wxConfigBase* cfg, const wxString& key, int32_t defaultValue)
{
	wxString text;
	if (!cfg->Read(key, &text)) {
		return defaultValue;
	}
	text.Trim(true).Trim(false);
	wxLongLong_t value = 0;
	// Parsed as 64 bits, because 4294967295 does not fit a signed 32-bit number. It passes here,
	// the cast below makes it -1, and a uint32_t static turns that back into 4294967295.
	if (!text.ToLongLong(&value)) {
		return defaultValue;
	}
	// Keep the low 32 bits, so that unsigned values written as negative
	// numbers come back unchanged.
	return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

// Unlike Cfg_Bool::LoadFromConfig, which takes 2 as false, a stored 2 or -1 is true here, and
// unreadable text gives the default instead of false.
bool ReadNumericBool(wxConfigBase* cfg, const wxString& key, bool defaultValue)
{
	wxString text;
	if (!cfg->Read(key, &text)) {
		return defaultValue;
	}
	text.Trim(true).Trim(false);
	wxLongLong_t value = 0;
	if (!text.ToLongLong(&value)) {
		return defaultValue;
	}
	return value != 0;
}

void WriteInt(wxConfigBase* cfg, const wxString& key, int32_t value)
{
	cfg->Write(key, wxString::Format(wxT("%d"), static_cast<int>(value)));
}

void WriteBool(wxConfigBase* cfg, const wxString& key, bool value)
{
	cfg->Write(key, wxString(value ? wxT("1") : wxT("0")));
}

} // namespace CfgText

// ---- Cfg_Base

Cfg_Base::Cfg_Base(const wxString& key)
	: m_key(key)
{
}

Cfg_Base::~Cfg_Base() = default;

bool Cfg_Base::TransferFromWindow()
{
	return s_binder != nullptr && s_binder->TransferFromWindow(*this);
}

bool Cfg_Base::TransferToWindow()
{
	return s_binder != nullptr && s_binder->TransferToWindow(*this);
}

bool Cfg_Base::ConnectToWindow(int id, wxWindow* parent)
{
	if (s_binder == nullptr) {
		// Drops a control left from an earlier connection, so that GetControl does not return it.
		m_control = nullptr;
		return false;
	}
	return s_binder->ConnectToWindow(*this, id, parent);
}

void Cfg_Base::SetWindowBinder(CCfgWindowBinder* binder)
{
	s_binder = binder;
}

CCfgWindowBinder* Cfg_Base::GetWindowBinder()
{
	return s_binder;
}

// ---- Cfg_Str

Cfg_Str::Cfg_Str(const wxString& key, wxString* value, const wxString& defaultValue)
	: Cfg_Tmpl<wxString>(key, value, defaultValue)
{
}

void Cfg_Str::LoadFromConfig(wxConfigBase* cfg)
{
	// An entry that is present but empty counts as read, so the empty text stays and the default
	// is not applied.
	if (!cfg->Read(GetKey(), m_value)) {
		*m_value = m_default;
	}
}

void Cfg_Str::SaveToConfig(wxConfigBase* cfg)
{
	cfg->Write(GetKey(), *m_value);
}

// ---- Cfg_Str_Encrypted

Cfg_Str_Encrypted::Cfg_Str_Encrypted(const wxString& key, wxString* value, const wxString& defaultValue)
	: Cfg_Str(key, value, defaultValue)
{
}

wxString Cfg_Str_Encrypted::GetControlValue() const
{
	return wxString();
}

bool Cfg_Str_Encrypted::SetControlValue(const wxString& value)
{
	return SetFromControl(value, !value.empty());
}

bool Cfg_Str_Encrypted::SetFromControl(const wxString& text, bool edited)
{
	if (!edited) {
		// Clears a mark left by an earlier transfer of the same item.
		SetChanged(false);
		return true;
	}
	// An emptied control removes the password: it is stored as the empty
	// text, never as the digest of the empty text.
	return Cfg_Str::SetControlValue(text.empty() ? wxString() : CMD5Digest(text).GetHexText());
}

// ---- Cfg_Path

Cfg_Path::Cfg_Path(const wxString& key, CFilePath* path, const wxString& defaultStorageText)
	: Cfg_Str(key, &m_text, defaultStorageText), m_path(path)
{
}

void Cfg_Path::LoadFromConfig(wxConfigBase* cfg)
{
	// The base class works on m_text, so the path can be built only after this call has put the
	// stored or default text there.
	Cfg_Str::LoadFromConfig(cfg);
	*m_path = CFilePath::FromStorageString(m_text);
}

void Cfg_Path::SaveToConfig(wxConfigBase* cfg)
{
	// After SetControlValue m_text holds a printable name, not the storage text, so it is rebuilt
	// from the path before it is written.
	m_text = CFilePath::ToStorageString(*m_path);
	Cfg_Str::SaveToConfig(cfg);
}

wxString Cfg_Path::GetControlValue() const
{
	return m_path->GetPrintableName();
}

bool Cfg_Path::SetControlValue(const wxString& value)
{
	// The base class compares the new value with m_text. After a load that is the storage text,
	// which can differ from the name the control showed and would mark an untouched path as
	// changed.
	m_text = m_path->GetPrintableName();
	Cfg_Str::SetControlValue(value);
	// Rebuilding an untouched path from its printable name could change a
	// name whose bytes are not in the system code page.
	if (HasChanged()) {
		*m_path = CFilePath(value);
	}
	return true;
}

// ---- Cfg_Skin

Cfg_Skin::Cfg_Skin(const wxString& key, wxString* value, const wxString& defaultValue)
	: Cfg_Str(key, value, defaultValue), m_isSkinList(key == wxT("/SkinGUIOptions/Skin"))
{
}

// ---- Cfg_Bool

Cfg_Bool::Cfg_Bool(const wxString& key, bool* value, bool defaultValue)
	: Cfg_Tmpl<bool>(key, value, defaultValue)
{
}

void Cfg_Bool::LoadFromConfig(wxConfigBase* cfg)
{
	const wxString text = cfg->Read(GetKey(), wxString(m_default ? wxT("1") : wxT("0")));
	*m_value = (text == wxT("1"));
}

void Cfg_Bool::SaveToConfig(wxConfigBase* cfg)
{
	CfgText::WriteBool(cfg, GetKey(), *m_value);
}

// ---- Cfg_Int

template <typename T>
void Cfg_Int<T>::LoadFromConfig(wxConfigBase* cfg)
{
	// A stored 300 in a uint8_t item leaves 300 in m_working and 44 in the static.
	m_working = CfgText::ReadInt(cfg, GetKey(), m_default);
	*m_static = static_cast<T>(m_working);
}

template <typename T>
void Cfg_Int<T>::SaveToConfig(wxConfigBase* cfg)
{
	// The static is saved, not m_working, so the 300 of a uint8_t item goes back as 44.
	CfgText::WriteInt(cfg, GetKey(), static_cast<int32_t>(*m_static));
}

// The header declares these instantiations extern, so a further type needs a line both there and
// here, or its load and save do not link.
template class Cfg_Int<uint8_t>;
template class Cfg_Int<uint16_t>;
template class Cfg_Int<uint32_t>;
template class Cfg_Int<int>;
template class Cfg_Int<AllCategoryFilter>;

// ---- Cfg_Colour

Cfg_Colour::Cfg_Colour(const wxString& key, uint32_t* value)
	: Cfg_Base(key), m_value(value), m_default(*value & 0xFFFFFF)
{
}

void Cfg_Colour::LoadFromConfig(wxConfigBase* cfg)
{
	const int32_t packed = CfgText::ReadInt(cfg, GetKey(), static_cast<int32_t>(m_default));
	*m_value = static_cast<uint32_t>(packed) & 0xFFFFFF;
}

void Cfg_Colour::SaveToConfig(wxConfigBase* cfg)
{
	CfgText::WriteInt(cfg, GetKey(), static_cast<int32_t>(*m_value & 0xFFFFFF));
}

// ---- Cfg_Lang

Cfg_Lang::Cfg_Lang()
	: Cfg_Int<int>(wxString(), &m_selection, 0)
{
}

void Cfg_Lang::UpdateChoice(int position)
{
	// The item's own value stays as it is; without a binder the selection is dropped.
	if (CCfgWindowBinder* binder = Cfg_Base::GetWindowBinder()) {
		binder->ChoiceSelected(*this, position);
	}
}
