#pragma once

// The first start of a newly installed version, watched by the version that
// installed it. The new program may be unable to run a single instruction
// (a library it needs is missing), so the watching happens in the proven
// program, which starts the new one as its child and hears, on a channel of
// their own, whether it got as far as it must.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace tavro::platform {

// What a watched start reports on its way, one byte each.
enum class TrialSign : char {
  // Its main window is visible.
  revealed = 'R',
  // Its boot page called it.
  called = 'U',
  // Another shell of the application was running and took the start over.
  handed_over = 'H',
};

// How the watching ended.
struct TrialEnd {
  enum class Kind {
    // Both `revealed` and `called` came.
    proven,
    // `handed_over` came: the start proved nothing either way.
    handed_over,
    // It ended before its proof: `code` is its exit status.
    exited,
    // A signal ended it before its proof: `code` is the signal's number.
    signalled,
    // The proof did not come in time; it has been killed.
    timed_out,
  };
  Kind kind = Kind::exited;
  int code = 0;
};

class WatchedStart {
 public:
  virtual ~WatchedStart() = default;
  // Waits until the start has proved itself or handed over, ended, or
  // `deadline` (from its start) has passed. Termination signals that reach
  // this process meanwhile are passed on to the child.
  virtual TrialEnd watch(std::chrono::milliseconds deadline) = 0;
  // After a proof or a hand-over: waits for the child to end, passing on
  // termination signals, and gives the exit status this process should end
  // with (128 + the signal's number for a child a signal ended).
  virtual int wait() = 0;
};

// Starts `program` with `args` (after the program path) as a watched child,
// with the channel on which it reports its signs. The signal mask and
// dispositions this process had are restored before the call returns
// whenever it fails, and again once the watched start is destroyed.
Result<std::unique_ptr<WatchedStart>> start_watched(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args);

// Takes over the channel to this process's watcher, if it has one, and
// removes its trace from the environment, so that nothing this process
// starts inherits it. Called once, first thing in main. True when this
// process is a watched start.
bool adopt_trial_channel();

// The mark a watcher leaves in the environment of the program it starts
// once its watching is over (the candidate given up, or nothing to watch):
// that start does not look for a candidate again, so that a state that
// cannot be written never makes the two start each other in turn.
// set_watch_over() is called by the watcher before it starts the program;
// take_watch_over(), called once first thing in main, tells whether this
// start bears the mark and removes it, so that no later start inherits it.
void set_watch_over();
bool take_watch_over();

// Reports `sign` to the watcher; nothing when this start is not watched or
// the watcher has gone. Any thread may call it.
void report_trial_sign(TrialSign sign);

}  // namespace tavro::platform
