#include "app/IPFilter.h"

// Loading the range lists arrives with the IP filter; until then nothing is
// filtered and the filter never reports ready.

CIPFilter::CIPFilter() = default;

CIPFilter::~CIPFilter() = default;
