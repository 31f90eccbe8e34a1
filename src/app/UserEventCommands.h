#pragma once

// Running the commands the user configured for an event (see UserEvents.h).

#include "app/UserEvents.h"

class CKnownFile;

// Runs the row's core command, then its GUI command, each when enabled,
// with the placeholders of the event filled from the file.
void RunUserEventCommands(CUserEventTable::EventType event, const CKnownFile* file);
