// The credit list: loading and saving a clients.met of 100000 users (each
// load also writes the backup, each save commits the file to disk), and
// signatures made and verified per second with the node's own key.
//
//   TOLVO_BENCH_DIR=/some/disk build/bench/bench_credits
//   build/bench/bench_credits --write-credit-file FOLDER   (for bench/credits_vs_dd.sh)
#include "BenchMain.h"

#include "base/Logger.h"
#include "base/Preferences.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"

#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr int RECORDS = 100000;

std::string Folder()
{
	static const std::string folder = [] {
		const char* base = std::getenv("TOLVO_BENCH_DIR");
		std::string pattern = std::string(base ? base : "/tmp") + "/tolvo-bench-credits-XXXXXX";
		if (!::mkdtemp(&pattern[0])) {
			std::abort();
		}
		static std::string made = pattern;
		std::atexit([] {
			for (const char* name : {"clients.met", "clients.met.bak", "cryptkey.dat"}) {
				::unlink((made + "/" + name).c_str());
			}
			::rmdir(made.c_str());
		});
		return pattern;
	}();
	return folder;
}

CMD4Digest HashOf(uint32_t i)
{
	uint8_t raw[16] = {};
	for (int b = 0; b < 4; ++b) {
		raw[b] = static_cast<uint8_t>(i >> (8 * b));
	}
	raw[15] = 1;
	return CMD4Digest(raw);
}

// A list of 100000 users with credits and keys, saved to the folder.
void WriteCreditFile(const std::string& folder)
{
	CClientCreditsList list(wxString::FromUTF8(folder.c_str()));
	uint8_t key[76];
	for (int i = 0; i < 76; ++i) {
		key[i] = static_cast<uint8_t>(i * 7);
	}
	for (uint32_t i = 0; i < RECORDS; ++i) {
		CClientCredits* credits = list.GetCredit(HashOf(i));
		credits->AddUploaded(1000 + i);
		credits->AddDownloaded(2000 + i);
		credits->SetIdentKey(key, sizeof(key));
		credits->Verified(i);
	}
	list.SaveCreditFile();
}

void BM_LoadCreditFile(benchmark::State& state)
{
	WriteCreditFile(Folder());
	const wxString folder = wxString::FromUTF8(Folder().c_str());
	for (auto _ : state) {
		CClientCreditsList list(folder);
		list.LoadCreditFile();
		if (list.GetCount() != RECORDS) {
			state.SkipWithError("records missing");
		}
	}
	state.SetBytesProcessed(state.iterations() * (5 + int64_t(RECORDS) * 119));
}
BENCHMARK(BM_LoadCreditFile)->Unit(benchmark::kMillisecond);

void BM_SaveCreditFile(benchmark::State& state)
{
	WriteCreditFile(Folder());
	CClientCreditsList list(wxString::FromUTF8(Folder().c_str()));
	list.LoadCreditFile();
	for (auto _ : state) {
		list.SaveCreditFile();
	}
	state.SetBytesProcessed(state.iterations() * (5 + int64_t(RECORDS) * 119));
}
BENCHMARK(BM_SaveCreditFile)->Unit(benchmark::kMillisecond);

struct KeyHolders {
	KeyHolders()
	{
		CPreferenceStore::UseSecIdent = true;
		signer.reset(new CClientCreditsList(wxString::FromUTF8(Folder().c_str())));
		signer->LoadOrCreateKey();
		// The verifier is the same node: it checks its own signatures.
		peer = signer->GetCredit(HashOf(1));
		peer->SetIdentKey(signer->GetOwnPublicKey(), signer->GetOwnPublicKeyLength());
		peer->challengeFrom = 0x12345678;
		peer->challengeFor = 0x12345678;
	}
	std::unique_ptr<CClientCreditsList> signer;
	CClientCredits* peer = nullptr;
};

void BM_CreateSignature(benchmark::State& state)
{
	KeyHolders keys;
	uint8_t signature[MAXSIGNATURESIZE];
	for (auto _ : state) {
		benchmark::DoNotOptimize(keys.signer->CreateSignature(keys.peer, signature, 0, 0));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateSignature);

void BM_VerifyIdent(benchmark::State& state)
{
	KeyHolders keys;
	uint8_t signature[MAXSIGNATURESIZE];
	const uint8_t length = keys.signer->CreateSignature(keys.peer, signature, 0, 0);
	for (auto _ : state) {
		keys.peer->SetIdentState(IS_IDNEEDED);
		if (!keys.signer->VerifyIdent(keys.peer, signature, length, 7, 0)) {
			state.SkipWithError("signature refused");
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyIdent);

} // namespace

int main(int argc, char** argv)
{
	wxInitializer initializer;
	return tolvo_bench::RunBenchmarksOr(argc, argv, "--write-credit-file", [](const char* folder) {
		WriteCreditFile(folder);
		return 0;
	});
}
