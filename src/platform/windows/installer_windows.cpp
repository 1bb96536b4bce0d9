#include <shellapi.h>
#include <windows.h>

#include <string>

#include "platform/installer.h"

namespace tavro::platform {

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                        length);
  return text;
}

}  // namespace

UpdateMethod update_method() {
  return UpdateMethod::start_installer;
}

void start_installer(const std::filesystem::path& program, const std::string& parameters) {
  const std::wstring params = wide(parameters);
  // The outcome is not looked at: whatever it is, the shell ends next, and
  // a refused start means no update until the next check.
  ::ShellExecuteW(nullptr, L"open", program.c_str(), params.c_str(), nullptr, SW_SHOW);
}

}  // namespace tavro::platform
