// Feeds arbitrary bytes to the reader of an HTTP answer, cut into reads of
// chosen sizes, as a fetch's transfer loop does. Whatever arrives, the body
// handed back never passes the announced length or the size bound, nothing
// is handed back once the reader has ended, and a complete answer has
// exactly its announced length.
//
// Input: byte 0 is the read size (0 means everything at once; a read size
// of 1 to 255 otherwise), byte 1 picks the bounds (bit 0 a small body bound,
// bit 1 a small header bound); the rest is the proxy's answer.
#include "app/HTTPDownload.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	const size_t step = data[0];
	HTTPDownloadLimits limits;
	if (data[1] & 1) {
		limits.maxSize = 100;
	}
	if (data[1] & 2) {
		limits.maxHeaderSize = 64;
	}
	const char* answer = reinterpret_cast<const char*>(data + 2);
	const size_t length = size - 2;

	HTTPResponseReader reader(limits);
	std::string body;
	HTTPReadStatus status = HTTP_READ_MORE;
	bool ended = false;
	for (size_t offset = 0; offset < length;) {
		const size_t piece = step == 0 ? length - offset : std::min(step, length - offset);
		const char* out = nullptr;
		size_t outLength = 0;
		const HTTPReadStatus next = reader.Feed(answer + offset, piece, out, outLength);
		offset += piece;
		if (ended && (next != HTTP_READ_MORE || outLength != 0)) {
			std::abort(); // the reader took bytes after it had ended
		}
		if (outLength > 0) {
			if (out == nullptr) {
				std::abort();
			}
			body.append(out, outLength);
		}
		if (!ended && next != HTTP_READ_MORE) {
			ended = true;
			status = next;
		}
	}

	if (body.size() != reader.GetBodyReceived() || body.size() > limits.maxSize) {
		std::abort();
	}
	const int64_t announced = reader.GetContentLength();
	if (announced >= 0 && body.size() > static_cast<uint64_t>(announced)) {
		std::abort();
	}
	if (!body.empty() && (!reader.HeaderDone() || reader.GetStatus() < 200 || reader.GetStatus() > 299)) {
		std::abort(); // a body only after a readable 2xx header
	}
	if (status == HTTP_READ_COMPLETE && (announced < 0 || body.size() != static_cast<uint64_t>(announced))) {
		std::abort();
	}
	if (status == HTTP_READ_REFUSED && (reader.GetStatus() >= 200 && reader.GetStatus() <= 299)) {
		std::abort();
	}
	return 0;
}
