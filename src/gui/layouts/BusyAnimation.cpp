#include "gui/layouts/BusyAnimation.h"

namespace {

const unsigned char BusyAnimationBytes[] = {
#include "gui/layouts/BusyAnimation.inc"
};

} // namespace

const unsigned char* BusyAnimationData()
{
	return BusyAnimationBytes;
}

size_t BusyAnimationSize()
{
	return sizeof(BusyAnimationBytes);
}
