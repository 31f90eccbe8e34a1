#pragma once

// The searches of the user and their results. Created empty at start-up.

class CSearchList {
public:
	CSearchList();
	~CSearchList();

	CSearchList(const CSearchList&) = delete;
	CSearchList& operator=(const CSearchList&) = delete;
};
