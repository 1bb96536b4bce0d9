/*
 * Turns the bytes of a Windows update into a started installer and then ends the process.
 * hand_off() drives the rest: the leading bytes tell the package kind, a new randomly named folder
 * receives either the package itself or the contents of a zip archive, and the installer there
 * gets a command line built for its kind. Each argument carries a quoting mark until
 * parameter_text() joins them into one string. Failures up to that point come back as a Result,
 * while the random source, the start and the exit are callables taken from the settings.
 */
#include "framework/updater/handoff.h"

#include <zip.h>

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
constexpr std::string_view kNotInArchive = "binary for the current target not found in the archive";
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kFolderAttempts = 256;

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
  // With 62 characters this is 256 - 8 = 248, four full rounds of the alphabet. Bytes 248 to 255
  // would map to the first eight characters a fifth time.
  constexpr std::uint8_t kLimit = 256 - 256 % kNameCharacters.size();
  std::string suffix;
  // One pool of 16 bytes normally suffices, but rejected bytes can leave the suffix short, and
  // then another pool is drawn.
  while (suffix.size() < kLength) {
    std::array<std::uint8_t, 16> pool{};
    if (auto filled = random(pool); !filled) return std::move(filled).take_error();
    for (const std::uint8_t byte : pool) {
      if (byte >= kLimit || suffix.size() == kLength) continue;
      suffix += kNameCharacters[byte % kNameCharacters.size()];
    }
  }
  return suffix;
}

struct ArchiveCloser {
  // The archive is only read, so it is discarded rather than closed, which would be the call that
  // writes changes back. Discarding also releases the source the archive took over.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

std::string error_text(zip_error_t* error) {
  // The text belongs to the error object, so it is copied before zip_error_fini() releases it. The
  // caller must not use the error afterwards.
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// Where an entry lands inside the folder, or why it may not be extracted:
// an absolute name, a drive, a stream name or a ".." step could reach outside
// it on one system or another, so none of them is accepted on any.
Result<fs::path> entry_path(std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return fail("the archive entry `" + std::string(name) + "` " + std::string(why));
  };
  if (name.empty()) return refuse("has no name");
  if (name.front() == '/' || name.front() == '\\' || name.find(':') != std::string_view::npos) {
    return refuse("has an absolute path and would be written outside the update folder");
  }
  fs::path relative;
  std::size_t start = 0;
  // Both separators split the name on every system, and empty or "." parts are dropped:
  // "a//./b\c.exe" becomes the parts a, b and c.exe. The bound includes name.size(), so a trailing
  // separator just yields one last empty part.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return refuse("leads out of the update folder with \"..\"");
    if (!part.empty() && part != ".") relative /= path_from_utf8(part);
    start = end + 1;
  }
  // Reached with nothing collected by a name such as "./", which would otherwise stand for the
  // update folder itself.
  if (relative.empty()) return refuse("has no name");
  return relative;
}

bool is_symbolic_link(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  // Unix archivers keep the file's mode in the upper half.
  constexpr zip_uint32_t kTypeMask = 0170000;
  constexpr zip_uint32_t kSymbolicLink = 0120000;
  // The upper half is a file mode only if the entry was made on Unix. Attributes of 0xA1FF0000
  // shift to 0120777 in octal, and the mask leaves 0120000, a link.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kTypeMask) == kSymbolicLink;
}

Result<void> make_folders(const fs::path& path) {
  std::error_code error;
  // A folder that already exists is no error here, so entries may share parents and a folder entry
  // may follow its own files.
  fs::create_directories(path, error);
  if (error) return fail(platform::error_at_path(error.message(), path));
  return {};
}

Result<void> extract_entry(zip_t* archive, zip_uint64_t index, const fs::path& destination) {
  // The parent is made here because an archive need not hold entries for its folders.
  if (auto made = make_folders(destination.parent_path()); !made) return made;
  platform::NewFile created = platform::create_new_file(destination);
  // Any outcome but a newly created file ends the extraction, including one that reports the
  // destination as already existing.
  if (created.outcome != platform::CreateOutcome::created) {
    return fail(platform::error_at_path(std::move(created.error), destination));
  }
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return fail(zip_strerror(archive));
  std::vector<char> block(256 * 1024);
  for (;;) {
    const zip_int64_t read = zip_fread(entry.get(), block.data(), block.size());
    if (read < 0) return fail(zip_file_strerror(entry.get()));
    if (read == 0) break;
    auto written = created.file.write_all({block.data(), static_cast<std::size_t>(read)});
    if (!written) return fail(platform::error_at_path(written.error(), destination));
  }
  // Closed explicitly, since a write error may only surface at this point and must not pass for a
  // complete file.
  if (auto closed = created.file.close(); !closed) {
    return fail(platform::error_at_path(closed.error(), destination));
  }
  return {};
}

// Appends `argument` to `text` so that the Windows command-line reader
// (CommandLineToArgvW and the C runtime) reads it back as this one argument:
// inside double quotes, a quote is escaped with a backslash and backslashes
// are doubled only where they come before a quote.
void append_quoted(std::string& text, std::string_view argument) {
  // An empty argument has to go through the quoting below, or it would vanish from the command
  // line.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    text += argument;
    return;
  }
  text += '"';
  // Counts the run of backslashes not yet written, because how many are needed depends on what
  // follows. For a\"b the run of one becomes three before the quote, giving "a\\\"b".
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      text.append(backslashes * 2 + 1, '\\');
    } else {
      text.append(backslashes, '\\');
    }
    backslashes = 0;
    text += c;
  }
  // The closing quote counts as a quote after the run, so a path ending in one backslash gets two.
  text.append(backslashes * 2, '\\');
  text += '"';
}

}  // namespace

// Judges by the leading bytes alone, so neither the URL nor a file name matters. Input shorter
// than a signature does not match it, and empty input fails.
Result<PackageKind> package_kind(std::span<const std::uint8_t> bytes) {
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
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    auto suffix = random_suffix(random);
    if (!suffix) return std::move(suffix).take_error();
    fs::path folder = parent / path_from_utf8(prefix + *suffix);
    platform::NewFolder created = platform::create_new_folder(folder);
    // Only a name already taken leads to another attempt with a new suffix; any other failure
    // would likely repeat and is returned at once. Starting from a new folder also means that
    // extract_installer() later lists nothing but what it wrote.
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

Result<InstallerFile> extract_installer(std::span<const std::uint8_t> bytes,
                                        const fs::path& folder) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero tells libzip not to free the buffer. It is not copied either, so the bytes must
  // outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return fail(error_text(&error));
  Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // The archive takes over the source only when opening succeeds; after a failure it still has
    // to be freed here.
    zip_source_free(source);
    return fail(error_text(&error));
  }
  zip_error_fini(&error);

  // Every entry is judged before the first one is written, so a refused
  // archive leaves nothing but the empty folder.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  struct Planned {
    zip_uint64_t index;
    fs::path relative;
    bool is_folder;
  };
  std::vector<Planned> plan;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) return fail(zip_strerror(archive.get()));
    const std::string_view name = raw;
    auto relative = entry_path(name);
    if (!relative) return std::move(relative).take_error();
    if (is_symbolic_link(archive.get(), index)) {
      return fail("the archive entry `" + std::string(name) +
                  "` is a symbolic link, which an update may not contain");
    }
    // Taken from the raw name, since the relative path has lost its trailing separator. back() is
    // valid because entry_path() has already refused an empty name.
    const bool folder_entry = name.back() == '/' || name.back() == '\\';
    plan.push_back({index, std::move(*relative), folder_entry});
  }

  for (const Planned& entry : plan) {
    const fs::path destination = folder / entry.relative;
    auto done = entry.is_folder ? make_folders(destination)
                                : extract_entry(archive.get(), entry.index, destination);
    if (!done) return std::move(done).take_error();
  }

  std::error_code list_error;
  // Looks only at files directly in the folder, so an installer in a subfolder is not found. The
  // listing has no fixed order, and the first match is taken.
  for (fs::directory_iterator it(folder, list_error), end; !list_error && it != end;
       it.increment(list_error)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    const fs::path extension = it->path().extension();
    if (extension == ".exe") return InstallerFile{it->path(), PackageKind::Nsis};
    if (extension == ".msi") return InstallerFile{it->path(), PackageKind::Msi};
  }
  if (list_error) return fail(platform::error_at_path(list_error.message(), folder));
  return fail(std::string(kNotInArchive));
}

// Escapes one argument for use inside the quoted LAUNCHAPPARGS property, where Windows Installer
// reads two quotes as one. An empty argument thus becomes four quotes, which arrive as an empty
// quoted pair.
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
  // For an option with a value only the value is quoted, so that the name stays readable to the
  // installer: --dir=a b becomes --dir=""a b"". The first equals sign splits, and later ones
  // belong to the value.
  if (escaped.front() == '-' && equals != std::string::npos) {
    return escaped.substr(0, equals) + "=\"\"" + escaped.substr(equals + 1) + "\"\"";
  }
  return "\"\"" + escaped + "\"\"";
}

InstallerCommand installer_command(const InstallerFile& installer, InstallMode mode,
                                   const std::vector<std::string>& forwarded,
                                   const std::vector<std::string>& installer_args,
                                   const std::optional<std::string>& system_root) {
  InstallerCommand command;
  const auto add = [&](std::string text, Quoting quoting = Quoting::Verbatim) {
    command.arguments.push_back({std::move(text), quoting});
  };
  if (installer.kind == PackageKind::Msi) {
    // The full path keeps the program search from picking another msiexec.exe; without a system
    // root the bare name has to do.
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
    // The property carries its own quotes and is therefore added verbatim, as quoting it again
    // would break it. Forwarding --open and a b gives LAUNCHAPPARGS="--open ""a b""".
    std::string launch_args = "LAUNCHAPPARGS=\"";
    for (std::size_t i = 0; i < forwarded.size(); ++i) {
      if (i > 0) launch_args += ' ';
      launch_args += escape_launch_argument(forwarded[i]);
    }
    launch_args += '"';
    add(std::move(launch_args));
    return command;
  }

  command.program = installer.path;
  switch (mode) {
    case InstallMode::BasicUi:
      // No switch is added, which leaves the installer in its normal interactive mode.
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
  add("/ARGS");
  // Forwarded arguments are plain values and are quoted where needed, while the configured
  // installer arguments go in exactly as written.
  for (const std::string& arg : forwarded) add(arg, Quoting::AsNeeded);
  for (const std::string& arg : installer_args) add(arg);
  return command;
}

std::string parameter_text(const std::vector<Argument>& arguments) {
  std::string text;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) text += ' ';
    if (arguments[i].quoting == Quoting::AsNeeded) {
      append_quoted(text, arguments[i].text);
    } else {
      text += arguments[i].text;
    }
  }
  return text;
}

Result<void> hand_off(const HandOff& settings, std::span<const std::uint8_t> bytes) {
  // Runs before the folder is created, so bytes of an unknown kind leave nothing on disk.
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
    platform::NewFile created = platform::create_new_file(installer.path);
    if (created.outcome != platform::CreateOutcome::created) {
      return fail(platform::error_at_path(std::move(created.error), installer.path));
    }
    auto written =
        created.file.write_all({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    // The file must be closed before the start, because Windows does not run a program that is
    // still open for writing. A close error takes the place of the write result and is reported
    // below.
    if (written) written = created.file.close();
    if (!written) return fail(platform::error_at_path(written.error(), installer.path));
  }

  const InstallerCommand command = installer_command(installer, settings.mode, settings.forwarded,
                                                     settings.installer_args, settings.system_root);
  // Comes after every step that can return a failure, so the application is not cleaned up for an
  // update that never gets to its start.
  if (settings.exit_cleanup) settings.exit_cleanup();
  settings.start(command.program, parameter_text(command.arguments));
  settings.exit(0);
  // Reached only when the exit callable returns.
  return {};
}

}  // namespace tavro::fw::update
