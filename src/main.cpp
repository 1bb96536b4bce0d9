#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "framework/gtk/gtk_backend.h"
#include "lib/context.h"
#include "lib/startup.h"
#include "platform/trial.h"
#include "updater/first_start.h"

int main() {
  // Before any thread exists and before the window system is touched: a
  // new version waiting for its first start runs from here, watched by a
  // small program that this proven one becomes, which needs nothing of its
  // own to have loaded.
  const bool watched = tavro::platform::adopt_trial_channel();
  const bool watch_over = tavro::platform::take_watch_over();
  auto first = tavro::updater::run_first_start(watched, watch_over);
  if (first.exit_code) {
    std::fflush(nullptr);
    std::_Exit(*first.exit_code);
  }
  std::function<void(const tavro::fw::AppHandle&)> after_setup;
  if (first.abandoned) {
    after_setup = [abandoned = *first.abandoned](const tavro::fw::AppHandle& app) {
      tavro::updater::tell_abandoned(app, abandoned);
    };
  }
  std::function<void(const tavro::fw::AppHandle&)> revealed;
  if (first.judge) {
    revealed = [](const tavro::fw::AppHandle& app) {
      tavro::updater::judge_failure(app, std::cerr);
    };
  }
  int code = tavro::run(tavro::StartupSeams{
      .build_context = [] { return tavro::build_context(); },
      .make_backend = tavro::fw::gtk::make_backend,
      .diagnostics = &std::cerr,
      .claim_instance = tavro::claim_application_instance,
      .after_setup = std::move(after_setup),
      .revealed = std::move(revealed),
  });
  // The application has shut down by now: its threads have ended. The
  // process ends without running the destructors of statics, which threads
  // of the libraries (the web engine's, GLib's) may still use.
  std::fflush(nullptr);
  std::_Exit(code);
}
