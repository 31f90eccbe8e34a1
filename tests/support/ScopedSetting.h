#pragma once

// Settings changed for one test and put back after it.

#include "base/Logger.h"
#include "base/Preferences.h"

namespace tolvo_test {

// Sets a setting (a preference static, usually) for the scope and puts the
// old value back.
template <typename T>
class ScopedSetting {
public:
	ScopedSetting(T& setting, const T& value) : m_setting(setting), m_old(setting) { m_setting = value; }
	~ScopedSetting() { m_setting = m_old; }
	ScopedSetting(const ScopedSetting&) = delete;
	ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
	T& m_setting;
	T m_old;
};

// Debug lines of the category reach the log for the scope (they need
// verbose logging and their category on).
class ScopedDebugCategory {
public:
	explicit ScopedDebugCategory(int category)
		: m_verbose(CPreferenceStore::VerboseDebug, true), m_category(category),
		  m_old(theLogger.IsCategoryEnabled(category))
	{
		theLogger.SetCategoryEnabled(category, true);
	}
	~ScopedDebugCategory() { theLogger.SetCategoryEnabled(m_category, m_old); }
	ScopedDebugCategory(const ScopedDebugCategory&) = delete;
	ScopedDebugCategory& operator=(const ScopedDebugCategory&) = delete;

private:
	ScopedSetting<bool> m_verbose;
	int m_category;
	bool m_old;
};

} // namespace tolvo_test
