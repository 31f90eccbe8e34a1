#pragma once

// One name lookup. A name is resolved by the I2P router through its SAM
// bridge (NAMING LOOKUP), never by the operating system's resolver, which
// would let the names leave I2P. The lookup runs on a bridge connection of
// its own, driven by socket events on the main thread, so nothing waits for
// the router; the result goes to the application as a CVeskInternalEvent:
//
//   request type  event type                  asker in the event
//   0             VESK_EVT_SERVER_UDP_LOOKUP  the requester's data
//   1             VESK_EVT_SOURCE_LOOKUP      none
//   2             VESK_EVT_SERVER_LOOKUP      the requester's data
//
// Any other type is logged ("WRONG TYPE ID ON ASYNC DNS SOLVING!!!") and
// taken as type 2. The event's text is the 516-character destination that
// the router answered and its number the destination's 32-bit hash code;
// a failed lookup (an empty name, a name the router does not know, a bridge
// that cannot be reached or stops answering) gives an empty text and 0.
//
// Usage: new CAsyncDNS(name, type, data)->Run(); the object deletes itself
// once its one event has been posted, or at the application's exit
// (CancelAll) when the answer has not come by then. A bridge that never answers is failed
// by the bridge time-out (CSamConnection::CheckTimeouts, run periodically
// by the I2P connection manager).

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>

class CSam;
class wxSamEvent;

class CAsyncDNS : public wxEvtHandler {
public:
	enum RequestType : uint32_t {
		SERVER_UDP_LOOKUP = 0,
		SOURCE_LOOKUP = 1,
		SERVER_LOOKUP = 2
	};

	// The result goes to the application object (g_app at this time).
	CAsyncDNS(const wxString& name, uint32_t requestType, void* requesterData);
	// The result goes to handler (may be null: nothing is posted).
	CAsyncDNS(const wxString& name, uint32_t requestType, void* requesterData, wxEvtHandler* handler);
	~CAsyncDNS() override;

	CAsyncDNS(const CAsyncDNS&) = delete;
	CAsyncDNS& operator=(const CAsyncDNS&) = delete;

	// Starts the lookup (main thread). From here on the object belongs to
	// itself: it may already be gone when Run returns.
	void Run();

	const wxString& GetName() const { return m_name; }

	// Ends every lookup still waiting for the router, posting nothing (the
	// application's exit: nobody is left to hear the answers).
	static void CancelAll();
	// The lookups still waiting.
	static size_t GetPendingCount();

private:
	void OnSamState(wxSamEvent& event);
	// Posts the result, lets go of the bridge connection and schedules the
	// object's deletion. Only the first call does anything.
	void Finish(const wxString& destinationText, uint32_t hashCode);

	wxString m_name;
	uint32_t m_requestType;
	void* m_requesterData;
	wxEvtHandler* m_handler;
	CSam* m_sam = nullptr;
	bool m_finished = false;
};
