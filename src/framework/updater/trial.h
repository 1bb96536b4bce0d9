#pragma once

// A new version of the self-updating Linux executable counts as installed
// only once it has proved itself. The install step leaves the proven
// program at its path and puts the new one beside it under a hidden name
// (the candidate). The next start of the program, however it comes (the
// restart prompt, the menu, a crash of the old process long after "Depois"),
// finds the candidate in the update state and starts it as a watched child
// before anything else. The candidate proves itself by revealing its window
// after its boot page has called it; then it is renamed over the program's
// path in one step. Should it end first, or the proof not come in time, the
// proven program starts in its place under the same conditions (the same
// arguments and environment). Only when that start reaches its window was
// the candidate to blame: it is removed, and its version is remembered as
// one that could not start. A start where no shell can start (no display,
// say) fails the same way for both, and the candidate waits for the next
// start. The program's path holds a whole runnable program at every moment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/semver.h"
#include "framework/web_data.h"
#include "platform/fs.h"
#include "platform/trial.h"

namespace tavro::fw::update {

// The version waiting for its first start.
struct PendingUpdate {
  std::string version;   // the candidate's
  std::string previous;  // the version that installed it
  std::filesystem::path program;
  std::filesystem::path candidate;
  platform::FileIdentity identity;  // the candidate file's
  // Watched starts begun without an outcome on record (a kill, a power
  // loss). After kMaxAttempts the candidate is not started again.
  int attempts = 0;
  // Why the candidate's last start failed, while the proven program started
  // in its place has yet to show whether the candidate was to blame (see
  // count_failure); empty otherwise.
  std::string failure;
};

// Why a candidate was given up.
struct Abandoned {
  std::string version;   // the candidate's
  std::string restored;  // the version that runs instead
  std::string reason;    // for the diagnostic line
};

inline constexpr int kMaxAttempts = 2;
// The versions that could not start, most recent last; older ones go
// beyond this many.
inline constexpr std::size_t kMaxRefusedVersions = 16;

struct UpdateState {
  std::optional<PendingUpdate> pending;
  std::vector<std::string> refused;
  // The last candidate given up, until the version restored has told the
  // user: the start that gives it up may be a watcher of its own, which
  // shows nothing and hands over to the restored program.
  std::optional<Abandoned> untold;

  // Whether `version` is one that could not start: an offer of exactly it
  // is no update.
  bool refuses(const Version& version) const;
};

inline constexpr std::string_view kStateFileName = "update.json";

// $XDG_STATE_HOME/<identifier> when that variable is an absolute path,
// else ~/.local/state/<identifier>.
Result<std::filesystem::path> state_folder(std::string_view identifier,
                                           const EnvironmentLookup& lookup);
// The same for this process's environment.
Result<std::filesystem::path> state_folder(std::string_view identifier);

std::string state_text(const UpdateState& state);
// Text that is not a state written by state_text() (damaged, cut short,
// another format) is an empty state; so is any part of it that does not
// read as it should.
UpdateState parse_state(std::string_view text);
// A missing or unreadable file is an empty state.
UpdateState read_state(const std::filesystem::path& folder);
// Written whole or not at all; the folder is made (for the user alone) when
// missing.
Result<void> write_state(const std::filesystem::path& folder, const UpdateState& state);

// Where the candidate for `program` lies: beside it, hidden, with a name
// that no listing takes for the program.
std::filesystem::path candidate_path(const std::filesystem::path& program);
// The program a candidate file stands for, when `path` is named as one.
std::optional<std::filesystem::path> program_of_candidate(const std::filesystem::path& path);

// The notice of a given-up candidate that `version` (the running one) is
// to show, taken off the record so that it is shown once. Nothing when
// there is none, or when it names another restored version.
std::optional<Abandoned> take_untold(const std::filesystem::path& folder, std::string_view version);

// Named moments of a cycle, where the tests stop a process dead.
using Step = std::function<void(std::string_view name)>;

struct Staging {
  std::filesystem::path program;  // the proven program's file
  std::string version;            // the candidate's
  std::string previous;           // the running version
  std::filesystem::path state;    // the state folder
  Step step;
};

// The install step of this cycle: the candidate written beside the program
// (with its permission bits, never set-user-ID, set-group-ID or sticky),
// then the cycle recorded. A candidate of an earlier cycle not yet started
// is replaced. On failure nothing is left behind, and the program is
// untouched in every case.
Result<void> stage_candidate(const Staging& staging, std::span<const std::uint8_t> bytes);

struct FirstStart {
  // What happened at this start.
  enum class Outcome {
    // No candidate of this program was waiting: start as usual.
    none,
    // A candidate ran (proved, or handed over to a running shell) and has
    // ended: this process ends with `exit_code`.
    ran,
    // The candidate did not prove itself, or is not to be started again
    // (too many starts cut short): the proven program starts in its place,
    // as this start would have, and its failure is on record until that
    // start reaches its window (count_failure). Until then the candidate
    // waits for the next start.
    failed,
  };
  Outcome outcome = Outcome::none;
  int exit_code = 0;
};

struct FirstStartSeams {
  std::filesystem::path program;  // this program's file (running_program())
  std::string version;            // this program's version
  std::filesystem::path state;    // the state folder
  std::vector<std::string> args;  // this start's arguments, for the candidate
  std::chrono::milliseconds deadline{60'000};
  std::function<Result<std::unique_ptr<platform::WatchedStart>>(
      const std::filesystem::path& program, const std::vector<std::string>& args)>
      start = platform::start_watched;
  Step step;
};

// The first thing a start of the program does: finishes what an earlier
// start cut short, and runs a waiting candidate under watch.
FirstStart first_start(const FirstStartSeams& seams);

// Whether the candidate for `program` failed and waits for the verdict of
// the proven program started in its place.
bool failure_waits(const std::filesystem::path& folder, const std::filesystem::path& program);

// The verdict: the proven program (`version`), started in the failed
// candidate's place, has reached its window, so the failure was the
// candidate's own. The candidate is removed and its version refused, and
// the notice is on record as untold for `version` until take_untold().
// False when no failure of a candidate for `program` waits.
bool count_failure(const std::filesystem::path& folder, const std::filesystem::path& program,
                   std::string_view version);

// Whether the state in `folder` has a candidate waiting for `program`: a
// start that finds one hands itself over to the watcher.
bool candidate_waits(const std::filesystem::path& folder, const std::filesystem::path& program);

// The first start can be watched by a small program of its own (the
// watcher), which the shell carries inside itself and starts from memory:
// neither a restart nor a start of the proven program then keeps the whole
// shell loaded while the candidate proves itself. These are the watcher's
// arguments, after its name, and their reading back; the candidate's start
// and the step seam are not part of them.
std::vector<std::string> watcher_arguments(const FirstStartSeams& seams);
std::optional<FirstStartSeams> seams_from_watcher_arguments(std::span<const std::string> args);

// The diagnostic line's text and the notice's words for a given-up
// candidate.
std::string abandoned_line(const Abandoned& abandoned);
std::string describe_end(const platform::TrialEnd& end, std::chrono::milliseconds deadline);

}  // namespace tavro::fw::update
