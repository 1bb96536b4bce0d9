#include "framework/webview2/missing_runtime.h"

#include <string>

#include "framework/webview2/sdk.h"

namespace tavro::fw::webview2 {

void write_error_line(std::string_view line) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  std::string text(line);
  text += '\n';
  DWORD written = 0;
  WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void report_missing_runtime() {
  write_error_line(kMissingRuntimeLine);
  const std::wstring text(kMissingRuntimeText);
  const std::wstring title(kMissingRuntimeTitle);
  MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace tavro::fw::webview2
