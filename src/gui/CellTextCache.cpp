#include "gui/CellTextCache.h"

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/gdicmn.h>
#include <wx/graphics.h>
#include <wx/module.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifdef __WXGTK3__
#include <wx/fontutil.h>

#include <dlfcn.h>
#endif

namespace {

// Texts kept at most: two lists of 50 rows of a dozen text cells each
// repaint about 1200 texts. A kept text of ten characters holds about
// 1.3 KB of heap, one of forty about 2.9 KB: 5 to 12 MB when full.
constexpr size_t MaxTexts = 4096;
// Fonts (per drawing set-up) and drawing set-ups kept at most; the oldest
// goes with its texts when another comes.
constexpr size_t MaxStyles = 16;
constexpr size_t MaxSetups = 4;

#ifdef __WXGTK3__

struct CairoT;
struct CairoSurface;
struct CairoFontOptions;
struct PangoFontMapT;
struct CairoMatrix {
	double xx, yx, xy, yy, x0, y0;
};

// The calls of Pango, Cairo and GObject the cache makes. The toolkit has
// these libraries loaded (every text of the GUI goes through them) while
// their development headers are not among the build's dependencies, so the
// calls are looked up once by name in the running program; without any one
// of them nothing is kept and texts are drawn as before.
struct TextLibrary {
	PangoFontMapT* (*fontMapGetDefault)() = nullptr;
	PangoContext* (*fontMapCreateContext)(PangoFontMapT*) = nullptr;
	void (*updateContext)(CairoT*, PangoContext*) = nullptr;
	PangoLayout* (*layoutNew)(PangoContext*) = nullptr;
	void (*layoutSetFontDescription)(PangoLayout*, const PangoFontDescription*) = nullptr;
	void (*layoutSetText)(PangoLayout*, const char*, int) = nullptr;
	void (*showLayout)(CairoT*, PangoLayout*) = nullptr;
	void (*objectUnref)(void*) = nullptr;
	void (*moveTo)(CairoT*, double, double) = nullptr;
	void (*save)(CairoT*) = nullptr;
	void (*restore)(CairoT*) = nullptr;
	void (*rectangle)(CairoT*, double, double, double, double) = nullptr;
	void (*clip)(CairoT*) = nullptr;
	void (*setSourceRgba)(CairoT*, double, double, double, double) = nullptr;
	CairoSurface* (*getTarget)(CairoT*) = nullptr;
	void (*getMatrix)(CairoT*, CairoMatrix*) = nullptr;
	CairoFontOptions* (*optionsCreate)() = nullptr;
	void (*optionsDestroy)(CairoFontOptions*) = nullptr;
	void (*surfaceGetOptions)(CairoSurface*, CairoFontOptions*) = nullptr;
	void (*getOptions)(CairoT*, CairoFontOptions*) = nullptr;
	void (*optionsMerge)(CairoFontOptions*, const CairoFontOptions*) = nullptr;
	int (*optionsEqual)(const CairoFontOptions*, const CairoFontOptions*) = nullptr;

	bool ready = false;

	template <typename F>
	static bool Find(F& call, const char* name)
	{
		call = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
		return call != nullptr;
	}

	TextLibrary()
	{
		ready = Find(fontMapGetDefault, "pango_cairo_font_map_get_default")
			&& Find(fontMapCreateContext, "pango_font_map_create_context")
			&& Find(updateContext, "pango_cairo_update_context") && Find(layoutNew, "pango_layout_new")
			&& Find(layoutSetFontDescription, "pango_layout_set_font_description")
			&& Find(layoutSetText, "pango_layout_set_text") && Find(showLayout, "pango_cairo_show_layout")
			&& Find(objectUnref, "g_object_unref") && Find(moveTo, "cairo_move_to") && Find(save, "cairo_save")
			&& Find(restore, "cairo_restore") && Find(rectangle, "cairo_rectangle") && Find(clip, "cairo_clip")
			&& Find(setSourceRgba, "cairo_set_source_rgba") && Find(getTarget, "cairo_get_target")
			&& Find(getMatrix, "cairo_get_matrix") && Find(optionsCreate, "cairo_font_options_create")
			&& Find(optionsDestroy, "cairo_font_options_destroy")
			&& Find(surfaceGetOptions, "cairo_surface_get_font_options")
			&& Find(getOptions, "cairo_get_font_options") && Find(optionsMerge, "cairo_font_options_merge")
			&& Find(optionsEqual, "cairo_font_options_equal");
	}
};

const TextLibrary& Library()
{
	static const TextLibrary library;
	return library;
}

struct OptionsDeleter {
	void operator()(CairoFontOptions* options) const { Library().optionsDestroy(options); }
};
typedef std::unique_ptr<CairoFontOptions, OptionsDeleter> OptionsPtr;

// The font options a layout made for the context gets: the target's,
// overridden by the context's own.
OptionsPtr MergedOptions(CairoT* cr)
{
	const TextLibrary& lib = Library();
	OptionsPtr merged(lib.optionsCreate());
	OptionsPtr part(lib.optionsCreate());
	lib.surfaceGetOptions(lib.getTarget(cr), part.get());
	lib.optionsMerge(merged.get(), part.get());
	lib.getOptions(cr, part.get());
	lib.optionsMerge(merged.get(), part.get());
	return merged;
}

struct TextHash {
	size_t operator()(const wxString& text) const
	{
		return std::hash<std::wstring_view>()(std::wstring_view(text.wc_str(), text.length()));
	}
};

// What a layout depends on besides its text and font: the font options
// and the scale of the transformation (not its offset).
struct Setup {
	OptionsPtr options;
	double xx, yx, xy, yy;
	PangoContext* context = nullptr;
};

struct Entry;
typedef std::list<Entry> EntryList;

struct Style {
	Setup* setup;
	wxFont font;
	std::unordered_map<wxString, EntryList::iterator, TextHash> texts;
};

struct Entry {
	Style* style;
	wxString text;
	PangoLayout* layout;
};

class CCache {
public:
	~CCache() { Forget(); }

	bool Draw(CairoT* cr, const wxFont& font, const wxColour& colour, const wxString& text, const wxRect& cell,
		double x, double y)
	{
		const TextLibrary& lib = Library();
		Style* style = FindStyle(FindSetup(cr), font);
		PangoLayout* layout = nullptr;
		auto found = style->texts.find(text);
		if (found != style->texts.end()) {
			m_entries.splice(m_entries.begin(), m_entries, found->second);
			layout = found->second->layout;
		} else {
			const wxScopedCharBuffer utf8 = text.utf8_str();
			if (!utf8.data() || utf8.length() == 0) {
				return false;
			}
			layout = lib.layoutNew(style->setup->context);
			lib.layoutSetFontDescription(layout, font.GetNativeFontInfo()->description);
			lib.layoutSetText(layout, utf8.data(), static_cast<int>(utf8.length()));
			font.GTKSetPangoAttrs(layout);
			m_entries.push_front(Entry{style, text, layout});
			style->texts.emplace(text, m_entries.begin());
			while (m_entries.size() > MaxTexts) {
				DropEntry(std::prev(m_entries.end()));
			}
		}
		// What the toolkit's graphics context does for a clipped text, its
		// rectangle path made straight on the Cairo context.
		lib.save(cr);
		lib.rectangle(cr, cell.x, cell.y, cell.width, cell.height);
		lib.clip(cr);
		lib.setSourceRgba(cr, colour.Red() / 255.0, colour.Green() / 255.0, colour.Blue() / 255.0,
			colour.Alpha() / 255.0);
		lib.moveTo(cr, x, y);
		lib.showLayout(cr, layout);
		lib.restore(cr);
		return true;
	}

	void Forget()
	{
		while (!m_entries.empty()) {
			DropEntry(m_entries.begin());
		}
		m_styles.clear();
		for (std::unique_ptr<Setup>& setup : m_setups) {
			Library().objectUnref(setup->context);
		}
		m_setups.clear();
	}

	size_t Size() const { return m_entries.size(); }

private:
	Setup* FindSetup(CairoT* cr)
	{
		const TextLibrary& lib = Library();
		OptionsPtr options = MergedOptions(cr);
		CairoMatrix matrix;
		lib.getMatrix(cr, &matrix);
		for (std::unique_ptr<Setup>& setup : m_setups) {
			if (setup->xx == matrix.xx && setup->yx == matrix.yx && setup->xy == matrix.xy && setup->yy == matrix.yy
				&& lib.optionsEqual(setup->options.get(), options.get())) {
				return setup.get();
			}
		}
		if (m_setups.size() >= MaxSetups) {
			DropSetup(m_setups.front().get());
		}
		std::unique_ptr<Setup> setup(new Setup);
		setup->options = std::move(options);
		setup->xx = matrix.xx;
		setup->yx = matrix.yx;
		setup->xy = matrix.xy;
		setup->yy = matrix.yy;
		// As a layout made for this Cairo context would get it.
		setup->context = lib.fontMapCreateContext(lib.fontMapGetDefault());
		lib.updateContext(cr, setup->context);
		m_setups.push_back(std::move(setup));
		return m_setups.back().get();
	}

	Style* FindStyle(Setup* setup, const wxFont& font)
	{
		if (m_lastStyle && m_lastStyle->setup == setup && m_lastStyle->font.IsSameAs(font)) {
			return m_lastStyle;
		}
		for (std::unique_ptr<Style>& style : m_styles) {
			if (style->setup == setup && style->font == font
				&& style->font.GetUnderlined() == font.GetUnderlined()
				&& style->font.GetStrikethrough() == font.GetStrikethrough()) {
				m_lastStyle = style.get();
				return m_lastStyle;
			}
		}
		if (m_styles.size() >= MaxStyles) {
			DropStyle(m_styles.front().get());
		}
		m_styles.emplace_back(new Style{setup, font, {}});
		m_lastStyle = m_styles.back().get();
		return m_lastStyle;
	}

	void DropEntry(EntryList::iterator entry)
	{
		entry->style->texts.erase(entry->text);
		Library().objectUnref(entry->layout);
		m_entries.erase(entry);
	}

	void DropStyle(Style* style)
	{
		for (auto it = m_entries.begin(); it != m_entries.end();) {
			const auto next = std::next(it);
			if (it->style == style) {
				DropEntry(it);
			}
			it = next;
		}
		if (m_lastStyle == style) {
			m_lastStyle = nullptr;
		}
		for (auto it = m_styles.begin(); it != m_styles.end(); ++it) {
			if (it->get() == style) {
				m_styles.erase(it);
				break;
			}
		}
	}

	void DropSetup(Setup* setup)
	{
		for (size_t i = m_styles.size(); i-- > 0;) {
			if (m_styles[i]->setup == setup) {
				DropStyle(m_styles[i].get());
			}
		}
		for (auto it = m_setups.begin(); it != m_setups.end(); ++it) {
			if (it->get() == setup) {
				Library().objectUnref(setup->context);
				m_setups.erase(it);
				break;
			}
		}
	}

	EntryList m_entries;
	std::vector<std::unique_ptr<Style>> m_styles;
	std::vector<std::unique_ptr<Setup>> m_setups;
	Style* m_lastStyle = nullptr;
};

CCache* g_cache = nullptr;

// The kept texts go before the toolkit shuts down.
class CCellTextCacheModule : public wxModule {
public:
	bool OnInit() override { return true; }
	void OnExit() override { CellTextCache::Forget(); }

private:
	wxDECLARE_DYNAMIC_CLASS(CCellTextCacheModule);
};

wxIMPLEMENT_DYNAMIC_CLASS(CCellTextCacheModule, wxModule);

#endif // __WXGTK3__

} // namespace

namespace CellTextCache {

bool Draw(wxGraphicsContext& context, const wxFont& font, const wxColour& colour, const wxString& text,
	const wxRect& cell, double x, double y)
{
#ifdef __WXGTK3__
	if (!Library().ready || !font.IsOk() || context.GetRenderer() != wxGraphicsRenderer::GetCairoRenderer()) {
		return false;
	}
	CairoT* cr = static_cast<CairoT*>(context.GetNativeContext());
	if (!cr) {
		return false;
	}
	if (!g_cache) {
		g_cache = new CCache;
	}
	return g_cache->Draw(cr, font, colour, text, cell, x, y);
#else
	(void)context;
	(void)font;
	(void)colour;
	(void)text;
	(void)cell;
	(void)x;
	(void)y;
	return false;
#endif
}

void Forget()
{
#ifdef __WXGTK3__
	delete g_cache;
	g_cache = nullptr;
#endif
}

size_t Size()
{
#ifdef __WXGTK3__
	return g_cache ? g_cache->Size() : 0;
#else
	return 0;
#endif
}

size_t Capacity()
{
	return MaxTexts;
}

} // namespace CellTextCache
