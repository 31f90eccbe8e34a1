// tolvo-kadsim: many Kademlia nodes over an in-memory datagram switch on a
// virtual clock; prints the traffic, the routing-tree sizes and how well
// random-target lookups find the nodes truly closest to their targets.
//
//   tolvo-kadsim --nodes 500 --bootstrap 3 --minutes 60 --loss 0.1 --churn 0.2 --seed 7
//   tolvo-kadsim --nodes 500 --minutes 30 --lookups 100 --sharers 50   (publishing and data searches)
//   tolvo-kadsim --nodes 10000 --minutes 60 --threads 8   (the same figures as one thread, sooner)

#include "support/KadSimulation.h"

#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
	wxInitializer init;
	kad_sim::SimOptions options;
	options.lookups = 1000;
	for (int i = 1; i + 1 < argc; i += 2) {
		const char* name = argv[i];
		const char* value = argv[i + 1];
		if (!std::strcmp(name, "--nodes")) options.nodes = std::strtoul(value, nullptr, 10);
		else if (!std::strcmp(name, "--bootstrap")) options.bootstrap = std::strtoul(value, nullptr, 10);
		else if (!std::strcmp(name, "--minutes")) options.minutes = std::atof(value);
		else if (!std::strcmp(name, "--loss")) options.loss = std::atof(value);
		else if (!std::strcmp(name, "--reorder")) options.reorder = std::atof(value);
		else if (!std::strcmp(name, "--delay")) options.delayMs = std::strtoul(value, nullptr, 10);
		else if (!std::strcmp(name, "--churn")) options.churn = std::atof(value);
		else if (!std::strcmp(name, "--churn-minutes")) options.churnMinutes = std::atof(value);
		else if (!std::strcmp(name, "--lookups")) options.lookups = std::strtoul(value, nullptr, 10);
		else if (!std::strcmp(name, "--seed")) options.seed = std::strtoul(value, nullptr, 10);
		else if (!std::strcmp(name, "--sharers")) options.sharers = std::strtoul(value, nullptr, 10);
		else if (!std::strcmp(name, "--search-minutes")) options.searchMinutes = std::atof(value);
		else if (!std::strcmp(name, "--threads")) options.threads = std::max<size_t>(1, std::strtoul(value, nullptr, 10));
		else {
			std::cerr << "unknown option " << name << "\n";
			return 2;
		}
	}
	const auto start = std::chrono::steady_clock::now();
	kad_sim::CKadSimulation sim(options);
	const kad_sim::SimFigures figures = sim.Run();
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::cout << kad_sim::FormatFigures(options, figures) << "real time: " << seconds << " s\n";
	return 0;
}
