#include "framework/updater/trial.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/json.h"

namespace tavro::fw::update {

namespace fs = std::filesystem;

namespace {

// A state file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxStateBytes = 64 * 1024;
constexpr std::string_view kCandidateSuffix = ".update";
constexpr int kFormat = 1;

void at(const Step& step, std::string_view name) {
  if (step) step(name);
}

bool same_file(const fs::path& path, const platform::FileIdentity& identity) {
  const auto now = platform::file_identity(path);
  return now && *now == identity;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A version as the state keeps it: parsed, without a leading "v".
std::optional<std::string> canonical_version(std::string_view text) {
  auto version = Version::parse(text);
  if (!version) return std::nullopt;
  return version->to_string();
}

std::string signal_name(int signal) {
  switch (signal) {
    case 4:
      return "SIGILL";
    case 6:
      return "SIGABRT";
    case 7:
      return "SIGBUS";
    case 8:
      return "SIGFPE";
    case 9:
      return "SIGKILL";
    case 11:
      return "SIGSEGV";
    case 15:
      return "SIGTERM";
    default:
      return "";
  }
}

}  // namespace

bool UpdateState::refuses(const Version& version) const {
  const std::string text = version.to_string();
  for (const auto& refused_version : refused) {
    if (refused_version == text) return true;
  }
  return false;
}

Result<fs::path> state_folder(std::string_view identifier, const EnvironmentLookup& lookup) {
  return user_folder(identifier, "state", lookup, "XDG_STATE_HOME", fs::path(".local") / "state");
}

Result<fs::path> state_folder(std::string_view identifier) {
  return state_folder(identifier,
                      [](const std::string& name) { return platform::environment_variable(name); });
}

std::string state_text(const UpdateState& state) {
  Json json = Json::object();
  json["format"] = kFormat;
  if (state.pending) {
    const PendingUpdate& pending = *state.pending;
    json["pending"] = Json{
        {"version", pending.version},
        {"previous", pending.previous},
        {"program", platform::path_to_text(pending.program)},
        {"candidate", platform::path_to_text(pending.candidate)},
        {"volume", pending.identity.volume},
        {"file", pending.identity.file},
        {"attempts", pending.attempts},
    };
    if (!pending.failure.empty()) json["pending"]["failure"] = pending.failure;
  } else {
    json["pending"] = nullptr;
  }
  json["refused"] = state.refused;
  if (state.untold) {
    json["untold"] = Json{{"version", state.untold->version},
                          {"restored", state.untold->restored},
                          {"reason", state.untold->reason}};
  }
  return json.dump(2) + "\n";
}

UpdateState parse_state(std::string_view text) {
  UpdateState state;
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.value("format", Json()) != kFormat) {
    return state;
  }
  if (auto refused = json.find("refused"); refused != json.end() && refused->is_array()) {
    for (const auto& entry : *refused) {
      if (!entry.is_string()) continue;
      if (auto version = canonical_version(entry.get_ref<const std::string&>())) {
        state.refused.push_back(std::move(*version));
      }
    }
  }
  if (state.refused.size() > kMaxRefusedVersions) {
    state.refused.erase(state.refused.begin(),
                        state.refused.end() - static_cast<std::ptrdiff_t>(kMaxRefusedVersions));
  }
  if (auto untold = json.find("untold"); untold != json.end() && untold->is_object()) {
    const auto text_of = [&](const char* key) {
      auto it = untold->find(key);
      return it != untold->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto version = canonical_version(text_of("version"));
    auto restored = canonical_version(text_of("restored"));
    if (version && restored) {
      state.untold = Abandoned{.version = std::move(*version),
                               .restored = std::move(*restored),
                               .reason = text_of("reason")};
    }
  }
  auto pending = json.find("pending");
  if (pending == json.end() || !pending->is_object()) return state;
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = pending->find(key);
    if (it == pending->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  const auto number_of = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = pending->find(key);
    if (it == pending->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  auto version = text_of("version");
  auto previous = text_of("previous");
  auto program = text_of("program");
  auto candidate = text_of("candidate");
  auto volume = number_of("volume");
  auto file = number_of("file");
  auto attempts = number_of("attempts");
  if (!version || !canonical_version(*version) || !previous || !program || !candidate || !volume ||
      !file || !attempts) {
    return state;
  }
  PendingUpdate read;
  read.version = *canonical_version(*version);
  read.previous = *previous;
  read.program = platform::path_from_text(*program);
  read.candidate = platform::path_from_text(*candidate);
  read.identity = {*volume, *file};
  read.attempts = *attempts > static_cast<std::uint64_t>(kMaxAttempts)
                      ? kMaxAttempts
                      : static_cast<int>(*attempts);
  read.failure = text_of("failure").value_or("");
  // Only a candidate in the place that its program gives it is one: a
  // damaged or foreign record must not make a start run, or remove, some
  // other file.
  if (!read.program.is_absolute() || read.candidate != candidate_path(read.program)) return state;
  state.pending = std::move(read);
  return state;
}

UpdateState read_state(const fs::path& folder) {
  const fs::path file = folder / kStateFileName;
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size > kMaxStateBytes) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parse_state(text);
}

Result<void> write_state(const fs::path& folder, const UpdateState& state) {
  if (!platform::is_directory(folder)) {
    // The folders above it are the user's own; the state folder itself is
    // for the user alone.
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    const platform::NewFolder made = platform::create_new_folder(folder);
    if (made.outcome == platform::CreateOutcome::failed) return fail(made.error);
  }
  const std::string text = state_text(state);
  return platform::place_file(
      folder / kStateFileName,
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

fs::path candidate_path(const fs::path& program) {
  return program.parent_path() /
         platform::path_from_text("." + platform::path_to_text(program.filename()) +
                                  std::string(kCandidateSuffix));
}

std::optional<fs::path> program_of_candidate(const fs::path& path) {
  const std::string name = platform::path_to_text(path.filename());
  if (name.size() <= 1 + kCandidateSuffix.size() || name[0] != '.' ||
      !name.ends_with(kCandidateSuffix)) {
    return std::nullopt;
  }
  return path.parent_path() /
         platform::path_from_text(name.substr(1, name.size() - 1 - kCandidateSuffix.size()));
}

Result<void> stage_candidate(const Staging& staging, std::span<const std::uint8_t> bytes) {
  std::error_code error;
  const auto status = fs::status(staging.program, error);
  if (error) return fail(platform::error_at_path(error.message(), staging.program));
  // The candidate runs with the program's rights, never more.
  const auto mode = static_cast<unsigned>(status.permissions() & fs::perms::all);
  const fs::path candidate = candidate_path(staging.program);

  UpdateState state = read_state(staging.state);
  if (auto placed = platform::place_file(candidate, bytes, mode); !placed) return placed;
  at(staging.step, "staged");
  const auto identity = platform::file_identity(candidate);
  if (!identity) {
    remove_quietly(candidate);
    return fail(platform::error_at_path("the new version cannot be found again", candidate));
  }
  state.pending = PendingUpdate{.version = staging.version,
                                .previous = staging.previous,
                                .program = staging.program,
                                .candidate = candidate,
                                .identity = *identity,
                                .attempts = 0};
  if (auto written = write_state(staging.state, state); !written) {
    // Without its record the candidate would never be started: it goes.
    remove_quietly(candidate);
    return fail("the update's state cannot be kept: " + written.error());
  }
  at(staging.step, "recorded");
  return {};
}

std::string describe_end(const platform::TrialEnd& end, std::chrono::milliseconds deadline) {
  using Kind = platform::TrialEnd::Kind;
  switch (end.kind) {
    case Kind::exited:
      if (end.code == 127) {
        return "terminou com o código de saída 127 (o programa não pôde ser carregado) antes de "
               "provar o início";
      }
      return "terminou com o código de saída " + std::to_string(end.code) +
             " antes de provar o início";
    case Kind::signalled: {
      std::string name = signal_name(end.code);
      return "foi encerrada pelo sinal " + std::to_string(end.code) +
             (name.empty() ? "" : " (" + name + ")") + " antes de provar o início";
    }
    case Kind::timed_out:
      return "não provou o início em " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
             " s (tempo esgotado)";
    case Kind::proven:
    case Kind::handed_over:
      break;
  }
  return "não provou o início";
}

std::string abandoned_line(const Abandoned& abandoned) {
  return "[updater] a versão " + abandoned.version + " " + abandoned.reason + "; a versão " +
         abandoned.restored + " foi restaurada";
}

FirstStart first_start(const FirstStartSeams& seams) {
  UpdateState state = read_state(seams.state);
  const fs::path candidate = candidate_path(seams.program);
  // A candidate without a record (an install or an undo cut short, or one
  // whose record a copy of the program elsewhere on the disk has replaced
  // since) is never started. That copy's cycle is that copy's to finish.
  if (!state.pending || state.pending->program != seams.program) {
    remove_quietly(candidate);
    return {};
  }
  const PendingUpdate pending = *state.pending;
  // While the candidate ran, it may have installed a newer one in its
  // place (its own update check): that one's record is not this one's.
  const auto still_ours = [&] {
    state = read_state(seams.state);
    return state.pending && state.pending->program == pending.program &&
           state.pending->identity == pending.identity;
  };
  // The failure goes on record with the attempt's outcome, and the proven
  // program, started in the candidate's place, shows whose it was.
  const auto failed = [&](std::string reason) {
    if (still_ours()) {
      state.pending->attempts = pending.attempts;
      state.pending->failure = std::move(reason);
      (void)write_state(seams.state, state);
    }
    at(seams.step, "failed");
    return FirstStart{.outcome = FirstStart::Outcome::failed, .exit_code = 0};
  };

  if (!same_file(candidate, pending.identity)) {
    // The candidate is at the program's path already (a start was killed
    // between the promotion and its record), or it has gone: either way the
    // cycle is over.
    state.pending.reset();
    (void)write_state(seams.state, state);
    if (!same_file(seams.program, pending.identity)) remove_quietly(candidate);
    at(seams.step, "settled");
    return {};
  }
  if (pending.attempts >= kMaxAttempts) {
    return failed("teve " + std::to_string(kMaxAttempts) +
                  " inícios interrompidos antes de provar o início");
  }

  // The attempt is on record before it starts, so that starts killed again
  // and again end the cycle instead of repeating it.
  state.pending->attempts = pending.attempts + 1;
  state.pending->failure.clear();
  (void)write_state(seams.state, state);
  at(seams.step, "counted");

  auto watched = seams.start(candidate, seams.args);
  if (!watched) return failed("não pôde ser iniciada: " + watched.error());
  const platform::TrialEnd end = (*watched)->watch(seams.deadline);
  at(seams.step, "watched");
  using Kind = platform::TrialEnd::Kind;
  if (end.kind == Kind::handed_over) {
    // A shell of the application was running and took the start: nothing
    // is known yet, and the attempt does not count.
    if (still_ours()) {
      state.pending->attempts = pending.attempts;
      state.pending->failure = pending.failure;
      (void)write_state(seams.state, state);
    }
    return {.outcome = FirstStart::Outcome::ran, .exit_code = (*watched)->wait()};
  }
  if (end.kind != Kind::proven) return failed(describe_end(end, seams.deadline));

  // Proven: the candidate becomes the program in one rename, as long as it
  // is still the very file that was recorded.
  if (still_ours() && same_file(candidate, pending.identity)) {
    std::error_code error;
    fs::rename(candidate, seams.program, error);
    at(seams.step, "promoted");
    if (!error) {
      state.pending.reset();
      (void)write_state(seams.state, state);
      at(seams.step, "settled");
    }
  }
  return {.outcome = FirstStart::Outcome::ran, .exit_code = (*watched)->wait()};
}

bool failure_waits(const fs::path& folder, const fs::path& program) {
  const UpdateState state = read_state(folder);
  return state.pending && state.pending->program == program && !state.pending->failure.empty();
}

bool count_failure(const fs::path& folder, const fs::path& program, std::string_view version) {
  UpdateState state = read_state(folder);
  if (!state.pending || state.pending->program != program || state.pending->failure.empty()) {
    return false;
  }
  const PendingUpdate pending = *state.pending;
  state.pending.reset();
  // Remembered first: a kill before the candidate goes leaves a file
  // without a record, which the next start removes, never a version that
  // is tried again.
  std::erase(state.refused, pending.version);
  state.refused.push_back(pending.version);
  if (state.refused.size() > kMaxRefusedVersions) state.refused.erase(state.refused.begin());
  state.untold = Abandoned{
      .version = pending.version, .restored = std::string(version), .reason = pending.failure};
  if (!write_state(folder, state)) return false;
  if (same_file(pending.candidate, pending.identity)) remove_quietly(pending.candidate);
  return true;
}

std::optional<Abandoned> take_untold(const fs::path& folder, std::string_view version) {
  UpdateState state = read_state(folder);
  if (!state.untold || state.untold->restored != version) return std::nullopt;
  std::optional<Abandoned> untold = std::move(state.untold);
  state.untold.reset();
  // Told at most once: a record that cannot be cleared tells nobody.
  if (!write_state(folder, state)) return std::nullopt;
  return untold;
}

bool candidate_waits(const fs::path& folder, const fs::path& program) {
  const UpdateState state = read_state(folder);
  return state.pending && state.pending->program == program;
}

std::vector<std::string> watcher_arguments(const FirstStartSeams& seams) {
  std::vector<std::string> args{platform::path_to_text(seams.program),
                                platform::path_to_text(seams.state), seams.version,
                                std::to_string(seams.deadline.count())};
  args.insert(args.end(), seams.args.begin(), seams.args.end());
  return args;
}

std::optional<FirstStartSeams> seams_from_watcher_arguments(std::span<const std::string> args) {
  if (args.size() < 4) return std::nullopt;
  FirstStartSeams seams;
  seams.program = platform::path_from_text(args[0]);
  seams.state = platform::path_from_text(args[1]);
  if (!seams.program.is_absolute() || !seams.state.is_absolute() || !canonical_version(args[2])) {
    return std::nullopt;
  }
  seams.version = args[2];
  std::int64_t milliseconds = 0;
  const std::string& deadline = args[3];
  const auto [end, error] =
      std::from_chars(deadline.data(), deadline.data() + deadline.size(), milliseconds);
  if (error != std::errc() || end != deadline.data() + deadline.size() || milliseconds <= 0) {
    return std::nullopt;
  }
  seams.deadline = std::chrono::milliseconds(milliseconds);
  seams.args.assign(args.begin() + 4, args.end());
  return seams;
}

}  // namespace tavro::fw::update
