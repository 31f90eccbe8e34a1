#pragma once

// An I2P destination: the value that names a peer, a server or this node on
// the I2P network, kept wherever an eD2k client would keep an IP and port.
//
// A destination travels as 516 characters of I2P base64 (what the SAM bridge
// speaks) and as 387 raw bytes (what files, tags and packets carry). Its
// first four raw bytes, read little-endian, are its hash code, which stands
// in for an IPv4 address in filters, ban lists, maps and log lines. An
// address may instead hold a plain name that still has to be looked up.

#include "base/Exceptions.h"
#include "base/Logger.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

// Raised by the base64 decoder below when a text holds a character outside
// the I2P base64 alphabet. CI2PAddress never lets it out: every way of
// making an address from text reports a bad character as its own
// DataFormatException, so that a caller catches one type for any malformed
// destination.
class I2PBase64Error : public std::runtime_error {
public:
	I2PBase64Error() : std::runtime_error("bad base64 character") {}
};

// Progress of a decode that may be fed in several pieces: the phase (0 to 3,
// how many 6-bit values of the current 4-character group were consumed) and
// the bits of the output byte begun but not yet complete.
struct I2PBase64State {
	uint8_t phase = 0;
	uint8_t partial = 0;
};

// Decodes I2P base64 ("A-Z a-z 0-9 - ~"; "=" is skipped wherever it occurs)
// into out, continuing from state. Never writes more than capacity bytes:
// decoding stops at the first character that would need room past a full
// buffer. Returns the number of whole bytes written. A character outside the
// alphabet throws I2PBase64Error.
size_t DecodeI2PBase64(const char* text, size_t length, uint8_t* out, size_t capacity,
	I2PBase64State& state);

// The same for a text that is decoded in one piece.
size_t DecodeI2PBase64(const char* text, size_t length, uint8_t* out, size_t capacity);

// Encodes bytes as I2P base64 without padding (3 bytes give 4 characters, a
// trailing 1 or 2 bytes give 2 or 3).
std::string EncodeI2PBase64(const uint8_t* data, size_t length);

class CI2PAddress {
public:
	// Size of the raw form and length of the text form.
	static constexpr size_t RAW_SIZE = 387;
	static constexpr size_t TEXT_LENGTH = 516;

	// Bits of the flags byte.
	static constexpr uint8_t FLAG_VALID = 1;
	static constexpr uint8_t FLAG_NAME_ONLY = 2;

	// A malformed destination.
	class DataFormatException : public CInvalidPacket {
	public:
		explicit DataFormatException(const wxString& detail)
			// The exception's text is "<type>: <detail>", so the type word
			// carries the space that goes before the colon.
			: CInvalidPacket(wxT("CI2PAddress::DataFormatException "), detail)
		{
		}
	};

	// The process-wide null destination: what "no address" means everywhere.
	static const CI2PAddress null;

	// The null destination.
	CI2PAddress() { Clear(); }

	// An empty destination with exactly these flags.
	explicit CI2PAddress(uint8_t flags)
	{
		Clear();
		m_flags = flags;
	}

	// A destination from its text. Exactly the first 516 characters are read;
	// a shorter text (or a null pointer), a bad character and a certificate
	// are refused with DataFormatException.
	CI2PAddress(const char* text, size_t length)
	{
		Clear();
		if (text == nullptr) {
			throw DataFormatException(wxT("Initializing CI2PAddress from NULL destination"));
		}
		if (length < TEXT_LENGTH) {
			throw DataFormatException(wxString::Format(
				wxT("Initializing CI2PAddress from a destination of %u characters"),
				static_cast<unsigned>(length)));
		}
		SetText(text);
	}

	// Any text: exactly 516 characters are decoded as a destination (any
	// character of code 128 or above becomes "_", which the decoder refuses;
	// a bad character or a certificate throws DataFormatException); any
	// other text never throws and becomes a name still to be looked up
	// (name-only when not empty, the null destination when empty).
	explicit CI2PAddress(const wxString& text)
	{
		Clear();
		AddDebugLogLineN(LOGCAT_I2P_ADDRESS, wxT("from string ") + GetDestinationText() + wxT(" <-- ") + text);
		if (text.length() == TEXT_LENGTH) {
			char narrow[TEXT_LENGTH];
			size_t i = 0;
			for (wxString::const_iterator it = text.begin(); it != text.end() && i < TEXT_LENGTH; ++it, ++i) {
				const wxUniChar c = *it;
				narrow[i] = c.GetValue() < 128 ? static_cast<char>(c.GetValue()) : '_';
			}
			SetText(narrow);
		} else {
			m_name = text;
			if (!text.empty()) {
				m_flags = FLAG_NAME_ONLY;
			}
		}
	}

	CI2PAddress(const CI2PAddress&) = default;
	CI2PAddress& operator=(const CI2PAddress&) = default;

	static CI2PAddress FromString(const wxString& text) { return CI2PAddress(text); }

	// Back to the null destination.
	void Clear()
	{
		std::memset(m_text, 0, sizeof(m_text));
		std::memset(m_raw, 0, sizeof(m_raw));
		m_name.clear();
		m_flags = 0;
	}

	// Takes RAW_SIZE bytes as the destination, encodes its text and validates
	// it (DataFormatException on a non-null certificate). The name is left as
	// it was. Returns the number of bytes consumed.
	size_t SetRawDestination(const uint8_t* raw)
	{
		m_flags = 0;
		std::memcpy(m_raw, raw, RAW_SIZE);
		const std::string text = EncodeI2PBase64(m_raw, RAW_SIZE);
		std::memcpy(m_text, text.data(), TEXT_LENGTH);
		m_text[TEXT_LENGTH] = 0;
		AddDebugLogLineN(LOGCAT_I2P_ADDRESS, wxString::Format(wxT("read : dest=%x"), hashCode()));
		Validate();
		return RAW_SIZE;
	}

	// Copies the raw form into a buffer of RAW_SIZE bytes; returns RAW_SIZE.
	size_t CopyRawDestination(uint8_t* out) const
	{
		std::memcpy(out, m_raw, RAW_SIZE);
		return RAW_SIZE;
	}

	// The 516 characters of the text, empty for an address without one.
	wxString GetDestinationText() const { return wxString::FromAscii(m_text); }

	// The low 16 bits of the hash code in hex: a short tag for log lines.
	wxString GetShortHexText() const
	{
		return wxString::Format(wxT("%x"), static_cast<unsigned>(hashCode() & 0xFFFF));
	}

	// Raw bytes 0 to 3 as a little-endian number: the stand-in for an IPv4
	// address.
	uint32_t hashCode() const
	{
		return static_cast<uint32_t>(m_raw[0]) | (static_cast<uint32_t>(m_raw[1]) << 8)
			| (static_cast<uint32_t>(m_raw[2]) << 16) | (static_cast<uint32_t>(m_raw[3]) << 24);
	}

	uint8_t GetFlags() const { return m_flags; }
	bool IsValid() const { return (m_flags & FLAG_VALID) != 0; }
	bool IsNameOnly() const { return (m_flags & FLAG_NAME_ONLY) != 0; }
	const wxString& GetName() const { return m_name; }

	// Valid destinations are equal exactly when their hash codes are; a valid
	// one never equals an invalid one; two names compare as texts; anything
	// else compares by flags (so two null destinations are equal).
	bool operator==(const CI2PAddress& other) const
	{
		const bool valid = IsValid();
		if (valid && other.IsValid()) {
			return hashCode() == other.hashCode();
		}
		if (valid != other.IsValid()) {
			return false;
		}
		if (IsNameOnly() && other.IsNameOnly()) {
			return m_name == other.m_name;
		}
		return m_flags == other.m_flags;
	}

	bool operator!=(const CI2PAddress& other) const { return !(*this == other); }

	// Whether other is this very destination: two valid ones are when all
	// 387 raw bytes are equal (the hash code alone is a key that a peer can
	// choose, so decisions about who is who use this); anything else
	// compares as operator== does.
	bool IsSameDestinationAs(const CI2PAddress& other) const
	{
		if (IsValid() && other.IsValid()) {
			return std::memcmp(m_raw, other.m_raw, RAW_SIZE) == 0;
		}
		return *this == other;
	}

private:
	// Copies the first TEXT_LENGTH characters of text, decodes and validates.
	void SetText(const char* text)
	{
		std::memcpy(m_text, text, TEXT_LENGTH);
		m_text[TEXT_LENGTH] = 0;
		try {
			DecodeI2PBase64(m_text, TEXT_LENGTH, m_raw, RAW_SIZE);
		} catch (const I2PBase64Error& e) {
			Clear();
			throw DataFormatException(wxString::FromAscii(e.what()));
		}
		Validate();
	}

	// A destination must carry the null certificate; it is valid only when
	// its hash code is not zero.
	void Validate()
	{
		if (m_raw[384] != 0 || m_raw[385] != 0 || m_raw[386] != 0) {
			const unsigned certLength = static_cast<unsigned>(m_raw[385]) | (static_cast<unsigned>(m_raw[386]) << 8);
			throw DataFormatException(wxString::Format(
				wxT("Invalid address : hashCode=%u certType=%u certLength=%u"),
				static_cast<unsigned>(hashCode()), static_cast<unsigned>(m_raw[384]), certLength));
		}
		if (hashCode() != 0) {
			m_flags |= FLAG_VALID;
		}
	}

	char m_text[TEXT_LENGTH + 1];
	uint8_t m_raw[RAW_SIZE];
	wxString m_name;
	uint8_t m_flags;
};

inline const CI2PAddress CI2PAddress::null;

// By-value getter for an object whose first member is a CI2PAddress (or an
// address itself): returns a copy of that address.
template <typename T>
CI2PAddress CopyI2PAddress(const T& holder)
{
	static_assert(std::is_standard_layout_v<T> && sizeof(T) >= sizeof(CI2PAddress),
		"CopyI2PAddress needs a standard-layout object that starts with a CI2PAddress");
	return *reinterpret_cast<const CI2PAddress*>(&holder);
}
