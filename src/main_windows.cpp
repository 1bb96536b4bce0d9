// The Windows shell: the start of the process on the Win32 message loop with
// WebView2 as the web view.

#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "build_config.h"
#include "framework/webview2/loader.h"
#include "framework/webview2/missing_runtime.h"
#include "framework/webview2/sdk.h"
#include "lib/startup.h"
#include "platform/process.h"
#include "platform/windows/text.h"

namespace {

using namespace tavro;
using namespace tavro::fw::webview2;

// The web view's data (cookies, storage, caches) in the user's local
// application data, named by the application identifier.
std::wstring user_data_folder() {
  PWSTR local = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
    auto name = platform::windows::to_wide(build::kIdentifier);
    folder = std::wstring(local) + L"\\" + name.value_or(L"tavro") + L"\\WebView2";
  }
  if (local) CoTaskMemFree(local);
  return folder;
}

int start_failure(const std::string& why) {
  write_error_line(std::string(kStartupFailureText) + ": " + why);
  return kBuildFailureExit;
}

}  // namespace

int main() {
  // Before any window exists: the web view is placed wrongly in a process
  // that is not aware of each monitor's scale.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // WebView2 lives in a single-threaded apartment on the thread that runs
  // the message loop.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    return start_failure("o COM não pôde ser iniciado neste processo");
  }
  auto self = platform::current_executable();
  if (!self) return start_failure(self.error());
  auto loader = Loader::open(self->parent_path() / kLoaderFileName);
  if (!loader) return start_failure(loader.error());

  EnvironmentOutcome environment = create_environment_now(*loader, user_data_folder(), nullptr);
  if (is_missing_runtime(environment.status)) {
    report_missing_runtime();
    std::fflush(nullptr);
    std::_Exit(kMissingRuntimeExit);
  }
  if (FAILED(environment.status)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(environment.status));
    return start_failure(std::string("o WebView2 não pôde ser iniciado (") + code + ")");
  }
  // The window layer on this environment is not part of this build yet.
  return start_failure("a janela do Windows ainda não faz parte desta versão");
}
