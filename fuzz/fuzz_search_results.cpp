// Reads arbitrary bytes as a server's search answer, as a datagram entry
// and as a browsed client's shared-file list. Whatever is filed must be a
// file of the network (size 1 to 2^38, a name), duplicates of one hash and
// size must share one top-level result, and children must name their
// parent.
#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "net/Packet.h"
#include "peers/PeerClient.h"
#include "servers/SearchList.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>

namespace {

class Network : public ISearchNetwork {
public:
	bool IsServerConnected() override { return true; }
	bool IsKademliaRunning() override { return true; }
	void SendServerPacket(std::unique_ptr<CProtocolPacket>) override {}
	uint32_t StartKadKeywordSearch(const wxString&, const CMemFile&, uint32_t) override { return 1; }
	void StopKadSearch(uint32_t, bool) override {}
};

void Check(const std::vector<CSearchFile*>& results)
{
	std::set<std::pair<CMD4Digest, uint64_t>> seen;
	for (const CSearchFile* file : results) {
		if (file->GetFileSize() == 0 || file->GetFileSize() > (1ULL << 38) || file->GetParent()
			|| file->GetFileName().GetPrintableName().empty()) {
			std::abort();
		}
		if (!seen.insert(std::make_pair(file->GetFileHash(), file->GetFileSize())).second) {
			std::abort();
		}
		for (const std::unique_ptr<CSearchFile>& child : file->GetChildren()) {
			if (child->GetParent() != file || child->GetFileHash() != file->GetFileHash()) {
				std::abort();
			}
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size > 0xFFFFFF) {
		return 0;
	}
	static const uint8_t none = 0;
	const uint8_t* bytes = size ? data : &none;
	Network network;
	CSearchList list(&network);
	uint32_t id = 5;
	SearchCriteria criteria;
	criteria.query = wxT("abc");
	list.StartSearch(id, LocalSearch, criteria);
	try {
		list.ReadServerSearchAnswer(bytes, uint32_t(size), CI2PAddress());
	} catch (const CVeskException&) {
	}
	try {
		CMemFile datagram(bytes, uint32_t(size));
		while (!datagram.Eof()) {
			list.ReadServerDatagramAnswer(datagram, CI2PAddress());
		}
	} catch (const CVeskException&) {
	}
	Check(list.GetSearchResults(id));

	CPeerClient* client = new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 1);
	CClientRef ref(client);
	uint32_t clientId = 0;
	try {
		clientId = list.AddClientFileList(bytes, uint32_t(size), client, wxT("dir"));
	} catch (const CVeskException&) {
		clientId = list.GetClientListSearchId(*client);
	}
	if (clientId == id) {
		std::abort();
	}
	Check(list.GetSearchResults(clientId));
	return 0;
}
