#pragma once

// CEncryptedStreamSocket: the obfuscation layer of peer and server streams,
// between the I2P stream (wxI2PSocketClient) and the packet socket
// (CEMSocket). After a short handshake every byte in both directions is
// RC4-encrypted with keys that only the two ends can derive:
//
// - peer links: the initiator picks a random key part; both keys are the MD5
//   of the receiver's user hash, a direction byte and the key part;
// - server links: a Diffie-Hellman exchange in the 768-bit MODP group of
//   RFC 2409 (Oakley group 1, generator 2); both keys are the MD5 of the
//   shared secret and a direction byte.
//
// An incoming link is plain when its first byte is a protocol byte (2, 3 or
// 4); any other first byte starts the receiver's side of the peer
// handshake. The layer keeps the link usable but proves nothing about the
// peer: it hides the protocol, it does not authenticate.
//
// Threads: reads run on the main thread, writes on the upload throttler's
// thread; both, and the writable handler, run with the packet socket's send
// lock (m_sendLock) held, and every change of the handshake state happens
// under it. Handshake failures are never reported from inside the lock: they
// are recorded and the packet socket calls OnError once it has let go.

#include "base/Hash.h"
#include "net/I2PSocketClient.h"
#include "net/RC4EncryptableBuffer.h"

#include <cryptopp/integer.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// Where the obfuscation of a stream stands.
enum StreamCryptState : uint8_t {
	CRYPT_NONE = 0,	// plain
	CRYPT_UNKNOWN = 1,	// incoming link, not known yet
	CRYPT_PENDING = 2,	// outgoing peer link, handshake not started
	CRYPT_PENDING_SERVER = 3,	// outgoing server link, handshake not started
	CRYPT_NEGOTIATING = 4,
	CRYPT_ESTABLISHED = 5
};

// The handshake step: 1-4 receiver of a peer link, 5-7 initiator of a peer
// link, 8-12 initiator of a server link, 13 done.
enum NegotiationState : uint8_t {
	NEGOTIATION_NONE = 0,
	NEGOTIATION_RECEIVER_KEY_PART = 1,
	NEGOTIATION_RECEIVER_MAGIC = 2,
	NEGOTIATION_RECEIVER_METHODS = 3,
	NEGOTIATION_RECEIVER_PADDING = 4,
	NEGOTIATION_INITIATOR_MAGIC = 5,
	NEGOTIATION_INITIATOR_METHOD = 6,
	NEGOTIATION_INITIATOR_PADDING = 7,
	NEGOTIATION_SERVER_PUBLIC_VALUE = 8,
	NEGOTIATION_SERVER_MAGIC = 9,
	NEGOTIATION_SERVER_METHODS = 10,
	NEGOTIATION_SERVER_PADDING = 11,
	NEGOTIATION_SERVER_DELAYED_REPLY = 12,
	NEGOTIATION_COMPLETE = 13
};

// Failure codes passed to OnError.
enum ObfuscationError : int {
	// The handshake failed: wrong magic, unknown method, bytes before the
	// handshake was done, an unreadable item.
	OBFUSCATION_ERROR_HANDSHAKE = 3,
	// A plain incoming link while obfuscation is required.
	OBFUSCATION_ERROR_PLAIN_REFUSED = 4
};

class CEncryptedStreamSocket : public wxI2PSocketClient {
public:
	// The fixed values of the network: every node uses the same ones.
	static constexpr uint32_t StreamMagic = 0x2E71B3D9u;
	static constexpr uint8_t RoleInitiatorToReceiver = 0x5Bu;
	static constexpr uint8_t RoleReceiverToInitiator = 0xC6u;
	static constexpr size_t DHPrimeSize = 96;
	// Bits of the initiator's secret exponent on a server link.
	static constexpr unsigned DHExponentBits = 128;

	// Whether a peer is an eD2k server that the node is logging in to (it
	// then may send its test connection plain and gets short padding). Set by
	// the server connection; null: never.
	typedef bool (*LoginPendingCheck)(const CI2PAddress& peer);
	static void SetLoginPendingCheck(LoginPendingCheck check);

	explicit CEncryptedStreamSocket(wxSocketFlags flags = wxSOCKET_NOWAIT);
	~CEncryptedStreamSocket() override;

	// Chooses the obfuscation of an outgoing link before it connects; only
	// while the state is none or unknown. A peer link needs the target's
	// user hash; a server link none. Disabled (or a peer link without hash):
	// the link is plain.
	void ConfigureObfuscation(const CMD4Digest* targetHash, bool enable, bool serverLink);

	// Whether packet bytes may be written now: plain, unknown or
	// established, and no handshake bytes wait (except for the reply a
	// server link sends with its first packet).
	bool IsObfuscationReady() const;
	// Whether the stream is obfuscated (established).
	bool IsObfuscated() const { return m_cryptState == CRYPT_ESTABLISHED; }
	StreamCryptState GetCryptState() const { return m_cryptState; }
	NegotiationState GetNegotiationState() const { return m_negotiationState; }
	bool IsServerLink() const { return m_serverLink; }
	// The last stream read returned as many bytes as asked.
	bool IsFullReceive() const { return m_fullReceive; }
	uint32_t GetLastReadCount() const { return m_lastReadCount; }
	// What the peer announced and selected (0xFF until known).
	uint8_t GetMethodsSupported() const { return m_methodsSupported; }
	uint8_t GetMethodPreferred() const { return m_methodPreferred; }
	uint8_t GetMethodSet() const { return m_methodSet; }

	// Packet bytes to the stream: 0 when not ready; otherwise what the
	// stream took (a server link's first packet bytes are written behind its
	// queued reply and count as written whole). In the established state the
	// caller has encrypted them already (EncryptForSending).
	uint32_t WriteObfuscated(const uint8_t* bytes, uint32_t length);
	// Reads from the stream into buffer and returns the packet bytes found
	// there (decrypted), 0 when the read held none (handshake bytes, or
	// nothing), -1 for a failed read (GetLastReadError tells why).
	int ReadObfuscated(uint8_t* buffer, uint32_t length);
	// The stream's error after the last ReadObfuscated.
	wxSocketError GetLastReadError() const { return m_lastReadError; }

	// The first step of a frame being sent: an unknown link that writes
	// first is plain; an established link's frame is encrypted in place.
	void PrepareFrame(uint8_t* frame, uint32_t length);

	// Hook for a failure (ObfuscationError; the packet socket adds its own
	// codes). Empty here: the owners disconnect.
	virtual void OnError(int errorCode);
	// The writable handler: starts a pending handshake, or writes handshake
	// bytes that the stream did not take before.
	virtual void OnSend(int errorCode);

	// A random first byte that is not a plain protocol byte (2, 3, 4); after
	// 128 unlucky draws 1.
	static uint8_t GetSemiRandomNotProtocolMarker();

protected:
	// The stream under the obfuscation; the I2P stream here. A read or write
	// returns the bytes moved, or -1 when nothing moved because of an error
	// (the stream's error then tells which). Reads run on the main thread,
	// past the toolkit's socket (wxI2PSocketClient::ReadAvailable), which
	// reports data again once RearmStreamInput is called. Writes on the main
	// thread go through the toolkit's socket; writes from another thread (the throttler's) go to the stream's
	// own descriptor for them (wxI2PSocketClient::WriteFromAnyThread),
	// because the toolkit's socket keeps its notification bookkeeping for
	// the main thread alone: such a writer learns that the stream takes
	// bytes again from IsStreamWritable.
	virtual int ReadFromStream(void* buffer, uint32_t length);
	// After the reads of a read notification: lets the stream report data
	// again (wxI2PSocketClient::RearmInput).
	virtual void RearmStreamInput();
	virtual int WriteToStream(const void* buffer, uint32_t length);
	virtual wxSocketError GetStreamError() const;
	// Whether a write would take bytes now.
	virtual bool IsStreamWritable() const;
	// A descriptor that polls writable once a write would take bytes again
	// (the stream's own for other threads' writes); -1 when there is none.
	virtual int GetStreamWaitDescriptor() const;

	// Writes handshake bytes that the stream did not take before, as the
	// writable handler does (not a server link's reply, which leaves with
	// the first packet). Under the lock.
	void FlushPendingBytes();

	// A failure found while the send lock is held: kept until the packet
	// socket takes it (the first one counts).
	void RaiseError(int errorCode);
	// The failure recorded since the last call (0 for none). Under the lock.
	int TakePendingError();

	// The packet socket's send lock: guards the queues, the buffers and the
	// state of both layers against the throttler thread.
	mutable std::mutex m_sendLock;

private:
	// On the first writable notification of an outgoing link.
	void StartNegotiation();
	// Consumes handshake bytes; returns how many, or -1 after a failure.
	int Negotiate(const uint8_t* bytes, uint32_t length);
	// One complete handshake item in the receive buffer; false after a
	// failure.
	bool HandleItem();
	// The receiver's reply (peer link) or the delayed reply (server link).
	void SendReply(int paddingModulo, bool delay);
	// Writes handshake bytes, encrypted from encryptFrom on, behind what is
	// pending; with delay they only join the pending bytes.
	void SendNegotiatingData(const uint8_t* bytes, uint32_t length, uint32_t encryptFrom, bool delay);
	bool HasPendingBytes() const;
	bool IsLoginPending() const;
	void DeriveKeys(const uint8_t* material, size_t length, size_t roleOffset, bool initiator);

	uint8_t m_methodsSupported = 0xFF;
	uint8_t m_methodPreferred = 0xFF;
	uint8_t m_methodSet = 0xFF;
	uint32_t m_lastReadCount = 0;
	std::atomic<StreamCryptState> m_cryptState;
	bool m_fullReceive = true;
	bool m_serverLink = false;
	std::atomic<NegotiationState> m_negotiationState{NEGOTIATION_NONE};
	CRC4EncryptableBuffer m_receiveBuffer;
	uint32_t m_bytesWanted = 0;
	CRC4EncryptableBuffer m_sendBuffer;
	uint32_t m_randomKeyPart = 0;
	CryptoPP::Integer m_dhPrivate;
	// A failed or refused link reads nothing more.
	bool m_failed = false;
	wxSocketError m_lastReadError = wxSOCKET_NOERROR;
	// The error of the last stream read or write.
	wxSocketError m_streamError = wxSOCKET_NOERROR;
	int m_pendingError = 0;
};
