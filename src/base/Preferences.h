#pragma once

// Every persistent setting is a process-wide static value of CPreferenceStore,
// named after the last component of its configuration key ("/Pexil/MaxUpload"
// is CPreferenceStore::MaxUpload), read directly on the main thread.

#include <wx/string.h>

#include <cstdint>

class CPreferenceStore {
public:
	// "/Pexil/VerboseDebug"
	static bool VerboseDebug;
	// "/Obfuscation/IsClientCryptLayerSupported"
	static bool IsClientCryptLayerSupported;
	// "/Obfuscation/IsCryptLayerRequested"
	static bool IsCryptLayerRequested;
	// "/Obfuscation/IsClientCryptLayerRequired"
	static bool IsClientCryptLayerRequired;
};
