#pragma once

// Observable collections: one object publishes the changes of a collection
// of items (CObservableQueue<T>, sending CQueueEvent<T>), others mirror it
// (CQueueObserver<T>, which keeps the items it has not handled yet and hands
// them out one by one).
//
// Every observable and every observer has a lock of its own, so an observer
// may live on another thread than the observable. No operation holds both
// locks at once, and an observable calls its observers without its lock
// held, so an observer may call back into the observable (and detach itself)
// while being called. An observable and the observers attached to it are
// destroyed on the same thread.

#include <wx/debug.h>

#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

template <typename EventType>
class CObserver;

template <typename EventType>
class CObservable {
public:
	typedef CObserver<EventType> ObserverType;

	CObservable() = default;
	// Forgets every attached observer; no events are sent.
	virtual ~CObservable()
	{
		std::set<ObserverType*> observers;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			observers.swap(m_observers);
		}
		for (ObserverType* observer : observers) {
			observer->ForgetObservable(this);
		}
	}

	CObservable(const CObservable&) = delete;
	CObservable& operator=(const CObservable&) = delete;

	// False when the observer was attached already (nothing is sent then).
	bool AttachObserver(ObserverType* observer)
	{
		if (!observer) {
			return false;
		}
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_observers.insert(observer).second) {
				return false;
			}
		}
		observer->RememberObservable(this);
		OnObserverAttached(observer);
		return true;
	}

	// False when the observer was not attached (nothing is sent then).
	bool DetachObserver(ObserverType* observer)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_observers.erase(observer) == 0) {
				return false;
			}
		}
		observer->ForgetObservable(this);
		OnObserverDetached(observer);
		return true;
	}

protected:
	virtual void OnObserverAttached(ObserverType* /*observer*/) {}
	virtual void OnObserverDetached(ObserverType* /*observer*/) {}

	// Hands the event to the one observer, or to every attached one in turn
	// when none is named. The lock is released for each call; the walk goes
	// on with the observer that follows the one just called, so observers
	// may come and go (themselves included) while being called.
	void NotifyObservers(const EventType& event, ObserverType* only = nullptr)
	{
		if (only) {
			only->OnEvent(this, event);
			return;
		}
		std::unique_lock<std::mutex> lock(m_mutex);
		typename std::set<ObserverType*>::iterator it = m_observers.begin();
		while (it != m_observers.end()) {
			ObserverType* observer = *it;
			lock.unlock();
			observer->OnEvent(this, event);
			lock.lock();
			// The set may have changed meanwhile: find the place again by
			// value (the pointer is only compared, never followed).
			it = m_observers.upper_bound(observer);
		}
	}

	// Detaches every observer, each told through OnObserverDetached.
	void DetachAllObservers()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		while (!m_observers.empty()) {
			ObserverType* observer = *m_observers.begin();
			m_observers.erase(m_observers.begin());
			lock.unlock();
			observer->ForgetObservable(this);
			OnObserverDetached(observer);
			lock.lock();
		}
	}

private:
	friend class CObserver<EventType>;

	// The observer is going away.
	void ForgetObserver(ObserverType* observer)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_observers.erase(observer);
	}

	std::mutex m_mutex;
	std::set<ObserverType*> m_observers;
};

template <typename EventType>
class CObserver {
public:
	typedef CObservable<EventType> ObservableType;

	CObserver() = default;
	// Leaves every observable it is attached to; no events are sent.
	virtual ~CObserver()
	{
		std::set<ObservableType*> observables;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			observables.swap(m_observables);
		}
		for (ObservableType* observable : observables) {
			observable->ForgetObserver(this);
		}
	}

	CObserver(const CObserver&) = delete;
	CObserver& operator=(const CObserver&) = delete;

	virtual void OnEvent(ObservableType* observable, const EventType& event) = 0;

private:
	friend class CObservable<EventType>;

	void RememberObservable(ObservableType* observable)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_observables.insert(observable);
	}

	void ForgetObservable(ObservableType* observable)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_observables.erase(observable);
	}

	std::mutex m_mutex;
	std::set<ObservableType*> m_observables;
};

// One change of an observable queue: its kind and the items it concerns
// (a list, one item, or none).
template <typename T>
class CQueueEvent {
public:
	enum Type {
		STARTING = 0,  // observing started
		STOPPING = 1,  // observing stopped
		INSERTED = 2,  // items inserted
		REMOVED = 3,   // items removed
		CLEARED = 5,   // every item removed
		INITIAL = 6    // the items the queue holds when observing starts
	};

	typedef std::vector<T> ValueList;

	explicit CQueueEvent(Type kind) : m_kind(kind) {}
	// The list must outlive the event.
	CQueueEvent(Type kind, const ValueList* list) : m_kind(kind), m_list(list) {}
	CQueueEvent(Type kind, const T& item) : m_kind(kind), m_item(item), m_hasItem(true) {}

	Type GetEvent() const { return m_kind; }

	size_t GetCount() const
	{
		if (m_list) {
			return m_list->size();
		}
		return m_hasItem ? 1 : 0;
	}

	// The item at the index; T() (none) outside 0 to GetCount() - 1.
	T GetItem(size_t index) const
	{
		if (m_list) {
			wxCHECK_MSG(index < m_list->size(), T(), wxT("queue event item index out of range"));
			return (*m_list)[index];
		}
		return (m_hasItem && index == 0) ? m_item : T();
	}

private:
	Type m_kind;
	const ValueList* m_list = nullptr;
	T m_item = T();
	bool m_hasItem = false;
};

template <typename T>
class CObservableQueue : public CObservable<CQueueEvent<T>> {
public:
	typedef CQueueEvent<T> EventType;
	typedef CObserver<EventType> ObserverType;

	CObservableQueue() = default;
	// Every observer is detached (and told so) first.
	~CObservableQueue() override { this->DetachAllObservers(); }

protected:
	// A new observer is told that observing starts; a queue with items
	// follows this with an INITIAL event of all of them.
	void OnObserverAttached(ObserverType* observer) override
	{
		this->NotifyObservers(EventType(EventType::STARTING), observer);
	}

	void OnObserverDetached(ObserverType* observer) override
	{
		this->NotifyObservers(EventType(EventType::STOPPING), observer);
	}
};

// Mirrors an observable queue as the set of items not yet taken.
template <typename T>
class CQueueObserver : public CObserver<CQueueEvent<T>> {
public:
	typedef CQueueEvent<T> EventType;
	typedef CObservable<EventType> ObservableType;

	CQueueObserver() = default;

	void OnEvent(ObservableType* observable, const EventType& event) override
	{
		std::lock_guard<std::mutex> lock(m_itemMutex);
		switch (event.GetEvent()) {
			case EventType::STARTING:
				m_source = observable;
				break;
			case EventType::STOPPING:
				m_items.clear();
				m_source = nullptr;
				break;
			case EventType::INSERTED:
			case EventType::INITIAL:
				for (size_t i = 0; i < event.GetCount(); ++i) {
					m_items.insert(event.GetItem(i));
				}
				break;
			case EventType::REMOVED:
				for (size_t i = 0; i < event.GetCount(); ++i) {
					m_items.erase(event.GetItem(i));
				}
				break;
			case EventType::CLEARED:
				m_items.clear();
				break;
		}
	}

	// Removes and returns the first remaining item; T() when none remains.
	T TakeNext()
	{
		std::lock_guard<std::mutex> lock(m_itemMutex);
		if (m_items.empty()) {
			return T();
		}
		T item = *m_items.begin();
		m_items.erase(m_items.begin());
		return item;
	}

	// Whether a queue is observed (it tells its observers when it goes).
	bool IsAttached()
	{
		std::lock_guard<std::mutex> lock(m_itemMutex);
		return m_source != nullptr;
	}

	size_t GetRemainingCount()
	{
		std::lock_guard<std::mutex> lock(m_itemMutex);
		return m_items.size();
	}

	// Stops observing; the remaining items are forgotten.
	void Detach()
	{
		ObservableType* source = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_itemMutex);
			source = m_source;
		}
		if (source) {
			source->DetachObserver(this);
		}
		std::lock_guard<std::mutex> lock(m_itemMutex);
		m_items.clear();
		m_source = nullptr;
	}

	// Forgets the remaining items and attaches to the source again, which
	// hands over all of its current items.
	void Reset()
	{
		ObservableType* source = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_itemMutex);
			m_items.clear();
			source = m_source;
		}
		if (source) {
			source->DetachObserver(this);
			source->AttachObserver(this);
		}
	}

private:
	std::mutex m_itemMutex;
	std::set<T> m_items;
	ObservableType* m_source = nullptr;
};
