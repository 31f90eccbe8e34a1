// Feeds arbitrary bytes to the server datagram socket as one datagram from
// a known server (first byte even) or an unknown one. The server's ping
// state comes from the second byte, so that obfuscated answers are tried.
#include "FuzzSetup.h"

#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "net/Packet.h"
#include "servers/Server.h"
#include "servers/ServerList.h"
#include "servers/ServerSearchReceiver.h"
#include "servers/ServerUDPSocket.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// CServerList takes this folder in place of the real one; the path does not exist, so a run finds
// no server list there.
const wxChar* const NoFolder = wxT("/nonexistent/tolvo-fuzz-server-datagram/");

// Dispatch is emptied, so a packet the base class hands to it is destroyed there and goes no
// further.
class QuietSocket : public CServerUDPSocket {
public:
	explicit QuietSocket(CServerList* list) : CServerUDPSocket(wxT("fuzz"), list, false) {}

protected:
	void Dispatch(const CI2PAddress&, std::unique_ptr<CProtocolPacket>) override {}
};

class ReadingReceiver : public IServerSearchReceiver {
public:
	void ReadServerSearchAnswer(const uint8_t*, uint32_t, const CI2PAddress&) override {}
	void OnLocalSearchFinished() override {}
	bool ExpectsDatagramAnswerFrom(const CI2PAddress&) const override { return true; }
	// Reads one entry in the order hash, address, tags and drops the values.
	void ReadServerDatagramAnswer(CFileDataIO& reader, const CI2PAddress&) override
	{
		reader.ReadHash();
		reader.ReadAddress();
		TagList tags(reader, true);
	}
};

// Only n differs between two results: Destination(1) is the server put on the list, Destination(9)
// is a stranger.
CI2PAddress Destination(uint8_t n)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {n, 2, 3, 4};
	CI2PAddress destination;
	destination.SetRawDestination(raw);
	return destination;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	// The first two bytes are settings; an input of exactly two gives an empty datagram.
	if (size < 2 || size > 100000) {
		return 0;
	}
	static ReadingReceiver receiver;
	SetServerSearchReceiver(&receiver);
	CPreferenceStore::IsClientCryptLayerSupported = (data[1] & 1) != 0;
	CServerList list(NoFolder);
	CServer* server = new CServer(Destination(1));
	// Bits 1 to 3 switch these three values independently: 0x0A sets both challenges and leaves no
	// ping pending.
	server->challenge = (data[1] & 2) ? 0x01020304u : 0;
	server->cryptPingPending = (data[1] & 4) != 0;
	server->descChallenge = (data[1] & 8) ? 0x0000F0FFu : 0;
	list.AddServer(server);
	QuietSocket socket(&list);
	// The socket gets a copy it may change, because libFuzzer's input must stay as it is.
	std::vector<uint8_t> datagram(data + 2, data + size);
	socket.OnPacketReceived(Destination((data[0] & 1) ? 9 : 1), datagram.empty() ? nullptr : datagram.data(),
		static_cast<uint32_t>(datagram.size()));
	SetServerSearchReceiver(nullptr);
	return 0;
}
