// The instance on Windows with a second process (tavro_instance_holder,
// beside this test): hand-over both ways, a killed holder, one that holds
// the lock and answers no more, a pipe name squatted by another process, and
// a link in the lock's place. The contract both systems keep is in
// instance_test.cpp.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../file_helpers.h"
#include "../instance_helpers.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "../skip.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_instance;

// The helper's exit codes for "ask".
constexpr DWORD kHandedOver = 0;
constexpr DWORD kHeldElsewhere = 12;

class WindowsInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() /
            (L"tavro-instance-" + std::to_wstring(random()) + std::to_wstring(random()));
    ASSERT_TRUE(fs::create_directories(marks()));
    auto self = current_executable();
    ASSERT_TRUE(self);
    helper_ = self->parent_path() / L"tavro_instance_holder.exe";
    ASSERT_TRUE(fs::exists(helper_)) << helper_.string();
  }
  void TearDown() override {
    for (HANDLE process : started_) {
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 10'000);
      ::CloseHandle(process);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path folder() const { return root_ / L"data" / kIdentifier; }
  fs::path marks() const { return root_ / L"marks"; }

  HANDLE start(const std::wstring& mode, const std::wstring& last) {
    std::wstring line = L"\"" + helper_.native() + L"\" " + mode + L" \"" + folder().native() +
                        L"\" \"" + last + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(helper_.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process)) {
      ADD_FAILURE() << "the helper did not start: " << ::GetLastError();
      return nullptr;
    }
    ::CloseHandle(process.hThread);
    started_.push_back(process.hProcess);
    return process.hProcess;
  }

  // A helper that holds (or squats) until it is killed; back once it says
  // it is ready.
  HANDLE start_holding(const std::wstring& mode) {
    fs::remove(marks() / L"ready");
    HANDLE process = start(mode, marks().native());
    for (int i = 0; process && i < 300 && !fs::exists(marks() / L"ready"); ++i) {
      if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(fs::exists(marks() / L"ready")) << "the helper did not get to " << mode.size();
    return process;
  }

  // What a start in another process makes of its claim.
  DWORD ask(std::chrono::milliseconds patience) {
    HANDLE process = start(L"ask", std::to_wstring(patience.count()));
    if (!process) return ~DWORD{0};
    DWORD code = ~DWORD{0};
    if (::WaitForSingleObject(process, 60'000) == WAIT_OBJECT_0)
      ::GetExitCodeProcess(process, &code);
    return code;
  }

  static void kill(HANDLE process) {
    ASSERT_TRUE(::TerminateProcess(process, 9));
    ASSERT_EQ(::WaitForSingleObject(process, 10'000), WAIT_OBJECT_0);
  }

  fs::path root_;
  fs::path helper_;
  std::vector<HANDLE> started_;
};

TEST_F(WindowsInstanceTest, AStartInAnotherProcessHandsOverEitherWay) {
  {
    auto first = held(claim_instance(folder()));
    ASSERT_TRUE(first);
    std::atomic<int> asked{0};
    first->serve([&] { return ++asked, true; });
    EXPECT_EQ(ask(10s), kHandedOver);
    EXPECT_EQ(asked, 1);
  }
  start_holding(L"hold");
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_instance(folder())));
  EXPECT_TRUE(fs::exists(marks() / L"asked-1"));
}

TEST_F(WindowsInstanceTest, AKilledHolderLeavesTheNextClaimFree) {
  HANDLE holder = start_holding(L"hold");
  ASSERT_TRUE(std::holds_alternative<HandedOver>(claim_instance(folder())));
  kill(holder);
  // Its pipe and its lock went with it: the next start holds, and answers.
  auto next = held(claim_instance(folder(), 5s));
  ASSERT_TRUE(next);
  std::atomic<int> asked{0};
  next->serve([&] { return ++asked, true; });
  EXPECT_EQ(ask(5s), kHandedOver);
  EXPECT_EQ(asked, 1);
}

TEST_F(WindowsInstanceTest, AHolderThatAnswersNoMoreIsGivenUpAfterPatience) {
  HANDLE mute = start_holding(L"mute");
  const auto began = std::chrono::steady_clock::now();
  auto claim = claim_instance(folder(), 400ms);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(std::holds_alternative<InstanceUnavailable>(claim));
  EXPECT_TRUE(std::get<InstanceUnavailable>(claim).held_elsewhere);
  EXPECT_GE(waited, 400ms);
  kill(mute);
  EXPECT_TRUE(held(claim_instance(folder(), 5s)));
}

TEST_F(WindowsInstanceTest, APipeNameSquattedByAnotherProcessIsAskedNothing) {
  // The squatter took the name before any shell ran, and answers every
  // connection as a holder would.
  HANDLE squatter = start_holding(L"squat");
  auto holder = held(claim_instance(folder(), 1s));
  ASSERT_TRUE(holder) << "the lock is free, whoever has the pipe's name";
  std::atomic<int> asked{0};
  holder->serve([&] { return ++asked, true; });

  // A later start reaches the squatter, which is not the lock's holder: it
  // sends nothing, takes no answer, and does not run beside the holder.
  EXPECT_EQ(ask(500ms), kHeldElsewhere);
  auto here = claim_instance(folder(), 300ms);
  ASSERT_TRUE(std::holds_alternative<InstanceUnavailable>(here));
  EXPECT_NE(std::get<InstanceUnavailable>(here).reason.find("not that shell"), std::string::npos)
      << std::get<InstanceUnavailable>(here).reason;
  EXPECT_FALSE(fs::exists(marks() / L"asked"));
  EXPECT_EQ(asked, 0);

  // Once the name is free the holder takes it and answers.
  kill(squatter);
  EXPECT_EQ(ask(5s), kHandedOver);
  EXPECT_EQ(asked, 1);
}

// Something that holds the lock file open without sharing it (a virus
// scanner reading it, say) is waited for; one that keeps it is not run
// beside.
TEST_F(WindowsInstanceTest, ALockFileHeldOpenUnsharedIsWaitedForWithinPatience) {
  ASSERT_TRUE(fs::create_directories(folder()));
  const fs::path lock = folder() / std::string(kInstanceFileNames[0]);
  const auto hold_unshared = [&] {
    return ::CreateFileW(lock.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  };
  HANDLE scanner = hold_unshared();
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  auto claim = std::async(std::launch::async, [&] { return claim_instance(folder(), 5s); });
  std::this_thread::sleep_for(300ms);
  ::CloseHandle(scanner);
  EXPECT_TRUE(held(claim.get()));

  HANDLE keeper = hold_unshared();
  ASSERT_NE(keeper, INVALID_HANDLE_VALUE);
  auto kept = claim_instance(folder(), 300ms);
  ::CloseHandle(keeper);
  ASSERT_TRUE(std::holds_alternative<InstanceUnavailable>(kept));
  EXPECT_TRUE(std::get<InstanceUnavailable>(kept).held_elsewhere);
}

// A symbolic link at `link` to `target`. Under Wine, CreateSymbolicLinkW
// reports success and leaves a link that leads nowhere; the links Wine knows
// are the host's own, so the host's ln makes one in its place (Wine runs
// the host's programs too).
bool make_link(const fs::path& link, const fs::path& target) {
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  using UnixName = char*(CDECL*)(LPCWSTR);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  char* link_name = unix_name(link.c_str());
  char* target_name = unix_name(target.c_str());
  std::wstring line;
  if (link_name && target_name) {
    line = L"ln -sf \"" + fs::path(target_name).native() + L"\" \"" + fs::path(link_name).native() +
           L"\"";
  }
  ::HeapFree(::GetProcessHeap(), 0, link_name);
  ::HeapFree(::GetProcessHeap(), 0, target_name);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (line.empty() || !::CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // Wine's handle of a host program ends before the program does, with no
  // exit code of its: the link is waited for instead.
  for (int i = 0; i < 100; ++i) {
    if (::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(WindowsInstanceTest, ALinkInTheLockPlaceIsNotUsed) {
  ASSERT_TRUE(fs::create_directories(folder()));
  testing_files::write_file(root_ / L"elsewhere", "kept");
  const fs::path lock = folder() / std::string(kInstanceFileNames[0]);
  if (!make_link(lock, root_ / L"elsewhere")) TAVRO_SKIP("no symbolic link can be made here");
  auto refused = claim_instance(folder(), 0ms);
  ASSERT_TRUE(std::holds_alternative<InstanceUnavailable>(refused));
  EXPECT_TRUE(std::get<InstanceUnavailable>(refused).held_elsewhere)
      << std::get<InstanceUnavailable>(refused).reason;
  EXPECT_EQ(testing_files::read_file(root_ / L"elsewhere"), "kept");
}

}  // namespace
}  // namespace tavro::platform
