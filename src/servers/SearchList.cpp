#include "servers/SearchList.h"

// Searches and their results arrive with the search subsystem.
CSearchList::CSearchList() = default;

CSearchList::~CSearchList() = default;
