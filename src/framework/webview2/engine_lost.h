#pragma once

// What a user is told when WebView2's browser process ended and could not be
// started again: the window has no web view left to show anything in, so the
// program says so in a message box and ends.

#include <string_view>

namespace tavro::fw::webview2 {

// The exit code of a run whose web views could not be made again after the
// browser process ended (README, "Windows").
inline constexpr int kEngineLostExit = 103;

inline constexpr std::string_view kEngineLostLine =
    "tavro: o processo do navegador do WebView2 terminou e não pôde ser iniciado de novo";
inline constexpr std::wstring_view kEngineLostTitle = L"Tavro";
inline constexpr std::wstring_view kEngineLostText =
    L"O WebView2, que mostra as páginas do Tavro, parou de funcionar e não pôde ser "
    L"iniciado de novo.\n\n"
    L"O Tavro vai fechar. Abra-o de novo; se isso se repetir, reinicie o computador.";

}  // namespace tavro::fw::webview2
