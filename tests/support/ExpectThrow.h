#pragma once

// Checks on the exceptions of the CVeskException family.

#include "base/Exceptions.h"

#include <gtest/gtest.h>
#include <wx/string.h>

#include <functional>

namespace tolvo_test {

// Runs fn and checks that it throws Ex with exactly the description given.
template <typename Ex>
void ExpectThrowText(const std::function<void()>& fn, const char* description)
{
	try {
		fn();
		ADD_FAILURE() << "no exception, expected: " << description;
	} catch (const Ex& e) {
		EXPECT_EQ(e.GetDescription(), wxString::FromUTF8(description));
	} catch (const CVeskException& e) {
		ADD_FAILURE() << "wrong exception: " << e.what().ToStdString();
	}
}

} // namespace tolvo_test
