#include "app/UserEventCommands.h"

void RunUserEventCommands(CUserEventTable::EventType, const CKnownFile*)
{
	// Starting the commands arrives with the external processes; until
	// then no configured command runs.
}
