/*
 * Plays an eD2k server over a SAM bridge, on threads that share one mutex-guarded record of what
 * clients sent. Start opens the session and launches Run, which accepts streams one after another
 * and gives each its own Serve thread; StartDatagrams, called after a successful Start, adds
 * RunDatagrams. Serve unpacks a frame, then records a login, search or offer and answers as the
 * settings ask. Offers pass through IndexOffer into the index that AnswerFromIndex searches. Stop
 * clears the running flag and joins the threads before it closes the connections they depend on.
 */
#include "support/ServerDouble.h"

#include "support/RawSamPeer.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace tolvo_test {

namespace {

// The longest an idle read blocks before its loop looks at m_running again, so it bounds how long
// a quiet thread holds up Stop.
constexpr int kWaitMs = 200;
constexpr uint8_t kProtocol = 0x02;
constexpr uint8_t kPacked = 0x03;
constexpr uint8_t kFileNameTag = 0x23;
constexpr uint8_t kLogin = 0x08;
constexpr uint8_t kOfferFiles = 0x0B;
constexpr uint8_t kSearchRequest = 0x0C;
constexpr uint8_t kSearchResult = 0x13;
constexpr uint8_t kServerMessage = 0x17;
constexpr uint8_t kIdChange = 0x18;
constexpr uint8_t kServerStatus = 0x14;
constexpr size_t kHashSize = 16;
constexpr size_t kDestinationSize = 387;

// Least significant byte first: 1000 (0x3E8) goes out as E8 03 00 00.
void PutU32(std::string& out, uint32_t value)
{
	for (int i = 0; i < 4; ++i) {
		out.push_back(static_cast<char>(value >> (8 * i)));
	}
}

uint32_t GetU32(const std::string& bytes, size_t offset)
{
	uint32_t value = 0;
	for (int i = 3; i >= 0; --i) {
		// The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the bytes
		// already gathered. Callers check that four bytes are there.
		value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
	}
	return value;
}

// The text of the first tag of a login's tag list, when it is a string.
std::string FirstStringTag(const std::string& payload)
{
	size_t at = kHashSize + kDestinationSize + 1; // past the tag count
	// at is 404 here (16 + 387 + 1), so a login under 410 bytes cannot hold the tag's six leading
	// bytes and gives an empty nick.
	if (payload.size() < at + 6) {
		return std::string();
	}
	const uint8_t type = static_cast<uint8_t>(payload[at]) & 0x7F;
	at += 6; // type, name id, serial
	size_t length = 0;
	if (type == 0x02 && payload.size() >= at + 2) {
		length = static_cast<uint8_t>(payload[at]) | (static_cast<uint8_t>(payload[at + 1]) << 8);
		at += 2;
	} else if (type >= 0x11 && type <= 0x20) {
		// Short strings carry their length in the type: 0x15 means five characters and no length
		// field. Any type outside both branches leaves length 0 and so returns an empty string.
		length = type - 0x10;
	}
	return payload.size() >= at + length ? payload.substr(at, length) : std::string();
}

uint16_t GetU16(const std::string& bytes, size_t offset)
{
	return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) | (static_cast<uint8_t>(bytes[offset + 1]) << 8));
}

std::string Lower(std::string text)
{
	for (char& c : text) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return text;
}

std::vector<std::string> Words(const std::string& text)
{
	std::vector<std::string> words;
	std::string word;
	// The added space ends the last word, which would otherwise never be pushed. "Blue_Sky.01"
	// gives blue, sky and 01.
	for (const char c : Lower(text) + " ") {
		if (std::isalnum(static_cast<unsigned char>(c))) {
			word += c;
		} else if (!word.empty()) {
			words.push_back(word);
			word.clear();
		}
	}
	return words;
}

// One tag of the tag wire form: type byte (0x80: a one-byte name id, else
// a 2-byte name length and the name), a 4-byte serial, the value. Returns
// its length from at, 0 when it does not fit or its type is unknown; name
// and text receive the name id and a string value.
size_t TagLength(const std::string& bytes, size_t at, uint8_t& name, std::string& text)
{
	// Worked example: 82 23, four serial bytes, 03 00, "abc" is type 0x02 with name id 0x23; its
	// length is 1 + 1 + 4 + 2 + 3 = 11 and text becomes "abc".
	size_t pos = at;
	if (pos + 1 > bytes.size()) {
		return 0;
	}
	const uint8_t typeByte = static_cast<uint8_t>(bytes[pos++]);
	const uint8_t type = typeByte & 0x7F;
	if (typeByte & 0x80) {
		if (pos + 1 > bytes.size()) {
			return 0;
		}
		name = static_cast<uint8_t>(bytes[pos++]);
	} else {
		if (pos + 2 > bytes.size()) {
			return 0;
		}
		const size_t length = GetU16(bytes, pos);
		// A one-character name counts as a name id, so both name forms compare alike; a longer or
		// empty name gives 0.
		name = length == 1 && pos + 3 <= bytes.size() ? static_cast<uint8_t>(bytes[pos + 2]) : 0;
		pos += 2 + length;
	}
	pos += 4; // serial
	size_t value = 0;
	text.clear();
	if (type == 0x02) {
		if (pos + 2 > bytes.size()) {
			return 0;
		}
		value = GetU16(bytes, pos);
		pos += 2;
		// substr throws when pos lies past the end, so the text is taken only when the whole value
		// fits. A value that is cut short leaves text empty, and the check at the end returns 0.
		if (pos + value <= bytes.size()) {
			text = bytes.substr(pos, value);
		}
	} else if (type >= 0x11 && type <= 0x26) {
		value = type - 0x10;
		if (pos + value <= bytes.size()) {
			text = bytes.substr(pos, value);
		}
	} else {
		switch (type) {
			case 0x01: value = 16; break;
			case 0x03: case 0x04: value = 4; break;
			case 0x05: case 0x09: value = 1; break;
			case 0x08: value = 2; break;
			case 0x29: value = 8; break;
			// The length of an unknown type cannot be told, so neither this tag nor those behind
			// it can be walked.
			default: return 0;
		}
	}
	pos += value;
	return pos <= bytes.size() ? pos - at : 0;
}

// The texts of the string terms (0x01, 2-byte length, text) of a search
// request, read term by term.
std::vector<std::string> StringTerms(const std::string& request)
{
	std::vector<std::string> terms;
	// Example: 00 00, 01 03 00 "foo", 01 03 00 "bar" gives foo and bar. Unknown or cut-off terms
	// end the walk, and the terms found so far are still returned.
	size_t pos = 0;
	while (pos < request.size()) {
		const uint8_t kind = static_cast<uint8_t>(request[pos++]);
		if (kind == 0x00) {
			pos += 1; // the operator
		} else if (kind == 0x01 || kind == 0x02) {
			if (pos + 2 > request.size()) {
				break;
			}
			const size_t length = GetU16(request, pos);
			if (kind == 0x01) {
				// A length that runs past the request gives the text that is there; pos then lies
				// beyond the end and stops the loop.
				terms.push_back(request.substr(pos + 2, length));
				pos += 2 + length;
			} else {
				pos += 2 + length + 3; // u16 1 and the tag id
			}
		} else if (kind == 0x03) {
			uint8_t name = 0;
			std::string text;
			// One byte stands between the kind and the tag; the tag is measured from behind it,
			// and the step below adds that byte back.
			const size_t length = TagLength(request, pos + 1, name, text);
			if (length == 0) {
				break;
			}
			pos += 1 + length;
		} else {
			break;
		}
	}
	return terms;
}

// The payload of a packed packet, inflated; empty when it does not inflate.
std::string Inflate(const std::string& packed)
{
	// The frame does not tell the inflated size, so the buffer is a fixed 4 MiB. uncompress fails
	// on anything larger, and the result is then empty, as for damaged data.
	std::string out(4u << 20, '\0');
	uLongf length = static_cast<uLongf>(out.size());
	if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(packed.data()),
			static_cast<uLong>(packed.size())) != Z_OK) {
		return std::string();
	}
	out.resize(length);
	return out;
}

} // namespace

ServerDouble::ServerDouble() = default;

ServerDouble::~ServerDouble()
{
	Stop();
}

bool ServerDouble::Start(uint16_t port, const std::string& privateKey)
{
	m_port = port;
	m_privateKey = privateKey;
	// The object's address keeps the session ids of doubles living at the same time in one process
	// apart.
	m_sessionId = "server-double-" + std::to_string(reinterpret_cast<uintptr_t>(this));
	// The connection is kept as a member because a SAM session lasts only as long as the socket
	// that created it.
	m_session.reset(new RawSamConnection());
	std::string reply;
	if (!m_session->ConnectAndHello(port, 5000)
		|| !m_session->Request("SESSION CREATE STYLE=STREAM ID=" + m_sessionId + " DESTINATION=" + privateKey, reply,
			5000)
		|| reply.find("RESULT=OK") == std::string::npos) {
		return false;
	}
	// Set before the thread starts, since Run leaves at once when it finds the flag false.
	m_running = true;
	m_thread = std::thread([this] { Run(); });
	return true;
}

void ServerDouble::Stop()
{
	m_running = false;
	// The accepting thread is joined first: it is the one that adds to m_streamThreads, so the
	// list can be walked and cleared only after it ended. The joinable checks and the cleared list
	// let the destructor call this again after an explicit Stop.
	if (m_thread.joinable()) {
		m_thread.join();
	}
	for (std::thread& stream : m_streamThreads) {
		stream.join();
	}
	m_streamThreads.clear();
	if (m_datagramThread.joinable()) {
		m_datagramThread.join();
	}
	if (m_datagrams) {
		m_datagrams->Close();
	}
	if (m_session) {
		m_session->Close();
	}
}

bool ServerDouble::StartDatagrams()
{
	m_datagrams.reset(new RawSamConnection());
	std::string reply;
	if (!m_datagrams->ConnectAndHello(m_port, 5000)
		|| !m_datagrams->Request("SESSION CREATE STYLE=DATAGRAM ID=" + m_sessionId + "-udp DESTINATION=" + m_privateKey,
			reply, 5000)
		|| reply.find("RESULT=OK") == std::string::npos) {
		return false;
	}
	m_datagramThread = std::thread([this] { RunDatagrams(); });
	return true;
}

// Like the other getters, takes the lock and returns a copy, so a test can ask while the serving
// threads are still recording.
size_t ServerDouble::PingCount() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_pings;
}

size_t ServerDouble::SearchCount() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_searches;
}

std::vector<std::string> ServerDouble::StreamSearches() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_streamSearches;
}

std::vector<std::string> ServerDouble::OfferedNames() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<std::string> names;
	for (const IndexedFile& file : m_index) {
		names.push_back(file.name);
	}
	return names;
}

// The caller holds m_mutex. An offer on a stream without a full login has no 387-byte sharer and
// is not indexed. Files are appended without a look at earlier ones, so one offered twice is
// listed and found twice.
void ServerDouble::IndexOffer(const std::string& payload, const std::string& sharer)
{
	// u32 count; per file: hash, u32 client id, u32 tag count, the tags.
	if (payload.size() < 4 || sharer.size() != kDestinationSize) {
		return;
	}
	const uint32_t count = GetU32(payload, 0);
	size_t pos = 4;
	// Each file needs 24 fixed bytes (16 + 4 + 4), so a count larger than the payload bears ends
	// the loop instead of reading past it.
	for (uint32_t i = 0; i < count && pos + kHashSize + 8 <= payload.size(); ++i) {
		IndexedFile file;
		file.hash = payload.substr(pos, kHashSize);
		file.sharer = sharer;
		const uint32_t tags = GetU32(payload, pos + kHashSize + 4);
		pos += kHashSize + 8;
		const size_t start = pos;
		for (uint32_t t = 0; t < tags; ++t) {
			uint8_t name = 0;
			std::string text;
			const size_t length = TagLength(payload, pos, name, text);
			if (length == 0) {
				// Without this tag's length the start of the next file is unknown; this file and
				// the rest are dropped, those before it stay indexed.
				return;
			}
			if (name == kFileNameTag && file.name.empty()) {
				file.name = text;
			}
			pos += length;
		}
		// A result entry holds its tag count in one byte.
		if (tags > 255) {
			return;
		}
		file.tagCount = static_cast<uint8_t>(tags);
		file.tags = payload.substr(start, pos - start);
		m_index.push_back(file);
	}
}

// The caller holds m_mutex, as m_index is read here.
std::vector<std::string> ServerDouble::AnswerFromIndex(const std::string& request) const
{
	std::vector<std::string> words;
	for (const std::string& term : StringTerms(request)) {
		for (const std::string& word : Words(term)) {
			words.push_back(word);
		}
	}
	std::vector<std::string> entries;
	// all_of is true for an empty list, so without this return a request with no words would match
	// every file.
	if (words.empty()) {
		return entries;
	}
	for (const IndexedFile& file : m_index) {
		const std::vector<std::string> nameWords = Words(file.name);
		const bool fits = std::all_of(words.begin(), words.end(), [&](const std::string& word) {
			// Whole words are compared, in any order and case: "sky blue" finds "Blue.Sky.avi" but
			// not "Bluesky.avi".
			return std::find(nameWords.begin(), nameWords.end(), word) != nameWords.end();
		});
		if (fits) {
			std::string entry = file.hash + file.sharer;
			entry.push_back(static_cast<char>(file.tagCount));
			entry += file.tags;
			entries.push_back(entry);
		}
	}
	return entries;
}

void ServerDouble::SetSearchAnswer(const std::vector<std::string>& entries)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_searchAnswer = entries;
}

// A datagram as a router takes it: its line and its payload in one write
// (i2pd loses a payload that comes in a read of its own).
void ServerDouble::SendDatagram(const std::string& to, const std::string& payload)
{
	const std::string write = "DATAGRAM SEND DESTINATION=" + to + " SIZE=" + std::to_string(payload.size()) + "\n" + payload;
	m_datagrams->SendBytes(write.data(), write.size());
}

void ServerDouble::RunDatagrams()
{
	while (m_running) {
		std::string line;
		if (!m_datagrams->ReadLine(line, kWaitMs)) {
			continue;
		}
		// "DATAGRAM RECEIVED DESTINATION=<sender> SIZE=<n>", then the bytes.
		const size_t destAt = line.find("DESTINATION=");
		const size_t sizeAt = line.find(" SIZE=");
		if (line.rfind("DATAGRAM RECEIVED", 0) != 0 || destAt == std::string::npos || sizeAt == std::string::npos) {
			continue;
		}
		const std::string sender = line.substr(destAt + 12, sizeAt - destAt - 12);
		// stoul stops at the first character that is no digit, so further fields behind the size
		// do not disturb it.
		const size_t size = std::stoul(line.substr(sizeAt + 6));
		std::string datagram;
		if (!m_datagrams->ReadBytes(datagram, size, 5000)) {
			// With part of a payload unread, the next line could not be found, so the datagram
			// side ends here.
			return;
		}
		if (datagram.size() < 2 || static_cast<uint8_t>(datagram[0]) != kProtocol) {
			continue;
		}
		const uint8_t opcode = static_cast<uint8_t>(datagram[1]);
		if (opcode == 0x98 || opcode == 0x92 || opcode == 0x90) {
			std::string answer;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				++m_searches;
				// Every entry gets its own protocol and opcode bytes, though all travel in one
				// datagram. With no answer set nothing is sent; the index serves stream searches
				// only.
				for (const std::string& entry : m_searchAnswer) {
					answer.push_back(static_cast<char>(kProtocol));
					answer.push_back(static_cast<char>(0x99));
					answer += entry;
				}
			}
			if (!answer.empty()) {
				SendDatagram(sender, answer);
			}
			continue;
		}
		if (datagram.size() < 6 || opcode != 0x96) {
			continue;
		}
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Counted before the silent check, so PingCount also shows pings left unanswered.
			++m_pings;
		}
		if (m_datagramsSilent) {
			continue;
		}
		std::string answer;
		answer.push_back(static_cast<char>(kProtocol));
		answer.push_back(static_cast<char>(0x97));
		// Echoes bytes 2 to 5 of the ping; the whole answer is 2 + 4 + 12 = 18 bytes.
		answer.append(datagram, 2, 4); // the challenge
		PutU32(answer, m_users);
		PutU32(answer, m_files);
		PutU32(answer, 1000); // user limit
		SendDatagram(sender, answer);
	}
}

size_t ServerDouble::LoginCount() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_logins;
}

std::vector<ServerDouble::Offer> ServerDouble::Offers() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_offers;
}

std::string ServerDouble::LastNick() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_lastNick;
}

void ServerDouble::Run()
{
	while (m_running) {
		std::shared_ptr<RawSamConnection> stream = std::make_shared<RawSamConnection>();
		std::string reply;
		if (!stream->ConnectAndHello(m_port, 5000)
			|| !stream->Request("STREAM ACCEPT ID=" + m_sessionId, reply, 5000)
			|| reply.find("RESULT=OK") == std::string::npos) {
			return;
		}
		std::string peer;
		// The bridge sends the peer's destination line once a client connects; the short waits let
		// Stop end an accept nobody answers.
		while (m_running && !stream->ReadLine(peer, kWaitMs)) {
		}
		if (!m_running) {
			return;
		}
		// Every client keeps its stream: each is served on a thread of its own.
		m_streamThreads.emplace_back([this, stream] { Serve(*stream); });
	}
}

bool ServerDouble::SendPacket(RawSamConnection& stream, uint8_t opcode, const std::string& payload)
{
	std::string frame;
	frame.push_back(static_cast<char>(kProtocol));
	// The length counts the opcode too: an empty payload is sent as length 1.
	PutU32(frame, static_cast<uint32_t>(payload.size() + 1));
	frame.push_back(static_cast<char>(opcode));
	frame += payload;
	return stream.SendBytes(frame.data(), frame.size());
}

void ServerDouble::Serve(RawSamConnection& stream)
{
	// The destination the client logged in with.
	std::string client;
	while (m_running) {
		std::string header;
		const auto start = std::chrono::steady_clock::now();
		if (!stream.ReadBytes(header, 6, kWaitMs)) {
			// A read that gave up well before its time found the stream gone.
			if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kWaitMs / 2)) {
				return;
			}
			continue;
		}
		const uint32_t length = GetU32(header, 1);
		const uint8_t protocol = static_cast<uint8_t>(header[0]);
		// A length of 0 would leave no room for the opcode already read with the header; the upper
		// limit bounds what one frame can make the double read.
		if ((protocol != kProtocol && protocol != kPacked) || length == 0 || length > 2000000) {
			return;
		}
		const uint8_t opcode = static_cast<uint8_t>(header[5]);
		std::string payload;
		if (length > 1 && !stream.ReadBytes(payload, length - 1, 5000)) {
			return;
		}
		if (protocol == kPacked) {
			// Only the payload is compressed; the opcode was read plain from the header.
			payload = Inflate(payload);
		}
		if (opcode == kLogin) {
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				// Recorded before the mode is looked at, so logins met with silence or a close
				// count as well.
				++m_logins;
				m_lastNick = FirstStringTag(payload);
			}
			if (payload.size() >= kHashSize + kDestinationSize) {
				client = payload.substr(kHashSize, kDestinationSize);
			}
			switch (m_mode.load()) {
				case LoginMode::Silent:
					break;
				case LoginMode::Close:
					return;
				case LoginMode::IdZero: {
					std::string answer;
					PutU32(answer, 0);
					PutU32(answer, 0);
					SendPacket(stream, kIdChange, answer);
					break;
				}
				case LoginMode::Answer: {
					// The explicit length of 43 is needed: built from a plain C string, the
					// message would end at its first zero byte.
					std::string message("\0\0server version 1.0\r\nWelcome to the double", 43);
					SendPacket(stream, kServerMessage, message);
					std::string answer;
					PutU32(answer, m_clientId);
					PutU32(answer, 0x0411);
					SendPacket(stream, kIdChange, answer);
					std::string status;
					PutU32(status, 2);
					PutU32(status, 10);
					SendPacket(stream, kServerStatus, status);
					break;
				}
			}
		} else if (opcode == kSearchRequest) {
			std::string answer;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_streamSearches.push_back(payload);
				if (m_searchSilent) {
					// Goes on with the next frame; leaving the block releases the lock.
					continue;
				}
				const std::vector<std::string> entries = m_searchAnswer.empty() ? AnswerFromIndex(payload) : m_searchAnswer;
				PutU32(answer, static_cast<uint32_t>(entries.size()));
				for (const std::string& entry : entries) {
					answer += entry;
				}
			}
			// Sent after the lock is released, so a slow client does not hold up the other
			// threads. A search without hits still gets an answer, with count 0.
			SendPacket(stream, kSearchResult, answer);
		} else if (opcode == kOfferFiles) {
			Offer offer;
			offer.fileCount = payload.size() >= 4 ? GetU32(payload, 0) : 0;
			offer.payload = payload;
			std::lock_guard<std::mutex> lock(m_mutex);
			// Each offer is recorded as it came, even one with no files or one IndexOffer turns
			// away.
			m_offers.push_back(offer);
			IndexOffer(payload, client);
		}
	}
}

} // namespace tolvo_test
