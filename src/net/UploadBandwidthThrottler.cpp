#include "net/UploadBandwidthThrottler.h"

#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The real clock, an interruptible sleep and the settings of the running
// program. Sleeps are polls on an event descriptor that Wake and Nudge
// signal, beside the descriptors of full streams when there are some.
class SystemThrottlerEnvironment : public UploadThrottlerEnvironment {
public:
	SystemThrottlerEnvironment()
		: m_event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
	{
	}
	~SystemThrottlerEnvironment() override
	{
		if (m_event >= 0) {
			::close(m_event);
		}
	}

	uint64_t GetTicks() override { return GetMillisecondTicks(); }

	void Sleep(uint32_t ms) override { WaitWritable(std::vector<int>(), ms); }

	void WaitWritable(const std::vector<int>& descriptors, uint32_t ms) override
	{
		if (m_woken) {
			return;
		}
		if (m_event < 0) {
			// No event descriptor (the system refused one): sleep in steps
			// of 10 ms, so that a wake or nudge is seen soon.
			for (uint32_t slept = 0; slept < ms && !m_woken && !m_nudged.exchange(false); slept += 10) {
				std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(10, ms - slept)));
			}
			return;
		}
		std::vector<pollfd> entries;
		entries.reserve(descriptors.size() + 1);
		entries.push_back(pollfd{m_event, POLLIN, 0});
		for (int descriptor : descriptors) {
			entries.push_back(pollfd{descriptor, POLLOUT, 0});
		}
		int ready;
		do {
			ready = ::poll(entries.data(), entries.size(), static_cast<int>(ms));
		} while (ready < 0 && errno == EINTR);
		if ((entries[0].revents & POLLIN) != 0) {
			// Taken: a nudge ends one sleep.
			uint64_t count = 0;
			if (::read(m_event, &count, sizeof(count)) < 0) {
				count = 0;
			}
		}
	}

	void Wake() override
	{
		m_woken = true;
		Signal();
	}

	void Nudge() override
	{
		m_nudged = true;
		Signal();
	}

	uint16_t GetMaxUpload() override
	{
		// A plain number the main thread may change at any time; read whole.
		return __atomic_load_n(&CPreferenceStore::MaxUpload, __ATOMIC_RELAXED);
	}

private:
	void Signal()
	{
		if (m_event >= 0) {
			const uint64_t one = 1;
			if (::write(m_event, &one, sizeof(one)) < 0) {
				// Already signalled to the counter's limit: it ends the sleep.
			}
		}
	}

	const int m_event;
	std::atomic<bool> m_woken{false};
	// Only for the sleep without an event descriptor.
	std::atomic<bool> m_nudged{false};
};

// The throttler whose thread runs here, if any: its own re-queueing must not
// cut its sleeps short.
thread_local const UploadBandwidthThrottler* t_runningThrottler = nullptr;

template <typename Container, typename Value>
void EraseAll(Container& container, const Value& value)
{
	container.erase(std::remove(container.begin(), container.end(), value), container.end());
}

} // namespace

UploadBandwidthThrottler::UploadBandwidthThrottler(std::unique_ptr<UploadThrottlerEnvironment> environment)
	: wxThread(wxTHREAD_JOINABLE)
	, m_environment(environment ? std::move(environment) : std::make_unique<SystemThrottlerEnvironment>())
{
	if (Create() != wxTHREAD_NO_ERROR || Run() != wxTHREAD_NO_ERROR) {
		AddLogLineC(wxT("UploadBandwidthThrottler: could not start the upload thread."));
		m_running = false;
		return;
	}
	m_threadStarted = true;
}

UploadBandwidthThrottler::~UploadBandwidthThrottler()
{
	EndThread();
}

void UploadBandwidthThrottler::QueueControlSocket(ThrottledControlSocket* socket, bool hasSent)
{
	std::lock_guard<std::mutex> lock(m_tempQueueLock);
	if (!m_running || socket == nullptr) {
		return;
	}
	(hasSent ? m_tempPriorityControlQueue : m_tempControlQueue).push_back(socket);
	if (t_runningThrottler != this) {
		m_environment->Nudge();
	}
}

void UploadBandwidthThrottler::WakeUp()
{
	if (m_running && t_runningThrottler != this) {
		m_environment->Nudge();
	}
}

void UploadBandwidthThrottler::InsertFileSocket(size_t index, ThrottledFileSocket* socket)
{
	if (socket == nullptr) {
		return;
	}
	std::lock_guard<std::mutex> lock(m_sendLock);
	RemoveFileSocket(socket);
	index = std::min(index, m_fileSockets.size());
	m_fileSockets.insert(m_fileSockets.begin() + static_cast<std::ptrdiff_t>(index), socket);
}

bool UploadBandwidthThrottler::RemoveFileSocket(ThrottledFileSocket* socket)
{
	const auto found = std::find(m_fileSockets.begin(), m_fileSockets.end(), socket);
	if (found == m_fileSockets.end()) {
		return false;
	}
	m_fileSockets.erase(found);
	return true;
}

void UploadBandwidthThrottler::RemoveControlSocket(ThrottledControlSocket* socket)
{
	EraseAll(m_controlQueue, socket);
	EraseAll(m_priorityControlQueue, socket);
	std::lock_guard<std::mutex> lock(m_tempQueueLock);
	EraseAll(m_tempControlQueue, socket);
	EraseAll(m_tempPriorityControlQueue, socket);
}

void UploadBandwidthThrottler::RemoveSocket(ThrottledControlSocket* socket)
{
	std::lock_guard<std::mutex> lock(m_sendLock);
	if (!m_running) {
		// The thread has ended or ends after its current step, which the
		// send lock has already waited for; it empties its queues itself.
		return;
	}
	RemoveControlSocket(socket);
	// A file socket's entry is the same object seen through its derived
	// interface.
	if (ThrottledFileSocket* fileSocket = dynamic_cast<ThrottledFileSocket*>(socket)) {
		RemoveFileSocket(fileSocket);
	}
}

uint64_t UploadBandwidthThrottler::TakeSentBytes(uint64_t* controlBytes)
{
	std::lock_guard<std::mutex> lock(m_sendLock);
	const uint64_t sent = m_sentSinceLastCall.exchange(0);
	const uint64_t control = m_controlSentSinceLastCall.exchange(0);
	if (controlBytes != nullptr) {
		*controlBytes = control;
	}
	return sent;
}

void UploadBandwidthThrottler::EndThread()
{
	bool wasRunning;
	{
		std::lock_guard<std::mutex> lock(m_sendLock);
		wasRunning = m_running.exchange(false);
	}
	if (!wasRunning || !m_threadStarted) {
		return;
	}
	m_environment->Wake();
	Wait();
	m_threadStarted = false;
}

uint32_t UploadBandwidthThrottler::GetAllowedRate(uint16_t maxUpload)
{
	return uint32_t(maxUpload) * 1024u;
}

uint32_t UploadBandwidthThrottler::GetSleepTarget(int64_t bytesToSpend, uint32_t allowedRate, uint32_t sleepTime)
{
	if (bytesToSpend >= 1 || allowedRate == 0) {
		return sleepTime;
	}
	// Just long enough to earn one byte, and a little more.
	const int64_t target = (1 - bytesToSpend) * 1000 / int64_t(allowedRate) + 2;
	return static_cast<uint32_t>(std::max<int64_t>(target, sleepTime));
}

uint64_t UploadBandwidthThrottler::SendStep(int64_t bytesToSpend, uint32_t minFragment, uint32_t doubleSendSize,
	uint64_t now, uint64_t& controlSpent, Blocked& blocked)
{
	{
		std::lock_guard<std::mutex> lock(m_tempQueueLock);
		m_priorityControlQueue.insert(
			m_priorityControlQueue.end(), m_tempPriorityControlQueue.begin(), m_tempPriorityControlQueue.end());
		m_controlQueue.insert(m_controlQueue.end(), m_tempControlQueue.begin(), m_tempControlQueue.end());
		m_tempPriorityControlQueue.clear();
		m_tempControlQueue.clear();
	}

	const uint64_t budget = static_cast<uint64_t>(bytesToSpend);
	uint64_t spent = 0;
	controlSpent = 0;
	blocked = Blocked();
	auto account = [&](const SendResult& result) {
		spent += uint64_t(result.sentBytesStandard) + result.sentBytesControl;
		controlSpent += result.sentBytesControl;
		if (result.blocked) {
			blocked.any = true;
			if (result.waitDescriptor >= 0) {
				blocked.descriptors.push_back(result.waitDescriptor);
			} else {
				blocked.unwaitable = true;
			}
		}
	};
	// What is left of the budget as a send call's limit.
	auto left = [&]() {
		return static_cast<uint32_t>(std::min<uint64_t>(budget - spent, std::numeric_limits<uint32_t>::max()));
	};

	// Control data first: sockets that wrote before, then the others. A
	// socket that keeps control data queues itself again for the next loop.
	while (spent < budget) {
		ControlQueue& queue = !m_priorityControlQueue.empty() ? m_priorityControlQueue : m_controlQueue;
		if (queue.empty()) {
			break;
		}
		ThrottledControlSocket* socket = queue.front();
		queue.pop_front();
		account(socket->SendControlOnly(left(), minFragment));
	}

	// Trickle: an upload socket that has not been called for a second gets
	// what it needs to stay on schedule, whatever the budget.
	const size_t count = m_fileSockets.size();
	for (size_t index = 0; index < count; ++index) {
		ThrottledFileSocket* socket = m_fileSockets[index];
		if (socket == nullptr) {
			AddDebugLogLineN(LOGCAT_GENERAL,
				wxString::Format(wxT("There was a NULL socket in the UploadBandwidthThrottler Standard list (trickle)! Prevented usage. Index: %i Size: %i"),
					int(index), int(count)));
			continue;
		}
		// A socket's own tick may be a little ahead of the loop's.
		const uint64_t lastSend = socket->GetLastSendTick();
		if (now > lastSend && now - lastSend > 1000) {
			const uint32_t wanted = socket->GetBytesWanted();
			if (wanted != 0) {
				account(socket->SendControlAndFile(wanted, minFragment));
			}
		}
	}

	// Equal share: each upload socket in turn, at most twice round the list,
	// going on next loop where this one stopped.
	for (size_t i = 0; i < 2 * count && spent < budget; ++i) {
		if (m_rememberedSlot >= count) {
			m_rememberedSlot = 0;
		}
		ThrottledFileSocket* socket = m_fileSockets[m_rememberedSlot];
		if (socket != nullptr) {
			const uint32_t maxBytes = i + 1 < count ? doubleSendSize : left();
			account(socket->SendControlAndFile(maxBytes, doubleSendSize));
		} else {
			AddDebugLogLineN(LOGCAT_GENERAL,
				wxString::Format(wxT("There was a NULL socket in the UploadBandwidthThrottler Standard list (equal-for-all)! Prevented usage. Index: %i Size: %i"),
					int(m_rememberedSlot), int(count)));
		}
		++m_rememberedSlot;
	}
	return spent;
}

wxThread::ExitCode UploadBandwidthThrottler::Entry()
{
	UploadThrottlerEnvironment& env = *m_environment;
	t_runningThrottler = this;
	uint64_t lastLoopTick = env.GetTicks();
	int64_t bytesToSpend = 0;
	uint32_t sleepTime = 1;
	// The streams of the last step that would block when it sent nothing:
	// the next sleep also ends when one of them takes data again.
	std::vector<int> waitFor;

	while (m_running) {
		++m_loops;
		if (TestDestroy()) {
			break;
		}

		// 0: no limit, nothing is held back.
		const uint32_t allowedRate = GetAllowedRate(env.GetMaxUpload());
		uint32_t minFragment = MinimumFragment;
		uint32_t doubleSendSize = DoubleSendSize;
		if (allowedRate != 0 && allowedRate < SmallFragmentRate) {
			minFragment = SmallFragment;
			doubleSendSize = SmallFragment;
		}

		const uint32_t sleepTarget = GetSleepTarget(bytesToSpend, allowedRate, sleepTime);
		const uint64_t sinceLastLoop = env.GetTicks() - lastLoopTick;
		if (sinceLastLoop < sleepTarget) {
			const uint32_t ms = static_cast<uint32_t>(sleepTarget - sinceLastLoop);
			if (waitFor.empty()) {
				env.Sleep(ms);
			} else {
				env.WaitWritable(waitFor, ms);
			}
		}
		if (!m_running || TestDestroy()) {
			break;
		}

		const uint64_t now = env.GetTicks();
		uint64_t timeSinceLastLoop = now - lastLoopTick;
		lastLoopTick = now;
		const uint64_t longest = uint64_t(sleepTarget) + MaxLoopOverrun;
		if (timeSinceLastLoop > longest) {
			AddDebugLogLineN(LOGCAT_GENERAL,
				wxString::Format(wxT("UploadBandwidthThrottler: Time since last loop too long. time: %ims wanted: %ims Max: %ims"),
					int(timeSinceLastLoop), int(sleepTarget), int(longest)));
			timeSinceLastLoop = longest;
		}

		if (allowedRate == 0) {
			bytesToSpend = UnlimitedStepBudget;
		} else {
			bytesToSpend += static_cast<int64_t>(allowedRate / 1000.0 * double(timeSinceLastLoop));
		}

		if (bytesToSpend >= 1) {
			std::lock_guard<std::mutex> lock(m_sendLock);
			uint64_t controlSpent = 0;
			Blocked blocked;
			const uint64_t spent = SendStep(bytesToSpend, minFragment, doubleSendSize, now, controlSpent, blocked);

			if (allowedRate == 0) {
				// Without a limit nothing is owed or saved between steps.
				bytesToSpend = 0;
			} else {
				// Over-spending is paid back from later budgets, within bounds.
				const int64_t count = int64_t(m_fileSockets.size());
				const int64_t lowest = -((count + 1) * int64_t(minFragment));
				const int64_t highest = count * 512 + 1;
				bytesToSpend = std::clamp(bytesToSpend - int64_t(spent), lowest, highest);
			}
			m_sentSinceLastCall += spent;
			m_controlSentSinceLastCall += controlSpent;

			// While data flows the loop runs every millisecond. When nothing
			// went out because the streams were full, it backs off as when
			// idle but waits for those streams to take data again; only a
			// full stream that offers nothing to wait on is looked at again
			// every millisecond.
			const bool pollAgain = spent > 0 || blocked.unwaitable;
			sleepTime = pollAgain ? 1 : std::min(sleepTime * 5, MaxSleep);
			waitFor.clear();
			if (!pollAgain && blocked.any) {
				waitFor = std::move(blocked.descriptors);
			}
		}
	}

	{
		std::lock_guard<std::mutex> lock(m_tempQueueLock);
		m_tempControlQueue.clear();
		m_tempPriorityControlQueue.clear();
	}
	{
		std::lock_guard<std::mutex> lock(m_sendLock);
		m_controlQueue.clear();
		m_priorityControlQueue.clear();
		m_fileSockets.clear();
	}
	return 0;
}
