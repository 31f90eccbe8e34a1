#include "ec/ECRequests.h"

#include "base/Logger.h"

namespace {

std::unique_ptr<CECMessage> InvalidOpcode(uint8_t opcode)
{
	AddLogLineN(wxString::Format(wxT("External Connection: invalid opcode received: %#x"), unsigned(opcode)));
	std::unique_ptr<CECMessage> reply(new CECMessage(ECOP_FAILED));
	reply->AddTag(CECDataTag(ECT_STRING, wxString(wxT("Invalid opcode (wrong protocol version?)"))));
	return reply;
}

} // namespace

std::unique_ptr<CECMessage> ProcessRequest2(CECServerSocket&, const CECMessage* request)
{
	if (request == nullptr) {
		AddLogLineC(wxT("External Connection: ProcessRequest2 without request"));
		return nullptr;
	}
	// One line per request: a debug line, not a critical one.
	AddDebugLogLineN(LOGCAT_EXTERNAL_CONNECT,
		wxString::Format(wxT("External Connection: ProcessRequest2 with opcode %x"), unsigned(request->GetOpCode())));
	// The handlers of the single opcodes come with the request dispatch;
	// until then every request gets the invalid-opcode answer.
	return InvalidOpcode(request->GetOpCode());
}
