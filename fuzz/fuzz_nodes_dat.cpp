// Loads arbitrary bytes as a "nodes.dat" into a node's routing tree. The
// tree must stay consistent (bins of at most 10, one contact per
// destination code, the counts agreeing), a bootstrap list must be the 50
// closest at most in order, and what was loaded must load again in full
// when written out.
#include "FuzzSetup.h"

#include "kademlia/Contact.h"
#include "kademlia/NodeContext.h"
#include "kademlia/RoutingBin.h"
#include "kademlia/RoutingZone.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>

namespace {

const CKadId128 OwnId(0x5A5A5A5Au, 0x12345678u, 0x9ABCDEF0u, 0x0F0F0F0Fu);

Kademlia::KadNodeEnvironment Environment()
{
	Kademlia::KadNodeEnvironment env;
	env.clock = []() { return int64_t(1700000000); };
	env.randomSeed = 1;
	return env;
}

void Check(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

void CheckZone(const Kademlia::CRoutingZone& zone, const Kademlia::CNodeContext& context, std::set<uint32_t>& codes)
{
	if (!zone.IsLeaf()) {
		Check(zone.GetSubZone(0) && zone.GetSubZone(1));
		CheckZone(*zone.GetSubZone(0), context, codes);
		CheckZone(*zone.GetSubZone(1), context, codes);
		return;
	}
	Check(zone.GetBin()->GetSize() <= Kademlia::CRoutingBin::CAPACITY);
	for (const Kademlia::CContact& contact : zone.GetBin()->Contacts()) {
		Check(contact.InRoutingTable());
		Check(!contact.GetKadId().IsZero());
		Check(contact.GetVersion() <= Kademlia::CContact::OWN_KAD_VERSION);
		Check(codes.insert(contact.GetUDPCode()).second);
		Check(context.DestinationCodeCount(contact.GetUDPCode()) == 1);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::unique_ptr<CMemFile> in = tolvo_fuzz::InputFile(data, size);
	if (!in) {
		return 0;
	}
	Kademlia::CNodeContext context(Environment(), OwnId);
	std::vector<Kademlia::CContact> loaded;
	{
		Kademlia::CRoutingZone root(context);
		root.ReadFromStream(*in);
		std::set<uint32_t> codes;
		CheckZone(root, context, codes);
		Check(root.CountContacts() == context.RoutingContactCount());
		Check(context.bootstrapList.size() <= 50);
		for (size_t i = 1; i < context.bootstrapList.size(); ++i) {
			Check(!(context.bootstrapList[i].GetDistance() < context.bootstrapList[i - 1].GetDistance()));
		}
		root.CopyAllContacts(loaded);
	}
	Check(context.RoutingContactCount() == 0);

	CMemFile out(1 << 16);
	out.WriteUInt32(0);
	out.WriteUInt32(2);
	out.WriteUInt32(uint32_t(loaded.size()));
	for (const Kademlia::CContact& contact : loaded) {
		contact.WriteNodesRecord(out);
	}
	out.Seek(0);
	Kademlia::CNodeContext again(Environment(), OwnId);
	Kademlia::CRoutingZone root(again);
	root.ReadFromStream(out);
	Check(root.CountContacts() == loaded.size());
	return 0;
}
