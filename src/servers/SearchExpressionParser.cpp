#include "servers/SearchExpressionParser.h"

#include <cstring>
#include <stdexcept>

int yyparse();
int yylex_destroy();

namespace {

// The lists the scanner and the parser fill during a parse.
std::vector<wxString> s_errors;
std::vector<wxString> s_result;

} // namespace

const wxString& SearchExpressionParser::OperatorAnd()
{
	static const wxString token = wxString(wxUniChar(0xAD)) + wxT("AND");
	return token;
}

const wxString& SearchExpressionParser::OperatorOr()
{
	static const wxString token = wxString(wxUniChar(0xAD)) + wxT("OR");
	return token;
}

const wxString& SearchExpressionParser::OperatorNot()
{
	static const wxString token = wxString(wxUniChar(0xAD)) + wxT("NOT");
	return token;
}

bool SearchExpressionParser::IsOperator(const wxString& token)
{
	return token == OperatorAnd() || token == OperatorOr() || token == OperatorNot();
}

void AddSearchExpressionError(const wxString& message)
{
	s_errors.push_back(message);
}

void SearchExpressionParser::FinishExpression(const std::vector<wxString>& tokens)
{
	size_t ands = 0;
	size_t others = 0;
	for (const wxString& token : tokens) {
		if (token == OperatorAnd()) {
			++ands;
		} else if (token == OperatorOr() || token == OperatorNot()) {
			++others;
		}
	}
	if (ands + others > MaxOperators) {
		AddSearchExpressionError(wxT("Search expression is too complex"));
	}

	s_result.clear();
	if (ands > 0 && others == 0) {
		// An AND-only expression travels as one string of words.
		wxString joined;
		for (const wxString& token : tokens) {
			if (token == OperatorAnd() || token.empty()) {
				continue;
			}
			if (!joined.empty()) {
				joined += wxT(' ');
			}
			joined += token;
		}
		s_result.push_back(joined);
	} else if (tokens.size() == 1 && tokens.front().empty()) {
		// Nothing to search for.
	} else {
		s_result = tokens;
	}
}

SearchExpressionParser::Outcome SearchExpressionParser::Parse(const wxString& text)
{
	s_errors.clear();
	s_result.clear();

	// The soft hyphen marks the operators of the token list: typed into a
	// word it would turn the word into an operator. It is invisible anyway.
	wxString input(text);
	input.Replace(wxString(wxUniChar(0xAD)), wxString());
	const wxScopedCharBuffer utf8 = input.utf8_str();
	const char* bytes = utf8.data() ? utf8.data() : "";
	SearchExpressionScannerSetInput(bytes, std::strlen(bytes));

	Outcome outcome;
	try {
		outcome.code = yyparse();
	} catch (const std::runtime_error& e) {
		// A scanner failure; it was printed already.
		AddSearchExpressionError(wxString::FromUTF8(e.what()));
		outcome.code = 1;
	}
	yylex_destroy();
	SearchExpressionScannerSetInput(nullptr, 0);

	outcome.tokens.swap(s_result);
	outcome.errors.swap(s_errors);
	return outcome;
}
