#include <windows.h>
// The shell API needs the declarations above.
#include <shellapi.h>

#include <string>

#include "platform/installer.h"
#include "platform/windows/text.h"

namespace tavro::platform {

UpdateMethod update_method() {
  return UpdateMethod::start_installer;
}

void start_installer(const std::filesystem::path& program, const std::string& parameters) {
  // The parameter text is built from UTF-8 the shell made itself; should it
  // not be valid, nothing is started rather than a text with parts missing.
  const std::optional<std::wstring> params = windows::to_wide(parameters);
  if (!params) return;
  // The outcome is not looked at: whatever it is, the shell ends next, and
  // a refused start means no update until the next check.
  ::ShellExecuteW(nullptr, L"open", program.c_str(), params->c_str(), nullptr, SW_SHOW);
}

void end_process(int code) {
  ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace tavro::platform
