/*
 * Turns the prefix-encoded search expression of a keyword request into a tree of SearchTermNode
 * objects by recursive descent. One call consumes one node from the stream, and a boolean node
 * calls itself for its left and then its right operand, so the stream position is the only parse
 * state. Terms are lower-cased and given a cost on the way up, from which the boolean nodes choose
 * the operand to try first. A refusal at any level returns null through all callers, and the
 * partly built tree is freed by its owning pointers.
 */
#include "kademlia/SearchExpression.h"

#include "base/FileDataIO.h"
#include "base/Logger.h"
#include "kademlia/Entry.h"

#include <algorithm>

namespace Kademlia {

namespace {

bool IsWordSeparator(wxUniChar c)
{
	static const wxString separators(wxT(" ()[]{}<>,._-!?:;\\/\""));
	return separators.Find(c) != wxNOT_FOUND;
}

// Runs of separators yield no empty words, and short or repeated words are kept: "a--b.a" gives a,
// b, a. Text made only of separators gives an empty list.
std::vector<wxString> SplitWords(const wxString& text)
{
	std::vector<wxString> words;
	wxString word;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		if (IsWordSeparator(*it)) {
			if (!word.empty()) {
				words.push_back(word);
				word.clear();
			}
		} else {
			word += *it;
		}
	}
	if (!word.empty()) {
		words.push_back(word);
	}
	return words;
}

} // namespace

const wxChar* SearchTermNode::GetSymbol() const
{
	switch (type) {
	case SEARCH_EQUAL: return wxT("=");
	case SEARCH_GREATER: return wxT(">");
	case SEARCH_LESS: return wxT("<");
	case SEARCH_GREATER_EQUAL: return wxT(">=");
	case SEARCH_LESS_EQUAL: return wxT("<=");
	case SEARCH_NOT_EQUAL: return wxT("<>");
	default: return wxT("");
	}
}

bool SearchTermTypeOfComparison(uint8_t comparison, SearchTermType& type)
{
	// Indexed by the comparison code, because the enum values follow another order: code 1 gives
	// SEARCH_GREATER (7), code 3 gives SEARCH_GREATER_EQUAL (5).
	static const SearchTermType types[] = {
		SEARCH_EQUAL, SEARCH_GREATER, SEARCH_LESS, SEARCH_GREATER_EQUAL, SEARCH_LESS_EQUAL, SEARCH_NOT_EQUAL};
	if (comparison >= sizeof(types) / sizeof(types[0])) {
		return false;
	}
	type = types[comparison];
	return true;
}

std::unique_ptr<SearchTermNode> CreateSearchExpressionTree(CFileDataIO& data, int depth)
{
	// Checked before any byte is read, which bounds the recursion whatever the data holds: the
	// root runs at depth 0, the 24th node of a path at 23, and a 25th is refused.
	if (depth >= SEARCH_EXPRESSION_MAX_DEPTH) {
		AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("***NOTE: Search expression tree exceeds depth limit!"));
		return nullptr;
	}
	++depth;

	const uint8_t kind = data.ReadUInt8();
	std::unique_ptr<SearchTermNode> node(new SearchTermNode);
	switch (kind) {
	case SEARCH_KIND_BOOLEAN: {
		const uint8_t op = data.ReadUInt8();
		if (op > SEARCH_NOT) {
			AddDebugLogLineN(LOGCAT_KAD_SEARCH,
				wxString::Format(wxT("*** Unknown boolean search operator 0x%02x (CreateSearchExpressionTree)"),
					unsigned(op)));
			return nullptr;
		}
		// The cast relies on the operator codes 0 to 2 being equal to the first three
		// SearchTermType values.
		node->type = static_cast<SearchTermType>(op);
		node->left = CreateSearchExpressionTree(data, depth);
		if (!node->left) {
			return nullptr;
		}
		node->right = CreateSearchExpressionTree(data, depth);
		if (!node->right) {
			return nullptr;
		}
		// The sum is formed as int and capped, so that large trees do not wrap to a low cost. A
		// string term (4) joined with a numeric term (1) costs 5 and tries the numeric side first
		// if it is on the right; a tie keeps the left side first.
		node->cost = uint8_t(std::min(255, node->left->cost + node->right->cost));
		node->rightFirst = node->right->cost < node->left->cost;
		return node;
	}
	case SEARCH_KIND_STRING:
		node->type = SEARCH_STRING;
		node->words = SplitWords(data.ReadString(true).Lower());
		node->cost = 4;
		return node;
	case SEARCH_KIND_META: {
		const wxString value = data.ReadString(true).Lower();
		const uint8_t tagId = data.ReadUInt8();
		node->type = SEARCH_META;
		node->tag.reset(new CTag(tagId, value));
		// The file format is read from the name.
		node->cost = tagId == TAG_FILEFORMAT ? 4 : 1;
		return node;
	}
	case SEARCH_KIND_NUMERIC32:
	case SEARCH_KIND_NUMERIC64: {
		const uint64_t value = kind == SEARCH_KIND_NUMERIC32 ? data.ReadUInt32() : data.ReadUInt64();
		const uint8_t comparison = data.ReadUInt8();
		SearchTermType type;
		if (!SearchTermTypeOfComparison(comparison, type)) {
			AddDebugLogLineN(LOGCAT_KAD_SEARCH,
				wxString::Format(wxT("*** Unknown integer search op=0x%02x (CreateSearchExpressionTree)"),
					unsigned(comparison)));
			return nullptr;
		}
		const uint8_t tagId = data.ReadUInt8();
		node->type = type;
		// Both widths are stored as 64-bit tags, so a matcher has one integer form to compare; the
		// cost stays at the default 1.
		node->tag.reset(new CTag(tagId, value, 64));
		return node;
	}
	default:
		AddDebugLogLineN(LOGCAT_KAD_SEARCH,
			wxString::Format(wxT("*** Unknown search op=0x%02x (CreateSearchExpressionTree)"), unsigned(kind)));
		return nullptr;
	}
}

} // namespace Kademlia
