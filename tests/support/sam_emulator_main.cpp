// tolvo-sam-emulator: the SAM bridge emulator as a program, so that nodes can
// be run against each other by hand without an I2P router. It serves on
// 127.0.0.1 until interrupted.

#include "support/SamEmulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char USAGE[] =
	"usage: tolvo-sam-emulator [options]\n"
	"  --port N             listen on 127.0.0.1:N (default: a free port)\n"
	"  --delay MS           send every write MS milliseconds late\n"
	"  --split N            cut every write into pieces of N bytes\n"
	"  --split-random       cut every write at random places\n"
	"  --join               send what is made within 20 ms in one write\n"
	"  --max-datagram N     drop datagrams larger than N bytes (default 7639)\n"
	"  --drop RATE          lose this share of datagrams (0 to 1)\n"
	"  --reorder            deliver datagrams in swapped pairs\n"
	"  --lose-first         lose the first datagram to a destination not yet known (i2pd)\n"
	"  --self-datagrams     deliver datagrams a session sends to its own destination\n"
	"  --key-cert           show peers' destinations with key certificates (524 characters)\n"
	"  --connect-timeout MS how long STREAM CONNECT waits for an accept (default 10000)\n"
	"  --session-delay MS   answer SESSION CREATE MS milliseconds late (default 100; i2pd: 20000)\n"
	"  --kill-after N       die after reading N command lines\n"
	"  --seed N             seed of the random cuts and losses (default 1)\n"
	"  --name NAME=DEST     answer NAMING LOOKUP NAME=NAME with DEST (repeatable)\n"
	"  --verbose            print every command line read (private keys blanked)\n";

// Ends the program. A null complaint means help was asked for: the text goes to stdout with exit
// code 0. Otherwise the complaint and the text go to stderr with exit code 2. Since it never
// returns, the parsers below need no error value.
[[noreturn]] void Usage(const char* complaint)
{
	if (complaint != nullptr) {
		std::fprintf(stderr, "tolvo-sam-emulator: %s\n", complaint);
	}
	std::fputs(USAGE, complaint != nullptr ? stderr : stdout);
	std::exit(complaint != nullptr ? 2 : 0);
}

// Accepts decimal text from 0 to max and ends the program through Usage otherwise. The end pointer
// catches trailing characters such as "12x", and errno is cleared first because strtoul sets it on
// overflow but does not reset it. The minus sign is tested separately because strtoul accepts one
// and wraps the value round.
unsigned long Number(const char* text, unsigned long max)
{
	char* end = nullptr;
	errno = 0;
	const unsigned long value = std::strtoul(text, &end, 10);
	if (*text == '\0' || *end != '\0' || errno != 0 || value > max || text[0] == '-') {
		Usage((std::string("bad number: ") + text).c_str());
	}
	return value;
}

double Rate(const char* text)
{
	char* end = nullptr;
	const double value = std::strtod(text, &end);
	// Written as a negated range test so that "nan", which strtod parses, is refused too: every
	// comparison with it is false.
	if (*text == '\0' || *end != '\0' || !(value >= 0.0 && value <= 1.0)) {
		Usage((std::string("bad rate: ") + text).c_str());
	}
	return value;
}

} // namespace

int main(int argc, char** argv)
{
	tolvo_test::SamFaults faults;
	unsigned long port = 0;
	unsigned long killAfter = 0;
	bool verbose = false;
	tolvo_test::SamBridgeEmulator emulator;

	for (int i = 1; i < argc; ++i) {
		const std::string option = argv[i];
		// Takes the argument after the option and moves i onto it, so the loop does not read it as
		// an option. Each call consumes one argument, so a branch must call it just once.
		const auto value = [&]() -> const char* {
			if (i + 1 >= argc) {
				Usage((option + " needs a value").c_str());
			}
			return argv[++i];
		};
		if (option == "--help" || option == "-h") {
			Usage(nullptr);
		} else if (option == "--port") {
			port = Number(value(), 65535);
		} else if (option == "--delay") {
			faults.replyDelayMs = static_cast<int>(Number(value(), 3600000));
		} else if (option == "--split") {
			faults.splitEvery = Number(value(), 1u << 20);
		} else if (option == "--split-random") {
			faults.splitRandom = true;
		} else if (option == "--join") {
			faults.joinReplies = true;
		} else if (option == "--max-datagram") {
			faults.maxDatagramSize = Number(value(), tolvo_test::SamBridgeEmulator::MAX_DATAGRAM_SIZE_FIELD);
		} else if (option == "--drop") {
			faults.datagramDropRate = Rate(value());
		} else if (option == "--reorder") {
			faults.datagramReorder = true;
		} else if (option == "--lose-first") {
			faults.loseFirstDatagram = true;
		} else if (option == "--self-datagrams") {
			faults.datagramsToSelf = true;
		} else if (option == "--key-cert") {
			faults.keyCertSenders = true;
		} else if (option == "--connect-timeout") {
			faults.connectTimeoutMs = static_cast<int>(Number(value(), 3600000));
		} else if (option == "--session-delay") {
			faults.routerStepMs = static_cast<int>(Number(value(), 3600000));
			// A delay of 20000 gives one step of 20000 ms; a delay of 0 gives no step at all.
			faults.sessionCreateSteps = faults.routerStepMs > 0 ? 1 : 0;
		} else if (option == "--kill-after") {
			killAfter = Number(value(), 1u << 30);
		} else if (option == "--seed") {
			faults.seed = static_cast<uint32_t>(Number(value(), 0xFFFFFFFFul));
		} else if (option == "--name") {
			const std::string entry = value();
			// Splits at the first equals sign, so DEST may contain more of them: "a.i2p=QUI="
			// gives the name "a.i2p" and the destination "QUI=". An empty name or destination is
			// refused.
			const size_t equals = entry.find('=');
			if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size()) {
				Usage("--name needs NAME=DEST");
			}
			emulator.SetNamingEntry(entry.substr(0, equals), entry.substr(equals + 1));
		} else if (option == "--verbose") {
			verbose = true;
		} else {
			Usage(("unknown option " + option).c_str());
		}
	}

	emulator.SetFaults(faults);
	// Number capped the value at 2^30, so the cast loses nothing. Without the option this passes
	// 0.
	emulator.KillAfterCommands(static_cast<unsigned>(killAfter));
	if (verbose) {
		emulator.SetLineObserver([](const std::string& line) {
			std::printf("< %s\n", line.c_str());
			// Flushed per line so that the output appears at once even when stdout is a pipe or a
			// file.
			std::fflush(stdout);
		});
	}

	// Interrupt and terminate are taken by sigwait below, not by handlers.
	// A shell starts background jobs with interrupt ignored, and an ignored
	// signal never reaches sigwait.
	std::signal(SIGINT, SIG_DFL);
	std::signal(SIGTERM, SIG_DFL);
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGTERM);
	// Blocked before Start, because new threads inherit the signal mask: a thread without the
	// block could take the signal and end the process by its default action. A signal that arrives
	// before sigwait stays pending until then.
	pthread_sigmask(SIG_BLOCK, &signals, nullptr);

	if (!emulator.Start(static_cast<uint16_t>(port))) {
		std::fprintf(stderr, "tolvo-sam-emulator: cannot listen on 127.0.0.1:%lu: %s\n", port, std::strerror(errno));
		return 1;
	}
	// Asks the emulator for the port, since the variable is still 0 when no port was chosen.
	std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(emulator.Port()));
	std::fflush(stdout);

	int received = 0;
	// Sleeps here until either signal arrives. As no handler is involved, Stop runs as ordinary
	// code and the exit code is 0.
	sigwait(&signals, &received);
	emulator.Stop();
	return 0;
}
