#pragma once

// The statistics tree: every statistic the program shows is one node of it.
// A node knows its label (also the format text of its line), its parent, its
// children and how to render itself as a line of text for the local GUI and
// as a tag tree for remote front-ends. Each subclass owns the values it shows
// (a counter, a timer, a rate counter) or points to other nodes whose values
// it combines (an average, a ratio).
//
// The counting code writes straight into the value fields of fixed nodes
// without a lock, on the main thread; only the children lists are guarded,
// by each node's own mutex.

#include "app/PreciseRateCounter.h"

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Node flags.
enum StatTreeItemFlags : uint32_t {
	stSortChildren = 0x01, // children ordered by key, largest first, as attached
	stShowPercent = 0x02,  // a counter also shows its share of its parent's value
	stHideIfZero = 0x04,   // invisible while the value is zero (or the text empty)
	stSortByValue = 0x08,  // children re-sorted by value (ReSortChildren)
	stCapChildren = 0x10   // the number of children shown and exported is capped
};

// Names of the tags of the remote-control form of the tree.
namespace StatECTagName {
const uint16_t Node = 0x1B06;      // one node: label text, id, values, children
const uint16_t Value = 0x1B07;     // one value
const uint16_t ValueType = 0x1B08; // the kind of its parent value tag
const uint16_t NodeId = 0x1B09;    // the node's unique id
} // namespace StatECTagName

// Kinds carried by a value-type tag.
enum StatECValueType : uint8_t {
	svtInteger = 1,
	svtBytes = 2,
	svtIsoCount = 3, // a count shown with k/M/G/T suffixes
	svtTime = 4,     // seconds
	svtSpeed = 5,    // bytes per second
	svtString = 6,
	svtDouble = 7
};

// One tag of the remote-control form of the tree: a 16-bit name, at most one
// value and its child tags, in order. The remote-control server turns it into
// its wire tags (an integer goes out in the smallest type that holds it).
struct CStatECTag {
	enum Kind { kNone, kInteger, kReal, kText };

	explicit CStatECTag(uint16_t tagName) : name(tagName) {}
	CStatECTag(uint16_t tagName, uint64_t value) : name(tagName), kind(kInteger), integer(value) {}
	CStatECTag(uint16_t tagName, double value) : name(tagName), kind(kReal), real(value) {}
	CStatECTag(uint16_t tagName, const wxString& value) : name(tagName), kind(kText), text(value) {}

	// Appends a child and returns it.
	CStatECTag& AddChild(CStatECTag child);
	// The first child with the name, or null.
	const CStatECTag* FindChild(uint16_t tagName) const;

	uint16_t name;
	Kind kind = kNone;
	uint64_t integer = 0;
	double real = 0.0;
	wxString text;
	std::vector<CStatECTag> children;
};

class CStatTreeItemBase {
public:
	// The unique id is taken from a program-wide counter; the first node
	// gets 1.
	explicit CStatTreeItemBase(const wxString& label, uint32_t flags = 0);
	// Deletes every child first.
	virtual ~CStatTreeItemBase();
	CStatTreeItemBase(const CStatTreeItemBase&) = delete;
	CStatTreeItemBase& operator=(const CStatTreeItemBase&) = delete;

	// The line of text: the translated label with its placeholders filled.
	virtual wxString GetDisplayString() const;
	// Whether the node is shown and exported.
	virtual bool IsVisible() const { return true; }
	// The node and its visible children as remote-control tags; null while
	// the node is invisible. Under a node with stCapChildren at most
	// maxChildren visible children are exported (0: no cap).
	virtual std::unique_ptr<CStatECTag> CreateECTag(uint8_t maxChildren);
	// Appends the node's value tags to its node tag.
	virtual void AddECValues(CStatECTag& tag) const;
	// The node's own counter value, by which children are sorted and
	// percentages are taken; 0 for nodes that count nothing.
	virtual uint64_t GetCounterValue() const { return 0; }

	// Takes ownership of child and lists it under this node with the key.
	// Its percentage refers to this node, or with attachToGrandparent to this
	// node's parent. Returns child.
	CStatTreeItemBase* AddChild(uint32_t key, CStatTreeItemBase* child, bool attachToGrandparent = false);
	template <class T>
	T* AddChild(uint32_t key, T* child, bool attachToGrandparent = false)
	{
		AddChild(key, static_cast<CStatTreeItemBase*>(child), attachToGrandparent);
		return child;
	}

	// The first child with the key in list order, or null.
	CStatTreeItemBase* FindChildByKey(uint32_t key) const;
	bool HasChildWithKey(uint32_t key) const;
	// Stable sort: children keyed 256 to 0x7FFFFFFF by their counter values,
	// the others by key, larger first.
	void ReSortChildren();
	// The children in list order. Nodes are never removed before the whole
	// tree goes, so the pointers stay valid while the tree lives.
	std::vector<CStatTreeItemBase*> GetChildren() const;

	const wxString& GetLabel() const { return m_label; }
	CStatTreeItemBase* GetParent() const { return m_parent; }
	uint32_t GetFlags() const { return m_flags; }
	uint32_t GetKey() const { return m_key; }
	uint32_t GetUniqueId() const { return m_uniqueId; }

protected:
	// The label looked up in the translation catalogue.
	wxString GetTranslatedLabel() const;
	// The translated label filled with one text.
	wxString FormatLabel(const wxString& value) const;

private:
	wxString m_label;
	CStatTreeItemBase* m_parent;
	uint32_t m_flags;
	uint32_t m_key;
	uint32_t m_uniqueId;
	std::vector<std::unique_ptr<CStatTreeItemBase>> m_children;
	mutable std::mutex m_lock;
};

// A value computed on demand: a text, an integer or a real number.
class CStatTreeItemSimple : public CStatTreeItemBase {
public:
	enum ValueKind : uint32_t { vtString = 1, vtInteger = 2, vtFloat = 3, vtNone = 0 };
	enum DisplayMode : uint32_t { dmDefault = 0, dmTime = 1, dmBytes = 2 };

	CStatTreeItemSimple(const wxString& label, uint32_t flags = 0, uint32_t valueKind = vtInteger,
		uint32_t displayMode = dmDefault);

	void SetValue(uint64_t value) { m_intValue = value; }
	void SetValue(double value) { m_floatValue = value; }
	void SetValue(const wxString& value) { m_textValue = value; }
	uint64_t GetIntValue() const { return m_intValue; }
	double GetFloatValue() const { return m_floatValue; }
	const wxString& GetTextValue() const { return m_textValue; }

	wxString GetDisplayString() const override;
	bool IsVisible() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	uint32_t m_valueKind;
	uint32_t m_displayMode;
	uint64_t m_intValue;
	double m_floatValue;
	wxString m_textValue;
};

// A plain counter, shown as a number (with its share of the parent's value
// under stShowPercent) or as a byte count.
template <typename T>
class CStatTreeItemCounterTmpl : public CStatTreeItemBase {
public:
	typedef T value_type;
	enum DisplayMode : uint32_t { dmDefault = 0, dmBytes = 2 };

	CStatTreeItemCounterTmpl(const wxString& label, uint32_t flags = 0, uint32_t displayMode = dmDefault,
		T value = 0)
		: CStatTreeItemBase(label, flags), m_value(value), m_displayMode(displayMode)
	{
	}

	T GetValue() const { return m_value; }
	void SetValue(T value) { m_value = value; }
	CStatTreeItemCounterTmpl& operator+=(T amount) { m_value += amount; return *this; }
	CStatTreeItemCounterTmpl& operator-=(T amount) { m_value -= amount; return *this; }
	CStatTreeItemCounterTmpl& operator++() { ++m_value; return *this; }
	CStatTreeItemCounterTmpl& operator--() { --m_value; return *this; }

	uint64_t GetCounterValue() const override { return m_value; }
	wxString GetDisplayString() const override;
	bool IsVisible() const override;
	void AddECValues(CStatECTag& tag) const override;

protected:
	// The share of the parent's value in percent; 0 while the parent's
	// value is 0.
	double GetPercentOfParent() const;

	T m_value;
	uint32_t m_displayMode;
};

typedef CStatTreeItemCounterTmpl<uint64_t> CStatTreeItemCounter64;
typedef CStatTreeItemCounterTmpl<uint32_t> CStatTreeItemCounter32;

extern template class CStatTreeItemCounterTmpl<uint64_t>;
extern template class CStatTreeItemCounterTmpl<uint32_t>;

// A counter whose line is its label alone; it exports no value.
class CStatTreeItemHiddenCounter : public CStatTreeItemCounter64 {
public:
	explicit CStatTreeItemHiddenCounter(const wxString& label, uint32_t flags = 0)
		: CStatTreeItemCounter64(label, flags)
	{
	}

	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;
};

// The session's transferred bytes beside the all-time total.
class CStatTreeItemUlDlCounter : public CStatTreeItemCounter64 {
public:
	typedef uint64_t (*TotalFunction)();

	CStatTreeItemUlDlCounter(const wxString& label, TotalFunction total, uint32_t flags = 0)
		: CStatTreeItemCounter64(label, flags), m_total(total)
	{
	}

	uint64_t GetTotal() const { return m_total ? m_total() : 0; }

	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	TotalFunction m_total;
};

// Counts every successful server login; shows the re-connections, one less.
class CStatTreeItemReconnects : public CStatTreeItemCounter32 {
public:
	explicit CStatTreeItemReconnects(const wxString& label, uint32_t flags = 0)
		: CStatTreeItemCounter32(label, flags)
	{
	}

	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	uint32_t GetReconnects() const { return m_value ? m_value - 1 : 0; }
};

// A current count and the largest it has been.
class CStatTreeItemCounterMax : public CStatTreeItemBase {
public:
	explicit CStatTreeItemCounterMax(const wxString& label, uint32_t flags = 0)
		: CStatTreeItemBase(label, flags), m_value(0), m_maxValue(0)
	{
	}

	// Raises the maximum along with the value.
	CStatTreeItemCounterMax& operator++();
	CStatTreeItemCounterMax& operator--();
	uint32_t GetValue() const { return m_value; }
	uint32_t GetMaxValue() const { return m_maxValue; }

	uint64_t GetCounterValue() const override { return m_value; }
	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	uint32_t m_value;
	uint32_t m_maxValue;
};

// Packets of one overhead class with their bytes.
class CStatTreeItemPackets : public CStatTreeItemBase {
public:
	explicit CStatTreeItemPackets(const wxString& label, uint32_t flags = 0)
		: CStatTreeItemBase(label, flags), m_packets(0), m_bytes(0)
	{
	}

	// One packet of the given size.
	void AddPacket(uint64_t bytes)
	{
		++m_packets;
		m_bytes += bytes;
	}
	uint32_t GetPackets() const { return m_packets; }
	uint64_t GetBytes() const { return m_bytes; }

	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;

protected:
	// The counts this node shows.
	virtual void GetShownCounts(uint64_t& packets, uint64_t& bytes) const;

	uint32_t m_packets;
	uint64_t m_bytes;
};

// Its own packets plus those of every attached packets node.
class CStatTreeItemPacketTotals : public CStatTreeItemPackets {
public:
	explicit CStatTreeItemPacketTotals(const wxString& label, uint32_t flags = 0)
		: CStatTreeItemPackets(label, flags)
	{
	}

	// The node stays owned by its own parent.
	void AddPacketCounter(CStatTreeItemPackets* counter) { m_counters.push_back(counter); }

protected:
	void GetShownCounts(uint64_t& packets, uint64_t& bytes) const override;

private:
	std::vector<CStatTreeItemPackets*> m_counters;
};

// The time since a start tick of the statistics clock; 0 = not started.
class CStatTreeItemTimer : public CStatTreeItemBase {
public:
	explicit CStatTreeItemTimer(const wxString& label, uint32_t flags = 0)
		: CStatTreeItemBase(label, flags), m_startTime(0)
	{
	}

	void SetStartTime(uint64_t tick) { m_startTime = tick; }
	// Starts at the current tick (a tick of 0 counts as 1, so that the
	// timer reads as started).
	void StartTimer();
	void StopTimer() { m_startTime = 0; }
	bool IsRunning() const { return m_startTime != 0; }
	uint64_t GetTimerStart() const { return m_startTime; }
	// Milliseconds since the start, 0 when not started (or when the start
	// lies ahead of the clock).
	uint64_t GetTimerMillis() const;
	// Whole seconds since the start.
	uint64_t GetTimerSeconds() const { return GetTimerMillis() / 1000; }

	wxString GetDisplayString() const override;
	bool IsVisible() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	uint64_t m_startTime;
};

// The integer quotient of two counters; hidden while the divisor is 0.
class CStatTreeItemAverage : public CStatTreeItemBase {
public:
	enum DisplayMode : uint32_t { dmDefault = 0, dmTime = 1, dmBytes = 2 };

	CStatTreeItemAverage(const wxString& label, const CStatTreeItemCounter64* dividend,
		const CStatTreeItemCounter64* divisor, uint32_t displayMode, uint32_t flags = 0)
		: CStatTreeItemBase(label, flags), m_dividend(dividend), m_divisor(divisor), m_displayMode(displayMode)
	{
	}

	wxString GetDisplayString() const override;
	bool IsVisible() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	const CStatTreeItemCounter64* m_dividend;
	const CStatTreeItemCounter64* m_divisor;
	uint32_t m_displayMode;
};

// A byte counter over the whole seconds of a timer.
class CStatTreeItemAverageSpeed : public CStatTreeItemBase {
public:
	CStatTreeItemAverageSpeed(const wxString& label, const CStatTreeItemCounter64* counter,
		const CStatTreeItemTimer* timer, uint32_t flags = 0)
		: CStatTreeItemBase(label, flags), m_counter(counter), m_timer(timer)
	{
	}

	// Bytes per second; 0 while the timer shows 0 seconds.
	uint32_t GetSpeed() const;

	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	const CStatTreeItemCounter64* m_counter;
	const CStatTreeItemTimer* m_timer;
};

// The upload to download ratio of the session (and of all time).
class CStatTreeItemRatio : public CStatTreeItemBase {
public:
	typedef uint64_t (*TotalFunction)();

	CStatTreeItemRatio(const wxString& label, const CStatTreeItemUlDlCounter* uploaded,
		const CStatTreeItemUlDlCounter* downloaded, TotalFunction totalUploaded,
		TotalFunction totalDownloaded, uint32_t flags = 0)
		: CStatTreeItemBase(label, flags),
		  m_uploaded(uploaded),
		  m_downloaded(downloaded),
		  m_totalUploaded(totalUploaded),
		  m_totalDownloaded(totalDownloaded)
	{
	}

	// "1 : 2.00 (1 : 1.50)", or "Not available" before data went both ways.
	wxString GetRatioText() const;

	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	const CStatTreeItemUlDlCounter* m_uploaded;
	const CStatTreeItemUlDlCounter* m_downloaded;
	TotalFunction m_totalUploaded;
	TotalFunction m_totalDownloaded;
};

// How often the connection limit was reached, and when last.
class CStatTreeItemMaxConnLimitReached : public CStatTreeItemBase {
public:
	explicit CStatTreeItemMaxConnLimitReached(const wxString& label, uint32_t flags = 0)
		: CStatTreeItemBase(label, flags), m_count(0)
	{
	}

	// One more time, now.
	void Reached();
	uint32_t GetCount() const { return m_count; }

	// "Never", or "<count> : <date> <time>".
	wxString GetValueText() const;

	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	uint32_t m_count;
	wxDateTime m_time;
};

// Known plus unknown clients, then the known ones.
class CStatTreeItemTotalClients : public CStatTreeItemBase {
public:
	CStatTreeItemTotalClients(const wxString& label, const CStatTreeItemCounter64* known,
		const CStatTreeItemCounter64* unknown, uint32_t flags = 0)
		: CStatTreeItemBase(label, flags), m_known(known), m_unknown(unknown)
	{
	}

	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	const CStatTreeItemCounter64* m_known;
	const CStatTreeItemCounter64* m_unknown;
};

// A node that is also a rate counter; shows the highest rate so far or the
// current one.
class CStatTreeItemRateCounter : public CStatTreeItemBase, public CPreciseRateCounter {
public:
	CStatTreeItemRateCounter(const wxString& label, bool showMaxRate, uint32_t window = 30000,
		uint32_t flags = 0, uint64_t now = GetStatisticsTicks())
		: CStatTreeItemBase(label, flags), CPreciseRateCounter(window, false, now), m_showMaxRate(showMaxRate)
	{
	}

	// The shown rate in whole bytes per second.
	uint32_t GetShownRate() const;

	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	bool m_showMaxRate;
};

// The maximum of the active-connections counter.
class CStatTreeItemPeakConnections : public CStatTreeItemBase {
public:
	CStatTreeItemPeakConnections(const wxString& label, const CStatTreeItemCounterMax* connections,
		uint32_t flags = 0)
		: CStatTreeItemBase(label, flags), m_connections(connections)
	{
	}

	wxString GetDisplayString() const override;
	void AddECValues(CStatECTag& tag) const override;

private:
	const CStatTreeItemCounterMax* m_connections;
};

// A rate in bytes per second as a whole number: truncated, never negative,
// at most UINT32_MAX.
uint32_t RateToUInt32(double rate);
