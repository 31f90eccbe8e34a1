#pragma once

// Display texts of the system's numeric codes: priorities, source states,
// client software, source origins and import-job states for the GUI, EC and
// the logs, and the symbolic names of protocol bytes, opcodes, tag ids and
// tag types for debug logging of packets and tags.
//
// Every function takes a number and returns a new text. Values without a
// name never fail: each function has a fixed fallback text.

#include <wx/string.h>

#include <cstdint>

// Download or upload priority. With `automatic` set only 0 to 2 have a name
// ("Auto [Lo]" ...). Translated.
wxString GetPriorityText(uint32_t priority, bool automatic);

// Download state of a source (EPeerDownloadState); state 1 reads "Queue Full"
// when the source's queue-full flag is set. Translated.
wxString GetDownloadStateText(uint32_t state, bool queueFull);

// Display name of a peer's client software code; empty for codes without a
// name. Not translated.
wxString GetClientSoftwareText(uint32_t software);

// Origin of a download source (ESourceOrigin). Not translated.
wxString GetSourceOriginText(uint32_t origin);

// State of an import job of another client's download. Translated.
wxString GetConvertStateText(uint32_t state);

// Name of an opcode under the given protocol byte: eD2k names for the
// protocol bytes 1 to 4 and 7, Kademlia names for 5 and 6, else "unknown".
wxString GetOpcodeText(uint32_t protocol, uint32_t opcode);

// Name of a protocol byte or eD2k server/client opcode, or "unknown(N)".
wxString GetED2KOpcodeText(uint32_t opcode);

// Name of a Kademlia opcode, or "unknown (hex)".
wxString GetKadOpcodeText(uint32_t opcode);

// Name of a tag id, or "Unknown".
wxString GetTagNameText(uint32_t tagId);

// Name of a tag type code, or "TAGTYPE_Unknown".
wxString GetTagTypeText(uint32_t tagType);
