// The Windows shell: the start of the process on the Win32 message loop with
// WebView2 as the web view.

#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "build_config.h"
#include "framework/webview2/loader.h"
#include "framework/webview2/missing_runtime.h"
#include "framework/webview2/sdk.h"
#include "framework/webview2/webview2_backend.h"
#include "lib/context.h"
#include "lib/startup.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/windows/text.h"

namespace {

using namespace tavro;
using namespace tavro::fw::webview2;

// The application's folder in the user's local application data, named by
// the application identifier: the web view's data (cookies, storage,
// caches) in its "WebView2" folder, the application's own beside it.
std::filesystem::path application_folder() {
  PWSTR local = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
    auto name = platform::windows::to_wide(build::kIdentifier);
    if (name && !name->empty()) folder = std::filesystem::path(local) / *name;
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
  // that is not aware of each monitor's scale. The manifest says so already
  // (main_windows.manifest), and then this call changes nothing; it holds
  // for a copy of the program whose manifest was taken away.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // WebView2 lives in a single-threaded apartment on the thread that runs
  // the message loop.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    return start_failure("o COM não pôde ser iniciado neste processo");
  }
  // One shell per user and application, claimed before the engine is
  // started: a start that hands over, or that finds a shell it cannot reach,
  // makes no environment of its own on the running shell's profile. The
  // start-up below takes the claim as it is and ends for those two before it
  // asks for a window.
  const std::filesystem::path folder = application_folder();
  platform::Claim claim =
      folder.empty() ? platform::Claim{platform::InstanceUnavailable{
                           "the user's local application data folder is unknown"}}
                     : platform::claim_instance(folder);
  const auto* unavailable = std::get_if<platform::InstanceUnavailable>(&claim);
  const bool runs_here = std::holds_alternative<std::unique_ptr<platform::Instance>>(claim) ||
                         (unavailable && !unavailable->held_elsewhere);

  // The loader stays loaded for the process's life: the environment runs
  // on it.
  std::optional<Loader> loader;
  EnvironmentOutcome environment{};
  std::optional<std::filesystem::path> data_folder;
  // The environment's options (the private scheme among them) and where
  // its data lives, kept for an environment made again after a lost
  // browser process.
  Ref<ICoreWebView2EnvironmentOptions> options;
  std::wstring web_view_data;
  if (runs_here) {
    auto self = platform::current_executable();
    if (!self) return start_failure(self.error());
    auto opened = Loader::open(self->parent_path() / kLoaderFileName);
    if (!opened) return start_failure(opened.error());
    loader.emplace(std::move(opened).value());

    std::error_code made;
    if (!folder.empty() && (std::filesystem::create_directories(folder, made), !made)) {
      data_folder = folder;
    }
    options = make_environment_options(kPrivateScheme);
    web_view_data = data_folder ? (*data_folder / L"WebView2").wstring() : std::wstring();
    environment = create_environment_now(*loader, web_view_data, options.get());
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
  }
  int code = tavro::run(tavro::StartupSeams{
      .build_context = [] { return tavro::build_context(); },
      .make_backend =
          [&] {
            // After a lost browser process, an environment like the first:
            // the same options (the private scheme among them) and data.
            EnvironmentFactory renew = [&](std::function<void(EnvironmentOutcome)> done) {
              loader->create_environment(web_view_data, options.get(), std::move(done));
            };
            return make_backend(environment.environment, data_folder, std::move(renew));
          },
      .diagnostics = &std::cerr,
      .claim_instance = [&claim](std::string_view) { return std::move(claim); },
      .after_setup = nullptr,
  });
  std::fflush(nullptr);
  std::_Exit(code);
}
