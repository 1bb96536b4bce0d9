/*
 * Turns verified update bytes into a running installer and ends the application. The leading bytes
 * decide the package kind; the package is then written, or unpacked if it is an archive, into a
 * newly created folder with a random name. From the installer's kind and the install mode comes a
 * list of arguments, each marked as verbatim or to be quoted, which is joined into one parameter
 * string for the start callback. Randomness, clean-up, start and exit all come in through the
 * settings.
 */
#include "framework/updater/handoff.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <system_error>

#include "platform/fs.h"

namespace tavro::fw::update {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidFormat = "invalid updater binary format";
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kFolderAttempts = 256;

// The size is tested first, so input shorter than the signature simply does not match and nothing
// past its end is read.
bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// Archive names and settings are UTF-8; a path built from them must not be
// read in the system's code page instead.
fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Six characters, each equally likely: bytes that would favour the first
// characters of the alphabet are drawn again.
Result<std::string> random_suffix(const RandomSource& random) {
  constexpr std::size_t kLength = 6;
  // With 62 characters, 256 % 62 is 8 and the limit is 248, four full rounds of the alphabet.
  // Bytes 248 to 255 would give the first eight characters a fifth chance.
  constexpr std::uint8_t kLimit = 256 - 256 % kNameCharacters.size();
  std::string suffix;
  while (suffix.size() < kLength) {
    std::array<std::uint8_t, 16> pool{};
    // One pool of 16 bytes is usually enough; if too many are rejected the loop draws another. A
    // failing source ends the whole attempt.
    if (auto filled = random(pool); !filled) return std::move(filled).take_error();
    for (const std::uint8_t byte : pool) {
      if (byte >= kLimit || suffix.size() == kLength) continue;
      suffix += kNameCharacters[byte % kNameCharacters.size()];
    }
  }
  return suffix;
}

// Appends `argument` to `text` so that the Windows command-line reader
// (CommandLineToArgvW and the C runtime) reads it back as this one argument:
// inside double quotes, a quote is escaped with a backslash and backslashes
// are doubled only where they come before a quote.
void append_quoted(std::string& text, std::string_view argument) {
  // An empty argument needs the quotes too, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    text += argument;
    return;
  }
  text += '"';
  // Counts the backslashes held back until the character after them shows whether they must be
  // doubled.
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Two for each held backslash and one for the quote itself: a\"b is written as "a\\\"b".
      text.append(backslashes * 2 + 1, '\\');
    } else {
      text.append(backslashes, '\\');
    }
    backslashes = 0;
    text += c;
  }
  text.append(backslashes * 2, '\\');
  text += '"';
}

}  // namespace

Result<PackageKind> package_kind(std::span<const std::uint8_t> bytes) {
  // An archive may open with any of these four signatures; one match is enough.
  if (starts_with(bytes, {0x50, 0x4B, 0x03, 0x04}) ||
      starts_with(bytes, {0x50, 0x4B, 0x05, 0x06}) ||
      starts_with(bytes, {0x50, 0x4B, 0x07, 0x08}) ||
      starts_with(bytes, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04})) {
    return PackageKind::Zip;
  }
  if (starts_with(bytes, {0x4D, 0x5A})) return PackageKind::Nsis;
  if (starts_with(bytes, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) {
    return PackageKind::Msi;
  }
  return fail(std::string(kInvalidFormat));
}

Result<fs::path> create_updater_folder(const fs::path& parent, std::string_view product,
                                       std::string_view version, const RandomSource& random) {
  const std::string prefix = std::string(product) + "-" + std::string(version) + "-updater-";
  // Only a name that is already taken leads to another try with a fresh suffix. Any other failure
  // is returned at once, and an existing folder is never reused.
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    auto suffix = random_suffix(random);
    if (!suffix) return std::move(suffix).take_error();
    fs::path folder = parent / path_from_utf8(prefix + *suffix);
    platform::NewFolder created = platform::create_new_folder(folder);
    switch (created.outcome) {
      case platform::CreateOutcome::created:
        return folder;
      case platform::CreateOutcome::already_exists:
        continue;
      case platform::CreateOutcome::failed:
        return fail(std::move(created.error));
    }
  }
  return fail(platform::error_at_path("too many temporary files exist", parent));
}

// The result stands inside the quoted value of LAUNCHAPPARGS, where a doubled quote stands for one
// literal quote. So "" here delimits an argument, and a quote within the argument becomes four.
std::string escape_launch_argument(std::string_view argument) {
  if (argument.empty()) return "\"\"\"\"";
  if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
  std::string escaped;
  for (const char c : argument) {
    if (c == '"') {
      escaped += "\"\"\"\"";
    } else {
      escaped += c;
    }
  }
  const std::size_t equals = escaped.find('=');
  // An option keeps its name outside the quotes: --name=a b becomes --name=""a b"". Only the first
  // equals sign splits, and an argument without a leading dash is quoted whole.
  if (escaped.front() == '-' && equals != std::string::npos) {
    return escaped.substr(0, equals) + "=\"\"" + escaped.substr(equals + 1) + "\"\"";
  }
  return "\"\"" + escaped + "\"\"";
}

// The order of the arguments matters, and so does their quoting: text that already carries its own
// quotes must be added verbatim, because quoting it again would escape them.
InstallerCommand installer_command(const InstallerFile& installer, InstallMode mode,
                                   const std::vector<std::string>& forwarded,
                                   const std::vector<std::string>& installer_args,
                                   const std::optional<std::string>& system_root) {
  InstallerCommand command;
  const auto add = [&](std::string text, Quoting quoting = Quoting::Verbatim) {
    command.arguments.push_back({std::move(text), quoting});
  };
  if (installer.kind == PackageKind::Msi) {
    // With a known system root the program is named by its full path; otherwise the bare name is
    // left to the system's search.
    command.program = system_root ? path_from_utf8(*system_root + "\\System32\\msiexec.exe")
                                  : fs::path("msiexec.exe");
    add("/i");
    add(platform::path_to_text(installer.path), Quoting::AsNeeded);
    switch (mode) {
      case InstallMode::BasicUi:
        add("/qb+");
        break;
      case InstallMode::Quiet:
        add("/quiet");
        break;
      case InstallMode::Passive:
        add("/passive");
        break;
    }
    add("/promptrestart");
    for (const std::string& arg : installer_args) add(arg);
    add("AUTOLAUNCHAPP=True");
    std::string launch_args = "LAUNCHAPPARGS=\"";
    for (std::size_t i = 0; i < forwarded.size(); ++i) {
      if (i > 0) launch_args += ' ';
      launch_args += escape_launch_argument(forwarded[i]);
    }
    launch_args += '"';
    // Verbatim, since the quotes around the value and the doubled ones inside it are already in
    // place.
    add(std::move(launch_args));
    return command;
  }

  command.program = installer.path;
  switch (mode) {
    // The full interface is the installer's default, so this mode adds no switch.
    case InstallMode::BasicUi:
      break;
    case InstallMode::Quiet:
      add("/S");
      add("/R");
      break;
    case InstallMode::Passive:
      add("/P");
      add("/R");
      break;
  }
  add("/UPDATE");
  // The forwarded arguments must come directly after this switch; the installer's own arguments
  // follow them.
  add("/ARGS");
  for (const std::string& arg : forwarded) add(arg, Quoting::AsNeeded);
  for (const std::string& arg : installer_args) add(arg);
  return command;
}

std::string parameter_text(const std::vector<Argument>& arguments) {
  std::string text;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) text += ' ';
    // Verbatim text goes in unchanged even if it holds spaces, so one entry may be read back as
    // several arguments.
    if (arguments[i].quoting == Quoting::AsNeeded) {
      append_quoted(text, arguments[i].text);
    } else {
      text += arguments[i].text;
    }
  }
  return text;
}

Result<void> hand_off(const HandOff& settings, std::span<const std::uint8_t> bytes) {
  // Decided before anything is created, so bytes of an unknown format leave no folder behind.
  auto kind = package_kind(bytes);
  if (!kind) return std::move(kind).take_error();
  auto folder = create_updater_folder(settings.temporary_folder, settings.product, settings.version,
                                      settings.random);
  if (!folder) return std::move(folder).take_error();

  InstallerFile installer;
  if (*kind == PackageKind::Zip) {
    auto extracted = extract_installer(bytes, *folder);
    if (!extracted) return std::move(extracted).take_error();
    installer = std::move(*extracted);
  } else {
    const char* suffix = *kind == PackageKind::Msi ? ".msi" : ".exe";
    installer = {
        *folder / path_from_utf8(settings.product + "-" + settings.version + "-installer" + suffix),
        *kind};
    // The file must be new: any outcome but created, an existing file included, ends the hand-off
    // before a byte is written.
    platform::NewFile created = platform::create_new_file(installer.path);
    if (created.outcome != platform::CreateOutcome::created) {
      return fail(platform::error_at_path(std::move(created.error), installer.path));
    }
    auto written =
        created.file.write_all({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    // Closing can fail too and counts as a failed write. The file must also be closed before the
    // installer is started from it.
    if (written) written = created.file.close();
    if (!written) return fail(platform::error_at_path(written.error(), installer.path));
  }

  const InstallerCommand command = installer_command(installer, settings.mode, settings.forwarded,
                                                     settings.installer_args, settings.system_root);
  // The clean-up is optional and runs while this process is still whole; the installer is started
  // next, and the exit comes last because nothing after it can be relied on to run.
  if (settings.exit_cleanup) settings.exit_cleanup();
  settings.start(command.program, parameter_text(command.arguments));
  settings.exit(0);
  // Reached only when the exit callback returns.
  return {};
}

}  // namespace tavro::fw::update
