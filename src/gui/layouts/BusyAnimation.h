#pragma once

// The built-in busy animation of the HTTP download dialog: an animated
// GIF89a with a 114x40 logical screen, drawn by busy_animation.py.

#include <cstddef>

const unsigned char* BusyAnimationData();
size_t BusyAnimationSize();
