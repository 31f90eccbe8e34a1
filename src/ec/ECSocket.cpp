/*
 * Moves packets over a stream socket as frames of an 8-byte header (flags, then payload length)
 * and a payload that may be deflated. OnInput gathers a header, then its payload; ReadHeader and
 * ProcessPayload check and decode them, and a reply from OnPacketReceived goes to SendReply.
 * Outgoing packets pass through QueueFrame, which appends chunks to m_output, and OnOutput writes
 * that queue to the socket as far as it will take it. WritePacket leaves its reason in m_refusal,
 * which tells its callers a packet that could not be framed from a socket error.
 */
#include "ec/ECSocket.h"

#include "base/Logger.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Bits a header may never carry.
const uint32_t ForbiddenFlags = 0xFF7F7F08 | 0x40;
// Compression does not raise the size limit: an inflated payload may be as long as the longest
// plain one.
const size_t MaxAuthorizedInflated = CECSocket::MaxPacketLength;

void DebugLine(const wxString& text)
{
	AddDebugLogLineN(LOGCAT_EXTERNAL_CONNECT, text);
}

const char* ZlibResultName(int result)
{
	switch (result) {
		case Z_STREAM_END: return "Z_STREAM_END";
		case Z_NEED_DICT: return "Z_NEED_DICT";
		case Z_ERRNO: return "Z_ERRNO";
		case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
		case Z_DATA_ERROR: return "Z_DATA_ERROR";
		case Z_MEM_ERROR: return "Z_MEM_ERROR";
		case Z_BUF_ERROR: return "Z_BUF_ERROR";
		case Z_VERSION_ERROR: return "Z_VERSION_ERROR";
		default: return "Z_OK";
	}
}

void ShowZlibError(int result, const z_stream& stream)
{
	std::printf("ZLib operation returned %s\n", ZlibResultName(result));
	std::printf("ZLib error message: %s\n", stream.msg ? stream.msg : "(none)");
	std::printf("zstream state:\n\tnext_in=%p\n\tavail_in=%u\n\ttotal_in=%lu\n\tnext_out=%p\n\tavail_out=%u\n\ttotal_out=%lu\n",
		static_cast<const void*>(stream.next_in), stream.avail_in, stream.total_in,
		static_cast<const void*>(stream.next_out), stream.avail_out, stream.total_out);
	DebugLine(wxT("ZLib error"));
}

// Appends to an output queue in chunks of at most 2048 bytes, directly or
// through one deflate stream.
class ChunkWriter : public ECTagWriter {
public:
	ChunkWriter(std::deque<std::string>& queue, bool utf8, bool compress)
		: ECTagWriter(utf8), m_queue(queue), m_compress(compress)
	{
		if (m_compress) {
			// deflateInit reads the allocator fields; zeroed, they select zlib's own allocator.
			std::memset(&m_stream, 0, sizeof m_stream);
			if (deflateInit(&m_stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
				// Falls back to plain output. This also keeps the destructor from ending a stream
				// that was never set up.
				m_compress = false;
				m_failedInit = true;
			}
		}
	}

	~ChunkWriter() override
	{
		if (m_compress) {
			deflateEnd(&m_stream);
		}
	}

	bool Compressing() const { return m_compress; }
	bool FailedInit() const { return m_failedInit; }
	// The payload outgrew a frame; writing stopped there.
	bool Overflowed() const { return m_overflowed; }

	// Collects input until a chunk is full and drains it then. With 2048-byte chunks, 5000 bytes
	// cause two drains and leave 904 bytes in m_input, which go out only with Flush.
	bool WriteBuffer(const void* bytes, size_t count) override
	{
		const uint8_t* data = static_cast<const uint8_t*>(bytes);
		while (count > 0) {
			const size_t room = CECSocket::ChunkSize - m_input.size();
			const size_t take = std::min(room, count);
			m_input.append(reinterpret_cast<const char*>(data), take);
			data += take;
			count -= take;
			if (m_input.size() == CECSocket::ChunkSize && !Drain(false)) {
				return false;
			}
		}
		return true;
	}

	// The end of the packet: the rest of the input and the deflate end.
	bool Flush() { return Drain(true); }

	// Raw bytes in front of the payload (the header), never compressed.
	void Raw(const void* bytes, size_t count) { m_queue.emplace_back(static_cast<const char*>(bytes), count); }

private:
	// Counts payload bytes as they are queued: a payload that cannot fit a
	// frame is given up as soon as that is clear, not after it was built
	// whole.
	bool Count(size_t bytes)
	{
		// With compression these are the deflated bytes, so a tree larger than a frame can still
		// pass. The chunk is already queued when the limit is found exceeded; QueueFrame removes
		// it with the rest of the frame.
		m_payload += bytes;
		if (m_payload > CECSocket::MaxPacketLength) {
			m_overflowed = true;
			return false;
		}
		return true;
	}

	bool Drain(bool finish)
	{
		if (!m_compress) {
			if (!m_input.empty()) {
				const size_t size = m_input.size();
				m_queue.push_back(std::move(m_input));
				// A moved-from string has unspecified content, and the next WriteBuffer computes
				// its room from the size.
				m_input.clear();
				return Count(size);
			}
			return true;
		}
		// Flush may come with no input left; indexing an empty string at 0 is still valid, and
		// deflate then only finishes the stream.
		m_stream.next_in = reinterpret_cast<Bytef*>(&m_input[0]);
		m_stream.avail_in = uInt(m_input.size());
		const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
		uint8_t out[CECSocket::ChunkSize];
		int result;
		// A full output buffer means deflate may hold more, so it is called again with fresh room.
		// When finishing, the loop also runs on until Z_STREAM_END, because the stream is
		// incomplete without its trailer.
		do {
			m_stream.next_out = out;
			m_stream.avail_out = sizeof out;
			result = deflate(&m_stream, flush);
			// Z_BUF_ERROR is not treated as a failure: it only says that no progress was possible,
			// as when the previous pass filled the buffer exactly and nothing was left.
			if (result == Z_STREAM_ERROR) {
				ShowZlibError(result, m_stream);
				DebugLine(finish ? wxT("FlushBuffers: ZLib error") : wxT("WriteBuffer: ZLib error"));
				return false;
			}
			const size_t produced = sizeof out - m_stream.avail_out;
			if (produced > 0) {
				m_queue.emplace_back(reinterpret_cast<const char*>(out), produced);
				if (!Count(produced)) {
					return false;
				}
			}
		} while (m_stream.avail_out == 0 || (finish && result != Z_STREAM_END));
		m_input.clear();
		return true;
	}

	std::deque<std::string>& m_queue;
	bool m_compress;
	bool m_failedInit = false;
	bool m_overflowed = false;
	size_t m_payload = 0;
	z_stream m_stream;
	std::string m_input;
};

// Why a frame was not queued.
enum FrameRefusal {
	FRAME_QUEUED,
	// Longer than a frame may be in the encoding used.
	FRAME_TOO_LARGE,
	// A list longer than its count field holds: no encoding carries it.
	FRAME_TOO_MANY_ENTRIES,
	// Not encodable (a number beyond its field, a compressor error).
	FRAME_NOT_ENCODABLE
};

// Frames a packet into the queue; the payload length, or 0 with the queue
// left as it was and the reason in refusal. sentFlags: the header flags
// chosen.
size_t QueueFrame(std::deque<std::string>& queue, const CECMessage& packet, uint32_t acceptedFlags,
	FrameRefusal& refusal, uint32_t& sentFlags)
{
	uint32_t flags = CECSocket::SendFlags(packet, acceptedFlags);
	// Frames queued earlier may still be waiting, so this index marks where the new one begins and
	// how far a failure has to roll back.
	const size_t start = queue.size();
	size_t length = 0;
	refusal = FRAME_QUEUED;
	{
		ChunkWriter writer(queue, (flags & EC_FLAG_UTF8_NUMBERS) != 0, (flags & EC_FLAG_ZLIB) != 0);
		if (writer.FailedInit()) {
			// The header must describe the payload that follows, so the bit goes before the header
			// is built. SendFlags does not combine zlib with UTF-8 numbers, so the fallback is
			// plain data with neither encoding.
			flags &= ~uint32_t(EC_FLAG_ZLIB);
		}
		sentFlags = flags;
		// The length bytes stay zero until the payload is written, since a deflated size is not
		// known in advance.
		const uint8_t header[8] = {uint8_t(flags >> 24), uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags),
			0, 0, 0, 0};
		writer.Raw(header, sizeof header);
		if (!writer.WritePacket(packet) || !writer.Flush()) {
			queue.erase(queue.begin() + std::ptrdiff_t(start), queue.end());
			// An overfull list is the reason that holds whatever the
			// encoding, even when the frame filled up before it was reached.
			if (writer.MetOverfullList() || packet.HasOverfullList()) {
				refusal = FRAME_TOO_MANY_ENTRIES;
				return 0;
			}
			// A length field past its range is a tree far beyond a frame too.
			const bool tooLarge = writer.Overflowed()
				|| (!writer.Compressing() && packet.GetTagLen() > CECSocket::MaxPacketLength);
			// Compressed output is judged by the bytes actually produced; the tag length counts
			// only for plain output, where it measures what would be sent.
			refusal = tooLarge ? FRAME_TOO_LARGE : FRAME_NOT_ENCODABLE;
			return 0;
		}
		for (size_t i = start; i < queue.size(); ++i) {
			length += queue[i].size();
		}
		length -= sizeof header;
	}
	if (length > CECSocket::MaxPacketLength) {
		// The other side would refuse it.
		queue.erase(queue.begin() + std::ptrdiff_t(start), queue.end());
		refusal = FRAME_TOO_LARGE;
		return 0;
	}
	// The header travels in one write with the payload's first chunk: a
	// lone 8-byte segment would wait for the peer's delayed ACK.
	if (queue.size() > start + 1) {
		// The header stays at the front of the merged chunk, so the length can still be patched at
		// bytes 4 to 7.
		queue[start] += queue[start + 1];
		queue.erase(queue.begin() + std::ptrdiff_t(start + 1));
	}
	std::string& header = queue[start];
	// Most significant byte first, as for the flags: 5000 is 0x1388 and goes out as 00 00 13 88.
	header[4] = char(length >> 24);
	header[5] = char(length >> 16);
	header[6] = char(length >> 8);
	header[7] = char(length);
	return length;
}

// The reason of a refusal as the other side and the log read it.
wxString RefusalText(FrameRefusal refusal, uint32_t sentFlags, uint32_t acceptedFlags)
{
	if (refusal == FRAME_TOO_MANY_ENTRIES) {
		return wxString::Format(wxT("The answer has more than %u entries in one list, more than one answer can carry."),
			unsigned(CECDataTag::MaxChildren));
	}
	if (refusal != FRAME_TOO_LARGE) {
		return wxT("The answer could not be encoded.");
	}
	if (sentFlags & EC_FLAG_ZLIB) {
		return wxString::Format(wxT("The answer is larger than the %u bytes a frame may carry, even compressed."),
			unsigned(CECSocket::MaxPacketLength));
	}
	// The peer accepts zlib but the frame went out plain, for example because deflateInit failed.
	// Advising it to offer zlib would be wrong here.
	if (acceptedFlags & EC_FLAG_ZLIB) {
		return wxString::Format(wxT("The answer is larger than the %u bytes a frame may carry and could not be compressed."),
			unsigned(CECSocket::MaxPacketLength));
	}
	return wxString::Format(wxT("The answer is larger than the %u bytes a frame may carry; a front-end that offers zlib receives it compressed."),
		unsigned(CECSocket::MaxPacketLength));
}

} // namespace

// The input buffer has its pre-login size from the start, because ReadHeader closes an
// unauthorized connection rather than resize it.
CECSocket::CECSocket(bool eventDriven) : m_eventDriven(eventDriven), m_input(MaxUnauthorizedLength) {}

CECSocket::~CECSocket() = default;

std::unique_ptr<CECMessage> CECSocket::OnPacketReceived(const CECMessage&, uint32_t)
{
	// Without an override a packet is decoded and dropped: a null result means that no reply is
	// sent.
	return nullptr;
}

bool CECSocket::FlagsValid(uint32_t flags, bool authorized, uint32_t acceptedFlags)
{
	if ((flags & EC_FLAG_BLANK) == 0 || (flags & ForbiddenFlags) != 0) {
		return false;
	}
	// Before the login only what this side has accepted: an unauthenticated
	// peer gets no inflater and no UTF-8 decoder it did not negotiate.
	const uint32_t encoding = flags & (EC_FLAG_ZLIB | EC_FLAG_UTF8_NUMBERS);
	// If only UTF-8 numbers were accepted, a zlib frame leaves the zlib bit after the mask and is
	// refused before login. After login the same frame passes, whatever was accepted.
	return authorized || (encoding & ~acceptedFlags) == 0;
}

bool CECSocket::DecodePayload(uint32_t flags, const uint8_t* payload, size_t size, size_t maxInflated,
	CECMessage& packet)
{
	const bool utf8 = (flags & EC_FLAG_UTF8_NUMBERS) != 0;
	if ((flags & EC_FLAG_ZLIB) == 0) {
		ECTagReader reader(payload, size, utf8);
		return reader.ReadPacket(packet);
	}
	z_stream stream;
	// inflateInit reads the allocator and input fields, so they must be set beforehand; zero means
	// the default allocator and no input yet.
	std::memset(&stream, 0, sizeof stream);
	if (inflateInit(&stream) != Z_OK) {
		ShowZlibError(Z_MEM_ERROR, stream);
		DebugLine(wxT("ReadPacket: zlib error"));
		std::printf("ReadPacket: failed zlib init\n");
		return false;
	}
	// Inflated in steps, never past the limit: a small frame must not
	// become a large allocation.
	std::vector<uint8_t> plain;
	stream.next_in = const_cast<Bytef*>(payload);
	stream.avail_in = uInt(size);
	bool ok = true;
	while (true) {
		if (plain.size() >= maxInflated) {
			// Full: fine only when no further byte comes out.
			while (true) {
				// A stream that inflates to exactly the limit may still have its trailer unread.
				// One spare byte lets inflate consume that, and if the byte gets filled the
				// payload is too long.
				uint8_t probe;
				stream.next_out = &probe;
				stream.avail_out = 1;
				const int result = inflate(&stream, Z_SYNC_FLUSH);
				if (stream.avail_out == 0) {
					DebugLine(wxString::Format(wxT("ReadPacket: payload inflates past %u bytes"), unsigned(maxInflated)));
					ok = false;
					break;
				}
				if (result == Z_STREAM_END || result == Z_BUF_ERROR || stream.avail_in == 0) {
					break;
				}
				if (result != Z_OK) {
					ShowZlibError(result, stream);
					DebugLine(wxT("ReadBuffer: ZLib error"));
					ok = false;
					break;
				}
			}
			break;
		}
		// The buffer doubles after the first step, to 2048, 4096 and 8192 bytes with 2048-byte
		// chunks, and the last step is cut to what the limit leaves. The allocation thus follows
		// the data actually inflated.
		const size_t step = std::min<size_t>(maxInflated - plain.size(), std::max<size_t>(ChunkSize, plain.size()));
		const size_t before = plain.size();
		plain.resize(before + step);
		stream.next_out = plain.data() + before;
		stream.avail_out = uInt(step);
		const int result = inflate(&stream, Z_SYNC_FLUSH);
		// Cuts off the unused part of the step. Otherwise its zeros would be parsed as packet data
		// and the next step would start behind a gap.
		plain.resize(before + (step - stream.avail_out));
		if (result == Z_STREAM_END || result == Z_BUF_ERROR) {
			break; // the end, or no progress possible (input used up)
		}
		if (result != Z_OK) {
			ShowZlibError(result, stream);
			DebugLine(wxT("ReadBuffer: ZLib error"));
			ok = false;
			break;
		}
		// With the input used up and room to spare, inflate has nothing pending. Had the output
		// been filled, more could follow, so that case goes round again.
		if (stream.avail_in == 0 && stream.avail_out > 0) {
			break;
		}
	}
	// Every way out of the loop leads here, so the inflate state is released on errors too.
	inflateEnd(&stream);
	if (!ok) {
		return false;
	}
	ECTagReader reader(plain.data(), plain.size(), utf8);
	return reader.ReadPacket(packet);
}

uint32_t CECSocket::SendFlags(const CECMessage& packet, uint32_t acceptedFlags)
{
	// Large packets are deflated if the peer takes zlib; the others get UTF-8 numbers. Masking
	// with acceptedFlags drops what the peer did not accept: a small packet to a peer that takes
	// only zlib goes out with the blank flag alone.
	const bool large = packet.GetTagLen() > CompressionThreshold;
	const uint32_t wanted = large && (acceptedFlags & EC_FLAG_ZLIB) ? (EC_FLAG_BLANK | EC_FLAG_ZLIB)
		: (EC_FLAG_BLANK | EC_FLAG_UTF8_NUMBERS);
	return (wanted & acceptedFlags) | EC_FLAG_BLANK;
}

std::string CECSocket::EncodeFrame(const CECMessage& packet, uint32_t acceptedFlags)
{
	std::deque<std::string> queue;
	FrameRefusal refusal;
	uint32_t sentFlags;
	// A refused frame leaves this local queue empty, and the caller gets an empty string without
	// the reason.
	if (QueueFrame(queue, packet, acceptedFlags, refusal, sentFlags) == 0 && queue.empty()) {
		return std::string();
	}
	std::string frame;
	for (const std::string& chunk : queue) {
		frame += chunk;
	}
	return frame;
}

wxString CECSocket::GetLastErrorText() const
{
	static const wxChar* const texts[] = {wxT("No error happened"), wxT("Invalid operation"),
		wxT("Input/Output error"), wxT("Invalid address passed to wxSocket"), wxT("Invalid socket (uninitialized)"),
		wxT("No corresponding host"), wxT("Invalid port"), wxT("The socket is non-blocking and the operation would block"),
		wxT("The timeout for this operation expired"), wxT("Memory exhausted")};
	// SocketLastError is not a const method, hence the cast. Its codes 0 to 9 index the table
	// above.
	const int code = const_cast<CECSocket*>(this)->SocketLastError();
	if (code >= 0 && code <= 9) {
		return texts[code];
	}
	return wxString::Format(wxT("Error code %d unknown."), code);
}

bool CECSocket::SocketRealError()
{
	if (!SocketHasError()) {
		return false;
	}
	const int code = SocketLastError();
	// Code 7 is the would-block entry in the GetLastErrorText table. It is normal on a
	// non-blocking socket and must not end the connection.
	return code != 0 && code != 7;
}

void CECSocket::CloseAfterError(const wxString& reason)
{
	if (!reason.empty()) {
		DebugLine(reason);
	}
	// Ends the loop in OnInput, which would otherwise go on to read from the closed socket after
	// ProcessPayload returns.
	m_inputClosed = true;
	SocketClose();
}

bool CECSocket::ReadHeader()
{
	m_receivedFlags = (uint32_t(m_header[0]) << 24) | (uint32_t(m_header[1]) << 16) | (uint32_t(m_header[2]) << 8)
		| m_header[3];
	m_payloadLength = (uint32_t(m_header[4]) << 24) | (uint32_t(m_header[5]) << 16) | (uint32_t(m_header[6]) << 8)
		| m_header[7];
	// Checked before the buffer is touched, so a length field alone cannot cause an allocation
	// beyond the frame limit.
	if (m_payloadLength > MaxPacketLength) {
		CloseAfterError(wxString::Format(wxT("ReadHeader: packet too big: %u"), unsigned(m_payloadLength)));
		return false;
	}
	// The buffer is kept if the payload fits and leaves at most 20480 bytes unused. With 30000
	// bytes, a payload of 9520 keeps it and one of 9519 has it replaced, so one big packet does
	// not hold its memory for good.
	if (m_input.size() < m_payloadLength || m_input.size() > size_t(m_payloadLength) + 20480) {
		if (!IsAuthorized()) {
			CloseAfterError(wxString::Format(wxT("ReadHeader: resize (%u -> %u) on non autorized socket"),
				unsigned(m_input.size()), unsigned(m_payloadLength)));
			return false;
		}
		m_input.assign(std::max<size_t>(m_payloadLength, MaxUnauthorizedLength), 0);
		// Assigning a smaller size keeps the old capacity; this asks for the memory back.
		m_input.shrink_to_fit();
	}
	if (m_payloadLength == 0) {
		// No opcode: nothing can be read.
		CloseAfterError(wxT("ReadPacket: error in packet read"));
		return false;
	}
	DebugLine(wxString::Format(wxT("< %u ..."), unsigned(m_payloadLength)));
	return true;
}

void CECSocket::ProcessPayload()
{
	const bool authorized = IsAuthorized();
	if (!FlagsValid(m_receivedFlags, authorized, m_acceptedFlags)) {
		std::printf("ReadPacket: packet have invalid flags %u\n", unsigned(m_receivedFlags));
		CloseAfterError(wxT("ReadPacket: protocol error"));
		return;
	}
	CECMessage packet;
	// The frame length was checked in ReadHeader; this bounds what a compressed payload may expand
	// to, with a separate limit before login.
	const size_t maxInflated = authorized ? MaxAuthorizedInflated : MaxUnauthorizedLength;
	if (!DecodePayload(m_receivedFlags, m_input.data(), m_payloadLength, maxInflated, packet)) {
		std::printf("ReadPacket: error in packet read\n");
		CloseAfterError(wxT("ReadPacket: error in packet read"));
		return;
	}
	std::unique_ptr<CECMessage> reply = OnPacketReceived(packet, m_payloadLength);
	if (reply) {
		SendReply(packet, *reply);
	}
}

void CECSocket::SendReply(const CECMessage& request, const CECMessage& reply)
{
	// A zero with an empty m_refusal is a socket error, where a failure message could not be
	// delivered either.
	if (WritePacket(reply) == 0 && !m_refusal.empty()) {
		// A copy is needed: the second WritePacket clears m_refusal before the packet with this
		// text is framed.
		const wxString reason = m_refusal;
		AddLogLineN(wxString::Format(wxT("External Connection: the answer 0x%x to request 0x%x was not sent: %s"),
			unsigned(reply.GetOpCode()), unsigned(request.GetOpCode()), reason));
		OnReplyRefused();
		CECMessage failed(ECOP_FAILED);
		failed.AddTag(CECDataTag(ECT_STRING, reason));
		WritePacket(failed);
	}
	// WritePacket only queues; the sending starts here.
	OnOutput();
}

// False means a socket error. An update that cannot be framed is logged and skipped, yet counts as
// handled, so the caller can carry on. A queued update is not sent until OnOutput runs.
bool CECSocket::WriteUpdate(const CECMessage& packet)
{
	if (WritePacket(packet) != 0) {
		return true;
	}
	if (m_refusal.empty()) {
		return false;
	}
	AddLogLineN(wxString::Format(wxT("External Connection: the update 0x%x was left out: %s"),
		unsigned(packet.GetOpCode()), m_refusal));
	return true;
}

void CECSocket::OnInput()
{
	while (!m_inputClosed) {
		uint8_t* target = m_inHeader ? m_header : m_input.data();
		// Reads may come in pieces: a header arriving as 3 and then 5 bytes leaves m_received at 3
		// and m_wanted at 5 in between, and the next read continues behind the first part.
		SocketRead(target + m_received, m_wanted);
		if (SocketRealError()) {
			DebugLine(wxT("OnInput: socket error"));
			OnError();
			return;
		}
		const uint32_t count = SocketLastCount();
		// Nothing available now. The position is kept in the members, so the next call resumes in
		// the middle of a header or payload.
		if (count == 0) {
			return;
		}
		m_received += count;
		m_wanted -= count;
		if (m_wanted > 0) {
			continue;
		}
		m_received = 0;
		if (m_inHeader) {
			if (!ReadHeader()) {
				DebugLine(wxT("OnInput: header error"));
				return;
			}
			m_inHeader = false;
			// ReadHeader has refused an empty payload, so at least one byte is wanted here.
			m_wanted = m_payloadLength;
		} else {
			// The state is set for the next header before the packet is handled, so it is already
			// consistent when OnPacketReceived runs.
			m_inHeader = true;
			m_wanted = 8;
			ProcessPayload();
		}
	}
}

size_t CECSocket::WritePacket(const CECMessage& packet)
{
	// Callers read an empty m_refusal as a socket error, so a reason from an earlier packet must
	// not survive.
	m_refusal.clear();
	if (SocketRealError()) {
		OnError();
		return 0;
	}
	FrameRefusal refusal;
	uint32_t sentFlags;
	// The frame goes behind what is already queued, so a partly sent front chunk and
	// m_outputOffset stay valid.
	const size_t length = QueueFrame(m_output, packet, m_acceptedFlags, refusal, sentFlags);
	if (length == 0) {
		m_refusal = RefusalText(refusal, sentFlags, m_acceptedFlags);
		DebugLine(wxString::Format(wxT("WritePacket: packet 0x%x not sent: %s"), unsigned(packet.GetOpCode()), m_refusal));
	}
	return length;
}

void CECSocket::OnOutput()
{
	while (true) {
		if (m_output.empty()) {
			OnOutputQueueEmpty();
			return;
		}
		const std::string& chunk = m_output.front();
		SocketWrite(chunk.data() + m_outputOffset, uint32_t(chunk.size() - m_outputOffset));
		if (SocketRealError()) {
			DebugLine(wxT("OnOutput: socket error"));
			OnError();
			return;
		}
		// A write that would block may still have taken a part.
		const uint32_t written = SocketLastCount();
		// The front chunk stays queued until its last byte is taken. If 500 of 2048 bytes were
		// written, the next write starts at offset 500.
		m_outputOffset += written;
		if (m_outputOffset >= chunk.size()) {
			m_output.pop_front();
			m_outputOffset = 0;
			continue;
		}
		// A short write without an error is simply continued; only no progress or a would-block
		// leads to the waiting below.
		if (written > 0 && !SocketHasError()) {
			continue;
		}
		// Would block.
		if (m_eventDriven) {
			// The rest stays in m_output, and a later call picks it up at m_outputOffset.
			return;
		}
		// A wait that merely times out is no failure: the loop tries the write again. Only a real
		// socket error ends it.
		if (!SocketWaitWrite(10, 0) && SocketRealError()) {
			DebugLine(wxT("OnOutput: socket error in sync wait"));
			OnError();
			OnOutputQueueEmpty();
			return;
		}
	}
}
