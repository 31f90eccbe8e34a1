/*
 * Builds, copies and fills the record of one eD2k server. A new record takes a fresh id and
 * defaults, and ReadTagList then lays stored or received tags over it. Text tags mostly fill only
 * what is still empty, while numeric tags overwrite. The datagram key is tied to the node's own
 * UDP destination through a hash code, so GetUDPKey compares the stored code with the current one
 * before handing the key out.
 */
#include "servers/Server.h"

#include "app/App.h"
#include "base/FileDataIO.h"
#include "base/Tag.h"
#include "ec/ECID.h"

#include <wx/intl.h>

namespace {

// The node's datagram destination code; 0 without a running application.
uint32_t OwnUdpCode()
{
	return g_app ? g_app->GetUdpDestination().hashCode() : 0;
}

} // namespace

CServer::CServer(const CI2PAddress& address)
	: id(CECID().GetECID())
	, tcpDestination(address)
{
	// Must come before the name is stored, because it clears dynamicName.
	SetDefaults();
	if (!address.IsValid()) {
		dynamicName = address.GetName();
	}
}

// lookupFailed and lastLookupTick are left out and take their in-class initializers. A new field
// has to be listed here as well, or copies silently start with its default.
CServer::CServer(const CServer& other)
	: id(other.id)
	, challenge(other.challenge)
	, pingSentTick(other.pingSentTick)
	, pingDueTick(other.pingDueTick)
	, files(other.files)
	, users(other.users)
	, maxUsers(other.maxUsers)
	, softFiles(other.softFiles)
	, hardFiles(other.hardFiles)
	, preference(other.preference)
	, ping(other.ping)
	, description(other.description)
	, name(other.name)
	, tcpDestination(other.tcpDestination)
	, udpDestination(other.udpDestination)
	, dynamicName(other.dynamicName)
	, failedCount(other.failedCount)
	, descChallenge(other.descChallenge)
	, descRequestPhase(other.descRequestPhase)
	, isStatic(other.isStatic)
	, version(other.version)
	, tcpFlags(other.tcpFlags)
	, udpFlags(other.udpFlags)
	, auxText(other.auxText)
	, udpKey(other.udpKey)
	, udpKeyCode(other.udpKeyCode)
	, tcpObfuscationPort(other.tcpObfuscationPort)
	, udpObfuscationPort(other.udpObfuscationPort)
	, cryptPingPending(other.cryptPingPending)
{
}

void CServer::SetDefaults()
{
	udpDestination = CI2PAddress::null;
	challenge = pingSentTick = pingDueTick = 0;
	files = users = maxUsers = softFiles = hardFiles = 0;
	preference = ping = failedCount = descChallenge = 0;
	descRequestPhase = 0;
	isStatic = false;
	tcpFlags = udpFlags = udpKey = udpKeyCode = 0;
	tcpObfuscationPort = udpObfuscationPort = 0;
	cryptPingPending = lookupFailed = false;
	lastLookupTick = 0;
	description.clear();
	name.clear();
	dynamicName.clear();
	auxText.clear();
	version = UnknownVersion();
}

wxString CServer::UnknownVersion()
{
	return _("Unknown");
}

wxString CServer::FormatNumericVersion(uint64_t value)
{
	// Only the low 32 bits count: 0x00110006 gives "17.6".
	const uint32_t v = static_cast<uint32_t>(value);
	return wxString::Format(wxT("%u.%u"), v >> 16, v & 0xFFFF);
}

bool CServer::ReadTagList(CFileDataIO* reader)
{
	if (reader == nullptr) {
		return false;
	}
	// The whole list is parsed before any tag is applied, so short data throws with the record
	// unchanged. A wrong tag type met in the loop throws after earlier tags have taken effect.
	const TagList tags(*reader, true);
	for (const CTag& tag : tags) {
		switch (tag.GetNameID()) {
			case ST_SERVERNAME:
				// A name already present wins, also over a second name tag in the same list.
				if (name.empty()) {
					name = tag.GetString();
				}
				break;
			case ST_DESCRIPTION:
				if (description.empty()) {
					description = tag.GetString();
				}
				break;
			case ST_PING:
				ping = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_FAIL:
				failedCount = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_PREFERENCE:
				preference = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_DYNIP:
				if (dynamicName.empty()) {
					dynamicName = tag.GetString();
				}
				break;
			case ST_MAXUSERS:
				maxUsers = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_SOFTFILES:
				softFiles = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_HARDFILES:
				hardFiles = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_LASTPING:
				pingSentTick = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_VERSION:
				if (tag.GetType() == TAGTYPE_STRING) {
					// Text replaces only an empty or "Unknown" version, whereas a numeric tag
					// below always overwrites.
					if (version.empty() || version == UnknownVersion()) {
						version = tag.GetString();
					}
				} else {
					version = FormatNumericVersion(tag.GetInteger());
				}
				break;
			case ST_UDPFLAGS:
				udpFlags = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_AUXPORTSLIST:
				auxText = tag.GetString();
				// From here on GetConnectDestination yields the TCP destination, whatever UDP
				// destination was set before.
				udpDestination = tcpDestination;
				break;
			case ST_UDPKEY:
				udpKey = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_UDPKEYIP:
				udpKeyCode = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_TCPPORTOBFUSCATION:
				tcpObfuscationPort = static_cast<uint16_t>(tag.GetInteger());
				break;
			case ST_UDPPORTOBFUSCATION:
				udpObfuscationPort = static_cast<uint16_t>(tag.GetInteger());
				break;
			case ST_USERS:
				users = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ST_FILES:
				files = static_cast<uint32_t>(tag.GetInteger());
				break;
			default:
				break;
		}
	}
	return true;
}

wxString CServer::GetAddressText() const
{
	return tcpDestination.IsValid() ? tcpDestination.GetDestinationText() : tcpDestination.GetName();
}

uint32_t CServer::GetUDPKey(bool force) const
{
	if (force) {
		return udpKey;
	}
	// Code 0 means no key was bound. Without the first test it would equal the 0 that OwnUdpCode
	// returns when no application runs.
	return (udpKeyCode != 0 && udpKeyCode == OwnUdpCode()) ? udpKey : 0;
}

bool CServer::AcceptsObfuscatedStream() const
{
	// A port alone is not enough: either the status flags or the login flags must also announce
	// the capability.
	return tcpObfuscationPort != 0
		&& ((udpFlags & SRV_UDPFLG_TCPOBFUSCATION) != 0 || (tcpFlags & SRV_TCPFLG_TCPOBFUSCATION) != 0);
}
