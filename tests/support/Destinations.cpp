#include "support/Destinations.h"

#include "support/TestData.h"

#include <fstream>
#include <sstream>

namespace tolvo_test {

// The file is a flat JSON list of {"pub": ..., "priv": ...} objects whose
// texts are plain base64, so reading the quoted strings in order is enough.
std::vector<DestinationPair> LoadDestinations()
{
	std::ifstream file(DataPath("destinations.json"));
	std::stringstream buffer;
	buffer << file.rdbuf();
	const std::string json = buffer.str();

	std::vector<std::string> strings;
	size_t pos = 0;
	while ((pos = json.find('"', pos)) != std::string::npos) {
		const size_t end = json.find('"', pos + 1);
		if (end == std::string::npos) {
			break;
		}
		strings.push_back(json.substr(pos + 1, end - pos - 1));
		pos = end + 1;
	}

	std::vector<DestinationPair> pairs;
	DestinationPair current;
	for (size_t i = 0; i + 1 < strings.size(); i += 2) {
		if (strings[i] == "pub") {
			current.pub = strings[i + 1];
		} else if (strings[i] == "priv") {
			current.priv = strings[i + 1];
		}
		if (!current.pub.empty() && !current.priv.empty()) {
			pairs.push_back(current);
			current = DestinationPair();
		}
	}
	return pairs;
}

} // namespace tolvo_test
