/*
 * Routes the log lines of the SAM areas to exchangeable sinks and strips secret values on the way.
 * CSamLogged looks up the sink of its area, asks ShouldLog, and only then blanks the text or
 * builds a dump and hands it to Log. The sink table is shared by all threads through atomic
 * pointers, so sinks can be switched while others log. Blanking happens in CSamLogged, not in the
 * sinks: a caller that writes to a sink directly must blank its text first.
 */
#include "net/SamLogger.h"

#include <atomic>
#include <vector>

namespace {

CSamLogger s_silent;

// Indexed by SamLogArea, so the order must follow the enum.
wxCLogger s_system[SAM_AREA_COUNT] = {
	wxCLogger(LOGCAT_SAM_SESSION),
	wxCLogger(LOGCAT_I2P_DATAGRAM_SOCKET),
	wxCLogger(LOGCAT_I2P_SOCKET_BASE),
	wxCLogger(LOGCAT_I2P_SOCKET_CLIENT),
	wxCLogger(LOGCAT_I2P_SOCKET_SERVER),
};

// Needs one entry per area: GetSamLogSink dereferences the slot without a null check.
std::atomic<CSamLogger*> s_sinks[SAM_AREA_COUNT] = {
	{&s_silent}, {&s_silent}, {&s_silent}, {&s_silent}, {&s_silent},
};

bool IsValidArea(SamLogArea area)
{
	return area >= 0 && area < SAM_AREA_COUNT;
}

// Keys whose values are private keys (or, for DESTINATION, may be).
const char* const SECRET_KEYS[] = {"PRIV=", "DESTINATION="};

bool IsSeparator(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

// Marks every byte of data that belongs to the value of a secret key.
std::vector<bool> SecretMask(const char* data, size_t length)
{
	// One flag per byte of the whole input, so a caller can cut out a slice afterwards and still
	// know which bytes are secret.
	std::vector<bool> secret(length, false);
	for (const char* key : SECRET_KEYS) {
		const size_t keyLength = std::char_traits<char>::length(key);
		for (size_t pos = 0; pos + keyLength <= length; ++pos) {
			// A key counts only at the start or after a separator, so "XPRIV=" does not match.
			if ((pos > 0 && !IsSeparator(data[pos - 1]))
				|| std::char_traits<char>::compare(data + pos, key, keyLength) != 0) {
				continue;
			}
			size_t end = pos + keyLength;
			while (end < length && !IsSeparator(data[end])) {
				secret[end++] = true;
			}
			// end is at a separator or at length; the loop's ++pos steps over it, and a key right
			// behind it is still found.
			pos = end;
		}
	}
	return secret;
}

bool IsPrintableAscii(uint8_t c)
{
	return c > 0x20 && c < 0x7F;
}

bool IsWhiteSpace(uint8_t c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

void CSamLogger::Log(int, const wxString&)
{
}

bool CSamLogger::ShouldLog(int) const
{
	return false;
}

void wxCLogger::Log(int level, const wxString& text)
{
	if (level >= SAM_LOG_ERROR) {
		AddDebugLogLineC(m_category, text);
	} else {
		AddDebugLogLineN(m_category, text);
	}
}

bool wxCLogger::ShouldLog(int level) const
{
	// Level 2 is written as a critical line but still needs its category enabled; only level 3
	// skips that test.
	return level >= SAM_LOG_CRITICAL || theLogger.IsEnabled(m_category);
}

CSamLogger& GetSamLogSink(SamLogArea area)
{
	if (!IsValidArea(area)) {
		return s_silent;
	}
	// Pairs with the release store in SetSamLogSink, so a thread that sees a new sink also sees it
	// fully constructed.
	return *s_sinks[area].load(std::memory_order_acquire);
}

void SetSamLogSink(SamLogArea area, CSamLogger* sink)
{
	if (IsValidArea(area)) {
		s_sinks[area].store(sink != nullptr ? sink : &s_silent, std::memory_order_release);
	}
}

void UseSystemLogForSam()
{
	for (int area = 0; area < SAM_AREA_COUNT; ++area) {
		SetSamLogSink(static_cast<SamLogArea>(area), &s_system[area]);
	}
}

void SilenceSamLog()
{
	for (int area = 0; area < SAM_AREA_COUNT; ++area) {
		SetSamLogSink(static_cast<SamLogArea>(area), nullptr);
	}
}

std::string BlankSamSecrets(const char* data, size_t length, size_t from, size_t to)
{
	std::string out;
	if (data == nullptr) {
		return out;
	}
	if (to > length) {
		to = length;
	}
	if (from >= to) {
		return out;
	}
	// The mask covers all of data, not just the slice: for "PRIV=abc ID=x" with from 6 and to 13,
	// the key lies before the slice, yet "bc" is dropped and " ID=x" remains.
	const std::vector<bool> secret = SecretMask(data, length);
	out.reserve(to - from);
	for (size_t i = from; i < to; ++i) {
		if (!secret[i]) {
			out += data[i];
		}
	}
	return out;
}

std::string BlankSamSecrets(const char* data, size_t length)
{
	return BlankSamSecrets(data, length, 0, length);
}

wxString BlankSamSecrets(const wxString& text)
{
	// The separators are ASCII, so cutting at them never splits a multi-byte UTF-8 character.
	const wxScopedCharBuffer utf8 = text.ToUTF8();
	const std::string blanked = BlankSamSecrets(utf8.data(), utf8.length());
	return wxString::FromUTF8(blanked.data(), blanked.size());
}

wxString SamHexDump(const wxString& heading, const uint8_t* data, size_t length)
{
	wxString out;
	if (!heading.empty()) {
		out << heading << wxT(" - ok=") << wxT("true, ");
	}
	out << wxString::Format(wxT("%d bytes\n"), static_cast<int>(length));
	for (size_t offset = 0; offset < length; offset += 16) {
		out << wxString::Format(wxT("%08x  "), static_cast<unsigned>(offset));
		for (size_t i = 0; i < 16; ++i) {
			if (offset + i < length) {
				out << wxString::Format(wxT("%02x "), static_cast<unsigned>(data[offset + i]));
			} else {
				// As wide as one "%02x " cell, which keeps the text column aligned in a short last
				// row: 20 bytes give a second row with 4 values and 12 blanks.
				out << wxT("   ");
			}
			if (i == 7 || i == 15) {
				out << wxT(" ");
			}
		}
		out << wxT("|");
		for (size_t i = 0; i < 16; ++i) {
			// The length test comes first, so data is not read past its end.
			if (offset + i >= length || IsWhiteSpace(data[offset + i])) {
				out << wxT(" ");
			} else if (IsPrintableAscii(data[offset + i])) {
				out << static_cast<char>(data[offset + i]);
			} else {
				out << wxT(".");
			}
		}
		out << wxT("|\n");
	}
	return out;
}

bool CSamLogged::SamShouldLog(int level) const
{
	return GetSamLogSink(m_area).ShouldLog(level);
}

void CSamLogged::SamLog(int level, const wxString& text) const
{
	// Fetched once, so the check and the write use the same sink even if another thread switches
	// it in between.
	CSamLogger& sink = GetSamLogSink(m_area);
	if (sink.ShouldLog(level)) {
		sink.Log(level, BlankSamSecrets(text));
	}
}

void CSamLogged::SamLogDump(int level, const wxString& heading, const void* data, size_t length, size_t from,
	size_t to) const
{
	CSamLogger& sink = GetSamLogSink(m_area);
	if (!sink.ShouldLog(level)) {
		return;
	}
	// The byte count and offsets of the dump refer to this blanked slice, not to positions in
	// data.
	const std::string shown = BlankSamSecrets(static_cast<const char*>(data), length, from, to);
	sink.Log(level, SamHexDump(BlankSamSecrets(heading), reinterpret_cast<const uint8_t*>(shown.data()), shown.size()));
}
