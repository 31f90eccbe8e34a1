#pragma once

// Receives, while it lives, what the file lists and downloads tell the
// search results, and keeps the hashes in the order they came.

#include "base/Hash.h"
#include "servers/SearchResultUpdates.h"

#include <vector>

namespace tolvo_test {

class SearchResultRecorder : public ISearchResultUpdates {
public:
	SearchResultRecorder() { SetSearchResultUpdates(this); }
	~SearchResultRecorder() override { SetSearchResultUpdates(nullptr); }
	SearchResultRecorder(const SearchResultRecorder&) = delete;
	SearchResultRecorder& operator=(const SearchResultRecorder&) = delete;

	void UpdateResultStatus(const CMD4Digest& hash) override { hashes.push_back(hash); }

	std::vector<CMD4Digest> hashes;
};

} // namespace tolvo_test
