#include "net/UploadBandwidthThrottler.h"

// The pacing thread arrives with the throttled sockets; until then nothing
// is sent and no thread runs.

UploadBandwidthThrottler::UploadBandwidthThrottler() = default;

UploadBandwidthThrottler::~UploadBandwidthThrottler()
{
	EndThread();
}

void UploadBandwidthThrottler::EndThread() {}
