// External Connections: logins per second against the EC server on
// loopback (the whole exchange: login request, salt, password hash, answer),
// and framing a tree of 100000 tags (encoding and decoding, plain and
// compressed).
//
// With "--write-tree DIR" the program only writes the plain payload of that
// tree to DIR/ec_tree.bin and its compressed frame payload to
// DIR/ec_tree.zlib, for a comparison with Python's zlib on the same bytes;
// see ec_vs_python_zlib.sh.

#include "ec/ECSocket.h"
#include "ec/ExternalConn.h"

#include "base/Preferences.h"
#include "support/EventLoopFixture.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// 1000 downloads of 99 values each: numbers, names and hashes, as the
// lists of a remote front-end carry them.
CECMessage Tree()
{
	CECMessage packet(ECOP_DOWNLOAD_QUEUE);
	uint8_t hash[16] = {};
	for (uint32_t file = 0; file < 1000; ++file) {
		CECDataTag download(ECT_DOWNLOAD, uint64_t(file));
		for (uint32_t value = 0; value < 33; ++value) {
			download.AddTag(CECDataTag(uint16_t(ECT_FILE_SOURCES + value), uint64_t(file * 7919u + value * 104729u)));
			download.AddTag(CECDataTag(ECT_FILE_NAME, wxString::Format(wxT("file %u part %u.mkv"), file, value)));
			hash[value % 16] = uint8_t(file + value);
			download.AddTag(CECDataTag::Hash(ECT_FILE_HASH, hash));
		}
		packet.AddTag(download);
	}
	return packet;
}

uint32_t Flags(const std::string& frame)
{
	return (uint32_t(uint8_t(frame[0])) << 24) | (uint32_t(uint8_t(frame[1])) << 16) | (uint32_t(uint8_t(frame[2])) << 8)
		| uint8_t(frame[3]);
}

void BM_ECEncodeTree(benchmark::State& state)
{
	const CECMessage tree = Tree();
	const uint32_t accepted = uint32_t(state.range(0));
	size_t bytes = 0;
	for (auto _ : state) {
		const std::string frame = CECSocket::EncodeFrame(tree, accepted);
		bytes = frame.size();
		benchmark::DoNotOptimize(frame.data());
	}
	state.counters["frame_bytes"] = double(bytes);
	state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_ECEncodeTree)->Arg(0x20)->Arg(0x22)->Arg(0x21)->Unit(benchmark::kMillisecond);

void BM_ECDecodeTree(benchmark::State& state)
{
	const std::string frame = CECSocket::EncodeFrame(Tree(), uint32_t(state.range(0)));
	const uint32_t flags = Flags(frame);
	for (auto _ : state) {
		CECMessage packet;
		const bool ok = CECSocket::DecodePayload(flags, reinterpret_cast<const uint8_t*>(frame.data()) + 8,
			frame.size() - 8, CECSocket::MaxPacketLength, packet);
		benchmark::DoNotOptimize(ok);
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_ECDecodeTree)->Arg(0x20)->Arg(0x22)->Arg(0x21)->Unit(benchmark::kMillisecond);

// One blocking frame read of the client thread.
std::string ReadFrame(int fd)
{
	std::string bytes;
	char buffer[4096];
	while (true) {
		if (bytes.size() >= 8) {
			const uint32_t length = (uint32_t(uint8_t(bytes[4])) << 24) | (uint32_t(uint8_t(bytes[5])) << 16)
				| (uint32_t(uint8_t(bytes[6])) << 8) | uint8_t(bytes[7]);
			if (bytes.size() >= 8 + size_t(length)) {
				return bytes;
			}
		}
		const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
		if (got <= 0) {
			return bytes;
		}
		bytes.append(buffer, size_t(got));
	}
}

// One whole login from a client thread; true for AUTH_OK.
bool LoginOnce(const sockaddr_in& address, const wxString& stored)
{
	const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
	if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
		::close(fd);
		return false;
	}
	CECMessage hello(ECOP_AUTH_REQUEST);
	hello.AddTag(CECDataTag(ECT_CLIENT_NAME, "bench"));
	hello.AddTag(CECDataTag(ECT_PROTOCOL_VERSION, uint64_t(0x0204)));
	const std::string helloFrame = CECSocket::EncodeFrame(hello, 0x20);
	::send(fd, helloFrame.data(), helloFrame.size(), MSG_NOSIGNAL);
	const std::string saltFrame = ReadFrame(fd);
	CECMessage salt;
	bool ok = saltFrame.size() > 8
		&& CECSocket::DecodePayload(Flags(saltFrame), reinterpret_cast<const uint8_t*>(saltFrame.data()) + 8,
			saltFrame.size() - 8, CECSocket::MaxPacketLength, salt);
	if (ok) {
		uint8_t digest[16];
		ECLoginDigest(stored, salt.GetTagByNameSafe(ECT_SALT).GetInt(), digest);
		CECMessage login(ECOP_AUTH_PASSWORD);
		login.AddTag(CECDataTag::Hash(ECT_PASSWORD, digest));
		const std::string loginFrame = CECSocket::EncodeFrame(login, 0x20);
		::send(fd, loginFrame.data(), loginFrame.size(), MSG_NOSIGNAL);
		const std::string answer = ReadFrame(fd);
		ok = answer.size() > 8 && uint8_t(answer[8]) == ECOP_AUTH_OK;
	}
	::close(fd);
	return ok;
}

// The server runs on this thread's event loop, the client on its own
// thread, as a front-end would.
void BM_ECLogin(benchmark::State& state)
{
	tolvo_test::EventLoopFixture loop;
	const bool accept = CPreferenceStore::AcceptExternalConnections;
	const wxString password = CPreferenceStore::ECPassword;
	CPreferenceStore::AcceptExternalConnections = true;
	CPreferenceStore::ECPassword = wxT("5ebe2294ecd0e0f08eab7690d2a6ee69");
	wxString message;
	{
		ExternalConn server(wxString(), 0, message);
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_port = htons(server.GetListenPort());
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		const wxString stored = CPreferenceStore::ECPassword;
		for (auto _ : state) {
			std::atomic<int> result{-1};
			std::thread client([&]() { result = LoginOnce(address, stored) ? 1 : 0; });
			while (result < 0) {
				loop.Pump(0);
			}
			client.join();
			if (result == 0) {
				state.SkipWithError("login refused");
				break;
			}
		}
		loop.PumpFor(50);
	}
	CPreferenceStore::AcceptExternalConnections = accept;
	CPreferenceStore::ECPassword = password;
	state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ECLogin)->Unit(benchmark::kMicrosecond)->UseRealTime();

int WriteTree(const char* dir)
{
	const CECMessage tree = Tree();
	ECStringTagWriter plain(false);
	plain.WritePacket(tree);
	const std::string frame = CECSocket::EncodeFrame(tree, 0x21);
	const std::string paths[2] = {std::string(dir) + "/ec_tree.bin", std::string(dir) + "/ec_tree.zlib"};
	const std::string* contents[2] = {&plain.bytes, nullptr};
	const std::string compressed = frame.substr(8);
	contents[1] = &compressed;
	for (int i = 0; i < 2; ++i) {
		FILE* file = std::fopen(paths[i].c_str(), "wb");
		if (!file || std::fwrite(contents[i]->data(), 1, contents[i]->size(), file) != contents[i]->size()) {
			std::perror(paths[i].c_str());
			return 1;
		}
		std::fclose(file);
		std::printf("%s: %zu bytes\n", paths[i].c_str(), contents[i]->size());
	}
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	return tolvo_bench::RunBenchmarksOr(argc, argv, "--write-tree", WriteTree);
}
