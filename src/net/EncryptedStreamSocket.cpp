#include "net/EncryptedStreamSocket.h"

#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Random.h"
#include "net/Packet.h"

#include <cryptopp/misc.h>
#include <cryptopp/nbtheory.h>

#include <wx/thread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The 768-bit MODP group of RFC 2409 (Oakley group 1), big-endian.
const uint8_t kDHPrime[CEncryptedStreamSocket::DHPrimeSize] = {
	0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
	0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
	0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
	0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
	0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
	0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned kDHGenerator = 2;

const CryptoPP::Integer& DHPrime()
{
	// Built at the first call, which the language makes thread-safe, and shared by later calls.
	static const CryptoPP::Integer prime(kDHPrime, sizeof(kDHPrime));
	return prime;
}

// Marker draws before giving up on a marker that is not a protocol byte.
constexpr unsigned kMarkerDraws = 128;
// Most padding a server handshake uses (bytes, exclusive).
constexpr unsigned kServerPaddingModulo = 16;

CEncryptedStreamSocket::LoginPendingCheck s_loginPendingCheck = nullptr;

// Used from both ends: a first byte from this set marks an incoming stream as plain, so a
// handshake marker must stay outside it.
bool IsPlainProtocolByte(uint8_t value)
{
	return value == OP_EDONKEYPROT || value == OP_PACKEDPROT || value == OP_PEXILPROT;
}

// A padding length below modulo (1 to 256), drawn at random. Computed in
// int: a maximum padding of 255 gives the modulo 256, not 0.
uint8_t RandomPaddingLength(int modulo)
{
	// With modulo 16 a draw of 200 gives 200 % 16 = 8; modulo 1 gives no padding.
	return static_cast<uint8_t>(int(RandomUInt8()) % modulo);
}

void WriteRandomBytes(CMemFile& out, size_t count)
{
	for (size_t i = 0; i < count; ++i) {
		out.WriteUInt8(RandomUInt8());
	}
}

// The length of a handshake message built in memory.
uint32_t LengthOf(const CMemFile& message)
{
	return static_cast<uint32_t>(message.GetLength());
}

} // namespace

void CEncryptedStreamSocket::SetLoginPendingCheck(LoginPendingCheck check)
{
	s_loginPendingCheck = check;
}

// With CRYPT_UNKNOWN the first byte received, or the first frame sent, decides whether the link is
// plain; CRYPT_NONE passes bytes through unchanged.
CEncryptedStreamSocket::CEncryptedStreamSocket(wxSocketFlags flags)
	: wxI2PSocketClient(flags),
	  m_cryptState(CPreferenceStore::IsClientCryptLayerSupported ? CRYPT_UNKNOWN : CRYPT_NONE)
{
}

CEncryptedStreamSocket::~CEncryptedStreamSocket()
{
	m_dhPrivate = CryptoPP::Integer::Zero();
	m_randomKeyPart = 0;
}

// ---- configuration and state ------------------------------------------------

void CEncryptedStreamSocket::ConfigureObfuscation(const CMD4Digest* targetHash, bool enable, bool serverLink)
{
	std::lock_guard<std::mutex> lock(m_sendLock);
	// Once a handshake is pending, running or done, its keys must stay, so a later call changes
	// nothing.
	if (m_cryptState != CRYPT_NONE && m_cryptState != CRYPT_UNKNOWN) {
		return;
	}
	if (enable && targetHash != nullptr && !serverLink) {
		m_randomKeyPart = RandomUInt32();
		// The target's hash, the role byte (set by DeriveKeys), the key part.
		uint8_t material[CMD4Digest::HashSize + 1 + 4];
		// The file writes straight into the array: 16 bytes of hash, one role byte and four of key
		// part fill its 21 bytes.
		CMemFile file(material, sizeof(material));
		file.Write(targetHash->GetHash(), CMD4Digest::HashSize);
		file.WriteUInt8(0);
		file.WriteUInt32(m_randomKeyPart);
		DeriveKeys(material, sizeof(material), CMD4Digest::HashSize, true);
		CryptoPP::SecureWipeBuffer(material, sizeof(material));
		m_cryptState = CRYPT_PENDING;
	} else if (enable && serverLink) {
		m_serverLink = true;
		m_cryptState = CRYPT_PENDING_SERVER;
	} else {
		m_cryptState = CRYPT_NONE;
	}
}

// Makes one key per direction from material that differs only in the role byte. The initiator
// sends with the key the receiver reads with, and the other way round, so both ends must pass the
// same bytes and opposite values of initiator.
void CEncryptedStreamSocket::DeriveKeys(const uint8_t* material, size_t length, size_t roleOffset, bool initiator)
{
	// The material is copied so that the role byte can be set twice; both
	// copies are wiped.
	std::vector<uint8_t> work(material, material + length);
	work[roleOffset] = RoleInitiatorToReceiver;
	const CMD5Digest towardsReceiver(work.data(), work.size());
	work[roleOffset] = RoleReceiverToInitiator;
	const CMD5Digest towardsInitiator(work.data(), work.size());
	CryptoPP::SecureWipeBuffer(work.data(), work.size());

	m_sendBuffer.SetKey((initiator ? towardsReceiver : towardsInitiator).GetHash());
	m_receiveBuffer.SetKey((initiator ? towardsInitiator : towardsReceiver).GetHash());
}

bool CEncryptedStreamSocket::HasPendingBytes() const
{
	return m_sendBuffer.GetLength() > 0;
}

// Tells whether packet bytes may be written now. Leftover handshake bytes must leave first, or a
// packet would overtake them; the exception is a server link's delayed reply, which waits for just
// that packet.
bool CEncryptedStreamSocket::IsObfuscationReady() const
{
	// One read of the state, so that the three comparisons judge the same value even if another
	// thread changes it.
	const StreamCryptState state = m_cryptState;
	if (state != CRYPT_NONE && state != CRYPT_UNKNOWN && state != CRYPT_ESTABLISHED) {
		return false;
	}
	return !HasPendingBytes() || (m_serverLink && m_negotiationState == NEGOTIATION_SERVER_DELAYED_REPLY);
}

bool CEncryptedStreamSocket::IsLoginPending() const
{
	// Without a registered check no login counts as pending.
	return s_loginPendingCheck != nullptr && s_loginPendingCheck(GetPeerAddress());
}

void CEncryptedStreamSocket::RaiseError(int errorCode)
{
	// The first error wins, and later ones are dropped until TakePendingError clears it; 0 stands
	// for no error.
	if (m_pendingError == 0) {
		m_pendingError = errorCode;
	}
}

int CEncryptedStreamSocket::TakePendingError()
{
	const int error = m_pendingError;
	m_pendingError = 0;
	return error;
}

void CEncryptedStreamSocket::OnError(int) {}

uint8_t CEncryptedStreamSocket::GetSemiRandomNotProtocolMarker()
{
	// A draw fails only for the three plain protocol bytes, about 3 times in 256, so the fallback
	// after 128 draws is all but unreachable.
	for (unsigned i = 0; i < kMarkerDraws; ++i) {
		const uint8_t marker = RandomUInt8();
		if (!IsPlainProtocolByte(marker)) {
			return marker;
		}
	}
	return 1;
}

// ---- the stream ---------------------------------------------------------------

int CEncryptedStreamSocket::ReadFromStream(void* buffer, uint32_t length)
{
	const int count = ReadAvailable(buffer, length);
	m_streamError = count < 0 ? LastError() : wxSOCKET_NOERROR;
	return count;
}

void CEncryptedStreamSocket::RearmStreamInput()
{
	RearmInput();
}

// Returns the bytes taken, 0 when none went out without an error, or -1 with the reason in
// m_streamError. The main thread uses the socket's ordinary Write; other threads take the separate
// path made for them.
int CEncryptedStreamSocket::WriteToStream(const void* buffer, uint32_t length)
{
	if (wxThread::IsMain()) {
		Write(buffer, length);
		const uint32_t count = LastCount();
		// An error matters only when nothing went out; a partial write counts as success and the
		// caller keeps the rest.
		m_streamError = count == 0 ? LastError() : wxSOCKET_NOERROR;
		if (count == 0 && m_streamError != wxSOCKET_NOERROR) {
			return -1;
		}
		return static_cast<int>(count);
	}
	wxSocketError error = wxSOCKET_NOERROR;
	const int written = WriteFromAnyThread(buffer, length, error);
	m_streamError = error;
	return written;
}

wxSocketError CEncryptedStreamSocket::GetStreamError() const
{
	return m_streamError;
}

bool CEncryptedStreamSocket::IsStreamWritable() const
{
	return IsWritableFromAnyThread();
}

int CEncryptedStreamSocket::GetStreamWaitDescriptor() const
{
	return GetThreadWriteDescriptor();
}

void CEncryptedStreamSocket::FlushPendingBytes()
{
	// A server link's reply waits for the first packet.
	if (m_negotiationState != NEGOTIATION_SERVER_DELAYED_REPLY) {
		// Null bytes add nothing new: only what is already queued is written.
		SendNegotiatingData(nullptr, 0, 0, false);
	}
}

// ---- writing ------------------------------------------------------------------

void CEncryptedStreamSocket::PrepareFrame(uint8_t* frame, uint32_t length)
{
	// Sending first on an undecided link settles it as plain. On an established link the frame is
	// encrypted in place, which advances the key stream, so each frame must come here exactly once
	// and in sending order.
	if (m_cryptState == CRYPT_UNKNOWN) {
		m_cryptState = CRYPT_NONE;
	} else if (m_cryptState == CRYPT_ESTABLISHED && length > 0) {
		m_sendBuffer.RC4Crypt(frame, frame, length);
	}
}

uint32_t CEncryptedStreamSocket::WriteObfuscated(const uint8_t* bytes, uint32_t length)
{
	if (!IsObfuscationReady()) {
		return 0;
	}
	// The frame was already encrypted by PrepareFrame, so length is also passed as encryptFrom to
	// keep it from being encrypted twice.
	if (m_serverLink && m_cryptState == CRYPT_ESTABLISHED && HasPendingBytes()) {
		// The first packet bytes go out behind the queued reply, in one write.
		SendNegotiatingData(bytes, length, length, false);
		return length;
	}
	if (m_cryptState == CRYPT_UNKNOWN) {
		m_cryptState = CRYPT_NONE;
	}
	const int written = WriteToStream(bytes, length);
	return written > 0 ? static_cast<uint32_t>(written) : 0;
}

// Encrypts the new bytes from encryptFrom on, puts them behind whatever is queued, writes as much
// as the stream takes and queues the rest. With delay everything is queued; with null bytes only
// the queue is sent.
void CEncryptedStreamSocket::SendNegotiatingData(const uint8_t* bytes, uint32_t length, uint32_t encryptFrom,
	bool delay)
{
	std::vector<uint8_t> data;
	if (bytes != nullptr) {
		try {
			data.assign(bytes, bytes + length);
		} catch (const std::bad_alloc&) {
			throw CVeskException(wxT("Memory exception"), wxT("Memory exception on TCP obfuscated socket"));
		}
		if (encryptFrom < length) {
			// Only the new bytes are encrypted; the queued ones went through the key stream when
			// they were first passed in.
			m_sendBuffer.RC4Crypt(data.data() + encryptFrom, data.data() + encryptFrom, length - encryptFrom);
		}
	}
	if (HasPendingBytes()) {
		// The delayed reply now has its packet, so from here on FlushPendingBytes may send any
		// remainder.
		if (bytes != nullptr && m_negotiationState == NEGOTIATION_SERVER_DELAYED_REPLY) {
			m_negotiationState = NEGOTIATION_COMPLETE;
		}
		const uint8_t* pending = m_sendBuffer.GetRawBuffer();
		// Copied before ResetData empties the buffer, with the queued bytes in front to keep the
		// stream in order.
		std::vector<uint8_t> all(pending, pending + m_sendBuffer.GetLength());
		all.insert(all.end(), data.begin(), data.end());
		data.swap(all);
		m_sendBuffer.ResetData();
	} else if (bytes == nullptr) {
		return;
	}

	if (!delay && !data.empty()) {
		const int written = WriteToStream(data.data(), static_cast<uint32_t>(data.size()));
		if (written > 0) {
			data.erase(data.begin(), data.begin() + written);
		}
	}
	if (!data.empty()) {
		m_sendBuffer.Write(data.data(), static_cast<uint32_t>(data.size()));
	}
}

void CEncryptedStreamSocket::OnSend(int)
{
	const StreamCryptState state = m_cryptState;
	if (state == CRYPT_PENDING || state == CRYPT_PENDING_SERVER) {
		StartNegotiation();
	} else {
		FlushPendingBytes();
	}
}

void CEncryptedStreamSocket::StartNegotiation()
{
	CMemFile message;
	message.WriteUInt8(GetSemiRandomNotProtocolMarker());
	if (m_cryptState == CRYPT_PENDING) {
		// The receiver needs the key part to derive the keys, so it travels plain. With 3 bytes of
		// padding the message has 1 + 4 + 4 + 3 + 3 = 15 bytes, of which the last 10 are
		// encrypted.
		message.WriteUInt32(m_randomKeyPart);
		message.WriteUInt32(StreamMagic);
		message.WriteUInt8(0);	// methods supported
		message.WriteUInt8(0);	// method preferred
		const uint8_t padding = RandomPaddingLength(int(CPreferenceStore::CryptoPaddingLenght) + 1);
		message.WriteUInt8(padding);
		WriteRandomBytes(message, padding);
		// State and wanted length are set before sending, so that the answer, beginning with the
		// 4-byte magic, meets a prepared reader.
		m_negotiationState = NEGOTIATION_INITIATOR_MAGIC;
		m_cryptState = CRYPT_NEGOTIATING;
		m_bytesWanted = 4;
		// Marker and key part plain, the rest encrypted.
		SendNegotiatingData(message.GetRawBuffer(), LengthOf(message), 5, false);
	} else if (m_cryptState == CRYPT_PENDING_SERVER) {
		CryptoPP::Integer exponent;
		exponent.Randomize(GetRandomPool(), DHExponentBits);
		// Kept until the server's public value arrives, when HandleItem computes the shared secret
		// from it.
		m_dhPrivate = exponent;
		const CryptoPP::Integer publicValue = a_exp_b_mod_c(CryptoPP::Integer(long(kDHGenerator)), m_dhPrivate, DHPrime());
		uint8_t encoded[DHPrimeSize];
		// Encode fills all 96 bytes, with leading zeros if needed, so the public value has a fixed
		// length in the message.
		publicValue.Encode(encoded, sizeof(encoded));
		message.Write(encoded, sizeof(encoded));
		const uint8_t padding = RandomPaddingLength(kServerPaddingModulo);
		message.WriteUInt8(padding);
		WriteRandomBytes(message, padding);
		m_negotiationState = NEGOTIATION_SERVER_PUBLIC_VALUE;
		m_cryptState = CRYPT_NEGOTIATING;
		// The server's answer starts directly with its 96-byte public value, without a marker.
		m_bytesWanted = DHPrimeSize;
		// All plain.
		SendNegotiatingData(message.GetRawBuffer(), LengthOf(message), LengthOf(message), false);
	} else {
		m_cryptState = CRYPT_NONE;
	}
}

// Queues or sends the encrypted answer that ends the handshake: 4 bytes of magic, the method, the
// padding length and the padding, so 11 bytes with 5 of padding.
void CEncryptedStreamSocket::SendReply(int paddingModulo, bool delay)
{
	CMemFile reply;
	reply.WriteUInt32(StreamMagic);
	reply.WriteUInt8(0);	// method selected
	const uint8_t padding = RandomPaddingLength(paddingModulo);
	reply.WriteUInt8(padding);
	WriteRandomBytes(reply, padding);
	SendNegotiatingData(reply.GetRawBuffer(), LengthOf(reply), 0, delay);
}

// ---- reading ------------------------------------------------------------------

int CEncryptedStreamSocket::ReadObfuscated(uint8_t* buffer, uint32_t length)
{
	// The result counts the plain packet bytes now at the start of buffer: 0 when the handshake
	// used them up or the link was refused, negative when the stream failed.
	const int read = ReadFromStream(buffer, length);
	m_lastReadError = read < 0 ? GetStreamError() : wxSOCKET_NOERROR;
	m_lastReadCount = read > 0 ? static_cast<uint32_t>(read) : 0;
	// A completely filled request means the stream may hold more.
	m_fullReceive = m_lastReadCount == length;
	if (read <= 0) {
		return read;
	}
	if (m_failed) {
		// A refused link reads nothing more until its owner closes it.
		return 0;
	}
	const uint32_t count = m_lastReadCount;

	switch (m_cryptState.load()) {
		case CRYPT_NONE:
			return read;

		case CRYPT_UNKNOWN: {
			if (IsPlainProtocolByte(buffer[0])) {
				m_cryptState = CRYPT_NONE;
				const bool required = CPreferenceStore::IsClientCryptLayerSupported
					&& CPreferenceStore::IsCryptLayerRequested && CPreferenceStore::IsClientCryptLayerRequired;
				if (required && !IsLoginPending()) {
					RaiseError(OBFUSCATION_ERROR_PLAIN_REFUSED);
					m_failed = true;
					return 0;
				}
				return read;
			}
			m_cryptState = CRYPT_NEGOTIATING;
			m_negotiationState = NEGOTIATION_RECEIVER_KEY_PART;
			m_bytesWanted = 4;
			// The first byte was the marker and carries nothing else, so negotiation starts behind
			// it.
			const int consumed = Negotiate(buffer + 1, count - 1);
			// The initiator sends no packets before our reply, so nothing may follow its padding
			// here. A read of 20 bytes with 5 of padding uses 1 + 4 + 4 + 3 + 5 = 17, and the 3
			// left over fail the link.
			if (consumed >= 0 && static_cast<uint32_t>(consumed) < count - 1) {
				RaiseError(OBFUSCATION_ERROR_HANDSHAKE);
				m_failed = true;
			}
			return 0;
		}

		case CRYPT_PENDING:
		case CRYPT_PENDING_SERVER:
			// The peer spoke first: the link is plain.
			m_cryptState = CRYPT_NONE;
			return read;

		case CRYPT_NEGOTIATING: {
			const int consumed = Negotiate(buffer, count);
			// Either the failure is already raised, or every byte belonged to the handshake.
			if (consumed < 0 || static_cast<uint32_t>(consumed) == count) {
				return 0;
			}
			if (m_cryptState != CRYPT_ESTABLISHED) {
				RaiseError(OBFUSCATION_ERROR_HANDSHAKE);
				m_failed = true;
				return 0;
			}
			// Packet bytes right behind the handshake.
			const uint32_t rest = count - static_cast<uint32_t>(consumed);
			// Source and target may overlap, hence memmove. Of 20 bytes with 12 consumed, 8 move
			// to the front and continue the key stream where the handshake left it.
			std::memmove(buffer, buffer + consumed, rest);
			m_receiveBuffer.RC4Crypt(buffer, buffer, rest);
			return static_cast<int>(rest);
		}

		case CRYPT_ESTABLISHED:
			// Each received byte must pass here once and in order, or the key stream loses step
			// with the sender's.
			m_receiveBuffer.RC4Crypt(buffer, buffer, count);
			return read;
	}
	return 0;
}

// Feeds bytes to HandleItem item by item and returns how many were used, or -1 after a failure. An
// incomplete item stays in m_receiveBuffer between calls: with 4 wanted and 3 given, it returns 3
// and the next call needs only 1 more.
int CEncryptedStreamSocket::Negotiate(const uint8_t* bytes, uint32_t length)
{
	uint32_t consumed = 0;
	try {
		// A server link ends in NEGOTIATION_SERVER_DELAYED_REPLY, not NEGOTIATION_COMPLETE, so a
		// wanted length of 0 has to end the loop too.
		while (m_negotiationState != NEGOTIATION_COMPLETE && m_bytesWanted > 0) {
			const uint32_t take = std::min(m_bytesWanted, length - consumed);
			if (take > 0) {
				m_receiveBuffer.Write(bytes + consumed, take);
			}
			consumed += take;
			m_bytesWanted -= take;
			if (m_bytesWanted > 0) {
				return static_cast<int>(consumed);
			}
			if (!HandleItem()) {
				m_receiveBuffer.ResetData();
				RaiseError(OBFUSCATION_ERROR_HANDSHAKE);
				m_failed = true;
				return -1;
			}
			m_receiveBuffer.ResetData();
		}
	} catch (const CVeskException&) {
		// Exceptions from the buffers or from sending the reply end as an ordinary handshake
		// failure.
		m_receiveBuffer.ResetData();
		RaiseError(OBFUSCATION_ERROR_HANDSHAKE);
		m_failed = true;
		return -1;
	}
	return static_cast<int>(consumed);
}

// Interprets one complete item in m_receiveBuffer and sets the next state and its wanted length;
// false refuses the handshake.
bool CEncryptedStreamSocket::HandleItem()
{
	const NegotiationState state = m_negotiationState;
	// Only the receiver's key part and the server's public value come plain.
	if (state != NEGOTIATION_RECEIVER_KEY_PART && state != NEGOTIATION_SERVER_PUBLIC_VALUE) {
		// RC4 is symmetric, so encrypting again decrypts. Padding passes through as well, which
		// keeps the key stream in step.
		m_receiveBuffer.Encrypt();
	}
	m_receiveBuffer.ResetPosition();

	switch (state) {
		case NEGOTIATION_RECEIVER_KEY_PART: {
			uint8_t material[CMD4Digest::HashSize + 1 + 4];
			std::memcpy(material, CPreferenceStore::UserHash.GetHash(), CMD4Digest::HashSize);
			// Reading one byte further on leaves the gap for the role byte, which DeriveKeys fills
			// in.
			m_receiveBuffer.Read(material + CMD4Digest::HashSize + 1, 4);
			DeriveKeys(material, sizeof(material), CMD4Digest::HashSize, false);
			CryptoPP::SecureWipeBuffer(material, sizeof(material));
			m_negotiationState = NEGOTIATION_RECEIVER_MAGIC;
			m_bytesWanted = 4;
			return true;
		}
		case NEGOTIATION_RECEIVER_MAGIC:
		case NEGOTIATION_SERVER_MAGIC:
			// The magic comes out right only if both ends derived the same key, so a peer that
			// used another user hash fails here.
			if (m_receiveBuffer.ReadUInt32() != StreamMagic) {
				return false;
			}
			m_negotiationState = state == NEGOTIATION_RECEIVER_MAGIC ? NEGOTIATION_RECEIVER_METHODS : NEGOTIATION_SERVER_METHODS;
			// Supported methods, preferred method and padding length, one byte each.
			m_bytesWanted = 3;
			return true;

		case NEGOTIATION_RECEIVER_METHODS:
		case NEGOTIATION_SERVER_METHODS: {
			m_methodsSupported = m_receiveBuffer.ReadUInt8();
			m_methodPreferred = m_receiveBuffer.ReadUInt8();
			const uint8_t padding = m_receiveBuffer.ReadUInt8();
			const bool receiver = state == NEGOTIATION_RECEIVER_METHODS;
			m_negotiationState = receiver ? NEGOTIATION_RECEIVER_PADDING : NEGOTIATION_SERVER_PADDING;
			m_bytesWanted = padding;
			if (padding > 0) {
				return true;
			}
			// No padding: the reply follows at once.
			m_receiveBuffer.ResetData();
			// A wanted length of 0 would end Negotiate's loop before the padding state ran, so it
			// is handled here, one level deep. The buffer is empty by then, so no key stream is
			// spent twice.
			return HandleItem();
		}
		case NEGOTIATION_RECEIVER_PADDING:
			SendReply(IsLoginPending() ? int(kServerPaddingModulo) : int(CPreferenceStore::CryptoPaddingLenght) + 1, false);
			m_negotiationState = NEGOTIATION_COMPLETE;
			// Set only after the reply has passed the key stream, so that no packet is encrypted
			// ahead of it.
			m_cryptState = CRYPT_ESTABLISHED;
			return true;

		case NEGOTIATION_INITIATOR_MAGIC:
			if (m_receiveBuffer.ReadUInt32() != StreamMagic) {
				return false;
			}
			m_negotiationState = NEGOTIATION_INITIATOR_METHOD;
			m_bytesWanted = 2;
			return true;

		case NEGOTIATION_INITIATOR_METHOD: {
			m_methodSet = m_receiveBuffer.ReadUInt8();
			// Method 0 is the only one StartNegotiation offers, so another choice is refused.
			if (m_methodSet != 0) {
				return false;
			}
			const uint8_t padding = m_receiveBuffer.ReadUInt8();
			m_bytesWanted = padding;
			if (padding > 0) {
				m_negotiationState = NEGOTIATION_INITIATOR_PADDING;
				return true;
			}
			// The initiator owes no further message, so without padding the link is ready at once.
			m_negotiationState = NEGOTIATION_COMPLETE;
			m_cryptState = CRYPT_ESTABLISHED;
			return true;
		}
		case NEGOTIATION_INITIATOR_PADDING:
			m_negotiationState = NEGOTIATION_COMPLETE;
			m_cryptState = CRYPT_ESTABLISHED;
			return true;

		case NEGOTIATION_SERVER_PUBLIC_VALUE: {
			uint8_t encoded[DHPrimeSize];
			m_receiveBuffer.Read(encoded, sizeof(encoded));
			const CryptoPP::Integer serverValue(encoded, sizeof(encoded));
			// A public value of 0, 1 or P - 1 (or beyond P) would give a
			// secret anyone can guess.
			const CryptoPP::Integer& prime = DHPrime();
			if (serverValue <= CryptoPP::Integer::One() || serverValue >= prime - CryptoPP::Integer::One()) {
				return false;
			}
			CryptoPP::Integer secret = a_exp_b_mod_c(serverValue, m_dhPrivate, prime);
			m_dhPrivate = CryptoPP::Integer::Zero();
			uint8_t material[DHPrimeSize + 1];
			// Written at the full 96 bytes, leading zeros included, because both ends must hash
			// material of the same length; byte 97 is the role byte.
			secret.Encode(material, DHPrimeSize);
			secret = CryptoPP::Integer::Zero();
			DeriveKeys(material, sizeof(material), DHPrimeSize, true);
			CryptoPP::SecureWipeBuffer(material, sizeof(material));
			m_negotiationState = NEGOTIATION_SERVER_MAGIC;
			m_bytesWanted = 4;
			return true;
		}
		case NEGOTIATION_SERVER_PADDING:
			// The reply waits for the first packet and leaves with it.
			SendReply(int(kServerPaddingModulo), true);
			// Together with CRYPT_ESTABLISHED this state lets packets through although the reply
			// is still queued, while FlushPendingBytes leaves it alone.
			m_negotiationState = NEGOTIATION_SERVER_DELAYED_REPLY;
			m_cryptState = CRYPT_ESTABLISHED;
			return true;

		default:
			return false;
	}
}
