// Reads arbitrary bytes as a "server.met" image. Whatever was read must be
// written, and what was written must read back to as many servers.
#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "servers/ServerList.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// The lists never touch a file: no save at destruction without a load.
const wxChar* const NoFolder = wxT("/nonexistent/tolvo-fuzz-server-met/");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::unique_ptr<CMemFile> in = tolvo_fuzz::InputFile(data, size);
	if (!in) {
		return 0;
	}
	CServerList list(NoFolder);
	bool damaged = false;
	list.ReadServerMet(*in, damaged);

	CMemFile out;
	try {
		list.WriteServerMet(out);
	} catch (const CVeskException&) {
		std::abort();
	}
	out.Seek(0);
	CServerList again(NoFolder);
	if (!again.ReadServerMet(out, damaged) || damaged || again.GetServerCount() != list.GetServerCount()) {
		std::abort();
	}
	return 0;
}
