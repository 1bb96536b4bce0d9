#pragma once

// Microsoft's WebView2 SDK as this build uses it: Windows' headers first,
// then WebView2.h and the UUIDs of its interfaces declared for GCC
// (cmake/webview2.cmake generates them from WebView2.h).

#include "platform/windows/windows_headers.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunknown-pragmas"
#include "WebView2.h"
#pragma GCC diagnostic pop
#include "webview2_uuids.h"
