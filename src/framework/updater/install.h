#pragma once

// The install step that follows a verified download: on Linux the running
// executable is replaced in place; on Windows the installer is handed over;
// a build that the system's package manager installed is never touched.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "framework/plugins/updater_config.h"
#include "framework/updater/check.h"
#include "framework/updater/handoff.h"
#include "platform/fs.h"
#include "platform/installer.h"

namespace tavro::fw::update {

struct InstallOptions {
  // The package name, which names the installer and its folder.
  std::string product = "Tavro";
  // The Windows install settings.
  InstallMode mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
  // The framework's exit clean-up (AppHandle::exit_cleanup()), run just
  // before an installer starts; the self-update service sets it.
  std::function<void()> exit_cleanup;
  // The file that is replaced on Linux; the running program's own file
  // (platform::running_program()) unless given. Only tests give one.
  std::optional<std::filesystem::path> target;
  // The update state folder (trial.h). When given (the shell gives it), a
  // new Linux executable is put beside the program, to take its place once
  // its first start has proved it, instead of over it; an empty path means
  // that no state folder is known, and the install is refused.
  std::optional<std::filesystem::path> trial_state;
  // The installer package kind the build ships as ("deb", "nsis", ...).
  std::string package_kind = build_package_kind();

  static std::string build_package_kind();
};

// What the install step does with verified bytes.
enum class InstallStep {
  // The new executable takes the running one's place.
  replace_executable,
  // The installer package is started and the shell ends.
  start_installer,
  // Nothing: the files belong to the system's package manager (a .deb or
  // .rpm installation). Replacing them behind its back would leave its
  // records wrong and the next upgrade or removal at odds with the disk, so
  // such an installation is updated through the package manager alone.
  leave_to_package_manager,
};

// The install step of a build of `package_kind` on a system that installs
// updates by `method`.
InstallStep install_step(std::string_view package_kind, platform::UpdateMethod method);

// Fails, with the text the user is shown, when updates are never installed
// by the shell itself for these settings. Asked before anything is
// downloaded, so that a refused update costs no download.
Result<void> check_installable(const InstallOptions& options);

// Installs the verified bytes of `offer`. Returns when the new version is in
// place (Linux) — on Windows a successful hand-over ends the process instead.
// Two calls in one process never run at the same time.
Result<void> install(const Offer& offer, std::span<const std::uint8_t> bytes,
                     const InstallOptions& options);
// The same with the settings of this build: passive mode, no installer
// arguments, no exit clean-up.
Result<void> install(const Offer& offer, std::span<const std::uint8_t> bytes);

// The install steps of one process: never two at the same time, and never a
// second installer once one has been started. install() keeps one for the
// whole process.
class Installer {
 public:
  // Checks that `bytes` is a program for the machine of `reference` (the
  // head of the running executable) and puts it in place of `target`.
  Result<void> replace_executable(const std::filesystem::path& target,
                                  std::span<const std::uint8_t> bytes,
                                  std::span<const std::uint8_t> reference);

  // The same for the shell's own program file: the running program's
  // (platform::running_program()), or, once this installer has replaced
  // that, the file it put there, as long as that is still at its path.
  // Anything else at the path is not the shell's and is left alone.
  Result<void> replace_running_program(std::span<const std::uint8_t> bytes);

  // Puts `bytes` beside the shell's program file as the candidate of a new
  // cycle (stage_candidate()), recorded in `state`. The program is the
  // running program's file, or, for a candidate not yet proven, the
  // program it stands for.
  Result<void> stage_beside_program(const Offer& offer, std::span<const std::uint8_t> bytes,
                                    const std::filesystem::path& state);

  // Hands the bytes over to their installer (see hand_off()).
  Result<void> hand_off(const HandOff& settings, std::span<const std::uint8_t> bytes);

 private:
  std::mutex mutex_;
  bool installer_started_ = false;
  // The last program this installer put in place of the running one. It is
  // kept open, so that no other file can be given its identity once it is
  // removed.
  struct Installed {
    std::filesystem::path path;
    platform::FileIdentity identity;
    std::ifstream held;
  };
  std::optional<Installed> installed_;
};

}  // namespace tavro::fw::update
