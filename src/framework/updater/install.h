#pragma once

// The install step that follows a verified download: on Linux the running
// executable is replaced in place; on Windows the installer is handed over.

#include <cstdint>
#include <filesystem>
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

namespace tavro::fw::update {

struct InstallOptions {
  // The package name, which names the installer and its folder.
  std::string product = "Tavro";
  // The Windows install settings.
  InstallMode mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
  // The framework's exit clean-up, run just before an installer starts.
  std::function<void()> exit_cleanup;
  // The file that is replaced on Linux; the running executable unless given.
  std::optional<std::filesystem::path> target;
};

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

  // Hands the bytes over to their installer (see hand_off()).
  Result<void> hand_off(const HandOff& settings, std::span<const std::uint8_t> bytes);

 private:
  std::mutex mutex_;
  bool installer_started_ = false;
};

}  // namespace tavro::fw::update
