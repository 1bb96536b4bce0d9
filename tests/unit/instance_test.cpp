/*
 * Claims the same identifier repeatedly within one process and checks which outcome comes back:
 * the instance itself, a handover to its holder, or a refusal with a reason. A holder passes serve
 * a callback whose answer decides whether a later claim is handed over; stop_serving ends the
 * answers while the lock stays held, and release gives up the lock. The claim's folder depends on
 * environment variables, so the tests redirect these and put them back.
 */
#include "platform/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "file_helpers.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "example.tavro.instance";

// Gives null for the other outcomes, so tests can assert on the pointer alone.
std::unique_ptr<Instance> held(Claim claim) {
  auto* instance = std::get_if<std::unique_ptr<Instance>>(&claim);
  if (!instance) return nullptr;
  return std::move(*instance);
}

// Each test claims in a runtime folder of its own.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavro-instance-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    runtime_ = pattern;
    // Unset and empty are stored alike, so a variable that was empty before ends up unset.
    saved_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    }
    fs::remove_all(runtime_);
  }
  fs::path folder() const { return runtime_ / kIdentifier; }

  fs::path runtime_;
  std::string saved_;
};

TEST_F(InstanceTest, ALaterStartHandsOverToTheHolderThatTakesIt) {
  auto first = held(claim_instance(kIdentifier));
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::atomic<int> asked{0};
  // The comma expression counts the call and then answers true, which accepts the handover.
  first->serve([&] { return ++asked, true; });
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_instance(kIdentifier)));
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_instance(kIdentifier)));
  EXPECT_EQ(asked, 2);
}

TEST_F(InstanceTest, AHolderThatRefusesOrStoppedServingIsWaitedForThenGivenUp) {
  auto first = held(claim_instance(kIdentifier));
  ASSERT_TRUE(first);
  first->serve([] { return false; });
  // The holder lives on and refuses, so the claim must run into this limit.
  auto refused = claim_instance(kIdentifier, 200ms);
  ASSERT_TRUE(std::holds_alternative<InstanceUnavailable>(refused));
  EXPECT_TRUE(std::get<InstanceUnavailable>(refused).held_elsewhere);

  // Ending: no more answers, the lock still held for a moment. The next
  // start waits for it and takes the instance once it is given up.
  first->stop_serving();
  EXPECT_FALSE(fs::exists(folder() / "socket"));
  // The claim blocks, so it runs on a thread of its own. Still waiting after 300 ms shows that it
  // respects the lock, and 10 s leaves ample time after the release.
  auto next = std::async(std::launch::async, [] { return claim_instance(kIdentifier, 10s); });
  EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout);
  first->release();
  auto second = held(next.get());
  ASSERT_TRUE(second);
}

TEST_F(InstanceTest, WhatAKilledHolderLeftIsTakenOver) {
  // A lock file nobody holds and a socket nobody listens on.
  ASSERT_TRUE(fs::create_directory(folder()));
  fs::permissions(folder(), fs::perms::owner_all);
  testing_files::write_file(folder() / "lock", "");
  {
    auto gone = held(claim_instance(kIdentifier));
    ASSERT_TRUE(gone);
    // A killed process closes its descriptors without removing anything.
  }
  // A plain file stands where the socket belongs, and the next holder must replace it before it
  // can serve.
  testing_files::write_file(folder() / "socket", "stale");
  auto next = held(claim_instance(kIdentifier, 1s));
  ASSERT_TRUE(next);
  next->serve([] { return true; });
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_instance(kIdentifier)));
}

TEST_F(InstanceTest, AFolderOthersMayEnterOrALinkIsNeverUsed) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& folder, const fs::path& runtime);
  };
  const Case cases[] = {
      {"open to others",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
       }},
      {"a link to a folder elsewhere",
       [](const fs::path& folder, const fs::path& runtime) {
         fs::create_directory(runtime / "elsewhere");
         fs::permissions(runtime / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(runtime / "elsewhere", folder);
       }},
      {"a file", [](const fs::path& folder,
                    const fs::path&) { testing_files::write_file(folder, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This deletes a link itself and not the folder it leads to.
    fs::remove_all(folder());
    c.spoil(folder(), runtime_);
    auto claim = claim_instance(kIdentifier, 200ms);
    ASSERT_TRUE(std::holds_alternative<InstanceUnavailable>(claim));
    const auto& unavailable = std::get<InstanceUnavailable>(claim);
    // Nobody holds the instance here; the folder is the obstacle, and the reason has to name it.
    EXPECT_FALSE(unavailable.held_elsewhere);
    EXPECT_NE(unavailable.reason.find(folder().string()), std::string::npos) << unavailable.reason;
  }
}

TEST_F(InstanceTest, WithoutARuntimeFolderTheUsersOwnFolderInTheTemporaryFolderServes) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string saved_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", runtime_.c_str(), 1);
  auto instance = held(claim_instance(kIdentifier));
  // TMPDIR is restored before the assertion, which would leave the function on failure; TearDown
  // restores the other variable.
  if (saved_tmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  }
  ASSERT_TRUE(instance);
  // The user's number in the name keeps users who share a temporary folder apart.
  EXPECT_TRUE(fs::is_directory(runtime_ / (std::string(kIdentifier) + "-" +
                                            std::to_string(::geteuid()))));
}

TEST_F(InstanceTest, AnIdentifierThatIsNoPlainNameIsRefused) {
  // The identifier becomes a folder name, so ".." would lead to the parent folder and "a/b" to a
  // nested one.
  for (const char* identifier : {"", ".", "..", "a/b"}) {
    auto claim = claim_instance(identifier, 0ms);
    EXPECT_TRUE(std::holds_alternative<InstanceUnavailable>(claim)) << identifier;
  }
}

}  // namespace
}  // namespace tavro::platform
