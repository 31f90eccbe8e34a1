%{
// Grammar of search expressions: words with implicit AND between adjacent
// words, the operators AND, OR and NOT (and not), parentheses, and a single
// hash link. The result is a token list in prefix order, operators marked
// with a soft hyphen.

#include "servers/SearchExpressionParser.h"

#include <vector>

int yylex();

namespace {

using TokenList = std::vector<wxString>;

void yyerror(const char* message)
{
	AddSearchExpressionError(wxString::FromUTF8(message));
}

// op, then the left list, then the right list; both operands are freed.
TokenList* Combine(const wxString& op, TokenList* left, TokenList* right)
{
	TokenList* list = new TokenList;
	list->reserve(1 + left->size() + right->size());
	list->push_back(op);
	list->insert(list->end(), left->begin(), left->end());
	list->insert(list->end(), right->begin(), right->end());
	delete left;
	delete right;
	return list;
}

} // namespace

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
%}

%union {
	wxString* text;
	std::vector<wxString>* list;
}

%token <text> TOK_STRING
%token TOK_AND TOK_OR TOK_NOT
%token <text> TOK_ED2K_LINK

%type <list> searchexpr and_strings

%destructor { delete $$; } <text> <list>

%left TOK_OR
%left TOK_AND
%left TOK_NOT

%%

action
	: searchexpr
		{ SearchExpressionParser::FinishExpression(*$1); delete $1; YYACCEPT; }
	| TOK_ED2K_LINK
		{ SearchExpressionParser::FinishExpression(TokenList{*$1}); delete $1; YYACCEPT; }
	| searchexpr error
		{ yyerror("Undefined search expression error"); delete $1; YYABORT; }
	;

searchexpr
	: and_strings
		{ $$ = $1; }
	| searchexpr TOK_AND searchexpr
		{ $$ = Combine(SearchExpressionParser::OperatorAnd(), $1, $3); }
	| searchexpr TOK_OR searchexpr
		{ $$ = Combine(SearchExpressionParser::OperatorOr(), $1, $3); }
	| searchexpr TOK_NOT searchexpr
		{ $$ = Combine(SearchExpressionParser::OperatorNot(), $1, $3); }
	| '(' searchexpr ')'
		{ $$ = $2; }
	| searchexpr TOK_OR error
		{ yyerror("Missing right operand for OR on search expression"); delete $1; $$ = nullptr; YYABORT; }
	| searchexpr TOK_NOT error
		{ yyerror("Missing operand for NOT on search expression"); delete $1; $$ = nullptr; YYABORT; }
	| '(' error
		{ yyerror("Missing left parenthesis on search expression"); $$ = nullptr; YYABORT; }
	| '(' searchexpr error
		{ yyerror("Missing closing parenthesis on search expression"); delete $2; $$ = nullptr; YYABORT; }
	| TOK_AND error
		{ yyerror("Missing left operand for AND on search expression"); $$ = nullptr; YYABORT; }
	| TOK_OR error
		{ yyerror("Missing left operand for OR on search expression"); $$ = nullptr; YYABORT; }
	| TOK_NOT error
		{ yyerror("Missing left operand for NOT on search expression (?)"); $$ = nullptr; YYABORT; }
	;

and_strings
	: TOK_STRING
		{ $$ = new TokenList{*$1}; delete $1; }
	| and_strings TOK_STRING
		{ $$ = Combine(SearchExpressionParser::OperatorAnd(), $1, new TokenList{*$2}); delete $2; }
	;

%%
