// Loads arbitrary bytes as a "pxfriends.met" image; what was loaded must
// save and load again to the same friends.
#include "FuzzSetup.h"

#include "peers/FriendList.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Names a folder that should not exist, so the lists compared hold only what a stream gave them.
const wxChar* const NoFolder = wxT("/nonexistent/tolvo-fuzz-friends-met");

// Compares by position, so the same friends in another order count as different. The size check
// comes first because the loop indexes both lists by the length of the first.
bool SameFriends(const CFriendList& a, const CFriendList& b)
{
	if (a.GetFriends().size() != b.GetFriends().size()) {
		return false;
	}
	for (size_t i = 0; i < a.GetFriends().size(); ++i) {
		const CFriend& x = *a.GetFriends()[i];
		const CFriend& y = *b.GetFriends()[i];
		if (x.GetUserHash() != y.GetUserHash() || x.GetName() != y.GetName()
			|| !x.GetDestination().IsSameDestinationAs(y.GetDestination()) || x.GetLastSeen() != y.GetLastSeen()
			|| x.GetLastChatted() != y.GetLastChatted()) {
			return false;
		}
	}
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::unique_ptr<CMemFile> in = tolvo_fuzz::InputFile(data, size);
	if (!in) {
		return 0;
	}
	CFriendList list(NoFolder);
	// The result is ignored: even after a refused load, whatever the list holds must survive the
	// round trip.
	list.LoadFromStream(*in);

	CMemFile out;
	list.SaveToStream(out);
	// Saving leaves the position behind the last byte written; loading has to start from the
	// first.
	out.Seek(0);
	CFriendList again(NoFolder);
	if (!again.LoadFromStream(out) || !SameFriends(list, again)) {
		std::abort();
	}
	return 0;
}
