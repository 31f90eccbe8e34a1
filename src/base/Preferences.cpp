#include "base/Preferences.h"

bool CPreferenceStore::VerboseDebug = false;
bool CPreferenceStore::IsClientCryptLayerSupported = true;
bool CPreferenceStore::IsCryptLayerRequested = true;
bool CPreferenceStore::IsClientCryptLayerRequired = false;
