// Feeds arbitrary bytes to the EC socket's frame reader as a byte stream, in
// pieces. The first input byte chooses the connection's state: logged in or
// not, and which encodings it has accepted. A delivered packet must frame
// again and be read back alike; nothing may inflate past the limits.
#include "ec/ECSocket.h"

#include "base/Logger.h"

#include <wx/init.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	static wxInitializer initializer;
	theLogger.OpenLogFile(wxT("/dev/null"));
	return 0;
}

namespace {

class FuzzSocket : public CECSocket {
public:
	FuzzSocket(const uint8_t* data, size_t size, bool authorized, size_t piece)
		: m_data(data), m_size(size), m_authorized(authorized), m_piece(piece) {}

	bool closed = false;

protected:
	std::unique_ptr<CECMessage> OnPacketReceived(const CECMessage& packet, uint32_t length) override
	{
		if (!m_authorized && length > MaxUnauthorizedLength) {
			std::abort();
		}
		const std::string frame = EncodeFrame(packet, 0x23);
		if (frame.empty()) {
			std::abort();
		}
		const uint32_t flags = (uint32_t(uint8_t(frame[0])) << 24) | (uint32_t(uint8_t(frame[1])) << 16)
			| (uint32_t(uint8_t(frame[2])) << 8) | uint8_t(frame[3]);
		CECMessage back;
		if (!DecodePayload(flags, reinterpret_cast<const uint8_t*>(frame.data()) + 8, frame.size() - 8,
				MaxPacketLength, back) || !(back == packet)) {
			std::abort();
		}
		return nullptr;
	}
	void OnOutputQueueEmpty() override {}
	uint32_t SocketLastCount() override { return m_last; }
	bool SocketWaitWrite(long, long) override { return false; }
	int SocketLastError() override { return m_last == 0 ? 7 : 0; }
	void SocketClose() override { closed = true; }
	bool SocketHasError() override { return m_last == 0; }
	void SocketRead(void* buffer, uint32_t count) override
	{
		const size_t take = std::min<size_t>({count, m_size - m_pos, m_piece});
		std::copy(m_data + m_pos, m_data + m_pos + take, static_cast<uint8_t*>(buffer));
		m_pos += take;
		m_last = uint32_t(take);
	}
	void SocketWrite(const void*, uint32_t count) override { m_last = count; }
	bool SocketIsConnected() override { return !closed; }
	void SocketDestroy() override {}
	bool IsAuthorized() const override { return m_authorized; }

private:
	const uint8_t* m_data;
	size_t m_size;
	size_t m_pos = 0;
	bool m_authorized;
	size_t m_piece;
	uint32_t m_last = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	const uint8_t mode = data[0];
	FuzzSocket socket(data + 1, size - 1, (mode & 1) != 0, (mode >> 4) + 1);
	socket.AddAcceptedFlags(((mode & 2) ? uint32_t(EC_FLAG_ZLIB) : 0u) | ((mode & 4) ? uint32_t(EC_FLAG_UTF8_NUMBERS) : 0u));
	socket.OnInput();
	return 0;
}
