// The preferences dialog's frame and page builders against their tables:
// every identifier with the kind of its control, the controls found by
// name, the published sizers.

#include "LayoutCheck.h"

#include "gui/DirectoryTreeCtrl.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/PrefsLayouts.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <sstream>

namespace {

// T CVeskTextCtrl, W wxTextCtrl, C choice, K check box, S spin control,
// L slider, B button, X static text, R radio box, O radio button, V list,
// Q check list, E folder tree, N line, P picture.
LayoutKind KindOf(char letter)
{
	// The letters come from the tables below, so an unlisted one is a mistake in a table.
	// ADD_FAILURE is not fatal: the test is marked failed, and the wxWindow kind lets the
	// remaining rows still be built and checked.
	switch (letter) {
	case 'T': return LayoutKind::Of<CVeskTextCtrl>();
	case 'W': return LayoutKind::Of<wxTextCtrl>();
	case 'C': return LayoutKind::Of<wxChoice>();
	case 'K': return LayoutKind::Of<wxCheckBox>();
	case 'S': return LayoutKind::Of<wxSpinCtrl>();
	case 'L': return LayoutKind::Of<wxSlider>();
	case 'B': return LayoutKind::Of<wxButton>();
	case 'X': return LayoutKind::Of<wxStaticText>();
	case 'R': return LayoutKind::Of<wxRadioBox>();
	case 'O': return LayoutKind::Of<wxRadioButton>();
	case 'V': return LayoutKind::Of<wxListCtrl>();
	case 'Q': return LayoutKind::Of<wxCheckListBox>();
	case 'E': return LayoutKind::Of<CDirectoryTreeCtrl>();
	case 'N': return LayoutKind::Of<wxStaticLine>();
	case 'P': return LayoutKind::Of<wxStaticBitmap>();
	default: ADD_FAILURE() << "no kind " << letter; return LayoutKind::Of<wxWindow>();
	}
}

// "first[-last] kind[*count]" entries separated by commas.
std::vector<LayoutIdRow> Rows(const char* text)
{
	std::vector<LayoutIdRow> rows;
	std::istringstream entries(text);
	std::string entry;
	// Empty text gives no entries and therefore no rows. Spaces before an identifier would do no
	// harm, since %d skips them.
	while (std::getline(entries, entry, ',')) {
		int first = 0;
		int last = 0;
		char kind = 0;
		int count = 1;
		// The range form needs at least three fields. "10119-10125 K" yields three and leaves
		// count at 1, while "10198 X*2" stops at the missing dash after one field and goes to the
		// second form. The space before %c matters, because %c does not skip blanks by itself and
		// would otherwise read the space as the kind.
		if (std::sscanf(entry.c_str(), "%d-%d %c*%d", &first, &last, &kind, &count) < 3) {
			count = 1;
			// Two fields are enough here, as the "*count" part is optional: "10117 T" gives two,
			// "10198 X*2" gives three and sets count to 2. A range without a letter, such as
			// "10-20", also passes with '-' as its kind, and KindOf then reports it.
			EXPECT_GE(std::sscanf(entry.c_str(), "%d %c*%d", &first, &kind, &count), 2) << entry;
			// A single identifier is treated as a range of one, so the loop below serves both
			// forms.
			last = first;
		}
		// Both ends are included, so "10119-10125 K" adds seven rows. A count after a range
		// applies to each identifier in it, not to the range as a whole. A range whose last is
		// below its first adds nothing and reports nothing.
		for (int id = first; id <= last; ++id) {
			rows.push_back(LayoutIdRow{id, KindOf(kind), std::string(), count});
		}
	}
	return rows;
}

TEST(PrefsLayouts, EveryPageBuilderMakesTheControlsOfItsTable)
{
	// An identifier need not be unique: 10198 recurs within one page and across several, so its
	// count belongs to the one builder. Rows leaves the control's name empty, which is why the
	// directories page, where 10174 is also named, spells out its rows.
	const LayoutTable tables[] = {
		{"LayoutPrefsGeneral", LayoutPrefsGeneral, true, true,
			Rows("10117 T,10118 C,10119-10125 K,10126 S,10127 T,10128 B,10129 K,10130 T,10131 B,10132 X"), {}, {}},
		{"LayoutPrefsConnection", LayoutPrefsConnection, true, true,
			Rows("10133-10135 S,10136 K,10137 X,10138-10140 S,10141-10144 K"), {}, {}},
		{"LayoutPrefsServers", LayoutPrefsServers, true, true, Rows("10145 K,10146 S,10147 K,10148 B,10149-10155 K"), {}, {}},
		{"LayoutPrefsFiles", LayoutPrefsFiles, true, true, Rows("10156-10166 K,10167 S,10168-10169 K"), {}, {}},
		{"LayoutPrefsDirectories", LayoutPrefsDirectories, true, true,
			{{10170, KindOf('T')}, {10171, KindOf('B')}, {10172, KindOf('T')}, {10173, KindOf('B')},
				{10174, KindOf('E'), "ShareTree"}, {10175, KindOf('K')}},
			{{"ShareTree", KindOf('E')}}, {}},
		{"LayoutPrefsStatistics", LayoutPrefsStatistics, true, true,
			Rows("10176 X,10177 L,10178 X,10179 L,10180 X,10181 L,10182 C,10183 B,10184 X,10185 L,10186-10188 S"), {}, {}},
		{"LayoutPrefsCoreTweaks", LayoutPrefsCoreTweaks, true, true,
			Rows("10189 X,10190 S,10191 X,10192 L,10193 X,10194 L,10195 X,10196 L,10197 N,10198 X*2,10199 L,10200-10201 K,10202 W"),
			{}, {}},
		{"LayoutPrefsInterface", LayoutPrefsInterface, true, true,
			Rows("10203 C,10204-10207 K,10208-10209 O,10210-10213 K,10214 L,10215 K"), {}, {}},
		{"LayoutPrefsRemoteControls", LayoutPrefsRemoteControls, true, true,
			Rows("10198 X,10216 K,10217 T,10218 S,10219 K,10220 T,10221 K,10222 C,10223 T,10224 K,10225 T,10226 S,10227 K,10228 X,10229-10230 S,10231 K"),
			{}, {}},
		{"LayoutPrefsSecurity", LayoutPrefsSecurity, true, true,
			Rows("10263-10265 K,10266 R,10267-10268 K,10269 B,10270 W,10271 B,10272 K,10273 S,10274-10275 K"), {}, {}},
		{"LayoutPrefsOnlineSignature", LayoutPrefsOnlineSignature, true, true, Rows("10276 K,10277 S,10278 T,10279 B"), {}, {}},
		{"LayoutPrefsFilters", LayoutPrefsFilters, true, true, Rows("10280-10284 K,10285 W,10286-10287 K,10288 W"), {}, {}},
		{"LayoutPrefsDebugging", LayoutPrefsDebugging, true, true, Rows("10302 K,10303 Q"), {}, {}},
		{"LayoutPrefsEvents", LayoutPrefsEvents, true, true, Rows("10313 V"), {},
			{{"g_eventsPageSizer", &g_eventsPageSizer, true}}},
		{"LayoutPrefsSourcesDropping", LayoutPrefsSourcesDropping, true, true,
			Rows("10198 X*5,10314 P,10315 R,10316-10317 K,10318-10319 S"), {}, {}},
		{"LayoutPrefsI2PConnection", LayoutPrefsI2PConnection, true, true,
			{},
			{{"LblNbUDPTunnels", KindOf('X')}, {"SpinNbUdpTunnels", KindOf('S')},
				{"LblNumberTCPTunnels", KindOf('X')}, {"SpinNumberTCPTunnels", KindOf('S')}},
			{}},
		{"LayoutPrefsDialog", LayoutPrefsDialog, false, true, Rows("10232 V,10233-10234 B"), {},
			{{"g_prefsPageSizer", &g_prefsPageSizer, false, "listCtrl"}}},
	};
	// Taken by value because the array is const and one entry has its identifiers filled in below.
	for (LayoutTable table : tables) {
		if (table.builder == "LayoutPrefsI2PConnection") {
			// This assignment replaces the whole list, so it has to come before the named rows are
			// appended.
			table.ids = Rows("10198 X*12,10314 P,10320 K,10321 W,10322-10323 S,10324 K,10325 W,10326-10334 S");
			// These three controls have both an identifier and a name, which the text form cannot
			// express. LblNumberTCPTunnels is listed in the table by name only.
			table.ids.push_back(LayoutIdRow{10335, KindOf('X'), "LblNbUDPTunnels"});
			table.ids.push_back(LayoutIdRow{10336, KindOf('S'), "SpinNbUdpTunnels"});
			table.ids.push_back(LayoutIdRow{10337, KindOf('S'), "SpinNumberTCPTunnels"});
		}
		CheckLayout(table);
	}
}

} // namespace
