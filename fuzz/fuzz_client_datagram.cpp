// Feeds arbitrary bytes to the client UDP socket as one datagram from a peer.
// Byte 0 picks the sender (bit 0: the client waiting in the upload queue, or
// a stranger) and whether the rest is first obfuscated for this node as a
// peer datagram (bit 1), so that the decoder's accepting path is reached;
// the rest is the datagram. Kademlia datagrams go to a handler that checks
// what the socket hands over: a plain Kademlia datagram (protocol byte 5)
// of at least two bytes, no larger than the inflate room of its input, all
// of it readable. The socket is never opened, so answers are dropped.
#include "FuzzSetup.h"

#include "app/App.h"
#include "base/Preferences.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "kademlia/KademliaUDPListener.h"
#include "net/EncryptedDatagramSocket.h"
#include "net/OwnDestination.h"
#include "net/Packet.h"
#include "peers/ClientList.h"
#include "peers/ClientUDPSocket.h"
#include "peers/PeerClient.h"
#include "peers/UploadQueue.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// The queue's slot tick, set as if a slot had just been given: the first
// slot is otherwise free at once.
class CUploadQueueTestAccess {
public:
	static void SetLastSlotTick(CUploadQueue& queue, uint32_t tick) { queue.m_lastSlotTick = tick; }
};

namespace {

CI2PAddress Destination(uint8_t n)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {n, 0x21, 0x43, 0x65};
	for (size_t i = 4; i < CI2PAddress::RAW_SIZE - 3; ++i) {
		raw[i] = uint8_t(i * 11 + n);
	}
	CI2PAddress destination;
	destination.SetRawDestination(raw);
	return destination;
}

void Check(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

struct Node {
	Node()
	{
		app.clientList = new CClientList();
		app.sharedFiles = new CSharedFileList(nullptr);
		app.uploadQueue = new CUploadQueue();
		uint8_t hash[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
		shared.SetFileHash(CMD4Digest(hash));
		shared.SetFileName(CFilePath(wxT("shared.bin")));
		shared.SetFileSize(3 * 9728000 + 11);
		app.sharedFiles->InsertFile(&shared);
		// Nobody gets a slot at once: the asker waits.
		CUploadQueue::SetClock([] { return 500u; });
		CUploadQueueTestAccess::SetLastSlotTick(*app.uploadQueue, 0);
		waiting = CClientRef(new CPeerClient(Destination(7), CI2PAddress(), nullptr, 1));
		waiting->SetUserName(wxT("waiting"));
		waiting->SetUDPDestination(Destination(1));
		waiting->SelectUploadFile(&shared);
		app.uploadQueue->AddClientToQueue(waiting.Get());
		Check(app.uploadQueue->IsWaiting(waiting.Get()));
	}

	CdarnoApp app;
	CKnownFile shared;
	CClientRef waiting;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1 || size > UDP_BUFFER_SIZE) {
		return 0;
	}
	static Node node;
	const CI2PAddress sender = Destination((data[0] & 1) ? 1 : 9);
	std::vector<uint8_t> datagram(data + 1, data + size);
	if ((data[0] & 2) && !datagram.empty()) {
		COwnDestinationCode::Set(sender.hashCode());
		CEncryptedDatagramSocket::EncodeClientDatagram(datagram, CPreferenceStore::UserHash.GetHash(), false, 0, 0);
		COwnDestinationCode::Clear();
	}
	if (datagram.size() > UDP_BUFFER_SIZE) {
		return 0;
	}
	CClientUDPSocket socket(wxString(), nullptr);
	const uint32_t inputLength = static_cast<uint32_t>(datagram.size());
	socket.SetKadPacketHandler([inputLength](const uint8_t* packet, uint32_t length, const CI2PAddress&, bool,
								   const Kademlia::KadUDPKey&) {
		Check(length >= 2 && packet[0] == OP_KADEMLIAHEADER);
		Check(length <= CClientUDPSocket::KadInflateBufferSize(inputLength));
		volatile uint8_t sum = 0;
		for (uint32_t i = 0; i < length; ++i) {
			sum = uint8_t(sum + packet[i]);
		}
	});
	socket.OnPacketReceived(sender, datagram.empty() ? nullptr : datagram.data(), inputLength);
	return 0;
}
