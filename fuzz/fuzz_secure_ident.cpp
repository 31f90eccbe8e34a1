// The identification packets of a peer driven by hostile input: requests
// with their challenges, public keys and signatures in any order, size and
// version, from a peer that announced any capability. The node has a key of
// its own. No input may be taken as a verified identity (nobody but the
// holder of a private key can sign), leave a request state other than 0, 1
// or 2, or reach past a packet.
//
// Input: byte 0 holds the peer's capability (bits 0-1); then packets, each a
// selector byte (0 state, 1 public key, 2 signature, 3 the info packets are
// complete again), a length byte and that many body bytes.

#include "FuzzSetup.h"

#include "app/App.h"
#include "base/Preferences.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/PeerClient.h"

#include <wx/dir.h>
#include <wx/filefn.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const wxString& Folder()
{
	static const wxString folder = [] {
		char pattern[] = "/tmp/tolvo-fuzz-ident-XXXXXX";
		const char* made = ::mkdtemp(pattern);
		if (!made) {
			std::abort();
		}
		static std::string path = made;
		std::atexit([] {
			wxArrayString names;
			wxDir::GetAllFiles(wxString::FromUTF8(path.c_str()), &names, wxEmptyString, wxDIR_FILES);
			for (const wxString& name : names) {
				wxRemoveFile(name);
			}
			::rmdir(path.c_str());
		});
		return wxString::FromUTF8(made);
	}();
	return folder;
}

CdarnoApp& App()
{
	static CdarnoApp* app = [] {
		CdarnoApp* made = new CdarnoApp();
		made->clientList = new CClientList();
		CPreferenceStore::UseSecIdent = true;
		made->clientCredits = new CClientCreditsList(Folder());
		made->clientCredits->LoadOrCreateKey();
		if (!made->clientCredits->HasOwnKey()) {
			std::abort();
		}
		return made;
	}();
	return *app;
}

void PutU32(std::string& out, uint32_t value)
{
	for (int i = 0; i < 4; ++i) {
		out += static_cast<char>((value >> (8 * i)) & 0xFF);
	}
}

// A hello body of a family peer: hash, name, version word and options.
std::string HelloBody(uint8_t support)
{
	std::string out(1, '\x10');
	std::string hash(16, '\x42');
	hash[5] = 14;
	hash[14] = 111;
	out += hash;
	PutU32(out, 3);
	auto tagHead = [&](uint8_t type, uint8_t id) {
		out += static_cast<char>(type | 0x80);
		out += static_cast<char>(id);
		PutU32(out, 1);
	};
	tagHead(0x02, 0x10);
	out += '\x04';
	out += '\x00';
	out += "fuzz";
	tagHead(0x03, 0x15);
	PutU32(out, 0x07040D00);
	tagHead(0x03, 0x14);
	PutU32(out, 0x34103212u | (static_cast<uint32_t>(support) << 16));
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	CdarnoApp& app = App();
	{
		CClientTCPSocket* socket = new CClientTCPSocket(nullptr);
		CClientRef client(new CPeerClient(socket));
		socket->SetClient(client.Get());
		const std::string hello = HelloBody(data[0] & 3);
		client->HandleHello(reinterpret_cast<const uint8_t*>(hello.data()), static_cast<uint32_t>(hello.size()));
		if (!client->GetCredits()) {
			std::abort();
		}
		client->OnInfoPacketsComplete();
		size_t at = 1;
		while (at + 2 <= size) {
			const uint8_t selector = data[at] & 3;
			const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
			// A copy of just the packet, so that a read past it is caught.
			const std::vector<uint8_t> body(data + at + 2, data + at + 2 + length);
			const uint8_t* bytes = body.empty() ? nullptr : body.data();
			static const uint8_t none = 0;
			if (!bytes) {
				bytes = &none;
			}
			const uint32_t bodySize = static_cast<uint32_t>(length);
			switch (selector) {
				case 0: {
					client->HandleSecIdentState(bytes, bodySize);
					const int32_t request = client->CheckSecIdentCapability();
					if (request < 0 || request > 2) {
						std::abort();
					}
					if (request == 1) {
						client->SendSignature();
					} else if (request == 2) {
						client->SendPublicKey();
						client->SendSignature();
					}
					break;
				}
				case 1:
					client->ProcessPublicKeyPacket(bytes, bodySize);
					break;
				case 2:
					client->HandleSignature(bytes, bodySize);
					break;
				default:
					client->OnInfoPacketsComplete();
					break;
			}
			if (client->IsIdentVerified() || client->GetCredits()->GetStoredIdentState() == IS_IDENTIFIED) {
				std::abort();
			}
			at += 2 + length;
		}
		socket->DetachAndDestroy();
	}
	app.clientCredits->DeleteAll();
	return 0;
}
