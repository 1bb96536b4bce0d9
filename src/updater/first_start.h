#pragma once

// What a start of the self-updating Linux shell does before anything else:
// a new version installed by an earlier run starts here as a watched child
// (framework/updater/trial.h), and one that could not start is undone and
// reported by the version that runs instead, once that version has shown
// that the fault was the new one's.

#include <optional>
#include <ostream>

#include "framework/app.h"
#include "framework/updater/trial.h"

namespace tavro::updater {

struct FirstStartResult {
  // Set when the process should end now with this code: a new version ran
  // in its place.
  std::optional<int> exit_code;
  // Set when a new version was given up: the user is told once the window
  // is there.
  std::optional<fw::update::Abandoned> abandoned;
  // Set when a new version failed at this start and this process, the
  // proven version started in its place, is to show whether the fault was
  // the new one's: judge_failure() once its window is shown.
  bool judge = false;
};

// Runs the first start of a waiting new version, if any, for this build
// (only a self-updating Linux executable keeps one). `watched` tells that
// this process is itself a watched start, which leaves every cycle alone;
// `watch_over` that the watcher has just seen to the cycle and started this
// process in the new version's place.
FirstStartResult run_first_start(bool watched, bool watch_over);

// For a start whose new version failed (FirstStartResult::judge), called
// once its window is shown: the proven version reached its window where the
// new one did not, so the new one is given up, with a "[updater] ..." line
// to `diagnostics` and the notice. A start that never gets there leaves the
// new version waiting for the next start.
void judge_failure(const fw::AppHandle& app, std::ostream& diagnostics);

// The notice of a version given up: an information dialog with one button,
// naming both versions, without an owner window. Returns at once.
void tell_abandoned(const fw::AppHandle& app, const fw::update::Abandoned& abandoned);

}  // namespace tavro::updater
