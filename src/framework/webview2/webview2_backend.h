#pragma once

// The window layer on Win32 and WebView2: fw::Backend over a WebView2
// environment, each window a top-level Win32 window holding one controller.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "framework/backend.h"
#include "framework/webview2/com.h"
#include "framework/webview2/loader.h"

namespace tavro::fw::webview2 {

// The framework's private scheme (fw::Context::private_scheme), which the
// environment registers before the application exists; a backend refuses
// windows for an application that names another.
inline constexpr std::string_view kPrivateScheme = "tavro";

// The custom scheme of the boot page: registered with an authority and as
// secure, so that "<scheme>://localhost" is a tuple origin in a secure
// context, as on the other window layer. The environment must be created with
// these options (make_environment_options) for the private origin to exist.
Ref<ICoreWebView2EnvironmentOptions> make_environment_options(std::string_view private_scheme);

// Starts making a new environment like the first (the same options and data
// folder); `done` hears the outcome once, on the loop's thread. The backend
// asks for one when the engine's browser process has ended, which closes
// every web view of the environment before.
using EnvironmentFactory = std::function<void(std::function<void(EnvironmentOutcome)> done)>;

// A backend on `environment` (the real one from the loader, or a stand-in in
// tests), keeping the application's own data in `data_folder` (none: in
// memory), and making its web views again on a new environment from `renew`
// when the browser process ends (none: the run ends then, README
// "Windows"). Call on the thread that runs the message loop, with COM
// initialised as a single-threaded apartment.
Result<std::unique_ptr<Backend>> make_backend(Ref<ICoreWebView2Environment> environment,
                                              std::optional<std::filesystem::path> data_folder,
                                              EnvironmentFactory renew = {});

// The script that carries page calls and events over WebView2's web messages
// for the page scripts (their window.__tavroInvoke and window.__tavroEvents),
// injected before them into every document.
extern const char kTransportScript[];

}  // namespace tavro::fw::webview2
