#pragma once

// A CSam whose bridge is a byte string: reads take what has been fed (all of
// it, up to the reader's room, or up to readSize bytes at a time), writes
// land in written, and pushed-back bytes go back to the front of the input.
// Header only and free of the test framework, so the fuzz targets use it too.

#include "net/Sam.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace tolvo_test {

class ByteStringSam : public CSam {
public:
	explicit ByteStringSam(const wxString& key = wxEmptyString, const wxString& options = wxEmptyString)
		: CSam(key, options)
	{
	}

	std::string input;
	std::string written;
	size_t readSize = 0; // bytes a read takes at most; 0: no limit
	size_t writeRoom = SIZE_MAX;
	bool failReads = false;
	int inputNotices = 0;

	// Runs the socket event of the kind as the socket would.
	void Deliver(wxSocketNotify kind)
	{
		wxSocketEvent event;
		event.m_event = kind;
		event.m_clientData = nullptr;
		event.SetEventObject(GetSocket());
		OnSocketEvent(event);
	}

protected:
	bool TransportReady() const override { return true; }
	bool TransportConnected() const override { return true; }
	uint32_t TransportRead(void* buffer, uint32_t size, wxSocketError& error) override
	{
		if (failReads) {
			error = wxSOCKET_IOERR;
			return 0;
		}
		size_t count = std::min<size_t>(size, input.size());
		if (readSize > 0) {
			count = std::min(count, readSize);
		}
		std::memcpy(buffer, input.data(), count);
		input.erase(0, count);
		error = count == 0 ? wxSOCKET_WOULDBLOCK : wxSOCKET_NOERROR;
		return static_cast<uint32_t>(count);
	}
	void TransportUnread(const void* buffer, uint32_t size) override
	{
		input.insert(0, static_cast<const char*>(buffer), size);
	}
	uint32_t TransportWrite(const void* buffer, uint32_t size, wxSocketError& error) override
	{
		const size_t count = std::min<size_t>(size, writeRoom);
		writeRoom -= count;
		written.append(static_cast<const char*>(buffer), count);
		error = count < size ? wxSOCKET_WOULDBLOCK : wxSOCKET_NOERROR;
		return static_cast<uint32_t>(count);
	}
	void TransportNotifyInput() override { ++inputNotices; }
};

} // namespace tolvo_test
