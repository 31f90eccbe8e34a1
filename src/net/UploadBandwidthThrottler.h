#pragma once

// The upload bandwidth throttler: one thread from start-up to shutdown that
// paces every outgoing stream byte.

class UploadBandwidthThrottler {
public:
	UploadBandwidthThrottler();
	// Ends the thread when it still runs.
	~UploadBandwidthThrottler();

	UploadBandwidthThrottler(const UploadBandwidthThrottler&) = delete;
	UploadBandwidthThrottler& operator=(const UploadBandwidthThrottler&) = delete;

	// Stops the thread and waits for it (shutdown).
	void EndThread();
};
