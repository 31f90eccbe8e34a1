// Secure identification of a peer client: each side sends the other a
// challenge, hands over its public key when the other lacks it, and signs
// the other's key and challenge; a verified signature binds the user hash's
// credits to the destination it was verified at.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Random.h"
#include "net/Packet.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"

#include <wx/intl.h>

namespace {

constexpr uint8_t OP_PUBLICKEY = 0x4F;
constexpr uint8_t OP_SIGNATURE = 0x50;
constexpr uint8_t OP_SECIDENTSTATE = 0x51;

// Bits of the peer's capability.
constexpr uint8_t SECIDENT_V1 = 0x1;
constexpr uint8_t SECIDENT_V2 = 0x2;

// Requests of OP_SECIDENTSTATE.
constexpr int32_t IS_SIGNATURENEEDED = 1;
// A request of 0 means nothing is owed to the peer. SendPublicKey lowers 2 to 1 once the key is
// out, and SendSignature lowers it to 0.
constexpr int32_t IS_KEYANDSIGNEEDED = 2;

CClientCreditsList* CreditList()
{
	return g_app ? g_app->clientCredits : nullptr;
}

bool HasSecureIdent()
{
	return CreditList() && CreditList()->HasOwnKey();
}

// Tests the category first, so nothing is logged while it is switched off; the caller has built
// the text by then all the same.
void LogED2k(const wxString& text)
{
	if (theLogger.IsEnabled(LOGCAT_ED2K_CLIENT)) {
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT, text);
	}
}

} // namespace

// The credits are asked first, for the destination the client uses now. A state not listed in the
// switch falls through to the two client checks, and the text is empty when neither applies.
wxString CClientRef::GetSecureIdentStateText() const
{
	if (!HasSecureIdent()) {
		return _("Not Available");
	}
	if (!m_client) {
		return wxString();
	}
	if (const CClientCredits* credits = m_client->GetCredits()) {
		switch (credits->GetIdentState(m_client->GetDestinationCode())) {
			case IS_NOTAVAILABLE:
				return _("Not supported");
			case IS_IDFAILED:
				return _("Failed");
			case IS_IDNEEDED:
				return _("Not complete");
			default:
				break;
		}
	}
	if (m_client->IsIdentBadGuy()) {
		return _("Bad Guy");
	}
	if (m_client->IsIdentVerified()) {
		return _("Verified - OK");
	}
	return wxString();
}

void CPeerClient::OnInfoPacketsComplete()
{
	// Reset before the exchange starts, so a later hello and info are gathered afresh.
	m_infoPacketsReceived = 0;
	if (m_secIdentSupport != 0) {
		SendSecIdentState();
	}
}

void CPeerClient::SendSecIdentState()
{
	if (!m_credits) {
		return;
	}
	// Despite its name this also holds after a failed signature, because HandleSignature records
	// the destination whatever the outcome. One checked signature at a destination therefore ends
	// our requests there while the key is known.
	const bool verifiedHere =
		m_credits->GetIdentKeyLength() != 0 && IsSameDestination(m_lastSignatureDestination, m_tcpDestination);
	if (!HasSecureIdent() || verifiedHere) {
		LogED2k(wxT("Not sending SecIdentState Packet, because State is Zero"));
		return;
	}
	// Without a stored key the peer must send it along with the signature; otherwise a signature
	// is enough.
	const uint8_t request = m_credits->GetIdentKeyLength() == 0 ? IS_KEYANDSIGNEEDED : IS_SIGNATURENEEDED;
	// A challenge from the cryptographic pool, never 0 (0 means none): a
	// peer cannot collect our signatures and replay them later.
	uint32_t challenge;
	do {
		challenge = RandomUInt32();
	} while (challenge == 0);
	// Kept before the packet leaves, because HandleSignature refuses a signature while this is 0.
	m_credits->challengeFor = challenge;

	CMemFile data(5);
	data.WriteUInt8(request);
	data.WriteUInt32(challenge);
	CProtocolPacket* packet = new CProtocolPacket(data, OP_PEXILPROT, OP_SECIDENTSTATE);
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, packet->GetPacketSize());
	AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_SECIDENTSTATE to ") + m_tcpDestination->GetShortHexText());
	SendPacket(packet);
}

// Takes the five bytes SendSecIdentState writes: the request, then the challenge with its lowest
// byte first. 02 78 56 34 12 asks for key and signature with challenge 0x12345678. The casts come
// before the shifts so that a high last byte cannot overflow a signed int.
void CPeerClient::HandleSecIdentState(const uint8_t* data, uint32_t size)
{
	if (size != 5 || !m_credits) {
		return;
	}
	const uint8_t request = data[0];
	if (request > IS_KEYANDSIGNEEDED) {
		return;
	}
	m_secIdentRequestState = request;
	m_credits->challengeFrom = static_cast<uint32_t>(data[1]) | (static_cast<uint32_t>(data[2]) << 8)
		| (static_cast<uint32_t>(data[3]) << 16) | (static_cast<uint32_t>(data[4]) << 24);
}

// Changes nothing and refuses nothing: a request that comes before the capability is logged, and
// the request is returned either way.
int32_t CPeerClient::CheckSecIdentCapability()
{
	if (m_secIdentRequestState != 0 && m_suiCapabilityCount == 0) {
		LogED2k(wxT("A client sent secure ident state before telling us the SUI capabilities"));
		LogED2k(wxT("Client info: ") + GetFullInfoText());
		LogED2k(wxT("This client won't be disconnected, but it should be. :P"));
	}
	return m_secIdentRequestState;
}

void CPeerClient::SendPublicKey()
{
	CClientCreditsList* list = CreditList();
	// HasSecureIdent being true also guarantees that list is not null, so it can be used below
	// without another test.
	if (!m_socket || !m_credits || m_secIdentRequestState != IS_KEYANDSIGNEEDED || !HasSecureIdent()) {
		return;
	}
	CMemFile data(1 + list->GetOwnPublicKeyLength());
	data.WriteUInt8(list->GetOwnPublicKeyLength());
	data.Write(list->GetOwnPublicKey(), list->GetOwnPublicKeyLength());
	CProtocolPacket* packet = new CProtocolPacket(data, OP_PEXILPROT, OP_PUBLICKEY);
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, packet->GetPacketSize());
	AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_PUBLICKEY to ") + m_tcpDestination->GetShortHexText());
	SendPacket(packet);
	// The key is delivered but the signature is still owed. This state lets ProcessPublicKeyPacket
	// sign as soon as the peer's key arrives.
	m_secIdentRequestState = IS_SIGNATURENEEDED;
}

void CPeerClient::ProcessPublicKeyPacket(const uint8_t* data, uint32_t size)
{
	if (g_app && g_app->clientList) {
		g_app->clientList->TrackClient(*this);
	}
	// The zero size test has to come before data[0] is read. That byte must equal the number of
	// bytes after it, so the key copied below stays inside the packet.
	if (!m_socket || !m_credits || size == 0 || size > MAXSIGNATURESIZE || data[0] != size - 1 || !HasSecureIdent()) {
		return;
	}
	// A user keeps the first key verified for it.
	if (data[0] > MAXPUBKEYSIZE || m_credits->HasStoredKey()) {
		LogED2k(wxT("Failed to use new received public key"));
		return;
	}
	m_credits->SetIdentKey(data + 1, data[0]);
	// Having a key proves nothing yet; the state stays at needed until a signature made with it is
	// verified.
	m_credits->SetIdentState(IS_IDNEEDED);
	// Our signature had to wait for this key, since SendSignature returns early while the peer's
	// key is unknown.
	if (m_secIdentRequestState == IS_SIGNATURENEEDED) {
		SendSignature();
	} else if (m_secIdentRequestState == IS_KEYANDSIGNEEDED) {
		LogED2k(wxT("Invalid State error: IS_KEYANDSIGNEEDED in ProcessPublicKeyPacket"));
	}
}

void CPeerClient::SendSignature()
{
	CClientCreditsList* list = CreditList();
	if (!m_socket || !m_credits || m_secIdentRequestState == 0 || !HasSecureIdent()
		|| m_credits->GetIdentKeyLength() == 0) {
		return;
	}
	if (m_credits->challengeFrom == 0) {
		LogED2k(wxT("Want to send signature but challenge value is invalid - User ") + ShowControlCharacters(m_userName));
		return;
	}
	// Version 2 covers our own stream destination's code, which is what
	// the peer checks against: the destination our stream comes from.
	const bool version2 = (m_secIdentSupport & SECIDENT_V1) == 0;
	const uint32_t code = version2 && g_app ? g_app->GetTcpDestination().hashCode() : 0;
	const uint8_t kind = version2 ? SIG_ADDRESS_SIGNER : 0;
	uint8_t signature[MAXSIGNATURESIZE];
	const uint8_t length = list->CreateSignature(m_credits, signature, code, kind);
	// On failure nothing is sent and the request stays open, so a later call can try again.
	if (length == 0) {
		return;
	}
	CMemFile data(2 + length);
	data.WriteUInt8(length);
	data.Write(signature, length);
	if (version2) {
		data.WriteUInt8(kind);
	}
	CProtocolPacket* packet = new CProtocolPacket(data, OP_PEXILPROT, OP_SIGNATURE);
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, packet->GetPacketSize());
	AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_SIGNATURE to ") + m_tcpDestination->GetShortHexText());
	SendPacket(packet);
	m_secIdentRequestState = 0;
}

void CPeerClient::HandleSignature(const uint8_t* data, uint32_t size)
{
	if (!m_socket || !m_credits || size == 0 || size > MAXSIGNATURESIZE) {
		return;
	}
	const uint8_t length = data[0];
	uint8_t kind;
	// The size shows the form: with a length byte of 48, a packet of 49 bytes is version 1 and one
	// of 50 ends with a kind byte. The second form needs the peer to have announced SECIDENT_V2,
	// and other sizes are dropped.
	if (size == static_cast<uint32_t>(length) + 1) {
		kind = 0;
	} else if (size == static_cast<uint32_t>(length) + 2 && (m_secIdentSupport & SECIDENT_V2) != 0) {
		kind = data[size - 1];
	} else {
		return;
	}
	if (!HasSecureIdent()) {
		return;
	}
	// One signature is checked per destination, so a peer cannot keep trying on the same one.
	if (IsSameDestination(m_lastSignatureDestination, m_tcpDestination)) {
		LogED2k(wxT("received multiple signatures from one client"));
		return;
	}
	if (m_credits->GetIdentKeyLength() == 0) {
		LogED2k(wxT("received signature for client without public key"));
		return;
	}
	if (m_credits->challengeFor == 0) {
		LogED2k(wxT("received signature for client with invalid challenge value - User ")
			+ ShowControlCharacters(m_userName));
		return;
	}
	// Checked against the destination the stream really comes from, so a signature made for
	// another destination code does not match here.
	const bool passed = CreditList()->VerifyIdent(m_credits, data + 1, length, m_tcpDestination->hashCode(), kind);
	LogED2k(wxString::Format(passed ? wxT("'%s' has passed the secure identification, V2 State: %i")
									: wxT("'%s' has failed the secure identification, V2 State: %i"),
		ShowControlCharacters(m_userName), static_cast<int>(kind)));
	// Recorded for a failure as well as a success, which is what the test for multiple signatures
	// relies on.
	m_lastSignatureDestination = m_tcpDestination;
	if (passed) {
		if (m_hashUnproven) {
			// Proven at its own destination: what the hash stands for is
			// this client's now.
			m_hashUnproven = false;
			LinkFriend();
		}
		// Comes after LinkFriend because it works on the record linked there. It does nothing when
		// there is no record or the record belongs to another client.
		RelinkVerifiedFriend();
	}
	if (passed && theLogger.IsEnabled(LOGCAT_CREDITS)) {
		AddDebugLogLineN(LOGCAT_CREDITS,
			wxString::Format(wxT("Credits of '%s': %llu bytes uploaded, %llu bytes downloaded, score ratio %.2f"),
				ShowControlCharacters(m_userName), static_cast<unsigned long long>(m_credits->GetUploadedTotal()),
				static_cast<unsigned long long>(m_credits->GetDownloadedTotal()), static_cast<double>(GetCreditRatio())));
	}
}
