#pragma once

// Where the server sockets hand search answers: the search list implements
// this and registers itself; without a receiver answers are dropped.
// Main thread only.

#include <cstdint>

class CFileDataIO;
class CI2PAddress;

class IServerSearchReceiver {
public:
	virtual ~IServerSearchReceiver() = default;

	// The connected server's answer (OP_SEARCHRESULT payload: u32 count,
	// then the result entries). May throw on malformed data; the
	// connection stays up.
	virtual void ReadServerSearchAnswer(const uint8_t* payload, uint32_t size, const CI2PAddress& server) = 0;
	// The connected server's answer has been read.
	virtual void OnLocalSearchFinished() = 0;
	// Datagram answers are taken only from a server the last global search
	// asked by datagram: answers nobody asked for are dropped.
	virtual bool ExpectsDatagramAnswerFrom(const CI2PAddress& server) const = 0;
	// Reads exactly one result entry of a server datagram from the reader.
	// May throw on malformed data.
	virtual void ReadServerDatagramAnswer(CFileDataIO& reader, const CI2PAddress& server) = 0;
};

// The receiver; null clears it. It must stay alive until cleared.
void SetServerSearchReceiver(IServerSearchReceiver* receiver);
IServerSearchReceiver* GetServerSearchReceiver();
