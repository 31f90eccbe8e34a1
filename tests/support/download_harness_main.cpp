// tolvo-download-harness: one download of a reference file fed by a headless
// node, for the crash and full-disk tests. It starts the node (against the
// SAM bridge emulator) in the configuration folder, takes the download the
// node loaded from its temporary folder or adds it from the link, feeds
// every block still missing in a seeded order, lets the download flush at
// its normal thresholds, saves its state file now and then, and waits for
// the completion. What it does is reported on standard output, one line per
// step, flushed at once, so that a test can kill it at any moment.
//
// Lines: "LOADED n", "ADDED" or "REFUSED" (exit 8), "REHASHED", "MISSING n"
// (blocks still to feed), "FED i start end", "SAVED ok", "FILLED free",
// "PAUSED buffered", "CLAIMS offset" (the first byte the state file claims
// wrongly, -1 for none), "RESUMED", "COMPLETE path", and "ERROR text"
// before a non-zero exit (a part that fails its hash is an error: only good
// data is fed).

#include "app/App.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "peers/PeerClient.h"
#include "support/Destinations.h"
#include "support/DownloadFeeder.h"
#include "support/EventLoopFixture.h"
#include "support/HeadlessApp.h"
#include "support/SamEmulator.h"

#include <wx/init.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const char USAGE[] =
	"usage: tolvo-download-harness --config DIR --reference FILE --link TEXT [options]\n"
	"  --seed N          order of the blocks (default 1)\n"
	"  --save-every N    save the state file after every N blocks (default 3)\n"
	"  --fill-to BYTES   fill the temporary folder's file system up to BYTES free\n"
	"                    after the download exists; free it again once the\n"
	"                    download paused for lack of space\n"
	"  --min-free MB     \"/Pexil/MinFreeDiskSpace\" (default: the configured one)\n"
	"  --wait-ms N       longest wait for the completion (default 120000)\n";

struct Options {
	std::string config;
	std::string reference;
	std::string link;
	uint32_t seed = 1;
	uint32_t saveEvery = 3;
	int64_t fillTo = -1;
	int64_t minFree = -1;
	int waitMs = 120000;
};

[[noreturn]] void Usage(const char* complaint)
{
	std::fprintf(stderr, "tolvo-download-harness: %s\n%s", complaint, USAGE);
	std::exit(2);
}

Options ParseOptions(int argc, char** argv)
{
	Options options;
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		if (i + 1 >= argc) {
			Usage("an option lacks its value");
		}
		const char* value = argv[++i];
		if (arg == "--config") {
			options.config = value;
		} else if (arg == "--reference") {
			options.reference = value;
		} else if (arg == "--link") {
			options.link = value;
		} else if (arg == "--seed") {
			options.seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
		} else if (arg == "--save-every") {
			options.saveEvery = std::max<uint32_t>(1, static_cast<uint32_t>(std::strtoul(value, nullptr, 10)));
		} else if (arg == "--fill-to") {
			options.fillTo = std::strtoll(value, nullptr, 10);
		} else if (arg == "--min-free") {
			options.minFree = std::strtoll(value, nullptr, 10);
		} else if (arg == "--wait-ms") {
			options.waitMs = std::atoi(value);
		} else {
			Usage("unknown option");
		}
	}
	if (options.config.empty() || options.reference.empty() || options.link.empty()) {
		Usage("--config, --reference and --link are needed");
	}
	return options;
}

void Say(const std::string& line)
{
	std::fputs((line + "\n").c_str(), stdout);
	std::fflush(stdout);
}

int Fail(const std::string& text, int code)
{
	Say("ERROR " + text);
	return code;
}

std::string Utf8(const wxString& text)
{
	return std::string(text.utf8_str());
}

// A file that takes the space of the folder's file system down to about
// freeTarget bytes; its path, empty when it could not be made.
std::string FillFileSystem(const std::string& folder, int64_t freeTarget)
{
	const int64_t free = CFilePath(wxString::FromUTF8(folder.c_str())).GetFreeSpaceAt();
	const std::string path = folder + "/filler.bin";
	if (free < 0 || free <= freeTarget) {
		return std::string();
	}
	const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		return std::string();
	}
	const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(free - freeTarget));
	::close(fd);
	return rc == 0 ? path : std::string();
}

class Harness {
public:
	explicit Harness(const Options& options) : m_options(options) {}

	int Run()
	{
		if (!m_bridge.Start()) {
			return Fail("no SAM bridge emulator", 3);
		}
		tolvo_test::WriteNodeConfig(m_options.config, m_bridge.Port());
		if (!m_node.Start(m_options.config)) {
			return Fail("the node did not start", 3);
		}
		CPreferenceStore::NewVersionCheck = false;
		if (m_options.minFree >= 0) {
			CPreferenceStore::CheckDiskspace = true;
			CPreferenceStore::MinFreeDiskSpace = static_cast<uint32_t>(m_options.minFree);
		}
		const int rc = Feed();
		m_senders.clear();
		m_node.Stop();
		m_loop.Pump(0);
		m_bridge.Stop();
		return rc;
	}

private:
	int Feed()
	{
		CDownloadQueue* queue = g_app ? g_app->downloadQueue : nullptr;
		if (!queue) {
			return Fail("the node has no download queue", 3);
		}
		const size_t loaded = queue->GetFileCount();
		if (loaded > 1) {
			return Fail("more than one download: " + std::to_string(loaded), 4);
		}
		if (loaded == 0) {
			if (!queue->AddLinkFromText(wxString::FromUTF8(m_options.link.c_str()))) {
				// The node has the file already (or the link is bad).
				Say("REFUSED");
				return 8;
			}
			Say("ADDED");
		} else {
			Say("LOADED " + std::to_string(loaded));
		}
		CPartFile* download = queue->GetFileByIndex(0);
		if (!download) {
			return Fail("no download after adding the link", 4);
		}
		const CMD4Digest hash = download->GetFileHash();
		m_reference = tolvo_test::ReadBytes(m_options.reference);
		const std::vector<uint8_t>& reference = m_reference;
		if (reference.size() != download->GetFileSize()) {
			return Fail("the reference does not have the download's size", 4);
		}

		const std::string tempDir = Utf8(CPreferenceStore::TempDir.GetFileSystemName());
		std::string filler;
		if (m_options.fillTo >= 0) {
			filler = FillFileSystem(tempDir, m_options.fillTo);
			if (filler.empty()) {
				return Fail("could not fill the temporary folder's file system", 5);
			}
			Say("FILLED " + std::to_string(CPreferenceStore::TempDir.GetFreeSpaceAt()));
		}

		for (const tolvo_test::DestinationPair& pair : tolvo_test::LoadDestinations()) {
			if (m_senders.size() == 3) {
				break;
			}
			m_senders.emplace_back(
				new CPeerClient(CI2PAddress(wxString::FromUTF8(pair.pub.c_str())), CI2PAddress(), download, 1));
		}
		if (m_senders.empty()) {
			return Fail("no sender destinations", 3);
		}

		// A download found changed on disk since its last save is hashed
		// again first; no blocks are asked for until that is done.
		if (download->GetStatus() == PS_WAITINGFORHASH || download->GetStatus() == PS_HASHING) {
			const bool rehashed = m_loop.PumpUntil([&] {
				return download->GetStatus() != PS_WAITINGFORHASH && download->GetStatus() != PS_HASHING;
			}, m_options.waitMs);
			if (!rehashed) {
				return Fail("the rehash did not end", 6);
			}
			Say("REHASHED");
		}

		std::vector<tolvo_test::BlockRange> blocks;
		for (const tolvo_test::BlockRange& block : tolvo_test::GridBlocks(download->GetFileSize())) {
			if (!download->GetGapList().IsRangeComplete(block.start, block.end)) {
				blocks.push_back(block);
			}
		}
		std::mt19937 random(m_options.seed);
		std::shuffle(blocks.begin(), blocks.end(), random);
		Say("MISSING " + std::to_string(blocks.size()));

		uint8_t tick = 0;
		for (size_t i = 0; i < blocks.size(); ++i) {
			if (download->IsInsufficientDiskSpace()) {
				const int rc = WaitOutFullDisk(*queue, *download, filler);
				if (rc != 0) {
					return rc;
				}
			}
			const tolvo_test::BlockRange& block = blocks[i];
			tolvo_test::FeedBlock(*download, reference, block, m_senders[i % m_senders.size()].Get());
			Say("FED " + std::to_string(i) + " " + std::to_string(block.start) + " " + std::to_string(block.end));
			// One core tick of the download: it flushes once its buffer is
			// over the threshold.
			tick = static_cast<uint8_t>(tick % 10 + 1);
			if (download->GetStatus() == PS_READY || download->GetStatus() == PS_EMPTY) {
				download->Process(0, tick);
			}
			if ((i + 1) % m_options.saveEvery == 0 && download->GetStatus() != PS_COMPLETING
				&& download->GetStatus() != PS_COMPLETE) {
				Say(std::string("SAVED ") + (download->SaveMetFile() ? "1" : "0"));
			}
			m_loop.Pump(0);
			// Only good data is fed: a part that fails its hash was not
			// written as received.
			if (!download->GetCorruptedParts().empty()) {
				return Fail("part " + std::to_string(download->GetCorruptedParts().front()) + " failed its hash", 7);
			}
		}
		if (!filler.empty()) {
			if (download->IsInsufficientDiskSpace()) {
				const int rc = WaitOutFullDisk(*queue, *download, filler);
				if (rc != 0) {
					return rc;
				}
			}
			if (::access(filler.c_str(), F_OK) == 0) {
				return Fail("the download never ran out of space", 5);
			}
		}
		return WaitForCompletion(*queue, hash);
	}

	// The download paused for lack of space: reports its buffer (kept while
	// paused), frees the space and lets the queue's disk-space check resume
	// it. The queue checks at most once a minute and has no way to ask for a
	// check now; this is the first check of the process (a run that adds the
	// download loads none at start-up, and the queue's per-tick work is not
	// run here), so it is not skipped.
	int WaitOutFullDisk(CDownloadQueue& queue, CPartFile& download, const std::string& filler)
	{
		Say("PAUSED " + std::to_string(download.GetBufferedBytes()));
		// The state file saved while out of space claims only what is on
		// disk: the buffered ranges still count as missing.
		download.SaveMetFile();
		tolvo_test::StateFileClaims claims;
		if (!tolvo_test::ReadStateFileClaims(Utf8(download.GetFullMetPath().GetFileSystemName()), claims)) {
			return Fail("the state file does not read back while out of space", 5);
		}
		Say("CLAIMS " + std::to_string(tolvo_test::FirstWrongClaimedByte(claims, m_reference,
			tolvo_test::ReadBytes(Utf8(download.GetDataFilePath().GetFileSystemName())))));
		if (filler.empty() || ::unlink(filler.c_str()) != 0) {
			return Fail("out of space with nothing to free", 5);
		}
		queue.CheckDiskSpace(CPreferenceStore::TempDir);
		if (download.IsInsufficientDiskSpace() || download.IsPaused()) {
			return Fail("the disk-space check did not resume the download", 5);
		}
		Say("RESUMED");
		return 0;
	}

	int WaitForCompletion(CDownloadQueue& queue, const CMD4Digest& hash)
	{
		CPartFile* file = nullptr;
		const bool done = m_loop.PumpUntil([&] {
			theLogger.ProcessPendingEvents();
			file = queue.GetFileByHash(hash);
			return !file || !file->GetCorruptedParts().empty() || file->GetStatus(true) == PS_COMPLETE
				|| file->GetStatus(true) == PS_ERROR;
		}, m_options.waitMs);
		if (!file) {
			return Fail("the download is gone", 6);
		}
		if (!done) {
			return Fail("no completion: status " + std::to_string(file->GetStatus(true)) + ", paused "
					+ std::to_string(file->IsPaused()) + ", stopped " + std::to_string(file->IsStopped()) + ", missing "
					+ std::to_string(file->GetGapList().GetGapSize()) + ", buffered "
					+ std::to_string(file->GetBufferedBytes()),
				6);
		}
		if (!file->GetCorruptedParts().empty()) {
			return Fail("part " + std::to_string(file->GetCorruptedParts().front()) + " failed its hash", 7);
		}
		if (file->GetStatus(true) == PS_ERROR) {
			return Fail("the download failed", 6);
		}
		Say("COMPLETE " + Utf8(file->GetFullName().GetFileSystemName()));
		return 0;
	}

	const Options m_options;
	tolvo_test::EventLoopFixture m_loop;
	tolvo_test::SamBridgeEmulator m_bridge;
	tolvo_test::HeadlessApp m_node;
	std::vector<CClientRef> m_senders;
	std::vector<uint8_t> m_reference;
};

} // namespace

int main(int argc, char** argv)
{
	const Options options = ParseOptions(argc, argv);
	wxInitializer initializer;
	if (!initializer.IsOk()) {
		std::fprintf(stderr, "Failed to initialise wxWidgets\n");
		return 1;
	}
	CFilePath::InitFileNameConversion();
	return Harness(options).Run();
}
