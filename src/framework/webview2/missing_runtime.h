#pragma once

// What a user is told when Windows has no WebView2 Runtime, the engine the
// shell's window draws with: one line on standard error and a message box
// that says what to install and where to get it.

#include <string_view>

namespace tavro::fw::webview2 {

// The exit code of a start that found no WebView2 Runtime (README,
// "Windows").
inline constexpr int kMissingRuntimeExit = 102;

inline constexpr std::string_view kMissingRuntimeLine =
    "tavro: o WebView2 Runtime da Microsoft não está instalado; instale-o a partir de "
    "https://developer.microsoft.com/microsoft-edge/webview2/ e abra o Tavro de novo";
inline constexpr std::wstring_view kMissingRuntimeTitle = L"Tavro";
inline constexpr std::wstring_view kMissingRuntimeText =
    L"O Tavro precisa do WebView2 Runtime da Microsoft, que não está instalado neste "
    L"computador.\n\n"
    L"Baixe o WebView2 Runtime (versão Evergreen) na página da Microsoft "
    L"https://developer.microsoft.com/microsoft-edge/webview2/, instale-o e abra o Tavro "
    L"de novo.";

// Writes `line` and a line break to standard error as UTF-8, when the
// process has a standard error (a program started from the desktop has
// none).
void write_error_line(std::string_view line);

// Says that the runtime is missing: the line, then the message box, which
// returns once the user has closed it.
void report_missing_runtime();

}  // namespace tavro::fw::webview2
