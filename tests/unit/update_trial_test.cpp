/*
 * Checks that a staged update is tried at the next start before it takes the program's place, and
 * is undone if it cannot prove itself. Most cases run in a temporary folder: stage_candidate
 * writes the new file and the state, first_start runs it through a faked start, and count_failure
 * and take_untold then settle a failure and report it. The state file links these steps, so the
 * tests read it back between calls and compare the program's folder and contents. Cases on plain
 * text cover the state file and the watcher's arguments, and the last ones start real processes
 * through the platform layer.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "core/json.h"
#include "file_helpers.h"
#include "framework/updater/trial.h"
#include "framework/updater/watcher.h"
#include "platform/process.h"

namespace tavro::fw::update {
namespace {

namespace fs = std::filesystem;
using testing_files::names_in;
using testing_files::read_file;
using testing_files::write_file;
using Kind = platform::TrialEnd::Kind;

// These texts take the place of real binaries: reading the program's path back and comparing it
// with them tells which version holds the place.
constexpr std::string_view kOld = "the proven shell";
constexpr std::string_view kNew = "the new shell";

// The span points into the caller's text without copying it, so the text has to outlive the call;
// the tests pass string literals and constants.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A watched start that ends as it is told to, without any process.
class FakeStart final : public platform::WatchedStart {
 public:
  // The deadline given to watch is ignored, so a timed_out end comes back at once and no test
  // waits the 60 s that start_with asks for.
  FakeStart(platform::TrialEnd end, int code) : end_(end), code_(code) {}
  platform::TrialEnd watch(std::chrono::milliseconds) override { return end_; }
  int wait() override { return code_; }

 private:
  platform::TrialEnd end_;
  int code_;
};

// Gives each test its own root with an "app" folder for the program and a path for the state. The
// two are kept apart so that app_folder can show any file an update leaves beside the program.
class TrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a mutable
    // string and becomes root_ only after the call.
    std::string pattern = (fs::temp_directory_path() / "tavro-trial-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "app");
    program_ = root_ / "app" / "tavro-desktop";
    write_file(program_, kOld);
    // Mode 0750 is set explicitly so that the staging test can tell a copied mode from whatever a
    // newly created file would get by default.
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The path is named but not created: the first install has to make the folder itself, and a
    // start without it has to work too.
    state_ = root_ / "state" / "example.tavro.app";
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Describes an install of 0.3.0 over a running 0.2.0. The step callback is told the name of each
  // moment passed, which is how the kill tests choose where to die.
  Staging staging(Step step = {}) const {
    return {.program = program_,
            .version = "0.3.0",
            .previous = "0.2.0",
            .state = state_,
            .step = std::move(step)};
  }

  // A start of the program whose candidate, if one runs, ends with `end`.
  FirstStartSeams start_with(platform::TrialEnd end, Step step = {}) {
    // The seams of a start made by version 0.2.0. The start function launches nothing: it notes
    // the path it was asked to run in started_, checks that the shell's arguments arrive
    // unchanged, and returns a FakeStart. It captures the fixture, so the seams must not outlive
    // the test.
    return {.program = program_,
            .version = "0.2.0",
            .state = state_,
            .args = {"--primeiro"},
            .deadline = std::chrono::seconds(60),
            .start = [this, end](const fs::path& program, const std::vector<std::string>& args)
                -> Result<std::unique_ptr<platform::WatchedStart>> {
              started_.push_back(program);
              EXPECT_EQ(args, std::vector<std::string>{"--primeiro"});
              // The exit code 7 differs from the codes used in the trial ends, so a result of 7
              // can only have come from wait().
              return std::unique_ptr<platform::WatchedStart>(new FakeStart(end, 7));
            },
            .step = std::move(step)};
  }

  std::set<std::string> app_folder() const { return names_in(program_.parent_path()); }

  fs::path root_;
  fs::path program_;
  fs::path state_;
  std::vector<fs::path> started_;
};

// Round-trips a good state first, then damages it in one way at a time. A text that cannot be read
// as a whole loses everything, while a bad pending entry is dropped alone and the refused versions
// survive.
TEST(StateFile, DamagedOrForeignTextIsAnEmptyState) {
  UpdateState written;
  written.pending = PendingUpdate{.version = "0.3.0",
                                  .previous = "0.2.0",
                                  .program = "/opt/tavro/tavro-desktop",
                                  .candidate = "/opt/tavro/.tavro-desktop.update",
                                  .identity = {3, 99},
                                  .attempts = 1};
  written.refused = {"0.2.5"};
  const std::string good = state_text(written);
  const UpdateState read = parse_state(good);
  ASSERT_TRUE(read.pending);
  EXPECT_EQ(read.pending->version, "0.3.0");
  EXPECT_EQ(read.pending->candidate, "/opt/tavro/.tavro-desktop.update");
  EXPECT_EQ(read.pending->identity, (platform::FileIdentity{3, 99}));
  EXPECT_EQ(read.pending->attempts, 1);
  EXPECT_EQ(read.refused, std::vector<std::string>{"0.2.5"});

  // Changes one key of the pending entry in an otherwise good text, so a rejection can be put down
  // to that key.
  const auto with = [&](const char* key, Json value) {
    Json json = Json::parse(good);
    json["pending"][key] = std::move(value);
    return json.dump();
  };
  const struct {
    const char* name;
    std::string text;
    bool refused_kept;
  } damaged[] = {
      {"empty", "", false},
      {"not JSON",
       "\x7f"
       "ELF garbage",
       false},
      {"cut short", good.substr(0, good.size() / 2), false},
      {"an array", "[1, 2]", false},
      {"another format", R"({"format": 2, "pending": null, "refused": ["0.2.5"]})", false},
      {"a candidate elsewhere", with("candidate", "/home/x/.bashrc"), true},
      {"a relative program", with("program", "tavro-desktop"), true},
      {"a version that is none", with("version", "latest"), true},
      {"a negative identity", with("file", -1), true},
      {"attempts as text", with("attempts", "1"), true},
  };
  for (const auto& [name, text, refused_kept] : damaged) {
    const UpdateState state = parse_state(text);
    EXPECT_FALSE(state.pending) << name;
    // The good text refuses one version, 0.2.5, so a count of 1 means the list outlived the
    // damaged entry and 0 means the whole text was discarded.
    EXPECT_EQ(state.refused.size(), refused_kept ? 1U : 0U) << name;
  }
}

TEST(StateFile, RefusesExactlyTheVersionsThatCouldNotStart) {
  const UpdateState state =
      parse_state(R"({"format": 1, "pending": null, "refused": ["0.3.0", "nonsense", 4]})");
  // An entry that is no version and one that is not a string are skipped without costing the valid
  // one beside them.
  EXPECT_EQ(state.refused, std::vector<std::string>{"0.3.0"});
  // Refusal goes by the exact version: 0.3.0+build.2 is still accepted although build metadata
  // does not count in semantic version precedence, so a rebuilt release can be offered again.
  for (const auto& [offered, refused] : std::map<std::string, bool>{{"0.3.0", true},
                                                                    {"0.3.1", false},
                                                                    {"0.3.0-rc.1", false},
                                                                    {"0.3.0+build.2", false},
                                                                    {"0.2.9", false}}) {
    EXPECT_EQ(state.refuses(*Version::parse(offered)), refused) << offered;
  }
}

TEST(StateFile, FolderFollowsTheUsersStateHome) {
  const auto lookup = [](std::map<std::string, std::string> values) {
    // The map is captured by value because the returned function is used after lookup's parameter
    // is gone.
    return [values](const std::string& name) -> std::optional<std::string> {
      auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(*state_folder("a.b.c", lookup({{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}})), "/s/a.b.c");
  // A relative XDG_STATE_HOME is ignored in favour of the default under HOME; used as it is, the
  // folder would depend on where the shell was started.
  EXPECT_EQ(*state_folder("a.b.c", lookup({{"XDG_STATE_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.local/state/a.b.c");
  EXPECT_EQ(*state_folder("a.b.c", lookup({{"HOME", "/h"}})), "/h/.local/state/a.b.c");
  EXPECT_FALSE(state_folder("a.b.c", lookup({})));
  // Each of these names, joined to the state home, would give something other than a single folder
  // directly inside it.
  for (const char* name : {"", "..", "a/b"}) {
    EXPECT_FALSE(state_folder(name, lookup({{"HOME", "/h"}}))) << name;
  }
}

TEST(StateFile, AnUntoldNoticeNeedsBothVersions) {
  const auto untold_in = [](const char* untold) {
    return parse_state(std::string(R"({"format": 1, "pending": null, "refused": [], "untold": )") +
                       untold + "}")
        .untold;
  };
  const auto read = untold_in(R"({"version": "0.3.0", "restored": "0.2.0", "reason": "r"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, "0.3.0");
  EXPECT_EQ(read->restored, "0.2.0");
  // Writes the notice out and reads it again, which shows that state_text keeps the reason as
  // well.
  EXPECT_EQ(parse_state(state_text(UpdateState{.untold = read})).untold->reason, "r");
  for (const char* damaged :
       {R"("0.3.0")", R"({"version": "0.3.0", "reason": "r"})",
        R"({"version": "três", "restored": "0.2.0"})", R"({"version": 3, "restored": "0.2.0"})"}) {
    EXPECT_FALSE(untold_in(damaged)) << damaged;
  }
}

TEST(WatcherArguments, ReadBackAsWrittenAndRefusedOtherwise) {
  // The arguments include an empty one and one equal to the version, so reading back has to go by
  // position and must not drop or reinterpret either.
  const FirstStartSeams written{.program = "/opt/tavro/tavro-desktop",
                                .version = "0.2.0",
                                .state = "/home/u/.local/state/example.tavro.app",
                                .args = {"--primeiro", "", "0.2.0"},
                                .deadline = std::chrono::milliseconds(60'000)};
  const auto args = watcher_arguments(written);
  const auto read = seams_from_watcher_arguments(args);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->program, written.program);
  EXPECT_EQ(read->version, written.version);
  EXPECT_EQ(read->state, written.state);
  EXPECT_EQ(read->args, written.args);
  EXPECT_EQ(read->deadline, written.deadline);

  const auto with = [&](std::size_t at, std::string value) {
    auto changed = args;
    changed[at] = std::move(value);
    return changed;
  };
  // The rows show the layout: program, state folder, version and deadline in positions 0 to 3,
  // with the shell's own arguments after them. Three entries are too few because the deadline is
  // missing; both paths must be absolute, and the deadline a positive plain number, so "60s"
  // fails.
  const std::vector<std::string> refused[] = {
      {},
      {args.begin(), args.begin() + 3},
      with(0, "tavro-desktop"),
      with(1, "state"),
      with(2, "dois"),
      with(3, "0"),
      with(3, "-5"),
      with(3, "60s"),
  };
  for (const auto& bad : refused) {
    EXPECT_FALSE(seams_from_watcher_arguments(bad)) << testing::PrintToString(bad);
  }
}

TEST_F(TrialTest, MissingAndUnreadableStateStartAsUsual) {
  // No state folder at all, then a state file that is a folder.
  EXPECT_EQ(first_start(start_with({Kind::proven, 0})).outcome, FirstStart::Outcome::none);
  // A folder with the state file's name exists but cannot be read as a file, and this has to count
  // as having no state.
  fs::create_directories(state_ / kStateFileName);
  EXPECT_EQ(first_start(start_with({Kind::proven, 0})).outcome, FirstStart::Outcome::none);
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(read_file(program_), kOld);
}

TEST_F(TrialTest, AnUnwritableStateFolderRefusesTheInstallAndLeavesNothing) {
  // A file where a folder above the state should be: no user, root
  // included, can make the folder.
  write_file(root_ / "state", "not a folder");
  const Result<void> staged = stage_candidate(staging(), bytes_of(kNew));
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().find("the update's state cannot be kept"), std::string::npos)
      << staged.error();
  // No candidate may stay behind when its state could not be written, since no later start would
  // know of it.
  EXPECT_EQ(app_folder(), std::set<std::string>{"tavro-desktop"});
  EXPECT_EQ(read_file(program_), kOld);
  EXPECT_EQ(first_start(start_with({Kind::proven, 0})).outcome, FirstStart::Outcome::none);
}

TEST_F(TrialTest, StagingKeepsTheProgramAndPutsTheCandidateBesideIt) {
  ASSERT_TRUE(stage_candidate(staging(), bytes_of("an older candidate")));
  // Staging again replaces the earlier candidate, so one file and one pending entry remain, both
  // for the newer bytes.
  ASSERT_TRUE(stage_candidate(staging(), bytes_of(kNew)));
  EXPECT_EQ(read_file(program_), kOld);
  EXPECT_EQ(app_folder(), (std::set<std::string>{".tavro-desktop.update", "tavro-desktop"}));
  const fs::path candidate = candidate_path(program_);
  EXPECT_EQ(read_file(candidate), kNew);
  EXPECT_EQ(fs::status(candidate).permissions(), fs::status(program_).permissions());
  EXPECT_EQ(program_of_candidate(candidate), program_);
  // The mapping back works for a candidate's name alone; the program's own path gives nothing.
  EXPECT_FALSE(program_of_candidate(program_));
  const UpdateState state = read_state(state_);
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(state.pending->version, "0.3.0");
  // The recorded identity has to match the file on disk, tying the pending entry to this very file
  // and not just to its path.
  EXPECT_EQ(state.pending->identity, platform::file_identity(candidate));
  // The state folder is open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(state_).permissions(), fs::perms::owner_all);
}

// A candidate that proves itself takes the program's place; one that does
// not waits for the proven program, started in its place, to reach its
// window (count_failure), and only then is it undone.
TEST_F(TrialTest, TheFirstStartPromotesAProvenCandidateAndUndoesAnyOther) {
  const struct {
    platform::TrialEnd end;
    const char* reason;  // empty: kept
  } cases[] = {
      {{Kind::proven, 0}, ""},
      {{Kind::exited, 1}, "terminou com o código de saída 1 antes de provar o início"},
      {{Kind::exited, 127},
       "terminou com o código de saída 127 (o programa não pôde ser carregado) antes de provar o "
       "início"},
      {{Kind::exited, 0}, "terminou com o código de saída 0 antes de provar o início"},
      {{Kind::signalled, 11}, "foi encerrada pelo sinal 11 (SIGSEGV) antes de provar o início"},
      {{Kind::timed_out, 0}, "não provou o início em 60 s (tempo esgotado)"},
  };
  for (const auto& [end, reason] : cases) {
    SCOPED_TRACE(reason);
    // Each row begins with the old program and no state, because a kept candidate has replaced the
    // program and a failed one has left its version refused.
    write_file(program_, kOld);
    fs::remove_all(state_);
    started_.clear();
    ASSERT_TRUE(stage_candidate(staging(), bytes_of(kNew)));
    const FirstStart done = first_start(start_with(end));
    // The trial runs the candidate from its own path beside the program; the program's path is not
    // touched until the proof.
    EXPECT_EQ(started_, std::vector<fs::path>{candidate_path(program_)});
    if (std::string_view(reason).empty()) {
      EXPECT_EQ(done.outcome, FirstStart::Outcome::ran);
      EXPECT_EQ(done.exit_code, 7);
      EXPECT_EQ(read_file(program_), kNew);
      EXPECT_FALSE(failure_waits(state_, program_));
      // After a promotion no failure is on record, so reaching the window again must not undo the
      // new program.
      EXPECT_FALSE(count_failure(state_, program_, "0.2.0"));
    } else {
      EXPECT_EQ(done.outcome, FirstStart::Outcome::failed);
      // Until the proven program has reached its window, nothing is undone.
      EXPECT_EQ(app_folder(), (std::set<std::string>{".tavro-desktop.update", "tavro-desktop"}));
      const UpdateState waiting = read_state(state_);
      ASSERT_TRUE(waiting.pending);
      // The text is built from the end's kind and code, and for a timeout from the deadline: the
      // 60 s in the last row is the one set in start_with.
      EXPECT_EQ(waiting.pending->failure, reason);
      // A start whose end was seen is recorded as a failure and does not count as an attempt;
      // attempts that remain on record stand for starts cut off halfway.
      EXPECT_EQ(waiting.pending->attempts, 0);
      EXPECT_TRUE(waiting.refused.empty());
      EXPECT_FALSE(take_untold(state_, "0.2.0"));
      // Another copy of the program judges nothing of this one's.
      EXPECT_FALSE(failure_waits(state_, root_ / "tavro-desktop"));
      // State is shared by application name, so the program's path decides whose failure this is.
      // A call from another path must return false and leave the record in place for the next
      // lines.
      EXPECT_FALSE(count_failure(state_, root_ / "tavro-desktop", "0.2.0"));
      EXPECT_TRUE(failure_waits(state_, program_));
      // This is the moment of undoing: the candidate is removed, 0.3.0 goes on the refused list
      // and the notice for the user is stored.
      ASSERT_TRUE(count_failure(state_, program_, "0.2.0"));
      EXPECT_EQ(read_file(program_), kOld);
      EXPECT_EQ(read_state(state_).refused, std::vector<std::string>{"0.3.0"});
      // The version restored tells the user, once; no other version does.
      EXPECT_FALSE(take_untold(state_, "0.9.9"));
      const auto untold = take_untold(state_, "0.2.0");
      ASSERT_TRUE(untold);
      EXPECT_EQ(untold->version, "0.3.0");
      EXPECT_EQ(untold->reason, reason);
      EXPECT_EQ(abandoned_line(*untold), std::string("[updater] a versão 0.3.0 ") + reason +
                                             "; a versão 0.2.0 foi restaurada");
      EXPECT_FALSE(take_untold(state_, "0.2.0"));
      // Taking the notice clears the notice alone; the refusal must stay, or the same version
      // would be offered again.
      EXPECT_EQ(read_state(state_).refused, std::vector<std::string>{"0.3.0"});
      EXPECT_FALSE(count_failure(state_, program_, "0.2.0"));
    }
    EXPECT_EQ(app_folder(), std::set<std::string>{"tavro-desktop"});
    EXPECT_FALSE(read_state(state_).pending);
    EXPECT_FALSE(take_untold(state_, "0.2.0"));
    // Nothing is left for the start after it.
    started_.clear();
    EXPECT_EQ(first_start(start_with({Kind::proven, 0})).outcome, FirstStart::Outcome::none);
    EXPECT_TRUE(started_.empty());
  }
}

// A start where no shell can start (no display): the candidate fails, and
// so does the proven program in its place, which never reaches its window.
// However often that happens, the candidate waits, and a start where
// shells can start proves it.
TEST_F(TrialTest, AFailureTheProvenProgramSharesKeepsTheCandidate) {
  ASSERT_TRUE(stage_candidate(staging(), bytes_of(kNew)));
  // One round more than the limit on attempts, so the cycle would end here if these failures were
  // counted as interrupted starts.
  for (int i = 0; i < kMaxAttempts + 1; ++i) {
    EXPECT_EQ(first_start(start_with({Kind::exited, 1})).outcome, FirstStart::Outcome::failed);
    EXPECT_TRUE(failure_waits(state_, program_));
  }
  const UpdateState waiting = read_state(state_);
  ASSERT_TRUE(waiting.pending);
  EXPECT_EQ(waiting.pending->attempts, 0);
  EXPECT_TRUE(waiting.refused.empty());
  EXPECT_EQ(started_.size(), static_cast<std::size_t>(kMaxAttempts + 1));

  // The same candidate gets another trial despite the failure on record, and a proof overrides it.
  const FirstStart done = first_start(start_with({Kind::proven, 0}));
  EXPECT_EQ(done.outcome, FirstStart::Outcome::ran);
  EXPECT_EQ(read_file(program_), kNew);
  EXPECT_EQ(app_folder(), std::set<std::string>{"tavro-desktop"});
  EXPECT_FALSE(read_state(state_).pending);
  EXPECT_TRUE(read_state(state_).refused.empty());
  EXPECT_FALSE(count_failure(state_, program_, "0.2.0"));

  // A failure on record is no longer judged once a newer candidate has
  // taken the old one's place: that one has not failed yet.
  ASSERT_TRUE(stage_candidate(staging(), bytes_of(kNew)));
  EXPECT_EQ(first_start(start_with({Kind::exited, 1})).outcome, FirstStart::Outcome::failed);
  ASSERT_TRUE(stage_candidate(staging(), bytes_of("a newer shell")));
  EXPECT_FALSE(failure_waits(state_, program_));
  EXPECT_FALSE(count_failure(state_, program_, "0.2.0"));
  EXPECT_EQ(read_file(candidate_path(program_)), "a newer shell");
}

TEST_F(TrialTest, AHandOverKeepsTheCandidateForALaterStart) {
  ASSERT_TRUE(stage_candidate(staging(), bytes_of(kNew)));
  // Three hand-overs are more than the two interrupted starts that end a cycle, so a hand-over
  // that left its attempt counted would show up here.
  for (int i = 0; i < 3; ++i) {
    const FirstStart done = first_start(start_with({Kind::handed_over, 0}));
    EXPECT_EQ(done.outcome, FirstStart::Outcome::ran);
  }
  const UpdateState state = read_state(state_);
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(state.pending->attempts, 0);
  EXPECT_EQ(read_file(candidate_path(program_)), kNew);
  EXPECT_EQ(read_file(program_), kOld);
}

TEST_F(TrialTest, AnotherCopysCycleIsLeftAlone) {
  ASSERT_TRUE(stage_candidate(staging(), bytes_of(kNew)));
  // Both copies use the same state folder and differ in the program's path, which must be enough
  // to keep this start from running or clearing the other's candidate.
  FirstStartSeams elsewhere = start_with({Kind::exited, 1});
  fs::create_directory(root_ / "other");
  elsewhere.program = root_ / "other" / "tavro-desktop";
  write_file(elsewhere.program, kOld);
  EXPECT_EQ(first_start(elsewhere).outcome, FirstStart::Outcome::none);
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(read_state(state_).pending);
}

// Kills the process at each named moment of an install and a first start
// in turn; the program's path always holds a whole program, and the start
// after the kill finishes or abandons the cycle with nothing left behind.
TEST_F(TrialTest, AKillAtAnyMomentLeavesAWholeProgramAndTheNextStartSettles) {
  for (const Kind ending : {Kind::proven, Kind::exited}) {
    std::vector<std::string> moments;
    {
      // The moments of a whole cycle, as this ending passes them.
      const Step record = [&](std::string_view name) { moments.emplace_back(name); };
      // This run without a kill learns the names and number of the moments, so the loop below
      // follows the code when moments are added. What it leaves on disk is reset before each kill.
      ASSERT_TRUE(stage_candidate(staging(record), bytes_of(kNew)));
      (void)first_start(start_with({ending, 1}, record));
      // Guards against an empty or very short list, with which the loop below would pass while
      // testing little or nothing.
      ASSERT_GE(moments.size(), 5U);
    }
    for (std::size_t kill_at = 0; kill_at < moments.size(); ++kill_at) {
      SCOPED_TRACE(std::string(ending == Kind::proven ? "proven" : "failed") + ", killed at " +
                   moments[kill_at]);
      write_file(program_, kOld);
      fs::remove_all(state_);
      std::error_code ignored;
      fs::remove(candidate_path(program_), ignored);
      // The kill has to hit a separate process. The child shares the files on disk but not memory,
      // and if it survives it leaves through _exit, so the fixture's clean-up does not run there
      // and delete the folder under the parent.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::size_t seen = 0;
        // The counter is captured by reference, so staging and first start go on with one count
        // even though each gets its own copy of the callback. With kill_at 2, the first two
        // moments pass and the process dies at the third.
        const Step die = [&](std::string_view) {
          if (seen++ == kill_at) ::raise(SIGKILL);
        };
        (void)stage_candidate(staging(die), bytes_of(kNew));
        (void)first_start(start_with({ending, 1}, die));
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // An ordinary exit would mean the child passed fewer moments than were recorded, and the
      // kill under test did not happen.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      const std::string left = read_file(program_);
      // Either version may be there, depending on whether the kill came before or after the swap;
      // a missing, partial or mixed file may not.
      EXPECT_TRUE(left == kOld || left == kNew) << left;

      // The next start (whose candidate, if it runs again, proves itself)
      // and the one after it.
      (void)first_start(start_with({Kind::proven, 0}));
      (void)first_start(start_with({Kind::proven, 0}));
      EXPECT_EQ(app_folder(), std::set<std::string>{"tavro-desktop"});
      EXPECT_FALSE(read_state(state_).pending);
      const std::string settled = read_file(program_);
      EXPECT_TRUE(settled == kOld || settled == kNew) << settled;
    }
  }
}

TEST_F(TrialTest, StartsKilledAgainAndAgainEndTheCycle) {
  ASSERT_TRUE(stage_candidate(staging(), bytes_of(kNew)));
  // Each start is killed while its candidate is being watched.
  for (int i = 0; i < kMaxAttempts; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)first_start(start_with({Kind::proven, 0}, [](std::string_view name) {
        // The kill comes once the attempt has been written down, so each child leaves one more
        // attempt in the state although its candidate would have proved itself.
        if (name == "counted") ::raise(SIGKILL);
      }));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  started_.clear();
  const FirstStart done = first_start(start_with({Kind::proven, 0}));
  // With the attempts used up, the start reports a failure without running the candidate again,
  // which the empty started_ confirms.
  ASSERT_EQ(done.outcome, FirstStart::Outcome::failed);
  EXPECT_TRUE(started_.empty());
  // The proven program, started instead, reaches its window.
  ASSERT_TRUE(count_failure(state_, program_, "0.2.0"));
  // The number in the text is the count of killed starts. No end was observed for them, so the
  // reason speaks of interruptions and not of an exit code or signal.
  EXPECT_EQ(take_untold(state_, "0.2.0")->reason,
            "teve 2 inícios interrompidos antes de provar o início");
  EXPECT_EQ(read_file(program_), kOld);
  EXPECT_EQ(app_folder(), std::set<std::string>{"tavro-desktop"});
  EXPECT_EQ(read_state(state_).refused, std::vector<std::string>{"0.3.0"});
}

// The real watched start, with shell scripts standing in for the new
// version: what each one's end is taken for.
TEST(Watcher, RunsFromMemoryWithoutAFileAndTakesOnlyTheShellsArguments) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitized builds watch from the shell itself.
  EXPECT_TRUE(watcher_image().empty());
#else
  ASSERT_FALSE(watcher_image().empty());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 2);
    (void)platform::exec_image(watcher_image(), kWatcherName, {"nada"});
    ::_exit(99);
  }
  ::close(out[1]);
  std::string said;
  char buffer[256];
  // Reading stops at end of file, which arrives once no process holds the write end; this is why
  // the parent closes its own copy first.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 2 is the watcher's own refusal of arguments it cannot use; 99 would mean that exec_image
  // had returned and the image did not run.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(said, "tavro-first-start: este programa é iniciado pelo shell do Tavro\n");
#endif
}

TEST(WatchedStart, TellsAProofFromEveryOtherEnd) {
  // The scripts report on descriptor 3. U followed by R counts as a proof, R alone does not, and H
  // with a clean exit is a hand-over. The hanging rows use exec so that sleep takes over the
  // watched process itself and is not left behind as a child of the shell.
  const struct {
    const char* script;
    std::chrono::milliseconds deadline;
    platform::TrialEnd expected;
  } cases[] = {
      {"printf U >&3; sleep 0.2; printf R >&3; exit 5",
       std::chrono::seconds(20),
       {Kind::proven, 0}},
      {"printf R >&3; exit 1", std::chrono::seconds(20), {Kind::exited, 1}},
      {"exit 127", std::chrono::seconds(20), {Kind::exited, 127}},
      {"kill -SEGV $$", std::chrono::seconds(20), {Kind::signalled, SIGSEGV}},
      {"printf H >&3; exit 0", std::chrono::seconds(20), {Kind::handed_over, 0}},
      // Its window shown, its page never calling; and one that closes the
      // channel and hangs.
      {"printf R >&3; exec sleep 30", std::chrono::milliseconds(300), {Kind::timed_out, 0}},
      {"exec 3>&-; exec sleep 30", std::chrono::milliseconds(300), {Kind::timed_out, 0}},
  };
  for (const auto& [script, deadline, expected] : cases) {
    SCOPED_TRACE(script);
    auto watched = platform::start_watched("/bin/sh", {"-c", script});
    ASSERT_TRUE(watched) << watched.error();
    // The deadline is generous where the script ends by itself, so a slow machine does not turn it
    // into a timeout, and 300 ms where the timeout is the expected end.
    const platform::TrialEnd end = (*watched)->watch(deadline);
    EXPECT_EQ(end.kind, expected.kind);
    EXPECT_EQ(end.code, expected.code);
    if (end.kind == Kind::proven) {
      // A proof is reported while the script may still be running, so its code is 0 there; the
      // real exit code, 5, comes from the later wait().
      EXPECT_EQ((*watched)->wait(), 5);
    }
  }
  // The channel's variable is gone from the environment of whatever the
  // watched start runs (it took it over).
  ::setenv("TAVRO_TRIAL_FD", "999", 1);
  // Even a value that yields no channel must be removed from the environment, as the next line
  // checks.
  EXPECT_FALSE(platform::adopt_trial_channel());
  EXPECT_EQ(::getenv("TAVRO_TRIAL_FD"), nullptr);
}

}  // namespace
}  // namespace tavro::fw::update
