#pragma once

// The ways the save of a settings or list file can fail, tried one by one
// on a file of its own: what the failed save says, and that the previous
// file stays where the way of failing leaves it.

#include "support/FileContents.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/string.h>

#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvo_test {

// For each way: a folder of its own in dir holding the file name with the
// bytes before; prepare(folder, save) loads the file from there, changes
// what it holds and sets save to the call that saves it. The save, made
// after the file was broken, must fail and log errorLine; but for a move
// onto a folder, the previous bytes stay.
inline void ExpectFailedSaves(const TempDir& dir, const std::string& name, const std::string& before,
	const wxString& errorLine,
	const std::function<void(const std::string& folder, std::function<bool()>& save)>& prepare)
{
	struct Case {
		const char* what;
		// Breaks the save of the file at that path.
		std::function<void(const std::string&)> breakIt;
		bool keepsPrevious;
	};
	const Case cases[] = {
		// The temporary file cannot be created: a folder stands in its way.
		{"no temporary file", [](const std::string& met) { ASSERT_EQ(0, ::mkdir((met + ".new").c_str(), 0700)); },
			true},
		// The new file cannot be moved onto a folder holding a file.
		{"no move",
			[](const std::string& met) {
				ASSERT_EQ(0, ::unlink(met.c_str()));
				ASSERT_EQ(0, ::mkdir(met.c_str(), 0700));
				WriteFileBytes(met + "/inside", "x");
			},
			false},
		// A disk that fills up in the middle of the file.
		{"full disk", nullptr, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		const std::string folder = dir.File(c.what);
		ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
		const std::string met = folder + "/" + name;
		WriteFileBytes(met, before);
		std::function<bool()> save;
		prepare(folder, save);
		if (::testing::Test::HasFatalFailure()) {
			return;
		}
		LogCapture log;
		if (c.breakIt) {
			c.breakIt(met);
			EXPECT_FALSE(save());
		} else {
			ScopedFileSizeLimit disk(before.size());
			ASSERT_TRUE(disk.IsActive());
			EXPECT_FALSE(save());
		}
		EXPECT_TRUE(log.Contains(errorLine)) << log.GetText();
		if (c.keepsPrevious) {
			EXPECT_EQ(before, ReadFileBytes(met));
		}
	}
}

} // namespace tolvo_test
