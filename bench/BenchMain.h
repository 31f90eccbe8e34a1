#pragma once

// The main of a benchmark program that also offers a command of its own:
// "<program> <option> <argument>" runs the command instead of the
// benchmarks.

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>

namespace tolvo_bench {

inline int RunBenchmarksOr(int argc, char** argv, const char* option, const std::function<int(const char*)>& command)
{
	if (argc == 3 && std::strcmp(argv[1], option) == 0) {
		return command(argv[2]);
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}

} // namespace tolvo_bench
