#pragma once

// The process-wide registry of SAM sessions by name, so that outgoing
// streams find the stream session they leave from. One lock guards every
// operation, the deletion of a released session included. Reached through
// the static session operations of CSam (net/Sam.h).

#include <wx/string.h>

#include <cstddef>

class CSam;
class wxEvtHandler;

class CSamSessionRegistry {
public:
	// A new session registered under name (or under "temp_N" for the empty
	// name, N counting from 1) with the owner and one reference; none when
	// the name is taken. The destination key is the name as given, so an
	// unnamed session generates its key before it is created.
	static CSam* Create(const wxString& name, const wxString& options, wxEvtHandler* owner);
	// The session registered under name, or the one with the smallest key
	// for the empty name, with one more reference; none when there is none.
	static CSam* Find(const wxString& name);
	// Gives the session the destination key newKey and, when it is
	// registered, moves its entry to that key (unless another session holds
	// it already).
	static void Rename(CSam* sam, const wxString& newKey);
	static void Attach(CSam* sam, wxEvtHandler* owner);
	// One reference less; at none the entry goes and the session is closed
	// and deleted (when released from within one of its own events, once
	// that event is over).
	static void Release(CSam* sam, wxEvtHandler* owner);
	// Registered sessions.
	static size_t Count();
	// base the first time, then base + "_" and eight random hexadecimal
	// digits: never an id that was claimed before in this process.
	static wxString ClaimId(const wxString& base);
};
