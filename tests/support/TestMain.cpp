// Shared main of every core test binary: brings up wxBase (no display) and
// runs GoogleTest.
#include "base/FilePath.h"

#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
	::testing::InitGoogleTest(&argc, argv);
	wxInitializer initializer;
	if (!initializer.IsOk()) {
		fprintf(stderr, "Failed to initialise wxWidgets\n");
		return 1;
	}
	CFilePath::InitFileNameConversion();
	return RUN_ALL_TESTS();
}
