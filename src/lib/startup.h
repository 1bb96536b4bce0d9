#pragma once

// The start-up sequence: assemble the application on the framework, build
// the context on a thread of its own, and hand the main thread to the event
// loop.

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>

#include "core/result.h"
#include "framework/app.h"
#include "platform/instance.h"
#include "platform/thread.h"

namespace tavro {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr int kContextFailureExit = 101;
inline constexpr int kBuildFailureExit = 1;
inline constexpr std::string_view kStartupFailureText = "erro ao iniciar o shell do Tavro";

// What start-up depends on, replaceable in tests.
struct StartupSeams {
  std::function<Result<std::shared_ptr<const fw::Context>>()> build_context;
  // Runs the context's build on a thread of its own with the given stack.
  std::function<Result<void>(std::size_t stack_bytes, const std::function<void()>& work)>
      run_on_thread = platform::run_on_thread_with_stack;
  std::function<Result<std::unique_ptr<fw::Backend>>()> make_backend;
  std::ostream* diagnostics = nullptr;
  // Claims the application's instance (claim_application_instance); none
  // in tests that start more than one.
  std::function<platform::Claim(std::string_view identifier)> claim_instance;
  // Called on the main thread right after a successful set-up step.
  std::function<void(const fw::AppHandle&)> after_setup;
  // Called on the main thread once, the first time the main window is shown.
  std::function<void(const fw::AppHandle&)> revealed;
};

// The builder with the plug-ins, the command handler and the set-up step, in
// the order the shell registers them.
fw::Builder make_builder();

// The instance of the application `identifier`, claimed in the data folder
// where the web view keeps its stores (fw::web_data_folders): one shell per
// store, whatever runtime folder each start sees.
platform::Claim claim_application_instance(std::string_view identifier);

// Runs the shell; returns the process's exit code.
int run(const StartupSeams& seams);

}  // namespace tavro
