// A core started, stopped and started again in one process: the second core
// loads its IP filter and hashes its shared files as the first did, so no
// state of the first run's shutdown is left behind.
#include "app/App.h"
#include "app/IPFilter.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

namespace {

constexpr int WAIT_MS = 20000; // a guard only: the tests run under sanitizers

// The code of 10.1.2.3 (the first octet in the lowest byte).
constexpr uint32_t FILTERED_CODE = 10u | (1u << 8) | (2u << 16) | (3u << 24);
constexpr uint32_t OTHER_CODE = 11u | (1u << 8) | (2u << 16) | (3u << 24);

TEST(CoreRestart, ASecondCoreInOneProcessLoadsItsFilterAndHashesItsFiles)
{
	tolvo_test::EventLoopFixture loop;
	tolvo_test::TempDir dir;
	const std::string config = dir.File("cfg");
	const std::string shared = dir.File("shared");
	tolvo_test::WriteNodeConfig(config, 1);
	tolvo_test::WriteFileBytes(config + "/ipfilter_static.dat", "10.0.0.0 - 10.255.255.255 , 0 , mine\n");
	::mkdir(shared.c_str(), 0700);
	tolvo_test::WriteFileBytes(config + "/shareddir.dat", shared + "\n");

	for (int run = 1; run <= 2; ++run) {
		SCOPED_TRACE(testing::Message() << "run " << run);
		// Each run shares a file of its own, which the start-up hashes.
		const std::string file = shared + "/run" + std::to_string(run) + ".bin";
		tolvo_test::WriteFileBytes(file, std::string(1000 + run, 'x'));
		tolvo_test::HeadlessApp node;
		ASSERT_TRUE(node.Start(config));
		CdarnoApp& app = node.App();
		ASSERT_TRUE(loop.PumpUntil([&] { return app.ipFilter->IsReady(); }, WAIT_MS));
		EXPECT_TRUE(app.ipFilter->IsFiltered(FILTERED_CODE));
		EXPECT_FALSE(app.ipFilter->IsFiltered(OTHER_CODE));
		EXPECT_TRUE(loop.PumpUntil([&] { return app.sharedFiles->GetCount() == static_cast<size_t>(run); }, WAIT_MS));
		node.Stop();
	}
}

} // namespace
