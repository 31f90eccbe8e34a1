#include "servers/ServerUDPSocket.h"

#include "app/App.h"
#include "app/Notify.h"
#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Hash.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Random.h"
#include "base/Tag.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "net/AsyncDNS.h"
#include "net/EncryptedDatagramSocket.h"
#include "net/Packet.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"
#include "servers/ServerSearchReceiver.h"
#include "servers/ServerCounts.h"

#include <wx/intl.h>

#include <vector>

using namespace VeskNotify;

namespace {

// The origin of sources a server named by datagram.
constexpr uint32_t SOURCE_FROM_SERVER_DATAGRAM = 2;
// The first u16 of a description answer in its tagged form.
constexpr uint16_t DESC_TAGGED_MARK = 0xF0FF;

void DebugUDP(const wxString& text)
{
	AddDebugLogLineN(LOGCAT_SERVER_UDP, text);
}

// Lowest byte first and free of alignment needs; the caller checks that four bytes are there.
uint32_t ReadU32(const uint8_t* p)
{
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
		| (static_cast<uint32_t>(p[3]) << 24);
}

// Lowest byte first as well: the bytes FF F0 give 0xF0FF.
uint16_t ReadU16(const uint8_t* p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

struct HandlerError {
	wxString text;
};

} // namespace

CServerUDPSocket::CServerUDPSocket(const wxString& sessionName, CServerList* list, bool open)
	: CVeskUDPSocket(wxT("Server UDP-Socket"), ID_SERVER_UDP_SOCKET, CPreferenceStore::serverUdpPrivKey, g_app)
	, m_list(list)
{
	AddDebugLogLineN(LOGCAT_SERVER_UDP, wxT("Server datagram session ") + sessionName);
	// The socket's events go to the application, and the client data lets it get from an event
	// back to this object.
	SetClientData(this);
	if (g_app) {
		SetEventHandler(*g_app, ID_SERVER_UDP_SOCKET);
	}
	SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	Notify(true);
	// Opening is optional, so the object can be set up and used without a network session.
	if (open) {
		Open();
	}
}

CServerUDPSocket::~CServerUDPSocket()
{
	m_queue.clear();
}

// Asked anew on each call, as the application's list may not exist; callers have to handle null.
CServerList* CServerUDPSocket::List() const
{
	if (m_list) {
		return m_list;
	}
	return g_app ? g_app->serverList : nullptr;
}

// With deleteAfter the packet belongs to this method on every path: it is deleted if the server is
// missing, deleted after the encoded copy is made, or moved into the queue. Without it the caller
// keeps the packet and the queue gets a copy.
void CServerUDPSocket::SendPacket(CProtocolPacket* packet, CServer* server, bool deleteAfter)
{
	if (packet == nullptr || server == nullptr) {
		if (deleteAfter) {
			delete packet;
		}
		return;
	}
	Entry entry;
	// An entry starts with either a name or a destination. A filled name tells SendQueue that the
	// destination must be resolved first.
	if (!server->dynamicName.empty()) {
		entry.name = server->dynamicName;
	} else {
		entry.destination = server->GetConnectDestination();
	}
	const uint32_t key = server->GetUDPKey(false);
	if (CPreferenceStore::IsClientCryptLayerSupported && key != 0
		&& (server->udpFlags & SRV_UDPFLG_UDPOBFUSCATION) != 0) {
		// Protocol and opcode are put in front of the payload because the encoding covers the
		// whole datagram.
		std::vector<uint8_t> datagram(2 + packet->GetPacketSize());
		datagram[0] = packet->GetProtocol();
		datagram[1] = packet->GetOpCode();
		std::copy(packet->GetPayload(), packet->GetPayload() + packet->GetPacketSize(), datagram.begin() + 2);
		const uint8_t opcode = packet->GetOpCode();
		// Encodes the vector in place and returns the new length, which can differ from the old
		// one, so what follows relies on this value.
		const uint32_t length = CEncryptedDatagramSocket::EncodeServerDatagram(datagram, key);
		DebugUDP((CTextFormatter(wxT("Sending encrypted packet to server %s, port %u, original OPCode 0x%02x"))
			% ShowControlCharacters(server->name) % static_cast<unsigned>(server->udpObfuscationPort)
			% static_cast<unsigned>(opcode)).GetString());
		std::unique_ptr<uint8_t[]> payload(new uint8_t[length - 2]);
		std::copy(datagram.begin() + 2, datagram.begin() + length, payload.get());
		// The first two encoded bytes take the places of protocol and opcode, so sending the
		// packet as usual reproduces the encoded datagram. Of 20 encoded bytes, 2 become the
		// header and 18 the payload. The header fields of such a packet no longer say what it is.
		entry.packet.reset(new CProtocolPacket(datagram[0], datagram[1], std::move(payload), length - 2));
		if (deleteAfter) {
			delete packet;
		}
	} else {
		DebugUDP((CTextFormatter(wxT("Sending regular packet to server %s, port %u (raw = %s), OPCode 0x%02x"))
			% ShowControlCharacters(server->name) % static_cast<unsigned>(server->udpObfuscationPort) % wxT("False")
			% static_cast<unsigned>(packet->GetOpCode())).GetString());
		entry.packet.reset(deleteAfter ? packet : new CProtocolPacket(*packet));
	}
	m_queue.push_back(std::move(entry));
	// A size of 1 means the queue was idle, so it is started here. Behind other entries the packet
	// waits its turn, as OnDestinationResolved runs the queue again.
	if (m_queue.size() == 1) {
		SendQueue();
	}
}

// Sends from the front until the queue is empty or a name still has to be resolved. An entry whose
// server has left the list or whose lookup has failed is dropped, not retried, so one bad name
// cannot block the rest.
void CServerUDPSocket::SendQueue()
{
	CServerList* list = List();
	while (!m_queue.empty()) {
		Entry& entry = m_queue.front();
		if (!entry.name.empty()) {
			CServer* server = list ? list->GetServerByAddress(entry.name) : nullptr;
			// The name may be stored as a server's dynamic name without being its address text, so
			// the list is searched a second time by that field.
			if (server == nullptr && list) {
				for (CServer* candidate : list->CopyServers()) {
					if (candidate->dynamicName == entry.name) {
						server = candidate;
						break;
					}
				}
			}
			if (server == nullptr) {
				DebugUDP(wxT("Trying to send a UDP packet to a server host that is not on serverlist"));
				m_queue.pop_front();
				continue;
			}
			const uint64_t now = GetServerTicks();
			// Allows one lookup per server within the interval, however many packets are queued
			// for it. A tick of 0 means no lookup has been made yet.
			if (server->lastLookupTick == 0 || now - server->lastLookupTick > LookupIntervalMs) {
				// A failure from an earlier interval must not condemn the entry before the new
				// answer is in.
				server->lookupFailed = false;
				// A clock reading of 0 is stored as 1, because 0 is taken for "not looked up yet".
				server->lastLookupTick = now == 0 ? 1 : now;
				CAsyncDNS* lookup = new CAsyncDNS(entry.name, CAsyncDNS::SERVER_UDP_LOOKUP, this);
				lookup->Run();
				// The entry stays at the front, where OnDestinationResolved looks for the one that
				// is waiting.
				return;
			}
			// Within the interval a failed name is not asked again; packets for it are discarded
			// until a new lookup is due.
			if (server->lookupFailed) {
				DebugUDP(wxT("Trying to send a UDP packet to a server host that failed DNS: ")
					+ ShowControlCharacters(entry.name));
				m_queue.pop_front();
				continue;
			}
			if (!server->GetConnectDestination().IsValid()) {
				DebugUDP(wxT("Trying to send a UDP packet to a server host that is checking DNS: ")
					+ ShowControlCharacters(entry.name));
				if (m_queue.size() > 1) {
					Entry moved = std::move(m_queue.front());
					m_queue.pop_front();
					m_queue.push_back(std::move(moved));
				}
				return;
			}
			DebugUDP(wxT("Sending a UDP packet to a resolved DNS server host: ") + ShowControlCharacters(entry.name));
			entry.destination = server->GetConnectDestination();
		}
		// Entries with a known destination are checked too, since the server may have been removed
		// while they waited. A packet for a server no longer listed is freed together with its
		// entry.
		CServer* server = list ? list->GetServerByUDPDestination(entry.destination) : nullptr;
		if (server) {
			DebugUDP(wxT("Sending a UDP packet to a server: ") + server->GetAddressText());
			// The packet is moved out here, so the entry is an empty shell when it is popped
			// below.
			Dispatch(entry.destination, std::move(entry.packet));
		} else {
			DebugUDP(wxT("Sending a UDP packet to a server no in serverlist: ") + entry.destination.GetShortHexText());
		}
		m_queue.pop_front();
	}
}

void CServerUDPSocket::Dispatch(const CI2PAddress& destination, std::unique_ptr<CProtocolPacket> packet)
{
	CVeskUDPSocket::SendPacket(destination, std::move(packet), false, nullptr, false, 0);
}

void CServerUDPSocket::OnDestinationResolved(const CI2PAddress& destination)
{
	// An answer counts only while the front entry waits for a name and has no destination yet; one
	// that comes after the entry has gone is ignored.
	if (m_queue.empty() || m_queue.front().name.empty() || m_queue.front().destination.IsValid()) {
		return;
	}
	CServerList* list = List();
	CServer* server = nullptr;
	if (list) {
		for (CServer* candidate : list->CopyServers()) {
			if (candidate->dynamicName == m_queue.front().name || candidate->GetAddressText() == m_queue.front().name) {
				server = candidate;
				break;
			}
		}
	}
	// On success the entry stays at the front and SendQueue tries it again. On failure it is
	// dropped and the server marked, so SendQueue also discards later packets for it until the
	// next lookup is due.
	if (destination.IsValid()) {
		if (server) {
			server->udpDestination = destination;
		}
	} else {
		if (server) {
			server->lookupFailed = true;
		}
		m_queue.pop_front();
	}
	SendQueue();
}

void CServerUDPSocket::OnPacketReceived(const CI2PAddress& sender, uint8_t* buffer, uint32_t length)
{
	// A datagram needs at least its protocol and opcode bytes.
	if (buffer == nullptr || length < 2) {
		return;
	}
	CServerList* list = List();
	CServer* server = list ? list->GetServerByUDPDestination(sender) : nullptr;
	uint8_t* data = buffer;
	uint32_t size = length;
	if (server && CPreferenceStore::IsClientCryptLayerSupported
		&& ((server->GetUDPKey(false) != 0 && (server->udpFlags & SRV_UDPFLG_UDPOBFUSCATION) != 0)
			|| (server->cryptPingPending && server->challenge != 0))) {
		// While an encrypted ping is open its challenge is the key and takes precedence over a
		// stored key, which the server may not have confirmed yet.
		const uint32_t key = (server->cryptPingPending && server->challenge != 0) ? server->challenge
																				   : server->GetUDPKey(false);
		// On return data points at the readable part and size is its length. An unchanged length
		// means the datagram came plain, which is accepted as well.
		size = CEncryptedDatagramSocket::DecodeServerDatagram(buffer, length, data, key);
		DebugUDP((CTextFormatter(size == length ? wxT("Expected encrypted packet, but received unencrytped from server %s")
												: wxT("Received encrypted packet from server %s"))
			% ShowControlCharacters(server->name)).GetString());
	}
	// Checked again because decoding can shorten the datagram, and two bytes are read next.
	if (size < 2) {
		return;
	}
	if (data[0] != OP_EDONKEYPROT) {
		DebugUDP((CTextFormatter(wxT("Received invalid packet, protocol (0x%x) and opcode (0x%x)"))
			% static_cast<unsigned>(data[0]) % static_cast<unsigned>(data[1])).GetString());
		ServerCounts::CountReceived(size);
		return;
	}
	// The payload starts behind the two header bytes: a datagram of 20 readable bytes passes on
	// 18.
	ProcessPacket(data + 2, size - 2, data[1], sender);
}

// Handles one decoded datagram. Broken content is only logged, since there is no connection to
// end, and the code after the catch blocks still runs for it.
void CServerUDPSocket::ProcessPacket(const uint8_t* payload, uint32_t size, uint8_t opcode, const CI2PAddress& sender)
{
	static const uint8_t empty = 0;
	if (payload == nullptr) {
		payload = &empty;
		size = 0;
	}
	ServerCounts::CountReceived(size);
	CServerList* list = List();
	CServer* server = list ? list->GetServerByUDPDestination(sender) : nullptr;
	DebugUDP((CTextFormatter(wxT("Received UDP server packet from %s, opcode (0x%x)!")) % sender.GetShortHexText()
		% static_cast<unsigned>(opcode)).GetString());
	try {
		CMemFile data(payload, size);
		switch (opcode) {
			case OP_GLOBSERVSTATRES:
				ProcessStatusAnswer(payload, size, server);
				break;
			case OP_GLOBSEARCHRES: {
				IServerSearchReceiver* receiver = GetServerSearchReceiver();
				// All three must hold: the sender is a listed server, a receiver exists, and it is
				// waiting for an answer from this very sender.
				if (server == nullptr || receiver == nullptr || !receiver->ExpectsDatagramAnswerFrom(sender)) {
					// Results nobody asked for are not taken.
					DebugUDP(wxT("Server search reply without a running global search dropped"));
					break;
				}
				for (;;) {
					receiver->ReadServerDatagramAnswer(data, sender);
					// One datagram can hold several answers in a row. A further one needs its two
					// header bytes and at least one byte of content, so fewer than 3 remaining
					// bytes end the loop.
					if (data.GetLength() - data.GetPosition() < 3) {
						break;
					}
					const uint8_t protocol = data.ReadUInt8();
					const uint8_t next = data.ReadUInt8();
					// Only another answer of the same kind may follow. Anything else ends the
					// loop, while the results read so far stay valid.
					if (protocol != OP_EDONKEYPROT || next != OP_GLOBSEARCHRES) {
						DebugUDP(wxT("Server search reply got additional bogus bytes."));
						break;
					}
					DebugUDP(wxT("Got server search reply with additional packet."));
				}
				break;
			}
			case OP_GLOBFOUNDSOURCES:
				if (server == nullptr) {
					break;
				}
				// Each block is a file hash, a count byte and that many sources. A block must be
				// consumed to its end, even for an unknown file, or the next header would be read
				// from the wrong place.
				for (;;) {
					const CMD4Digest hash = data.ReadHash();
					CPartFile* file = (g_app && g_app->downloadQueue) ? g_app->downloadQueue->GetFileByHash(hash) : nullptr;
					if (file) {
						file->AddSourcesFromServer(data, sender, SOURCE_FROM_SERVER_DATAGRAM, false);
					} else {
						DebugUDP(wxT("Sources received for unknown file"));
						const uint8_t count = data.ReadUInt8();
						// Skips the sources of the unknown file: a count of 3 moves on by 3 *
						// RAW_SIZE bytes.
						data.Seek(static_cast<int64_t>(count) * CI2PAddress::RAW_SIZE, SEEK_FROM_CURRENT);
						// The count comes from the datagram and can point past its end, so the
						// position is checked before the remaining length is computed from it.
						if (data.GetPosition() > data.GetLength()) {
							throw CEOFException(wxT("found sources past the end"));
						}
					}
					if (data.GetLength() - data.GetPosition() < 3) {
						break;
					}
					const uint8_t protocol = data.ReadUInt8();
					const uint8_t next = data.ReadUInt8();
					if (protocol != OP_EDONKEYPROT || next != OP_GLOBFOUNDSOURCES) {
						DebugUDP(wxT("Server sources reply got additional bogus bytes."));
						break;
					}
				}
				break;
			case OP_SERVER_DESC_RES:
				if (server == nullptr) {
					throw HandlerError{wxT("Received OP_SERVER_DESC_RES from an unknown server")};
				}
				ProcessDescriptionAnswer(data, size, server);
				break;
			default:
				DebugUDP((CTextFormatter(wxT("Unknown Server UDP opcode %x")) % static_cast<unsigned>(opcode)).GetString());
				break;
		}
	} catch (const HandlerError& e) {
		DebugUDP(wxT("Error while processing incoming UDP Packet: ") + e.text);
	} catch (const CInvalidPacket& e) {
		DebugUDP(wxString(wxT("Invalid UDP packet encountered: ")) + e.what());
	} catch (const CSafeIOException& e) {
		DebugUDP(wxString(wxT("IO error while processing incoming UDP Packet: ")) + e.what());
	}
	// Any datagram from a server is a sign of life. The list may have
	// changed meanwhile: look the server up again.
	if (CServer* known = list ? list->GetServerByUDPDestination(sender) : nullptr) {
		known->failedCount = 0;
		RefreshServerRow(known);
	}
}

// The answer grows in steps: 12 bytes hold challenge, users and files, 16 add the user limit, 24
// the file limits, 28 the flags, and 40 the ports and the key. What is absent is set to 0 rather
// than kept from an earlier answer: one of 30 bytes sets the flags but clears the key.
void CServerUDPSocket::ProcessStatusAnswer(const uint8_t* payload, uint32_t size, CServer* server)
{
	if (server == nullptr) {
		throw HandlerError{wxT("Unknown server on a OP_GLOBSERVSTATRES packet")};
	}
	if (size < 12) {
		throw HandlerError{(CTextFormatter(wxT("Invalid OP_GLOBSERVSTATRES packet (size=%u)")) % size).GetString()};
	}
	// A stored challenge of 0 means no ping is open, so an answer that begins with zeros is
	// refused too.
	if (ReadU32(payload) != server->challenge || server->challenge == 0) {
		// The values are not logged: the challenge doubles as a key.
		throw HandlerError{wxT("Invalid challenge on OP_GLOBSERVSTATRES packet")};
	}
	const uint32_t now = static_cast<uint32_t>(GetServerTicks());
	// Used up at once, so a second copy of the same answer is refused and later datagrams are
	// decoded with the server's key instead of the challenge.
	server->challenge = 0;
	server->cryptPingPending = false;
	// Set back by a random 0 to 3599 ticks, so servers that answer together do not end up with the
	// same time.
	server->pingDueTick = now - (RandomUInt32() % 3600);
	server->users = ReadU32(payload + 4);
	server->files = ReadU32(payload + 8);
	server->maxUsers = size >= 16 ? ReadU32(payload + 12) : 0;
	server->softFiles = size >= 24 ? ReadU32(payload + 16) : 0;
	server->hardFiles = size >= 24 ? ReadU32(payload + 20) : 0;
	server->udpFlags = size >= 28 ? ReadU32(payload + 24) : 0;
	server->udpObfuscationPort = size >= 40 ? ReadU16(payload + 32) : 0;
	server->tcpObfuscationPort = size >= 40 ? ReadU16(payload + 34) : 0;
	server->udpKey = size >= 40 ? ReadU32(payload + 36) : 0;
	// Unsigned subtraction stays right when the 32-bit tick wraps: sent at 0xFFFFFFFB and answered
	// at 5 gives 10.
	server->ping = now - server->pingSentTick;
	// The key is stored together with the hash code of our own datagram destination at this
	// moment, or 0 without an application.
	server->udpKeyCode = g_app ? g_app->GetUdpDestination().hashCode() : 0;
	RefreshServerRow(server);

	// Asks for the description on every second status answer: the phase goes from 0 to 1 and a
	// request is sent, then from 1 to 2, which resets it to 0 without one.
	++server->descRequestPhase;
	if (server->descRequestPhase >= 2) {
		server->descRequestPhase = 0;
	} else {
		// The low half is fixed and the high half random: 0x1234 gives 0x1234F0FF. An answer that
		// repeats it begins with DESC_TAGGED_MARK, which is how the tagged form is recognised. The
		// value cannot be 0, so 0 can stand for no open request.
		const uint32_t challenge = (static_cast<uint32_t>(RandomUInt16()) << 16) + 0xF0FF;
		server->descChallenge = challenge;
		DebugUDP(wxT(">>> Sending OP__ServDescReq     to server ") + server->GetAddressText());
		CProtocolPacket* request = new CProtocolPacket(OP_SERVER_DESC_REQ, 4, OP_EDONKEYPROT);
		uint8_t* out = request->GetPayload();
		// Written lowest byte first, to match ReadUInt32 on the answer: 0x1234F0FF goes out as FF
		// F0 34 12.
		out[0] = static_cast<uint8_t>(challenge);
		out[1] = static_cast<uint8_t>(challenge >> 8);
		out[2] = static_cast<uint8_t>(challenge >> 16);
		out[3] = static_cast<uint8_t>(challenge >> 24);
		if (g_app && g_app->serverConnection) {
			// The request is given away with deleteAfter set on either path, so it must not be
			// touched or deleted here afterwards.
			g_app->serverConnection->SendUDPPacket(request, server, true);
		} else {
			SendPacket(request, server, true);
		}
	}
	if (g_app) {
		g_app->ReportNetworkSize();
	}
}

// Accepts two forms: a tagged one that repeats the challenge of our request, and a plain one of
// two strings. The first two bytes decide which it is.
void CServerUDPSocket::ProcessDescriptionAnswer(CFileDataIO& data, uint32_t size, CServer* server)
{
	// The tagged form needs 4 bytes of challenge and 4 of tag count, so anything below 8 bytes can
	// only be the plain one.
	if (size > 7) {
		const uint64_t start = data.GetPosition();
		const uint16_t mark = data.ReadUInt16();
		// Goes back after the peek, as in both forms these two bytes are part of the first field.
		data.Seek(static_cast<int64_t>(start));
		if (mark == DESC_TAGGED_MARK) {
			const uint32_t challenge = data.ReadUInt32();
			// With the mark present the datagram is not read as the plain form, even if the
			// challenge is wrong; it is dropped.
			if (server->descChallenge == 0 || challenge != server->descChallenge) {
				DebugUDP(wxT("Description answer without a matching request ignored"));
				return;
			}
			// One request accepts one answer; a repeated one finds 0 here and is ignored.
			server->descChallenge = 0;
			const uint32_t count = data.ReadUInt32();
			// Read whole before applied: a broken answer changes nothing.
			std::vector<CTag> tags;
			for (uint32_t i = 0; i < count; ++i) {
				tags.emplace_back(data, true);
			}
			for (const CTag& tag : tags) {
				switch (tag.GetNameID()) {
					case ST_SERVERNAME:
						server->name = tag.GetString();
						break;
					case ST_DESCRIPTION:
						server->description = tag.GetString();
						break;
					case ST_DYNIP:
						server->dynamicName = tag.GetString();
						break;
					case ST_VERSION:
						// The version can come as text, taken as it is, or as a number, which is
						// formatted first.
						server->version = tag.GetType() == TAGTYPE_STRING ? tag.GetString()
																		 : CServer::FormatNumericVersion(tag.GetInteger());
						break;
					case ST_AUXPORTSLIST:
						server->auxText = tag.GetString();
						break;
					default:
						break;
				}
			}
			RefreshServerRow(server);
			return;
		}
	}
	const bool utf8 = (server->tcpFlags & SRV_TCPFLG_UNICODE) != 0;
	// The description comes before the name. Both are read before either is stored, so an answer
	// that breaks off in the second string leaves the record unchanged.
	const wxString description = data.ReadString(utf8);
	const wxString name = data.ReadString(utf8);
	server->description = description;
	server->name = name;
	RefreshServerRow(server);
}

// Counts a failure against the server a receive error belongs to; the next datagram from that
// server clears the count again in ProcessPacket.
void CServerUDPSocket::OnReceiveError(int errorCode, const CI2PAddress& sender)
{
	CVeskUDPSocket::OnReceiveError(errorCode, sender);
	CServerList* list = List();
	CServer* server = list ? list->GetServerByUDPDestination(sender) : nullptr;
	// An error is not counted while an encrypted ping is open or soon after the last ping: 29999
	// ticks after it does not count, 30000 does. The subtraction is unsigned 32-bit, so it
	// survives a wrap of the tick.
	if (server && !server->cryptPingPending
		&& static_cast<uint32_t>(GetServerTicks()) - server->pingSentTick > 29999) {
		++server->failedCount;
		RefreshServerRow(server);
	}
}
