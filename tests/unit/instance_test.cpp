#include "platform/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include "file_helpers.h"
#include "instance_helpers.h"

// The instance's contract as both systems keep it; what only one system has
// (modes, links, runtime folders; pipes and other processes) is in
// instance_posix_test.cpp and windows/windows_instance_test.cpp.

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_instance;

// Each test claims the instance of a data folder of its own.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() /
            ("tavro-instance-test-" + std::to_string(random()) + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(root_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path folder() const { return root_ / "data" / kIdentifier; }
  fs::path socket() const { return folder() / std::string(kInstanceFileNames[1]); }
  fs::path lock() const { return folder() / std::string(kInstanceFileNames[0]); }

  fs::path root_;
};

TEST_F(InstanceTest, ALaterStartHandsOverToTheHolderThatTakesIt) {
  auto first = held(claim_instance(folder()));
  ASSERT_TRUE(first);
  std::atomic<int> asked{0};
  first->serve([&] { return ++asked, true; });
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_instance(folder())));
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_instance(folder())));
  EXPECT_EQ(asked, 2);
}

TEST_F(InstanceTest, AHolderThatRefusesOrStoppedServingIsWaitedForThenGivenUp) {
  auto first = held(claim_instance(folder()));
  ASSERT_TRUE(first);
  first->serve([] { return false; });
  auto refused = claim_instance(folder(), 200ms);
  ASSERT_TRUE(std::holds_alternative<InstanceUnavailable>(refused));
  EXPECT_TRUE(std::get<InstanceUnavailable>(refused).held_elsewhere);

  // Ending: no more answers, the lock still held for a moment. The next
  // start waits for it and takes the instance once it is given up.
  first->stop_serving();
  EXPECT_FALSE(fs::exists(socket()));
  auto next = std::async(std::launch::async, [this] { return claim_instance(folder(), 10s); });
  EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout);
  first->release();
  auto second = held(next.get());
  ASSERT_TRUE(second);
}

TEST_F(InstanceTest, WhatAKilledHolderLeftIsTakenOver) {
  // A lock file nobody holds and a socket nobody listens on.
  ASSERT_TRUE(fs::create_directories(folder()));
  fs::permissions(folder(), fs::perms::owner_all);
  testing_files::write_file(lock(), "");
  {
    auto gone = held(claim_instance(folder()));
    ASSERT_TRUE(gone);
    // A killed process closes its descriptors without removing anything.
  }
  testing_files::write_file(socket(), "stale");
  auto next = held(claim_instance(folder(), 1s));
  ASSERT_TRUE(next);
  next->serve([] { return true; });
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_instance(folder())));
}

TEST_F(InstanceTest, ADataFolderThatIsAFileIsNeverUsed) {
  fs::create_directory(root_ / "data");
  testing_files::write_file(folder(), "x");
  auto claim = claim_instance(folder(), 200ms);
  ASSERT_TRUE(std::holds_alternative<InstanceUnavailable>(claim));
  const auto& unavailable = std::get<InstanceUnavailable>(claim);
  EXPECT_FALSE(unavailable.held_elsewhere);
  EXPECT_NE(unavailable.reason.find(folder().string()), std::string::npos) << unavailable.reason;
  EXPECT_EQ(testing_files::read_file(folder()), "x");
}

}  // namespace
}  // namespace tavro::platform
