// The upload bandwidth throttler on a simulated clock: the thread runs for
// real, but its clock only moves when it sleeps, and it parks once the clock
// reaches the time the test asked for. Everything the fake sockets record is
// read while the thread is parked.
#include "net/UploadBandwidthThrottler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kStart = 1000000;

class SimulatedClock : public UploadThrottlerEnvironment {
public:
	uint64_t GetTicks() override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_now;
	}

	// Time passes only here. A sleep that reaches the time the test asked
	// for parks the thread in the middle of it; a nudge ends it where it
	// stands (the thread takes it once the test lets it run again).
	void Sleep(uint32_t ms) override { SleepOrWait(ms, nullptr); }

	// A wait for full streams: as a sleep, and it also ends once the test
	// says a stream takes data again (MakeWritable).
	void WaitWritable(const std::vector<int>& descriptors, uint32_t ms) override { SleepOrWait(ms, &descriptors); }

	void SleepOrWait(uint32_t ms, const std::vector<int>* descriptors)
	{
		std::unique_lock<std::mutex> lock(m_lock);
		m_sleeps.push_back(ms);
		if (descriptors != nullptr) {
			++m_waits;
			m_waitedFor = *descriptors;
		}
		const uint64_t wakeAt = m_now + ms;
		while (m_now < wakeAt && !m_woken) {
			if (m_nudged) {
				m_nudged = false;
				++m_nudgedSleeps;
				break;
			}
			if (descriptors != nullptr && m_writable) {
				m_writable = false;
				break;
			}
			if (m_now >= m_limit) {
				m_parked = true;
				m_changed.notify_all();
				m_changed.wait(lock, [this] { return m_woken || m_now < m_limit; });
				m_parked = false;
				continue;
			}
			m_now = std::min(wakeAt, m_limit);
		}
	}

	void Wake() override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_woken = true;
		m_changed.notify_all();
	}

	void Nudge() override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_nudged = true;
	}

	// A full stream takes data again: ends the current (or next) wait.
	void MakeWritable()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_writable = true;
	}
	size_t Waits()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_waits;
	}
	std::vector<int> WaitedFor()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_waitedFor;
	}

	uint16_t GetMaxUpload() override { return m_maxUpload; }

	// Lets the thread run until the clock has reached tick, then waits until
	// it is parked again.
	void RunUntil(uint64_t tick)
	{
		std::unique_lock<std::mutex> lock(m_lock);
		m_limit = tick;
		m_changed.notify_all();
		m_changed.wait(lock, [this] { return m_parked && m_now >= m_limit; });
	}
	// Waits for the first park (the thread's first sleep).
	void WaitParked()
	{
		std::unique_lock<std::mutex> lock(m_lock);
		m_changed.wait(lock, [this] { return m_parked; });
	}

	std::vector<uint32_t> Sleeps()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_sleeps;
	}
	size_t NudgedSleeps()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_nudgedSleeps;
	}

	std::atomic<uint16_t> m_maxUpload{0};

private:
	std::mutex m_lock;
	std::condition_variable m_changed;
	uint64_t m_now = kStart;
	uint64_t m_limit = kStart;
	bool m_parked = false;
	bool m_woken = false;
	bool m_nudged = false;
	bool m_writable = false;
	size_t m_nudgedSleeps = 0;
	size_t m_waits = 0;
	std::vector<int> m_waitedFor;
	std::vector<uint32_t> m_sleeps;
};

// Calls made by the throttler, in order, across all sockets of a test.
struct CallLog {
	struct Call {
		std::string socket;
		bool controlOnly;
		uint32_t maxBytes;
		uint32_t minFragment;
		uint64_t tick;
		uint32_t sent;
	};
	std::vector<Call> calls;
};

// Writes as a packet socket does: the limit is rounded up to whole fragments
// (within 32 bits), and everything up to it is written while there is data.
uint32_t Rounded(uint32_t maxBytes, uint32_t minFragment)
{
	const uint64_t fragment = minFragment == 0 ? 1 : minFragment;
	const uint64_t rounded = (uint64_t(maxBytes) + fragment - 1) / fragment * fragment;
	return uint32_t(std::min<uint64_t>(rounded, UINT32_MAX / fragment * fragment));
}

class FakeSocket : public ThrottledFileSocket {
public:
	FakeSocket(std::string name, CallLog& log, SimulatedClock& clock)
		: m_name(std::move(name)), m_log(log), m_clock(clock)
	{
	}

	SendResult SendControlOnly(uint32_t maxBytes, uint32_t minFragment) override
	{
		SendResult result;
		result.sentBytesControl = std::min<uint64_t>(m_control, Rounded(maxBytes, minFragment));
		m_log.calls.push_back({m_name, true, maxBytes, minFragment, m_clock.GetTicks(), result.sentBytesControl});
		m_control -= result.sentBytesControl;
		controlSent += result.sentBytesControl;
		if (m_control > 0 && m_throttler != nullptr) {
			m_throttler->QueueControlSocket(this, true);
		}
		return result;
	}

	SendResult SendControlAndFile(uint32_t maxBytes, uint32_t minFragment) override
	{
		m_lastSend = m_clock.GetTicks();
		SendResult result;
		if (m_blocked) {
			result.blocked = true;
			result.waitDescriptor = m_waitDescriptor;
		} else if (m_fileData) {
			result.sentBytesStandard = uint32_t(std::min<uint64_t>(Rounded(maxBytes, minFragment), m_fileLeft));
			m_fileLeft -= result.sentBytesStandard;
		}
		m_log.calls.push_back({m_name, false, maxBytes, minFragment, m_lastSend, result.sentBytesStandard});
		fileSent += result.sentBytesStandard;
		return result;
	}

	uint64_t GetLastSendTick() const override { return m_lastSend; }
	uint32_t GetBytesWanted() override { return m_bytesWanted; }

	// Control bytes to send; the socket re-queues itself as a packet socket
	// does while some are left.
	void AddControl(uint64_t bytes, UploadBandwidthThrottler* throttler)
	{
		m_control += bytes;
		m_throttler = throttler;
	}

	uint64_t fileSent = 0;
	uint64_t controlSent = 0;
	bool m_fileData = true;
	// File bytes the socket still has queued.
	uint64_t m_fileLeft = UINT64_MAX;
	// The stream takes nothing (would block) while data waits; what it
	// offers to wait on then (-1: nothing).
	bool m_blocked = false;
	int m_waitDescriptor = -1;
	uint32_t m_bytesWanted = 0;
	uint64_t m_lastSend = kStart;

private:
	std::string m_name;
	CallLog& m_log;
	SimulatedClock& m_clock;
	uint64_t m_control = 0;
	UploadBandwidthThrottler* m_throttler = nullptr;
};

class ThrottlerTest : public ::testing::Test {
protected:
	void Start(uint16_t maxUpload)
	{
		auto clock = std::make_unique<SimulatedClock>();
		m_clock = clock.get();
		m_clock->m_maxUpload = maxUpload;
		m_throttler = std::make_unique<UploadBandwidthThrottler>(std::move(clock));
		m_clock->WaitParked();
	}

	FakeSocket& AddSocket(const std::string& name)
	{
		m_sockets.push_back(std::make_unique<FakeSocket>(name, m_log, *m_clock));
		return *m_sockets.back();
	}

	void TearDown() override
	{
		if (m_throttler) {
			m_throttler->EndThread();
		}
	}

	CallLog m_log;
	SimulatedClock* m_clock = nullptr;
	std::vector<std::unique_ptr<FakeSocket>> m_sockets;
	std::unique_ptr<UploadBandwidthThrottler> m_throttler;
};

TEST(ThrottlerRules, AllowedRateAndSleepTarget)
{
	// A limit in kB/s; 0 stands for none.
	EXPECT_EQ(0u, UploadBandwidthThrottler::GetAllowedRate(0));
	EXPECT_EQ(5u * 1024u, UploadBandwidthThrottler::GetAllowedRate(5));
	EXPECT_EQ(65535u * 1024u, UploadBandwidthThrottler::GetAllowedRate(65535));
	// Without a limit the loop never waits for budget.
	EXPECT_EQ(1u, UploadBandwidthThrottler::GetSleepTarget(-535, 0, 1));

	// A budget below one byte sleeps just long enough to earn one, and never
	// less than the idle sleep.
	EXPECT_EQ(1u, UploadBandwidthThrottler::GetSleepTarget(1, 5120, 1));
	EXPECT_EQ(625u, UploadBandwidthThrottler::GetSleepTarget(500, 5120, 625));
	EXPECT_EQ(2u, UploadBandwidthThrottler::GetSleepTarget(0, 512000, 1));
	EXPECT_EQ(106u, UploadBandwidthThrottler::GetSleepTarget(-535, 5120, 1));
	EXPECT_EQ(1000u, UploadBandwidthThrottler::GetSleepTarget(-535, 5120, 1000));
}

// A 30 s transfer over two upload sockets stays within 5% of the limit, and
// the two sockets share it evenly.
TEST_F(ThrottlerTest, PacesUploadsAtTheLimit)
{
	for (uint16_t limit : {5, 50, 500, 65534}) {
		SCOPED_TRACE(limit);
		m_log.calls.clear();
		m_sockets.clear();
		Start(limit);
		FakeSocket& first = AddSocket("a");
		FakeSocket& second = AddSocket("b");
		m_throttler->InsertFileSocket(0, &first);
		m_throttler->InsertFileSocket(1, &second);
		m_clock->RunUntil(kStart + 30000);

		const double expected = double(limit) * 1024.0 * 30.0;
		const double sent = double(first.fileSent + second.fileSent);
		EXPECT_NEAR(expected, sent, expected * 0.05);
		// At the highest limit a step earns far more than the double-send
		// size, and sockets that take all they are offered do not share.
		if (limit != 65534) {
			EXPECT_NEAR(double(first.fileSent), double(second.fileSent), sent * 0.05);
		}
		// Small fragments below 6 kB/s.
		for (const CallLog::Call& call : m_log.calls) {
			ASSERT_EQ(limit == 5 ? 536u : 2600u, call.minFragment);
		}
		EXPECT_EQ(uint64_t(sent), m_throttler->TakeSentBytes());
		EXPECT_EQ(0u, m_throttler->TakeSentBytes());
		m_throttler->EndThread();
		m_throttler.reset();
	}
}

// Control data is sent before file data in the same step, sockets that wrote
// before ahead of the others, and a socket with more control data left
// comes again in later steps.
TEST_F(ThrottlerTest, ControlDataGoesFirst)
{
	Start(50);
	FakeSocket& upload = AddSocket("upload");
	FakeSocket& fresh = AddSocket("fresh");
	FakeSocket& old = AddSocket("old");
	m_throttler->InsertFileSocket(0, &upload);
	fresh.AddControl(100, m_throttler.get());
	old.AddControl(6000, m_throttler.get());
	m_throttler->QueueControlSocket(&fresh, false);
	m_throttler->QueueControlSocket(&old, true);
	m_clock->RunUntil(kStart + 5000);

	ASSERT_GE(m_log.calls.size(), 3u);
	EXPECT_EQ("old", m_log.calls[0].socket);
	EXPECT_TRUE(m_log.calls[0].controlOnly);
	EXPECT_EQ(1300u, m_log.calls[0].minFragment);
	// The first step's budget was spent on the first socket; the second one
	// and the upload follow.
	size_t firstFresh = 0;
	size_t firstUpload = 0;
	for (size_t i = 0; i < m_log.calls.size(); ++i) {
		if (firstFresh == 0 && m_log.calls[i].socket == "fresh") {
			firstFresh = i;
		}
		if (firstUpload == 0 && m_log.calls[i].socket == "upload") {
			firstUpload = i;
		}
	}
	EXPECT_GT(firstFresh, 0u);
	EXPECT_GT(firstUpload, 0u);
	EXPECT_EQ(100u, fresh.controlSent);
	EXPECT_EQ(6000u, old.controlSent);

	uint64_t control = 0;
	const uint64_t sent = m_throttler->TakeSentBytes(&control);
	EXPECT_EQ(6100u, control);
	EXPECT_EQ(sent, control + upload.fileSent);
}

// With three upload sockets and a large budget the equal share pass offers
// the double-send size to the first two and the rest to the third; sockets
// that send nothing are walked at most twice per step.
TEST_F(ThrottlerTest, EqualSharePassOffers)
{
	Start(65535);
	FakeSocket* sockets[3] = {&AddSocket("0"), &AddSocket("1"), &AddSocket("2")};
	for (size_t i = 0; i < 3; ++i) {
		m_throttler->InsertFileSocket(i, sockets[i]);
	}
	// The first step after 100 ms earns far more than any socket sends.
	m_log.calls.clear();
	m_clock->RunUntil(kStart + 100);
	ASSERT_GE(m_log.calls.size(), 3u);
	EXPECT_EQ(2600u, m_log.calls[0].maxBytes);
	EXPECT_EQ(2600u, m_log.calls[1].maxBytes);
	EXPECT_GT(m_log.calls[2].maxBytes, 100000u);
	EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}),
		(std::vector<std::string>{m_log.calls[0].socket, m_log.calls[1].socket, m_log.calls[2].socket}));

	for (FakeSocket* socket : sockets) {
		socket->m_fileData = false;
	}
	m_log.calls.clear();
	const size_t sleepsBefore = m_clock->Sleeps().size();
	m_clock->RunUntil(kStart + 200);
	const size_t steps = m_clock->Sleeps().size() - sleepsBefore;
	EXPECT_LE(m_log.calls.size(), steps * 6);
	EXPECT_GE(m_log.calls.size(), 6u);
}

// An upload socket not called for a second gets what it wants in the
// trickle pass, with the normal fragment size.
TEST_F(ThrottlerTest, TricklePassServesLateSockets)
{
	Start(5);
	FakeSocket& late = AddSocket("late");
	late.m_bytesWanted = 5000;
	late.m_fileData = false;
	late.m_lastSend = kStart - 5000;
	m_throttler->InsertFileSocket(0, &late);
	m_clock->RunUntil(kStart + 10);
	ASSERT_FALSE(m_log.calls.empty());
	EXPECT_EQ(5000u, m_log.calls[0].maxBytes);
	EXPECT_EQ(536u, m_log.calls[0].minFragment);
}

// Idle, the throttler sleeps longer and longer, up to a second.
TEST_F(ThrottlerTest, IdleThrottlerBacksOff)
{
	Start(500);
	m_clock->RunUntil(kStart + 60000);
	const std::vector<uint32_t> sleeps = m_clock->Sleeps();
	ASSERT_GE(sleeps.size(), 8u);
	EXPECT_EQ((std::vector<uint32_t>{5, 25, 125, 625, 1000}), std::vector<uint32_t>(sleeps.begin() + 1, sleeps.begin() + 6));
	for (size_t i = 6; i < sleeps.size(); ++i) {
		ASSERT_EQ(1000u, sleeps[i]);
	}
	// About one wake-up a second.
	EXPECT_LE(sleeps.size(), 66u);
}

// A socket queued for control data (also still in a temporary queue) or put
// into the upload list and then removed is never called.
TEST_F(ThrottlerTest, RemovedSocketIsNeverCalled)
{
	Start(50);
	FakeSocket& gone = AddSocket("gone");
	FakeSocket& stays = AddSocket("stays");
	gone.AddControl(1000, m_throttler.get());
	stays.AddControl(1000, m_throttler.get());
	m_throttler->QueueControlSocket(&gone, false);
	m_throttler->QueueControlSocket(&gone, true);
	m_throttler->QueueControlSocket(&stays, false);
	m_throttler->InsertFileSocket(0, &gone);
	m_throttler->InsertFileSocket(5, &stays);
	// Inserting again moves it rather than adding it twice.
	m_throttler->InsertFileSocket(0, &stays);
	m_throttler->RemoveSocket(&gone);
	m_throttler->InsertFileSocket(0, nullptr);
	m_clock->RunUntil(kStart + 3000);

	for (const CallLog::Call& call : m_log.calls) {
		ASSERT_EQ("stays", call.socket);
	}
	EXPECT_EQ(1000u, stays.controlSent);
	EXPECT_GT(stays.fileSent, 0u);
}

// After the thread ended nothing is queued and removal is harmless; ending
// twice is fine.
TEST_F(ThrottlerTest, EndThreadStopsEverything)
{
	Start(50);
	FakeSocket& socket = AddSocket("late");
	m_throttler->EndThread();
	socket.AddControl(100, m_throttler.get());
	m_throttler->QueueControlSocket(&socket, false);
	m_throttler->InsertFileSocket(0, &socket);
	m_throttler->RemoveSocket(&socket);
	m_throttler->EndThread();
	EXPECT_TRUE(m_log.calls.empty());
}

// Without a limit every step lets each socket write what it has: 200 MB of
// file data and 5 MB of control data all leave in the first step, in the
// normal fragment sizes.
TEST_F(ThrottlerTest, NoLimitHoldsNothingBack)
{
	Start(0);
	FakeSocket& big = AddSocket("big");
	FakeSocket& small = AddSocket("small");
	FakeSocket& control = AddSocket("control");
	big.m_fileLeft = 200000000;
	small.m_fileLeft = 1000000;
	control.AddControl(5000000, m_throttler.get());
	m_throttler->InsertFileSocket(0, &big);
	m_throttler->InsertFileSocket(1, &small);
	m_throttler->QueueControlSocket(&control, false);
	const uint64_t first = m_clock->GetTicks();
	m_clock->RunUntil(first + 10);

	EXPECT_EQ(200000000u, big.fileSent);
	EXPECT_EQ(1000000u, small.fileSent);
	EXPECT_EQ(5000000u, control.controlSent);
	uint64_t sentInFirstStep = 0;
	for (const CallLog::Call& call : m_log.calls) {
		ASSERT_NE(536u, call.minFragment);
		if (call.tick == first) {
			sentInFirstStep += call.sent;
		}
	}
	EXPECT_EQ(206000000u, sentInFirstStep);
	uint64_t controlBytes = 0;
	EXPECT_EQ(206000000u, m_throttler->TakeSentBytes(&controlBytes));
	EXPECT_EQ(5000000u, controlBytes);
}

// A stream that would block while data waits is looked at again every
// millisecond, with a limit or without; once it is idle the loop backs off.
TEST_F(ThrottlerTest, FullStreamIsPolledWithoutBackingOff)
{
	for (uint16_t limit : {0, 500}) {
		SCOPED_TRACE(limit);
		Start(limit);
		FakeSocket& full = AddSocket("full");
		full.m_blocked = true;
		m_throttler->InsertFileSocket(0, &full);
		const uint64_t start = m_clock->GetTicks();
		const size_t before = m_clock->Sleeps().size();
		m_clock->RunUntil(start + 2000);
		std::vector<uint32_t> sleeps = m_clock->Sleeps();
		ASSERT_GT(sleeps.size(), before + 1000);
		for (size_t i = before + 1; i < sleeps.size(); ++i) {
			ASSERT_LE(sleeps[i], 2u) << i;
		}

		full.m_blocked = false;
		full.m_fileData = false;
		m_clock->RunUntil(start + 10000);
		sleeps = m_clock->Sleeps();
		EXPECT_EQ(1000u, sleeps.back());
		m_throttler->EndThread();
		m_throttler.reset();
	}
}

// Data queued from another thread ends an idle sleep: it leaves at once, not
// up to a second later. The throttler's own re-queueing does not cut its
// sleeps short.
TEST_F(ThrottlerTest, NewDataEndsAnIdleSleep)
{
	Start(0);
	FakeSocket& upload = AddSocket("upload");
	upload.m_fileData = false;
	m_throttler->InsertFileSocket(0, &upload);
	m_clock->RunUntil(kStart + 5000);
	ASSERT_EQ(1000u, m_clock->Sleeps().back());

	// File data: the socket's owner wakes the throttler.
	upload.m_fileData = true;
	upload.m_fileLeft = 10000;
	const size_t callsBefore = m_log.calls.size();
	m_throttler->WakeUp();
	uint64_t now = m_clock->GetTicks();
	m_clock->RunUntil(now + 1);
	EXPECT_EQ(10000u, upload.fileSent);
	ASSERT_GT(m_log.calls.size(), callsBefore);
	EXPECT_EQ(now, m_log.calls[callsBefore].tick);

	// Control data: queueing the socket is enough.
	m_clock->RunUntil(now + 5000);
	ASSERT_EQ(1000u, m_clock->Sleeps().back());
	const size_t nudgedBefore = m_clock->NudgedSleeps();
	FakeSocket& control = AddSocket("control");
	control.AddControl(100, m_throttler.get());
	m_throttler->QueueControlSocket(&control, false);
	now = m_clock->GetTicks();
	m_clock->RunUntil(now + 1);
	EXPECT_EQ(100u, control.controlSent);
	EXPECT_EQ(1u, m_clock->NudgedSleeps() - nudgedBefore);

	// A limited socket that keeps control data queues itself again from the
	// throttler's thread, step after step, without nudging it.
	m_throttler->EndThread();
	m_throttler.reset();
	Start(5);
	FakeSocket& chatty = AddSocket("chatty");
	chatty.AddControl(50000, m_throttler.get());
	m_throttler->QueueControlSocket(&chatty, true);
	m_clock->RunUntil(m_clock->GetTicks() + 5000);
	EXPECT_GT(chatty.controlSent, 20000u);
	EXPECT_LT(chatty.controlSent, 50000u);
	EXPECT_EQ(1u, m_clock->NudgedSleeps());
}

// Stalled slot holders (streams that take nothing while their data waits)
// that can say when they take data again are waited for: over ten
// simulated seconds the loop runs as often as when idle, not every
// millisecond, and a stream that drains ends the wait at once.
TEST_F(ThrottlerTest, StalledStreamsAreWaitedForNotPolled)
{
	for (uint16_t limit : {0, 500}) {
		for (size_t stalled : {20, 40}) {
			SCOPED_TRACE(std::to_string(limit) + " kB/s, " + std::to_string(stalled) + " streams");
			Start(limit);
			std::vector<FakeSocket*> sockets;
			for (size_t i = 0; i < stalled; ++i) {
				FakeSocket& socket = AddSocket("stalled" + std::to_string(i));
				socket.m_blocked = true;
				socket.m_waitDescriptor = int(100 + i);
				m_throttler->InsertFileSocket(i, &socket);
				sockets.push_back(&socket);
			}
			const uint64_t start = m_clock->GetTicks();
			const uint64_t loopsBefore = m_throttler->GetLoopCount();
			m_clock->RunUntil(start + 10000);
			const uint64_t loops = m_throttler->GetLoopCount() - loopsBefore;
			// Backing off as when idle: 1, 5, 25, 125, 625 ms, then 1000 ms.
			EXPECT_LE(loops, 20u);
			EXPECT_GE(m_clock->Waits(), 5u);
			std::vector<int> waited = m_clock->WaitedFor();
			std::sort(waited.begin(), waited.end());
			waited.erase(std::unique(waited.begin(), waited.end()), waited.end());
			EXPECT_EQ(waited.size(), stalled);

			// One stream drains: the wait ends where it stands and the data
			// goes out at that tick.
			FakeSocket& drained = *sockets[stalled / 2];
			drained.m_blocked = false;
			drained.m_fileLeft = 5000;
			const size_t callsBefore = m_log.calls.size();
			m_clock->MakeWritable();
			const uint64_t now = m_clock->GetTicks();
			m_clock->RunUntil(now + 1);
			EXPECT_EQ(5000u, drained.fileSent);
			ASSERT_GT(m_log.calls.size(), callsBefore);
			EXPECT_EQ(now, m_log.calls[callsBefore].tick);

			m_throttler->EndThread();
			m_throttler.reset();
			m_sockets.clear();
			m_log.calls.clear();
		}
	}
}

} // namespace
