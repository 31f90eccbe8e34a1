/*
 * Converts IPv4 addresses between dotted text and a number whose lowest byte is the first group,
 * and sets socket addresses from either form.
 */
#include "base/IPv4.h"

wxString IPv4ToText(uint32_t address)
{
	return wxString::Format(wxT("%u.%u.%u.%u"), address & 0xFFu, (address >> 8) & 0xFFu,
		(address >> 16) & 0xFFu, (address >> 24) & 0xFFu);
}

bool TextToIPv4(const wxString& text, uint32_t& address)
{
	wxString trimmed = text;
	trimmed.Trim(true).Trim(false);
	if (trimmed.empty()) {
		return false;
	}

	uint32_t result = 0;
	unsigned dots = 0;
	uint32_t group = 0;
	bool groupHasDigit = false;
	for (wxUniChar c : trimmed) {
		const wxUniChar::value_type v = c.GetValue();
		if (v >= '0' && v <= '9') {
			// Stop before the value can grow without bound.
			if (group >= 256) {
				return false;
			}
			group = group * 10 + static_cast<uint32_t>(v - '0');
			groupHasDigit = true;
		} else if (v == '.') {
			// Refusing a fourth dot keeps the shift below at 16 or less.
			if (!groupHasDigit || group >= 256 || dots == 3) {
				return false;
			}
			result |= group << (8 * dots);
			++dots;
			group = 0;
			groupHasDigit = false;
		} else {
			return false;
		}
	}
	// No dot follows the last group, so it is checked here; address stays untouched on failure.
	if (dots != 3 || !groupHasDigit || group >= 256) {
		return false;
	}
	address = result | (group << 24);
	return true;
}

bool darnoIPV4Address::Hostname(const wxString& name)
{
	if (name.empty()) {
		return false;
	}
	return wxIPV4address::Hostname(name);
}

bool darnoIPV4Address::Hostname(uint32_t address)
{
	if (address == 0) {
		return false;
	}
	return Hostname(IPv4ToText(address));
}
