#include "support/ProgramHelpers.h"

#include "base/I2PAddress.h"
#include "base/MemFile.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/MemFileBytes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvo_test {

std::string KeyLine(const std::string& name, const std::string& value)
{
	return value.empty() ? std::string() : name + "=" + value + "\n";
}

void ConfigureNode(const std::string& dir, uint16_t port, const std::string& i2pLines,
	const std::string& pexilLines, bool connects)
{
	WriteNodeConfig(dir, port, i2pLines);
	std::string config = ReadFileBytes(dir + "/tolvo.conf");
	if (connects) {
		// A key given twice would make the file damaged.
		const std::string manual = "Autoconnect=0\n";
		config.erase(config.find(manual), manual.size());
		config += "Autoconnect=1\n";
	}
	WriteFileBytes(dir + "/tolvo.conf", config + pexilLines);
}

std::string RunCommand(const std::string& command, int* exitCode)
{
	std::string output;
	FILE* run = ::popen(command.c_str(), "r");
	if (!run) {
		return output;
	}
	char buffer[512];
	while (std::fgets(buffer, sizeof(buffer), run)) {
		output += buffer;
	}
	const int status = ::pclose(run);
	if (exitCode) {
		*exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
	return output;
}

std::string Upper(std::string text)
{
	for (char& c : text) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return text;
}

std::string Ed2kHashOf(const std::string& path)
{
	const std::string out = RunCommand("rhash --ed2k --simple '" + path + "'");
	return Upper(out.substr(0, out.find(' ')));
}

bool SameBytes(const std::string& a, const std::string& b)
{
	return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

off_t SizeOf(const std::string& path)
{
	struct stat st {};
	return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string RandomBytes(size_t size, uint32_t seed)
{
	std::mt19937 random(seed);
	std::string bytes(size, '\0');
	for (char& c : bytes) {
		c = static_cast<char>(random() & 0xFF);
	}
	return bytes;
}

std::string TextBytes(size_t size)
{
	static const char* const words[] = {"peer ", "part ", "block ", "queue ", "slot ", "hash\n", "data ", "file "};
	std::mt19937 random(7);
	std::string text;
	text.reserve(size + 8);
	while (text.size() < size) {
		text += words[random() % 8];
	}
	text.resize(size);
	return text;
}

std::string HashBytes(const std::string& hex)
{
	std::string bytes;
	for (size_t i = 0; i + 1 < hex.size(); i += 2) {
		bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
	}
	return bytes;
}

std::string UserHashOf(const std::string& dir)
{
	const std::string bytes = ReadFileBytes(dir + "/preferences.dat");
	std::string hex;
	for (size_t i = 1; i < 17 && i < bytes.size(); ++i) {
		char digits[3];
		std::snprintf(digits, sizeof(digits), "%02X", static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
		hex += digits;
	}
	return hex;
}

std::string KadPreferencesOf(const uint32_t (&idWords)[4])
{
	CMemFile file(32);
	file.WriteUInt16(0);
	for (uint32_t word : idWords) {
		file.WriteUInt32(word);
	}
	file.WriteUInt8(0);
	const std::vector<uint8_t> bytes = MemFileBytes(file);
	return std::string(bytes.begin(), bytes.end());
}

std::string NodesDatOf(const std::string& udpDestination, const uint32_t (&idWords)[4])
{
	const CI2PAddress address(wxString::FromAscii(udpDestination.c_str()));
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	EXPECT_EQ(CI2PAddress::RAW_SIZE, address.CopyRawDestination(raw));
	CMemFile file(1024);
	file.WriteUInt32(0);
	file.WriteUInt32(2);
	file.WriteUInt32(1);
	file.WriteUInt8(8);
	for (uint32_t word : idWords) {
		file.WriteUInt32(word);
	}
	file.Write(raw, sizeof(raw));
	file.WriteUInt32(0);
	file.WriteUInt32(0);
	file.WriteUInt8(1);
	const std::vector<uint8_t> bytes = MemFileBytes(file);
	return std::string(bytes.begin(), bytes.end());
}

uint16_t FreePort()
{
	const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	uint16_t port = 0;
	if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
		&& ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
		port = ntohs(address.sin_port);
	}
	::close(probe);
	return port;
}

}  // namespace tolvo_test
