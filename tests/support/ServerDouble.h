#pragma once

// An eD2k server for tests: no such server speaks over I2P, so this one
// stands in for it on the SAM bridge emulator. It holds a stream session
// under a destination of its own, accepts streams on a thread of its own,
// serves each accepted stream on a thread of its own and speaks the server
// side of the stream protocol from its packet layouts: the login and its
// answer with a client id, a server message, the status and identification packets, and the offers of shared
// files (the keep-alive included), which it records and indexes: a search
// on the stream that has no answer set (SetSearchAnswer) is answered from
// the files offered so far, each under the destination its sharer logged
// in with, when its name holds every word of the request's string terms
// (operators and other terms are not looked at).
//
// It misbehaves on demand (LoginMode): no answer to the login, an answer
// with id 0, or the stream closed when the login arrives.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvo_test {

class ServerDouble {
public:
	enum class LoginMode { Answer, Silent, IdZero, Close };

	struct Offer {
		uint32_t fileCount = 0;
		// Unpacked when the node sent it packed.
		std::string payload;
	};

	ServerDouble();
	~ServerDouble();
	ServerDouble(const ServerDouble&) = delete;
	ServerDouble& operator=(const ServerDouble&) = delete;

	// Creates the session on the bridge at port with the private key
	// (884 characters) and starts accepting. False when the bridge refused.
	bool Start(uint16_t port, const std::string& privateKey);
	void Stop();

	// Opens the datagram side under the same destination (the bridge must
	// allow shared destinations) and answers status pings.
	bool StartDatagrams();
	// Status pings go unanswered while set.
	void SetDatagramsSilent(bool silent) { m_datagramsSilent = silent; }
	size_t PingCount() const;
	// Datagram searches (OP_GLOBSEARCHREQ, 2 and 3) seen; each is answered
	// with one result entry per offer of SetSearchAnswer, packed into one
	// datagram.
	size_t SearchCount() const;
	// The same entries answer a search on the stream (OP_SEARCHREQUEST)
	// in one OP_SEARCHRESULT: a u32 count, then the entries.
	void SetSearchAnswer(const std::vector<std::string>& entries);
	// While set, searches on the stream are recorded but never answered.
	void SetSearchSilent(bool silent) { m_searchSilent = silent; }
	// The payloads of the searches on the stream, in order.
	std::vector<std::string> StreamSearches() const;
	// The names of the files offered so far, in order.
	std::vector<std::string> OfferedNames() const;
	void SetStatus(uint32_t users, uint32_t files)
	{
		m_users = users;
		m_files = files;
	}

	void SetLoginMode(LoginMode mode) { m_mode = mode; }
	void SetClientId(uint32_t id) { m_clientId = id; }

	// What the double saw, in order.
	size_t LoginCount() const;
	std::vector<Offer> Offers() const;
	// The nick of the last login.
	std::string LastNick() const;

private:
	void Run();
	void RunDatagrams();
	void SendDatagram(const std::string& to, const std::string& payload);
	// Serves one accepted stream until it ends or the double stops.
	void Serve(class RawSamConnection& stream);
	bool SendPacket(RawSamConnection& stream, uint8_t opcode, const std::string& payload);
	// Files the offer holds, under the sharer's destination (387 bytes).
	void IndexOffer(const std::string& payload, const std::string& sharer);
	// Result entries of the indexed files that fit the request.
	std::vector<std::string> AnswerFromIndex(const std::string& request) const;

	struct IndexedFile {
		std::string hash;
		std::string sharer;
		uint8_t tagCount = 0;
		std::string tags;
		std::string name;
	};

	uint16_t m_port = 0;
	std::string m_sessionId;
	std::unique_ptr<class RawSamConnection> m_session;
	std::atomic<bool> m_running{false};
	std::atomic<LoginMode> m_mode{LoginMode::Answer};
	std::atomic<uint32_t> m_clientId{0x01020304};
	std::thread m_thread;
	// Touched by the accepting thread only, and by Stop after it ended.
	std::vector<std::thread> m_streamThreads;
	std::string m_privateKey;
	std::unique_ptr<class RawSamConnection> m_datagrams;
	std::thread m_datagramThread;
	std::atomic<bool> m_datagramsSilent{false};
	std::atomic<bool> m_searchSilent{false};
	std::atomic<uint32_t> m_users{25};
	std::atomic<uint32_t> m_files{500};
	size_t m_pings = 0;
	size_t m_searches = 0;
	std::vector<std::string> m_streamSearches;
	std::vector<std::string> m_searchAnswer;
	mutable std::mutex m_mutex;
	size_t m_logins = 0;
	std::vector<Offer> m_offers;
	std::vector<IndexedFile> m_index;
	std::string m_lastNick;
};

} // namespace tolvo_test
