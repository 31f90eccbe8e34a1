// Parses arbitrary bytes as a typed search text, with criteria taken from
// the first bytes. An accepted expression must be a whole prefix token list
// of at most ten operators, both packed forms must be written, and the
// Kademlia form must read back to a tree that uses every byte.
#include "FuzzSetup.h"

#include "kademlia/SearchExpression.h"
#include "servers/SearchExpressionParser.h"
#include "servers/SearchList.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void CheckPrefixList(const std::vector<wxString>& tokens)
{
	// Each operator takes two operands: a whole list needs exactly one more
	// operand than operators, and never runs out on the way.
	long needed = 1;
	size_t operators = 0;
	for (const wxString& token : tokens) {
		if (needed <= 0) {
			std::abort();
		}
		if (SearchExpressionParser::IsOperator(token)) {
			++needed;
			++operators;
		} else {
			--needed;
		}
	}
	if (!tokens.empty() && needed != 0) {
		std::abort();
	}
	if (operators > SearchExpressionParser::MaxOperators) {
		std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 4 || size > 20000) {
		return 0;
	}
	static const char* const types[] = {"", "Any", "Arc", "Audio", "Iso", "Image", "Pro", "Doc", "Video", "x"};
	SearchCriteria criteria;
	criteria.fileType = wxString::FromAscii(types[data[0] % 10]);
	criteria.sizeMin = data[1] & 1 ? uint64_t(data[1]) << 30 : 0;
	criteria.sizeMax = data[1] & 2 ? uint64_t(data[2]) << 28 : 0;
	criteria.sourcesMin = data[1] & 4 ? data[3] : 0;
	criteria.fileExtension = data[1] & 8 ? wxString(wxT("avi")) : wxString();
	const char* text = reinterpret_cast<const char*>(data + 4);
	criteria.query = wxString::FromUTF8(text, size - 4);
	if (criteria.query.empty()) {
		criteria.query = wxString(text, wxConvISO8859_1, size - 4);
	}

	const SearchExpressionParser::Outcome outcome = SearchExpressionParser::Parse(criteria.query);
	if (outcome.code == 0 && outcome.errors.empty()) {
		CheckPrefixList(outcome.tokens);
	}

	bool largeFiles = false;
	std::vector<wxString> errors;
	const std::unique_ptr<CMemFile> server =
		CSearchList::PackSearchRequest(criteria, largeFiles, CSearchList::ServerRequest, errors);
	const std::unique_ptr<CMemFile> kad =
		CSearchList::PackSearchRequest(criteria, largeFiles, CSearchList::KadRequest, errors);
	if (bool(server) != bool(kad)) {
		std::abort();
	}
	if (kad && kad->GetLength() > 0) {
		kad->ResetPosition();
		try {
			if (!Kademlia::CreateSearchExpressionTree(*kad) || kad->GetPosition() != kad->GetLength()) {
				std::abort();
			}
		} catch (...) {
			std::abort();
		}
	}
	return 0;
}
