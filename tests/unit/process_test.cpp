#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReportVariable = "TAVRO_PROCESS_TEST_REPORT";

// When this binary is started by the spawn test, it does not run the tests:
// it writes down what it was given (arguments, open descriptors, signal
// state, its executable before and after that file is replaced) and ends.
struct ReportWhenSpawned {
  ReportWhenSpawned() {
    const char* report_path = ::getenv(kReportVariable);
    if (report_path == nullptr) return;

    Json report = Json::object();
    report["pid"] = ::getpid();
    report["arguments"] = current_arguments();

    Json fds = Json::array();
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      const std::string name = entry.path().filename();
      // The listing's own descriptor is not inherited; it is the one whose
      // link leads back to this directory.
      std::error_code error;
      const fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && target.string().find("/fd") != std::string::npos) continue;
      fds.push_back(std::stoi(name));
    }
    report["fds"] = fds;

    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    report["usr1_blocked"] = sigismember(&blocked, SIGUSR1) == 1;
    struct sigaction pipe_action {};
    ::sigaction(SIGPIPE, nullptr, &pipe_action);
    report["pipe_default"] = pipe_action.sa_handler == SIG_DFL;

    const Result<fs::path> before = current_executable();
    report["exe_before"] = before ? before->string() : "error: " + before.error();
    if (before) {
      // An update that installs the new version under the same name.
      ::unlink(before->c_str());
      std::ofstream(*before) << "new version";
      const Result<fs::path> after = current_executable();
      report["exe_after"] = after ? after->string() : "error: " + after.error();
    }

    const std::string partial = std::string(report_path) + ".partial";
    std::ofstream(partial) << report.dump();
    std::rename(partial.c_str(), report_path);
    ::_exit(0);
  }
};
const ReportWhenSpawned report_when_spawned;

template <typename Condition>
bool wait_for(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

TEST(Process, CurrentExecutableIsThisTestProgram) {
  const Result<fs::path> exe = current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "unit_process_test");
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

TEST(Process, SpawnFailureCarriesTheSystemText) {
  const Result<void> spawned = spawn_detached("/nonexistent/tavro-program", {});
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)");
}

// Starts a copy of this program the way `restart` starts the new instance and
// checks what the copy received, that it was reaped, and that it could find
// its own path again after that file was replaced.
TEST(Process, SpawnedProgramGetsArgumentsAndNothingElse) {
  const Result<fs::path> exe = current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  std::string folder_pattern = (fs::temp_directory_path() / "tavro-process-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder_pattern.data()), nullptr);
  const fs::path folder = folder_pattern;
  const fs::path copy = folder / "copy of shell";
  fs::copy_file(*exe, copy);
  const fs::path report_path = folder / "report.json";

  // State that must not reach the new process: a descriptor without
  // close-on-exec, a blocked signal and an ignored one.
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous_mask;
  ::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_pipe {};
  ::sigaction(SIGPIPE, &ignore, &previous_pipe);
  ::setenv(kReportVariable, report_path.c_str(), 1);

  const std::vector<std::string> arguments = {"--flag", "", "with space", "ünïcode"};
  const Result<void> spawned = spawn_detached(copy, arguments);

  ::unsetenv(kReportVariable);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  ASSERT_TRUE(spawned.ok()) << spawned.error();

  ASSERT_TRUE(wait_for([&] { return fs::exists(report_path); }, std::chrono::seconds(20)));
  std::ifstream report_file(report_path);
  const Json report = Json::parse(report_file);

  EXPECT_EQ(report["arguments"], Json(arguments));
  EXPECT_EQ(report["fds"], Json::parse("[0,1,2]"));
  EXPECT_EQ(report["usr1_blocked"], false);
  EXPECT_EQ(report["pipe_default"], true);
  EXPECT_EQ(report["exe_before"], copy.string());
  EXPECT_EQ(report["exe_after"], copy.string());

  // Once the child has ended nothing of it may stay behind as a zombie.
  const fs::path proc_entry = "/proc/" + std::to_string(report["pid"].get<int>());
  EXPECT_TRUE(wait_for([&] { return !fs::exists(proc_entry); }, std::chrono::seconds(20)));
  // As the shell does when it shuts down: the thread that reaped ends.
  stop_reaping_children();

  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// The processes whose parent is this one.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    const std::string stat(std::istreambuf_iterator<char>(stat_file), {});
    // "pid (name) state ppid ...": the name may hold anything, up to the
    // last parenthesis.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

// The shell ends the waiting for its children as it shuts down, also while
// one still runs: no thread of the reaping is left, and the child is left to
// whoever inherits it (here the test reaps it itself). Children started after
// that still start.
TEST(Process, ReapingEndsWhileAChildStillRuns) {
  const auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  // A sanitizer may start a helper thread of its own with the first thread.
  std::thread([] {}).join();
  const auto before = threads();
  ASSERT_TRUE(spawn_detached("/bin/sleep", {"60"}).ok());
  std::vector<pid_t> running;
  ASSERT_TRUE(wait_for([&] { return !(running = children()).empty(); }, std::chrono::seconds(20)));
  stop_reaping_children();
  // A joined thread can still be listed for a moment: the join returns
  // once the thread has let go of its stack, before the kernel has taken
  // its task away.
  EXPECT_TRUE(wait_for([&] { return threads() == before; }, std::chrono::seconds(10)))
      << threads() << " threads, " << before << " before";
  for (const pid_t child : running) {
    ::kill(child, SIGKILL);
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
  }

  ASSERT_TRUE(spawn_detached("/bin/true", {}).ok());
  EXPECT_EQ(threads(), before);
  ASSERT_TRUE(wait_for([&] { return !(running = children()).empty(); }, std::chrono::seconds(20)));
  for (const pid_t child : running) EXPECT_EQ(::waitpid(child, nullptr, 0), child);
}

}  // namespace
}  // namespace tavro::platform
