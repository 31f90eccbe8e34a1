#include "files/ObservableQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

typedef CQueueEvent<int> IntEvent;

// A queue of ints that, like the download queue, follows the start of
// observing with all of its items.
class IntQueue : public CObservableQueue<int> {
public:
	void Insert(int value)
	{
		m_items.push_back(value);
		NotifyObservers(IntEvent(IntEvent::INSERTED, value));
	}
	void Remove(int value)
	{
		NotifyObservers(IntEvent(IntEvent::REMOVED, value));
		m_items.erase(std::remove(m_items.begin(), m_items.end(), value), m_items.end());
	}
	void Broadcast(const IntEvent& event) { NotifyObservers(event); }

protected:
	void OnObserverAttached(ObserverType* observer) override
	{
		CObservableQueue<int>::OnObserverAttached(observer);
		const IntEvent::ValueList copy = m_items;
		NotifyObservers(IntEvent(IntEvent::INITIAL, &copy), observer);
	}

private:
	std::vector<int> m_items;
};

// Records the kinds it receives and runs an optional action on each.
class Recorder : public CObserver<IntEvent> {
public:
	void OnEvent(CObservable<IntEvent>* /*source*/, const IntEvent& event) override
	{
		kinds.push_back(event.GetEvent());
		if (action) {
			action(*this);
		}
	}

	std::vector<int> kinds;
	std::function<void(Recorder&)> action;
};

std::vector<int> TakeAll(CQueueObserver<int>& observer)
{
	std::vector<int> items;
	for (int item = observer.TakeNext(); item != 0; item = observer.TakeNext()) {
		items.push_back(item);
	}
	return items;
}

} // namespace

TEST(ObservableQueue, AttachAndDetachAnswerOncePerLink)
{
	IntQueue queue;
	Recorder observer;
	EXPECT_TRUE(queue.AttachObserver(&observer));
	EXPECT_FALSE(queue.AttachObserver(&observer));
	EXPECT_EQ((std::vector<int>{IntEvent::STARTING, IntEvent::INITIAL}), observer.kinds);

	EXPECT_TRUE(queue.DetachObserver(&observer));
	EXPECT_FALSE(queue.DetachObserver(&observer));
	EXPECT_EQ((std::vector<int>{IntEvent::STARTING, IntEvent::INITIAL, IntEvent::STOPPING}), observer.kinds);

	Recorder stranger;
	EXPECT_FALSE(queue.DetachObserver(&stranger));
	EXPECT_TRUE(stranger.kinds.empty());
}

TEST(ObservableQueue, EventItemsCountAndIndex)
{
	const IntEvent::ValueList list{4, 5, 6};
	const IntEvent many(IntEvent::INSERTED, &list);
	const IntEvent one(IntEvent::REMOVED, 9);
	const IntEvent none(IntEvent::CLEARED);
	EXPECT_EQ(3u, many.GetCount());
	EXPECT_EQ(6, many.GetItem(2));
	EXPECT_EQ(1u, one.GetCount());
	EXPECT_EQ(9, one.GetItem(0));
	EXPECT_EQ(0, one.GetItem(1));
	EXPECT_EQ(0u, none.GetCount());
	EXPECT_EQ(0, none.GetItem(0));
}

TEST(ObservableQueue, ObserversMayDetachThemselvesOrOthersDuringABroadcast)
{
	IntQueue queue;
	std::vector<std::unique_ptr<Recorder>> observers;
	for (int i = 0; i < 4; ++i) {
		observers.emplace_back(new Recorder());
		ASSERT_TRUE(queue.AttachObserver(observers.back().get()));
		observers.back()->kinds.clear();
	}
	// One leaves while being called; another throws every observer out,
	// including ones not yet called (their place in the walk is gone).
	observers[1]->action = [&queue](Recorder& self) { queue.DetachObserver(&self); };
	observers[2]->action = [&queue, &observers](Recorder& self) {
		for (auto& other : observers) {
			if (other.get() != &self) {
				queue.DetachObserver(other.get());
			}
		}
		self.action = nullptr;
	};
	queue.Broadcast(IntEvent(IntEvent::CLEARED));

	size_t cleared = 0;
	for (auto& observer : observers) {
		for (int kind : observer->kinds) {
			cleared += kind == IntEvent::CLEARED ? 1 : 0;
		}
		// Nobody got the event twice.
		EXPECT_LE(std::count(observer->kinds.begin(), observer->kinds.end(), int(IntEvent::CLEARED)), 1);
	}
	EXPECT_GE(cleared, 1u);

	// Only the one that threw the others out is still attached.
	for (auto& observer : observers) {
		observer->kinds.clear();
		observer->action = nullptr;
	}
	queue.Broadcast(IntEvent(IntEvent::CLEARED));
	EXPECT_EQ(std::vector<int>{IntEvent::CLEARED}, observers[2]->kinds);
	EXPECT_TRUE(observers[0]->kinds.empty());
	EXPECT_TRUE(observers[3]->kinds.empty());
}

TEST(ObservableQueue, QueueObserverMirrorsTheQueue)
{
	IntQueue queue;
	queue.Insert(3);
	queue.Insert(1);
	queue.Insert(2);

	CQueueObserver<int> observer;
	ASSERT_TRUE(queue.AttachObserver(&observer));
	queue.Insert(7);
	queue.Remove(2);
	EXPECT_EQ((std::vector<int>{1, 3, 7}), TakeAll(observer));

	// Reset hands out everything again, from the queue as it is now.
	observer.Reset();
	EXPECT_EQ((std::vector<int>{1, 3, 7}), TakeAll(observer));

	queue.Insert(8);
	queue.Broadcast(IntEvent(IntEvent::CLEARED));
	EXPECT_TRUE(TakeAll(observer).empty());

	queue.Insert(9);
	ASSERT_TRUE(queue.DetachObserver(&observer));
	EXPECT_TRUE(TakeAll(observer).empty());
	// Detached: nothing comes any more, and Reset has no source to ask.
	queue.Insert(10);
	observer.Reset();
	EXPECT_TRUE(TakeAll(observer).empty());
}

TEST(ObservableQueue, EitherSideMayGoFirst)
{
	IntQueue queue;
	{
		CQueueObserver<int> shortLived;
		ASSERT_TRUE(queue.AttachObserver(&shortLived));
	}
	// The observer that went away is no longer called (ASan would see it).
	queue.Insert(1);

	CQueueObserver<int> observer;
	{
		IntQueue shortQueue;
		shortQueue.Insert(5);
		ASSERT_TRUE(shortQueue.AttachObserver(&observer));
		EXPECT_EQ(5, observer.TakeNext());
		shortQueue.Insert(6);
	}
	// The queue detached it on its way out: items dropped, no source left.
	EXPECT_EQ(0, observer.TakeNext());
	observer.Reset();
	EXPECT_EQ(0, observer.TakeNext());
}
