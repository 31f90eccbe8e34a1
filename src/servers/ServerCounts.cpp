/*
 * Adds the server subsystem's traffic, list changes and connection time to the shared nodes of
 * CStatisticsCore::StatNodes. The nodes are looked up on each call and tested for null, so
 * counting can be called before they exist.
 */
#include "servers/ServerCounts.h"

#include "app/PreciseRateCounter.h"
#include "app/StatTree.h"
#include "app/Statistics.h"

namespace ServerCounts {

namespace {

// Node and rate are tested apart, so either can be counted without the other.
void Count(CStatTreeItemPackets* node, CPreciseRateCounter* rate, uint32_t payloadSize)
{
	if (node) {
		node->AddPacket(payloadSize);
	}
	if (rate) {
		rate->AddBytes(payloadSize);
	}
}

} // namespace

void CountSent(uint32_t payloadSize)
{
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	Count(nodes.UpOverheadServer, nodes.UpOverheadRate, payloadSize);
}

void CountReceived(uint32_t payloadSize)
{
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	Count(nodes.DownOverheadServer, nodes.DownOverheadRate, payloadSize);
}

void CountServerAdded()
{
	if (CStatTreeItemCounter32* total = CStatisticsCore::StatNodes.TotalServers) {
		++*total;
	}
}

void CountServerDeleted()
{
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	if (nodes.DeletedServers) {
		++*nodes.DeletedServers;
	}
	// Stops at zero, as a delete may be counted for a server whose adding was not.
	if (nodes.TotalServers && nodes.TotalServers->GetValue() > 0) {
		--*nodes.TotalServers;
	}
}

void CountConnected()
{
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	if (nodes.Reconnects) {
		++*nodes.Reconnects;
	}
	if (nodes.ServerConnectTimer) {
		nodes.ServerConnectTimer->StartTimer();
	}
}

// Counterpart of CountConnected, which starts the same timer.
void StopConnectedTime()
{
	if (CStatTreeItemTimer* timer = CStatisticsCore::StatNodes.ServerConnectTimer) {
		timer->StopTimer();
	}
}

} // namespace ServerCounts
