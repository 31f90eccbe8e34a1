#include "net/EMSocket.h"

#include "app/App.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "base/I2PAddress.h"
#include "net/Packet.h"
#include "net/UploadBandwidthThrottler.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Time after which a socket counts as long idle when it sends (ms).
constexpr uint64_t kLongSinceSent = 1000;
// The schedule of a standard packet: normally, and while control packets
// wait behind it (ms).
constexpr uint64_t kStandardTimeout = 90000;
constexpr uint64_t kStandardTimeoutWithControl = 45000;
// A socket on schedule still asks for a byte after this long without a send
// call (ms).
constexpr uint64_t kTrickleAfter = 20000;

// The public destination that starts a stored private key; the null
// destination when the text holds none. The key itself is never logged.
CI2PAddress DestinationOfPrivateKey(const wxString& key)
{
	if (key.length() < CI2PAddress::TEXT_LENGTH) {
		return CI2PAddress();
	}
	const std::string text(key.substr(0, CI2PAddress::TEXT_LENGTH).ToStdString(wxConvISO8859_1));
	try {
		return CI2PAddress(text.data(), text.size());
	} catch (const CInvalidPacket&) {
	}
	return CI2PAddress();
}

} // namespace

CEMSocket::CEMSocket(wxSocketFlags flags)
	: CEncryptedStreamSocket(flags),
	  m_lastSendCall(GetMillisecondTicks())
{
	if (!CPreferenceStore::tcpPrivKey.empty()) {
		const CI2PAddress local = DestinationOfPrivateKey(CPreferenceStore::tcpPrivKey);
		if (local.IsValid()) {
			SetLocal(local);
		}
	}
}

CEMSocket::~CEMSocket()
{
	{
		std::lock_guard<std::mutex> lock(m_sendLock);
		m_connectionState = EMS_DISCONNECTED;
	}
	LeaveThrottler();
	ClearQueues();
	wxI2PSocketClient::Notify(false);
}

UploadBandwidthThrottler* CEMSocket::GetThrottler() const
{
	if (m_throttler != nullptr) {
		return m_throttler;
	}
	return g_app != nullptr ? g_app->uploadBandwidthThrottler : nullptr;
}

void CEMSocket::LeaveThrottler()
{
	if (UploadBandwidthThrottler* throttler = GetThrottler()) {
		throttler->RemoveSocket(this);
	}
}

void CEMSocket::DispatchError(int errorCode)
{
	if (errorCode != 0) {
		OnError(errorCode);
	}
}

void CEMSocket::Destroy()
{
	if (IsDestroyed()) {
		return;
	}
	{
		std::lock_guard<std::mutex> lock(m_sendLock);
		m_connectionState = EMS_DISCONNECTED;
	}
	// The throttler must be done with the socket before any destructor runs.
	LeaveThrottler();
	wxI2PSocketClient::Destroy();
}

void CEMSocket::Close()
{
	{
		// Nothing is written once the stream goes away.
		std::lock_guard<std::mutex> lock(m_sendLock);
		m_connectionState = EMS_DISCONNECTED;
	}
	CEncryptedStreamSocket::Close();
}

// ---- queueing -----------------------------------------------------------------

void CEMSocket::SendPacket(CProtocolPacket* packet, bool owned, bool control, uint32_t actualPayloadSize)
{
	if (packet == nullptr) {
		return;
	}
	std::unique_ptr<CProtocolPacket> queued(owned ? packet : nullptr);
	std::lock_guard<std::mutex> lock(m_sendLock);
	if (m_connectionState == EMS_DISCONNECTED) {
		return;
	}
	if (!owned) {
		queued.reset(new CProtocolPacket(*packet));
	}
	if (control) {
		m_controlQueue.push_back(std::move(queued));
		if (UploadBandwidthThrottler* throttler = GetThrottler()) {
			throttler->QueueControlSocket(this, m_hasSent);
		}
		return;
	}
	const bool wasIdle = m_standardQueue.empty() && !HasStandardFrame();
	if (wasIdle) {
		m_standardStarted = GetMillisecondTicks();
		m_standardPending = true;
	}
	m_standardQueue.push_back(StandardPacket{actualPayloadSize, std::move(queued)});
	if (wasIdle) {
		// The throttler serves the upload sockets in its own steps; one that
		// idles would see the data only after its next sleep.
		if (UploadBandwidthThrottler* throttler = GetThrottler()) {
			throttler->WakeUp();
		}
	}
}

void CEMSocket::ClearQueues()
{
	std::lock_guard<std::mutex> lock(m_sendLock);
	m_controlQueue.clear();
	m_standardQueue.clear();
	m_downloadLimit = 0;
	m_limitOn = false;
	m_pendingReceive = false;
	m_headerBytes = 0;
	m_payload.reset();
	m_payloadSize = 0;
	m_payloadBytes = 0;
	m_frame.reset();
	m_frameLength = 0;
	m_frameSent = 0;
}

void CEMSocket::ClearStandardQueue()
{
	std::lock_guard<std::mutex> lock(m_sendLock);
	m_standardQueue.clear();
}

uint64_t CEMSocket::TakeSentPayloadBytes()
{
	std::lock_guard<std::mutex> lock(m_sendLock);
	const uint64_t sent = m_payloadSent;
	m_payloadSent = 0;
	return sent;
}

void CEMSocket::TakeSentFileBytes(uint64_t& completeFiles, uint64_t& partFiles)
{
	std::lock_guard<std::mutex> lock(m_sendLock);
	completeFiles = m_fileBytesComplete;
	partFiles = m_fileBytesPart;
	m_fileBytesComplete = 0;
	m_fileBytesPart = 0;
}

// ---- notifications ------------------------------------------------------------

void CEMSocket::OnSend(int errorCode)
{
	if (errorCode != 0) {
		OnError(errorCode);
		return;
	}
	int error;
	{
		std::lock_guard<std::mutex> lock(m_sendLock);
		// Handshake bytes change the obfuscation's send buffer, which the
		// throttler thread writes from too.
		CEncryptedStreamSocket::OnSend(0);
		m_busy = false;
		if (m_connectionState != EMS_DISCONNECTED) {
			m_connectionState = EMS_CONNECTED;
			if (m_sendingControl) {
				if (UploadBandwidthThrottler* throttler = GetThrottler()) {
					throttler->QueueControlSocket(this, m_hasSent);
				}
			}
		}
		error = TakePendingError();
	}
	DispatchError(error);
}

void CEMSocket::OnClose(int)
{
	{
		std::lock_guard<std::mutex> lock(m_sendLock);
		m_connectionState = EMS_DISCONNECTED;
	}
	LeaveThrottler();
	ClearQueues();
}

bool CEMSocket::PacketReceived(CProtocolPacket*)
{
	return false;
}

void CEMSocket::SetDownloadLimit(uint32_t limit)
{
	m_downloadLimit = limit;
	m_limitOn = true;
	if (limit > 0 && m_pendingReceive) {
		ReadHeldBack();
	}
}

void CEMSocket::DisableDownloadLimit()
{
	m_limitOn = false;
	if (m_pendingReceive) {
		ReadHeldBack();
	}
}

void CEMSocket::ReadHeldBack()
{
	// The packet handler that lifted the limit runs to its end before the
	// next packet is read.
	if (m_inPacket) {
		m_readAfterPacket = true;
		return;
	}
	OnReceive(0);
}

// ---- receiving ----------------------------------------------------------------

bool CEMSocket::IsStillReading() const
{
	return m_connectionState != EMS_DISCONNECTED;
}

void CEMSocket::OnReceive(int errorCode)
{
	if (errorCode != 0 && errorCode != wxSOCKET_WOULDBLOCK) {
		OnError(errorCode);
		return;
	}
	{
		std::lock_guard<std::mutex> lock(m_sendLock);
		if (m_connectionState == EMS_DISCONNECTED) {
			return;
		}
		m_connectionState = EMS_CONNECTED;
	}

	// Once this call has read from the stream, the stream reports data
	// again when the call is done (one change of its poll entry, where each
	// toolkit read made up to two); a stream held back by the limit stays
	// quiet until the limit is raised.
	struct Rearm {
		CEMSocket& socket;
		bool wanted;
		~Rearm()
		{
			if (wanted) {
				socket.RearmStreamInput();
			}
		}
	} rearm{*this, false};

	for (;;) {
		if (m_limitOn && m_downloadLimit == 0) {
			m_pendingReceive = true;
			return;
		}

		uint8_t* target;
		uint32_t wanted;
		if (m_headerBytes < sizeof(m_header)) {
			m_payload.reset();
			target = m_header + m_headerBytes;
			wanted = uint32_t(sizeof(m_header)) - m_headerBytes;
		} else {
			if (!m_payload && !StartPayload()) {
				return;
			}
			if (m_payloadBytes == m_payloadSize) {
				// An empty payload: the packet is complete without a read.
				if (!DeliverPacket(0)) {
					return;
				}
				if (!ContinueAfterPacket()) {
					return;
				}
				continue;
			}
			// The rest of the payload and, behind it, the header of the next
			// frame: in a busy stream each packet then takes one read.
			target = m_payload.get() + m_payloadBytes;
			wanted = m_payloadSize - m_payloadBytes + uint32_t(sizeof(m_header));
		}
		if (m_limitOn) {
			wanted = std::min(wanted, m_downloadLimit);
		}

		int result;
		wxSocketError streamError;
		int error;
		{
			std::lock_guard<std::mutex> lock(m_sendLock);
			result = ReadObfuscated(target, wanted);
			streamError = GetLastReadError();
			error = TakePendingError();
		}
		rearm.wanted = true;
		if (error != 0) {
			OnError(error);
			return;
		}
		if (result <= 0 || streamError != wxSOCKET_NOERROR) {
			if (streamError == wxSOCKET_WOULDBLOCK) {
				m_pendingReceive = true;
			}
			return;
		}
		const uint32_t read = static_cast<uint32_t>(result);
		if (m_limitOn) {
			m_downloadLimit -= std::min(read, m_downloadLimit);
		}
		m_pendingReceive = read == wanted;

		if (m_headerBytes < sizeof(m_header)) {
			m_headerBytes += read;
			if (m_headerBytes < sizeof(m_header)) {
				return;
			}
			continue;
		}
		m_payloadBytes += read;
		if (m_payloadBytes < m_payloadSize) {
			continue;	// a piece of the payload: read on until nothing comes
		}
		if (!DeliverPacket(m_payloadBytes - m_payloadSize)) {
			return;
		}
		if (!ContinueAfterPacket()) {
			return;
		}
	}
}

bool CEMSocket::ContinueAfterPacket()
{
	// One packet per notification; the next one continues, unless a read
	// held back by the limit was asked for meanwhile.
	bool readOn = m_readAfterPacket && m_pendingReceive;
	m_readAfterPacket = false;
	// An empty frame, or a refused header, wholly in the bytes read ahead
	// is taken now: no new data would announce it.
	if (m_headerBytes == sizeof(m_header)) {
		if (!StartPayload()) {
			return false;
		}
		if (m_payloadSize == 0) {
			if (!DeliverPacket(0)) {
				return false;
			}
			readOn = readOn || (m_readAfterPacket && m_pendingReceive);
			m_readAfterPacket = false;
		}
	}
	return readOn;
}

bool CEMSocket::StartPayload()
{
	uint32_t size = 0;
	if (!CProtocolPacket::CheckStreamHeader(m_header, size)) {
		m_headerBytes = 0;
		OnError(PACKET_ERROR_BAD_LENGTH);
		return false;
	}
	m_payloadSize = size;
	m_payloadBytes = 0;
	// Room for the next frame's header behind the payload.
	m_payload.reset(new uint8_t[size_t(size) + sizeof(m_header)]);
	return true;
}

bool CEMSocket::DeliverPacket(uint32_t readAhead)
{
	const uint8_t protocol = m_header[0];
	const uint8_t opcode = m_header[5];
	// What was read past the payload starts the next frame.
	std::memcpy(m_header, m_payload.get() + m_payloadSize, readAhead);
	m_headerBytes = readAhead;
	std::unique_ptr<CProtocolPacket> packet(new CProtocolPacket(protocol, opcode, std::move(m_payload), m_payloadSize));
	m_payloadSize = 0;
	m_payloadBytes = 0;
	if (!CProtocolPacket::IsStreamProtocol(protocol)) {
		packet.reset();
		OnError(PACKET_ERROR_UNKNOWN_PROTOCOL);
		return false;
	}
	{
		struct InPacket {
			bool& flag;
			explicit InPacket(bool& f) : flag(f) { flag = true; }
			~InPacket() { flag = false; }
		} inPacket(m_inPacket);
		PacketReceived(packet.get());
	}
	return IsStillReading();
}

// ---- sending ------------------------------------------------------------------

SendResult CEMSocket::SendControlOnly(uint32_t maxBytes, uint32_t minFragSize)
{
	return Send(maxBytes, minFragSize, true);
}

SendResult CEMSocket::SendControlAndFile(uint32_t maxBytes, uint32_t minFragSize)
{
	return Send(maxBytes, minFragSize, false);
}

SendResult CEMSocket::Send(uint32_t maxBytes, uint32_t minFragSize, bool onlyControl)
{
	std::lock_guard<std::mutex> lock(m_sendLock);
	SendResult result;
	if (m_connectionState == EMS_DISCONNECTED) {
		result.success = false;
		return result;
	}
	// Throttler-thread writes bypass the toolkit's socket, so no writable
	// notification follows a write that would have blocked: the socket
	// looks for room itself.
	if (m_busy && IsStreamWritable()) {
		m_busy = false;
	}
	if (m_busy && onlyControl) {
		// Called again next round, to look for room again.
		if (UploadBandwidthThrottler* throttler = GetThrottler()) {
			throttler->QueueControlSocket(this, m_hasSent);
		}
		result.blocked = true;
		result.waitDescriptor = GetStreamWaitDescriptor();
		return result;
	}
	if (!m_busy) {
		FlushPendingBytes();
	}

	if (m_connectionState == EMS_CONNECTED && IsObfuscationReady()) {
		if (m_busy) {
			result.blocked = m_frame != nullptr || !m_controlQueue.empty() || !m_standardQueue.empty();
			result.waitDescriptor = result.blocked ? GetStreamWaitDescriptor() : -1;
			return result;
		}
		const uint64_t fragment = std::max<uint32_t>(minFragSize, 1);
		// Whole fragments, within 32 bits.
		const uint64_t rounded = (uint64_t(maxBytes) + fragment - 1) / fragment * fragment;
		const uint64_t limit = std::min<uint64_t>(rounded, UINT32_MAX / fragment * fragment);
		const uint64_t now = GetMillisecondTicks();
		const bool longSinceSent = !m_lastSent || (now > *m_lastSent && now - *m_lastSent > kLongSinceSent);
		m_lastSendCall = now;

		bool error = false;
		auto total = [&result]() { return uint64_t(result.sentBytesControl) + result.sentBytesStandard; };
		bool stop = false;
		while (!stop && !error && total() < limit
			&& (m_frame != nullptr || !m_controlQueue.empty() || !m_standardQueue.empty())) {
			if (onlyControl && total() % fragment == 0) {
				const bool allowed = (m_frame == nullptr && !m_controlQueue.empty())
					|| (m_frame != nullptr && m_sendingControl)
					|| (HasStandardFrame() && longSinceSent && !m_controlQueue.empty() && m_standardQueue.empty()
						&& total() < fragment);
				if (!allowed) {
					break;
				}
			}

			if (m_frame == nullptr) {
				std::unique_ptr<CProtocolPacket> packet;
				if (!m_controlQueue.empty()) {
					packet = std::move(m_controlQueue.front());
					m_controlQueue.pop_front();
					m_sendingControl = true;
				} else {
					StandardPacket& next = m_standardQueue.front();
					packet = std::move(next.packet);
					m_payloadInFlight = next.actualPayloadSize;
					m_standardQueue.pop_front();
					m_sendingControl = false;
					m_currentFromPartFile = packet->IsFromPartFile();
				}
				m_frameLength = packet->GetPacketSize() + PACKET_STREAM_HEADER_SIZE;
				m_frameSent = 0;
				m_frame = packet->DetachFrame();
				packet.reset();
				PrepareFrame(m_frame.get(), m_frameLength);
			}

			while (m_frameSent < m_frameLength) {
				if (total() >= limit) {
					break;
				}
				uint64_t chunk;
				const uint64_t remaining = m_frameLength - m_frameSent;
				if (onlyControl && !m_sendingControl) {
					if (longSinceSent && total() < fragment) {
						chunk = fragment - total();
					} else if (total() % fragment == 0) {
						stop = true;
						break;
					} else {
						chunk = fragment - total() % fragment;
					}
				} else {
					chunk = limit - total();
				}
				chunk = std::min(chunk, remaining);

				m_lastSent = GetMillisecondTicks();
				const uint32_t written = WriteObfuscated(m_frame.get() + m_frameSent, static_cast<uint32_t>(chunk));
				if (written == 0) {
					const wxSocketError streamError = GetStreamError();
					if (streamError == wxSOCKET_WOULDBLOCK || streamError == wxSOCKET_NOERROR) {
						// Nothing taken: wait for the writable notification.
						m_busy = true;
						result.blocked = true;
						result.waitDescriptor = GetStreamWaitDescriptor();
						return result;
					}
					error = true;
					break;
				}
				m_frameSent += written;
				m_busy = false;
				m_hasSent = true;
				if (m_sendingControl) {
					result.sentBytesControl += written;
				} else {
					result.sentBytesStandard += written;
					(m_currentFromPartFile ? m_fileBytesPart : m_fileBytesComplete) += written;
				}
			}

			if (m_frame != nullptr && m_frameSent == m_frameLength) {
				m_frame.reset();
				if (!m_sendingControl) {
					m_payloadSent += m_payloadInFlight;
					m_standardStarted = GetMillisecondTicks();
					m_standardPending = false;
				}
			}
		}
		result.success = !error;
	}

	if (onlyControl && (!m_controlQueue.empty() || (m_frame != nullptr && m_sendingControl))) {
		if (UploadBandwidthThrottler* throttler = GetThrottler()) {
			throttler->QueueControlSocket(this, m_hasSent);
		}
	}
	return result;
}

uint32_t CEMSocket::GetBytesWanted()
{
	std::lock_guard<std::mutex> lock(m_sendLock);
	if (m_connectionState == EMS_DISCONNECTED) {
		return 0;
	}
	const bool standardFrame = HasStandardFrame();
	if (!standardFrame && m_standardQueue.empty()) {
		return 0;
	}
	if (standardFrame && !m_controlQueue.empty()) {
		m_standardPending = true;
	}
	const uint64_t timeout = m_standardPending ? kStandardTimeoutWithControl : kStandardTimeout;
	const uint64_t now = GetMillisecondTicks();
	const uint64_t elapsed = now > m_standardStarted ? now - m_standardStarted : 0;
	const uint64_t total = standardFrame ? m_frameLength
										 : uint64_t(m_standardQueue.front().packet->GetPacketSize()) + PACKET_STREAM_HEADER_SIZE;
	const uint64_t left = standardFrame ? m_frameLength - m_frameSent : total;
	if (elapsed >= timeout) {
		return static_cast<uint32_t>(left);
	}
	const uint64_t shouldBeLeft = total * (timeout - elapsed) / timeout;
	if (left <= shouldBeLeft) {
		const uint64_t lastCall = m_lastSendCall;
		return now > lastCall && now - lastCall > kTrickleAfter ? 1 : 0;
	}
	return static_cast<uint32_t>(shouldBeLeft == 0 ? left : left - shouldBeLeft + 1);
}
