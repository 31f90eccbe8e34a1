/*
 * Checks how preference items move a value between a configuration key, a program variable and a
 * dialog control. The load tests put text into a configuration, let an item read it into a local
 * variable, then save and compare the text that comes back. The control tests set values directly
 * and ask HasChanged, which answers for the latest set alone. An item works on the variable
 * through a pointer, so the variable must outlive it. The window tests replace the static binder
 * of Cfg_Base, which all items share, and a scope object puts the previous one back.
 */
#include "base/PreferenceItems.h"

#include "base/FilePath.h"
#include "base/Hash.h"
#include "base/Preferences.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/fileconf.h>
#include <wx/sstream.h>

#include <memory>
#include <string>

using tolvo_test::TempDir;

namespace {

// A configuration held in memory, read from the given file text.
std::unique_ptr<wxFileConfig> MemoryConfig(const wxString& text = wxString())
{
	wxStringInputStream input(text);
	// Built from a stream, the configuration has no file behind it, so nothing a test writes
	// reaches the disk.
	std::unique_ptr<wxFileConfig> cfg(new wxFileConfig(input));
	// wxConfigBase expands $NAME and ${NAME} on reading by default; switched off, Read returns the
	// stored characters as they are.
	cfg->SetExpandEnvVars(false);
	return cfg;
}

wxString StoredText(wxConfigBase& cfg, const wxString& key)
{
	// The marker default tells a missing key from a stored empty text, which comes back as "".
	return cfg.Read(key, wxT("<absent>"));
}

TEST(PreferenceItemsTest, BoolIsTrueOnlyForTheTextOne)
{
	struct Case {
		const wxChar* stored; // null: absent
		bool defaultValue;
		bool expected;
	};
	// Where a text is present the default is the opposite of the expected value, so a fallback to
	// the default would be noticed: "yes" with default true has to give false.
	const Case cases[] = {
		{ wxT("1"), false, true },
		{ wxT("0"), true, false },
		{ wxT("true"), true, false },
		{ wxT("yes"), true, false },
		{ wxT("2"), true, false },
		{ wxT("01"), true, false },
		{ wxT(""), true, false },
		{ nullptr, true, true },
		{ nullptr, false, false },
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.stored ? wxString(c.stored) : wxString(wxT("(absent)")));
		auto cfg = MemoryConfig();
		if (c.stored) {
			cfg->Write(wxT("/G/Flag"), wxString(c.stored));
		}
		// Starts at the wrong answer, so a load that leaves the variable alone fails.
		bool value = !c.expected;
		Cfg_Bool item(wxT("/G/Flag"), &value, c.defaultValue);
		item.LoadFromConfig(cfg.get());
		EXPECT_EQ(c.expected, value);

		// Saving normalises the text: a stored "yes" was loaded as false and is now replaced by
		// "0", and an absent key gets its default written out.
		item.SaveToConfig(cfg.get());
		EXPECT_EQ(wxString(c.expected ? wxT("1") : wxT("0")), StoredText(*cfg, wxT("/G/Flag")));
	}
}

TEST(PreferenceItemsTest, IntegersLoadTruncatedAndFallBackToTheDefault)
{
	struct Case {
		const wxChar* stored; // null: absent
		int working;
		uint8_t value;
	};
	// The text is parsed to an int first and then cut to the variable's 8 bits: 300 - 256 = 44,
	// and -1 becomes 255. Blanks around a number are accepted, but trailing letters reject the
	// whole text, so "12abc" gives the default 50 and not 12.
	const Case cases[] = {
		{ wxT("300"), 300, 44 },
		{ wxT("255"), 255, 255 },
		{ wxT("-1"), -1, 255 },
		{ wxT(" 12 "), 12, 12 },
		{ wxT("abc"), 50, 50 },
		{ wxT("12abc"), 50, 50 },
		{ wxT(""), 50, 50 },
		{ wxT("4294967340"), 44, 44 },          // 2^32 + 44: the low 32 bits
		{ wxT("99999999999999999999999"), 50, 50 }, // no 64-bit number either
		{ nullptr, 50, 50 },
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.stored ? wxString(c.stored) : wxString(wxT("(absent)")));
		auto cfg = MemoryConfig();
		if (c.stored) {
			cfg->Write(wxT("/G/Small"), wxString(c.stored));
		}
		// 7 is no expected result in the table, so an untouched variable shows up.
		uint8_t value = 7;
		Cfg_Int<uint8_t> item(wxT("/G/Small"), &value, 50);
		item.LoadFromConfig(cfg.get());
		// The working value still holds the int from before the cut, 300 against 44 in the first
		// case.
		EXPECT_EQ(c.working, item.GetWorkingValue());
		EXPECT_EQ(c.value, value);

		// What is saved is the static, not the working copy.
		item.SaveToConfig(cfg.get());
		EXPECT_EQ(wxString::Format(wxT("%u"), c.value), StoredText(*cfg, wxT("/G/Small")));
	}
}

TEST(PreferenceItemsTest, Unsigned32BitValuesSurviveTheSignedText)
{
	auto cfg = MemoryConfig();
	// All 32 bits are set, which read as a signed int is -1. The item goes through int for working
	// value and text, so the bit pattern survives although the number looks different.
	uint32_t value = 4294967295u;
	Cfg_Int<uint32_t> item(wxT("/G/Big"), &value, 0);
	EXPECT_EQ(-1, item.GetWorkingValue()); // copied from the static
	item.SaveToConfig(cfg.get());
	EXPECT_EQ(wxT("-1"), StoredText(*cfg, wxT("/G/Big")));

	// Cleared before each load, so that the expected value can only come from the configuration.
	value = 0;
	item.LoadFromConfig(cfg.get());
	EXPECT_EQ(4294967295u, value);

	// A file that holds the unsigned text reads the same.
	cfg->Write(wxT("/G/Big"), wxString(wxT("4294967295")));
	value = 0;
	item.LoadFromConfig(cfg.get());
	EXPECT_EQ(4294967295u, value);

	// Only the top bit is set, the other edge of the signed range: 2^31 turns into -2^31 in the
	// text.
	value = 2147483648u;
	item.SaveToConfig(cfg.get());
	EXPECT_EQ(wxT("-2147483648"), StoredText(*cfg, wxT("/G/Big")));
}

TEST(PreferenceItemsTest, AllCategoryFilterLoadsAnyInteger)
{
	auto cfg = MemoryConfig(wxT("[G]\nFilter=9\nOdd=-7\n"));
	AllCategoryFilter filter = acfAll;
	Cfg_Int<AllCategoryFilter> item(wxT("/G/Filter"), &filter, 0);
	item.LoadFromConfig(cfg.get());
	EXPECT_EQ(acfVideo, filter);

	// Both items point at the same variable, so this load overwrites the 9 from before. No range
	// check stops -7, although the target is an enumeration, and saving writes it back unchanged.
	Cfg_Int<AllCategoryFilter> odd(wxT("/G/Odd"), &filter, 0);
	odd.LoadFromConfig(cfg.get());
	EXPECT_EQ(-7, static_cast<int>(filter));
	odd.SaveToConfig(cfg.get());
	EXPECT_EQ(wxT("-7"), StoredText(*cfg, wxT("/G/Odd")));
}

TEST(PreferenceItemsTest, ColoursArePackedRedGreenBlue)
{
	struct Case {
		const wxChar* stored; // null: absent
		uint32_t expected;
	};
	// Red sits in the lowest byte, green in the next and blue in the third. 16777217 is 0x1000001,
	// and keeping 24 bits leaves 0x000001.
	const Case cases[] = {
		{ wxT("255"), 0x0000FF },      // pure red
		{ wxT("65280"), 0x00FF00 },    // pure green
		{ wxT("16711680"), 0xFF0000 }, // pure blue
		{ wxT("-1"), 0xFFFFFF },       // bits above the three bytes are dropped
		{ wxT("16777217"), 0x000001 },
		{ wxT("grey"), 0x400000 },     // the default: the value at construction
		{ nullptr, 0x400000 },
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.stored ? wxString(c.stored) : wxString(wxT("(absent)")));
		auto cfg = MemoryConfig();
		if (c.stored) {
			cfg->Write(wxT("/G/Colour"), wxString(c.stored));
		}
		uint32_t colour = 0x400000;
		Cfg_Colour item(wxT("/G/Colour"), &colour);
		// Changed after construction, so the fallback cases tell the two apart: they must return
		// 0x400000, the value the item saw when it was built, and not 0x123456.
		colour = 0x123456;
		item.LoadFromConfig(cfg.get());
		EXPECT_EQ(c.expected, colour);
		item.SaveToConfig(cfg.get());
		// The masked colour is saved, so a stored "-1" comes back as "16777215".
		EXPECT_EQ(wxString::Format(wxT("%u"), c.expected), StoredText(*cfg, wxT("/G/Colour")));
	}
}

TEST(PreferenceItemsTest, TextsRoundTripLiterallyThroughTheFile)
{
	TempDir dir;
	const CFilePath file(wxString::FromUTF8(dir.File("tolvo.conf").c_str()));
	// Texts that a configuration file could easily alter: variable references, outer blanks,
	// escape and comment characters, non-ASCII letters, a tab and the empty text.
	const wxString texts[] = {
		wxT("$HOME/${PATH}/%USER%"),
		wxT("  leading and trailing blanks  "),
		wxT("back\\slash \"quoted\" = ; # [group]"),
		wxString::FromUTF8("\xc3\xa9t\xc3\xa9 \xe2\x82\xac"),
		wxT("line\tend"),
		wxString(),
	};
	wxString values[WXSIZEOF(texts)];
	for (size_t i = 0; i < WXSIZEOF(texts); ++i) {
		values[i] = texts[i];
	}
	{
		// The inner block ends the life of this configuration, and wxFileConfig writes pending
		// changes to its file on destruction. The second one opened below therefore reads from
		// disk, not from memory.
		std::unique_ptr<wxFileConfig> cfg(CPreferenceStore::OpenConfigFile(file));
		for (size_t i = 0; i < WXSIZEOF(texts); ++i) {
			Cfg_Str item(wxString::Format(wxT("/G/Text%u"), static_cast<unsigned>(i)), &values[i], wxT("default"));
			item.SaveToConfig(cfg.get());
		}
	}
	std::unique_ptr<wxFileConfig> cfg(CPreferenceStore::OpenConfigFile(file));
	for (size_t i = 0; i < WXSIZEOF(texts); ++i) {
		// Neither the stored text nor the default, so a load that does nothing is caught. The last
		// text is empty and must come back empty instead of as "default".
		wxString loaded = wxT("garbage");
		Cfg_Str item(wxString::Format(wxT("/G/Text%u"), static_cast<unsigned>(i)), &loaded, wxT("default"));
		item.LoadFromConfig(cfg.get());
		EXPECT_EQ(texts[i], loaded) << i;
	}
	// The default applies to a missing key only, in contrast to the stored empty text above.
	wxString absent;
	Cfg_Str item(wxT("/G/Missing"), &absent, wxT("default"));
	item.LoadFromConfig(cfg.get());
	EXPECT_EQ(wxT("default"), absent);
}

TEST(PreferenceItemsTest, ControlValuesMarkTheItemChangedOnlyOnADifference)
{
	wxString text = wxT("abc");
	Cfg_Str str(wxT("/G/Text"), &text, wxString());
	EXPECT_FALSE(str.HasChanged());
	EXPECT_EQ(wxT("abc"), str.GetControlValue());
	// The new value is compared with what the variable holds, so setting an equal one reports no
	// change.
	str.SetControlValue(wxT("abc"));
	EXPECT_FALSE(str.HasChanged());
	str.SetControlValue(wxT("abcd"));
	EXPECT_TRUE(str.HasChanged());
	EXPECT_EQ(wxT("abcd"), text);
	// The flag is decided anew by each set: this repeat clears it, although the text has changed
	// since the start.
	str.SetControlValue(wxT("abcd"));
	EXPECT_FALSE(str.HasChanged());

	bool flag = false;
	Cfg_Bool boolean(wxT("/G/Flag"), &flag, true);
	boolean.SetControlValue(true);
	EXPECT_TRUE(boolean.HasChanged());
	EXPECT_TRUE(flag);

	uint16_t port = 4711;
	Cfg_Int<uint16_t> integer(wxT("/G/Port"), &port, 0);
	EXPECT_EQ(4711, integer.GetControlValue());
	integer.SetControlValue(4711);
	EXPECT_FALSE(integer.HasChanged());
	integer.SetControlValue(70000); // the static keeps 16 bits
	EXPECT_TRUE(integer.HasChanged());
	// The variable receives 70000 - 65536 = 4464. That differs from the earlier 4711, hence the
	// change, and the control value is read back from the variable, already cut.
	EXPECT_EQ(70000 - 65536, port);
	EXPECT_EQ(70000 - 65536, integer.GetControlValue());

	// Loading and saving never clear the flag.
	auto cfg = MemoryConfig();
	integer.SaveToConfig(cfg.get());
	integer.LoadFromConfig(cfg.get());
	EXPECT_TRUE(integer.HasChanged());
}

TEST(PreferenceItemsTest, PasswordDigestNeverReachesTheControl)
{
	const wxString stored = CMD5Digest(wxString(wxT("old secret"))).GetHexText();
	wxString digest = stored;
	Cfg_Str_Encrypted item(wxT("/G/Password"), &digest, wxString());

	// The control starts empty, whatever is stored.
	EXPECT_EQ(wxString(), item.GetControlValue());

	// Left untouched: the stored digest stays, nothing is digested.
	EXPECT_TRUE(item.SetFromControl(wxString(), false));
	EXPECT_FALSE(item.HasChanged());
	EXPECT_EQ(stored, digest);
	// A text of unknown editing that is empty counts as untouched.
	EXPECT_TRUE(item.SetControlValue(wxString()));
	EXPECT_FALSE(item.HasChanged());
	EXPECT_EQ(stored, digest);

	// The digest typed as a password is a password like any other.
	EXPECT_TRUE(item.SetControlValue(stored));
	EXPECT_TRUE(item.HasChanged());
	EXPECT_EQ(CMD5Digest(stored).GetHexText(), digest);

	EXPECT_TRUE(item.SetFromControl(wxT("new secret"), true));
	EXPECT_TRUE(item.HasChanged());
	// An MD5 digest has 16 bytes, written as two hexadecimal digits each.
	EXPECT_EQ(32u, digest.length());
	EXPECT_EQ(CMD5Digest(wxString(wxT("new secret"))).GetHexText(), digest);
	EXPECT_EQ(digest.Lower(), digest);

	// The same password again changes nothing.
	EXPECT_TRUE(item.SetFromControl(wxT("new secret"), true));
	EXPECT_FALSE(item.HasChanged());

	// Stored as the digest text itself.
	auto cfg = MemoryConfig();
	item.SaveToConfig(cfg.get());
	EXPECT_EQ(digest, StoredText(*cfg, wxT("/G/Password")));
}

TEST(PreferenceItemsTest, EmptiedPasswordControlClearsThePassword)
{
	wxString digest;
	Cfg_Str_Encrypted item(wxT("/ExternalConnect/ECPassword"), &digest, wxString());
	auto cfg = MemoryConfig(wxT("[ExternalConnect]\nECPassword=") + CMD5Digest(wxString(wxT("pw"))).GetHexText() + wxT("\n"));
	item.LoadFromConfig(cfg.get());
	ASSERT_EQ(32u, digest.length());

	// The user emptied the field: no password, not the digest of "".
	EXPECT_TRUE(item.SetFromControl(wxString(), true));
	EXPECT_TRUE(item.HasChanged());
	EXPECT_EQ(wxString(), digest);
	item.SaveToConfig(cfg.get());
	// The key stays in the configuration with an empty text; had it been deleted, StoredText would
	// return its marker.
	EXPECT_EQ(wxString(), StoredText(*cfg, wxT("/ExternalConnect/ECPassword")));

	// Emptied again while already empty: nothing changes.
	EXPECT_TRUE(item.SetFromControl(wxString(), true));
	EXPECT_FALSE(item.HasChanged());

	// Reloaded, the empty text stays empty.
	wxString reloaded = wxT("x");
	Cfg_Str_Encrypted again(wxT("/ExternalConnect/ECPassword"), &reloaded, wxString());
	again.LoadFromConfig(cfg.get());
	EXPECT_EQ(wxString(), reloaded);
}

TEST(PreferenceItemsTest, PathsKeepTheStorageTextAndShowThePrintableName)
{
	TempDir dir;
	const wxString folder = wxString::FromUTF8(dir.File("Incoming").c_str());
	CFilePath path;
	// The default is given in storage form, the same form the key holds, and is turned into a path
	// when the key is missing.
	Cfg_Path item(wxT("/G/Dir"), &path, CFilePath::ToStorageString(CFilePath(folder)));

	auto cfg = MemoryConfig();
	item.LoadFromConfig(cfg.get());
	EXPECT_EQ(folder, path.GetFileSystemName());

	const wxString other = wxString::FromUTF8(dir.File("Other").c_str());
	cfg->Write(wxT("/G/Dir"), CFilePath::ToStorageString(CFilePath(other)));
	item.LoadFromConfig(cfg.get());
	EXPECT_EQ(other, path.GetFileSystemName());
	EXPECT_EQ(other, item.GetControlValue());

	// Setting the name that is already shown must leave the path object as it is and report no
	// change.
	item.SetControlValue(other);
	EXPECT_FALSE(item.HasChanged());
	EXPECT_EQ(other, path.GetFileSystemName());

	item.SetControlValue(folder);
	EXPECT_TRUE(item.HasChanged());
	EXPECT_EQ(folder, path.GetFileSystemName());

	item.SaveToConfig(cfg.get());
	EXPECT_EQ(CFilePath::ToStorageString(CFilePath(folder)), StoredText(*cfg, wxT("/G/Dir")));
}

TEST(PreferenceItemsTest, SkinItemKnowsWhetherItServesTheSkinList)
{
	wxString skin;
	// Both items share one variable and one default and differ in the key alone, so the answer
	// cannot depend on the current value.
	Cfg_Skin skins(wxT("/SkinGUIOptions/Skin"), &skin, wxString());
	Cfg_Skin templates(wxT("/WebServer/Template"), &skin, wxString());
	EXPECT_TRUE(skins.IsSkinList());
	EXPECT_FALSE(templates.IsSkinList());
}

// Records what the items hand to the GUI side.
class RecordingBinder : public CCfgWindowBinder {
public:
	bool ConnectToWindow(Cfg_Base& item, int id, wxWindow*) override
	{
		last = &item;
		lastId = id;
		// Refuses id 0, which lets a test see that the item passes the binder's answer on to its
		// caller.
		return id != 0;
	}
	bool TransferFromWindow(Cfg_Base& item) override
	{
		last = &item;
		return true;
	}
	bool TransferToWindow(Cfg_Base& item) override
	{
		last = &item;
		return true;
	}
	void ChoiceSelected(Cfg_Base& item, int position) override
	{
		last = &item;
		lastId = position;
	}

	Cfg_Base* last = nullptr;
	int lastId = -1;
};

class BinderScope {
public:
	explicit BinderScope(CCfgWindowBinder* binder)
		: m_saved(Cfg_Base::GetWindowBinder())
	{
		Cfg_Base::SetWindowBinder(binder);
	}
	~BinderScope() { Cfg_Base::SetWindowBinder(m_saved); }

private:
	CCfgWindowBinder* m_saved;
};

TEST(PreferenceItemsTest, WindowTransfersGoThroughTheInstalledBinder)
{
	bool flag = false;
	uint32_t colour = 0;
	Cfg_Bool item(wxT("/G/Flag"), &flag, false);
	Cfg_Colour colourItem(wxT("/G/Colour"), &colour);
	Cfg_Lang lang;

	{
		// With no binder installed the transfers must answer false instead of following a null
		// pointer.
		BinderScope none(nullptr);
		EXPECT_FALSE(item.ConnectToWindow(10302, nullptr));
		EXPECT_FALSE(item.TransferToWindow());
		EXPECT_FALSE(item.TransferFromWindow());
		lang.UpdateChoice(1); // nobody to tell; nothing happens
	}

	RecordingBinder binder;
	// Declared after the binder, so the scope ends first and Cfg_Base is never left pointing at a
	// destroyed binder.
	BinderScope scope(&binder);
	EXPECT_TRUE(item.ConnectToWindow(10302, nullptr));
	EXPECT_EQ(&item, binder.last);
	EXPECT_EQ(10302, binder.lastId);
	EXPECT_FALSE(item.ConnectToWindow(0, nullptr));
	EXPECT_TRUE(item.TransferToWindow());
	EXPECT_TRUE(item.TransferFromWindow());

	// Colours have no control, binder or not.
	binder.last = nullptr;
	EXPECT_FALSE(colourItem.ConnectToWindow(1, nullptr));
	EXPECT_FALSE(colourItem.TransferToWindow());
	EXPECT_FALSE(colourItem.TransferFromWindow());
	EXPECT_EQ(nullptr, binder.last);

	// The language choice reports its selection.
	Cfg_Lang_Base& choice = lang;
	// Called through the base class, and the binder must still be told the full item.
	choice.UpdateChoice(3);
	EXPECT_EQ(static_cast<Cfg_Base*>(&lang), binder.last);
	EXPECT_EQ(3, binder.lastId);
}

TEST(PreferenceItemsTest, LanguageItemHasNoKeyAndStoresNothing)
{
	Cfg_Lang lang;
	EXPECT_TRUE(lang.GetKey().empty());
	EXPECT_EQ(0, lang.GetControlValue());
	EXPECT_FALSE(lang.IsListFilled());

	auto cfg = MemoryConfig();
	// Neither saving nor loading may touch the selection: with no key there is nothing to read,
	// and 2 must not fall back to 0.
	lang.SetControlValue(2);
	lang.SaveToConfig(cfg.get());
	lang.LoadFromConfig(cfg.get());
	EXPECT_EQ(2, lang.GetControlValue());
	// Passing true counts the entries of all subgroups too, so an entry written under an odd group
	// would be found.
	EXPECT_EQ(0u, cfg->GetNumberOfEntries(true));
}

} // namespace
