/*
 * Turns a printf-style text into a list of specifiers and fills them in as values arrive. The
 * constructors run Parse, which records each valid specifier with its position in the text and the
 * number of the value it waits for, its output preset to its own spelling. Every operator% wraps
 * its argument in a Value and ends in Feed, which counts the value and passes it to Apply for the
 * specifiers waiting for that number. Apply rebuilds a C conversion that fits the value's real
 * type, so the format text itself never reaches snprintf. GetString then joins the literal text
 * and the outputs.
 */
#include "base/Format.h"

#include "base/FilePath.h"

#include <wx/intl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

// Widths, precisions and positions above this make a specifier invalid: no
// text of the system needs them, and a hostile translation must not make a
// formatter allocate gigabytes.
const unsigned MAX_FIELD_NUMBER = 9999;

// The letters that end a specifier. Parse stops at the first of them, so a letter missing here
// would let the scan run on into the following text.
bool IsConversion(wxChar c)
{
	switch (c) {
	case 'A': case 'C': case 'E': case 'F': case 'G': case 'S': case 'X':
	case 'a': case 'c': case 'd': case 'e': case 'f': case 'g': case 'i':
	case 'm': case 'n': case 'o': case 'p': case 's': case 'u': case 'x':
		return true;
	default:
		return false;
	}
}

// ParseSpecifier accepts at most one of these. A second flag, as in "%+-5d", fails its final
// position check and the text stays literal.
bool IsFlag(wxChar c)
{
	switch (c) {
	case ' ': case '#': case '\'': case '+': case '-': case 'I': case '0':
		return true;
	default:
		return false;
	}
}

bool IsFloating(wxChar c)
{
	switch (c) {
	case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
		return true;
	default:
		return false;
	}
}

bool IsDigit(wxChar c)
{
	return c >= '0' && c <= '9';
}

// Reads a run of digits at pos. Returns false when the number is too large.
bool ReadNumber(const wxString& text, size_t& pos, size_t end, unsigned& number)
{
	// The limit is checked after each digit, so number never exceeds 99999 in between and cannot
	// overflow. No digits at all is a success with 0, which is how a missing width is read.
	number = 0;
	while (pos < end && IsDigit(text[pos])) {
		number = number * 10 + static_cast<unsigned>(text[pos] - '0');
		if (number > MAX_FIELD_NUMBER) {
			return false;
		}
		++pos;
	}
	return true;
}

// The printf conversion rebuilt from a parsed specifier; length is the
// C length modifier that matches the argument ("ll" or none).
std::string CSpec(wxChar flag, unsigned width, int precision, const char* length, wxChar conversion)
{
	std::string spec = "%";
	if (flag) {
		spec += static_cast<char>(flag);
	}
	// Zero stands for "no width" and is left out. A "0" flag has already been added separately, so
	// "%05d" becomes "%05lli" for a signed value.
	if (width) {
		spec += std::to_string(width);
	}
	if (precision >= 0) {
		spec += '.';
		spec += std::to_string(precision);
	}
	spec += length;
	spec += static_cast<char>(conversion);
	return spec;
}

// T must be the exact type that spec names, because snprintf cannot check it: long long or
// unsigned long long with "ll", double without a modifier.
template <typename T>
wxString PrintC(const std::string& spec, T value)
{
	char small[64];
	int n = std::snprintf(small, sizeof small, spec.c_str(), value);
	if (n < 0) {
		return wxString();
	}
	// snprintf returns the length without the terminating zero, so 63 characters still fit here
	// and 64 need the larger buffer.
	if (static_cast<size_t>(n) < sizeof small) {
		return wxString(small, wxConvLibc, static_cast<size_t>(n));
	}
	// One byte more than the text, for the terminating zero that snprintf writes. The string built
	// from it leaves that byte out.
	std::string big(static_cast<size_t>(n) + 1, '\0');
	std::snprintf(&big[0], big.size(), spec.c_str(), value);
	return wxString(big.data(), wxConvLibc, static_cast<size_t>(n));
}

// Pads text with spaces to width: after it with the "-" flag, before it
// otherwise.
wxString Pad(const wxString& text, wxChar flag, unsigned width)
{
	// Text that is already wide enough is returned whole, as a width never cuts. Flags other than
	// "-" have no effect here, so "0" still pads with spaces.
	if (text.length() >= width) {
		return text;
	}
	const wxString fill(wxT(' '), width - text.length());
	return flag == '-' ? text + fill : fill + text;
}

// Set while the text of "%m" is being built, so that a translation holding
// "%m" itself cannot recurse.
thread_local bool s_inErrorText = false;

} // namespace

CTextFormatter::CTextFormatter(const wxChar* format)
	: m_format(format)
{
	Parse();
}

CTextFormatter::CTextFormatter(const wxString& format)
	: m_format(format)
{
	Parse();
}

void CTextFormatter::Parse()
{
	// Taken first, before anything here can change it.
	const int error = errno;

	// Scans for "%" from left to right, which leaves m_specifiers sorted by position and free of
	// overlaps; GetString depends on both. A lone percent sign in running text has to be written
	// "%%", as "50% of" holds the valid specifier "% o".
	const size_t length = m_format.length();
	unsigned sequence = 0;
	size_t i = 0;
	while (i < length) {
		if (m_format[i] != '%') {
			++i;
			continue;
		}
		const size_t start = i;
		if (start + 1 < length && m_format[start + 1] == '%') {
			Specifier spec;
			spec.conversion = '%';
			spec.start = start;
			spec.end = start + 2;
			spec.output = wxT("%");
			m_specifiers.push_back(spec);
			i = start + 2;
			continue;
		}

		size_t j = start + 1;
		// Any character that is neither "%" nor a conversion letter is skipped here. Whether the
		// stretch makes sense is left to ParseSpecifier.
		while (j < length && m_format[j] != '%' && !IsConversion(m_format[j])) {
			++j;
		}
		if (j >= length) {
			// Unfinished at the end of the text: stays literal.
			break;
		}
		if (m_format[j] == '%') {
			// Abandoned: the new "%" starts the next specifier.
			i = j;
			continue;
		}

		Specifier spec;
		spec.start = start;
		spec.end = j + 1;
		// A provisional number, which ParseSpecifier replaces when the text names a position. A
		// numbered specifier still uses up its place in the sequence.
		spec.argIndex = ++sequence;
		if (!ParseSpecifier(spec)) {
			// An invalid specifier gives its number back, so the next valid one receives the value
			// that would otherwise be lost.
			--sequence;
		} else {
			// Preset to the specifier as written. This is what shows until a fitting value is fed.
			spec.output = m_format.Mid(spec.start, spec.end - spec.start);
			if (spec.conversion == 'm') {
				// "%m" takes no value: in "%s %m %s" the two texts wait for values 1 and 2.
				--sequence;
				spec.argIndex = 0;
				if (!s_inErrorText) {
					s_inErrorText = true;
					// Uses the error number saved on entry, since the catalogue lookup may itself
					// change errno. The nested formatter parses with the guard set, so a "%m"
					// inside it stays as written.
					spec.output = (CTextFormatter(_("Unable to get error description for error %d")) % error).GetString();
					s_inErrorText = false;
				}
			}
			m_specifiers.push_back(spec);
		}
		i = j + 1;
	}
}

bool CTextFormatter::ParseSpecifier(Specifier& spec) const
{
	const size_t last = spec.end - 1; // the conversion character
	size_t pos = spec.start + 1;
	unsigned number = 0;

	// Position: digits followed by "$".
	size_t digitsEnd = pos;
	// Looks ahead without moving pos. In "%05d" no "$" follows the digits, so they are read again
	// below as flag "0" and width 5.
	while (digitsEnd < last && IsDigit(m_format[digitsEnd])) {
		++digitsEnd;
	}
	if (digitsEnd > pos && m_format[digitsEnd] == '$') {
		if (!ReadNumber(m_format, pos, digitsEnd, number)) {
			return false;
		}
		// An explicit 0 ("%0$s") is accepted but never filled, because Feed counts from 1.
		spec.argIndex = number;
		pos = digitsEnd + 1;
	}

	if (pos < last && IsFlag(m_format[pos])) {
		spec.flag = m_format[pos];
		++pos;
	}

	if (!ReadNumber(m_format, pos, last, number)) {
		return false;
	}
	spec.width = number;

	if (pos < last && m_format[pos] == '.') {
		++pos;
		// A "." without digits gives precision 0, as in C, which differs from -1 for no precision.
		if (!ReadNumber(m_format, pos, last, number)) {
			return false;
		}
		spec.precision = static_cast<int>(number);
	}

	if (pos < last) {
		switch (static_cast<wxChar>(m_format[pos])) {
		case 'h':
		case 'l':
			// Takes the doubled forms "hh" and "ll" as one modifier. Modifiers are only stepped
			// over, never stored, because the size comes from the value fed.
			if (pos + 1 < last && m_format[pos + 1] == m_format[pos]) {
				++pos;
			}
			++pos;
			break;
		case 'L': case 'z': case 'j': case 't': case 'q':
			++pos;
			break;
		default:
			break;
		}
	}

	// Anything left between the parsed parts and the conversion letter makes the specifier
	// invalid.
	if (pos != last) {
		return false;
	}
	spec.conversion = m_format[last];
	return true;
}

CTextFormatter& CTextFormatter::Feed(const Value& value)
{
	++m_fed;
	// The loop does not stop at the first match, so "%1$s and %1$s" shows the same value twice.
	for (Specifier& spec : m_specifiers) {
		if (spec.argIndex != m_fed) {
			continue;
		}
		// These use up their value but keep their spelling. In C, "%n" would write through a
		// pointer.
		if (spec.conversion == 'C' || spec.conversion == 'S' || spec.conversion == 'n') {
			continue;
		}
		Apply(spec, value);
	}
	return *this;
}

// Fills the output from the kind of the value. A conversion that matches no branch leaves the
// output untouched, so the specifier stays visible as written.
void CTextFormatter::Apply(Specifier& spec, const Value& value) const
{
	wxChar conv = spec.conversion;

	// Character codes, integers and doubles shown by a floating conversion.
	auto asDouble = [&spec, conv](double d) {
		spec.output = PrintC(CSpec(spec.flag, spec.width, spec.precision, "", conv), d);
	};
	auto asUnsigned = [&spec](uint64_t u, wxChar c) {
		spec.output = PrintC(CSpec(spec.flag, spec.width, spec.precision, "ll", c),
		                     static_cast<unsigned long long>(u));
	};
	auto asCharacter = [&spec](wxChar c) {
		spec.output = Pad(wxString(c), spec.flag, spec.width);
	};

	switch (value.kind) {
	case ValueKind::Text:
		if (conv == 's') {
			wxString text = value.text;
			// Precision cuts first and the width pads the rest, both in characters: "%-6.3s" with
			// "abcdef" gives "abc" and three spaces.
			if (spec.precision >= 0 && text.length() > static_cast<size_t>(spec.precision)) {
				text.Truncate(static_cast<size_t>(spec.precision));
			}
			spec.output = Pad(text, spec.flag, spec.width);
		}
		break;

	case ValueKind::Character:
		if (conv == 's' || conv == 'c') {
			asCharacter(value.character);
		} else if (conv == 'd' || conv == 'i' || conv == 'u') {
			asUnsigned(static_cast<uint32_t>(value.character), 'u');
		} else if (conv == 'o' || conv == 'x' || conv == 'X') {
			asUnsigned(static_cast<uint32_t>(value.character), conv);
		} else if (IsFloating(conv)) {
			asDouble(static_cast<double>(static_cast<uint32_t>(value.character)));
		}
		break;

	case ValueKind::Signed:
		if (conv == 'd' || conv == 's' || conv == 'u' || conv == 'i') {
			// The sign survives even under "%u", so -1 prints as "-1".
			spec.output = PrintC(CSpec(spec.flag, spec.width, spec.precision, "ll", 'i'),
			                     static_cast<long long>(value.sint));
		} else if (conv == 'o' || conv == 'x' || conv == 'X') {
			// Sign extension makes a negative value show all 64 bits: -1 under "%x" gives sixteen
			// "f".
			asUnsigned(static_cast<uint64_t>(value.sint), conv);
		} else if (conv == 'c') {
			asCharacter(static_cast<wxChar>(static_cast<uint64_t>(value.sint) & 0xFFFF));
		} else if (IsFloating(conv)) {
			asDouble(static_cast<double>(value.sint));
		}
		break;

	case ValueKind::Unsigned:
		if (conv == 'd' || conv == 'i' || conv == 's' || conv == 'u') {
			asUnsigned(value.uint, 'u');
		} else if (conv == 'o' || conv == 'x' || conv == 'X') {
			asUnsigned(value.uint, conv);
		} else if (conv == 'c') {
			asCharacter(static_cast<wxChar>(value.uint & 0xFFFF));
		} else if (IsFloating(conv)) {
			asDouble(static_cast<double>(value.uint));
		}
		break;

	case ValueKind::Double:
		if (conv == 's') {
			conv = 'g';
		}
		if (IsFloating(conv)) {
			spec.output = PrintC(CSpec(spec.flag, spec.width, spec.precision, "", conv), value.dbl);
		}
		break;

	case ValueKind::Pointer:
		if (conv == 'p' || conv == 's') {
			// At least eight digits; all of them on 64-bit systems.
			spec.output = PrintC("0x%08" PRIxPTR, value.pointer);
		}
		break;
	}
}

CTextFormatter& CTextFormatter::operator%(unsigned short value)
{
	return *this % static_cast<unsigned long long>(value);
}

CTextFormatter& CTextFormatter::operator%(unsigned int value)
{
	return *this % static_cast<unsigned long long>(value);
}

CTextFormatter& CTextFormatter::operator%(unsigned long value)
{
	return *this % static_cast<unsigned long long>(value);
}

CTextFormatter& CTextFormatter::operator%(unsigned long long value)
{
	Value v{ValueKind::Unsigned, wxString()};
	v.uint = value;
	return Feed(v);
}

CTextFormatter& CTextFormatter::operator%(int value)
{
	return *this % static_cast<long long>(value);
}

CTextFormatter& CTextFormatter::operator%(long value)
{
	return *this % static_cast<long long>(value);
}

CTextFormatter& CTextFormatter::operator%(long long value)
{
	Value v{ValueKind::Signed, wxString()};
	v.sint = value;
	return Feed(v);
}

CTextFormatter& CTextFormatter::operator%(wchar_t value)
{
	Value v{ValueKind::Character, wxString()};
	v.character = value;
	return Feed(v);
}

CTextFormatter& CTextFormatter::operator%(double value)
{
	Value v{ValueKind::Double, wxString()};
	v.dbl = value;
	return Feed(v);
}

CTextFormatter& CTextFormatter::operator%(const wxString& value)
{
	return Feed(Value{ValueKind::Text, value});
}

CTextFormatter& CTextFormatter::operator%(const wxChar* value)
{
	return *this % wxString(value);
}

CTextFormatter& CTextFormatter::operator%(const char* value)
{
	return *this % wxString(value);
}

// Catches the result of wxString::c_str(), which converts to both narrow and wide pointers and
// would otherwise be ambiguous among the overloads.
CTextFormatter& CTextFormatter::operator%(const wxCStrData& value)
{
	return *this % value.AsString();
}

CTextFormatter& CTextFormatter::operator%(const CFilePath& value)
{
	return *this % value.GetPrintableName();
}

CTextFormatter& CTextFormatter::operator%(const void* value)
{
	Value v{ValueKind::Pointer, wxString()};
	v.pointer = reinterpret_cast<uintptr_t>(value);
	return Feed(v);
}

wxString CTextFormatter::GetString() const
{
	if (m_specifiers.empty()) {
		return m_format;
	}
	wxString result;
	size_t pos = 0;
	for (const Specifier& spec : m_specifiers) {
		// Outputs are inserted and not parsed again, so a value that contains "%s" appears
		// unchanged.
		result << m_format.Mid(pos, spec.start - pos) << spec.output;
		pos = spec.end;
	}
	result << m_format.Mid(pos);
	return result;
}
