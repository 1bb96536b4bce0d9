#include "platform/trial.h"

namespace tavro::platform {

// The Windows build hands an update to its installer, which replaces the
// shell itself: no start of it is ever watched.
Result<std::unique_ptr<WatchedStart>> start_watched(const std::filesystem::path&,
                                                    const std::vector<std::string>&) {
  return fail("a watched start is not available on this system");
}

bool adopt_trial_channel() {
  return false;
}

void set_watch_over() {}

bool take_watch_over() {
  return false;
}

void report_trial_sign(TrialSign) {}

}  // namespace tavro::platform
