// Feeds bytes to the receiving side of both stream handshakes and to the
// packet framing behind them, through a packet socket on an in-memory
// stream.
//
// Byte 0 picks the end and the form of the input, byte 1 the size of each
// stream read (0: as much as asked). "Raw" inputs go onto the stream as they
// are; "keyed" inputs are encrypted with the right keys first (by the test
// model), so that the fuzzer gets past the key exchange and reaches the
// magic values, methods, padding and frames:
//   0 raw bytes to an incoming link (plain or the receiver's handshake)
//   1 keyed: a key part (4 bytes), then what the initiator encrypts
//   2 raw reply to an outgoing peer link
//   3 keyed reply to an outgoing peer link
//   4 raw answer to an outgoing server link
//   5 keyed answer to an outgoing server link: the server's secret exponent
//     (16 bytes), then what the server encrypts
// Once a link is established a packet is sent on it as well.
#include "base/Exceptions.h"
#include "base/Preferences.h"

#include "../tests/net/StreamTestSupport.h"

#include <wx/init.h>

#include <cstdlib>

namespace {

using namespace stream_test;

const uint8_t kHash[16] = {7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15};

void Require(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

void Run(const uint8_t* data, size_t size)
{
	const uint8_t mode = data[0] % 6;
	const Bytes body(data + 2, data + size);
	Wire in;
	Wire out;
	PipeSocket socket(in, out);
	if (data[1] != 0) {
		socket.readCap = data[1];
	}
	const CMD4Digest target(kHash);

	switch (mode) {
		case 0:
			in.Push(body);
			break;
		case 1: {
			if (body.size() < 4) {
				return;
			}
			const uint32_t keyPart = GetUInt32(body.data());
			ModelRc4 toReceiver(PeerKeys(kHash, keyPart).toReceiver);
			Bytes hello{0x77};
			hello.insert(hello.end(), body.begin(), body.begin() + 4);
			const Bytes rest = toReceiver.Crypt(Bytes(body.begin() + 4, body.end()));
			hello.insert(hello.end(), rest.begin(), rest.end());
			in.Push(hello);
			break;
		}
		case 2:
		case 3: {
			socket.ConfigureObfuscation(&target, true, false);
			socket.OnSend(0);
			if (mode == 2) {
				in.Push(body);
				break;
			}
			std::unique_ptr<ModelRc4> toReceiver;
			std::unique_ptr<ModelRc4> toInitiator;
			Require(ParsePeerHello(out.log, kHash, toReceiver, toInitiator).ok);
			in.Push(toInitiator->Crypt(body));
			break;
		}
		default: {
			socket.ConfigureObfuscation(nullptr, true, true);
			socket.OnSend(0);
			Require(out.log.size() >= 98);
			if (mode == 4) {
				in.Push(body);
				break;
			}
			if (body.size() < 16) {
				return;
			}
			const CryptoPP::Integer prime = Oakley1Prime();
			const CryptoPP::Integer exponent(body.data(), 16);
			const CryptoPP::Integer clientValue(&out.log[1], 96);
			Bytes answer(96);
			a_exp_b_mod_c(CryptoPP::Integer(2), exponent, prime).Encode(answer.data(), 96);
			ModelRc4 toInitiator(ServerKeys(a_exp_b_mod_c(clientValue, exponent, prime)).toInitiator);
			const Bytes rest = toInitiator.Crypt(Bytes(body.begin() + 16, body.end()));
			answer.insert(answer.end(), rest.begin(), rest.end());
			in.Push(answer);
			break;
		}
	}

	socket.ReadAll();
	for (int error : socket.errors) {
		Require(error >= 1 && error <= 4);
	}
	if (socket.GetCryptState() == CRYPT_ESTABLISHED || socket.GetCryptState() == CRYPT_NONE) {
		socket.OnSend(0);
		socket.SendPacket(new CProtocolPacket(0x01, 3, OP_EDONKEYPROT));
		const SendResult result = socket.Send(100000, 1300, false);
		Require(result.sentBytesControl <= 9);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	wxInitialize();
	CPreferenceStore::UserHash = CMD4Digest(kHash);
	CPreferenceStore::IsClientCryptLayerSupported = true;
	CPreferenceStore::CryptoPaddingLenght = 255;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	try {
		Run(data, size);
	} catch (const CVeskException&) {
	}
	return 0;
}
