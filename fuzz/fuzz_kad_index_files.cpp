// Loads arbitrary bytes as one of the index files (byte 0 picks
// key_index.dat, src_index.dat or load_index.dat). A damaged file is
// refused whole; what loads stays within the index's limits, and the files
// the index writes back load again to the same counts.
#include "FuzzSetup.h"

#include "kademlia/Indexed.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void Check(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

const std::string& Folder()
{
	static std::string folder;
	if (folder.empty()) {
		char path[] = "/tmp/tolvo-fuzz-index-XXXXXX";
		Check(mkdtemp(path) != nullptr);
		folder = std::string(path) + "/";
	}
	return folder;
}

std::unique_ptr<Kademlia::CIndexed> Load()
{
	Kademlia::CIndexed::Environment env;
	env.clock = []() { return int64_t(1800000000); };
	env.millisecondClock = []() { return uint32_t(5000); };
	env.configDir = wxString::FromUTF8(Folder().c_str());
	env.ownId = CKadId128(0x01020304u, 0x05060708u, 0x090A0B0Cu, 0x0D0E0F10u);
	return std::unique_ptr<Kademlia::CIndexed>(new Kademlia::CIndexed(env));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	static const char* const names[] = {"key_index.dat", "src_index.dat", "load_index.dat"};
	for (const char* name : names) {
		std::remove((Folder() + name).c_str());
	}
	FILE* file = std::fopen((Folder() + names[data[0] % 3]).c_str(), "wb");
	Check(file != nullptr);
	if (size > 1) {
		Check(std::fwrite(data + 1, 1, size - 1, file) == size - 1);
	}
	std::fclose(file);

	uint32_t keywords, sources, loads;
	{
		std::unique_ptr<Kademlia::CIndexed> index = Load();
		keywords = index->GetKeywordCount();
		sources = index->GetSourceCount();
		loads = index->GetLoadCount();
		Check(keywords <= Kademlia::CIndexed::MAX_KEYWORD_ENTRIES);
		Check(sources <= Kademlia::CIndexed::MAX_SOURCE_ENTRIES);
		Check(loads <= Kademlia::CIndexed::MAX_LOAD_RECORDS);
	}
	std::unique_ptr<Kademlia::CIndexed> again = Load();
	Check(again->GetKeywordCount() == keywords);
	Check(again->GetSourceCount() == sources);
	Check(again->GetLoadCount() == loads);
	return 0;
}
