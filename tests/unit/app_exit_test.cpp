// How the application ends when something other than its event loop decides:
// the exit clean-up that the update client runs before an installer takes
// over, and the restart prompt's "Reiniciar agora", answered while the loop
// runs or once it has ended.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "fake_backend.h"
#include "framework/app.h"
#include "framework/plugins/plugins.h"
#include "framework/updater/client.h"
#include "framework/updater/handoff.h"
#include "lib/context.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/random.h"
#include "updater/prompt.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;

constexpr const char* kStartedVariable = "TAVRO_APP_EXIT_TEST_STARTED";

// When a restart starts this program again, it does not run the tests: it
// writes down the arguments it was given and ends.
struct ReportWhenStartedAgain {
  ReportWhenStartedAgain() {
    const char* report = ::getenv(kStartedVariable);
    if (report == nullptr) return;
    const std::string partial = std::string(report) + ".partial";
    std::ofstream(partial) << Json(platform::current_arguments()).dump();
    std::rename(partial.c_str(), report);
    ::_exit(0);
  }
};
const ReportWhenStartedAgain report_when_started_again;

// The shell's context and its update service with `record` as the window
// system; `setup` runs on the main thread once the loop runs.
fw::App build_app(const std::shared_ptr<FakeBackend::Record>& record, fw::SetupHook setup) {
  auto context = build_context();
  EXPECT_TRUE(context.ok()) << context.error();
  auto app = fw::Builder()
                 .plugin(fw::plugins::updater())
                 .setup(std::move(setup))
                 .build(*context, std::make_unique<FakeBackend>(record));
  EXPECT_TRUE(app.ok()) << app.error();
  return std::move(*app);
}

fw::WindowSpec window_spec() {
  fw::WindowSpec spec;
  spec.label = "main";
  spec.entry = "index.html";
  return spec;
}

// The update client's install settings in a real hand-off, run where the
// update work runs, while the loop runs: the framework's clean-up has closed
// the window and finished the engine when the installer starts.
TEST(ExitCleanup, TheUpdateClientClosesTheWindowsBeforeTheInstallerStarts) {
  auto record = std::make_shared<FakeBackend::Record>();
  std::promise<void> ready;
  fw::App app = build_app(record, [&ready](const fw::AppHandle& handle) -> Result<void> {
    auto window = handle.create_window(window_spec());
    if (!window) return std::move(window).take_error();
    ready.set_value();
    return {};
  });
  const fw::AppHandle handle = app.handle();
  auto temporary = platform::create_private_folder(fs::temp_directory_path(), "tavro-exit-");
  ASSERT_TRUE(temporary.ok()) << temporary.error();

  std::vector<std::string> steps;
  std::thread loop([&app] { app.run(); });
  ready.get_future().wait();
  ASSERT_TRUE(handle.runtime().spawn_blocking([&] {
    auto client = fw::update::Client::prepare(handle);
    if (!client) return steps.push_back("no client: " + client.error());
    const fw::update::InstallOptions& options = client->install_options();
    const std::vector<std::uint8_t> installer = {'M', 'Z', 0x90, 0};
    const Result<void> handed = fw::update::hand_off(
        fw::update::HandOff{
            .product = options.product,
            .version = "0.2.0",
            .mode = options.mode,
            .installer_args = options.installer_args,
            .forwarded = {},
            .system_root = std::nullopt,
            .temporary_folder = *temporary,
            .random = platform::fill_random,
            .exit_cleanup = options.exit_cleanup,
            .start =
                [&](const fs::path&, const std::string&) {
                  // Only the test's own reference to the window is left.
                  steps.push_back(
                      "start: window " +
                      std::string(record->windows.at(0).use_count() == 1 ? "closed" : "open") +
                      ", engine finished " + std::to_string(record->engine_finished));
                },
            .exit = [&](int code) { steps.push_back("exit " + std::to_string(code)); },
        },
        installer);
    if (!handed) steps.push_back("failed: " + handed.error());
    handle.exit(0);
  }));
  loop.join();
  fs::remove_all(*temporary);

  EXPECT_EQ(steps, (std::vector<std::string>{"start: window closed, engine finished 1", "exit 0"}));
  // The loop's own end does not close or finish anything twice.
  EXPECT_EQ(record->engine_finished, 1);
}

// "Reiniciar agora" starts the program again with the same arguments, and
// this process ends with 0: through the loop's end while it runs, and from
// the answering thread once the loop has ended. "Depois" starts nothing.
// Each case runs in a child process, which a restart ends.
TEST(RestartPrompt, ReiniciarAgoraStartsTheProgramAgainBeforeAndAfterTheLoopEnded) {
  struct Case {
    const char* what;
    bool answer_after_the_loop;
    bool restart_now;
  };
  const Case cases[] = {
      {"Reiniciar agora while the loop runs", false, true},
      {"Reiniciar agora after the loop ended", true, true},
      {"Depois after the loop ended", true, false},
  };
  auto folder = platform::create_private_folder(fs::temp_directory_path(), "tavro-restart-");
  ASSERT_TRUE(folder.ok()) << folder.error();
  const std::string arguments = Json(platform::current_arguments()).dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path report = *folder / "started";
    fs::remove(report);
    // The exit code tells how the child ended: 0 a restart, 10 a loop that
    // ended and nothing else.
    EXPECT_EXIT(
        {
          ::setenv(kStartedVariable, report.c_str(), 1);
          auto record = std::make_shared<FakeBackend::Record>();
          record->hold_answers = true;
          fw::App app = build_app(record, [&](const fw::AppHandle& handle) -> Result<void> {
            updater::ask_to_restart(handle, "0.2.0");
            if (!c.answer_after_the_loop) record->answers.at(0)(c.restart_now);
            handle.exit(0);
            return {};
          });
          const int code = app.run();
          if (c.answer_after_the_loop && code == 0) record->answers.at(0)(c.restart_now);
          // Only a restart asked for while the loop ran comes back here: the
          // program has been started again by then.
          std::_Exit(code == 0 && !c.answer_after_the_loop ? 0 : 10);
        },
        ::testing::ExitedWithCode(c.restart_now ? 0 : 10), "");
    if (c.restart_now) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::ifstream file(report);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), arguments);
    }
  }
  fs::remove_all(*folder);
}

}  // namespace
}  // namespace tavro
