#include "kademlia/Search.h"

void CSearch::Go()
{
	// Not wired yet: asking the node's own index and the nearest contacts
	// of the routing tree needs the routing tree and the UDP listener. Until
	// they exist a started search only records that it runs.
	m_started = true;
}

void CSearch::BeginStopping()
{
	m_stopping = true;
}
