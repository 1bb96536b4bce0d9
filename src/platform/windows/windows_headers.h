#pragma once

// Windows' own headers as the parts of the shell that speak COM include them
// (the WebView2 layer, the image decoders on WIC): without the min and max
// macros, which would stand in for std::min and std::max, and without the
// rarely used parts of <windows.h>.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <objbase.h>
#include <windows.h>
