#pragma once

// The upload bandwidth throttler: one thread from start-up to shutdown that
// writes every outgoing stream byte. It wakes up in small steps, earns a byte
// budget from the upload limit and the time that passed, and spends it first
// on the sockets with protocol (control) data and then on the sockets of the
// upload slots, each in turn.
//
// Locks, always taken in this order: the send lock (the control queues, the
// upload-socket list and the sending itself), then a socket's own lock (taken
// inside the socket's send routines), then the temporary-queue lock (the two
// queues that other threads fill through QueueControlSocket). A caller that
// holds a socket's lock may queue that socket but must never call
// RemoveSocket, InsertFileSocket or TakeSentBytes.

#include "net/ThrottledSocket.h"

#include <wx/thread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// What the pacing loop asks of the world: the clock, the sleep and the
// upload limit. The default one uses the monotonic millisecond clock and the
// "/Pexil/MaxUpload" setting; tests give a simulated clock instead.
class UploadThrottlerEnvironment {
public:
	virtual ~UploadThrottlerEnvironment() = default;
	// Milliseconds, monotonic.
	virtual uint64_t GetTicks() = 0;
	// Sleeps about ms milliseconds, or less once Wake or Nudge was called.
	virtual void Sleep(uint32_t ms) = 0;
	// Ends the current sleep and every later one at once (the thread ends).
	virtual void Wake() = 0;
	// Ends the current sleep, or the next one when none runs now: new data
	// waits to be sent.
	virtual void Nudge() = 0;
	// Sleeps as Sleep does, ending early also once one of the descriptors
	// polls writable (streams that would block).
	virtual void WaitWritable(const std::vector<int>& descriptors, uint32_t ms) = 0;
	// The upload limit in kB/s; 0 for none.
	virtual uint16_t GetMaxUpload() = 0;
};

class UploadBandwidthThrottler : public wxThread {
public:
	// Fragment sizes of the sending step (bytes), and the rate below which
	// the small ones are used (bytes per second).
	static constexpr uint32_t MinimumFragment = 1300;
	static constexpr uint32_t DoubleSendSize = 2600;
	static constexpr uint32_t SmallFragment = 536;
	static constexpr uint32_t SmallFragmentRate = 6144;
	// What one step may spend when there is no limit: more than any socket
	// takes before its stream would block.
	static constexpr int64_t UnlimitedStepBudget = int64_t(1) << 32;
	// The longest idle sleep (ms).
	static constexpr uint32_t MaxSleep = 1000;
	// A loop longer than its sleep by this much is logged and cut (ms).
	static constexpr uint32_t MaxLoopOverrun = 2000;

	// Starts the thread at once. Null: the real clock and settings.
	explicit UploadBandwidthThrottler(std::unique_ptr<UploadThrottlerEnvironment> environment = nullptr);
	// Ends the thread when it still runs.
	~UploadBandwidthThrottler() override;

	UploadBandwidthThrottler(const UploadBandwidthThrottler&) = delete;
	UploadBandwidthThrottler& operator=(const UploadBandwidthThrottler&) = delete;

	// Queues a socket that has control data; one that wrote before (hasSent)
	// is served first. Any thread, also while the socket's own lock is held.
	// Ignored once the thread ends; a socket may be queued several times.
	// Ends an idle sleep, so that the data leaves at once.
	void QueueControlSocket(ThrottledControlSocket* socket, bool hasSent);
	// An upload socket has new file data: ends an idle sleep. Any thread;
	// calls from the throttler's own thread are ignored.
	void WakeUp();
	// Puts an upload socket at index (or at the end when the list is
	// shorter), removing it first from where it was. Ignores null.
	void InsertFileSocket(size_t index, ThrottledFileSocket* socket);
	// Takes the socket out of every queue and the upload-socket list. After
	// it returns the throttler no longer calls the socket. Never call it
	// while holding the socket's own lock.
	void RemoveSocket(ThrottledControlSocket* socket);

	// Bytes sent since the last call (control and file data), and the
	// control bytes among them; both counters start again at 0.
	uint64_t TakeSentBytes(uint64_t* controlBytes = nullptr);

	// Loops the thread has run (each a sleep or wait and at most one
	// sending step); for tests that check it does not spin.
	uint64_t GetLoopCount() const { return m_loops; }

	// Stops the thread and waits for it (shutdown). Later calls do nothing.
	void EndThread();

	// The budget rules of one loop, exposed for tests.
	// Bytes per second that may be sent; 0 when there is no limit, and then
	// every step may send whatever the sockets take.
	static uint32_t GetAllowedRate(uint16_t maxUpload);
	// How long the loop sleeps before the next step (allowedRate 0: no
	// limit).
	static uint32_t GetSleepTarget(int64_t bytesToSpend, uint32_t allowedRate, uint32_t sleepTime);

protected:
	ExitCode Entry() override;

private:
	typedef std::deque<ThrottledControlSocket*> ControlQueue;

	// The caller holds the send lock.
	bool RemoveFileSocket(ThrottledFileSocket* socket);
	void RemoveControlSocket(ThrottledControlSocket* socket);
	// What a sending step found of streams that would block while data
	// waited: whether any did, whether one of them offered nothing to wait
	// on, and the descriptors of the others.
	struct Blocked {
		bool any = false;
		bool unwaitable = false;
		std::vector<int> descriptors;
	};
	// One sending step with a budget; returns the bytes spent. The caller
	// holds the send lock.
	uint64_t SendStep(int64_t bytesToSpend, uint32_t minFragment, uint32_t doubleSendSize,
		uint64_t now, uint64_t& controlSpent, Blocked& blocked);

	std::unique_ptr<UploadThrottlerEnvironment> m_environment;
	std::atomic<bool> m_running{true};
	bool m_threadStarted = false;

	std::mutex m_sendLock;
	std::mutex m_tempQueueLock;
	ControlQueue m_controlQueue;
	ControlQueue m_priorityControlQueue;
	ControlQueue m_tempControlQueue;
	ControlQueue m_tempPriorityControlQueue;
	std::deque<ThrottledFileSocket*> m_fileSockets;

	std::atomic<uint64_t> m_sentSinceLastCall{0};
	std::atomic<uint64_t> m_controlSentSinceLastCall{0};

	// Remembered between loops: where the equal-share pass goes on.
	size_t m_rememberedSlot = 0;
	std::atomic<uint64_t> m_loops{0};
};
