/*
 * Installs over real files in temporary folders and checks both the returned text and what is left
 * on disk. Two table tests cover the plain decisions, whether bytes are a program and which step
 * suits a package kind; the fixture tests put a small old file at a target path, install over it,
 * then look at contents, mode bits and folder listing. The new "programs" are this binary's own
 * first bytes plus padding, enough to pass the machine check. One test starts this same binary
 * again as a child, whose work is done by a global object's constructor before the test framework
 * runs. Process-wide changes are put back afterwards or confined to a child.
 */
#include "framework/updater/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/updater/executable.h"
#include "platform/fs.h"
#include "skip.h"

namespace tavro::fw::update {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The unnamed stream is destroyed at the end of its statement, so the bytes are written and the
// file closed before the mode is set. Setting the mode afterwards also keeps the umask from
// trimming it.
void write_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Bare names in a set compare without regard to listing order, and one leftover temporary file is
// enough to make the comparison fail.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// The head of this test program: an executable for this machine.
Bytes own_head() {
  // These 64 bytes reach past the last field the cases below patch, which is eight bytes at offset
  // 24 and so ends at 32.
  const std::string head = read_file("/proc/self/exe").substr(0, 64);
  return Bytes(head.begin(), head.end());
}

// A program for this machine: this one's head, then `size` bytes of `fill`.
Bytes program(std::size_t size, char fill) {
  Bytes bytes = own_head();
  // The size grows by the head: program(100, 'n') is 164 bytes long.
  bytes.resize(bytes.size() + size, static_cast<std::uint8_t>(fill));
  return bytes;
}

std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// ELF fields at their offsets in a 64-bit little-endian head.
Bytes with_field(Bytes bytes, std::size_t offset, std::vector<std::uint8_t> value) {
  // The bytes came in by value, so the caller's head stays intact for the next case. The value
  // must fit behind the offset, since nothing checks it here: offset 16 with {2, 0} overwrites
  // bytes 16 and 17.
  std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

// This first variable is also the switch: while it is unset, the program runs its tests as usual.
constexpr const char* kChildVariable = "TAVRO_INSTALL_TEST_CHILD";
constexpr const char* kBytesVariable = "TAVRO_INSTALL_TEST_BYTES";
constexpr const char* kReportVariable = "TAVRO_INSTALL_TEST_REPORT";
constexpr const char* kProgramVariable = "TAVRO_INSTALL_TEST_PROGRAM";

// When the loader test starts this program, it does not run the tests: it
// takes the steps that TAVRO_INSTALL_TEST_CHILD lists, separated by commas,
// writes down the outcome of each install and ends. "install" installs the
// bytes named by TAVRO_INSTALL_TEST_BYTES with the settings of a real shell;
// "replace" removes the file at the program's path and puts another there,
// as a package manager's upgrade would.
struct InstallWhenStarted {
  InstallWhenStarted() {
    const char* steps = ::getenv(kChildVariable);
    if (steps == nullptr) return;
    // The other three variables have to be set along with the first, because their values are used
    // without a null check.
    const std::string bytes_text = read_file(::getenv(kBytesVariable));
    const Bytes bytes(bytes_text.begin(), bytes_text.end());
    // The path comes from the parent because, under the loader, /proc/self/exe does not lead to
    // this program.
    const std::string own = ::getenv(kProgramVariable);
    std::string outcomes;
    std::istringstream list(steps);
    for (std::string step; std::getline(list, step, ',');) {
      // Unlinking first puts a new file under the old name while the running process keeps the
      // old, now nameless one. The step adds nothing to the outcomes.
      if (step == "replace") {
        ::unlink(own.c_str());
        std::ofstream(own) << "someone else's file";
        continue;
      }
      // No target is given, so the install has to find the running program's file by itself, which
      // is the point of the loader test.
      const Result<void> installed = install(Offer{}, bytes);
      if (!outcomes.empty()) outcomes += "; ";
      outcomes += installed ? "installed" : installed.error();
    }
    // The stream closes at the end of this statement, so the report is on disk before _exit, which
    // flushes no streams and keeps main from being reached.
    std::ofstream(::getenv(kReportVariable)) << outcomes;
    ::_exit(0);
  }
};
// Being at namespace scope, this object is constructed before main.
const InstallWhenStarted install_when_started;

// Lays out root_/app/tavro-desktop. The extra folder level lets tests keep links, a loader and
// reports in root_ without upsetting the listing of folder_.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavro-install-XXXXXX").string();
    // mkdtemp fills in the X's inside the string itself, so the pattern holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / "app";
    fs::create_directory(folder_);
    target_ = folder_ / "tavro-desktop";
    // The mode is 0750.
    write_file(target_, kOld, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  void TearDown() override {
    std::error_code ignored;
    // One test takes away the write permission on this folder, and without it the entries could
    // not be deleted. The error codes keep a failed cleanup from throwing.
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  static constexpr std::string_view kOld = "the old shell";

  Result<void> install_here(const Bytes& bytes) {
    InstallOptions options;
    options.target = target_;
    return install(Offer{}, bytes, options);
  }

  fs::path root_;
  fs::path folder_;
  fs::path target_;
};

TEST(CheckExecutable, AcceptsOnlyAProgramForThisMachine) {
  // The offsets patched below hold for this ELF layout alone, so another kind of build stops here
  // instead of giving misleading failures.
  ASSERT_EQ(own_head()[4], 2) << "these cases are written for a 64-bit test program";
  ASSERT_EQ(own_head()[5], 1) << "these cases are written for a little-endian test program";
  const Bytes ours = own_head();
  struct Case {
    const char* what;
    Bytes bytes;
    bool accepted;
  };
  // In the ELF head, byte 4 is the word size, 5 the byte order, 16 the file type, 18 the machine
  // and 24 the start address. Flipping the machine's lowest bit gives a different machine on
  // whatever host this runs: 62 for x86-64 becomes 63. The 40-byte case still holds all these
  // fields intact, so its length alone must get it refused.
  const Case cases[] = {
      {"this program", ours, true},
      {"fixed-address program", with_field(ours, 16, {2, 0}), true},
      {"other machine", with_field(ours, 18, {static_cast<std::uint8_t>(ours[18] ^ 0x01), 0}),
       false},
      {"32-bit", with_field(ours, 4, {1}), false},
      {"big-endian", with_field(ours, 5, {2}), false},
      {"object file", with_field(ours, 16, {1, 0}), false},
      {"library without a start", with_field(ours, 24, {0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"cut short", Bytes(ours.begin(), ours.begin() + 40), false},
      {"Windows program", {'M', 'Z', 0x90, 0}, false},
      {"script", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h'}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<void> checked = check_executable(c.bytes, ours);
    EXPECT_EQ(checked.ok(), c.accepted);
    // The text is the same whichever field was at fault.
    if (!c.accepted) {
      EXPECT_EQ(checked.error(), "invalid updater binary format");
    }
  }
}

TEST(InstallStep, FollowsThePackageKindThenTheSystem) {
  using platform::UpdateMethod;
  struct Case {
    const char* kind;
    UpdateMethod method;
    InstallStep step;
  };
  // "deb" and "rpm" decide the step whatever the system's method is; the other kinds follow the
  // method. The match is case-sensitive, so "Deb" counts as just another kind.
  const Case cases[] = {
      {"unknown", UpdateMethod::replace_executable, InstallStep::replace_executable},
      {"appimage", UpdateMethod::replace_executable, InstallStep::replace_executable},
      {"deb", UpdateMethod::replace_executable, InstallStep::leave_to_package_manager},
      {"rpm", UpdateMethod::replace_executable, InstallStep::leave_to_package_manager},
      {"nsis", UpdateMethod::start_installer, InstallStep::start_installer},
      {"msi", UpdateMethod::start_installer, InstallStep::start_installer},
      {"unknown", UpdateMethod::start_installer, InstallStep::start_installer},
      {"deb", UpdateMethod::start_installer, InstallStep::leave_to_package_manager},
      {"Deb", UpdateMethod::replace_executable, InstallStep::replace_executable},
  };
  for (const Case& c : cases) {
    // The method is part of the trace because "unknown" and "deb" each appear with both methods.
    SCOPED_TRACE(std::string(c.kind) +
                 (c.method == UpdateMethod::start_installer ? " / installer" : " / replace"));
    EXPECT_EQ(install_step(c.kind, c.method), c.step);
  }
}

TEST_F(InstallTest, ADebInstallationIsRefusedAndLeftAlone) {
  InstallOptions options;
  options.target = target_;
  options.package_kind = "deb";
  EXPECT_FALSE(check_installable(options).ok());
  // The bytes are a valid program, so the refusal can come from the package kind alone.
  const Result<void> installed = install(Offer{}, program(100, 'n'), options);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(),
            "esta instalação do Tavro veio de um pacote .deb e só o gerenciador de pacotes do "
            "sistema pode atualizá-la; instale a versão nova por ele (apt ou a central de "
            "programas)");
  EXPECT_EQ(read_file(target_), kOld);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"tavro-desktop"});

  // Same target, different kind: this shows that nothing about the file itself caused the refusal.
  options.package_kind = "unknown";
  EXPECT_TRUE(check_installable(options).ok());
}

// The new file has the old one's permissions, but never set-user-ID,
// set-group-ID or sticky: downloaded bytes do not run with another's rights.
TEST_F(InstallTest, ReplacesTheFileWithItsPermissionsOnly) {
  struct Case {
    ::mode_t before;
    ::mode_t after;
  };
  // The three special bits are dropped and the rest kept: 04755 becomes 0755, and 07711 becomes
  // 0711.
  const Case cases[] = {
      {0750, 0750}, {0700, 0700}, {04755, 0755}, {02755, 0755}, {01755, 0755}, {07711, 0711},
  };
  for (const Case& c : cases) {
    // The trace prints the mode in decimal, so 0750 appears as 488.
    SCOPED_TRACE(std::to_string(c.before));
    // From the second round on, this changes the file that the previous round installed.
    ASSERT_EQ(::chmod(target_.c_str(), c.before), 0);
    const Bytes fresh = program(1 << 20, 'n');
    const Result<void> installed = install_here(fresh);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(read_file(target_), text(fresh));
    struct stat now {};
    ASSERT_EQ(::stat(target_.c_str(), &now), 0);
    // The mask is 07777 and not 0777, which would hide a set-user-ID bit that survived.
    EXPECT_EQ(now.st_mode & 07777, c.after);
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"tavro-desktop"});
  }
}

TEST_F(InstallTest, ReplacesTheFileALinkLeadsTo) {
  const fs::path link = root_ / "tavro";
  fs::create_symlink(target_, link);
  InstallOptions options;
  options.target = link;
  const Bytes fresh = program(100, 'n');
  const Result<void> installed = install(Offer{}, fresh, options);
  ASSERT_TRUE(installed.ok()) << installed.error();
  // Renaming the new file over the link would turn the link into a regular file and leave the real
  // program old, so the link has to be resolved first.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target_), text(fresh));
}

// Started through the dynamic loader by name, /proc/self/exe is the loader:
// the install step must replace the program, never the loader, and never a
// file that took the program's name. This program, copied with a copy of
// the loader, plays the shell.
TEST_F(InstallTest, ThroughTheLoaderTheProgramIsReplacedNotTheLoader) {
  const fs::path system_loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(system_loader)) TAVRO_SKIP("no dynamic loader at " + system_loader.string());
  // The child runs under a private copy, so an install that picks the wrong file damages this
  // copy, where the comparison below notices it, and not the system's loader.
  const fs::path loader = root_ / "ld.so";
  fs::copy_file(fs::canonical(system_loader), loader);
  fs::permissions(loader, fs::perms::owner_all);
  const std::string loader_bytes = read_file(loader);
  const fs::path bytes_file = root_ / "new-build";
  const Bytes fresh = program(4096, 'n');
  std::ofstream(bytes_file, std::ios::binary) << text(fresh);

  // Linux adds " (deleted)" to the path of a running file whose name was removed, and the error
  // text carries that path as it stands.
  const std::string refused =
      "the file of the running program has been replaced or removed at path \"" + target_.string() +
      " (deleted)\"";
  struct Case {
    const char* steps;
    std::string outcome;
    bool replaced_at_last;
  };
  // In the last case the first install succeeds, then another file takes the path, and the second
  // install must not treat it as its own. The report reads "installed; " plus the refusal, and the
  // other file stays.
  const Case cases[] = {
      {"install", "installed", false},
      // The second time, the running program's file is gone: the file this
      // process put in its place is the one to replace.
      {"install,install", "installed; installed", false},
      {"replace,install", refused, true},
      {"install,replace,install", "installed; " + refused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    // Each case needs a fresh copy of this program, since the one before left padding or plain
    // text at the path.
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    fs::copy_file("/proc/self/exe", target_);
    ASSERT_EQ(::chmod(target_.c_str(), 04755), 0);
    const fs::path report = root_ / "report";
    // An old report must not pass for this child's if the child writes none.
    fs::remove(report);

    // Everything the child needs is made before the fork.
    std::vector<std::string> variables = {
        std::string(kChildVariable) + "=" + c.steps,
        std::string(kBytesVariable) + "=" + bytes_file.string(),
        std::string(kReportVariable) + "=" + report.string(),
        std::string(kProgramVariable) + "=" + target_.string(),
    };
    // These pointers lead into the strings of `variables`, which must therefore stay unchanged
    // until the exec. The child gets these four variables and nothing from the parent's
    // environment.
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    const std::string program_path = target_.string();
    // The loader takes the program to run as its first argument.
    char* const arguments[] = {const_cast<char*>(loader.c_str()),
                               const_cast<char*>(program_path.c_str()), nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // execve returns only on failure; status 127 then fails the check below, and _exit skips the
    // exit handlers inherited from the test program.
    if (child == 0) {
      ::execve(loader.c_str(), arguments, environment.data());
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(read_file(loader), loader_bytes) << "the loader was replaced";
    EXPECT_EQ(read_file(report), c.outcome);
    if (c.replaced_at_last) {
      EXPECT_EQ(read_file(target_), "someone else's file");
    } else {
      EXPECT_EQ(read_file(target_), text(fresh));
      struct stat now {};
      ASSERT_EQ(::stat(target_.c_str(), &now), 0);
      EXPECT_EQ(now.st_mode & 07777, 0755);
    }
  }
}

TEST_F(InstallTest, RefusesWhatIsNoProgramForThisMachine) {
  const Result<void> installed = install_here({'M', 'Z', 0x90, 0, 1, 2, 3});
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "invalid updater binary format");
  EXPECT_EQ(read_file(target_), kOld);
  // The refusal leaves no temporary file behind either.
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"tavro-desktop"});
}

TEST_F(InstallTest, AMissingTargetFailsWithItsPath) {
  InstallOptions options;
  options.target = folder_ / "gone";
  const Result<void> installed = install(Offer{}, program(10, 'n'), options);
  ASSERT_FALSE(installed.ok());
  // The folder exists, so the path in the text is that of the missing file itself.
  EXPECT_EQ(installed.error(), "No such file or directory (os error 2) at path \"" +
                                   (folder_ / "gone").string() + "\"");
}

// The folder is made read-only and the install runs as a user without the
// right to write there (as root, permissions would not stop it), in a child
// process that reports the failure text on its error stream.
TEST_F(InstallTest, AnUnwritableFolderFailsWithTheSystemTextAndLeavesNothing) {
  // mkdtemp makes the root accessible to its owner alone, so it has to be opened before another
  // user can reach the folder inside.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  // With the file itself readable to others, the folder's missing write permission is what stops
  // the install.
  fs::permissions(target_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const Bytes fresh = program(4096, 'n');
  // This is a regular expression, hence the escaped parentheses.
  const std::string expected =
      "Permission denied \\(os error 13\\) at path \"" + folder_.string() + "\"";
  // The statement runs in a child, so the parent keeps its rights for the checks and the cleanup.
  // The group is changed before the user, because after setuid the right to change it is gone.
  // Exit code 2 marks a failed change of user and cannot be mistaken for the expected 1.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        const Result<void> installed = install_here(fresh);
        std::fprintf(stderr, "%s\n", installed.ok() ? "installed" : installed.error().c_str());
        std::_Exit(installed.ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(1), expected);
  EXPECT_EQ(read_file(target_), kOld);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"tavro-desktop"});
}

// The file system refuses to take more than a few blocks, as a full disk
// would, while the new file is being written.
TEST_F(InstallTest, AFailedWriteLeavesTheOldFileWhole) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that the
  // install can report.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, because raising it again needs no special rights. The new file
  // is 1 MiB plus its head, so writing stops partway at 64 KiB.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Result<void> installed = install_here(program(1 << 20, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  // The limit and the signal action are already restored here, as a failed ASSERT leaves the
  // function at once.
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "File too large (os error 27) at path \"" + folder_.string() + "\"");
  EXPECT_EQ(read_file(target_), kOld);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"tavro-desktop"});
}

// Killed at any moment, the install leaves the old file or the new one,
// whole, under the target's name.
TEST_F(InstallTest, AKillAtAnyMomentLeavesOneWholeFile) {
  const Bytes fresh = program(8 << 20, 'n');
  const std::string old_text(kOld);
  for (int round = 0; round < 24; ++round) {
    // The previous round may have left the new file in place, so each round starts again from the
    // old one.
    write_file(target_, kOld, fs::perms::owner_all);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // This calls the platform's replacement directly, without the checks that install makes
      // before it.
      const Result<void> replaced = platform::replace_file(target_, fresh);
      std::_Exit(replaced.ok() ? 0 : 1);
    }
    // The delay grows with the square of the round, from 0 through 6,000 to 31,740 microseconds,
    // so kills fall densest near the start.
    std::this_thread::sleep_for(std::chrono::microseconds(round * round * 60));
    ::kill(child, SIGKILL);
    // Until waitpid collects it, a finished child keeps its process number, so the kill cannot hit
    // another process. How the child ended does not matter here.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The folder listing is not compared, since a killed process cannot remove its temporary file.
    const std::string now = read_file(target_);
    ASSERT_TRUE(now == old_text || now == text(fresh))
        << "round " << round << ": " << now.size() << " bytes";
  }
}

TEST_F(InstallTest, InstallsAtTheSameTimeDoNotMix) {
  Installer installer;
  const Bytes reference = own_head();
  // Both programs have the same length and differ in fill, so a file mixed from the two would
  // equal neither.
  const Bytes first = program(2 << 20, 'a');
  const Bytes second = program(2 << 20, 'b');
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  const auto run = [&](const Bytes& bytes) {
    for (int i = 0; i < 10; ++i) {
      const Result<void> done = installer.replace_executable(target_, bytes, reference);
      if (!done) {
        // Both threads add to the list, and the test looks at it after joining them.
        const std::lock_guard lock(failures_mutex);
        failures.push_back(done.error());
      }
    }
  };
  // std::thread copies its arguments; the reference wrappers avoid copying 2 MiB each time, and
  // both buffers outlive the joins.
  std::thread a(run, std::cref(first));
  std::thread b(run, std::cref(second));
  a.join();
  b.join();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  const std::string now = read_file(target_);
  // Either thread may finish last.
  EXPECT_TRUE(now == text(first) || now == text(second));
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"tavro-desktop"});
}

}  // namespace
}  // namespace tavro::fw::update
