/*
 * Collects what a first start needs from the build settings and the running process, and passes it
 * to the carried watcher image as arguments. become_watcher() replaces this process with that
 * image, while restart_into_candidate() starts it detached and returns to its caller. Neither
 * changes the update state here.
 */
#include "framework/updater/watcher.h"

#include <cstring>

#include "build_config.h"
#include "framework/updater/install.h"
#include "platform/installer.h"
#include "platform/process.h"

namespace tavro::fw::update {

std::chrono::milliseconds proof_deadline() {
  // "<name>=<five digits>", with the digits patchable in the executable.
  const char* text = build::kUpdateProofDeadline;
  const char* digits = std::strchr(text, '=');
  long seconds = 0;
  if (digits) {
    // Stops at the first character that is no digit: "=00090" gives 90. A missing "=", no digits
    // or all zeros leave 0, which becomes 60 below.
    for (const char* c = digits + 1; *c >= '0' && *c <= '9'; ++c)
      seconds = seconds * 10 + (*c - '0');
  }
  if (seconds <= 0) seconds = 60;
  return std::chrono::seconds(seconds);
}

std::optional<FirstStartSeams> this_first_start() {
  if (install_step(build::kPackageKind, platform::update_method()) !=
      InstallStep::replace_executable) {
    return std::nullopt;
  }
  // Started under the candidate's own name (by hand, say), this process is
  // no proven program whose cycle it could judge.
  auto program = platform::running_program();
  if (!program || program_of_candidate(*program)) return std::nullopt;
  auto folder = state_folder(build::kIdentifier);
  if (!folder) return std::nullopt;
  FirstStartSeams seams;
  seams.program = std::move(*program);
  seams.version = build::kVersion;
  seams.state = std::move(*folder);
  seams.args = platform::current_arguments();
  seams.deadline = proof_deadline();
  return seams;
}

Error become_watcher(const FirstStartSeams& seams) {
  const auto image = watcher_image();
  if (image.empty()) return fail("this build carries no watcher");
  return platform::exec_image(image, kWatcherName, watcher_arguments(seams));
}

bool restart_into_candidate() {
  const auto image = watcher_image();
  if (image.empty()) return false;
  const auto seams = this_first_start();
  // This looks only at the record; first_start() later compares the candidate file's identity with
  // it.
  if (!seams || !candidate_waits(seams->state, seams->program)) return false;
  // True means the watcher was started, not that the candidate proved itself.
  return platform::spawn_image_detached(image, kWatcherName, watcher_arguments(*seams)).ok();
}

}  // namespace tavro::fw::update
