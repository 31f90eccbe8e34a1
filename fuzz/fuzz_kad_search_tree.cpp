// Reads arbitrary bytes as the search expression of a Kademlia keyword
// request. A refused expression is no tree; an accepted one is at most 24
// nodes deep on every path, and matching it against keyword entries ends
// with a plain answer.
#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "kademlia/Entry.h"
#include "kademlia/SearchExpression.h"

#include <cstdint>
#include <cstdlib>

namespace {

int Depth(const Kademlia::SearchTermNode& node)
{
	int below = 0;
	if (node.left) {
		below = Depth(*node.left);
	}
	if (node.right) {
		below = std::max(below, Depth(*node.right));
	}
	return below + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::unique_ptr<CMemFile> input = tolvo_fuzz::InputFile(data, size);
	if (!input) {
		return 0;
	}
	std::unique_ptr<Kademlia::SearchTermNode> tree;
	try {
		tree = Kademlia::CreateSearchExpressionTree(*input, 0);
	} catch (const CVeskException&) {
		return 0;
	}
	if (!tree) {
		return 0;
	}
	if (Depth(*tree) > Kademlia::SEARCH_EXPRESSION_MAX_DEPTH) {
		std::abort();
	}
	Kademlia::CKeyEntry entry;
	entry.SetFileName(wxT("The Holiday.Film-2021.avi"));
	entry.size = 700000000;
	entry.tags.push_back(CTag(Kademlia::TAG_FILETYPE, wxString(wxT("Video"))));
	entry.tags.push_back(CTag(Kademlia::TAG_SOURCES, 12, 32));
	Kademlia::CKeyEntry bare;
	entry.MatchesExpression(*tree);
	bare.MatchesExpression(*tree);
	return 0;
}
