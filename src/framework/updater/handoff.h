#pragma once

// Handing a verified update over to a Windows installer: what kind of
// package the bytes are, the private folder the installer is written to, the
// installer's argument list and its one parameter text, and the start itself.
// Everything before the start is plain logic and runs on every system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/plugins/updater_config.h"

namespace tavro::fw::update {

enum class PackageKind {
  // A ZIP archive that holds the installer.
  Zip,
  // An NSIS installer, a Windows executable.
  Nsis,
  // A Windows Installer package.
  Msi,
};

// The kind, from the first bytes; "invalid updater binary format" otherwise.
Result<PackageKind> package_kind(std::span<const std::uint8_t> bytes);

// Random bytes for folder names; the system's cryptographic source unless a
// test gives its own.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

// Creates "<product>-<version>-updater-XXXXXX" in `parent`, the six
// characters drawn at random from letters and digits; a name that is already
// taken is drawn again, and after too many the step fails with a text that
// begins "too many temporary files exist".
Result<std::filesystem::path> create_updater_folder(const std::filesystem::path& parent,
                                                    std::string_view product,
                                                    std::string_view version,
                                                    const RandomSource& random);

struct InstallerFile {
  std::filesystem::path path;
  PackageKind kind = PackageKind::Nsis;  // Nsis or Msi
};

// Extracts the whole archive into `folder` (which must be new and private)
// and picks the first file directly inside it, in the order the folder lists
// them, whose extension is exactly "exe" or "msi". Entries that would land
// outside the folder, and symbolic links, are refused before anything is
// written.
Result<InstallerFile> extract_installer(std::span<const std::uint8_t> archive,
                                        const std::filesystem::path& folder);

// How an argument is written into the parameter text. The installer reads
// its command line by the Windows rules (CommandLineToArgvW, the C runtime),
// so an argument that the shell supplies (a forwarded argument, the
// package's path) and that is empty or holds white space or a double quote
// is written inside double quotes, its quotes escaped with a backslash and
// the backslashes before a quote doubled; it then reads back as the one
// argument it was. The configured installer arguments and the msiexec
// property LAUNCHAPPARGS carry quoting of their own and go as they are.
enum class Quoting {
  // Quoted when it would not otherwise read back as this one argument.
  AsNeeded,
  // Written as it is: it carries its own quoting (installerArgs, an msiexec
  // property).
  Verbatim,
};

struct Argument {
  std::string text;
  Quoting quoting = Quoting::Verbatim;
  bool operator==(const Argument&) const = default;
};

struct InstallerCommand {
  std::filesystem::path program;
  std::vector<Argument> arguments;
};

// One forwarded argument escaped for the msiexec property LAUNCHAPPARGS.
std::string escape_launch_argument(std::string_view argument);

// The program and its arguments for `installer`, in `mode`, with the shell's
// own arguments (without the program path) forwarded to the new version.
// `system_root` is the value of SYSTEMROOT, if set.
InstallerCommand installer_command(const InstallerFile& installer, InstallMode mode,
                                   const std::vector<std::string>& forwarded,
                                   const std::vector<std::string>& installer_args,
                                   const std::optional<std::string>& system_root);

// The arguments joined by single spaces into one parameter text.
std::string parameter_text(const std::vector<Argument>& arguments);

struct HandOff {
  std::string product;
  std::string version;
  InstallMode mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
  std::vector<std::string> forwarded;
  std::optional<std::string> system_root;
  std::filesystem::path temporary_folder;
  RandomSource random;
  // The framework's exit clean-up, run once just before the start.
  std::function<void()> exit_cleanup;
  // The start of the installer and the immediate end of the process.
  std::function<void(const std::filesystem::path&, const std::string&)> start;
  std::function<void(int)> exit;
};

// Writes the installer to a new folder, runs the exit clean-up, starts the
// installer and ends the process with exit code 0. Returns only on failure,
// or when an installer has already been started by this process.
Result<void> hand_off(const HandOff& settings, std::span<const std::uint8_t> bytes);

}  // namespace tavro::fw::update
