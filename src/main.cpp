// Entry point of the headless build. The application object replaces this
// body once it exists; until then the program only reports its version.
#include <cstdio>
#include <cstring>

#include "Version.h"

int main(int argc, char** argv)
{
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
			std::printf("Usage: tolvo [--version] [--help]\n");
			return 0;
		}
	}
	std::printf("Tolvo %s\n", TOLVO_VERSION_STRING);
	return 0;
}
