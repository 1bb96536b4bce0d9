#pragma once

// What a start of the self-updating Linux shell does before anything else:
// a new version installed by an earlier run starts here as a watched child
// (framework/updater/trial.h), and one that could not start is undone and
// reported by the version that runs instead.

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
};

// Runs the first start of a waiting new version, if any, for this build
// (only a self-updating Linux executable keeps one). `watched` tells that
// this process is itself a watched start, which leaves every cycle alone;
// `watch_over` that the watcher has just seen to the cycle and started this
// process, which then only tells the user what it gave up. A "[updater]
// ..." line goes to `diagnostics` for a version given up here.
FirstStartResult run_first_start(bool watched, bool watch_over, std::ostream& diagnostics);

// The notice of a version given up: an information dialog with one button,
// naming both versions, without an owner window. Returns at once.
void tell_abandoned(const fw::AppHandle& app, const fw::update::Abandoned& abandoned);

}  // namespace tavro::updater
