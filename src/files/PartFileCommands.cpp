#include "files/PartFile.h"

// Placeholder bodies: being written.

void CPartFile::Pause(bool) {}
void CPartFile::Resume() {}
void CPartFile::Stop(bool) {}
void CPartFile::Delete() { delete this; }
void CPartFile::SetDownloadPriority(uint8_t, bool, bool) {}
