#pragma once

// The search-expression parser: a typed search text becomes a token list in
// prefix order, with the operators AND, OR and NOT (meaning "and not")
// marked by a leading soft hyphen (U+00AD) so that a quoted word AND stays a
// word. Adjacent words are joined by an implicit AND; an AND-only
// expression comes out as one token, its words joined by blanks. A text
// that is only "ed2k::" and 32 hexadecimal digits gives that one token.
//
// The scanner and the parser are generated from SearchExpressionScanner.l
// and SearchExpressionGrammar.y. They keep their state in process-wide
// variables: one parse at a time, on the main thread.

#include <wx/string.h>

#include <cstddef>
#include <vector>

class SearchExpressionParser {
public:
	// The operator tokens of a token list.
	static const wxString& OperatorAnd();
	static const wxString& OperatorOr();
	static const wxString& OperatorNot();
	static bool IsOperator(const wxString& token);

	// More than this many operators make an expression too complex.
	static constexpr size_t MaxOperators = 10;

	struct Outcome {
		// 0 accepted, 1 aborted, 2 the parse stack would exceed 10000 entries.
		int code = 1;
		std::vector<wxString> tokens;
		// In the order they were found; a search with any of them is refused,
		// even when code is 0.
		std::vector<wxString> errors;
	};

	// Parses the text (handed to the scanner as UTF-8, up to a first NUL).
	static Outcome Parse(const wxString& text);

	// The final action of the grammar: stores the expression's token list as
	// the parse result (AND-only lists joined into one token) and reports an
	// expression with more than MaxOperators operators as too complex.
	static void FinishExpression(const std::vector<wxString>& tokens);
};

// Appends a message to the errors of the parse that runs.
void AddSearchExpressionError(const wxString& message);

// The scanner's input for the next parse; the text must stay alive until
// the parse has ended.
void SearchExpressionScannerSetInput(const char* text, size_t length);
