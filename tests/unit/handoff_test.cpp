/*
 * Exercises the way from downloaded updater bytes to a started installer: telling the package
 * kind, making a private folder, escaping arguments, composing the command, unpacking archives,
 * and the hand-off that joins these steps. Real files go into temporary folders that delete
 * themselves, while starting the installer and leaving the process are replaced by callbacks.
 * Randomness is passed in as a function, so name collisions and failures can be scripted. The last
 * test runs two hand-offs on separate threads against one `Installer` and holds the first inside
 * its start callback until the second has shown what it does.
 */
#include "framework/updater/handoff.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_helpers.h"
#include "framework/updater/install.h"
#include "platform/random.h"

namespace tavro::fw::update {
namespace {

namespace fs = std::filesystem;
using namespace testing_files;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Owns a fresh directory and removes it with all its contents on destruction. When the directory
// cannot be made, `path_` stays empty.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavro-handoff-XXXXXX").string();
    // `mkdtemp` replaces the trailing X characters in place, so it needs the writable buffer of
    // `pattern`, which afterwards holds the real name.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // Taking the error code keeps a failed removal from throwing out of the destructor, which
    // would end the whole test run.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One archive member for `make_zip`. A name ending in `/` makes a folder and leaves `content`
// unused; with `symbolic_link` set, `content` is the target of the link.
struct ZipEntry {
  std::string name;
  std::string content;
  bool symbolic_link = false;
};

// Builds an archive with libzip, entry names taken exactly as given.
Bytes make_zip(const std::vector<ZipEntry>& entries) {
  TempFolder scratch;
  const fs::path file = scratch.path() / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return {};
  for (const ZipEntry& entry : entries) {
    zip_int64_t index;
    if (entry.name.ends_with('/')) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with the caller. libzip reads it only in `zip_close`, so
      // `entries` has to stay alive and unchanged until then.
      zip_source_t* source =
          zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // `zip_file_add` takes over the source only on success; after a failure it still belongs to
      // the caller.
      if (index < 0) zip_source_free(source);
    }
    EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    if (index >= 0 && entry.symbolic_link) {
      // The upper 16 bits of the external attributes carry the Unix mode. Octal 0120777 is a
      // symbolic link with all permission bits set, and without it the entry would be stored as an
      // ordinary file.
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (0120777u << 16));
    }
  }
  // Nothing is on disk until `zip_close`, so the file is read after it. For an archive without
  // entries libzip leaves no file, and `read_file` then yields an empty string: the "empty
  // archive" case below hands over zero bytes.
  EXPECT_EQ(zip_close(archive), 0);
  const std::string content = read_file(file);
  return bytes_of(content);
}

TEST(PackageKind, IsReadFromTheFirstBytes) {
  struct Case {
    Bytes head;
    std::optional<PackageKind> kind;
  };
  // Bytes after a complete signature do not matter, but each signature has to be there in full.
  // The form starting 50 4B 30 30 needs eight bytes, so the same bytes cut to seven are refused,
  // while 4D 5A is enough with two.
  const Case cases[] = {
      {{0x50, 0x4B, 0x03, 0x04}, PackageKind::Zip},
      {{0x50, 0x4B, 0x05, 0x06, 0x00}, PackageKind::Zip},
      {{0x50, 0x4B, 0x07, 0x08}, PackageKind::Zip},
      {{0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}, PackageKind::Zip},
      {{0x4D, 0x5A}, PackageKind::Nsis},
      {{0x4D, 0x5A, 0x90, 0x00}, PackageKind::Nsis},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, PackageKind::Msi},
      // Too short for its signature, one byte, nothing, or no signature.
      {{0x50, 0x4B, 0x03}, std::nullopt},
      {{0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03}, std::nullopt},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, std::nullopt},
      {{0x4D}, std::nullopt},
      {{}, std::nullopt},
      {{0x7F, 'E', 'L', 'F'}, std::nullopt},
      {{'m', 'z'}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<PackageKind> kind = package_kind(c.head);
    SCOPED_TRACE(::testing::PrintToString(c.head));
    if (c.kind) {
      ASSERT_TRUE(kind.ok()) << kind.error();
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.ok());
      EXPECT_EQ(kind.error(), "invalid updater binary format");
    }
  }
}

TEST(UpdaterFolder, IsNewPrivateAndNamedForTheVersion) {
  TempFolder parent;
  const Result<fs::path> first =
      create_updater_folder(parent.path(), "Tavro", "0.2.0", platform::fill_random);
  const Result<fs::path> second =
      create_updater_folder(parent.path(), "Tavro", "0.2.0", platform::fill_random);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(*first, *second);
  const std::string prefix = "Tavro-0.2.0-updater-";
  for (const fs::path& folder : {*first, *second}) {
    EXPECT_EQ(folder.parent_path(), parent.path());
    const std::string name = folder.filename().string();
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    // For `Tavro-0.2.0-updater-aB3xY9` this leaves `aB3xY9`: six characters, each an ASCII letter
    // or digit.
    const std::string suffix = name.substr(prefix.size());
    EXPECT_EQ(suffix.size(), 6u) << name;
    EXPECT_TRUE(std::all_of(suffix.begin(), suffix.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    })) << name;
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // Exactly owner-only access, so no other ordinary user can list the folder or swap the
    // installer before it runs. The mask drops the file type, which `st_mode` holds as well.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
  }
}

TEST(UpdaterFolder, DrawsAgainOnATakenNameAndGivesUpAfterTooMany) {
  TempFolder parent;
  // Byte 0 is "A"; 61 is "9"; 255 lies beyond the fair range and is skipped.
  std::vector<Bytes> draws = {Bytes(16, 0), Bytes(16, 0), {255, 255, 61, 61, 61, 61, 61, 61}};
  // Counts draws across both calls that use `scripted`: the first call consumes draw 0, the second
  // collides on draw 1 and succeeds with draw 2.
  std::size_t next = 0;
  const RandomSource scripted = [&](std::span<std::uint8_t> out) -> Result<void> {
    // Past the end of the list the last draw repeats, so further requests still get an answer.
    const Bytes& draw = draws[std::min(next++, draws.size() - 1)];
    // Pads a request longer than the scripted draw with 61, which reads as "9". In the third draw
    // the two 255 bytes are dropped and the 61s behind them give `999999`.
    std::fill(out.begin(), out.end(), std::uint8_t{61});
    std::copy_n(draw.begin(), std::min(draw.size(), out.size()), out.begin());
    return {};
  };
  const Result<fs::path> taken = create_updater_folder(parent.path(), "Tavro", "1.0.0", scripted);
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_EQ(taken->filename(), "Tavro-1.0.0-updater-AAAAAA");

  // The second draw meets the folder just made; the third is free.
  const Result<fs::path> redrawn = create_updater_folder(parent.path(), "Tavro", "1.0.0", scripted);
  ASSERT_TRUE(redrawn.ok()) << redrawn.error();
  EXPECT_EQ(redrawn->filename(), "Tavro-1.0.0-updater-999999");

  // Zeros spell `AAAAAA`, a name the first call has already taken, so each attempt collides and
  // the call has to give up by itself.
  const RandomSource stuck = [](std::span<std::uint8_t> out) -> Result<void> {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return {};
  };
  const Result<fs::path> exhausted = create_updater_folder(parent.path(), "Tavro", "1.0.0", stuck);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_TRUE(exhausted.error().starts_with("too many temporary files exist")) << exhausted.error();
  // Giving up leaves nothing new behind: only the `AAAAAA` and `999999` folders are there.
  EXPECT_EQ(names_in(parent.path()).size(), 2u);

  const RandomSource broken = [](std::span<std::uint8_t>) -> Result<void> {
    return fail("no randomness");
  };
  const Result<fs::path> unlucky = create_updater_folder(parent.path(), "Tavro", "1.0.0", broken);
  ASSERT_FALSE(unlucky.ok());
  // A failing random source is passed on with its own text and is not counted as one more
  // collision.
  EXPECT_EQ(unlucky.error(), "no randomness");
}

TEST(LaunchArguments, AreEscapedForTheMsiProperty) {
  // With a leading dash only the part after the first `=` is quoted, so `-k=a=b c` becomes
  // `-k=""a=b c""`, while `a=b c` is quoted whole. Quotes are doubled because the result sits
  // inside a quoted property. A quote within the argument becomes four, so `-k="x"` ends up with
  // six on each side of `x`: two that enclose and four for its own.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("""")"},
      {"plain", "plain"},
      {"--flag=value", "--flag=value"},
      {"-k=a b", R"(-k=""a b"")"},
      {"a b", R"(""a b"")"},
      {"a=b c", R"(""a=b c"")"},
      {R"(say "hi")", R"(""say """"hi"""""")"},
      {R"(-k="x")", R"(-k=""""""x"""""")"},
      {"-k=a=b c", R"(-k=""a=b c"")"},
  };
  for (const auto& [argument, escaped] : cases) {
    EXPECT_EQ(escape_launch_argument(argument), escaped) << argument;
  }
}

TEST(InstallerCommand, FollowsTheKindAndTheMode) {
  const InstallerFile nsis{"C:\\Temp\\Tavro-0.2.0-installer.exe", PackageKind::Nsis};
  const InstallerFile msi{"C:\\Temp\\Tavro-0.2.0-installer.msi", PackageKind::Msi};
  // The space in this path forces quotes around the operand of `/i`; the two paths above have none
  // and stay bare.
  const InstallerFile spaced_msi{"C:\\Users\\Ana Lima\\Temp\\Tavro-0.2.0-installer.msi",
                                 PackageKind::Msi};
  struct Case {
    const char* what;
    InstallerFile installer;
    InstallMode mode;
    std::vector<std::string> forwarded;
    std::vector<std::string> installer_args;
    // Empty when the variable is not set; `msiexec.exe` is then named without a folder. The Nsis
    // commands come out the same either way.
    std::optional<std::string> system_root;
    std::string program;
    std::string parameters;
  };
  const Case cases[] = {
      {"nsis, passive",
       nsis,
       InstallMode::Passive,
       {},
       {},
       "C:\\Windows",
       nsis.path.string(),
       "/P /R /UPDATE /ARGS"},
      {"nsis, quiet",
       nsis,
       InstallMode::Quiet,
       {},
       {},
       {},
       nsis.path.string(),
       "/S /R /UPDATE /ARGS"},
      {"nsis, basic", nsis, InstallMode::BasicUi, {}, {}, {}, nsis.path.string(), "/UPDATE /ARGS"},
      // Forwarded arguments keep their bounds; installerArgs go as given.
      {"nsis, arguments",
       nsis,
       InstallMode::Passive,
       {"--open", "a b", "", R"(say "hi")", R"(dir\ x\)"},
       {"/D=C:\\Program Files\\Tavro"},
       {},
       nsis.path.string(),
       R"(/P /R /UPDATE /ARGS --open "a b" "" "say \"hi\"" "dir\ x\\" /D=C:\Program Files\Tavro)"},
      {"msi, passive",
       msi,
       InstallMode::Passive,
       {},
       {},
       "C:\\Windows",
       "C:\\Windows\\System32\\msiexec.exe",
       R"(/i C:\Temp\Tavro-0.2.0-installer.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
      {"msi, no SYSTEMROOT",
       msi,
       InstallMode::Quiet,
       {},
       {},
       {},
       "msiexec.exe",
       R"(/i C:\Temp\Tavro-0.2.0-installer.msi /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
      {"msi, basic, arguments",
       spaced_msi,
       InstallMode::BasicUi,
       {"-k=a b", "", "plain"},
       {"TARGETDIR=C:\\T"},
       "D:\\Win",
       "D:\\Win\\System32\\msiexec.exe",
       R"(/i "C:\Users\Ana Lima\Temp\Tavro-0.2.0-installer.msi" /qb+ /promptrestart TARGETDIR=C:\T AUTOLAUNCHAPP=True LAUNCHAPPARGS="-k=""a b"" """" plain")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const InstallerCommand command =
        installer_command(c.installer, c.mode, c.forwarded, c.installer_args, c.system_root);
    EXPECT_EQ(command.program.string(), c.program);
    // Compared as one string because a Windows program receives a single command line and splits
    // it itself, so spacing and quoting are part of the result.
    EXPECT_EQ(parameter_text(command.arguments), c.parameters);
  }
}

TEST(ExtractInstaller, TakesATopLevelInstallerAndRefusesWhatCouldEscape) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::optional<std::string> installer;  // the file chosen, if any
    std::string error;                     // a part of the failure text otherwise
    bool refused = false;                  // judged unsafe: nothing may be written
  };
  // Only a file at the top level whose name ends in lower-case `.exe` or `.msi` counts as an
  // installer. `SETUP.EXE`, `bin/setup.exe` and the folder `setup.exe/` therefore end in the same
  // "not found" error, without being refused as unsafe.
  const Case cases[] = {
      {"nsis", {{"readme.txt", "hello"}, {"setup.exe", "MZ-nsis"}}, "setup.exe", ""},
      {"msi beside folders",
       {{"docs/", ""}, {"docs/guide.exe", "MZ-nested"}, {"Tavro.msi", "msi-bytes"}},
       "Tavro.msi",
       ""},
      {"capital extension",
       {{"SETUP.EXE", "MZ"}},
       {},
       "binary for the current target not found in the archive"},
      {"nested only",
       {{"bin/setup.exe", "MZ"}, {"bin/x.msi", "m"}},
       {},
       "binary for the current target not found in the archive"},
      {"folder named like an installer",
       {{"setup.exe/", ""}},
       {},
       "binary for the current target not found in the archive"},
      {"empty archive", {}, {}, "binary for the current target not found in the archive"},
      {"parent step", {{"ok.txt", "x"}, {"../evil.exe", "MZ"}}, {}, "`../evil.exe`", true},
      {"parent step inside", {{"a/../../evil.exe", "MZ"}}, {}, "`a/../../evil.exe`", true},
      {"backslash parent step", {{"..\\evil.exe", "MZ"}}, {}, "`..\\evil.exe`", true},
      {"absolute", {{"/tmp/evil.exe", "MZ"}}, {}, "`/tmp/evil.exe`", true},
      {"drive", {{"C:/evil.exe", "MZ"}}, {}, "`C:/evil.exe`", true},
      {"symbolic link", {{"setup.exe", "/etc/passwd", true}}, {}, "symbolic link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    // The extra level gives escapes a place to be seen: both `../evil.exe` and `a/../../evil.exe`
    // would land next to `inner`, in a parent that holds nothing else.
    const fs::path folder = root.path() / "Tavro-0.2.0-updater-abcdef" / "inner";
    fs::create_directories(folder);
    const Bytes archive = make_zip(c.entries);
    const Result<InstallerFile> found = extract_installer(archive, folder);
    if (c.installer) {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(found->path, folder / *c.installer);
      // The kind follows the file extension, not the content: `msi-bytes` does not start with the
      // Msi signature.
      EXPECT_EQ(found->kind, c.installer->ends_with(".msi") ? PackageKind::Msi : PackageKind::Nsis);
      // The whole archive is unpacked, not just the chosen file, so `docs/guide.exe` has to arrive
      // beside `Tavro.msi`.
      for (const ZipEntry& entry : c.entries) {
        if (!entry.name.ends_with('/')) {
          EXPECT_EQ(read_file(folder / entry.name), entry.content);
        }
      }
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_NE(found.error().find(c.error), std::string::npos) << found.error();
    }
    // Nothing ever lands beside the folder; a refused archive writes nothing.
    EXPECT_EQ(names_in(folder.parent_path()), std::set<std::string>{"inner"});
    // In "parent step" the harmless `ok.txt` comes before the bad name, so an empty folder shows
    // that the names were judged before anything was written.
    if (c.refused) {
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
}

TEST(ExtractInstaller, ReportsAnUnreadableArchive) {
  TempFolder folder;
  // Starts like a zip but stops after seven bytes, too short to hold the directory that ends a zip
  // archive.
  const Bytes broken = {0x50, 0x4B, 0x03, 0x04, 0x00, 0x01, 0x02};
  const Result<InstallerFile> found = extract_installer(broken, folder.path());
  ASSERT_FALSE(found.ok());
  EXPECT_FALSE(found.error().empty());
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

// A hand-off whose start and exit are recorded instead of done.
struct Recorder {
  // Guards the fields below, as hand-offs on two threads can share one recorder. The tests read
  // them without the lock, once `hand_off` has returned.
  std::mutex mutex;
  std::vector<std::string> steps;
  std::filesystem::path program;
  std::string parameters;

  // The callbacks capture `this`, so the recorder has to outlive the returned `HandOff` and any
  // copy of it.
  HandOff settings(const fs::path& temporary_folder) {
    return HandOff{
        .product = "Tavro",
        .version = "0.2.0",
        .mode = InstallMode::Passive,
        .installer_args = {},
        .forwarded = {},
        .system_root = "C:\\Windows",
        .temporary_folder = temporary_folder,
        .random = platform::fill_random,
        .exit_cleanup = [this] { record("cleanup"); },
        .start =
            [this](const fs::path& started, const std::string& text) {
              // Comes before the lock because `record` takes the same mutex, which a thread must
              // not lock twice.
              record("start");
              const std::lock_guard lock(mutex);
              program = started;
              parameters = text;
            },
        .exit = [this](int code) { record("exit " + std::to_string(code)); },
    };
  }
  void record(std::string step) {
    const std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

TEST(HandOff, WritesTheInstallerCleansUpStartsItAndExits) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string file;  // the installer's name in the new folder
    // `{path}` marks where the installer's full path goes, which is known only once the randomly
    // named folder exists.
    std::string parameters;
  };
  const Bytes msi = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x42};
  const Case cases[] = {
      {"nsis", bytes_of("MZ\x90 the installer"), "Tavro-0.2.0-installer.exe",
       "/P /R /UPDATE /ARGS"},
      {"msi", msi, "Tavro-0.2.0-installer.msi",
       "/i {path} /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {"zip", make_zip({{"notes.txt", "n"}, {"Tavro Setup.exe", "MZ inside"}}), "Tavro Setup.exe",
       "/P /R /UPDATE /ARGS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temporary;
    Recorder recorder;
    const Result<void> handed = hand_off(recorder.settings(temporary.path()), c.bytes);
    ASSERT_TRUE(handed.ok()) << handed.error();
    // Cleanup has to precede the start, and the exit comes last with code 0. The recording `exit`
    // returns, unlike a real one, which is why `hand_off` gets to report success here.
    EXPECT_EQ(recorder.steps, (std::vector<std::string>{"cleanup", "start", "exit 0"}));

    const std::set<std::string> folders = names_in(temporary.path());
    // Has to stop the test on failure, since `folders.begin()` must not be dereferenced on an
    // empty set.
    ASSERT_EQ(folders.size(), 1u);
    const fs::path installer = temporary.path() / *folders.begin() / c.file;
    // For a zip the file on disk is the unpacked entry, not the archive that was handed in.
    if (std::string(c.what) == "zip") {
      EXPECT_EQ(read_file(installer), "MZ inside");
    } else {
      EXPECT_EQ(read_file(installer), std::string(c.bytes.begin(), c.bytes.end()));
    }
    std::string parameters = c.parameters;
    // Only the Msi case has the six-character marker, and only there the program is `msiexec.exe`
    // with the installer as its operand. The path goes in without quotes, which matches as long as
    // the temporary folder's path needs none.
    if (const auto at = parameters.find("{path}"); at != std::string::npos) {
      parameters.replace(at, 6, installer.string());
      EXPECT_EQ(recorder.program, "C:\\Windows\\System32\\msiexec.exe");
    } else {
      EXPECT_EQ(recorder.program, installer);
    }
    EXPECT_EQ(recorder.parameters, parameters);
  }
}

TEST(HandOff, FailsBeforeStartingAnything) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
    // The kind is checked before the folder is made, so unknown bytes leave nothing on disk. That
    // an archive lacks an installer shows only after unpacking, when the folder already exists.
    bool folder_made;
  };
  const Case cases[] = {
      {"one byte", {0x4D}, "invalid updater binary format", false},
      {"unknown", bytes_of("#!/bin/sh\n"), "invalid updater binary format", false},
      {"no installer in the archive", make_zip({{"readme.txt", "x"}}),
       "binary for the current target not found in the archive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temporary;
    Recorder recorder;
    const Result<void> handed = hand_off(recorder.settings(temporary.path()), c.bytes);
    ASSERT_FALSE(handed.ok());
    EXPECT_EQ(handed.error(), c.error);
    EXPECT_TRUE(recorder.steps.empty());
    EXPECT_EQ(fs::is_empty(temporary.path()), !c.folder_made);
  }

  // The two bytes `MZ` pass the kind check, so this failure comes from making the folder under a
  // missing parent. Only the start of the message is compared because a random suffix follows.
  Recorder recorder;
  const Result<void> handed =
      hand_off(recorder.settings("/nonexistent/tavro-temporary"), bytes_of("MZ"));
  ASSERT_FALSE(handed.ok());
  EXPECT_TRUE(
      handed.error().starts_with("No such file or directory (os error 2) at path "
                                 "\"/nonexistent/tavro-temporary/Tavro-0.2.0-updater-"))
      << handed.error();
  EXPECT_TRUE(recorder.steps.empty());
}

// The scheduler's state of one of this process's threads: 'R' running, 'S'
// asleep (waiting on a lock, for one), '\0' once it has ended.
char thread_state(pid_t thread_id) {
  // The thread's name stands in brackets before the state and may itself contain `)`, so the last
  // one is searched for. In `42 (a) b) S 1` it is followed by a space and then `S`, two places on.
  // A file that cannot be opened reads as empty, and that gives '\0'.
  const std::string stat =
      read_file("/proc/self/task/" + std::to_string(thread_id) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '\0'
                                                                        : stat[name_end + 2];
}

// Two hand-offs that meet: the second waits for the first, and once an
// installer has started no other one does.
TEST(HandOff, StartsAtMostOneInstallerPerProcess) {
  TempFolder temporary;
  // Shared by both threads: the waiting and the refusal tested here happen between calls on this
  // one object.
  Installer installer;
  std::mutex mutex;
  std::condition_variable changed;
  bool first_started = false;
  bool release_first = false;
  std::atomic<int> starts = 0;

  Recorder recorder;
  HandOff first = recorder.settings(temporary.path());
  first.start = [&](const fs::path&, const std::string&) {
    // Counted before `first_started` is announced, so the main thread already sees 1 when it goes
    // on.
    ++starts;
    std::unique_lock lock(mutex);
    first_started = true;
    changed.notify_all();
    // Keeps the first hand-off inside its start step. The wait gives up `mutex` while asleep, so
    // the main thread can take it to set `release_first`.
    changed.wait(lock, [&] { return release_first; });
  };
  HandOff second = recorder.settings(temporary.path());
  second.start = [&](const fs::path&, const std::string&) { ++starts; };

  const Bytes nsis = bytes_of("MZ");
  Result<void> first_result;
  std::thread first_thread([&] { first_result = installer.hand_off(first, nsis); });
  {
    // The second thread is created only after this wait, which fixes who comes first. The
    // predicate also covers a notification sent before the wait began.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return first_started; });
  }
  // Like `first_result`, written on its own thread and read only after the join, which orders the
  // two without a lock.
  Result<void> second_result;
  std::atomic<pid_t> second_thread_id = 0;
  std::atomic<bool> second_returned = false;
  std::thread second_thread([&] {
    // The kernel's number for this thread, as used under `/proc/self/task`; a `std::thread::id`
    // would not fit there. Zero means it has not been published yet.
    second_thread_id = ::gettid();
    second_result = installer.hand_off(second, nsis);
    second_returned = true;
  });
  // The second hand-off is held back while the first is starting: its thread
  // goes to sleep (on the installer's lock) without returning. Whichever
  // comes first, that sleep or a return, says what it did.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline only bounds the loop; the checks after it decide the outcome.
  while (!second_returned && !(second_thread_id != 0 && thread_state(second_thread_id) == 'S') &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Checks before the joins must not be ASSERTs: returning early would destroy threads that are
  // still joinable, and that terminates the process.
  EXPECT_FALSE(second_returned) << "the second hand-off did not wait for the first";
  EXPECT_EQ(starts.load(), 1);
  {
    // Setting the flag under the lock keeps it from slipping in between the first callback's look
    // at it and its going to sleep, where the notification would be lost.
    const std::lock_guard lock(mutex);
    release_first = true;
  }
  changed.notify_all();
  // Joining is possible only after the release above, because the first thread sleeps in its
  // callback until then and the second waits behind it.
  first_thread.join();
  second_thread.join();

  EXPECT_TRUE(first_result.ok()) << first_result.error();
  ASSERT_FALSE(second_result.ok());
  EXPECT_EQ(second_result.error(), "an installer has already been started");
  EXPECT_EQ(starts.load(), 1);
  // Only the first wrote its installer.
  EXPECT_EQ(names_in(temporary.path()).size(), 1u);
}

}  // namespace
}  // namespace tavro::fw::update
