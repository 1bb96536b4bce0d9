#include "framework/webview2/loader.h"

#include <memory>
#include <utility>

#include "platform/windows/text.h"

namespace tavro::fw::webview2 {

bool is_missing_runtime(HRESULT status) {
  return status == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

Result<Loader> Loader::open(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail("o carregador do WebView2 não tem caminho absoluto");
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    return fail("não foi possível carregar " + platform::windows::to_utf8(path.wstring()) + ": " +
                platform::windows::os_error_text(GetLastError()));
  }
  // GetProcAddress hands back a generic function pointer; the loader's
  // exports have the documented signatures.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
  auto create = reinterpret_cast<CreateEnvironment>(
      GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions"));
  auto version = reinterpret_cast<RuntimeVersion>(
      GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString"));
#pragma GCC diagnostic pop
  if (!create || !version) {
    FreeLibrary(module);
    return fail(platform::windows::to_utf8(path.wstring()) + " não exporta as funções do WebView2");
  }
  return Loader(module, create, version);
}

Loader::Loader(Loader&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)),
      create_(other.create_),
      version_(other.version_) {}

Loader::~Loader() {
  // The engine keeps using the loader's code for as long as the process
  // has web views; it is never unloaded once it has been used, only when it
  // was found wanting.
}

std::optional<std::wstring> Loader::runtime_version(HRESULT* status) const {
  LPWSTR raw = nullptr;
  HRESULT result = version_(nullptr, &raw);
  std::optional<std::wstring> version;
  // A success without a string says there is no runtime as well.
  if (SUCCEEDED(result) && raw) version = std::wstring(raw);
  if (SUCCEEDED(result) && !raw) result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (raw) CoTaskMemFree(raw);
  if (status) *status = result;
  return version;
}

void Loader::create_environment(const std::wstring& user_data_folder,
                                ICoreWebView2EnvironmentOptions* options,
                                std::function<void(EnvironmentOutcome)> done) const {
  // Whichever way the outcome comes (the call's own failure or the
  // handler), `done` is called once: the handler may still run after a
  // failed return, and then says nothing more.
  auto pending = std::make_shared<std::function<void(EnvironmentOutcome)>>(std::move(done));
  auto finish = [pending](EnvironmentOutcome outcome) {
    auto call = std::exchange(*pending, nullptr);
    if (call) call(std::move(outcome));
  };
  auto completed = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [finish](HRESULT status, ICoreWebView2Environment* environment) {
        EnvironmentOutcome outcome{status, Ref<ICoreWebView2Environment>::share(environment)};
        if (SUCCEEDED(status) && !outcome.environment) outcome.status = E_POINTER;
        finish(std::move(outcome));
        return S_OK;
      });
  HRESULT status = create_(nullptr, user_data_folder.empty() ? nullptr : user_data_folder.c_str(),
                           options, completed.get());
  if (FAILED(status)) finish(EnvironmentOutcome{status, nullptr});
}

EnvironmentOutcome create_environment_now(const Loader& loader,
                                          const std::wstring& user_data_folder,
                                          ICoreWebView2EnvironmentOptions* options) {
  std::optional<EnvironmentOutcome> outcome;
  loader.create_environment(user_data_folder, options,
                            [&outcome](EnvironmentOutcome result) { outcome = std::move(result); });
  MSG message;
  while (!outcome) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {
      // WM_QUIT (or a broken queue) before the engine answered: put the
      // quit back for whoever runs the loop next.
      if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
      return EnvironmentOutcome{E_ABORT, nullptr};
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return std::move(*outcome);
}

}  // namespace tavro::fw::webview2
