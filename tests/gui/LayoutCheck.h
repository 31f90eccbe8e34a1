#pragma once

// The check every layout builder's test runs: a table of what the builder
// makes, checked against what it made under a fresh parent.
//
// A builder's test states, in its own file, one LayoutTable: the builder,
// the flags its caller passes, its identifiers with the kind of control
// each names, the controls found by window name, and the sizers it
// publishes; then it calls CheckLayout. Only one file per builder changes
// when a builder is added.
//
//   const LayoutTable table = {
//       "LayoutMainStatusArea", LayoutMainStatusArea, false, true,
//       {{10000, LayoutKind::Of<wxButton>()}, ...},
//       {{"FastEd2kLinks", LayoutKind::Of<CVeskTextCtrl>()}, ...},
//       {{"g_fastLinkSizer", &g_fastLinkSizer, false}, ...}};
//   CheckLayout(table);
//
// The kind is exact: a wxBitmapButton is no wxButton here. A control
// found by identifier has the generic window name of its kind
// (GenericWindowName) unless its row names another.

#include "gui/layouts/LayoutBuilder.h"

#include <functional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

class wxSizer;
class wxWindow;

struct LayoutKind {
	std::type_index type;
	std::string name;

	template <typename T>
	static LayoutKind Of()
	{
		return LayoutKind{std::type_index(typeid(T)), typeid(T).name()};
	}
	bool Matches(const wxWindow* window) const;
};

struct LayoutIdRow {
	int id;
	LayoutKind kind;
	// The window name; empty for the generic name of the kind.
	std::string windowName = std::string();
	// How many controls carry the identifier under one parent (the few
	// shared identifiers).
	int count = 1;
};

struct LayoutNameRow {
	std::string windowName;
	LayoutKind kind;
};

struct LayoutSizerRow {
	std::string variable;
	wxSizer** sizer;
	// The builder's top sizer itself.
	bool isTop;
	// A control the sizer holds directly (by window name), or empty.
	std::string holds = std::string();
};

struct LayoutTable {
	std::string builder;
	LayoutBuilder build;
	// The flags the builder's caller passes.
	bool fit;
	bool setSizer;
	std::vector<LayoutIdRow> ids;
	std::vector<LayoutNameRow> names;
	std::vector<LayoutSizerRow> sizers;
	// Makes the parent the builder fills, as a child of the window given;
	// a plain panel when empty.
	std::function<wxWindow*(wxWindow*)> makeParent = nullptr;
};

// The generic window name every builder gives a control of the kind; empty
// for a kind not listed (LayoutCheck.cpp lists them: a new kind of control
// adds its line there, or its rows name the window name).
std::string GenericWindowName(const LayoutKind& kind);

// Runs the builder twice, each time under a fresh parent, and checks every
// row (with gtest expectations): each identifier yields exactly the stated
// controls of the stated kind and window name, children of that parent and
// each parent its own; every control with an identifier of the layout
// numbering (10000 to 10371) is one of the rows; 10243 and 10244, which no
// layout gives, yield nothing; the named controls exist once; each
// published sizer belongs to the parent's sizer tree (the second parent's
// after the second run); with the caller's flags the parent has the top
// sizer, sized to its minimum only when fit is set.
void CheckLayout(const LayoutTable& table);
