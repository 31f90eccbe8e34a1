#pragma once

// CTextFormatter: a type-safe printf-style formatter. The format text is
// parsed once; values are then fed one at a time with operator%:
//
//     CTextFormatter(_("%s has %u parts")) % name % count
//
// Each value is converted by its own type, whatever the specifier names, so
// a mismatch never reads garbage: a value the specifier cannot show leaves
// that specifier as written. Specifiers may be numbered ("%2$s") so that a
// translation can reorder the values. Invalid specifiers stay in the text
// literally and take no value; surplus values are ignored. Nothing here
// throws.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class CFilePath;

class CTextFormatter {
public:
	explicit CTextFormatter(const wxChar* format);
	explicit CTextFormatter(const wxString& format);

	// Unsigned integers are fed as unsigned 64-bit values, signed ones as
	// signed 64-bit values (sign-extended).
	CTextFormatter& operator%(unsigned short value);
	CTextFormatter& operator%(unsigned int value);
	CTextFormatter& operator%(unsigned long value);
	CTextFormatter& operator%(unsigned long long value);
	CTextFormatter& operator%(int value);
	CTextFormatter& operator%(long value);
	CTextFormatter& operator%(long long value);
	// A character.
	CTextFormatter& operator%(wchar_t value);
	// Single floats arrive here too.
	CTextFormatter& operator%(double value);
	// Texts.
	CTextFormatter& operator%(const wxString& value);
	CTextFormatter& operator%(const wxChar* value);
	CTextFormatter& operator%(const char* value);
	CTextFormatter& operator%(const wxCStrData& value);
	// A path, as its printable name.
	CTextFormatter& operator%(const CFilePath& value);
	// Any other pointer: its value.
	CTextFormatter& operator%(const void* value);

	// The text with every value fed so far; specifiers still waiting for
	// their value show as written.
	wxString GetString() const;

private:
	enum class ValueKind { Text, Character, Signed, Unsigned, Double, Pointer };

	struct Value {
		ValueKind kind;
		wxString text;
		wchar_t character = 0;
		int64_t sint = 0;
		uint64_t uint = 0;
		double dbl = 0.0;
		uintptr_t pointer = 0;
	};

	struct Specifier {
		unsigned argIndex = 0; // 1-based; 0 fills itself ("%%", "%m")
		wxChar flag = 0;       // 0 = none
		unsigned width = 0;    // 0 = none
		int precision = -1;    // -1 = none
		wxChar conversion = 0;
		size_t start = 0;      // position of the "%"
		size_t end = 0;        // one past the conversion character
		wxString output;
	};

	void Parse();
	bool ParseSpecifier(Specifier& spec) const;
	CTextFormatter& Feed(const Value& value);
	void Apply(Specifier& spec, const Value& value) const;

	std::vector<Specifier> m_specifiers;
	wxString m_format;
	unsigned m_fed = 0;
};
