#pragma once

// A whole headless node on the SAM bridge emulator, and a peer played from
// the test against it: raw SAM connections, the peer's own session, the
// frames the node sends read back byte by byte (see PeerWire.h for the ones
// the peer sends).

#include "app/App.h"
#include "app/IPFilter.h"
#include "base/Logger.h"
#include "net/ListenSocket.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "peers/PeerWire.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/RawSamPeer.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tolvo_test {

constexpr int WAIT_MS = 20000; // a guard only: the tests run under sanitizers

inline wxString Wide(const std::string& text)
{
	return wxString::FromUTF8(text.c_str(), text.size());
}

inline std::string Narrow(const wxString& text)
{
	return std::string(text.ToAscii().data());
}

// One frame the node sent.
struct NodeFrame {
	uint8_t protocol = 0;
	uint8_t opcode = 0;
	std::string payload;
};

inline bool Send(RawSamConnection& stream, const std::string& bytes)
{
	return stream.SendBytes(bytes.data(), bytes.size());
}

// Reads one frame the node sent.
inline bool ReadFrame(RawSamConnection& stream, NodeFrame& frame)
{
	std::string header;
	if (!stream.ReadBytes(header, 6, WAIT_MS)) {
		return false;
	}
	frame.protocol = static_cast<uint8_t>(header[0]);
	frame.opcode = static_cast<uint8_t>(header[5]);
	const uint32_t length = GetU32(header, 1);
	frame.payload.clear();
	return length >= 1 && stream.ReadBytes(frame.payload, length - 1, WAIT_MS);
}

// Reads up to tries frames until one with the opcode arrives.
inline bool ReadUntil(RawSamConnection& stream, uint8_t opcode, NodeFrame& frame, int tries = 8)
{
	for (int i = 0; i < tries; ++i) {
		if (!ReadFrame(stream, frame)) {
			return false;
		}
		if (frame.opcode == opcode) {
			return true;
		}
	}
	return false;
}

// The same for a frame of the protocol and opcode.
inline bool ReadUntil(RawSamConnection& stream, uint8_t protocol, uint8_t opcode, NodeFrame& frame, int tries)
{
	for (int i = 0; i < tries; ++i) {
		if (!ReadFrame(stream, frame)) {
			return false;
		}
		if (frame.protocol == protocol && frame.opcode == opcode) {
			return true;
		}
	}
	return false;
}

// The node closes the stream (whatever it sent first).
inline bool Closes(RawSamConnection& stream)
{
	const auto start = std::chrono::steady_clock::now();
	std::string byte;
	while (stream.ReadBytes(byte, 1, WAIT_MS)) {
	}
	return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(WAIT_MS - 2000);
}

// The node, started by the test's SetUp in three steps: StartBridge (which
// writes the settings to Config(), where the test may add files), StartNode,
// and for a test playing one peer, OpenPeerSession.
class NodeSessionFixture : public ::testing::Test {
protected:
	void TearDown() override
	{
		m_session.reset();
		m_node.Stop();
		while (!m_categories.empty()) {
			m_categories.pop_back();
		}
		m_app = nullptr;
		m_loop.Pump(0);
		m_bridge.Stop();
	}

	std::string Config() { return m_dir.File("cfg"); }

	void StartBridge()
	{
		ASSERT_TRUE(m_bridge.Start());
		SetQuitRequested(false);
		WriteNodeConfig(Config(), m_bridge.Port(), "");
	}

	// Starts the node and waits for its network and filter; the debug
	// categories are switched on after the start-up, which reads the
	// switches from the settings.
	void StartNode(std::initializer_list<int> categories)
	{
		ASSERT_TRUE(m_node.Start(Config()));
		m_app = &m_node.App();
		for (int category : categories) {
			m_categories.emplace_back(new ScopedDebugCategory(category));
		}
		ASSERT_TRUE(Pump([&] { return m_app->networkReady && m_app->listenSocket->HasAccepter(); }));
		// The filter lists are empty: nothing is filtered once loaded.
		ASSERT_TRUE(Pump([&] { return m_app->ipFilter->IsReady(); }));
	}

	// The node's destination, once the files it shares are hashed.
	void TakeNodeStream() { m_nodeStream = Narrow(m_app->listenSocket->GetLocal().GetDestinationText()); }

	void LoadPairs(size_t needed)
	{
		m_pairs = LoadDestinations();
		ASSERT_GE(m_pairs.size(), needed);
	}

	// The played peer's session, ID "peer", on the second destination pair.
	void OpenPeerSession()
	{
		m_session = Connection();
		std::string reply;
		ASSERT_TRUE(m_session->Request(
			"SESSION CREATE STYLE=STREAM DESTINATION=" + m_pairs[1].priv + " ID=peer", reply, WAIT_MS));
		ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
		m_peer = CI2PAddress(Wide(m_pairs[1].pub));
	}

	bool Pump(const std::function<bool()>& condition, int timeoutMs = WAIT_MS)
	{
		return m_loop.PumpUntil([&] {
			theLogger.ProcessPendingEvents();
			return condition();
		}, timeoutMs);
	}

	std::unique_ptr<RawSamConnection> Connection()
	{
		std::unique_ptr<RawSamConnection> connection(new RawSamConnection([this] { m_loop.Pump(0); }));
		EXPECT_TRUE(connection->ConnectAndHello(m_bridge.Port(), WAIT_MS));
		return connection;
	}

	// A stream from the session id to the node, without waiting for the node.
	std::unique_ptr<RawSamConnection> ConnectStream(const std::string& id = "peer")
	{
		std::unique_ptr<RawSamConnection> stream = Connection();
		std::string reply;
		EXPECT_TRUE(stream->Request("STREAM CONNECT ID=" + id + " DESTINATION=" + m_nodeStream, reply, WAIT_MS));
		EXPECT_EQ(0u, reply.find("STREAM STATUS RESULT=OK")) << reply;
		return stream;
	}

	// A stream from the session id to the node, accepted by it.
	std::unique_ptr<RawSamConnection> OpenStream(const std::string& id = "peer")
	{
		const std::set<CListenSocketClient*> before = m_app->listenSocket->GetSockets();
		std::unique_ptr<RawSamConnection> stream = ConnectStream(id);
		EXPECT_TRUE(Pump([&] {
			for (CListenSocketClient* socket : m_app->listenSocket->GetSockets()) {
				if (before.count(socket) == 0) {
					return true;
				}
			}
			return false;
		}));
		return stream;
	}

	CClientList& Clients() { return *m_app->clientList; }

	CPeerClient* ListedPeer(const std::string& hash)
	{
		const std::vector<CClientRef> found =
			Clients().GetClientsByUserHash(CMD4Digest(reinterpret_cast<const uint8_t*>(hash.data())));
		return found.empty() ? nullptr : found.front().Get();
	}

	EventLoopFixture m_loop;
	LogCapture m_log;
	std::vector<std::unique_ptr<ScopedDebugCategory>> m_categories;
	SamBridgeEmulator m_bridge;
	TempDir m_dir;
	HeadlessApp m_node;
	CdarnoApp* m_app = nullptr;
	std::vector<DestinationPair> m_pairs;
	std::string m_nodeStream;
	std::unique_ptr<RawSamConnection> m_session;
	CI2PAddress m_peer;
};

// The node and one played peer with its session open.
class PlayedPeerFixture : public NodeSessionFixture {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(LoadPairs(4u));
		ASSERT_NO_FATAL_FAILURE(StartBridge());
		ASSERT_NO_FATAL_FAILURE(StartNode({LOGCAT_ED2K_CLIENT, LOGCAT_PACKET_PARSING_ERRORS}));
		TakeNodeStream();
		ASSERT_NO_FATAL_FAILURE(OpenPeerSession());
	}
};

} // namespace tolvo_test
