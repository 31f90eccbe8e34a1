#include "net/AsyncDNS.h"

#include "app/App.h"
#include "app/AppEvents.h"
#include "base/Logger.h"
#include "base/I2PAddress.h"
#include "net/Sam.h"

#include <wx/app.h>

#include <set>

namespace {

// The lookups that have not finished; main thread only. Never destroyed:
// an exit handler may end the application (and its lookups) after the
// static objects are gone.
std::set<CAsyncDNS*>& Pending()
{
	static std::set<CAsyncDNS*>* const pending = new std::set<CAsyncDNS*>;
	return *pending;
}

} // namespace

CAsyncDNS::CAsyncDNS(const wxString& name, uint32_t requestType, void* requesterData)
	: CAsyncDNS(name, requestType, requesterData, g_app)
{
}

CAsyncDNS::CAsyncDNS(const wxString& name, uint32_t requestType, void* requesterData, wxEvtHandler* handler)
	: m_name(name)
	, m_requestType(requestType)
	, m_requesterData(requesterData)
	, m_handler(handler)
{
	Bind(wxEVT_SAM_STATE, &CAsyncDNS::OnSamState, this);
	Pending().insert(this);
}

CAsyncDNS::~CAsyncDNS()
{
	Pending().erase(this);
	if (m_sam != nullptr) {
		CSam::ReleaseSession(m_sam, this);
		m_sam = nullptr;
	}
}

void CAsyncDNS::Run()
{
	// Without an application object no socket event would ever arrive.
	if (m_name.empty() || wxTheApp == nullptr) {
		Finish(wxEmptyString, 0);
		return;
	}
	m_sam = new CSam(wxEmptyString, wxEmptyString);
	CSam::AttachOwner(m_sam, this);
	// The outcome arrives as state events, at once when the connect fails.
	m_sam->ConnectToBridge();
}

void CAsyncDNS::OnSamState(wxSamEvent& event)
{
	if (m_finished || m_sam == nullptr || event.GetEventObject() != m_sam) {
		return;
	}
	switch (event.GetKind()) {
		case SAM_STATE_CONNECTED:
			m_sam->SendHello();
			break;
		case SAM_STATE_HELLO_OK:
			// A name that cannot be written as one word fails here.
			m_sam->NamingLookup(m_name);
			break;
		case SAM_STATE_NAMING_REPLY: {
			const CI2PAddress& value = m_sam->GetNamingValue();
			if (m_sam->GetNamingResult() == SAM_OK && value.IsValid()) {
				Finish(value.GetDestinationText(), value.hashCode());
			} else {
				Finish(wxEmptyString, 0);
			}
			break;
		}
		default:
			// An error (the bridge unreachable, gone, timed out, a refused
			// command) or a reply that does not belong to a lookup.
			Finish(wxEmptyString, 0);
			break;
	}
}

void CAsyncDNS::Finish(const wxString& destinationText, uint32_t hashCode)
{
	if (m_finished) {
		return;
	}
	m_finished = true;
	Pending().erase(this);

	wxEventType type;
	void* asker = m_requesterData;
	switch (m_requestType) {
		case SERVER_UDP_LOOKUP:
			type = VESK_EVT_SERVER_UDP_LOOKUP;
			break;
		case SOURCE_LOOKUP:
			type = VESK_EVT_SOURCE_LOOKUP;
			asker = nullptr;
			break;
		case SERVER_LOOKUP:
			type = VESK_EVT_SERVER_LOOKUP;
			break;
		default:
			AddLogLineN(wxT("WRONG TYPE ID ON ASYNC DNS SOLVING!!!"));
			type = VESK_EVT_SERVER_LOOKUP;
			break;
	}
	if (m_handler != nullptr) {
		wxQueueEvent(m_handler, new CVeskInternalEvent(type, asker, destinationText, hashCode));
	}

	if (m_sam != nullptr) {
		// Deleted once its own call stack has unwound.
		CSam::ReleaseSession(m_sam, this);
		m_sam = nullptr;
	}
	if (wxTheApp != nullptr) {
		wxTheApp->ScheduleForDestruction(this);
	} else {
		// Only reached from Run, before any event: nothing refers to us.
		delete this;
	}
}

void CAsyncDNS::CancelAll()
{
	// A finished lookup is scheduled for destruction already and is not in
	// the set; an unfinished one is referred to by nothing but its bridge
	// connection, which its destructor lets go.
	while (!Pending().empty()) {
		CAsyncDNS* lookup = *Pending().begin();
		Pending().erase(Pending().begin());
		lookup->m_finished = true;
		delete lookup;
	}
}

size_t CAsyncDNS::GetPendingCount()
{
	return Pending().size();
}
