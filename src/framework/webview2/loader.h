#pragma once

// WebView2Loader.dll, loaded at run time from the executable's own folder
// (MinGW cannot link Microsoft's loader libraries), and the creation of an
// environment with it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "framework/webview2/com.h"

namespace tavro::fw::webview2 {

inline constexpr const wchar_t* kLoaderFileName = L"WebView2Loader.dll";

// What creating an environment came to: the engine's status and, when it
// succeeded, the environment.
struct EnvironmentOutcome {
  HRESULT status = E_FAIL;
  Ref<ICoreWebView2Environment> environment;
};

// No WebView2 Runtime is installed: the loader's "file not found", however
// it reports it.
bool is_missing_runtime(HRESULT status);

class Loader {
 public:
  using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(
      PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
  using RuntimeVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);

  // Loads the loader from `path` (a full path: never from the DLL search
  // order, which would take a WebView2Loader.dll planted in the current
  // folder) and finds its two functions.
  static Result<Loader> open(const std::filesystem::path& path);

  // A loader made of the two functions themselves, for tests.
  static Loader with_functions(CreateEnvironment create, RuntimeVersion version) {
    return Loader(nullptr, create, version);
  }

  Loader(Loader&& other) noexcept;
  Loader& operator=(Loader&&) = delete;
  ~Loader();

  // The installed runtime's version, or the status that says why there is
  // none (a missing runtime is is_missing_runtime).
  std::optional<std::wstring> runtime_version(HRESULT* status) const;

  // Starts creating an environment on the installed runtime with its data in
  // `user_data_folder`. `done` hears the outcome exactly once, on this
  // thread: at once when the call itself fails, else from the engine's
  // completion handler, which the message loop delivers.
  void create_environment(const std::wstring& user_data_folder,
                          ICoreWebView2EnvironmentOptions* options,
                          std::function<void(EnvironmentOutcome)> done) const;

 private:
  Loader(HMODULE module, CreateEnvironment create, RuntimeVersion version)
      : module_(module), create_(create), version_(version) {}

  HMODULE module_ = nullptr;
  CreateEnvironment create_ = nullptr;
  RuntimeVersion version_ = nullptr;
};

// Creates an environment and runs this thread's message loop until the
// outcome is known. For the start, before the application's own loop runs.
EnvironmentOutcome create_environment_now(const Loader& loader,
                                          const std::wstring& user_data_folder,
                                          ICoreWebView2EnvironmentOptions* options);

}  // namespace tavro::fw::webview2
