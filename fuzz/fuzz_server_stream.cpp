// Feeds arbitrary bytes to a server stream socket as one server packet: the
// first byte is the opcode, the second picks plain or packed, the rest is
// the payload. Nothing may read outside the payload or throw out of the
// handler.
#include "FuzzSetup.h"

#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "net/Packet.h"
#include "servers/Server.h"
#include "servers/ServerList.h"
#include "servers/ServerSearchReceiver.h"
#include "servers/ServerSocket.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

const wxChar* const NoFolder = wxT("/nonexistent/tolvo-fuzz-server-stream/");

// Reads the answer as the search list would: a count, then entries of a
// hash, a destination and a tag list.
class ReadingReceiver : public IServerSearchReceiver {
public:
	void ReadServerSearchAnswer(const uint8_t* payload, uint32_t size, const CI2PAddress&) override
	{
		CMemFile data(payload, size);
		const uint32_t count = data.ReadUInt32();
		for (uint32_t i = 0; i < count; ++i) {
			data.ReadHash();
			data.ReadAddress();
			TagList tags(data, true);
		}
	}
	void OnLocalSearchFinished() override {}
	bool ExpectsDatagramAnswerFrom(const CI2PAddress&) const override { return true; }
	void ReadServerDatagramAnswer(CFileDataIO&, const CI2PAddress&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 2 || size > 1000000) {
		return 0;
	}
	static ReadingReceiver receiver;
	SetServerSearchReceiver(&receiver);
	CPreferenceStore::AddServerListFromServer = (data[1] & 2) != 0;
	CServerList list(NoFolder);
	uint8_t raw[CI2PAddress::RAW_SIZE] = {1, 2, 3, 4};
	CI2PAddress destination;
	destination.SetRawDestination(raw);
	CServer* server = new CServer(destination);
	list.AddServer(server);
	CServerSocket socket(nullptr, &list);
	socket.SetServerCopy(*server);
	socket.SetConnectionState(CS_WAITFORLOGIN);

	const uint32_t length = static_cast<uint32_t>(size - 2);
	std::unique_ptr<uint8_t[]> payload(new uint8_t[length ? length : 1]);
	std::memcpy(payload.get(), data + 2, length);
	CProtocolPacket packet((data[1] & 1) ? OP_PACKEDPROT : OP_EDONKEYPROT, data[0], std::move(payload), length);
	socket.PacketReceived(&packet);
	SetServerSearchReceiver(nullptr);
	return 0;
}
