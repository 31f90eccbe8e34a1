#include "net/EncryptedDatagramSocket.h"

#include "app/Statistics.h"
#include "base/Hash.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Random.h"
#include "base/KadId128.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "base/I2PAddress.h"
#include "net/OwnDestination.h"
#include "net/RC4EncryptableBuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Fixed values of the network: every node uses the same ones.
constexpr uint32_t kPeerMagic = 0x4B3D19E7u;
constexpr uint32_t kServerMagic = 0x71C2A85Du;
constexpr uint8_t kPeerRole = 0x6B;
constexpr uint8_t kServerToClientRole = 0xA5;
constexpr uint8_t kClientToServerRole = 0x6C;

// Marker, key part, magic and padding length.
constexpr uint32_t kBaseHeaderLength = 8;
constexpr unsigned kMarkerDraws = 128;

enum KeyMethod : unsigned { METHOD_KAD_ID = 0, METHOD_USER_HASH = 1, METHOD_VERIFY_KEY = 2 };

std::atomic<uint64_t> s_uploadOverhead{0};
std::atomic<uint64_t> s_downloadOverhead{0};

void PutUInt32(uint8_t* out, uint32_t value)
{
	out[0] = static_cast<uint8_t>(value);
	out[1] = static_cast<uint8_t>(value >> 8);
	out[2] = static_cast<uint8_t>(value >> 16);
	out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetUInt32(const uint8_t* bytes)
{
	return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8)
		| (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// First bytes of peer and Kademlia datagrams that are sent plain: the packed,
// extended and Kademlia protocol bytes and two reserved values.
bool IsPlainClientMarker(uint8_t marker)
{
	switch (marker) {
		case OP_PACKEDPROT:
		case OP_PEXILPROT:
		case OP_KADEMLIAHEADER:
		case OP_KADEMLIAPACKEDPROT:
		case 0xA3:
		case 0xB2:
			return true;
		default:
			return false;
	}
}

bool IsPlainServerMarker(uint8_t marker)
{
	return marker == OP_EDONKEYPROT;
}

// A random marker with the bits under fixedMask set to fixedBits that no
// receiver takes for a plain datagram; 1 when every draw failed.
uint8_t DrawMarker(uint8_t fixedMask, uint8_t fixedBits, bool (*isPlain)(uint8_t))
{
	for (unsigned draw = 0; draw < kMarkerDraws; ++draw) {
		const uint8_t marker = static_cast<uint8_t>((RandomUInt8() & ~fixedMask) | fixedBits);
		if (!isPlain(marker)) {
			return marker;
		}
	}
	return 1;
}

bool IsAllZero(const uint8_t* bytes, size_t length)
{
	for (size_t i = 0; i < length; ++i) {
		if (bytes[i] != 0) {
			return false;
		}
	}
	return true;
}

// Key material is assembled here and ends with the datagram's key part.
class KeyMaterial {
public:
	void Add(const uint8_t* bytes, size_t length)
	{
		std::memcpy(m_bytes + m_length, bytes, length);
		m_length += length;
	}
	void AddUInt32(uint32_t value)
	{
		PutUInt32(m_bytes + m_length, value);
		m_length += 4;
	}
	void AddByte(uint8_t value) { m_bytes[m_length++] = value; }

	// Keys rc4 (no discard) with the MD5 digest of the material.
	void KeyStream(CRC4EncryptableBuffer& rc4) const
	{
		const CMD5Digest digest(m_bytes, m_length);
		rc4.SetKey(digest.GetHash(), true);
	}

private:
	// The longest material: user hash, code, role byte, key part.
	uint8_t m_bytes[16 + 4 + 1 + 2];
	size_t m_length = 0;
};

// Material of a peer or Kademlia key: idOrHash is the 16-byte id or hash of
// methods 0 and 1; code the sender's destination code (method 1); verifyKey
// the receiver's verify key (method 2); keyPart the two bytes of the header.
KeyMaterial ClientKeyMaterial(unsigned method, const uint8_t* idOrHash, uint32_t code, uint32_t verifyKey,
	const uint8_t* keyPart)
{
	KeyMaterial material;
	switch (method) {
		case METHOD_KAD_ID:
			material.Add(idOrHash, 16);
			break;
		case METHOD_USER_HASH:
			material.Add(idOrHash, 16);
			material.AddUInt32(code);
			material.AddByte(kPeerRole);
			break;
		default:
			material.AddUInt32(verifyKey);
			break;
	}
	material.Add(keyPart, 2);
	return material;
}

KeyMaterial ServerKeyMaterial(uint32_t baseKey, uint8_t role, const uint8_t* keyPart)
{
	KeyMaterial material;
	material.AddUInt32(baseKey);
	material.AddByte(role);
	material.Add(keyPart, 2);
	return material;
}

// Puts headerLength bytes in front of the datagram: the marker, a new random
// key part and the magic with padding length 0; the caller fills the rest of
// the header. A datagram with room for the header to spare keeps its buffer.
void StartHeader(std::vector<uint8_t>& datagram, uint32_t headerLength, uint8_t marker)
{
	datagram.insert(datagram.begin(), headerLength, 0);
	datagram[0] = marker;
	const uint16_t keyPart = RandomUInt16();
	datagram[1] = static_cast<uint8_t>(keyPart);
	datagram[2] = static_cast<uint8_t>(keyPart >> 8);
}

// Runs everything behind the key part through the key stream.
uint32_t FinishEncoding(std::vector<uint8_t>& datagram, CRC4EncryptableBuffer& rc4, uint32_t headerLength)
{
	rc4.RC4Crypt(datagram.data() + 3, datagram.data() + 3, static_cast<uint32_t>(datagram.size() - 3));
	s_uploadOverhead.fetch_add(headerLength, std::memory_order_relaxed);
	return static_cast<uint32_t>(datagram.size());
}

// Decrypts the rest of an accepted datagram behind headerLength in place.
uint32_t AcceptDatagram(uint8_t* buffer, uint32_t length, uint8_t*& dataStart, CRC4EncryptableBuffer& rc4,
	uint32_t headerLength)
{
	rc4.RC4Crypt(buffer + headerLength, buffer + headerLength, length - headerLength);
	dataStart = buffer + headerLength;
	s_downloadOverhead.fetch_add(headerLength, std::memory_order_relaxed);
	return length - headerLength;
}

} // namespace

uint32_t CEncryptedDatagramSocket::EncodeClientDatagram(std::vector<uint8_t>& datagram,
	const uint8_t* targetIdOrHash, bool kademlia, uint32_t receiverVerifyKey, uint32_t senderVerifyKey)
{
	const uint32_t length = static_cast<uint32_t>(datagram.size());
	unsigned method;
	uint32_t ownCode = 0;
	uint8_t marker;
	if (kademlia) {
		const bool hasId = targetIdOrHash != nullptr && !IsAllZero(targetIdOrHash, 16);
		if (!hasId && receiverVerifyKey != 0) {
			method = METHOD_VERIFY_KEY;
			marker = DrawMarker(0x03, 0x02, IsPlainClientMarker);
		} else if (hasId) {
			method = METHOD_KAD_ID;
			marker = DrawMarker(0x03, 0x00, IsPlainClientMarker);
		} else {
			return length;
		}
	} else {
		// The receiver keys peer datagrams with our destination code; without
		// it (or without its hash) they could not be read.
		if (targetIdOrHash == nullptr || !COwnDestinationCode::Get(ownCode)) {
			return length;
		}
		method = METHOD_USER_HASH;
		marker = DrawMarker(0x01, 0x01, IsPlainClientMarker);
	}

	const uint32_t headerLength = GetClientHeaderLength(kademlia);
	StartHeader(datagram, headerLength, marker);
	PutUInt32(&datagram[3], kPeerMagic);
	datagram[7] = 0;
	if (kademlia) {
		PutUInt32(&datagram[8], receiverVerifyKey);
		PutUInt32(&datagram[12], senderVerifyKey);
	}

	CRC4EncryptableBuffer rc4;
	ClientKeyMaterial(method, targetIdOrHash, ownCode, receiverVerifyKey, &datagram[1]).KeyStream(rc4);
	return FinishEncoding(datagram, rc4, headerLength);
}

uint32_t CEncryptedDatagramSocket::DecodeClientDatagram(uint8_t* buffer, uint32_t length, uint8_t*& dataStart,
	const CI2PAddress& sender, uint32_t* receiverVerifyKey, uint32_t* senderVerifyKey)
{
	return DecodeClientDatagram(buffer, length, dataStart, sender, receiverVerifyKey, senderVerifyKey, GetOwnKeys());
}

uint32_t CEncryptedDatagramSocket::DecodeClientDatagram(uint8_t* buffer, uint32_t length, uint8_t*& dataStart,
	const CI2PAddress& sender, uint32_t* receiverVerifyKey, uint32_t* senderVerifyKey, const DatagramOwnKeys& own)
{
	dataStart = buffer;
	if (receiverVerifyKey == nullptr || senderVerifyKey == nullptr) {
		return length;
	}
	*receiverVerifyKey = 0;
	*senderVerifyKey = 0;
	if (buffer == nullptr || length <= kBaseHeaderLength || IsPlainClientMarker(buffer[0])) {
		return length;
	}

	const uint32_t senderCode = sender.hashCode();
	unsigned method = buffer[0] & 0x03;
	if (method == 3 || !own.kademliaRunning) {
		method = METHOD_USER_HASH;
	}
	const unsigned tries = own.kademliaRunning ? 3 : 1;
	for (unsigned attempt = 0; attempt < tries; ++attempt, method = (method + 1) % 3) {
		uint32_t verifyKey = 0;
		const uint8_t* idOrHash = nullptr;
		if (method == METHOD_KAD_ID) {
			idOrHash = own.kadId;
		} else if (method == METHOD_USER_HASH) {
			idOrHash = own.userHash;
		} else if (own.verifyKey != nullptr) {
			verifyKey = own.verifyKey(senderCode);
		} else {
			continue;
		}
		CRC4EncryptableBuffer rc4;
		ClientKeyMaterial(method, idOrHash, senderCode, verifyKey, buffer + 1).KeyStream(rc4);

		// Magic and padding length go to scratch: the buffer changes only
		// once the datagram is accepted.
		uint8_t scratch[8];
		rc4.RC4Crypt(buffer + 3, scratch, 5);
		if (GetUInt32(scratch) != kPeerMagic) {
			continue;
		}
		const uint8_t padding = scratch[4];
		if (length - kBaseHeaderLength <= padding) {
			return length;
		}
		rc4.RC4Crypt(nullptr, nullptr, padding);
		uint32_t headerLength = kBaseHeaderLength + padding;
		if (method != METHOD_USER_HASH) {
			if (length - headerLength <= 8) {
				AddDebugLogLineN(LOGCAT_CRYPTO,
					wxT("Obfuscated Kad packet with mismatching size (verify keys missing) received from client dst: ")
						+ sender.GetShortHexText());
				return length;
			}
			rc4.RC4Crypt(buffer + headerLength, scratch, 8);
			*receiverVerifyKey = GetUInt32(scratch);
			*senderVerifyKey = GetUInt32(scratch + 4);
			headerLength += 8;
		}
		return AcceptDatagram(buffer, length, dataStart, rc4, headerLength);
	}

	AddDebugLogLineN(LOGCAT_CRYPTO,
		wxT("Obfuscated Kad packet expected but magicvalue mismatch on UDP packet from client dst: ")
			+ sender.GetShortHexText());
	return length;
}

uint32_t CEncryptedDatagramSocket::EncodeServerDatagram(std::vector<uint8_t>& datagram, uint32_t serverBaseKey)
{
	StartHeader(datagram, ServerHeaderLength, DrawMarker(0, 0, IsPlainServerMarker));
	PutUInt32(&datagram[3], kServerMagic);
	datagram[7] = 0;

	CRC4EncryptableBuffer rc4;
	ServerKeyMaterial(serverBaseKey, kClientToServerRole, &datagram[1]).KeyStream(rc4);
	return FinishEncoding(datagram, rc4, ServerHeaderLength);
}

uint32_t CEncryptedDatagramSocket::DecodeServerDatagram(uint8_t* buffer, uint32_t length, uint8_t*& dataStart,
	uint32_t serverBaseKey)
{
	dataStart = buffer;
	if (buffer == nullptr || length <= kBaseHeaderLength || !CPreferenceStore::IsClientCryptLayerSupported
		|| serverBaseKey == 0 || IsPlainServerMarker(buffer[0])) {
		return length;
	}

	CRC4EncryptableBuffer rc4;
	ServerKeyMaterial(serverBaseKey, kServerToClientRole, buffer + 1).KeyStream(rc4);
	uint8_t scratch[5];
	rc4.RC4Crypt(buffer + 3, scratch, 5);
	if (GetUInt32(scratch) != kServerMagic) {
		return length;
	}
	// Servers pad by at most 15 bytes; the high bits are not part of the length.
	const uint8_t padding = scratch[4] & 0x0F;
	if (length - kBaseHeaderLength <= padding) {
		return length;
	}
	rc4.RC4Crypt(nullptr, nullptr, padding);
	return AcceptDatagram(buffer, length, dataStart, rc4, kBaseHeaderLength + padding);
}

DatagramOwnKeys CEncryptedDatagramSocket::GetOwnKeys()
{
	DatagramOwnKeys own;
	std::memcpy(own.userHash, CPreferenceStore::UserHash.GetHash(), sizeof(own.userHash));
	// Methods 0 and 2 need the running Kademlia node's own id and verify
	// keys; while Kademlia is stopped only peer datagrams (method 1) decode.
	const CKadPreferences* kad = CKademlia::IsRunning() ? CKademlia::GetPreferences() : nullptr;
	own.kademliaRunning = kad != nullptr;
	if (kad) {
		KadIdToKeyBytes(kad->GetKadID(), own.kadId);
		own.verifyKey = &CKadPreferences::ComputeUDPVerifyKey;
	}
	return own;
}

void CEncryptedDatagramSocket::KadIdToKeyBytes(const CKadId128& id, uint8_t* out)
{
	CMemFile file(out, 16);
	file.WriteUInt128(id);
}

uint64_t CEncryptedDatagramSocket::TakeUploadOverhead()
{
	return s_uploadOverhead.exchange(0, std::memory_order_relaxed);
}

uint64_t CEncryptedDatagramSocket::TakeDownloadOverhead()
{
	return s_downloadOverhead.exchange(0, std::memory_order_relaxed);
}

void CEncryptedDatagramSocket::FlushOverheadStatistics()
{
	const uint64_t up = TakeUploadOverhead();
	const uint64_t down = TakeDownloadOverhead();
	if (CStatisticsCore::StatNodes.UpCryptOverhead != nullptr) {
		*CStatisticsCore::StatNodes.UpCryptOverhead += up;
	}
	if (CStatisticsCore::StatNodes.DownCryptOverhead != nullptr) {
		*CStatisticsCore::StatNodes.DownCryptOverhead += down;
	}
}
