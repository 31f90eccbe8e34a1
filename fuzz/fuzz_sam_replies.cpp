// Feeds arbitrary bytes to a SAM connection as the bridge's replies, cut into
// reads of a chosen size, with a chosen set of requests outstanding. Whatever
// arrives, nothing escapes the input routine, nothing is read past a payload
// and the connection ends in a defined state.
//
// Input: byte 0 selects the requests sent first (bit 0 hello, 1 session, 2
// naming, 3 key generation, 4 stream, 5 a second stream); byte 1 is the read
// size (0 means everything at once); the rest is the bridge's output.
#include "../tests/support/ByteStringSam.h"
#include "net/Sam.h"

#include <wx/init.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char KEY[] = "Bfo7n7vulD8W5rsPDbus4LzaH2PdjALR3PBx2ND-6eHhGqsQHf3kw6Ok43tJDijO";

class FuzzedSam : public tolvo_test::ByteStringSam {
public:
	FuzzedSam() : ByteStringSam(wxString(KEY), wxEmptyString) {}
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	static wxInitializer initializer;
	return initializer.IsOk() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	FuzzedSam* sam = new FuzzedSam;
	CSam::AttachOwner(sam, nullptr);
	sam->RaiseState(SAM_STATE_CONNECTED, wxEmptyString, 1);
	const uint8_t requests = data[0];
	if (requests & 1) {
		sam->SendHello();
	}
	if (requests & 2) {
		sam->CreateDatagramSession();
	}
	if (requests & 4) {
		sam->NamingLookup(wxT("ME"));
	}
	if (requests & 8) {
		sam->DestGenerate();
	}
	if (requests & 16) {
		sam->StreamAccept(sam->GetSessionId());
	}
	if (requests & 32) {
		sam->StreamConnect(CI2PAddress::null);
	}
	sam->readSize = data[1];
	const std::string bridge(reinterpret_cast<const char*>(data) + 2, size - 2);

	// One input event per read, as the socket announces new data; a few
	// spare events for bytes pushed back.
	const size_t events = (sam->readSize == 0 ? 1 : bridge.size() / sam->readSize + 1) + 4;
	sam->input = bridge;
	for (size_t i = 0; i < events && !sam->input.empty(); ++i) {
		const size_t before = sam->input.size();
		sam->Deliver(wxSOCKET_INPUT);
		if (sam->input.size() > before) {
			std::abort();	// the input only ever shrinks
		}
	}
	const int kind = sam->GetLastStateKind();
	if (kind != SAM_STATE_ERROR && kind != SAM_STATE_CONNECTED && kind != SAM_STATE_HELLO_OK
		&& kind != SAM_STATE_SESSION_CREATED && kind != SAM_STATE_NAMING_REPLY && kind != SAM_STATE_DEST_GENERATED
		&& kind != SAM_STATE_STREAM_OK && kind != SAM_STATE_DATAGRAM_RECEIVED) {
		std::abort();
	}
	const SamDatagram datagram = sam->TakeDatagram();
	if (datagram.GetSize() > CSam::MAX_REPLY_PAYLOAD) {
		std::abort();
	}
	sam->CheckTimeout(0);
	CSam::ReleaseSession(sam, nullptr);
	return 0;
}
