#include "framework/updater/install.h"

#include <fstream>

#include "build_config.h"
#include "framework/updater/executable.h"
#include "framework/updater/trial.h"
#include "platform/fs.h"
#include "platform/installer.h"
#include "platform/process.h"
#include "platform/random.h"

namespace tavro::fw::update {

namespace {

// Enough of the running executable to know the machine it was built for.
Result<std::vector<std::uint8_t>> executable_head(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> head(64);
  file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // A file shorter than 64 bytes also sets the stream's fail state, so the byte count decides: 10
  // bytes read give a 10-byte head, while an empty or unopened file gives 0 and fails.
  if (!file && file.gcount() <= 0) {
    return fail(platform::error_at_path("the running executable cannot be read", path));
  }
  head.resize(static_cast<std::size_t>(file.gcount()));
  return head;
}

}  // namespace

std::string InstallOptions::build_package_kind() {
  return build::kPackageKind;
}

// The package kind wins over the method: "deb" is left to the package manager even where the
// method is start_installer. The match is exact, so a kind such as "appimage" follows the method.
InstallStep install_step(std::string_view package_kind, platform::UpdateMethod method) {
  if (package_kind == "deb" || package_kind == "rpm") {
    return InstallStep::leave_to_package_manager;
  }
  switch (method) {
    case platform::UpdateMethod::replace_executable:
      return InstallStep::replace_executable;
    case platform::UpdateMethod::start_installer:
      return InstallStep::start_installer;
  }
  return InstallStep::replace_executable;
}

Result<void> check_installable(const InstallOptions& options) {
  if (install_step(options.package_kind, platform::update_method()) !=
      InstallStep::leave_to_package_manager) {
    return {};
  }
  // Only "deb" and "rpm" get past the check above, so anything but "rpm" means apt here.
  const char* manager = options.package_kind == "rpm" ? "dnf" : "apt";
  return fail("esta instalação do Tavro veio de um pacote ." + options.package_kind +
              " e só o gerenciador de pacotes do sistema pode atualizá-la; instale a versão nova "
              "por ele (" +
              manager + " ou a central de programas)");
}

Result<void> Installer::replace_executable(const std::filesystem::path& target,
                                           std::span<const std::uint8_t> bytes,
                                           std::span<const std::uint8_t> reference) {
  const std::lock_guard lock(mutex_);
  // The check comes before the write, so refused bytes leave `target` as it was.
  if (auto valid = check_executable(bytes, reference); !valid) return valid;
  return platform::replace_file(target, bytes);
}

Result<void> Installer::replace_running_program(std::span<const std::uint8_t> bytes) {
  const std::lock_guard lock(mutex_);
  // The program file itself, not whatever /proc/self/exe names: started
  // through the dynamic loader by name, that is the loader.
  auto running = platform::running_program();
  std::filesystem::path target;
  if (running) {
    target = std::move(*running);
  } else if (installed_ && platform::file_identity(installed_->path) == installed_->identity) {
    target = installed_->path;
  } else {
    // With no usable record of an earlier replacement, the caller gets the error of the first
    // lookup.
    return std::move(running).take_error();
  }
  auto reference = executable_head(target);
  if (!reference) return std::move(reference).take_error();
  if (auto valid = check_executable(bytes, *reference); !valid) return valid;
  if (auto replaced = platform::replace_file(target, bytes); !replaced) return replaced;
  // Opened after the replacement, so the handle holds the new file and not the old one. If the
  // open or the identity lookup fails, the record is dropped but the update still counts as done;
  // a later call then depends on running_program() alone.
  std::ifstream held(target, std::ios::binary);
  if (auto identity = platform::file_identity(target); identity && held) {
    installed_ = Installed{target, *identity, std::move(held)};
  } else {
    installed_.reset();
  }
  return {};
}

Result<void> Installer::stage_beside_program(const Offer& offer,
                                             std::span<const std::uint8_t> bytes,
                                             const std::filesystem::path& state) {
  const std::lock_guard lock(mutex_);
  if (state.empty()) {
    return fail(
        "no folder to keep the update's state in is known, so a new version that could "
        "not start could not be undone");
  }
  auto running = platform::running_program();
  if (!running) return std::move(running).take_error();
  std::filesystem::path program = *running;
  if (auto stands_for = program_of_candidate(program)) program = std::move(*stands_for);
  auto reference = executable_head(program);
  if (!reference) return std::move(reference).take_error();
  if (auto valid = check_executable(bytes, *reference); !valid) return valid;
  return stage_candidate(Staging{.program = program,
                                 .version = offer.version.to_string(),
                                 .previous = build::kVersion,
                                 .state = state,
                                 .step = {}},
                         bytes);
}

Result<void> Installer::hand_off(const HandOff& settings, std::span<const std::uint8_t> bytes) {
  const std::lock_guard lock(mutex_);
  // The first installer ends the process; should its end still be under way,
  // a second one must not start beside it.
  if (installer_started_) return fail("an installer has already been started");
  HandOff once = settings;
  // The flag is set only when the start is reached, so a hand-over that fails earlier can be tried
  // again. The wrapper keeps a reference to the caller's `settings` and must not outlive this
  // call. It runs with `mutex_` held, so `settings.start` must not call back into this Installer.
  once.start = [this, &settings](const std::filesystem::path& program,
                                 const std::string& parameters) {
    installer_started_ = true;
    settings.start(program, parameters);
  };
  return update::hand_off(once, bytes);
}

Result<void> install(const Offer& offer, std::span<const std::uint8_t> bytes,
                     const InstallOptions& options) {
  static Installer installer;
  switch (install_step(options.package_kind, platform::update_method())) {
    case InstallStep::leave_to_package_manager:
      return check_installable(options);
    case InstallStep::replace_executable: {
      if (options.trial_state && !options.target) {
        return installer.stage_beside_program(offer, bytes, *options.trial_state);
      }
      if (!options.target) return installer.replace_running_program(bytes);
      auto running = platform::running_program();
      if (!running) return std::move(running).take_error();
      auto reference = executable_head(*running);
      if (!reference) return std::move(reference).take_error();
      return installer.replace_executable(*options.target, bytes, *reference);
    }
    case InstallStep::start_installer:
      return installer.hand_off(
          HandOff{
              .product = options.product,
              .version = offer.version.to_string(),
              .mode = options.mode,
              .installer_args = options.installer_args,
              .forwarded = platform::current_arguments(),
              .system_root = platform::environment_variable("SYSTEMROOT"),
              .temporary_folder = platform::temporary_folder(),
              .random = platform::fill_random,
              .exit_cleanup = options.exit_cleanup,
              .start = platform::start_installer,
              .exit = platform::end_process,
          },
          bytes);
  }
  return fail("this system has no way to install an update");
}

Result<void> install(const Offer& offer, std::span<const std::uint8_t> bytes) {
  return install(offer, bytes, InstallOptions{});
}

}  // namespace tavro::fw::update
