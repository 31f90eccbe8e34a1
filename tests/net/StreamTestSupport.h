#pragma once

// Shared by the packet socket and stream obfuscation tests:
// - an independent model of the obfuscation handshakes, built straight on
//   Crypto++ (MD5, ARC4, big integers) with the network's fixed values as
//   any other implementation would carry them;
// - PipeSocket, a CEMSocket whose stream is an in-memory byte queue, so that
//   two of them talk to each other on one thread without a bridge;
// - IsLocked, which tells from another thread whether a mutex is held.

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "net/EMSocket.h"
#include "net/Packet.h"

#include <cryptopp/arc4.h>
#include <cryptopp/integer.h>
#include <cryptopp/md5.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/osrng.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace stream_test {

typedef std::vector<uint8_t> Bytes;
typedef std::array<uint8_t, 16> Key;

// ---- the model ----------------------------------------------------------------

constexpr uint32_t kMagic = 0x2E71B3D9u;
constexpr uint8_t kRoleToReceiver = 0x5B;
constexpr uint8_t kRoleToInitiator = 0xC6;
constexpr size_t kDiscard = 1024;

// RFC 2409, 6.1: the First Oakley Default Group, generator 2.
inline CryptoPP::Integer Oakley1Prime()
{
	return CryptoPP::Integer(
		"0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519"
		"B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF");
}

inline Key Md5(const Bytes& material)
{
	Key key;
	CryptoPP::Weak1::MD5().CalculateDigest(key.data(), material.data(), material.size());
	return key;
}

struct ModelKeys {
	Key toReceiver;
	Key toInitiator;
};

inline ModelKeys PeerKeys(const uint8_t* receiverHash, uint32_t keyPart)
{
	Bytes material(receiverHash, receiverHash + 16);
	material.push_back(kRoleToReceiver);
	for (int i = 0; i < 4; ++i) {
		material.push_back(uint8_t(keyPart >> (8 * i)));
	}
	ModelKeys keys;
	keys.toReceiver = Md5(material);
	material[16] = kRoleToInitiator;
	keys.toInitiator = Md5(material);
	return keys;
}

inline ModelKeys ServerKeys(const CryptoPP::Integer& secret)
{
	Bytes material(96);
	secret.Encode(material.data(), material.size());
	material.push_back(kRoleToReceiver);
	ModelKeys keys;
	keys.toReceiver = Md5(material);
	material[96] = kRoleToInitiator;
	keys.toInitiator = Md5(material);
	return keys;
}

class ModelRc4 {
public:
	explicit ModelRc4(const Key& key)
	{
		m_cipher.SetKey(key.data(), key.size());
		m_cipher.DiscardBytes(kDiscard);
	}
	void Crypt(uint8_t* data, size_t length) { m_cipher.ProcessData(data, data, length); }
	Bytes Crypt(Bytes data)
	{
		Crypt(data.data(), data.size());
		return data;
	}

private:
	CryptoPP::Weak1::ARC4 m_cipher;
};

inline void PutUInt32(Bytes& out, uint32_t value)
{
	for (int i = 0; i < 4; ++i) {
		out.push_back(uint8_t(value >> (8 * i)));
	}
}

inline uint32_t GetUInt32(const uint8_t* bytes)
{
	return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

// The stream frame of a packet, as the wire carries it.
inline Bytes Frame(uint8_t protocol, uint8_t opcode, const Bytes& payload)
{
	Bytes frame;
	frame.push_back(protocol);
	PutUInt32(frame, uint32_t(payload.size()) + 1);
	frame.push_back(opcode);
	frame.insert(frame.end(), payload.begin(), payload.end());
	return frame;
}

// What the model read from an initiator's first message of a peer link.
struct PeerHello {
	bool ok = false;
	uint32_t keyPart = 0;
	uint8_t padding = 0;
	size_t length = 0;	// bytes of the message
};

// Parses the first message of a peer link from the start of wire; cipher is
// the receiver's receive stream, keyed from the key part (made here).
inline PeerHello ParsePeerHello(const Bytes& wire, const uint8_t* receiverHash, std::unique_ptr<ModelRc4>& toReceiver,
	std::unique_ptr<ModelRc4>& toInitiator)
{
	PeerHello hello;
	if (wire.size() < 5 + 7 || wire[0] == 2 || wire[0] == 3 || wire[0] == 4) {
		return hello;
	}
	hello.keyPart = GetUInt32(&wire[1]);
	const ModelKeys keys = PeerKeys(receiverHash, hello.keyPart);
	toReceiver.reset(new ModelRc4(keys.toReceiver));
	toInitiator.reset(new ModelRc4(keys.toInitiator));
	Bytes head(wire.begin() + 5, wire.begin() + 12);
	toReceiver->Crypt(head.data(), head.size());
	if (GetUInt32(head.data()) != kMagic || head[4] != 0 || head[5] != 0) {
		return hello;
	}
	hello.padding = head[6];
	if (wire.size() < size_t(12) + hello.padding) {
		return hello;
	}
	Bytes padding(wire.begin() + 12, wire.begin() + 12 + hello.padding);
	toReceiver->Crypt(padding.data(), padding.size());
	hello.length = 12 + size_t(hello.padding);
	hello.ok = true;
	return hello;
}

// ---- threads ------------------------------------------------------------------

// Whether some thread holds the mutex (asked from a thread of its own, so
// that it also works for the calling thread's own locks).
inline bool IsLocked(std::mutex& mutex)
{
	bool free = false;
	std::thread([&] {
		free = mutex.try_lock();
		if (free) {
			mutex.unlock();
		}
	}).join();
	return !free;
}

// ---- the in-memory stream -----------------------------------------------------

// One direction of a stream: the bytes not read yet, and everything written.
struct Wire {
	std::deque<uint8_t> pending;
	Bytes log;

	void Push(const Bytes& bytes)
	{
		pending.insert(pending.end(), bytes.begin(), bytes.end());
		log.insert(log.end(), bytes.begin(), bytes.end());
	}
};

class PipeSocket : public CEMSocket {
public:
	PipeSocket(Wire& in, Wire& out) : m_in(in), m_out(out) {}

	// At most this many bytes per read; room left for writes.
	size_t readCap = std::numeric_limits<size_t>::max();
	size_t writeRoom = std::numeric_limits<size_t>::max();
	// A write fails with this error instead (wxSOCKET_NOERROR: off).
	wxSocketError writeError = wxSOCKET_NOERROR;
	// Check on every write and in OnError whether the send lock is held.
	bool probeLocks = false;

	std::vector<std::unique_ptr<CProtocolPacket>> received;
	std::vector<int> errors;
	bool lockHeldInOnError = false;
	bool lockFreeInWrite = false;
	size_t writes = 0;
	size_t reads = 0;

	std::mutex& SendLock() { return m_sendLock; }

	// ReadObfuscated with a buffer of any size, as the socket does it: under
	// the lock, failures reported after it.
	int ReadRaw(uint8_t* buffer, uint32_t length)
	{
		int result;
		int error;
		{
			std::lock_guard<std::mutex> lock(m_sendLock);
			result = ReadObfuscated(buffer, length);
			error = TakePendingError();
		}
		if (error != 0) {
			OnError(error);
		}
		return result;
	}

	// Reads until the stream is empty or nothing moves any more.
	void ReadAll()
	{
		for (int guard = 0; guard < 1000000 && !m_in.pending.empty(); ++guard) {
			const size_t before = m_in.pending.size();
			const size_t packets = received.size();
			OnReceive(0);
			if (m_in.pending.size() == before && received.size() == packets) {
				break;
			}
		}
	}

	bool PacketReceived(CProtocolPacket* packet) override
	{
		received.push_back(std::make_unique<CProtocolPacket>(*packet));
		return true;
	}

	void OnError(int errorCode) override
	{
		errors.push_back(errorCode);
		if (probeLocks && IsLocked(m_sendLock)) {
			lockHeldInOnError = true;
		}
	}

protected:
	int ReadFromStream(void* buffer, uint32_t length) override
	{
		++reads;
		const size_t count = std::min<size_t>({size_t(length), readCap, m_in.pending.size()});
		if (count == 0) {
			m_error = wxSOCKET_WOULDBLOCK;
			return -1;
		}
		std::copy(m_in.pending.begin(), m_in.pending.begin() + long(count), static_cast<uint8_t*>(buffer));
		m_in.pending.erase(m_in.pending.begin(), m_in.pending.begin() + long(count));
		m_error = wxSOCKET_NOERROR;
		return int(count);
	}

	int WriteToStream(const void* buffer, uint32_t length) override
	{
		++writes;
		if (probeLocks && !IsLocked(m_sendLock)) {
			lockFreeInWrite = true;
		}
		if (writeError != wxSOCKET_NOERROR) {
			m_error = writeError;
			return -1;
		}
		const size_t count = std::min<size_t>(length, writeRoom);
		if (count == 0) {
			m_error = wxSOCKET_WOULDBLOCK;
			return -1;
		}
		if (writeRoom != std::numeric_limits<size_t>::max()) {
			writeRoom -= count;
		}
		const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
		m_out.Push(Bytes(bytes, bytes + count));
		m_error = wxSOCKET_NOERROR;
		return int(count);
	}

	wxSocketError GetStreamError() const override { return m_error; }
	bool IsStreamWritable() const override { return writeError != wxSOCKET_NOERROR || writeRoom > 0; }

private:
	Wire& m_in;
	Wire& m_out;
	wxSocketError m_error = wxSOCKET_NOERROR;
};

// Two pipe sockets joined back to back.
struct SocketPair {
	Wire toB;
	Wire toA;
	PipeSocket a{toA, toB};
	PipeSocket b{toB, toA};

	// Lets both sides send and read until nothing moves.
	void Exchange(uint32_t budget = 1u << 20)
	{
		for (int round = 0; round < 1000; ++round) {
			const size_t before = toA.log.size() + toB.log.size() + a.received.size() + b.received.size();
			a.Send(budget, 1300, false);
			b.Send(budget, 1300, false);
			b.ReadAll();
			a.ReadAll();
			if (toA.log.size() + toB.log.size() + a.received.size() + b.received.size() == before) {
				return;
			}
		}
	}
};

} // namespace stream_test
