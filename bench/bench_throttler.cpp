// The upload bandwidth throttler in real time: the process's CPU use while
// the throttler is idle and while it feeds two upload sockets that take all
// they are offered at "/Pexil/MaxUpload" 5, 50 and 500 kB/s, and the rate it
// reached (the unit tests check pacing on a simulated clock; this is the
// check against the wall clock); and its CPU use with upload sockets whose
// streams are full and stay full (stalled slot holders), waited for through
// their descriptors, or, as a stream that offers none is, looked at every
// millisecond.
//
// Counters: cpu_pct (CPU time of the whole process over wall time, in
// percent of one core; the benchmark's own thread only sleeps), rate_kBps
// and rate_error_pct (the rate reached against the limit).

#include "base/Platform.h"
#include "base/Preferences.h"
#include "net/UploadBandwidthThrottler.h"

#include <benchmark/benchmark.h>

#include <wx/init.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Takes every byte offered, in whole fragments, as a packet socket with
// endless file data does.
class SinkSocket : public ThrottledFileSocket {
public:
	SendResult SendControlOnly(uint32_t, uint32_t) override { return SendResult(); }
	SendResult SendControlAndFile(uint32_t maxBytes, uint32_t minFragSize) override
	{
		const uint64_t fragment = minFragSize == 0 ? 1 : minFragSize;
		SendResult result;
		result.sentBytesStandard = uint32_t((uint64_t(maxBytes) + fragment - 1) / fragment * fragment);
		m_sent += result.sentBytesStandard;
		m_lastSend = GetMillisecondTicks();
		return result;
	}
	uint64_t GetLastSendTick() const override { return m_lastSend; }
	uint32_t GetBytesWanted() override { return 0; }

	uint64_t Sent() const { return m_sent; }

private:
	std::atomic<uint64_t> m_sent{0};
	std::atomic<uint64_t> m_lastSend{0};
};

double ProcessCpuSeconds()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
		+ double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Arg: the limit in kB/s, 0 for an idle throttler (no sockets).
void BM_ThrottlerCpu(benchmark::State& state)
{
	const uint16_t limit = static_cast<uint16_t>(state.range(0));
	const auto window = std::chrono::seconds(3);
	double cpu = 0;
	double wall = 0;
	uint64_t sent = 0;
	for (auto _ : state) {
		CPreferenceStore::MaxUpload = limit == 0 ? 50 : limit;
		SinkSocket first;
		SinkSocket second;
		UploadBandwidthThrottler throttler;
		if (limit != 0) {
			throttler.InsertFileSocket(0, &first);
			throttler.InsertFileSocket(1, &second);
		}
		// Let the idle back-off settle before measuring.
		std::this_thread::sleep_for(std::chrono::seconds(2));
		const uint64_t sentBefore = first.Sent() + second.Sent();
		const double cpuBefore = ProcessCpuSeconds();
		const auto start = std::chrono::steady_clock::now();
		std::this_thread::sleep_for(window);
		const double cpuAfter = ProcessCpuSeconds();
		const auto end = std::chrono::steady_clock::now();
		const uint64_t sentAfter = first.Sent() + second.Sent();
		throttler.EndThread();
		cpu += cpuAfter - cpuBefore;
		wall += std::chrono::duration<double>(end - start).count();
		sent += sentAfter - sentBefore;
	}
	state.counters["cpu_pct"] = 100.0 * cpu / wall;
	if (limit != 0) {
		const double rate = double(sent) / wall / 1024.0;
		state.counters["rate_kBps"] = rate;
		state.counters["rate_error_pct"] = 100.0 * (rate - limit) / limit;
	}
}

BENCHMARK(BM_ThrottlerCpu)->Arg(0)->Arg(5)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A slot holder whose stream takes nothing: a socket pair whose send buffer
// was filled and is never read.
class StalledSocket : public ThrottledFileSocket {
public:
	explicit StalledSocket(bool offerDescriptor)
		: m_offer(offerDescriptor)
	{
		if (::socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair) != 0) {
			std::abort();
		}
		::fcntl(m_pair[0], F_SETFL, O_NONBLOCK);
		const std::vector<char> bytes(65536, 'x');
		while (::send(m_pair[0], bytes.data(), bytes.size(), MSG_DONTWAIT) > 0) {
		}
	}
	~StalledSocket() override
	{
		::close(m_pair[0]);
		::close(m_pair[1]);
	}
	SendResult SendControlOnly(uint32_t, uint32_t) override { return SendResult(); }
	SendResult SendControlAndFile(uint32_t, uint32_t) override
	{
		m_lastSend = GetMillisecondTicks();
		SendResult result;
		result.blocked = true;
		result.waitDescriptor = m_offer ? m_pair[0] : -1;
		return result;
	}
	uint64_t GetLastSendTick() const override { return m_lastSend; }
	uint32_t GetBytesWanted() override { return 0; }

private:
	bool m_offer;
	int m_pair[2];
	std::atomic<uint64_t> m_lastSend{0};
};

// Args: stalled sockets; 1 when they offer a descriptor to wait on, 0 when
// not (every millisecond, as all full streams were looked at before).
void BM_ThrottlerStalledCpu(benchmark::State& state)
{
	const size_t count = static_cast<size_t>(state.range(0));
	const bool offer = state.range(1) != 0;
	double cpu = 0;
	double wall = 0;
	uint64_t loops = 0;
	for (auto _ : state) {
		CPreferenceStore::MaxUpload = 0;
		std::vector<std::unique_ptr<StalledSocket>> sockets;
		UploadBandwidthThrottler throttler;
		for (size_t i = 0; i < count; ++i) {
			sockets.push_back(std::make_unique<StalledSocket>(offer));
			throttler.InsertFileSocket(i, sockets.back().get());
		}
		std::this_thread::sleep_for(std::chrono::seconds(2));
		const uint64_t loopsBefore = throttler.GetLoopCount();
		const double cpuBefore = ProcessCpuSeconds();
		const auto start = std::chrono::steady_clock::now();
		std::this_thread::sleep_for(std::chrono::seconds(3));
		const double cpuAfter = ProcessCpuSeconds();
		const auto end = std::chrono::steady_clock::now();
		loops += throttler.GetLoopCount() - loopsBefore;
		throttler.EndThread();
		cpu += cpuAfter - cpuBefore;
		wall += std::chrono::duration<double>(end - start).count();
	}
	state.counters["cpu_pct"] = 100.0 * cpu / wall;
	state.counters["loops_per_s"] = double(loops) / wall;
}

BENCHMARK(BM_ThrottlerStalledCpu)
	->Args({20, 0})
	->Args({20, 1})
	->Args({40, 0})
	->Args({40, 1})
	->Iterations(1)
	->Unit(benchmark::kMillisecond)
	->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
	wxInitializer toolkit;
	if (!toolkit.IsOk()) {
		return 1;
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
