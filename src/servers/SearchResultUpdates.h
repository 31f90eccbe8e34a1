#pragma once

// What the file lists and the downloads tell the search results: a hash
// became known, started downloading, was canceled or deleted, so the
// results with that hash show another download status.
//
// The search list registers itself as the receiver once it keeps results;
// until then (and after it cleared the registration) the calls do nothing.
// Registration and calls happen on the main thread.

#include "base/Hash.h"

class ISearchResultUpdates {
public:
	virtual ~ISearchResultUpdates() = default;

	// Every search result with the hash recomputes its download status.
	virtual void UpdateResultStatus(const CMD4Digest& hash) = 0;
};

// The receiver of the calls below; null clears it. The receiver must stay
// alive until it is cleared.
void SetSearchResultUpdates(ISearchResultUpdates* receiver);

// Clears the receiver only when it is still this one.
void ClearSearchResultUpdates(ISearchResultUpdates* receiver);

// Passes the hash to the registered receiver; nothing without one.
void UpdateSearchResultStatus(const CMD4Digest& hash);
