// The hello exchange of a peer client: our hello body, reading the peer's
// hello, hello answer and info packets, and recognising its software.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "app/Statistics.h"
#include "base/DisplayTexts.h"
#include "base/FileHelpers.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "kademlia/Kademlia.h"
#include "net/Packet.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "servers/Server.h"

#include <wx/intl.h>

namespace {

// Hello and info tags.
constexpr uint8_t CT_NAME = 0x10;
constexpr uint8_t CT_VERSION = 0x11;
constexpr uint8_t CT_PEXILCOMPAT_OPTIONS = 0x13;
constexpr uint8_t CT_PEXIL_MISCOPTIONS1 = 0x14;
constexpr uint8_t CT_PEXIL_VERSION = 0x15;
constexpr uint8_t CT_PEXIL_MISCOPTIONS2 = 0x17;
// Tags with the ET_ prefix belong to the info packet, but WriteHelloBody also sends ET_UDPDEST and
// ET_MOD_VERSION, so ReadHelloBody and HandlePexilInfo both read those two.
constexpr uint8_t ET_COMPRESSION = 0x18;
constexpr uint8_t ET_UDPDEST = 0x19;
constexpr uint8_t ET_UDPVER = 0x1A;
constexpr uint8_t ET_SOURCEEXCHANGE = 0x1B;
constexpr uint8_t ET_COMMENTS = 0x1C;
constexpr uint8_t ET_EXTENDEDREQUEST = 0x1D;
constexpr uint8_t ET_COMPATIBLECLIENT = 0x1E;
constexpr uint8_t ET_FEATURES = 0x1F;
constexpr uint8_t ET_MOD_VERSION = 0x20;
constexpr uint8_t ET_OS_INFO = 0x22;

constexpr uint8_t OP_HELLOANSWER = 0x30;
constexpr uint8_t OP_PEXILINFO = 0x44;
constexpr uint8_t OP_PEXILINFOANSWER = 0x45;

// What we announce.
constexpr uint32_t OUR_ED2K_VERSION = 60;
constexpr uint32_t OUR_VERSION_WORD = 0x07040D00; // id 7, version 2.3.2
// Packed as ReadHelloBody unpacks it: AICH version 1 (bits 29-31), unicode 1, UDP 4, compression
// 1, secure ident 0, source exchange 3, extended requests 2, comments 1 and the multipacket bit.
// The secure ident field and bit 2 stay 0 here because WriteHelloBody fills them in.
constexpr uint32_t OUR_MISC_OPTIONS1 = 0x34103212;
// Bits 11, 10, 5 and 4 announce captcha, source exchange 2, extended multipackets and large files;
// the low four bits give Kademlia version 8. Bits 7 to 9 must stay clear, as WriteHelloBody adds
// the crypt bits.
constexpr uint32_t OUR_MISC_OPTIONS2 = 0xC38;
// Bit 0 OS info, bit 1 value-based tags and version-2 packets (ED2Kv2
// block requests, which let a downloader keep up to 32 blocks in flight).
constexpr uint32_t OUR_COMPAT_OPTIONS = 3;
// Read one hex digit at a time by DetectSoftware, so 0x47 stands for 47 and not 71.
constexpr uint8_t OUR_INFO_VERSION = 0x47;
const wxChar* const OUR_MOD_TEXT = wxT("Tolvo SVN ");
// The 4-byte trailer of the ML client's hello.
constexpr uint32_t ML_TRAILER = 0x4B444C4D;

bool HasSecureIdent()
{
	return g_app && g_app->clientCredits && g_app->clientCredits->HasOwnKey();
}

// Without an app the result is an empty destination rather than a skipped tag, so the fixed tag
// counts written before the tags still hold.
CI2PAddress OwnUdpDestination()
{
	return g_app ? g_app->GetUdpDestination() : CI2PAddress();
}

// A mod may name itself by text or by number: the number 5 becomes "ModID=5", and a tag of another
// type still gives a non-empty text.
wxString ModTextOf(const CTag& tag)
{
	if (tag.GetType() == TAGTYPE_STRING) {
		return tag.GetString();
	}
	if (tag.HasIntegerType()) {
		return wxString::Format(wxT("ModID=%u"), static_cast<unsigned>(tag.GetInteger()));
	}
	return wxT("ModID=<Unknown>");
}

void CountUpOther(uint32_t size)
{
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, size);
}

} // namespace

// Clears what an earlier hello left behind, because a peer leaves out the tags of features it
// lacks and ReadHelloBody changes a field only when its tag is present.
void CPeerClient::ResetHelloData()
{
	m_udpDestination = CI2PAddress();
	m_pexilVersion = 0;
	m_compressionVersion = 0;
	m_udpVersion = 0;
	m_sx1Version = 0;
	m_commentsVersion = 0;
	m_extendedRequestsVersion = 0;
	m_compatibleClient = 0;
	m_secIdentSupport = 0;
	m_supportsPreview = false;
	m_clientVersion = 0;
	m_suiCapabilityCount = 0;
	m_kadVersion = 0;
	m_isHybrid = false;
	m_isMLClient = false;
	m_unicodeSupport = false;
	m_multipacketSupport = false;
	m_supportsSX2 = false;
	SetFlag(PEER_SHARED_DIRECTORIES | PEER_REQUESTS_CRYPT | PEER_SUPPORTS_CRYPT | PEER_REQUIRES_CRYPT
			| PEER_SOURCE_EXCHANGE2 | PEER_CAPTCHA | PEER_OS_INFO | PEER_VARIABLE_INT_TAGS,
		false);
	// The one flag that starts as true: a peer counts as hiding its shared files until
	// CT_PEXIL_MISCOPTIONS1 arrives with bit 2 clear.
	SetFlag(PEER_HIDES_SHARED_FILES, true);
}

// Writes the body without the leading hash size byte that HandleHello expects, which is why
// AnswerHello can send it unchanged. A plain hello needs the byte 16 in front of it.
void CPeerClient::WriteHelloBody(CFileDataIO& data) const
{
	data.WriteHash(CPreferenceStore::UserHash);
	// Must equal the number of tags written below, optional bits included: the reader takes
	// whatever follows the last counted tag as a trailer.
	data.WriteUInt32(8);
	CTag(CT_NAME, CPreferenceStore::Nick).WriteTo(data, STRING_UTF8);
	CTag(CT_VERSION, OUR_ED2K_VERSION, 0).WriteTo(data, STRING_UTF8);
	CTag(ET_UDPDEST, OwnUdpDestination()).WriteTo(data, STRING_UTF8);
	CTag(CT_PEXIL_VERSION, OUR_VERSION_WORD, 0).WriteTo(data, STRING_UTF8);
	uint32_t options1 = OUR_MISC_OPTIONS1;
	if (HasSecureIdent()) {
		// Adding works like setting bits because the field is 0 in the constant. With secure ident
		// and SeeShare at 2, 0x34103212 becomes 0x34133216.
		options1 += 3u << 16;
	}
	if (CPreferenceStore::SeeShare == 2) {
		options1 += 1u << 2;
	}
	CTag(CT_PEXIL_MISCOPTIONS1, options1, 0).WriteTo(data, STRING_UTF8);
	uint32_t options2 = OUR_MISC_OPTIONS2;
	// The three crypt bits are independent here, though the reader drops a request without support
	// and a requirement without a request. With all three, 0xC38 becomes 0xFB8.
	if (CPreferenceStore::IsClientCryptLayerSupported) {
		options2 += 1u << 7;
	}
	if (IsClientCryptLayerRequested()) {
		options2 += 1u << 8;
	}
	if (IsClientCryptLayerRequired()) {
		options2 += 1u << 9;
	}
	CTag(CT_PEXIL_MISCOPTIONS2, options2, 0).WriteTo(data, STRING_UTF8);
	CTag(CT_PEXILCOMPAT_OPTIONS, OUR_COMPAT_OPTIONS, 0).WriteTo(data, STRING_UTF8);
	CTag(ET_MOD_VERSION, wxString(OUR_MOD_TEXT)).WriteTo(data, STRING_UTF8);
}

bool CPeerClient::HandleHello(const uint8_t* data, uint32_t size)
{
	CMemFile packet(data, size);
	// Checked before the reset, so a packet with another hash size throws while the stored peer
	// data is still untouched.
	if (packet.ReadUInt8() != 16) {
		throw wxString(wxT("Invalid Hello packet: Other userhash sizes than 16 are not implemented"));
	}
	ResetHelloData();
	return ReadHelloBody(packet);
}

// Returns true when the hello carried CT_PEXIL_VERSION and so stands in for a separate info
// packet. Tags may come in any order and unknown ones are skipped. The steps after the loop depend
// on the hash, name and flags read here, so they have to follow it.
bool CPeerClient::ReadHelloBody(CFileDataIO& data)
{
	AssignUserHash(data.ReadHash());
	bool extendedInfo = false;
	const uint32_t tagCount = data.ReadUInt32();
	for (uint32_t i = 0; i < tagCount; ++i) {
		const CTag tag(data, true);
		switch (tag.GetNameID()) {
			case CT_NAME:
				m_userName = tag.GetString();
				break;
			case CT_VERSION:
				// CT_PEXIL_VERSION writes the same field, so the later tag wins. WriteHelloBody
				// sends the packed version after this one.
				m_clientVersion = static_cast<uint32_t>(tag.GetInteger());
				break;
			case CT_PEXILCOMPAT_OPTIONS: {
				const uint64_t value = tag.GetInteger();
				SetFlag(PEER_VARIABLE_INT_TAGS, (value & 0x02) != 0);
				SetFlag(PEER_OS_INFO, (value & 0x01) != 0);
				break;
			}
			case CT_PEXIL_MISCOPTIONS1: {
				const uint32_t value = static_cast<uint32_t>(tag.GetInteger());
				m_unicodeSupport = ((value >> 28) & 1) != 0;
				m_udpVersion = (value >> 24) & 0x0F;
				m_compressionVersion = (value >> 20) & 0x0F;
				m_secIdentSupport = (value >> 16) & 0x0F;
				m_sx1Version = (value >> 12) & 0x0F;
				m_extendedRequestsVersion = (value >> 8) & 0x0F;
				m_commentsVersion = (value >> 4) & 0x0F;
				m_multipacketSupport = ((value >> 1) & 1) != 0;
				// The three-bit AICH version is kept inside m_flags from bit 6 up, so the old
				// value is masked out first. Our own options word gives 1, stored as 0x40.
				m_flags = (m_flags & ~PEER_AICH_VERSION_MASK) | (((value >> 29) & 0x07) << 6);
				SetFlag(PEER_SUPPORTS_PREVIEW, (value & 0x01) != 0);
				SetFlag(PEER_HIDES_SHARED_FILES, ((value >> 2) & 1) != 0);
				// Any non-zero count shows that the peer has told us its secure ident capability;
				// CheckSecIdentCapability logs a peer that asks for identification while this is
				// still 0.
				m_suiCapabilityCount += 1;
				break;
			}
			case CT_PEXIL_VERSION: {
				const uint32_t value = static_cast<uint32_t>(tag.GetInteger());
				// The top byte is the software id and the lower 24 bits are the packed version,
				// which DetectSoftware splits further: 0x07040D00 gives id 7 and 0x040D00.
				m_compatibleClient = value >> 24;
				m_clientVersion = value & 0x00FFFFFF;
				SetFlag(PEER_SHARED_DIRECTORIES, true);
				// A marker, not a real version: it tells DetectSoftware that m_clientVersion holds
				// the packed form. An info packet received later overwrites it with the version
				// byte of that packet.
				m_pexilVersion = 0x99;
				extendedInfo = true;
				break;
			}
			case CT_PEXIL_MISCOPTIONS2: {
				const uint32_t value = static_cast<uint32_t>(tag.GetInteger());
				SetFlag(PEER_DIRECT_CALLBACK, ((value >> 12) & 1) != 0);
				SetFlag(PEER_CAPTCHA, ((value >> 11) & 1) != 0);
				SetFlag(PEER_SOURCE_EXCHANGE2, ((value >> 10) & 1) != 0);
				SetFlag(PEER_REQUIRES_CRYPT, ((value >> 9) & 1) != 0);
				SetFlag(PEER_REQUESTS_CRYPT, ((value >> 8) & 1) != 0);
				SetFlag(PEER_SUPPORTS_CRYPT, ((value >> 7) & 1) != 0);
				SetFlag(PEER_EXT_MULTIPACKET, ((value >> 5) & 1) != 0);
				SetFlag(PEER_LARGE_FILES, ((value >> 4) & 1) != 0);
				m_kadVersion = value & 0x0F;
				m_supportsSX2 = HasFlag(PEER_SOURCE_EXCHANGE2);
				// Requiring encryption implies requesting it, and requesting implies supporting
				// it. The order matters, since clearing the request here makes the next test clear
				// the requirement too: a value of 0x200 alone ends with none of the three set.
				if (!HasFlag(PEER_SUPPORTS_CRYPT)) {
					SetFlag(PEER_REQUESTS_CRYPT, false);
				}
				if (!HasFlag(PEER_REQUESTS_CRYPT)) {
					SetFlag(PEER_REQUIRES_CRYPT, false);
				}
				break;
			}
			case ET_UDPDEST:
				m_udpDestination = tag.GetAddr();
				break;
			case ET_MOD_VERSION:
				m_modText = ModTextOf(tag);
				break;
			default:
				break;
		}
	}

	// An optional 4-byte trailer tells the ML client and the hybrids apart.
	if (data.GetLength() - data.GetPosition() == 4) {
		if (data.ReadUInt32() == ML_TRAILER) {
			m_isMLClient = true;
		} else {
			m_isHybrid = true;
			SetFlag(PEER_SHARED_DIRECTORIES, true);
		}
	}

	// By now the tags have already been stored, so a hello that fails here leaves the new name,
	// hash and flags in place.
	if (!m_socket) {
		throw wxString(wxT("Huh, socket failure. Avoided crash this time."));
	}
	// The destination is taken from the stream itself and not from the packet, so a peer cannot
	// claim another one. The tracking, credit and friend steps below rely on it.
	SetPeerDestination(m_socket->GetRemoteDestination());

	// The server the peer is connected to may be one we do not know yet.
	if (CPreferenceStore::AddServerListFromClient && g_app) {
		CServer* server = new CServer(m_serverDestination);
		server->name = server->GetAddressText();
		// The list takes over the server when it accepts it; on false it is still ours and has to
		// be deleted here.
		if (!g_app->AddServerToList(server)) {
			delete server;
		}
	}

	const CI2PAddress& userId = m_userIdDestination;
	// An existing user id is kept in just one case: it is valid, its hash code is 0 and it differs
	// from the stream destination. Otherwise the stream destination replaces it.
	if (!(userId.IsValid() && userId.hashCode() == 0 && !IsSameDestination(userId, m_tcpDestination))) {
		SetUserIdDestination(m_tcpDestination);
	}

	CClientCredits* found = g_app && g_app->clientCredits ? g_app->clientCredits->GetCredit(m_userHash) : nullptr;
	CClientList* list = g_app ? g_app->clientList : nullptr;
	// Three cases: a client without credits takes the found record, and is banned if its
	// destination is tracked under another hash; a client holding a different record has changed
	// its hash, and is banned; the same record again needs nothing. When no record is found,
	// m_credits stays as it was.
	if (found) {
		if (!m_credits) {
			m_credits = found;
			if (list && list->IsTrackedUnderOtherHash(m_tcpDestination->hashCode(), m_userHash)) {
				AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
					wxString::Format(wxT("Client: %s (%x) Ban. reason: Userhash changed (Found in TrackedClientsList)"),
						ShowControlCharacters(m_userName), static_cast<unsigned>(m_tcpDestination->hashCode())));
				BanAggressiveClient();
			}
		} else if (m_credits != found) {
			m_credits = found;
			AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
				wxString::Format(wxT("Client: %s (%x) Banreason: Userhash changed"), ShowControlCharacters(m_userName),
					static_cast<unsigned>(m_tcpDestination->hashCode())));
			BanAggressiveClient();
		}
	}

	// The same user hash connected at another destination: this one may be
	// the user come back from a new destination, or someone using the hash.
	SetHashUnproven(list && list->IsHashHeldElsewhere(*this));
	// Friend rights are withheld until HandleSignature accepts a signature and calls LinkFriend.
	// The slot is cleared separately because UnlinkFriend drops just the record, while LinkFriend
	// clears the slot itself when it finds no friend.
	if (IsHashUnproven()) {
		UnlinkFriend();
		m_friendSlot = false;
	} else {
		LinkFriend();
	}
	DetectSoftware();

	// Bit 0 marks the hello and bit 1 the info. A hello with CT_PEXIL_VERSION sets both and
	// reaches 3 without an info packet; OnInfoPacketsComplete puts the field back to 0.
	m_infoPacketsReceived |= 1;
	if (extendedInfo) {
		m_infoPacketsReceived |= 2;
		m_extendedProtocol = true;
	}

	// The peer's datagram destination is also its Kademlia one: a node not
	// yet connected to Kademlia may join through it.
	if (m_udpDestination->IsValid()) {
		CKademlia::Bootstrap(m_udpDestination);
	}
	return extendedInfo;
}

void CPeerClient::AnswerHello()
{
	if (!m_socket) {
		return;
	}
	CMemFile data(128);
	WriteHelloBody(data);
	CProtocolPacket* packet = new CProtocolPacket(data, OP_EDONKEYPROT, OP_HELLOANSWER);
	// The size is counted and the log line written before SendPacket, after which the packet is no
	// longer touched here.
	CountUpOther(packet->GetPacketSize());
	AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_HELLOANSWER to ") + m_tcpDestination->GetShortHexText());
	SendPacket(packet);
}

// Builds one of two bodies that share the version byte: protocol 0xFF with the single OS tag, or
// protocol 1 with the feature tags. HandlePexilInfo tells them apart by that second byte.
void CPeerClient::SendPexilInfo(bool answer, bool osInfo)
{
	if (!m_socket) {
		return;
	}
	CMemFile data(128);
	data.WriteUInt8(OUR_INFO_VERSION);
	if (osInfo) {
		data.WriteUInt8(0xFF);
		data.WriteUInt32(1);
		// One side of the conditional is a temporary, so the result is one too; binding it to a
		// const reference keeps the string alive until the end of this block.
		const std::string& os = g_app ? g_app->GetCommon().GetOsDescription8() : std::string();
		CTag(ET_OS_INFO, wxString::FromUTF8(os.c_str())).WriteTo(data, STRING_UTF8);
		// Stops an endless exchange: HandlePexilInfo answers OS info with ours only while this is
		// false.
		m_osInfoSent = true;
	} else {
		data.WriteUInt8(1);
		// Has to match the nine tags below, because the receiver reads exactly this many.
		data.WriteUInt32(9);
		CTag(ET_COMPRESSION, 1, 0).WriteTo(data, STRING_UTF8);
		CTag(ET_UDPVER, 4, 0).WriteTo(data, STRING_UTF8);
		CTag(ET_UDPDEST, OwnUdpDestination()).WriteTo(data, STRING_UTF8);
		CTag(ET_SOURCEEXCHANGE, 3, 0).WriteTo(data, STRING_UTF8);
		CTag(ET_COMMENTS, 1, 0).WriteTo(data, STRING_UTF8);
		CTag(ET_EXTENDEDREQUEST, 2, 0).WriteTo(data, STRING_UTF8);
		CTag(ET_FEATURES, HasSecureIdent() ? 3 : 0, 0).WriteTo(data, STRING_UTF8);
		CTag(ET_COMPATIBLECLIENT, SOFT_TOLVO, 0).WriteTo(data, STRING_UTF8);
		CTag(ET_MOD_VERSION, wxString(OUR_MOD_TEXT)).WriteTo(data, STRING_UTF8);
	}
	CProtocolPacket* packet = new CProtocolPacket(data, OP_PEXILPROT, answer ? OP_PEXILINFOANSWER : OP_PEXILINFO);
	CountUpOther(packet->GetPacketSize());
	const unsigned socketId = static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_socket));
	const unsigned clientId = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
	const wxString local = m_socket->GetLocal().GetShortHexText();
	const wxString remote = m_socket->GetRemoteDestination().GetShortHexText();
	if (answer) {
		AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
			wxString::Format(wxT("%x (%s --> %s): Local client %x : OP_PEXILINFOANSWER to "), socketId, local, remote,
				clientId) + m_tcpDestination->GetShortHexText());
	} else if (osInfo) {
		AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
			wxString::Format(wxT("%x (%s --> %s): Local client %x : OP_PEXILINFO/OS_INFO to %s"), socketId, local,
				remote, clientId, m_tcpDestination->GetShortHexText()));
	} else {
		AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
			wxString::Format(wxT("%x (%s --> %s): Local client %x : OP_PEXILINFO to %x"), socketId, local, remote,
				clientId, static_cast<unsigned>(m_tcpDestination->hashCode())));
	}
	SendPacket(packet);
}

// Returns true for an OS info packet and false for the feature form. The OS form leaves the
// versions, m_extendedProtocol and m_infoPacketsReceived alone.
bool CPeerClient::HandlePexilInfo(const uint8_t* payload, uint32_t size)
{
	CMemFile data(payload, size);
	const uint8_t version = data.ReadUInt8();
	const uint8_t protocol = data.ReadUInt8();
	const uint32_t tagCount = data.ReadUInt32();
	if (protocol == 0xFF) {
		for (uint32_t i = 0; i < tagCount; ++i) {
			const CTag tag(data, true);
			if (tag.GetNameID() != ET_OS_INFO) {
				continue;
			}
			m_osInfoText = tag.GetString();
			if (!m_osInfoSent) {
				SendPexilInfo(false, true);
			}
			// The OS text is part of what the statistics count a client under, so a new text moves
			// the client to another entry.
			UpdateSoftwareCounters();
		}
		return true;
	}

	// Cleared so that an id from an earlier hello does not survive when this packet has no
	// ET_COMPATIBLECLIENT tag.
	m_compatibleClient = 0;
	// Version 43 is treated as 34 and therefore falls under the source exchange rule for 34 to 36
	// below.
	m_pexilVersion = version == 43 ? 34 : version;
	m_extendedProtocol = protocol == 1;
	if (protocol != 1) {
		return false;
	}
	for (uint32_t i = 0; i < tagCount; ++i) {
		const CTag tag(data, true);
		switch (tag.GetNameID()) {
			case ET_COMPRESSION:
				m_compressionVersion = static_cast<uint8_t>(tag.GetInteger());
				break;
			case ET_UDPDEST:
				m_udpDestination = tag.GetAddr();
				break;
			case ET_UDPVER:
				m_udpVersion = static_cast<uint8_t>(tag.GetInteger());
				break;
			case ET_SOURCEEXCHANGE:
				m_sx1Version = static_cast<uint8_t>(tag.GetInteger());
				break;
			case ET_COMMENTS:
				m_commentsVersion = static_cast<uint8_t>(tag.GetInteger());
				break;
			case ET_EXTENDEDREQUEST:
				m_extendedRequestsVersion = static_cast<uint8_t>(tag.GetInteger());
				break;
			case ET_COMPATIBLECLIENT:
				m_compatibleClient = static_cast<uint32_t>(tag.GetInteger());
				break;
			case ET_FEATURES: {
				const uint64_t value = tag.GetInteger();
				m_secIdentSupport = value & 3;
				m_supportsPreview = ((value >> 7) & 1) != 0;
				m_suiCapabilityCount += 2;
				break;
			}
			case ET_MOD_VERSION:
				m_modText = ModTextOf(tag);
				break;
			default:
				AddDebugLogLineN(LOGCAT_PACKET_PARSING_ERRORS,
					wxString::Format(wxT("Unknown Vesk tag (%s) from client: %s"),
						ShowControlCharacters(tag.GetDebugText()), GetFullInfoText()));
				break;
		}
	}
	// A peer without compression loses these features as well. This runs before the version rules,
	// which may give some back: version 36 without compression ends with UDP, source exchange and
	// comments at 1, but extended requests at 0.
	if (m_compressionVersion == 0) {
		m_sx1Version = 0;
		m_commentsVersion = 0;
		m_extendedRequestsVersion = 0;
		m_udpDestination = CI2PAddress();
	}
	if (m_pexilVersion >= 35 && m_pexilVersion <= 36) {
		m_udpVersion = 1;
	}
	if (m_pexilVersion >= 34 && m_pexilVersion <= 36) {
		m_sx1Version = 1;
	}
	if (m_pexilVersion == 36) {
		m_commentsVersion = 1;
	}
	if (m_pexilVersion >= 40 && !m_isMLClient) {
		SetFlag(PEER_SHARED_DIRECTORIES, true);
	}
	// Runs after the corrections above, since the software id, mod text and version it reads may
	// all have changed in this packet.
	DetectSoftware();
	m_infoPacketsReceived |= 2;
	return false;
}

// Some programs mark the user hashes they create with fixed values in the sixth and fifteenth
// bytes. Both must match; it remains a hint, because the peer supplies its own hash.
uint8_t CPeerClient::GetHashSoftwareHint() const
{
	const uint8_t* hash = m_userHash->GetHash();
	if (hash[5] == 13 && hash[14] == 110) {
		return SOFT_OLDPEXIL;
	}
	if (hash[5] == 14 && hash[14] == 111) {
		return SOFT_PEXIL;
	}
	if (hash[5] == 77 && hash[14] == 76) {
		return SOFT_MLDRIVE;
	}
	return SOFT_UNKNOWN;
}

// Derives the software id, the display texts and a comparable version number. The hash hint picks
// the path: a Pexil hash goes by the announced id, others by trailer marks and the plain version.
// m_clientVersion is both input and result: the raw value is replaced by major * 100000 + minor *
// 1000 + update * 100, or a similar scale.
void CPeerClient::DetectSoftware()
{
	if (m_userName->IsEmpty()) {
		m_softwareId = SOFT_UNKNOWN;
		m_fullSoftwareText = _("Unknown");
		m_plainVersionText = m_fullSoftwareText;
		m_softwareText = m_fullSoftwareText;
		m_versionText = m_fullSoftwareText;
		UpdateSoftwareCounters();
		return;
	}
	const uint8_t hint = GetHashSoftwareHint();
	wxString modSuffix;
	if (hint == SOFT_PEXIL) {
		m_softwareId = static_cast<uint8_t>(m_compatibleClient & 0xFF);
		m_softwareText = GetClientSoftwareText(m_softwareId);
		if (!m_modText->IsEmpty() && m_softwareId != SOFT_PEXIL) {
			m_softwareText = m_modText;
		}
		// Version 0x99 is excluded because it is the marker for a packed version. An info version
		// of 0x47 with this id is labelled "(Fake Pexil version 0x47)".
		if (m_softwareId == SOFT_LXPEXIL && m_pexilVersion > 0x26 && m_pexilVersion != 0x99) {
			m_softwareText += wxString::Format(_(" (Fake Pexil version %#x)"), static_cast<unsigned>(m_pexilVersion));
		}
		// The mod text is matched in any case, the user name exactly as written. This comes after
		// the version test above, so a client renamed here does not get that label as well.
		if (m_softwareId == SOFT_PEXIL
			&& (m_modText->Lower().Contains(wxT("fendo")) || m_userName->Contains(wxT("fendo.")))) {
			m_softwareId = SOFT_LXPEXIL;
			m_softwareText = m_modText->IsEmpty() ? wxString(_("Fendo (Fake Pexil)")) : m_modText + _(" (Fake Pexil)");
		}
		// Reached when neither the id nor the mod text gave a name. The trailer marks are tried
		// first, then a non-zero id, shown in full rather than as its low byte, and plain Pexil is
		// the last resort.
		if (m_softwareText.IsEmpty()) {
			if (m_isMLClient) {
				m_softwareId = SOFT_MLDRIVE;
				m_softwareText = GetClientSoftwareText(m_softwareId);
			} else if (m_isHybrid) {
				m_softwareId = SOFT_HYBRID;
				m_softwareText = GetClientSoftwareText(m_softwareId);
			} else if (m_compatibleClient != 0) {
				m_softwareId = SOFT_COMPAT_UNKNOWN;
				m_softwareText = wxString::Format(wxT("%s(%#x)"), GetClientSoftwareText(SOFT_COMPAT_UNKNOWN),
					static_cast<unsigned>(m_compatibleClient));
			} else {
				m_softwareId = SOFT_PEXIL;
				m_softwareText = wxT("Pexil");
			}
		}
		if (m_pexilVersion == 0) {
			m_clientVersion = 0;
		} else if (m_pexilVersion != 0x99) {
			// The version byte holds two decimal digits, one in each half: 0x47 gives 4 * 10 + 7 =
			// 47, stored as 47000 and shown as "v0.47".
			const unsigned minor = (m_pexilVersion >> 4) * 10 + (m_pexilVersion & 0x0F);
			m_clientVersion = minor * 1000;
			if (m_softwareId == SOFT_VESK || m_softwareId == SOFT_TOLVO) {
				m_versionText = wxString::Format(_("1.x (based on Pexil v0.%u)"), minor);
			} else if (m_softwareId == SOFT_LANTERN) {
				m_versionText = wxT("< v0.05");
			} else {
				m_versionText = wxString::Format(wxT("v0.%u"), minor);
				modSuffix = m_modText;
			}
		} else {
			// The packed version has 7 bits of major, 7 of minor and 3 of update above 7 ignored
			// bits. For example 0x040D00 gives 2, 3 and 2, stored as 203200 and shown as "v2.3.2"
			// for id 7.
			const unsigned major = (m_clientVersion >> 17) & 0x7F;
			const unsigned minor = (m_clientVersion >> 10) & 0x7F;
			const unsigned update = (m_clientVersion >> 7) & 0x07;
			m_clientVersion = major * 100000 + minor * 1000 + update * 100;
			switch (m_softwareId) {
				case 2: case 3: case 6: case 7: case 10: case 52: case 152:
					m_versionText = wxString::Format(wxT("v%u.%u.%u"), major, minor, update);
					break;
				case SOFT_LANTERN:
					m_versionText = wxString::Format(wxT(" v%u.%.2u%c"), major - 1, minor, static_cast<char>('a' + update));
					break;
				case SOFT_PEXILPLUS:
					m_versionText = wxString::Format(wxT("v%u"), major);
					if (minor != 0) {
						m_versionText.Edit() += wxString::Format(wxT(".%u"), minor);
					}
					if (update != 0) {
						// Here update 0 means no letter and 1 means 'a', while the default case
						// below starts with 'a' at 0: 1, 2, 3 gives "v1.2c" here and "v1.2d"
						// there.
						m_versionText.Edit() += wxString::Format(wxT("%c"), static_cast<char>('a' + update - 1));
					}
					break;
				default:
					m_versionText = wxString::Format(wxT("v%u.%u%c"), major, minor, static_cast<char>('a' + update));
					modSuffix = m_modText;
					break;
			}
		}
	} else {
		const uint32_t v = m_clientVersion;
		if (m_isHybrid) {
			m_softwareId = SOFT_HYBRID;
			unsigned major, minor, update;
			// The number of digits decides how the version is split: 105204 is 0.52.4, 10213 is
			// 0.21.3, 1052 is 0.52 and 523 is 0.52.3. The three larger forms carry an extra 1 in
			// front, which the subtraction removes; their lower bounds keep it from going below 0.
			if (v > 100000) {
				major = v / 100000 - 1;
				minor = (v % 100000) / 100;
				update = v % 100;
			} else if (v > 10000) {
				major = v / 10000 - 1;
				minor = (v % 10000) / 10;
				update = v % 10;
			} else if (v > 1000) {
				major = v / 1000 - 1;
				minor = v % 1000;
				update = 0;
			} else if (v > 100) {
				major = 0;
				minor = v / 10;
				update = v % 10;
			} else {
				major = 0;
				minor = v;
				update = 0;
			}
			m_clientVersion = major * 100000 + minor * 1000 + update * 100;
			m_versionText = update != 0 ? wxString::Format(wxT("v%u.%u.%u"), major, minor, update)
										: wxString::Format(wxT("v%u.%u"), major, minor);
		} else if (m_isMLClient || hint == SOFT_MLDRIVE) {
			m_softwareId = SOFT_MLDRIVE;
			m_versionText = wxString::Format(wxT("v0.%u"), v);
			m_clientVersion = v * 1000;
		} else if (hint == SOFT_OLDPEXIL) {
			m_softwareId = SOFT_OLDPEXIL;
			m_versionText = wxString::Format(wxT("v0.%u"), v);
			m_clientVersion = v * 1000;
		} else {
			m_softwareId = SOFT_CLASSIC;
			// The text below is made from this scaled value, so the order counts: 10212 becomes
			// 102120 and is shown as "v1.2".
			m_clientVersion = v * 10;
			m_versionText = wxString::Format(wxT("v%u.%u"), m_clientVersion / 100000, (m_clientVersion / 1000) % 100);
		}
		m_softwareText = GetClientSoftwareText(m_softwareId);
	}
	// Taken before the mod name is appended, because the statistics are given the version text
	// without it.
	m_plainVersionText = m_versionText;
	if (!modSuffix.IsEmpty()) {
		m_versionText.Edit() += wxT(" - ") + modSuffix;
	}
	m_fullSoftwareText = m_softwareText + wxT(" ") + m_versionText;
	UpdateSoftwareCounters();
}

// Moves this client from the statistics entry it was last counted under to its current one. The
// m_counted fields remember exactly what was counted, so the old entry is reduced with the old
// values; -1 means that nothing is counted yet.
void CPeerClient::UpdateSoftwareCounters()
{
	if (m_countedSoftwareId == static_cast<int32_t>(m_softwareId) && m_countedVersion == m_clientVersion
		&& m_countedOsText == m_osInfoText) {
		return;
	}
	CStatTreeItemCounter64* unknown = CStatisticsCore::StatNodes.UnknownClients;
	CStatisticsCore* statistics = g_app ? g_app->statistics : nullptr;
	if (m_countedSoftwareId == SOFT_UNKNOWN) {
		// The test keeps the counter from dropping below zero.
		if (unknown && unknown->GetValue() > 0) {
			--*unknown;
		}
	} else if (m_countedSoftwareId != -1 && statistics) {
		statistics->UncountClientSoftware(static_cast<uint8_t>(m_countedSoftwareId), m_countedVersion, m_countedOsText);
	}
	m_countedSoftwareId = m_softwareId;
	m_countedVersion = m_clientVersion;
	m_countedOsText = m_osInfoText;
	if (m_softwareId == SOFT_UNKNOWN) {
		if (unknown) {
			++*unknown;
		}
	} else if (statistics) {
		statistics->CountClientSoftware(m_softwareId, m_clientVersion, m_plainVersionText, m_osInfoText);
	} else {
		// Nothing counted it: do not uncount it later.
		m_countedSoftwareId = -1;
	}
}
