#pragma once

// Helpers of the peer tests: destinations made from a code, an application
// object holding just a client list, and a client that counts its
// deletions.

#include "app/App.h"
#include "base/Platform.h"
#include "files/SHAHashSet.h"
#include "base/I2PAddress.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace tolvo_test {

// A valid destination whose first four raw bytes are code (0: the null
// destination).
inline CI2PAddress MakeDestination(uint32_t code)
{
	if (code == 0) {
		return CI2PAddress();
	}
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	for (int i = 0; i < 4; ++i) {
		raw[i] = static_cast<uint8_t>(code >> (8 * i));
	}
	raw[10] = 0x5A; // something beyond the code
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

// A client that counts how many of its kind were deleted.
class CountedClient : public CPeerClient {
public:
	explicit CountedClient(uint32_t code, CPartFile* file = nullptr)
		: CPeerClient(MakeDestination(code), CI2PAddress(), file, 1)
	{
	}
	~CountedClient() override { ++s_deleted; }

	static int s_deleted;
};

inline int CountedClient::s_deleted = 0;

// g_app with a client list and nothing else.
class PeerAppFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		CountedClient::s_deleted = 0;
		m_app = std::make_unique<CdarnoApp>();
		m_app->clientList = new CClientList();
	}

	void TearDown() override
	{
		CSHAHashSet::ClearPendingRequests();
		m_app.reset();
	}

	CClientList& List() { return *m_app->clientList; }

	// A new client, listed, held by the returned reference and the list.
	CClientRef AddListed(uint32_t code)
	{
		CClientRef client(new CountedClient(code));
		List().AddClient(client.Get());
		return client;
	}

	std::unique_ptr<CdarnoApp> m_app;
};

} // namespace tolvo_test
