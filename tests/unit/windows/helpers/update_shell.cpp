// Plays the shell in the update test over HTTPS: builds the application as
// the shell does (its own context and update service, on a window system
// without windows), with the service origin and the update key the test
// names, and asks for an update as the page's "check_for_updates" does. An
// update that is found is downloaded, its signature checked and handed to
// its installer, which ends this process with exit code 0. Any other end is
// a failure, with its text on standard error:
//   3  the check found no update, or failed
//   4  the download or the install step failed
//   5  neither happened within the time limit
//
//   TAVRO_TEST_SERVICE  the service origin ("https://localhost:PORT")
//   TAVRO_TEST_PUBKEY   base64 of the minisign public-key file
//   TAVRO_TEST_TEMP     the temporary folder (Wine sets TEMP and TMP from
//                       the prefix's settings in every process it starts)
//   TAVRO_TEST_STARTS   a file to which every start first adds one line:
//                       {"version", "kind", "program", "arguments"}, what the
//                       build reports and how it was started
//   TAVRO_TEST_CHECKS   "2": two checks at once instead of one
//   TAVRO_TEST_HOLD     a file: the program keeps running until it exists
//                       (at most a minute), as a shell the user has open
// Without TAVRO_TEST_SERVICE it ends after that with exit code 0, as a
// start from the menu that an installer's test makes. The Windows packages
// carry it as tavro-desktop.exe until the window layer exists.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.h"
#include "framework/app.h"
#include "framework/plugins/plugins.h"
#include "lib/config.h"
#include "lib/context.h"
#include "lib/startup.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "updater/orchestrator.h"

namespace {

using namespace tavro;

void record_start(const std::filesystem::path& file) {
  const config::Settings built = config::Settings::built_in();
  auto program = platform::running_program();
  const Json line = {{"version", built.version},
                     {"kind", built.package_kind},
                     {"program", program ? platform::path_to_text(*program) : std::string()},
                     {"arguments", platform::current_arguments()}};
  std::ofstream(file, std::ios::app) << line.dump() << "\n";
}

void hold_until(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code error;
  while (!std::filesystem::exists(file, error) && std::chrono::steady_clock::now() < deadline) {
    ::Sleep(50);
  }
}

}  // namespace

int main() {
  if (const auto starts = platform::environment_variable("TAVRO_TEST_STARTS")) {
    record_start(platform::path_from_text(*starts));
  }
  if (const auto hold = platform::environment_variable("TAVRO_TEST_HOLD")) {
    hold_until(platform::path_from_text(*hold));
  }
  const auto service = platform::environment_variable("TAVRO_TEST_SERVICE");
  const auto pubkey = platform::environment_variable("TAVRO_TEST_PUBKEY");
  if (!service) return 0;
  if (!pubkey) {
    std::fputs("TAVRO_TEST_PUBKEY must be set with TAVRO_TEST_SERVICE\n", stderr);
    return 2;
  }
  if (const auto temp = platform::environment_variable("TAVRO_TEST_TEMP")) {
    ::SetEnvironmentVariableW(L"TEMP", platform::path_from_text(*temp).c_str());
    ::SetEnvironmentVariableW(L"TMP", platform::path_from_text(*temp).c_str());
  }
  config::Settings settings = config::Settings::built_in();
  settings.service_origin = *service;
  settings.updater_pubkey = *pubkey;

  // As at the shell's start, the context is built on a thread with a large
  // stack.
  std::optional<Result<std::shared_ptr<const fw::Context>>> context;
  auto built = platform::run_on_thread_with_stack(
      kContextStackBytes, [&] { context.emplace(build_context(settings)); });
  if (!built || !*context) {
    std::fprintf(stderr, "no context: %s\n",
                 built ? (*context).error().c_str() : built.error().c_str());
    return 2;
  }
  auto record = std::make_shared<testing::FakeBackend::Record>();
  auto app = fw::Builder()
                 .plugin(fw::plugins::updater())
                 .build(context->value(), std::make_unique<testing::FakeBackend>(record));
  if (!app) {
    std::fprintf(stderr, "no application: %s\n", app.error().c_str());
    return 2;
  }
  const fw::AppHandle handle = app->handle();

  // Shared with the listener, which the application may still call while
  // it shuts down.
  struct Failure {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> text;
  };
  auto failure = std::make_shared<Failure>();
  handle.listen("update-status", [failure](const Json& event) {
    const Json& payload = event["payload"];
    if (payload.value("status", "") != "failed") return;
    const std::lock_guard lock(failure->mutex);
    failure->text = payload.value("message", "");
    failure->changed.notify_all();
  });

  // With TAVRO_TEST_CHECKS=2 two checks run at once, as a page's check may
  // meet the start-up one: both download, and both reach the install step.
  const bool twice = platform::environment_variable("TAVRO_TEST_CHECKS") == "2";
  std::vector<Json> replies(twice ? 2 : 1);
  std::thread second;
  if (twice) second = std::thread([&] { replies[1] = updater::check_for_updates(handle); });
  replies[0] = updater::check_for_updates(handle);
  if (second.joinable()) second.join();
  for (const Json& reply : replies) {
    if (!reply["error"].is_null() || reply["available"].is_null()) {
      std::fprintf(stderr, "check: %s\n", reply.dump().c_str());
      return 3;
    }
  }
  std::unique_lock lock(failure->mutex);
  if (failure->changed.wait_for(lock, std::chrono::seconds(90),
                                [&] { return failure->text.has_value(); })) {
    std::fprintf(stderr, "update: %s\n", failure->text->c_str());
    return 4;
  }
  std::fputs("the installer was not started in time\n", stderr);
  return 5;
}
