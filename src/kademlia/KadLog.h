#pragma once

// Debug lines of the Kademlia code: the text is only built when its
// category is shown, so the busy paths (the routing tree, nodes.dat) pay
// nothing for lines nobody reads. Critical lines are always logged.

#include "base/Logger.h"

#define KAD_DEBUG(category, text)                                          \
	do {                                                                   \
		if (theLogger.IsEnabled(category)) {                               \
			AddDebugLogLineN((category), (text));                          \
		}                                                                  \
	} while (0)
