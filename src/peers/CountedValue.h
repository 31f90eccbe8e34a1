#pragma once

// A member whose every write is counted in a change count of its owner, so
// that a reader can tell by the count alone that nothing changed. Reading
// goes through the conversion, Get or ->; writing through assignment or
// Edit (for a change in place), both of which count.

#include <cstdint>
#include <utility>

// Count: the type of the owner's counter.
template <typename T, typename Count = uint32_t>
class CCountedValue {
public:
	explicit CCountedValue(Count& changes) : m_changes(&changes) {}
	template <typename... Args>
	CCountedValue(Count& changes, Args&&... args) : m_value(std::forward<Args>(args)...), m_changes(&changes)
	{
	}

	// The counter is the owner's: a copy takes only the value.
	CCountedValue(const CCountedValue&) = delete;
	CCountedValue& operator=(const CCountedValue& other) { return *this = other.m_value; }
	CCountedValue& operator=(const T& value)
	{
		m_value = value;
		++*m_changes;
		return *this;
	}
	CCountedValue& operator=(T&& value)
	{
		m_value = std::move(value);
		++*m_changes;
		return *this;
	}

	operator const T&() const { return m_value; }
	const T& Value() const { return m_value; }
	const T* operator->() const { return &m_value; }
	// For a change in place; counted when asked for, so the reference is
	// not to be kept.
	T& Edit()
	{
		++*m_changes;
		return m_value;
	}

private:
	T m_value;
	Count* m_changes;
};
