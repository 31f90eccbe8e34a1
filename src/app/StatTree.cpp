/*
 * Turns statistics nodes into two parallel forms: a translated line of text and a tree of tags for
 * remote front-ends. CreateECTag drives the export: it skips invisible nodes, writes label and id,
 * lets the node's AddECValues append its values, then recurses into the children in list order.
 * GetDisplayString renders only its own node, so walking the tree for text is left to the caller.
 * Nodes that combine others read them through plain pointers at the moment of rendering, so
 * nothing is cached and the nodes pointed to must still exist. Each node's mutex guards its list
 * of children, not the values.
 */
#include "app/StatTree.h"

#include "base/Format.h"
#include "base/Helpers.h"

#include <wx/intl.h>

#include <algorithm>
#include <atomic>

namespace {

// Ids name the nodes to remote front-ends; the first node gets 1.
std::atomic<uint32_t> s_nextUniqueId{1};

// Keys from 256 up to this one belong to children created while counting;
// those are ordered by value.
const uint32_t kFirstValueSortedKey = 256;
// The band ends here so that keys with the top bit set stay ordered by key, ahead of every
// value-sorted child.
const uint32_t kLastValueSortedKey = 0x7FFFFFFF;

bool IsValueSortedKey(uint32_t key)
{
	return key >= kFirstValueSortedKey && key <= kLastValueSortedKey;
}

// The three overloads choose the kind of the tag from the argument type. A uint32_t would be
// ambiguous between the uint64_t and double versions, which is why callers widen it first.
CStatECTag ValueTag(uint64_t value)
{
	return CStatECTag(StatECTagName::Value, value);
}

CStatECTag ValueTag(double value)
{
	return CStatECTag(StatECTagName::Value, value);
}

CStatECTag ValueTag(const wxString& value)
{
	return CStatECTag(StatECTagName::Value, value);
}

// A value tag with its kind as a child.
template <typename V>
CStatECTag TypedValueTag(V value, StatECValueType type)
{
	CStatECTag tag = ValueTag(value);
	// The kind hangs below the value tag, not beside it, so a node with several values keeps each
	// kind with its own value.
	tag.AddChild(CStatECTag(StatECTagName::ValueType, static_cast<uint64_t>(type)));
	return tag;
}

// Saturates instead of wrapping: 4294967296 gives 4294967295, not 0.
uint32_t ClampToUInt32(uint64_t value)
{
	return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

wxString FormatUnsigned(uint64_t value)
{
	return (CTextFormatter(wxT("%u")) % static_cast<unsigned long long>(value)).GetString();
}

// "12.50 : 1" when a is the larger, else "1 : 8.00".
wxString FormatRatio(uint64_t a, uint64_t b)
{
	// Both arguments must be nonzero, which GetRatioText checks before calling. 50 and 4 give
	// "12.50 : 1", 4 and 32 give "1 : 8.00", and equal values take the second form, "1 : 1.00".
	if (a > b) {
		return (CTextFormatter(wxT("%.2f : 1")) % (static_cast<double>(a) / static_cast<double>(b))).GetString();
	}
	return (CTextFormatter(wxT("1 : %.2f")) % (static_cast<double>(b) / static_cast<double>(a))).GetString();
}

} // namespace

uint32_t RateToUInt32(double rate)
{
	// Written as a negated comparison so that NaN, for which every ordering test is false, also
	// ends up as 0.
	if (!(rate > 0.0)) {
		return 0;
	}
	// Converting a double outside the target's range is undefined behaviour, so large rates and
	// infinity must be caught before the cast. Within range the fraction is dropped: 1536.9 gives
	// 1536.
	if (rate >= static_cast<double>(UINT32_MAX)) {
		return UINT32_MAX;
	}
	return static_cast<uint32_t>(rate);
}

// ---- CStatECTag

CStatECTag& CStatECTag::AddChild(CStatECTag child)
{
	children.push_back(std::move(child));
	// The reference points into the vector and is valid only until the next child is added to the
	// same tag, so callers must finish with it before appending a sibling.
	return children.back();
}

const CStatECTag* CStatECTag::FindChild(uint16_t tagName) const
{
	for (const CStatECTag& child : children) {
		if (child.name == tagName) {
			return &child;
		}
	}
	return nullptr;
}

// ---- CStatTreeItemBase

CStatTreeItemBase::CStatTreeItemBase(const wxString& label, uint32_t flags)
	: m_label(label),
	  m_parent(nullptr),
	  m_flags(flags),
	  m_key(0),
	  m_uniqueId(s_nextUniqueId.fetch_add(1))
{
}

CStatTreeItemBase::~CStatTreeItemBase() = default;

wxString CStatTreeItemBase::GetTranslatedLabel() const
{
	return wxGetTranslation(m_label);
}

// For labels whose placeholder takes a text; nodes with a numeric placeholder pass the number to
// CTextFormatter directly.
wxString CStatTreeItemBase::FormatLabel(const wxString& value) const
{
	return (CTextFormatter(GetTranslatedLabel()) % value).GetString();
}

wxString CStatTreeItemBase::GetDisplayString() const
{
	return GetTranslatedLabel();
}

// By default a node exports its label and id but no value.
void CStatTreeItemBase::AddECValues(CStatECTag&) const
{
}

std::unique_ptr<CStatECTag> CStatTreeItemBase::CreateECTag(uint8_t maxChildren)
{
	if (!IsVisible()) {
		return nullptr;
	}
	// The lock is held through AddECValues and the recursion, and std::mutex is not recursive. An
	// AddECValues override must therefore not call AddChild, FindChildByKey or GetChildren on its
	// own node. Locks are taken from parent to child, and any code that holds two of them has to
	// keep that order.
	std::lock_guard<std::mutex> guard(m_lock);
	// The label goes out untranslated, with its placeholders intact; the values follow as separate
	// tags.
	std::unique_ptr<CStatECTag> tag(new CStatECTag(StatECTagName::Node, m_label));
	tag->AddChild(CStatECTag(StatECTagName::NodeId, static_cast<uint64_t>(m_uniqueId)));
	AddECValues(*tag);

	// With no cap (0) the budget starts below zero and never reaches it.
	int32_t budget = static_cast<int32_t>(maxChildren) - 1;
	for (const std::unique_ptr<CStatTreeItemBase>& child : m_children) {
		std::unique_ptr<CStatECTag> childTag = child->CreateECTag(maxChildren);
		if (!childTag) {
			// An invisible child is skipped before the budget is touched, so it does not use up a
			// place under the cap.
			continue;
		}
		tag->AddChild(std::move(*childTag));
		if (m_flags & stCapChildren) {
			// Tested after the child was added, hence the start at maxChildren - 1. With a cap of
			// 2 the budget is 1 after the first child and drops to 0, and the second child ends
			// the loop.
			if (budget == 0) {
				break;
			}
			--budget;
		}
	}
	return tag;
}

CStatTreeItemBase* CStatTreeItemBase::AddChild(uint32_t key, CStatTreeItemBase* child, bool attachToGrandparent)
{
	// Takes ownership before anything that can throw, so the child is freed if locking or
	// inserting fails.
	std::unique_ptr<CStatTreeItemBase> owned(child);
	std::lock_guard<std::mutex> guard(m_lock);
	// With attachToGrandparent the current value of m_parent is copied, so this node must itself
	// be attached first; otherwise the child gets a null parent and no percentage.
	child->m_parent = attachToGrandparent ? m_parent : this;
	child->m_key = key;
	auto position = m_children.end();
	if (m_flags & stSortChildren) {
		// Finds the first child whose key is not larger, which keeps the list in descending order.
		// Adding 5 to 9, 5, 2 puts the new child before the old 5, so FindChildByKey then returns
		// the newer one. Without stSortChildren the child goes to the end.
		position = std::find_if(m_children.begin(), m_children.end(),
			[key](const std::unique_ptr<CStatTreeItemBase>& item) { return item->m_key <= key; });
	}
	m_children.insert(position, std::move(owned));
	return child;
}

CStatTreeItemBase* CStatTreeItemBase::FindChildByKey(uint32_t key) const
{
	std::lock_guard<std::mutex> guard(m_lock);
	for (const std::unique_ptr<CStatTreeItemBase>& child : m_children) {
		if (child->m_key == key) {
			return child.get();
		}
	}
	return nullptr;
}

bool CStatTreeItemBase::HasChildWithKey(uint32_t key) const
{
	// The lock is taken inside FindChildByKey and must not be held already. It is released on
	// return, so a check followed by AddChild is not one atomic step.
	return FindChildByKey(key) != nullptr;
}

void CStatTreeItemBase::ReSortChildren()
{
	std::lock_guard<std::mutex> guard(m_lock);
	std::stable_sort(m_children.begin(), m_children.end(),
		[](const std::unique_ptr<CStatTreeItemBase>& a, const std::unique_ptr<CStatTreeItemBase>& b) {
			// The order is consistent because the value-sorted keys form one unbroken range:
			// larger keys come before the whole group, smaller ones after it, and counter values
			// decide only inside it. Children with equal values keep their previous order.
			if (IsValueSortedKey(a->m_key) && IsValueSortedKey(b->m_key)) {
				return a->GetCounterValue() > b->GetCounterValue();
			}
			return a->m_key > b->m_key;
		});
}

std::vector<CStatTreeItemBase*> CStatTreeItemBase::GetChildren() const
{
	// Copies the pointers under the lock, so the caller can walk the result without holding it.
	// Children added later are not in the copy.
	std::lock_guard<std::mutex> guard(m_lock);
	std::vector<CStatTreeItemBase*> children;
	children.reserve(m_children.size());
	for (const std::unique_ptr<CStatTreeItemBase>& child : m_children) {
		children.push_back(child.get());
	}
	return children;
}

// ---- CStatTreeItemSimple

CStatTreeItemSimple::CStatTreeItemSimple(const wxString& label, uint32_t flags, uint32_t valueKind,
	uint32_t displayMode)
	: CStatTreeItemBase(label, flags),
	  m_valueKind(valueKind),
	  m_displayMode(displayMode),
	  m_intValue(0),
	  m_floatValue(0.0)
{
}

wxString CStatTreeItemSimple::GetDisplayString() const
{
	// The kind is fixed at construction and selects which of the three stored values is read.
	// Calling SetValue with another type fills a field that is not shown.
	switch (m_valueKind) {
		case vtString:
			return FormatLabel(m_textValue);
		case vtInteger:
			switch (m_displayMode) {
				case dmTime:
					return FormatLabel(FormatDuration(static_cast<uint32_t>(m_intValue)));
				case dmBytes:
					return FormatLabel(FormatSize(m_intValue));
				default:
					// The label's own placeholder formats the number here, whereas the time and
					// byte modes insert finished text.
					return (CTextFormatter(GetTranslatedLabel()) % static_cast<unsigned long long>(m_intValue))
						.GetString();
			}
		case vtFloat:
			return (CTextFormatter(GetTranslatedLabel()) % m_floatValue).GetString();
		default:
			return GetTranslatedLabel();
	}
}

bool CStatTreeItemSimple::IsVisible() const
{
	if (!(GetFlags() & stHideIfZero)) {
		return true;
	}
	switch (m_valueKind) {
		case vtString:
			return !m_textValue.empty();
		case vtInteger:
			return m_intValue != 0;
		case vtFloat:
			return m_floatValue != 0.0;
		// A node without a value counts as zero, so under stHideIfZero it is never shown.
		default:
			return false;
	}
}

void CStatTreeItemSimple::AddECValues(CStatECTag& tag) const
{
	switch (m_valueKind) {
		case vtString:
			tag.AddChild(TypedValueTag(m_textValue, svtString));
			break;
		case vtInteger:
			switch (m_displayMode) {
				case dmTime:
					// Narrowed to 32 bits as in GetDisplayString, so both forms show the same
					// duration.
					tag.AddChild(TypedValueTag(static_cast<uint64_t>(static_cast<uint32_t>(m_intValue)), svtTime));
					break;
				case dmBytes:
					tag.AddChild(TypedValueTag(m_intValue, svtBytes));
					break;
				default:
					// A default integer goes out without a kind tag.
					tag.AddChild(ValueTag(m_intValue));
					break;
			}
			break;
		case vtFloat:
			tag.AddChild(TypedValueTag(m_floatValue, svtDouble));
			break;
		default:
			break;
	}
}

// ---- CStatTreeItemCounterTmpl

template <typename T>
double CStatTreeItemCounterTmpl<T>::GetPercentOfParent() const
{
	// This is the parent set by AddChild, which can be the grandparent in the tree. A parent that
	// counts nothing returns 0 and so gives 0 percent.
	const CStatTreeItemBase* parent = GetParent();
	const uint64_t whole = parent ? parent->GetCounterValue() : 0;
	if (whole == 0) {
		return 0.0;
	}
	return static_cast<double>(m_value) / static_cast<double>(whole) * 100.0;
}

template <typename T>
wxString CStatTreeItemCounterTmpl<T>::GetDisplayString() const
{
	// Labels made while counting ("<software>: %s") have no catalogue entry
	// of their own; their name part may have one.
	wxString label = GetTranslatedLabel();
	const wxString suffix = wxT(": %s");
	// An unchanged label means that the catalogue had no entry for it. For "Other: %s" the part
	// "Other" is then looked up alone and ": %s" is put back, so the placeholder survives for the
	// value.
	if (label == GetLabel() && label.EndsWith(suffix)) {
		label = wxGetTranslation(label.Left(label.length() - suffix.length())) + suffix;
	}

	wxString value;
	if (m_displayMode == dmBytes) {
		value = FormatSize(m_value);
	} else {
		value = FormatUnsigned(m_value);
		// A value of 3 under a parent with 12 reads "3 (25.00%)". Byte counters do not show a
		// share.
		if ((GetFlags() & stShowPercent) && GetParent()) {
			value += (CTextFormatter(wxT(" (%.2f%%)")) % GetPercentOfParent()).GetString();
		}
	}
	return (CTextFormatter(label) % value).GetString();
}

template <typename T>
bool CStatTreeItemCounterTmpl<T>::IsVisible() const
{
	return !(GetFlags() & stHideIfZero) || m_value != 0;
}

template <typename T>
void CStatTreeItemCounterTmpl<T>::AddECValues(CStatECTag& tag) const
{
	if (m_displayMode == dmBytes) {
		tag.AddChild(TypedValueTag(static_cast<uint64_t>(m_value), svtBytes));
		return;
	}
	CStatECTag& value = tag.AddChild(TypedValueTag(static_cast<uint64_t>(m_value), svtInteger));
	if ((GetFlags() & stShowPercent) && GetParent()) {
		// The percentage becomes a child of the value tag, next to its kind tag.
		value.AddChild(TypedValueTag(GetPercentOfParent(), svtDouble));
	}
}

// The member functions are defined in this source file and the header declares these
// instantiations extern, so a counter of another type needs its own line here and in the header to
// link.
template class CStatTreeItemCounterTmpl<uint64_t>;
template class CStatTreeItemCounterTmpl<uint32_t>;

// ---- CStatTreeItemHiddenCounter

wxString CStatTreeItemHiddenCounter::GetDisplayString() const
{
	return GetTranslatedLabel();
}

// Leaves out the value that the base class would export. The count is still available through
// GetCounterValue, so children can take their percentage from it.
void CStatTreeItemHiddenCounter::AddECValues(CStatECTag&) const
{
}

// ---- CStatTreeItemUlDlCounter

wxString CStatTreeItemUlDlCounter::GetDisplayString() const
{
	return FormatLabel(FormatSize(m_value) + wxT(" (") + FormatSize(GetTotal()) + wxT(")"));
}

void CStatTreeItemUlDlCounter::AddECValues(CStatECTag& tag) const
{
	CStatECTag& value = tag.AddChild(TypedValueTag(m_value, svtBytes));
	// The all-time total is nested in the session value, not added as a second value of the node.
	value.AddChild(TypedValueTag(GetTotal(), svtBytes));
}

// ---- CStatTreeItemReconnects

wxString CStatTreeItemReconnects::GetDisplayString() const
{
	// No logins and one login both show 0; three logins show 2.
	return (CTextFormatter(GetTranslatedLabel()) % GetReconnects()).GetString();
}

void CStatTreeItemReconnects::AddECValues(CStatECTag& tag) const
{
	tag.AddChild(ValueTag(static_cast<uint64_t>(GetReconnects())));
}

// ---- CStatTreeItemCounterMax

CStatTreeItemCounterMax& CStatTreeItemCounterMax::operator++()
{
	++m_value;
	if (m_maxValue < m_value) {
		m_maxValue = m_value;
	}
	return *this;
}

CStatTreeItemCounterMax& CStatTreeItemCounterMax::operator--()
{
	// The maximum stays as it is. The count is unsigned, so each decrement needs an earlier
	// increment; below 0 it would wrap to a huge number.
	--m_value;
	return *this;
}

wxString CStatTreeItemCounterMax::GetDisplayString() const
{
	return (CTextFormatter(GetTranslatedLabel()) % m_value).GetString();
}

void CStatTreeItemCounterMax::AddECValues(CStatECTag& tag) const
{
	tag.AddChild(ValueTag(static_cast<uint64_t>(m_value)));
}

// ---- CStatTreeItemPackets, CStatTreeItemPacketTotals

void CStatTreeItemPackets::GetShownCounts(uint64_t& packets, uint64_t& bytes) const
{
	packets = m_packets;
	bytes = m_bytes;
}

wxString CStatTreeItemPackets::GetDisplayString() const
{
	uint64_t packets = 0;
	uint64_t bytes = 0;
	// The virtual call lets the totals node reuse both the text and the export by replacing only
	// the counts.
	GetShownCounts(packets, bytes);
	return FormatLabel(FormatSize(bytes) + wxT(" (") + FormatNumber(packets) + wxT(")"));
}

void CStatTreeItemPackets::AddECValues(CStatECTag& tag) const
{
	uint64_t packets = 0;
	uint64_t bytes = 0;
	GetShownCounts(packets, bytes);
	CStatECTag& value = tag.AddChild(TypedValueTag(bytes, svtBytes));
	value.AddChild(TypedValueTag(packets, svtIsoCount));
}

void CStatTreeItemPacketTotals::GetShownCounts(uint64_t& packets, uint64_t& bytes) const
{
	CStatTreeItemPackets::GetShownCounts(packets, bytes);
	for (const CStatTreeItemPackets* counter : m_counters) {
		// Adds only what each attached node counted itself, so an attached totals node would not
		// contribute its sum. With 2 packets of 100 bytes in all here and 3 of 200 attached, the
		// result is 5 and 300.
		packets += counter->GetPackets();
		bytes += counter->GetBytes();
	}
}

// ---- CStatTreeItemTimer

void CStatTreeItemTimer::StartTimer()
{
	const uint64_t now = GetStatisticsTicks();
	m_startTime = now ? now : 1;
}

uint64_t CStatTreeItemTimer::GetTimerMillis() const
{
	if (m_startTime == 0) {
		return 0;
	}
	const uint64_t now = GetStatisticsTicks();
	// The comparison keeps the unsigned subtraction from wrapping when the start lies ahead. A
	// start of 5000 and a clock of 7999 give 2999 ms, which GetTimerSeconds cuts to 2 s.
	return now > m_startTime ? now - m_startTime : 0;
}

wxString CStatTreeItemTimer::GetDisplayString() const
{
	return FormatLabel(FormatDuration(ClampToUInt32(GetTimerSeconds())));
}

bool CStatTreeItemTimer::IsVisible() const
{
	// Depends on having been started, not on the elapsed time, so a timer is visible from its
	// first second on.
	return !(GetFlags() & stHideIfZero) || m_startTime != 0;
}

void CStatTreeItemTimer::AddECValues(CStatECTag& tag) const
{
	tag.AddChild(TypedValueTag(static_cast<uint64_t>(ClampToUInt32(GetTimerSeconds())), svtTime));
}

// ---- CStatTreeItemAverage

wxString CStatTreeItemAverage::GetDisplayString() const
{
	// Read once, so that the test for 0 and the division use the same number. The quotient is cut
	// to an integer: 1000 over 3 gives 333.
	const uint64_t divisor = m_divisor->GetValue();
	if (divisor == 0) {
		return FormatLabel(wxT("-"));
	}
	const uint64_t quotient = m_dividend->GetValue() / divisor;
	switch (m_displayMode) {
		case dmTime:
			return FormatLabel(FormatDuration(static_cast<uint32_t>(quotient)));
		case dmBytes:
			return FormatLabel(FormatSize(quotient));
		default:
			return FormatLabel(FormatUnsigned(quotient));
	}
}

bool CStatTreeItemAverage::IsVisible() const
{
	// Applies with or without stHideIfZero, so CreateECTag normally leaves the node out before
	// AddECValues reaches its "-" branch.
	return m_divisor->GetValue() != 0;
}

void CStatTreeItemAverage::AddECValues(CStatECTag& tag) const
{
	const uint64_t divisor = m_divisor->GetValue();
	if (divisor == 0) {
		tag.AddChild(TypedValueTag(wxString(wxT("-")), svtString));
		return;
	}
	const uint64_t quotient = m_dividend->GetValue() / divisor;
	switch (m_displayMode) {
		case dmTime:
			tag.AddChild(TypedValueTag(static_cast<uint64_t>(static_cast<uint32_t>(quotient)), svtTime));
			break;
		case dmBytes:
			tag.AddChild(TypedValueTag(quotient, svtBytes));
			break;
		default:
			tag.AddChild(ValueTag(quotient));
			break;
	}
}

// ---- CStatTreeItemAverageSpeed

uint32_t CStatTreeItemAverageSpeed::GetSpeed() const
{
	const uint64_t seconds = m_timer->GetTimerSeconds();
	// Divides in 64 bits and clamps only the result, so byte counts above 4 GB still give a
	// correct rate.
	return seconds ? ClampToUInt32(m_counter->GetValue() / seconds) : 0;
}

wxString CStatTreeItemAverageSpeed::GetDisplayString() const
{
	return FormatLabel(FormatSpeed(GetSpeed()));
}

void CStatTreeItemAverageSpeed::AddECValues(CStatECTag& tag) const
{
	tag.AddChild(TypedValueTag(static_cast<uint64_t>(GetSpeed()), svtSpeed));
}

// ---- CStatTreeItemRatio

wxString CStatTreeItemRatio::GetRatioText() const
{
	const uint64_t uploaded = m_uploaded->GetValue();
	const uint64_t downloaded = m_downloaded->GetValue();
	if (uploaded == 0 || downloaded == 0) {
		return _("Not available");
	}
	wxString text = FormatRatio(uploaded, downloaded);
	// Either function pointer may be null; the text then holds the session ratio alone.
	if (m_totalUploaded && m_totalDownloaded) {
		// The running totals include the session, so they are not 0 here.
		const uint64_t totalUploaded = m_totalUploaded();
		const uint64_t totalDownloaded = m_totalDownloaded();
		if (totalUploaded != 0 && totalDownloaded != 0) {
			text += wxT(" (") + FormatRatio(totalUploaded, totalDownloaded) + wxT(")");
		}
	}
	return text;
}

wxString CStatTreeItemRatio::GetDisplayString() const
{
	return FormatLabel(GetRatioText());
}

void CStatTreeItemRatio::AddECValues(CStatECTag& tag) const
{
	tag.AddChild(TypedValueTag(GetRatioText(), svtString));
}

// ---- CStatTreeItemMaxConnLimitReached

void CStatTreeItemMaxConnLimitReached::Reached()
{
	++m_count;
	m_time = wxDateTime::Now();
}

wxString CStatTreeItemMaxConnLimitReached::GetValueText() const
{
	// This test also protects m_time, which holds no valid date until Reached has run once and
	// must not be formatted before that.
	if (m_count == 0) {
		return _("Never");
	}
	return (CTextFormatter(wxT("%i : %s %s")) % m_count % m_time.Format(wxT("%Y-%m-%d"))
		% m_time.Format(wxT("%H:%M:%S"))).GetString();
}

wxString CStatTreeItemMaxConnLimitReached::GetDisplayString() const
{
	return FormatLabel(GetValueText());
}

void CStatTreeItemMaxConnLimitReached::AddECValues(CStatECTag& tag) const
{
	tag.AddChild(TypedValueTag(GetValueText(), svtString));
}

// ---- CStatTreeItemTotalClients

wxString CStatTreeItemTotalClients::GetDisplayString() const
{
	// One read of the known count serves both numbers, so the sum and its part agree.
	const uint64_t known = m_known->GetValue();
	return (CTextFormatter(GetTranslatedLabel()) % static_cast<unsigned long long>(known + m_unknown->GetValue())
		% static_cast<unsigned long long>(known)).GetString();
}

void CStatTreeItemTotalClients::AddECValues(CStatECTag& tag) const
{
	const uint64_t known = m_known->GetValue();
	// Neither value has a kind tag, so only their order tells them apart: the sum first, then the
	// known clients, as in the text line.
	tag.AddChild(ValueTag(known + m_unknown->GetValue()));
	tag.AddChild(ValueTag(known));
}

// ---- CStatTreeItemRateCounter

uint32_t CStatTreeItemRateCounter::GetShownRate() const
{
	// The rate counter works in doubles; converting here gives the text and the export the same
	// whole number.
	return RateToUInt32(m_showMaxRate ? GetMaxRate() : GetRate());
}

wxString CStatTreeItemRateCounter::GetDisplayString() const
{
	return FormatLabel(FormatSpeed(GetShownRate()));
}

void CStatTreeItemRateCounter::AddECValues(CStatECTag& tag) const
{
	tag.AddChild(TypedValueTag(static_cast<uint64_t>(GetShownRate()), svtSpeed));
}

// ---- CStatTreeItemPeakConnections

wxString CStatTreeItemPeakConnections::GetDisplayString() const
{
	return (CTextFormatter(GetTranslatedLabel()) % m_connections->GetMaxValue()).GetString();
}

void CStatTreeItemPeakConnections::AddECValues(CStatECTag& tag) const
{
	// Exports the other node's maximum, which does not fall when connections close.
	tag.AddChild(ValueTag(static_cast<uint64_t>(m_connections->GetMaxValue())));
}
