// Start-up: the order in which the shell assembles itself, its failure paths,
// the main window it asks for, and the reveal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_backend.h"
#include "lib/context.h"
#include "lib/main_window.h"
#include "lib/startup.h"

namespace tavro {
namespace {

using testing::FakeBackend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one run of the start-up sequence left behind. The record is shared with the fake backend,
// so windows and their calls can still be examined after the application and its backend are gone.
struct Started {
  int code = 0;
  std::string diagnostics;
  std::shared_ptr<FakeBackend::Record> record = std::make_shared<FakeBackend::Record>();
  // Stays false when the run ended before it asked for a window system.
  bool backend_made = false;
};

// Runs the start-up sequence against a fake window system. `after_setup`
// runs on the loop thread once the set-up step has run; it must end the loop.
Started start(std::function<Result<std::shared_ptr<const fw::Context>>()> context,
          std::function<void(const fw::AppHandle&, FakeBackend::Record&)> after_setup = {},
          std::function<platform::Claim(std::string_view)> claim = {}) {
  Started run;
  std::ostringstream err;
  // The seams refer to locals of this function, which is sound because the loop has ended by the
  // time the call returns.
  run.code = tavro::run(StartupSeams{
      .build_context = std::move(context),
      .make_backend =
          [&run, after_setup]() -> Result<std::unique_ptr<fw::Backend>> {
            run.backend_made = true;
            return std::unique_ptr<fw::Backend>(std::make_unique<FakeBackend>(run.record));
          },
      .diagnostics = &err,
      .claim_instance = std::move(claim),
      .after_setup =
          [after_setup, record = run.record](const fw::AppHandle& app) {
            if (after_setup) {
              after_setup(app, *record);
            } else {
              // Without a step of the test's own, the loop has to be ended here or the run would
              // not return.
              app.exit(0);
            }
          },
  });
  run.diagnostics = err.str();
  return run;
}

// Builds the real context and replaces only the updater's settings. The built context is const, so
// the change is made on a copy. The check is an EXPECT because an ASSERT returns without a value
// and fits only in functions that return nothing.
std::shared_ptr<const fw::Context> context_with_updater(Json updater) {
  auto built = build_context();
  EXPECT_TRUE(built.ok()) << built.error();
  auto copy = std::make_shared<fw::Context>(**built);
  copy->plugin_settings["updater"] = std::move(updater);
  return copy;
}

TEST(Startup, RegistersThePluginsAfterTheBuiltInServicesInOrder) {
  auto context = build_context();
  ASSERT_TRUE(context.ok()) << context.error();
  auto record = std::make_shared<FakeBackend::Record>();
  auto app = make_builder().build(*context, std::make_unique<FakeBackend>(record));
  ASSERT_TRUE(app.ok()) << app.error();
  auto names = app->handle().plugin_names();
  // Guards the step back from the end below: with fewer than four names the iterator would leave
  // the list.
  ASSERT_GE(names.size(), 4u);
  // Only the last four are compared, so the number of built-in services before them may change
  // without breaking this test.
  EXPECT_THAT(std::vector<std::string>(names.end() - 4, names.end()),
              ElementsAre("opener", "process", "updater", "dialog"));
  // Building creates no window: that is the set-up step's job.
  EXPECT_TRUE(record->windows.empty());
}

// The context comes first: when it fails, no backend is made, and the reason is reported in a
// single line.
TEST(Startup, AContextFailureExitsWith101AndOneLine) {
  Started run = start([]() -> Result<std::shared_ptr<const fw::Context>> {
    return fail("invalid package version: unexpected end of input");
  });
  EXPECT_EQ(run.code, 101);
  EXPECT_FALSE(run.backend_made);
  // One line break in the whole output means exactly one line, finished.
  EXPECT_EQ(std::count(run.diagnostics.begin(), run.diagnostics.end(), '\n'), 1)
      << run.diagnostics;
  EXPECT_THAT(run.diagnostics, HasSubstr("invalid package version"));
}

// The thread cannot be started (the system refuses one more): start-up ends
// at once, non-zero, with one line, before the context or anything else.
TEST(Startup, AContextThreadThatCannotStartEndsTheStartWithItsLine) {
  bool built = false;
  bool backend_made = false;
  std::ostringstream err;
  // Calls the sequence directly because the helper above has no way to replace the seam that
  // starts the thread.
  const int code = tavro::run(StartupSeams{
      .build_context = [&]() -> Result<std::shared_ptr<const fw::Context>> {
        built = true;
        return build_context();
      },
      .run_on_thread = [](std::size_t, const std::function<void()>&) -> Result<void> {
        // Fails without calling the work it was given, so the context builder must not have run
        // afterwards.
        return fail("failed to spawn thread: Resource temporarily unavailable");
      },
      .make_backend = [&]() -> Result<std::unique_ptr<fw::Backend>> {
        backend_made = true;
        return fail("not reached");
      },
      .diagnostics = &err,
  });
  EXPECT_NE(code, 0);
  // The exit code must differ from the one for a failed context, so that the two failures can be
  // told apart from outside.
  EXPECT_NE(code, kContextFailureExit);
  EXPECT_EQ(err.str(),
            "falha ao iniciar a thread do contexto: failed to spawn thread: Resource temporarily "
            "unavailable\n");
  EXPECT_FALSE(built);
  EXPECT_FALSE(backend_made);

  // The thread start fails that way, without running the work, when the
  // system cannot give the thread its stack.
  bool ran = false;
  // Asks for a stack of 2 to the power of 62 bytes, far more than the address space of a process
  // can hold, so the real function fails here without exhausting the machine.
  const auto started =
      platform::run_on_thread_with_stack(std::size_t{1} << 62, [&] { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), StartsWith("failed to spawn thread"));
  EXPECT_FALSE(ran);
}

// The builder measures the thread it runs on and then fails on purpose, since nothing after the
// context matters here.
TEST(Startup, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::thread::id builder_thread;
  Started run = start([&]() -> Result<std::shared_ptr<const fw::Context>> {
    pthread_attr_t attr;
    // Reads the attributes of the running thread, not the defaults for new ones. The attribute
    // object owns memory and has to be destroyed after use.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    builder_thread = std::this_thread::get_id();
    return fail("stop here");
  });
  EXPECT_EQ(run.code, 101);
  // At least, not exactly: the system may round the size of a stack up.
  EXPECT_GE(stack, kContextStackBytes);
  // The results were written on the other thread and are read here only after the run has
  // returned.
  EXPECT_NE(builder_thread, std::this_thread::get_id());
}

// The context itself builds in each row; it is the updater's settings that are turned down while
// the application is assembled. The run then ends non-zero, with the reason after the common
// prefix, and the event loop never starts.
TEST(Startup, AnUnreadableUpdaterMemberStopsTheBuildBeforeAnyWindow) {
  const struct {
    Json updater;
    const char* text;
  } cases[] = {
      {Json{{"endpoints", {"http://app.tavro.example/download/latest.json"}}, {"pubkey", "k"}},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {Json{{"endpoints", "https://app.tavro.example"}, {"pubkey", "k"}}, "expected a sequence"},
      {Json{{"endpoints", Json::array()}}, "missing field `pubkey`"},
      {Json{{"pubkey", "k"}, {"windows", {{"installMode", "loud"}}}}, "unknown variant `loud`"},
      {Json(nullptr), "updater"},
  };
  for (const auto& c : cases) {
    auto context = context_with_updater(c.updater);
    // Hands over the prepared context as it is, in place of building one.
    Started run = start([context]() -> Result<std::shared_ptr<const fw::Context>> { return context; });
    EXPECT_NE(run.code, 0) << c.updater.dump();
    EXPECT_THAT(run.diagnostics, StartsWith("erro ao iniciar o shell do Tavro: "));
    EXPECT_THAT(run.diagnostics, HasSubstr(c.text));
    EXPECT_FALSE(run.record->ran);
    EXPECT_TRUE(run.record->windows.empty());
  }
}

// Plain http is refused in the first row of the test above; here the same kind of endpoint passes
// because the flag beside it is set.
TEST(Startup, AnInsecureEndpointIsAcceptedOnlyWhenTheSettingsSaySo) {
  auto context = context_with_updater(
      Json{{"endpoints", {"http://localhost:8080/latest.json"}},
           {"pubkey", "k"},
           {"dangerous-insecure-transport-protocol", true}});
  // Building is enough, as the settings are read at that point; the loop is never run.
  auto app = make_builder().build(context,
                                  std::make_unique<FakeBackend>(
                                      std::make_shared<FakeBackend::Record>()));
  EXPECT_TRUE(app.ok()) << app.error();
}

TEST(Startup, TheSetUpStepCreatesTheHiddenMainWindowAndRevealsItOnShellReady) {
  Started run = start([] { return build_context(); },
                  [](const fw::AppHandle& app, FakeBackend::Record& record) {
                    // By the time this step runs the set-up has made the window, and the empty
                    // list of calls shows that nobody has revealed it yet.
                    ASSERT_EQ(record.windows.size(), 1u);
                    EXPECT_TRUE(record.windows[0]->calls().empty());
                    // Emitting only queues the reveal. The exit is queued behind it in the same
                    // way; ending the loop directly could leave the window hidden.
                    app.emit("shell-ready", nullptr);
                    // The listener hands the reveal to the main thread.
                    app.run_on_main_thread([app] { app.exit(0); });
                  });
  EXPECT_EQ(run.code, 0) << run.diagnostics;
  ASSERT_EQ(run.record->windows.size(), 1u);
  // The record keeps the window alive after the run, so its specification and calls can be read
  // here.
  const auto& window = *run.record->windows[0];
  const fw::WindowSpec& spec = window.spec();
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.entry, "index.html");
  EXPECT_EQ(spec.title, "Tavro");
  EXPECT_EQ(spec.inner_size.width, 1440);
  EXPECT_EQ(spec.inner_size.height, 900);
  EXPECT_EQ(spec.min_inner_size.width, 1024);
  EXPECT_EQ(spec.min_inner_size.height, 640);
  EXPECT_TRUE(spec.centered);
  // Created hidden: the reveal, not the creation, is what first puts the window on the screen.
  EXPECT_FALSE(spec.visible);
  EXPECT_EQ(spec.icon_rgba.size(), 4096u);
  // Shown before it is focused, and each just once.
  EXPECT_THAT(window.calls(), ElementsAre("show", "focus"));
}

// The listener does not remember that it has already run, and it pays no heed to the payload: two
// events, one without data and one with, give two full reveals.
TEST(Startup, EveryShellReadyRevealsAgain) {
  Started run = start([] { return build_context(); },
                  [](const fw::AppHandle& app, FakeBackend::Record&) {
                    app.emit("shell-ready", nullptr);
                    app.emit("shell-ready", Json{{"ignored", true}});
                    app.run_on_main_thread([app] { app.exit(0); });
                  });
  ASSERT_EQ(run.record->windows.size(), 1u);
  EXPECT_THAT(run.record->windows[0]->calls(), ElementsAre("show", "focus", "show", "focus"));
}

// No shell-ready is emitted here, so only the fallback timer can show the window. A task that
// posts itself again watches for that on the loop thread and then ends the loop.
TEST(Startup, TheFallbackRevealsAHiddenWindowAfterThreeSecondsAndOnlyThen) {
  using Clock = std::chrono::steady_clock;
  // Taken before the start-up, so the measured time includes it and can only be longer than the
  // timer's own wait.
  auto started = Clock::now();
  Clock::duration revealed_after{};
  // Holds the polling function for the whole run. The function refers to itself only weakly,
  // because a strong reference would be a cycle that is never freed; without this owner the weak
  // reference would be empty and the polling would stop.
  std::shared_ptr<std::function<void()>> keep_polling;
  Started run = start([] { return build_context(); },
                  [&](const fw::AppHandle& app, FakeBackend::Record& record) {
                    auto window = record.windows.at(0);
                    // Poll on the loop thread until the fallback has shown it.
                    auto poll = std::make_shared<std::function<void()>>();
                    *poll = [&revealed_after, started, window, app, weak = std::weak_ptr(poll)] {
                      if (window->is_visible()) {
                        revealed_after = Clock::now() - started;
                        app.exit(0);
                        return;
                      }
                      // Keeps the loop from spinning, while other tasks on the loop thread wait
                      // about 20 ms at most for each round.
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      // Posts a copy of itself for the next round, so that other queued work, the
                      // reveal included, gets its turn in between.
                      if (auto again = weak.lock()) app.backend().post(*again);
                    };
                    app.backend().post(*poll);
                    keep_polling = poll;
                  });
  EXPECT_EQ(run.code, 0);
  // Not before 3 s; the upper bound leaves room for a loaded machine.
  EXPECT_GE(revealed_after, std::chrono::milliseconds(2900));
  EXPECT_LE(revealed_after, std::chrono::seconds(30));
  EXPECT_THAT(run.record->windows[0]->calls(), ElementsAre("show", "focus"));
}

// A web-view download is written in a private folder and moved into the
// Downloads folder under the name reserved for it. The event names that name,
// also for a failure: beside "success" false it is the only thing that tells
// a page which of its downloads failed. A failure leaves nothing behind, in
// the Downloads folder or in the private one.
TEST(Startup, AFinishedWebViewDownloadNamesItsPlaceInDownloads) {
  namespace fs = std::filesystem;
  // The process number keeps runs at the same time apart; a folder left by an earlier process with
  // the same number is removed first.
  const fs::path folder =
      fs::temp_directory_path() / ("tavro-finished-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  ::setenv("XDG_DOWNLOAD_DIR", folder.c_str(), 1);
  // Nothing leaves the file uncreated, while Empty creates it with no bytes. The two differ
  // because an empty download that succeeded must still appear in the Downloads folder.
  enum class Written { Nothing, Empty, Bytes };
  using fw::DownloadOutcome;
  struct Case {
    const char* name;
    Written written;
    DownloadOutcome outcome;
    // Whether the web view names the file when it reports the end. Without a name the event
    // carries a null path.
    bool path_reported;
  };
  const Case cases[] = {
      {"failed before a byte.bin", Written::Nothing, DownloadOutcome::Failed, true},
      {"failed, a part kept.bin", Written::Bytes, DownloadOutcome::Failed, true},
      {"downloaded.bin", Written::Bytes, DownloadOutcome::Succeeded, true},
      {"an empty file.bin", Written::Empty, DownloadOutcome::Succeeded, true},
      {"failed before a destination.bin", Written::Nothing, DownloadOutcome::Failed, false},
  };
  std::vector<Json> payloads;
  std::vector<fs::path> private_files;
  Started run = start(
      [] { return build_context(); },
      [&](const fw::AppHandle& app, FakeBackend::Record& record) {
        app.listen("download-finished",
                   [&payloads](const Json& message) { payloads.push_back(message.at("payload")); });
        // The hooks are called directly, as a backend would call them for a real download.
        const fw::WebviewHooks& hooks = record.windows.at(0)->spec().hooks;
        for (const Case& c : cases) {
          // Gives back the private path to write to, not the final place in the Downloads folder.
          auto file = hooks.download_requested("https://app.tavro.example/f", c.name);
          ASSERT_TRUE(file) << file.error();
          private_files.emplace_back(*file);
          if (c.written != Written::Nothing) {
            // Opening the stream creates the file even when no text follows, which is what the
            // empty case needs.
            std::ofstream(*file) << (c.written == Written::Bytes ? "part" : "");
          }
          std::optional<std::string> reported;
          if (c.path_reported) reported = *file;
          hooks.download_finished("https://app.tavro.example/f", reported, c.outcome);
        }
        app.exit(0);
      });
  ::unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(run.code, 0) << run.diagnostics;
  // Exactly one event for each download; the loop below relies on it to pair payloads with cases
  // by index.
  ASSERT_EQ(payloads.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The folder starts empty, so every file gets the name it asked for.
    const fs::path path = folder / c.name;
    const bool stored = c.outcome == DownloadOutcome::Succeeded;
    // For "failed, a part kept.bin" this is success false with the path in the Downloads folder,
    // although the partial file must be gone from there.
    Json expected{{"success", stored},
                  {"path", c.path_reported ? Json(path.string()) : Json(nullptr)}};
    EXPECT_EQ(payloads[i].dump(), expected.dump()) << c.name;
    if (c.path_reported) {
      EXPECT_EQ(fs::exists(path), stored) << c.name;
      // The private folder goes with either outcome: after a success the file has moved out of it,
      // after a failure the part is thrown away.
      EXPECT_FALSE(fs::exists(private_files[i].parent_path())) << c.name;
    }
  }
  fs::remove_all(folder);
}

// An instance whose requests the test makes itself, as later starts would.
struct FakeInstance final : platform::Instance {
  // Kept apart from the instance, which is handed over to the start-up sequence, so that the test
  // can still read the steps and make requests after the run.
  struct Seen {
    platform::Instance::Request request;
    std::vector<std::string> steps;
  };
  explicit FakeInstance(std::shared_ptr<Seen> record) : seen(std::move(record)) {}
  // Keeps the request instead of listening anywhere; calling it later has the effect of another
  // start of the program.
  void serve(Request request) override {
    seen->request = std::move(request);
    seen->steps.push_back("serve");
  }
  void stop_serving() override { seen->steps.push_back("stop"); }
  void release() override { seen->steps.push_back("release"); }
  std::shared_ptr<Seen> seen;
};

// When another instance is running, this start ends before it makes a backend: with 0 if its
// request was handed over, with an error if the holder gave no answer.
TEST(Startup, AStartThatFindsTheInstanceHeldEndsBeforeAnyWindow) {
  struct Case {
    const char* name;
    platform::Claim (*claim)();
    int code;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"handed over", [] { return platform::Claim(platform::HandedOver{}); }, 0, ""},
      {"a holder that does not answer",
       [] { return platform::Claim(platform::InstanceUnavailable{"no answer at /run/x", true}); },
       kBuildFailureExit, "no answer at /run/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started run = start([] { return build_context(); }, {},
                        [&c](std::string_view) { return c.claim(); });
    EXPECT_EQ(run.code, c.code);
    EXPECT_FALSE(run.backend_made);
    EXPECT_THAT(run.diagnostics, HasSubstr(c.diagnostic));
  }
}

TEST(Startup, WithoutAnInstanceTheShellRunsOnItsOwnAndSaysWhy) {
  Started run = start([] { return build_context(); }, {}, [](std::string_view) {
    // The flag is false here and true in the test above. True ends the start with a failure; false
    // lets the shell go on without an instance, with the reason in the diagnostics.
    return platform::Claim(platform::InstanceUnavailable{"a folder open to others", false});
  });
  EXPECT_EQ(run.code, 0) << run.diagnostics;
  EXPECT_TRUE(run.backend_made);
  EXPECT_THAT(run.diagnostics, HasSubstr("a folder open to others"));
}

TEST(Startup, TheInstancePresentsTheWindowWhileRunningAndRefusesOnceEnding) {
  auto seen = std::make_shared<FakeInstance::Seen>();
  std::string identifier;
  // Declared outside the run because the thread may still be making its last request when the loop
  // has ended.
  std::thread asker;
  Started run = start(
      [] { return build_context(); },
      [seen, &asker](const fw::AppHandle& app, FakeBackend::Record& record) {
        app.emit("shell-ready", nullptr);
        // Queued behind the reveal.
        app.backend().post([app, seen, &record, &asker] {
          ASSERT_TRUE(seen->request);
          // The request waits for the main thread, so it is made from another.
          asker = std::thread([app, seen, &record] {
            // The window is already visible from the reveal, so the request should add a single
            // call, the focus, and not a second show.
            const std::size_t before = record.windows[0]->calls().size();
            EXPECT_TRUE(seen->request());
            EXPECT_EQ(record.windows[0]->calls().size(), before + 1);
            EXPECT_EQ(record.windows[0]->calls().back(), "focus");
            app.exit(0);
            // Made after the exit was asked for: it must come back with a refusal and not wait for
            // a main thread that no longer takes work.
            EXPECT_FALSE(seen->request());
          });
        });
      },
      [seen, &identifier](std::string_view id) {
        // Copied into a string, since the view need not stay valid after the call.
        identifier = id;
        return platform::Claim(std::make_unique<FakeInstance>(seen));
      });
  asker.join();
  EXPECT_EQ(run.code, 0) << run.diagnostics;
  EXPECT_EQ(identifier, build_context().value()->identifier);
  // Requests are stopped before the instance is released, so the name is not given up while this
  // process still serves.
  EXPECT_THAT(seen->steps, ElementsAre("serve", "stop", "release"));
  // The stored request outlives the application, and calling it then must still give a plain
  // refusal.
  EXPECT_FALSE(seen->request());
}

// Any number of slashes at the end gives the same address: with three of them the result still has
// a single one before "login".
TEST(Startup, TheStartUrlDropsTrailingSlashes) {
  for (const char* origin : {"https://app.tavro.example", "https://app.tavro.example/",
                             "https://app.tavro.example///"}) {
    EXPECT_EQ(config::start_url(origin), "https://app.tavro.example/login") << origin;
  }
}

}  // namespace
}  // namespace tavro
