#pragma once

// The hashes of downloads the user canceled ("canceled.met").

class CCanceledFileSet {
public:
	// An empty set.
	CCanceledFileSet();
	~CCanceledFileSet();

	CCanceledFileSet(const CCanceledFileSet&) = delete;
	CCanceledFileSet& operator=(const CCanceledFileSet&) = delete;

	// Reads "canceled.met" from the configuration folder; false when it is
	// missing or damaged.
	bool LoadFromFile();
	void SaveToFile();
};
