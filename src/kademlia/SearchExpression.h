#pragma once

// The search expression a Kademlia keyword request may carry, and the tree
// the receiving node builds from it to match its keyword entries.
//
// The encoding is a prefix form; each node starts with a one-byte kind:
//   0x00  boolean: operator u8 (0 AND, 1 OR, 2 NOT = and not), left, right
//   0x01  string term: u16 length and UTF-8 bytes (split into words)
//   0x02  meta term: value (u16 length and UTF-8 bytes), then tag id u8
//   0x03  numeric term: value u32, comparison u8, tag id u8
//   0x08  numeric term: value u64, comparison u8, tag id u8
// Comparison codes: 0 "=", 1 ">", 2 "<", 3 ">=", 4 "<=", 5 "<>". A path from
// the root to a term holds at most 24 nodes.

#include "base/Tag.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

class CFileDataIO;

namespace Kademlia {

enum SearchTermType : uint8_t {
	SEARCH_AND = 0,
	SEARCH_OR = 1,
	SEARCH_NOT = 2,
	SEARCH_STRING = 3,
	SEARCH_META = 4,
	SEARCH_GREATER_EQUAL = 5,
	SEARCH_LESS_EQUAL = 6,
	SEARCH_GREATER = 7,
	SEARCH_LESS = 8,
	SEARCH_EQUAL = 9,
	SEARCH_NOT_EQUAL = 10
};

// Node kinds and comparison codes of the encoding.
enum SearchExpressionKind : uint8_t {
	SEARCH_KIND_BOOLEAN = 0x00,
	SEARCH_KIND_STRING = 0x01,
	SEARCH_KIND_META = 0x02,
	SEARCH_KIND_NUMERIC32 = 0x03,
	SEARCH_KIND_NUMERIC64 = 0x08
};

enum SearchComparison : uint8_t {
	SEARCH_CMP_EQUAL = 0,
	SEARCH_CMP_GREATER = 1,
	SEARCH_CMP_LESS = 2,
	SEARCH_CMP_GREATER_EQUAL = 3,
	SEARCH_CMP_LESS_EQUAL = 4,
	SEARCH_CMP_NOT_EQUAL = 5
};

// A path from the root to a term may hold this many nodes.
constexpr int SEARCH_EXPRESSION_MAX_DEPTH = 24;

struct SearchTermNode {
	SearchTermType type = SEARCH_AND;
	// Meta terms: a string tag; comparisons: a 64-bit integer tag.
	std::unique_ptr<CTag> tag;
	// String terms: the lower-cased words.
	std::vector<wxString> words;
	// Boolean nodes.
	std::unique_ptr<SearchTermNode> left;
	std::unique_ptr<SearchTermNode> right;
	// A rough price of matching the subtree against an entry: tag terms
	// are cheap, name terms scan the name. Matching has no side effects,
	// so a boolean node may try its cheaper side first (rightFirst) with
	// the same result.
	uint8_t cost = 1;
	bool rightFirst = false;

	// "=", ">", "<", ">=", "<=", "<>" for comparisons; empty otherwise.
	const wxChar* GetSymbol() const;
};

// Reads one expression from the position (call with depth 0). Null when the
// expression is refused: too deep, an unknown kind, operator or comparison
// (each logged). Reading past the end throws CEOFException.
std::unique_ptr<SearchTermNode> CreateSearchExpressionTree(CFileDataIO& data, int depth = 0);

// The node type of a comparison code; false for codes 6 and above.
bool SearchTermTypeOfComparison(uint8_t comparison, SearchTermType& type);

} // namespace Kademlia
