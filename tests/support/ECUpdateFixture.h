#pragma once

// What the tests of the EC full update share: a started node (no network)
// with one EC connection, shared files put straight into the list, the
// destinations and hashes of made-up peers and files, polls of the
// connection and of a fresh one, and the trees of an answer by id.

#include "support/StandInSocket.h"
#include "app/App.h"
#include "base/Hash.h"
#include "base/I2PAddress.h"
#include "ec/ECCodes.h"
#include "ec/ECRequests.h"
#include "ec/ECSocket.h"
#include "ec/ExternalConn.h"
#include "files/KnownFile.h"
#include "files/PartSizes.h"
#include "files/SharedFileList.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/PeerClient.h"
#include "peers/UploadQueue.h"
#include "support/HeadlessApp.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tolvo_test {

// A destination of its own for each seed (its first byte is the seed).
inline CI2PAddress MakeECDestination(uint8_t seed)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	for (size_t i = 0; i < 384; ++i) {
		raw[i] = uint8_t(seed + i * 3 + 1);
	}
	raw[0] = seed;
	raw[1] = 0xC7;
	CI2PAddress destination;
	destination.SetRawDestination(raw);
	return destination;
}

// A file or user hash of its own for each seed.
inline CMD4Digest MakeECHash(uint8_t seed)
{
	uint8_t hash[16] = {0x3C, seed, uint8_t(seed * 5), 7};
	return CMD4Digest(hash);
}

// A part map of count parts with the given ones set.
inline CBitArray MakeParts(size_t count, std::initializer_list<size_t> set)
{
	CBitArray parts(count);
	for (size_t i : set) {
		parts.Set(i, true);
	}
	return parts;
}

// The tree of that name and id among the answer's own tags (a shared file,
// a download), or null.
inline const CECDataTag* TreeOf(const CECDataTag& parent, uint16_t name, uint32_t ecid)
{
	for (const CECDataTag& tag : parent.GetChildren()) {
		if (tag.GetName() == name && tag.GetInt() == ecid) {
			return &tag;
		}
	}
	return nullptr;
}

// The client tree with the id in the answer, or null.
inline const CECDataTag* ClientTreeOf(const CECMessage& reply, uint32_t ecid)
{
	const CECDataTag* clients = reply.GetTagByName(ECT_CLIENT);
	return clients ? TreeOf(*clients, ECT_CLIENT, ecid) : nullptr;
}

inline std::set<uint16_t> NamesOf(const CECDataTag& tree)
{
	std::set<uint16_t> names;
	for (const CECDataTag& child : tree.GetChildren()) {
		names.insert(child.GetName());
	}
	return names;
}

inline std::map<uint16_t, CECDataTag> ValuesOf(const CECDataTag& tree)
{
	std::map<uint16_t, CECDataTag> values;
	for (const CECDataTag& child : tree.GetChildren()) {
		values[child.GetName()] = child;
	}
	return values;
}

// The names whose values differ between two trees' values (or that only
// the later one has).
inline std::set<uint16_t> ChangedNames(const std::map<uint16_t, CECDataTag>& before,
	const std::map<uint16_t, CECDataTag>& after)
{
	std::set<uint16_t> changed;
	for (const auto& value : after) {
		auto was = before.find(value.first);
		if (was == before.end() || !(was->second == value.second)) {
			changed.insert(value.first);
		}
	}
	return changed;
}

// What a front-end knows of one object: every value as last sent (a value
// that is no longer in the tree stays as it was seen).
class ECSeenValues {
public:
	// Values of these names are not kept (arrays sent as differences).
	explicit ECSeenValues(std::set<uint16_t> skipped = {}) : m_skipped(std::move(skipped)) {}

	void Learn(const CECDataTag& tree)
	{
		for (const CECDataTag& value : tree.GetChildren()) {
			if (!m_skipped.count(value.GetName())) {
				m_known[value.GetName()] = value;
			}
		}
	}

	// Every value of a fresh connection's tree is what was seen.
	void ExpectSameAs(const std::map<uint16_t, CECDataTag>& fresh) const
	{
		for (const auto& value : fresh) {
			if (m_skipped.count(value.first)) {
				continue;
			}
			auto it = m_known.find(value.first);
			ASSERT_NE(m_known.end(), it) << value.first;
			EXPECT_TRUE(value.second == it->second) << value.first;
		}
	}

	const std::map<uint16_t, CECDataTag>& Known() const { return m_known; }

private:
	std::set<uint16_t> m_skipped;
	std::map<uint16_t, CECDataTag> m_known;
};

class ECUpdateFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		WriteNodeConfig(m_dir.File("cfg"), 1);
		ASSERT_TRUE(m_node.Start(m_dir.File("cfg")));
		m_server.reset(new ExternalConn(wxString(), 0, m_message));
		m_connection.reset(new CECServerSocket(*m_server, StandInSocket(), 1, 0));
	}

	void TearDown() override
	{
		for (const auto& file : m_files) {
			m_node.App().sharedFiles->RemoveFile(file.get());
		}
		m_connection.reset();
		m_server.reset();
	}

	// A shared file of three parts in "/srv/share".
	CKnownFile* MakeFile(uint8_t seed, const wxString& name)
	{
		std::unique_ptr<CKnownFile> file(new CKnownFile());
		file->SetFileHash(MakeECHash(seed));
		file->SetFileName(CFilePath(name));
		file->SetFilePath(CFilePath(wxT("/srv/share")));
		file->SetFileSize(2 * PARTSIZE + 1000);
		m_node.App().sharedFiles->InsertFile(file.get());
		m_files.push_back(std::move(file));
		return m_files.back().get();
	}

	std::unique_ptr<CECMessage> Poll(CECServerSocket& connection)
	{
		const CECMessage request(ECOP_GET_UPDATE, ECDL_INCREMENTAL);
		return ProcessRequest2(connection, &request);
	}
	std::unique_ptr<CECMessage> Poll() { return Poll(*m_connection); }

	// The first answer of a connection of its own: every value.
	std::unique_ptr<CECMessage> FreshPoll()
	{
		CECServerSocket other(*m_server, StandInSocket(), 2, 0);
		return Poll(other);
	}

	TempDir m_dir;
	HeadlessApp m_node;
	std::vector<std::unique_ptr<CKnownFile>> m_files;
	wxString m_message;
	std::unique_ptr<ExternalConn> m_server;
	std::unique_ptr<CECServerSocket> m_connection;
};

// The same node with peer clients on an injected upload-queue clock: the
// clients made by a test go into m_clients, whose streams are closed and
// whose references are dropped before the node stops.
class ECClientsUpdateFixture : public ECUpdateFixture {
protected:
	void SetUp() override
	{
		CUploadQueue::SetClock([this] { return m_now; });
		ECUpdateFixture::SetUp();
	}

	void TearDown() override
	{
		for (const CClientRef& client : m_clients) {
			if (CClientTCPSocket* socket = client->GetSocket()) {
				socket->DetachAndDestroy();
			}
		}
		m_clients.clear();
		ECUpdateFixture::TearDown();
		m_node.Stop();
		CUploadQueue::SetClock(nullptr);
	}

	// A client with a stream (so that it reads hellos), a name, a user
	// hash and credits, kept in m_clients; the caller lists it once it is
	// made as the test wants it.
	CPeerClient* MakeStreamClient(uint8_t seed)
	{
		CPeerClient* client = new CPeerClient(MakeECDestination(seed), CI2PAddress(), nullptr, 0);
		CClientTCPSocket* socket = new CClientTCPSocket(nullptr);
		socket->SetClient(client);
		client->SetSocket(socket);
		m_clients.push_back(CClientRef(client));
		client->SetUserName(wxString::Format(wxT("peer %u"), unsigned(seed)));
		client->AssignUserHash(MakeECHash(seed));
		client->SetCredits(m_node.App().clientCredits->GetCredit(client->GetUserHash()));
		return client;
	}

	uint32_t m_now = 100000;
	std::vector<CClientRef> m_clients;
};

} // namespace tolvo_test
