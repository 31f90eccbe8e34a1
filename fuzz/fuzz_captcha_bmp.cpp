// Reads arbitrary bytes as a captcha a peer sent (a BMP file) and as the
// payload of a chat message. A file taken must be inside the bounds with
// every pixel decoded; a message must fit its length field and be cut to
// 450 characters.
#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "peers/Captcha.h"
#include "peers/ClientTCPSocket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	CCaptchaImage image;
	if (captcha::CheckAndDecodeBmp(data, size, image) == captcha::BmpCheck::OK) {
		if (size < captcha::MIN_FILE_SIZE || size > captcha::MAX_FILE_SIZE || image.width < captcha::MIN_WIDTH
			|| image.width > captcha::MAX_WIDTH || image.height < captcha::MIN_HEIGHT
			|| image.height > captcha::MAX_HEIGHT || image.pixels.size() != size_t(image.width) * image.height
			|| image.bmp.size() != size || std::memcmp(image.bmp.data(), data, size) != 0) {
			std::abort();
		}
	}
	if (size <= 0xFFFF + 2) {
		for (bool utf8 : {false, true}) {
			try {
				size_t cut = 0;
				const wxString text = ReadChatMessage(data, static_cast<uint32_t>(size), utf8, &cut);
				if (text.length() > 450 || size < 2 || size_t(data[0] | (data[1] << 8)) + 2 != size) {
					std::abort();
				}
			} catch (const wxString&) {
			} catch (const CVeskException&) {
			}
		}
	}
	return 0;
}
