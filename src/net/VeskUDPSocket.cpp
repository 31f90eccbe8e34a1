/*
 * Runs one I2P datagram endpoint whose packets are queued on one thread and sent on another.
 * SendPacket wraps each packet in a queue entry and registers the socket with the throttler, which
 * later calls SendControlOnly to encode and send from the front of the queue. A send that would
 * block sets the busy flag, and sending rests until OnSend or a fresh socket clears it. Socket
 * settings are stored in members beside the socket, so that OpenLocked can apply them to a
 * replacement. Methods ending in Locked expect m_lock to be held; it is not recursive, so they
 * must not call the public methods that take it.
 */
#include "net/VeskUDPSocket.h"

#include "app/App.h"
#include "base/DisplayTexts.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "net/EncryptedDatagramSocket.h"
#include "net/I2PDatagramSocket.h"
#include "net/OwnDestination.h"
#include "net/UploadBandwidthThrottler.h"

#include <wx/app.h>

// What leaves the node must fit through the bridge.
static_assert(UDP_MAX_SEND_SIZE == CSam::MAX_DATAGRAM_SIZE, "the datagram send limit is the bridge's");
static_assert(GetMaxUDPPayloadSize() + UDP_HEADER_SIZE + UDP_OBFUSCATION_RESERVE <= CSam::MAX_DATAGRAM_SIZE,
	"an obfuscated datagram of the largest payload fits through the bridge");

#include <cstring>
#include <vector>

namespace {

// The 16-bit sum of the payload bytes, shown in the queue log line.
unsigned PayloadSum(const CProtocolPacket& packet)
{
	// The sum wraps at 65536: 300 bytes of 0xFF add up to 76500 and are logged as 10964 (hex
	// 2ad4).
	uint16_t sum = 0;
	const uint8_t* payload = packet.GetPayload();
	if (payload != nullptr) {
		for (uint32_t i = 0; i < packet.GetPacketSize(); ++i) {
			sum = static_cast<uint16_t>(sum + payload[i]);
		}
	}
	return sum;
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

} // namespace

CVeskUDPSocket::CVeskUDPSocket(const wxString& name, int eventId, const wxString& destinationKey, wxEvtHandler* handler)
	: m_name(name)
	, m_eventId(eventId)
	, m_destinationKey(destinationKey)
	, m_handler(handler)
{
}

CVeskUDPSocket::~CVeskUDPSocket()
{
	// Comes first so that the throttler's thread cannot enter SendControlOnly while the socket and
	// the queue are torn down.
	DetachFromThrottler();
	std::lock_guard<std::mutex> lock(m_lock);
	CloseLocked();
	m_queue.clear();
}

// ---- the datagram socket

void CVeskUDPSocket::Open()
{
	std::lock_guard<std::mutex> lock(m_lock);
	OpenLocked();
}

void CVeskUDPSocket::OpenLocked()
{
	if (m_socket != nullptr) {
		return;
	}
	// The socket is released through its own Destroy() in CloseLocked, not with delete.
	m_socket = new CEncryptedDatagramSocket(m_destinationKey, DATAGRAM_SOCKET_FLAGS);
	// The new socket has refused nothing: a back-off from the old one would
	// otherwise hold the queue until an output event that never comes.
	m_busy = false;
	m_socket->SetClientData(m_clientData);
	if (m_eventHandler != nullptr) {
		m_socket->SetEventHandler(*m_eventHandler, m_socketEventId);
	}
	m_socket->SetNotify(m_notifyFlags);
	// Events are switched on last, when the client data, the handler and the event mask are in
	// place.
	m_socket->Notify(m_notify);
}

void CVeskUDPSocket::Close()
{
	std::lock_guard<std::mutex> lock(m_lock);
	CloseLocked();
}

void CVeskUDPSocket::CloseLocked()
{
	if (m_socket == nullptr) {
		return;
	}
	AddDebugLogLineN(LOGCAT_VESK_UDP_SOCKET, wxT("Shutting down ") + m_name);
	// Events go off before the close, so that the handler is not notified about a socket on its
	// way out.
	m_socket->Notify(false);
	m_socket->Close();
	m_socket->Destroy();
	// The other methods take a null pointer to mean that there is no socket, so it must not be
	// left pointing at the destroyed one.
	m_socket = nullptr;
}

bool CVeskUDPSocket::Destroy()
{
	// With an application running, the object lives on until the deferred deletion, still known to
	// the throttler. If SendControlOnly is called in that time, SendDatagramLocked finds no socket
	// and drops the entries.
	Close();
	if (wxTheApp != nullptr) {
		wxTheApp->ScheduleForDestruction(this);
	} else {
		delete this;
	}
	return true;
}

void CVeskUDPSocket::OnDisconnected()
{
	AddDebugLogLineC(LOGCAT_VESK_UDP_SOCKET, m_name + wxT("Socket died, recreating."));
	std::lock_guard<std::mutex> lock(m_lock);
	// Both steps run under one lock, so the throttler's thread never sees the gap between the two
	// sockets. The queue is left as it is.
	CloseLocked();
	OpenLocked();
}

wxString CVeskUDPSocket::GetDestinationKey() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_destinationKey;
}

void CVeskUDPSocket::SetDestinationKey(const wxString& key)
{
	std::lock_guard<std::mutex> lock(m_lock);
	m_destinationKey = key;
}

void CVeskUDPSocket::SetClientData(void* data)
{
	std::lock_guard<std::mutex> lock(m_lock);
	// Stored even when there is no socket, so that a setting made before Open takes effect once
	// OpenLocked applies it. The setters below work the same way.
	m_clientData = data;
	if (m_socket != nullptr) {
		m_socket->SetClientData(data);
	}
}

void CVeskUDPSocket::SetEventHandler(wxEvtHandler& handler, int id)
{
	std::lock_guard<std::mutex> lock(m_lock);
	m_eventHandler = &handler;
	m_socketEventId = id;
	if (m_socket != nullptr) {
		m_socket->SetEventHandler(handler, id);
	}
}

void CVeskUDPSocket::SetNotify(wxSocketEventFlags flags)
{
	std::lock_guard<std::mutex> lock(m_lock);
	m_notifyFlags = flags;
	if (m_socket != nullptr) {
		m_socket->SetNotify(flags);
	}
}

void CVeskUDPSocket::Notify(bool notify)
{
	std::lock_guard<std::mutex> lock(m_lock);
	m_notify = notify;
	if (m_socket != nullptr) {
		m_socket->Notify(notify);
	}
}

bool CVeskUDPSocket::IsOk() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_socket != nullptr && m_socket->IsConnected();
}

CI2PAddress CVeskUDPSocket::GetLocal() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_socket != nullptr ? m_socket->GetLocal() : CI2PAddress::null;
}

wxI2PDatagramSocket* CVeskUDPSocket::GetDatagramSocket() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	// The lock covers only the reading of the pointer. The socket it names is destroyed by the
	// next Close or recreation, so callers should not keep it.
	return m_socket;
}

size_t CVeskUDPSocket::GetQueuedCount() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_queue.size();
}

// ---- hooks

uint64_t CVeskUDPSocket::GetTicks() const
{
	return GetMillisecondTicks();
}

bool CVeskUDPSocket::IsSenderBanned(const CI2PAddress&)
{
	return false;
}

uint32_t CVeskUDPSocket::GetKadSenderVerifyKey(uint32_t) const
{
	return 0;
}

void CVeskUDPSocket::OnPacketReceived(const CI2PAddress&, uint8_t*, uint32_t) {}

// ---- the throttler

void CVeskUDPSocket::SetThrottler(UploadBandwidthThrottler* throttler)
{
	m_throttler.store(throttler);
}

void CVeskUDPSocket::DetachFromThrottler()
{
	// The throttler takes its send lock, which must not be taken while
	// holding ours.
	if (UploadBandwidthThrottler* throttler = m_throttler.load()) {
		throttler->RemoveSocket(this);
	}
}

UploadBandwidthThrottler* CVeskUDPSocket::ResolveThrottler()
{
	UploadBandwidthThrottler* throttler = m_throttler.load();
	if (throttler == nullptr && g_app != nullptr) {
		// The application's throttler starts after the network; it is
		// taken once it exists and kept, so that the destructor leaves the
		// same one.
		throttler = g_app->uploadBandwidthThrottler;
		// A null result does no harm here: the next call looks again. A throttler given to
		// SetThrottler is found above and never replaced.
		m_throttler.store(throttler);
	}
	return throttler;
}

void CVeskUDPSocket::QueueWithThrottler()
{
	// Also called on the throttler's thread, which only reads the pointer
	// that the main thread stored when the first packet was queued.
	if (UploadBandwidthThrottler* throttler = m_throttler.load()) {
		throttler->QueueControlSocket(this, false);
	}
}

// ---- sending

bool CVeskUDPSocket::SendPacket(const CI2PAddress& destination, std::unique_ptr<CProtocolPacket> packet,
	bool obfuscate, const uint8_t* targetHash, bool kademlia, uint32_t receiverVerifyKey)
{
	if (!packet || !destination.IsValid()) {
		return false;
	}
	const uint32_t size = packet->GetPacketSize();
	if (size > GetMaxUDPPayloadSize()) {
		// The datagram would not fit with its header and the obfuscation.
		AddDebugLogLineC(LOGCAT_VESK_UDP_SOCKET, wxT("Not sending packet. Reason: too large"));
		return false;
	}
	if (!IsOk()) {
		AddDebugLogLineN(LOGCAT_VESK_UDP_SOCKET, wxString::Format(wxT("%s: Packet discarded (socket not Ok) from %x (size=%ub)"),
			m_name, static_cast<unsigned>(destination.hashCode()), static_cast<unsigned>(size)));
		return false;
	}
	AddDebugLogLineN(LOGCAT_VESK_UDP_SOCKET, wxString::Format(wxT("%s: Packet queued to %x (size=%ub, hash=%x)"),
		m_name, static_cast<unsigned>(destination.hashCode()), static_cast<unsigned>(size), PayloadSum(*packet)));

	QueueEntry entry;
	entry.packet = std::move(packet);
	entry.queueTime = GetTicks();
	entry.destination = destination;
	entry.kademlia = kademlia;
	entry.receiverVerifyKey = receiverVerifyKey;
	entry.obfuscate = obfuscate && (targetHash != nullptr || (kademlia && receiverVerifyKey != 0));
	if (entry.obfuscate && targetHash != nullptr) {
		// Copied, because the entry is sent later on another thread, when the caller's buffer may
		// be gone.
		std::memcpy(entry.targetHash, targetHash, sizeof(entry.targetHash));
	}
	ResolveThrottler();
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_queue.push_back(std::move(entry));
	}
	// The entry is already in the queue, so a SendControlOnly call that follows at once finds it.
	QueueWithThrottler();
	return true;
}

SendResult CVeskUDPSocket::SendControlOnly(uint32_t maxBytes, uint32_t)
{
	SendResult result;
	uint32_t sent = 0;
	std::lock_guard<std::mutex> lock(m_lock);
	const uint64_t now = GetTicks();
	// The budget is tested before each datagram, not against its size, so the last one may
	// overshoot: with maxBytes 1000 and datagrams of 600 bytes, two are sent and 1200 is reported.
	while (!m_queue.empty() && !m_busy && sent < maxBytes) {
		QueueEntry& entry = m_queue.front();
		// The first test protects the unsigned subtraction: a queue time later than now would wrap
		// to a huge age and expire the entry at once. Expired entries use none of the budget.
		if (now >= entry.queueTime && now - entry.queueTime >= QUEUE_TIMEOUT) {
			m_queue.pop_front();
			continue;
		}

		CProtocolPacket& packet = *entry.packet;
		const uint32_t size = packet.GetPacketSize();
		// Built afresh on each attempt, because the encoding below changes it in place. After a
		// would-block, the retry starts again from the untouched packet.
		std::vector<uint8_t> datagram(UDP_HEADER_SIZE + size);
		std::memcpy(datagram.data(), packet.GetUDPHeader(), UDP_HEADER_SIZE);
		if (size > 0) {
			std::memcpy(datagram.data() + UDP_HEADER_SIZE, packet.GetPayload(), size);
		}
		uint32_t ownCode = 0;
		// An eD2k datagram is encoded only when our own destination code is known, and goes out
		// plain otherwise; a Kademlia one does not depend on it. Only the success of the lookup
		// matters here, not the value.
		if (entry.obfuscate && (entry.kademlia || COwnDestinationCode::Get(ownCode))) {
			const uint32_t senderVerifyKey =
				entry.kademlia ? GetKadSenderVerifyKey(entry.destination.hashCode()) : 0;
			const uint8_t* target = IsAllZero(entry.targetHash, sizeof(entry.targetHash)) ? nullptr : entry.targetHash;
			CEncryptedDatagramSocket::EncodeClientDatagram(
				datagram, target, entry.kademlia, entry.receiverVerifyKey, senderVerifyKey);
		}

		// Taken after the encoding, which can lengthen the datagram, so that the budget counts the
		// final size.
		const uint32_t length = static_cast<uint32_t>(datagram.size());
		if (!SendDatagramLocked(entry.destination, datagram.data(), length)) {
			break;	// would block: the entry stays at the front
		}
		sent += length;
		m_queue.pop_front();
	}
	// Entries are left without the busy flag only when the budget ran out, so another turn is
	// requested. After a would-block, OnSend does this instead. Calling the throttler with m_lock
	// held is allowed here, because its temporary-queue lock comes last in the lock order.
	if (!m_busy && !m_queue.empty()) {
		QueueWithThrottler();
	}
	result.success = true;
	result.sentBytesStandard = 0;
	result.sentBytesControl = sent;
	return result;
}

bool CVeskUDPSocket::SendDatagramLocked(const CI2PAddress& destination, const uint8_t* data, uint32_t length)
{
	// Checked again although SendPacket did so, because the socket may have died while the entry
	// waited. True makes the caller remove the entry.
	if (m_socket == nullptr || !m_socket->IsConnected()) {
		return true;	// dropped
	}
	m_busy = false;
	m_socket->SendTo(destination, data, length);
	if (m_socket->Error()) {
		const wxSocketError error = m_socket->LastError();
		// Only this error keeps the entry for a retry. Any other one drops the packet, so that a
		// datagram that cannot be sent does not hold up those behind it.
		if (error == wxSOCKET_WOULDBLOCK) {
			m_busy = true;
			return false;
		}
		AddLogLineN(wxT("WARNING! ") + m_name + wxT(": Packet to ") + destination.GetDestinationText()
			+ wxString::Format(wxT(" discarded due to error (%i) while sending."), static_cast<int>(error)));
		return true;
	}
	AddDebugLogLineN(LOGCAT_VESK_UDP_SOCKET, m_name + wxT(": Packet sent (") + destination.GetDestinationText()
		+ wxString::Format(wxT("): %ub"), static_cast<unsigned>(length)));
	return true;
}

void CVeskUDPSocket::OnSend(int errorCode)
{
	if (errorCode != 0) {
		return;
	}
	bool waiting = false;
	{
		std::lock_guard<std::mutex> lock(m_lock);
		// Must be cleared before the socket is queued again, or SendControlOnly would find it busy
		// and send nothing.
		m_busy = false;
		waiting = !m_queue.empty();
	}
	if (waiting) {
		ResolveThrottler();
		QueueWithThrottler();
	}
}

// ---- receiving

void CVeskUDPSocket::OnReceive(int errorCode)
{
	std::vector<uint8_t> buffer(UDP_BUFFER_SIZE);
	CI2PAddress sender;
	uint32_t length = 0;
	bool readError = false;
	wxSocketError lastError = wxSOCKET_NOERROR;
	{
		// The count and the error are fetched under the same lock as the read, so that a send on
		// the throttler's thread cannot come in between.
		std::lock_guard<std::mutex> lock(m_lock);
		const bool ok = m_socket != nullptr && m_socket->IsConnected();
		AddDebugLogLineN(LOGCAT_VESK_UDP_SOCKET,
			wxString::Format(wxT("Got UDP callback for read: Error %i Socket state %i"), errorCode, ok ? 1 : 0));
		if (errorCode != 0 || !ok) {
			CloseLocked();
			OpenLocked();
			return;
		}
		m_socket->RecvFrom(sender, buffer.data(), UDP_BUFFER_SIZE);
		length = m_socket->LastCount();
		readError = m_socket->Error();
		lastError = m_socket->LastError();
	}

	// The lock is released from here on, so the hooks below may call SendPacket or other methods
	// that take it.
	if (readError) {
		OnReceiveError(static_cast<int>(lastError), sender);
		return;
	}
	// Guarantees the protocol and opcode bytes that are read further down.
	if (length < UDP_HEADER_SIZE) {
		AddDebugLogLineN(LOGCAT_VESK_UDP_SOCKET, m_name + wxT(": Invalid Packet received"));
		return;
	}
	if (!sender.IsValid()) {
		AddLogLineN(wxT("Unknown dest receiving on UDP packet! Ignoring: '") + sender.GetDestinationText() + wxT("'"));
		return;
	}
	if (IsSenderBanned(sender)) {
		AddDebugLogLineN(LOGCAT_VESK_UDP_SOCKET,
			m_name + wxT(": Dropped packet from banned dest ") + sender.GetDestinationText());
		return;
	}
	AddDebugLogLineN(LOGCAT_VESK_UDP_SOCKET, m_name + wxT(": Packet received (") + sender.GetDestinationText()
		+ wxString::Format(wxT("): %ub"), static_cast<unsigned>(length)));
	if (length > UDP_BUFFER_SIZE) {
		AddDebugLogLineN(LOGCAT_VESK_UDP_SOCKET,
			wxString::Format(wxT("Strange : length(%u) > UDP_BUFFER_SIZE(%u) in CVeskUDPSocket::OnReceive. protocol was %s, opcode was %s."),
				static_cast<unsigned>(length), static_cast<unsigned>(UDP_BUFFER_SIZE), GetED2KOpcodeText(buffer[0]),
				GetOpcodeText(buffer[0], buffer[1])));
		// Only the front of it was kept: a cut datagram is no packet.
		return;
	}
	// The buffer is freed when this method returns, so an override must copy what it wants to
	// keep.
	OnPacketReceived(sender, buffer.data(), length);
}

void CVeskUDPSocket::OnReceiveError(int errorCode, const CI2PAddress&)
{
	// The socket stays open after a read error, unlike after an error code passed to OnReceive.
	AddDebugLogLineN(LOGCAT_VESK_UDP_SOCKET, m_name + wxString::Format(wxT(": Error while reading: %i"), errorCode));
}
