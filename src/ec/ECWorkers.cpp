/*
 * Spreads an index range over the calling thread and lasting helper threads, which take pieces
 * from one shared atomic counter. ForEach runs a plain loop when helpers would not pay; otherwise
 * Pool::Run publishes the job's fields under m_lock, wakes the helpers, takes pieces itself and
 * waits for the last helper to report. Exceptions are held back until the pieces have ended, then
 * one is thrown to the caller.
 */
#include "ec/ECWorkers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ECWorkers {

namespace {

size_t DefaultHelpers()
{
	const unsigned cores = std::thread::hardware_concurrency();
	// hardware_concurrency gives 0 when the count is unknown, which is treated like a single core.
	// Four cores give 3 helpers, sixteen are cut to 7.
	return cores <= 1 ? 0 : std::min<size_t>(cores - 1, MaxHelpers);
}

std::atomic<size_t> s_limit{DefaultHelpers()};

// Set while this thread runs a piece: a nested call runs on its own.
thread_local bool t_inPiece = false;

class Pool {
public:
	static Pool& Get()
	{
		static Pool pool;
		return pool;
	}

	~Pool()
	{
		{
			// Set under the lock, so a helper between testing its condition and going to sleep
			// cannot miss the wake-up.
			std::lock_guard<std::mutex> lock(m_lock);
			m_stopping = true;
		}
		m_wake.notify_all();
		for (std::thread& thread : m_threads) {
			thread.join();
		}
	}

	void Run(size_t count, size_t chunk, const std::function<void(size_t, size_t)>& work, size_t helpers,
		const std::function<void()>* first)
	{
		// One job at a time: the fields below are the job's.
		std::lock_guard<std::mutex> running(m_running);
		{
			std::lock_guard<std::mutex> lock(m_lock);
			while (m_threads.size() < helpers) {
				const size_t index = m_threads.size();
				try {
					m_threads.emplace_back([this, index] { Loop(index); });
				} catch (const std::system_error&) {
					// No more threads to be had: the ones there are do it.
					break;
				}
			}
			// With no thread at all this is 0, and the caller's own Take does the whole job.
			helpers = std::min(helpers, m_threads.size());
			m_work = &work;
			m_count = count;
			m_chunk = chunk;
			m_next.store(0, std::memory_order_relaxed);
			m_wanted = helpers;
			m_pending = helpers;
			m_error = nullptr;
			++m_job;
		}
		m_wake.notify_all();
		std::exception_ptr error;
		if (first) {
			// A ForEach inside it runs on this thread alone.
			t_inPiece = true;
			try {
				(*first)();
			} catch (...) {
				error = std::current_exception();
			}
			t_inPiece = false;
		}
		Take();
		{
			std::unique_lock<std::mutex> lock(m_lock);
			// Needed even when no piece is left: a helper may still be running one, and m_work
			// points to the caller's function.
			m_done.wait(lock, [this] { return m_pending == 0; });
			m_work = nullptr;
			if (!error) {
				error = m_error;
			}
			m_error = nullptr;
		}
		if (error) {
			std::rethrow_exception(error);
		}
	}

private:
	Pool() = default;

	void Loop(size_t index)
	{
		uint64_t seen = 0;
		std::unique_lock<std::mutex> lock(m_lock);
		for (;;) {
			// Comparing job numbers makes spurious wake-ups harmless and keeps a helper from
			// joining the same job twice.
			m_wake.wait(lock, [&] { return m_stopping || m_job != seen; });
			if (m_stopping) {
				return;
			}
			seen = m_job;
			if (index >= m_wanted) {
				continue;
			}
			lock.unlock();
			Take();
			lock.lock();
			if (--m_pending == 0) {
				m_done.notify_one();
			}
		}
	}

	// Runs pieces until none is left.
	void Take()
	{
		t_inPiece = true;
		for (;;) {
			// With count 10 and chunk 4 the threads get 0, 4 and 8; the next one gets 12 and
			// stops. The job's fields are read without the lock because they stay unchanged until
			// m_pending is 0.
			const size_t begin = m_next.fetch_add(m_chunk, std::memory_order_relaxed);
			if (begin >= m_count) {
				break;
			}
			const size_t end = std::min(begin + m_chunk, m_count);
			try {
				(*m_work)(begin, end);
			} catch (...) {
				std::lock_guard<std::mutex> lock(m_lock);
				if (!m_error) {
					m_error = std::current_exception();
				}
			}
		}
		t_inPiece = false;
	}

	std::mutex m_running;
	// Guards the job fields and m_pending; taken after m_running and released while pieces run.
	std::mutex m_lock;
	std::condition_variable m_wake;
	std::condition_variable m_done;
	std::vector<std::thread> m_threads;
	bool m_stopping = false;
	// Counts the jobs given (a helper takes part in each once).
	uint64_t m_job = 0;
	const std::function<void(size_t, size_t)>* m_work = nullptr;
	size_t m_count = 0;
	size_t m_chunk = 1;
	std::atomic<size_t> m_next{0};
	// Helpers with a lower index take part in the job.
	size_t m_wanted = 0;
	// Of those, the ones not done yet.
	size_t m_pending = 0;
	std::exception_ptr m_error;
};

} // namespace

void ForEach(size_t count, size_t chunk, const std::function<void(size_t begin, size_t end)>& work,
	const std::function<void()>& first)
{
	if (chunk == 0) {
		chunk = 1;
	}
	const size_t pieces = (count + chunk - 1) / chunk;
	// One piece is left for the calling thread: count 10 and chunk 4 make 3 pieces, so at most 2
	// helpers.
	const size_t helpers = pieces == 0 ? 0 : std::min(s_limit.load(std::memory_order_relaxed), pieces - 1);
	if (helpers == 0 || t_inPiece) {
		std::exception_ptr error;
		if (first) {
			try {
				first();
			} catch (...) {
				error = std::current_exception();
			}
		}
		for (size_t begin = 0; begin < count; begin += chunk) {
			try {
				work(begin, std::min(begin + chunk, count));
			} catch (...) {
				// As in the pool, an exception from first wins over those of the pieces.
				if (!error) {
					error = std::current_exception();
				}
			}
		}
		if (error) {
			std::rethrow_exception(error);
		}
		return;
	}
	Pool::Get().Run(count, chunk, work, helpers, first ? &first : nullptr);
}

void ForEach(size_t count, size_t chunk, const std::function<void(size_t begin, size_t end)>& work)
{
	ForEach(count, chunk, work, std::function<void()>());
}

void SetHelperLimit(size_t helpers)
{
	s_limit.store(std::min(helpers, MaxHelpers), std::memory_order_relaxed);
}

size_t GetHelperLimit()
{
	return s_limit.load(std::memory_order_relaxed);
}

} // namespace ECWorkers
